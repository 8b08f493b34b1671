// velmorad asks polkit per action, for a connection's first request that
// needs one: against python3-dbusmock's polkitd on a private system bus,
// with a client of uid 65534 (the probe client). The mock's call log shows
// each CheckAuthorization: the action, the interaction flag and the
// subject's uid and pid.
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/protocol/daemon_protocol.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "platform/foundation/plist.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/run_as_user.h"

namespace {

using velmora_test::PrivateBus;

// Sends requests to the daemon from an unprivileged client process and compares the answer lines
// it prints with the authorisation calls that reached a mock polkit. A test first starts the mock
// with the answer it should give, then the daemon, then the client with pairs of request and
// argument file. One client run is one connection, so the number of logged calls tells whether a
// decision was kept for that connection or asked for again.
constexpr char kPolkit[] = "org.freedesktop.PolicyKit1";
constexpr char kAuthorityPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kAuthorityInterface[] = "org.freedesktop.PolicyKit1.Authority";

// The -1 defaults are also what the query prints for a subject without that key, so a missing pid
// fails a check for a positive one.
struct CheckCall {
    std::string action;
    unsigned flags = 0;
    long long uid = -1;
    long long pid = -1;
};

class PolkitAuthorization : public velmorad_test::VelmoradTest {
protected:
    // GTEST_SKIP only leaves the function it stands in, so a skip in the base SetUp has to be
    // looked for here before going on.
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        client_ = userClient();
        if (client_.empty()) GTEST_SKIP() << forUser_.why();
        if (!bus_.ready()) GTEST_SKIP() << bus_.why();
        // Set before a test calls startDaemon(), so that the daemon starts with the private bus as
        // its system bus.
        system_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_.address());
        // The client takes a file with each request; the empty array serves those that need no
        // arguments.
        none_ = plistFile("none.plist", ns::Value(ns::Array{}));
        // A request for a disk the daemon does not know: answered (with a
        // failure of its own) once it is authorised.
        unknownDisk_ = plistFile("unknown.plist", ns::Value(ns::Array{ns::Value(ns::Dict{{"dev", "vlnosuchdisk"}})}));
    }

    // polkitd's mock with CheckAuthorization answered by code, so that
    // the mock logs every call.
    bool startPolkit(const std::string& answer)
    {
        // The template must be up before its method can be replaced. The answer is Python code
        // that sets ret to (authorised, challenge, details); it is placed inside single quotes, so
        // it must use double quotes itself.
        return bus_.startTemplate("polkitd") &&
               bus_.mock(kPolkit, kAuthorityPath,
                         std::string("AddMethod('") + kAuthorityInterface +
                             "', 'CheckAuthorization', '(sa{sv})sa{ss}us', '(bba{ss})', '" + answer + "')");
    }
    // Allowed: the actions the mock grants.
    bool startPolkitAllowing(const std::vector<std::string>& allowed)
    {
        // Python accepts the trailing comma. An empty vector gives "[]", which grants nothing.
        // args[1] is the action id, the second argument of CheckAuthorization.
        std::string list = "[";
        for (const auto& a : allowed) list += "\"" + a + "\", ";
        list += "]";
        return startPolkit("ret = (args[1] in " + list + ", False, {})");
    }

    std::vector<CheckCall> checks()
    {
        // The mock's log is cumulative: a second call in one test also returns what the first one
        // saw. If the query fails, the test is marked failed and the list is empty.
        std::vector<CheckCall> calls;
        // Each logged call is a timestamp and its arguments: a[0][1] holds the subject's details,
        // a[1] the action and a[3] the flags. One line is printed per call, in the field order the
        // extraction below reads.
        if (!bus_.python(std::string("o = dbus.Interface(bus.get_object('") + kPolkit + "', '" + kAuthorityPath +
                         "'), 'org.freedesktop.DBus.Mock')\n"
                         "for c in o.GetMethodCalls('CheckAuthorization'):\n"
                         "    a = c[1]\n"
                         "    d = dict(a[0][1])\n"
                         "    print(a[1], int(a[3]), int(d.get('uid', -1)), int(d.get('pid', -1)))\n")) {
            ADD_FAILURE() << bus_.why();
            return calls;
        }
        std::istringstream in(velmora_test::readFile(bus_.dir().file("call.log")));
        CheckCall c;
        while (in >> c.action >> c.flags >> c.uid >> c.pid) calls.push_back(c);
        return calls;
    }

    velmora_test::RunAsResult asNobody(std::vector<std::string> arguments)
    {
        // {"getPID", none_} becomes client, socket, "calls", "getPID", none_. All pairs of one run
        // go over the same connection; a new run opens another.
        arguments.insert(arguments.begin(), {client_, socket_, "calls"});
        return velmora_test::runAsUser(velmora_test::kNobody, velmora_test::kNobody, velmora_test::Drop::allIds,
                                       arguments);
    }

    std::string plistFile(const std::string& name, const ns::Value& value)
    {
        // The file is made world-readable afterwards because the client that opens it runs under
        // another uid.
        const std::string path = dir_.file(name);
        EXPECT_TRUE(ns::writePropertyListToFile(value, path, ns::PropertyListFormat::XML)) << path;
        ::chmod(path.c_str(), 0644);
        return path;
    }

    // The answer lines of the output (a dictionary's description goes on
    // over lines of its own, which are left out).
    static std::vector<std::string> lines(const std::string& out)
    {
        std::vector<std::string> result;
        std::istringstream in(out);
        // The cast matters: isalpha is undefined for a negative char. Lines that start with a
        // space or a brace are dropped.
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0]))) result.push_back(line);
        return result;
    }

    // Declared before system_, and so destroyed after it: the environment override ends while the
    // bus still exists.
    PrivateBus bus_{PrivateBus::Type::system};
    std::optional<velmora_test::ScopedEnv> system_;
    std::string client_;
    std::string none_;
    std::string unknownDisk_;
};

// Matched against the end of an error answer: the first marks a refusal, the second a dismissed
// dialogue.
constexpr const char* kDenied = "(code -60005)";
constexpr const char* kCanceled = "(code -60006)";

TEST_F(PolkitAuthorization, AReadRunsOnTheInspectActionAndAWriteAsksForTheDiskAction)
{
    // Only the inspect action is granted, so the write in the middle must be refused, and the read
    // after it shows that this refusal leaves the earlier grant alone.
    ASSERT_TRUE(startPolkitAllowing({vld::kInspectActionID})) << bus_.why();
    startDaemon();
    const auto r = asNobody({"getHFSInfo:", unknownDisk_, "volumeInit:", unknownDisk_, "getPartitionTable:",
                             unknownDisk_});
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out << r.err;
    // rfind with position 0 tests for a prefix; the description that follows "ok" is not compared.
    EXPECT_EQ(out[0].rfind("getHFSInfo: ok", 0), 0u) << out[0];
    EXPECT_EQ(out[1], std::string("volumeInit: error not authorised: volumeInit: needs an administrator ") + kDenied);
    EXPECT_EQ(out[2].rfind("getPartitionTable: ok", 0), 0u) << "the inspect grant held: " << out[2];
    const auto calls = checks();
    // Three requests but two questions: the last read is answered from the grant the first one
    // obtained.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].action, vld::kInspectActionID);
    EXPECT_EQ(calls[1].action, vld::kDiskActionID);
    for (const auto& c : calls) {
        EXPECT_EQ(c.flags, 1u) << "interaction allowed";
        EXPECT_EQ(c.uid, velmora_test::kNobody);
        EXPECT_GT(c.pid, 0);
    }
}

TEST_F(PolkitAuthorization, AGrantHoldsForTheConnectionAndCoversWhatOnlyReads)
{
    ASSERT_TRUE(startPolkitAllowing({vld::kDiskActionID})) << bus_.why();
    startDaemon();
    // The mock would refuse the inspect action, so getHFSInfo: can succeed only because the disk
    // grant covers it.
    const auto r = asNobody({"authorize", none_, "volumeInit:", unknownDisk_, "getHFSInfo:", unknownDisk_});
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out << r.err;
    EXPECT_EQ(out[0], "authorize ok (null)");
    EXPECT_EQ(out[1].rfind("volumeInit: ok", 0), 0u) << out[1];
    EXPECT_EQ(out[2].rfind("getHFSInfo: ok", 0), 0u) << out[2];
    EXPECT_EQ(checks().size(), 1u) << "one question for the connection";
    // Another connection asks for itself.
    const auto again = asNobody({"authorize", none_});
    EXPECT_EQ(again.out, "authorize ok (null)\n") << again.err;
    // Two in total, the first connection's question included.
    EXPECT_EQ(checks().size(), 2u);
}

TEST_F(PolkitAuthorization, ARefusalHoldsForTheConnection)
{
    ASSERT_TRUE(startPolkitAllowing({})) << bus_.why();
    startDaemon();
    // volumeInit: is refused without a second question, while getPID needs no authorisation and is
    // still answered.
    const auto r = asNobody({"authorize", none_, "volumeInit:", unknownDisk_, "getPID", none_});
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out << r.err;
    EXPECT_EQ(out[0], std::string("authorize error not authorised: authorize needs an administrator ") + kDenied);
    EXPECT_EQ(out[1], std::string("volumeInit: error not authorised: volumeInit: needs an administrator ") + kDenied);
    EXPECT_EQ(out[2].rfind("getPID ok", 0), 0u) << "the connection goes on: " << out[2];
    EXPECT_EQ(checks().size(), 1u) << "the refusal was kept";
}

TEST_F(PolkitAuthorization, ADismissedDialogueIsAskedAgainAtTheNextRequest)
{
    // Not authorised, as in a plain refusal; the polkit.dismissed detail is what makes the daemon
    // answer "cancelled" and ask again.
    ASSERT_TRUE(startPolkit("ret = (False, False, {\"polkit.dismissed\": \"true\"})")) << bus_.why();
    startDaemon();
    const auto r = asNobody({"authorize", none_, "authorize", none_});
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out << r.err;
    for (const auto& line : out)
        EXPECT_EQ(line, std::string("authorize error authentication cancelled: authorize ") + kCanceled);
    EXPECT_EQ(checks().size(), 2u);
}

TEST_F(PolkitAuthorization, ARefusalWithoutInteractionAnswersThatRequestOnly)
{
    ASSERT_TRUE(startPolkitAllowing({})) << bus_.why();
    startDaemon();
    // The "ni:" prefix makes the client ask without interaction, and this lasts for the second
    // request too, although that one has no prefix.
    const auto r = asNobody({"ni:authorize", none_, "authorize", none_});
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out << r.err;
    for (const auto& line : out) EXPECT_NE(line.find(kDenied), std::string::npos) << line;
    const auto calls = checks();
    // An interactive refusal would have left one call here; this kind is not remembered.
    ASSERT_EQ(calls.size(), 2u) << "not kept: asked again";
    EXPECT_EQ(calls[0].flags, 0u);
    EXPECT_EQ(calls[1].flags, 0u) << "the client asked without interaction from then on";
}

TEST_F(PolkitAuthorization, WithoutPolkitTheAdministratorGroupsDecide)
{
    // The bus runs; nothing owns polkit's name on it.
    startDaemon();
    // startPolkit() is not called, so the decision falls to group membership. The refusal reads
    // the same as one from polkit.
    const auto r = asNobody({"authorize", none_, "getPID", none_});
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out << r.err;
    EXPECT_EQ(out[0], std::string("authorize error not authorised: authorize needs an administrator ") + kDenied)
        << "uid 65534 is in no administrator group";
    EXPECT_EQ(out[1].rfind("getPID ok", 0), 0u);
}

TEST_F(PolkitAuthorization, WhilePolkitTakesItsTimeOtherClientsAreServed)
{
    ASSERT_TRUE(startPolkit("import time; time.sleep(3); ret = (True, False, {})")) << bus_.why();
    startDaemon();
    // Connected before the clock starts, so that only the request itself is timed.
    auto root = connectClient();
    ASSERT_TRUE(root);
    const auto start = std::chrono::steady_clock::now();
    // Runs on its own thread because asNobody() returns only when the client has finished, after
    // the mock's three seconds.
    auto waiting = std::async(std::launch::async, [&] { return asNobody({"authorize", none_, "getPID", none_}); });
    // By then the client has asked (the mock, busy answering, cannot say).
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(root->call("getPID", {}).result.int64Value(), daemon_);
    // After the one-second pause the mock still has about two seconds to sleep, so a daemon
    // blocked on it would exceed 1.5 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500))
        << "root waited for uid 65534's question";
    const auto r = waiting.get();
    // Shows that the client really waited for the mock; had it been answered at once, the timing
    // above would prove nothing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out << r.err;
    EXPECT_EQ(out[0], "authorize ok (null)");
    EXPECT_EQ(out[1].rfind("getPID ok", 0), 0u);
}

TEST_F(PolkitAuthorization, RootNeedsNoQuestion)
{
    // The mock grants nothing, so a question asked for root would both fail the request and appear
    // in the log.
    ASSERT_TRUE(startPolkitAllowing({})) << bus_.why();
    startDaemon();
    auto root = connectClient();
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->call(vld::kAuthorizeRequest, {}).ok);
    EXPECT_TRUE(checks().empty());
}

}  // namespace
