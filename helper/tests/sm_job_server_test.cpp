// The helper's server object in this process, with a client over a real
// socket in a scratch folder: handler table, refusals, the tag, idle exit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "helper/sm_job_server.h"
#include "helper/tests/helper_test_support.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "platform/launchd/job_places.h"
#include "platform/launchd/tests/launchd_test_support.h"

namespace {

using namespace vurid_test;
using namespace std::chrono_literals;

// Counts the calls to exitProcess instead of ending the process, so a test can read how often the
// helper would have exited. The count is atomic because the server may use other threads than the
// test's. KTApplication is a friend because create has to reach the protected constructor.
class TestServer : public KTSMJobServer {
public:
    std::atomic<int> exits{0};

protected:
    friend class KTApplication;
    explicit TestServer(KTSMJobServerSettings settings) : KTSMJobServer(std::move(settings)) {}
    void exitProcess(int) override { ++exits; }
};

// The job places under root, with the sockets in a folder of the test's.
launchd::JobPlaces placesUnder(const std::string& root, const std::string& socketFolder)
{
    launchd::JobPlaces p = launchd::jobPlacesUnder(root);
    // Only the unit files stay under root. The socket folder is replaced by the one given to
    // setSocketFolderOverride, so both settings name the same place and the client finds the
    // server there.
    p.socketFolder = socketFolder;
    return p;
}

// Gives each test a server with its own scratch folders, a clock moved by hand and a peer policy
// the test can change. SetUp only prepares the settings. A test adjusts settings or the unit file
// first and then calls start(), because the server is created from them at that point. Time passes
// for the idle timer only when a test advances the clock and then runs the loop once.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        socketFolder = scratch / "sock";
        jobRoot = scratch / "jobs";
        ASSERT_TRUE(ipc::setSocketFolderOverride(socketFolder));
        for (auto domain : {launchd::JobDomain::System, launchd::JobDomain::User}) {
            ASSERT_TRUE(launchd::setJobPlacesOverride(domain, placesUnder(jobRoot, socketFolder)));
        }
        clock = ns::ManualClock::create();
        loop = ns::RunLoop::create(clock);
        settings.serviceName = kService;
        settings.installedBundlePath = scratch / "installed/Velmora.app";
        settings.peerPolicy.allowedExecutables = {selfExecutable()};
        // The policy reads the flag anew at each call, so a test can take away or give back
        // administrator rights while the server runs.
        settings.peerPolicy.isAdministrator = [this](const ipc::PeerCredentials&) { return administrator.load(); };
        settings.loop = loop;
        // The default unit turns the idle exit off, so tests about messages need not care about
        // time. Tests of the idle exit write their own unit before start().
        writeUnit("X-Velmora-TimeOut=0\n");
    }

    void TearDown() override
    {
        // The server is stopped while the overrides still stand, and only then are the
        // process-wide places given back for the next test.
        stop();
        for (auto domain : {launchd::JobDomain::System, launchd::JobDomain::User}) {
            launchd::clearJobPlacesOverride(domain);
        }
        ipc::setSocketFolderOverride(std::nullopt);
    }

    // Writes the unit file from which the server's job dictionary comes; an X-Velmora-TimeOut line
    // in extra shows up there as TimeOut. An empty extra leaves a job without a time-out, which is
    // a different case from a time-out of 0.
    void writeUnit(const std::string& extra)
    {
        writeFile(jobRoot + "/etc/systemd/system/" + kService + ".service",
                  "[Service]\nExecStart=/usr/local/libexec/velmora/" + std::string(kService) + "\n" + extra);
    }

    // The start-up as run() does it, without running the loop.
    void start()
    {
        server = KTApplication::create<TestServer>(settings);
        ns::NotificationCenter::defaultCenter().post(NSApplicationWillFinishLaunchingNotification);
        server->applicationDidFinishLaunching();
        ASSERT_TRUE(server->serviceConnection());
    }

    // Drops both the shared application and the fixture's own pointer, since either could keep the
    // server alive. It may run twice: a test can stop the server itself and TearDown calls it
    // again.
    void stop()
    {
        KTApplication::setSharedApplication(nullptr);
        server.reset();
    }

    // A handler for a probe type that answers with an empty reply.
    void addProbe(const std::string& type)
    {
        server->setHandler(
            [this](const std::shared_ptr<KTIPCMessage>& message) {
                // The count goes up before the reply is sent. A client that has its reply can
                // therefore compare the count at once, without waiting.
                ++probes;
                auto reply = KTIPCMessage::replyToMessage(*message, KTSMJobResponseMessageType);
                // The message refers to its connection weakly. If the connection is already gone,
                // lock gives null and the reply is dropped.
                if (auto connection = message->connection().lock()) connection->sendMessage(reply);
            },
            type);
    }

    Scratch scratch;
    std::string socketFolder;
    std::string jobRoot;
    std::shared_ptr<ns::ManualClock> clock;
    std::shared_ptr<ns::RunLoop> loop;
    KTSMJobServerSettings settings;
    // These two are atomic because requests are answered while the test thread waits in the
    // client, so the policy and the probe handler run on another thread.
    std::atomic<bool> administrator{true};
    std::atomic<int> probes{0};
    std::shared_ptr<TestServer> server;
};

TEST_F(ServerTest, HandlerTableSetsReplacesAndRemoves)
{
    start();
    EXPECT_TRUE(server->handlerForMessageType(KTSMJobInstallMessageType));
    EXPECT_TRUE(server->handlerForMessageType(KTSMJobUninstallMessageType));
    EXPECT_TRUE(server->handlerForMessageType(KTSMJobRemoveSelfMessageType));
    EXPECT_FALSE(server->handlerForMessageType("KTother"));

    int which = 0;
    server->setHandler([&](const std::shared_ptr<KTIPCMessage>&) { which = 1; }, "KTother");
    server->setHandler([&](const std::shared_ptr<KTIPCMessage>&) { which = 2; }, "KTother");
    // The handler is called directly with a null message, which works only because these two
    // lambdas ignore their argument. The result 2 shows that the second one replaced the first.
    server->handlerForMessageType("KTother")(nullptr);
    EXPECT_EQ(which, 2);
    // Setting an empty function removes the entry, so the lookup gives an empty handler again.
    server->setHandler({}, "KTother");
    EXPECT_FALSE(server->handlerForMessageType("KTother"));

    // Readers and a writer at once.
    std::atomic<bool> stop{false};
    // The readers look up a type that the writer below leaves alone, so each lookup must find a
    // handler however the table changes around it.
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) EXPECT_TRUE(server->handlerForMessageType(KTSMJobInstallMessageType));
        });
    }
    // Each name is set in one round and removed four rounds later: KTchurn0 is set at i = 0,
    // removed at i = 4, since (4 + 3) % 7 is 0, and set again at i = 7. The table thus keeps
    // growing and shrinking under the readers. The first four removals name types not yet set,
    // which must do no harm either.
    for (int i = 0; i < 300; ++i) {
        server->setHandler([](const std::shared_ptr<KTIPCMessage>&) {}, "KTchurn" + std::to_string(i % 7));
        server->setHandler({}, "KTchurn" + std::to_string((i + 3) % 7));
    }
    // The flag has to be set before the joins, as the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
}

TEST_F(ServerTest, ServiceNameAndJobComeFromSettingsAndUnit)
{
    writeUnit("X-Velmora-TimeOut=45\n");
    start();
    EXPECT_EQ(server->serviceName(), kService);
    const auto job = server->jobDictionary();
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->int64("TimeOut"), 45);
    // The object made by create is also the one the static accessor returns.
    EXPECT_EQ(KTSMJobServer::server(), server);
}

TEST_F(ServerTest, RefusalsAreAnsweredWithErrors)
{
    start();
    // Two ways for a handler to fail: an ordinary exception is answered as EIO with its text as
    // the reason, while a KTHelperRefusal passes on its own code and reason.
    server->setHandler([](const std::shared_ptr<KTIPCMessage>&) { throw std::runtime_error("broken"); }, "KTthrows");
    server->setHandler([](const std::shared_ptr<KTIPCMessage>&) { throw KTHelperRefusal(EACCES, "no access"); },
                       "KTrefuses");
    addProbe("KTprobe");
    Client client(socketFolder);

    // A missing type or url is left out of the message altogether. A missing reason means that
    // only the code is compared, not the text.
    struct Case {
        const char* name;
        std::optional<std::string> type;
        std::optional<ns::Value> url;
        std::int64_t code;
        std::optional<std::string> reason;
    };
    const std::string otherBundle = scratch / "other/Velmora.app";
    // The other bundle's folder really exists, so EPERM cannot be explained by a missing path: it
    // is refused because it is not the installed bundle.
    std::filesystem::create_directories(otherBundle);
    const std::vector<Case> cases = {
        {"install without url", "KTinstall", std::nullopt, EINVAL, "nil @ 21!"},
        {"install, not a url", "KTinstall", ns::Value("not a url"), EINVAL, "nil @ 21!"},
        {"install, another scheme", "KTinstall", ns::Value("https://example.com/Velmora.app"), EINVAL, "nil @ 21!"},
        {"install, a number", "KTinstall", ns::Value(42), EINVAL, "nil @ 21!"},
        {"install, relative file url", "KTinstall", ns::Value("file:Velmora.app"), EINVAL, "nil @ 21!"},
        {"install, another bundle", "KTinstall", ns::Value(KTFileURLString(otherBundle, true)), EPERM, std::nullopt},
        {"uninstall without url", "KTuninstall", std::nullopt, EINVAL, "nil @ 69!"},
        {"uninstall, another bundle", "KTuninstall", ns::Value(KTFileURLString(otherBundle, true)), EPERM,
         std::nullopt},
        {"no type at all", std::nullopt, std::nullopt, EINVAL, std::nullopt},
        {"a handler that fails", "KTthrows", std::nullopt, EIO, "broken"},
        {"a handler that refuses", "KTrefuses", std::nullopt, EACCES, "no access"},
    };
    for (const auto& c : cases) {
        auto message = KTIPCMessage::messageWithType(c.type.value_or(""));
        // No type and an empty type are different cases. The message is built with an empty text
        // and the type then removed: a missing type is answered with EINVAL, while an empty one is
        // dropped without a reply, as a later test shows.
        if (!c.type) message->setType(std::nullopt);
        if (c.url) message->setObject(*c.url, "KTurl");
        const auto reply = client.request(message);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->type(), KTSMJobResponseMessageType) << c.name;
        const auto error = reply->error();
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(error->domain(), "NSPOSIXErrorDomain") << c.name;
        EXPECT_EQ(error->code(), c.code) << c.name;
        if (c.reason) {
            EXPECT_EQ(error->localizedFailureReason(), *c.reason) << c.name;
        }
    }
    // Still serving.
    EXPECT_EQ(errorCode(client.request(KTIPCMessage::messageWithType("KTprobe"))), 0);
    EXPECT_EQ(probes.load(), 1);
    EXPECT_EQ(server->exits.load(), 0);
}

// A peer is decided when it connects: refused then, its connection stays
// refused (every request gets the refusal) and a new connection is decided
// afresh. An accepted peer is decided again for each request.
TEST_F(ServerTest, PeersThatAreNotAllowedAreRefused)
{
    start();
    addProbe("KTprobe");

    administrator = false;
    Client refused(socketFolder);
    auto reply = refused.request(KTIPCMessage::messageWithType("KTprobe"));
    EXPECT_EQ(errorCode(reply), EPERM);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), KTSMJobResponseMessageType);
    const std::string reason = reply->error()->localizedFailureReason().value_or("");
    // A search from the end limited to position 0 finds the text only at the very start, so this
    // tests the prefix and leaves the process number open.
    EXPECT_EQ(reason.rfind("the peer is not an administrator (pid ", 0), 0u) << reason;
    EXPECT_EQ(probes.load(), 0);

    administrator = true;
    EXPECT_EQ(errorCode(refused.request(KTIPCMessage::messageWithType("KTprobe"))), EPERM);
    EXPECT_EQ(probes.load(), 0);
    Client accepted(socketFolder);
    EXPECT_EQ(errorCode(accepted.request(KTIPCMessage::messageWithType("KTprobe"))), 0);
    EXPECT_EQ(probes.load(), 1);

    administrator = false;
    EXPECT_EQ(errorCode(accepted.request(KTIPCMessage::messageWithType("KTprobe"))), EPERM);
    EXPECT_EQ(probes.load(), 1);
}

TEST_F(ServerTest, AnotherProgramIsRefused)
{
    // The list is changed before start() copies the settings. The administrator flag stays true,
    // so only the program's path can be the cause of the refusal.
    settings.peerPolicy.allowedExecutables = {"/usr/bin/true"};
    start();
    addProbe("KTprobe");
    Client client(socketFolder);
    EXPECT_EQ(errorCode(client.request(KTIPCMessage::messageWithType("KTprobe"))), EPERM);
    EXPECT_EQ(probes.load(), 0);
}

// An unknown type gets no reply at all (the reply handler hears only the
// end of the connection), and the helper goes on serving.
TEST_F(ServerTest, UnknownTypesAreDroppedWithoutReply)
{
    start();
    addProbe("KTprobe");
    Client client(socketFolder);
    auto unknown = client.sendForReply(KTIPCMessage::messageWithType("KTbogus"));
    auto empty = client.sendForReply(KTIPCMessage::messageWithType(""));
    // The probe goes over the same connection after the two dropped messages, so its answer shows
    // that they neither closed the connection nor stalled it.
    EXPECT_EQ(errorCode(client.request(KTIPCMessage::messageWithType("KTprobe"))), 0);
    // Closing the client ends the wait for both open replies, which then resolve to null. The two
    // minutes below are only an upper limit.
    client.close();
    ASSERT_EQ(unknown.wait_for(2min), std::future_status::ready);
    EXPECT_EQ(unknown.get(), nullptr);
    ASSERT_EQ(empty.wait_for(2min), std::future_status::ready);
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_EQ(server->exits.load(), 0);
}

// Without the service tag a message reaches no handler; the refusal is
// tagged, so the untagged client cannot even read it.
TEST_F(ServerTest, UntaggedMessagesReachNoHandler)
{
    start();
    addProbe("KTprobe");
    {
        Client untagged(socketFolder, false);
        auto answer = untagged.sendForReply(KTIPCMessage::messageWithType("KTprobe"));
        ASSERT_EQ(answer.wait_for(2min), std::future_status::ready);
        EXPECT_EQ(answer.get(), nullptr);
    }
    EXPECT_EQ(probes.load(), 0);
    // A tagged client against the same server gets through, so the count of 0 above is due to the
    // missing tag and not to a probe that does not work.
    Client tagged(socketFolder);
    EXPECT_EQ(errorCode(tagged.request(KTIPCMessage::messageWithType("KTprobe"))), 0);
    EXPECT_EQ(probes.load(), 1);
}

// A peer cannot forge the mark that says its tag was verified.
TEST_F(ServerTest, AForgedTagMarkIsNoTag)
{
    start();
    addProbe("KTprobe");
    Client untagged(socketFolder, false);
    auto message = KTIPCMessage::messageWithType("KTprobe");
    message->setObject(ns::Value("0123456789abcdef0123456789abcdef"), "__ob_KTtagMark_");
    auto answer = untagged.sendForReply(message);
    // The wait lets the exchange finish before the count is read. Without it a count of 0 could
    // just mean that the message had not arrived yet.
    ASSERT_EQ(answer.wait_for(2min), std::future_status::ready);
    EXPECT_EQ(probes.load(), 0);
}

// With T = 30 the checks fall at 30, 45 and 60 s. The message at 20 s makes the helper due at 50
// s, but no check falls there, so it ends at 60 s.
TEST_F(ServerTest, IdleExitFollowsTheJobsTimeOut)
{
    writeUnit("X-Velmora-TimeOut=30\n");
    start();
    addProbe("KTprobe");
    clock->advance(20s);
    loop->runOnce(0ns);
    {
        Client client(socketFolder);
        EXPECT_EQ(errorCode(client.request(KTIPCMessage::messageWithType("KTprobe"))), 0); // activity at 20 s
    }
    clock->advance(10s); // 30 s: first check, 10 s idle
    loop->runOnce(0ns);
    EXPECT_EQ(server->exits.load(), 0);
    clock->advance(15s); // 45 s: 25 s idle
    loop->runOnce(0ns);
    EXPECT_EQ(server->exits.load(), 0);
    clock->advance(15s); // 60 s: 40 s idle
    loop->runOnce(0ns);
    EXPECT_EQ(server->exits.load(), 1);
}

TEST_F(ServerTest, ATimeOutBelowTwoKeepsItRunning)
{
    // Each round starts a new server on the same clock and lets a whole day pass. Even 1 s, a
    // positive time, must not start the idle timer.
    int round = 0;
    for (const char* timeOut : {"1", "0", "-3"}) {
        // A folder of its own each time: the last service may still be
        // letting go of its socket.
        socketFolder = scratch / ("sock" + std::to_string(++round));
        ASSERT_TRUE(ipc::setSocketFolderOverride(socketFolder));
        writeUnit(std::string("X-Velmora-TimeOut=") + timeOut + "\n");
        start();
        clock->advance(24h);
        loop->runOnce(0ns);
        EXPECT_EQ(server->exits.load(), 0) << timeOut;
        stop();
    }
}

TEST_F(ServerTest, WithoutATimeOutTheDefaultIsTenSeconds)
{
    writeUnit("");
    start();
    clock->advance(9s);
    loop->runOnce(0ns);
    EXPECT_EQ(server->exits.load(), 0);
    // At exactly 10 s the idle time equals the limit, and that is enough to end the helper.
    clock->advance(1s);
    loop->runOnce(0ns);
    EXPECT_EQ(server->exits.load(), 1);
}

TEST(ServerSettings, BuiltInPlacesAreTheInstalledOnes)
{
    const auto settings = KTSMJobServer::builtInSettings(kService);
    EXPECT_EQ(settings.serviceName, kService);
    EXPECT_EQ(settings.installedBundlePath, "/opt/kestrune/Velmora.app");
    ASSERT_FALSE(settings.peerPolicy.allowedExecutables.empty());
    // Only the first allowed program is fixed here; the list may hold more.
    EXPECT_EQ(settings.peerPolicy.allowedExecutables.front(), "/opt/kestrune/Velmora.app/Contents/MacOS/Velmora");
    EXPECT_FALSE(settings.acceptsInstallRoot);
}

} // namespace
