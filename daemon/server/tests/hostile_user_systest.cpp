// velmorad under a hostile local user: the test build of the daemon runs as
// root, the hostile client as uid 65534 (the probe client, run through
// setpriv with every id that user's), and the test itself is the client
// that must still be served. What the daemon costs is read from /proc:
// resident memory, descriptors, threads. Every wait is bounded; the bounds
// are generous limits for a loaded machine, not speed measurements.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "daemon/server/tests/support/velmorad_fixture.h"
#include "platform/foundation/plist.h"
#include "tasks/daemon_connection.h"
#include "testing/files.h"
#include "tlg_file.h"

namespace {

using namespace std::chrono_literals;
using namespace velmorad_test;

// A field of /proc/<pid>/status ("VmRSS", "Threads"): its first number.
std::optional<std::int64_t> statusField(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    return std::nullopt;
}

std::int64_t residentKiB(pid_t pid) { return statusField(pid, "VmRSS").value_or(-1); }

std::size_t descriptorCount(pid_t pid)
{
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

void putBigEndian(std::string& out, std::uint64_t value, unsigned width)
{
    for (unsigned i = width; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A getPID request whose arguments are n references to one integer, in a
// binary property list written by hand: objects 0 the message dictionary,
// 1-5 its keys, 6-7 the kind and selector, 8 the array, 9 the integer they
// all name, 10 the sequence number, 11 false. References take one byte.
std::string manyReferencesRequest(std::uint32_t n)
{
    std::string body = "bplist00";
    std::vector<std::uint64_t> offsets;
    auto ascii = [&](const std::string& s) {
        offsets.push_back(body.size());
        body.push_back(static_cast<char>(0x50 | s.size()));
        body += s;
    };
    offsets.push_back(body.size()); // 0: {k, sel, args, seq, ow}
    body.push_back(static_cast<char>(0xD5));
    for (int ref : {1, 2, 3, 4, 5, 6, 7, 8, 10, 11}) body.push_back(static_cast<char>(ref));
    for (const char* key : {"k", "sel", "args", "seq", "ow"}) ascii(key);
    ascii("req");
    ascii("getPID");
    offsets.push_back(body.size()); // 8: the array
    body.push_back(static_cast<char>(0xAF));
    body.push_back(static_cast<char>(0x12));
    putBigEndian(body, n, 4);
    body.append(n, static_cast<char>(9));
    offsets.push_back(body.size()); // 9
    body += std::string("\x10\x07", 2);
    offsets.push_back(body.size()); // 10
    body += std::string("\x10\x01", 2);
    offsets.push_back(body.size()); // 11
    body.push_back(static_cast<char>(0x08));
    const std::uint64_t table = body.size();
    for (auto offset : offsets) putBigEndian(body, offset, 4);
    body.append(6, '\0');
    body.push_back(4); // offset size
    body.push_back(1); // reference size
    putBigEndian(body, offsets.size(), 8);
    putBigEndian(body, 0, 8);
    putBigEndian(body, table, 8);
    return body;
}

class AHostileLocalUser : public VelmoradTest {
protected:
    // The probe client as uid 65534 with every id that user's, its output on
    // a pipe; pid -1 (and a skip reason in why) when the user cannot run it.
    Client hostileClient(const std::vector<std::string>& args, std::string& why)
    {
        const std::string client = userClient();
        if (client.empty()) {
            why = forUser_.why();
            return {};
        }
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            why = "no setpriv to run the client as uid 65534";
            return {};
        }
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         client, socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawnClient(argv);
    }

    // A connection of root's own whose calls give up after limit.
    std::shared_ptr<VLDaemonConnection> rootConnection(std::chrono::milliseconds limit)
    {
        ns::Error error;
        auto connection = VLDaemonConnection::connect(socket_, &error);
        EXPECT_TRUE(connection) << error.description();
        if (connection) connection->setReplyTimeout(limit);
        return connection;
    }

    bool daemonAlive() { return daemon_ > 0 && ::waitpid(daemon_, nullptr, WNOHANG) == 0; }

    // Records of subsystem 0 in the daemon's main trace logs with format.
    std::vector<tlg_test::record> traceRecords(const std::string& format)
    {
        std::vector<tlg_test::record> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("logs"))) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || name.rfind("vls_", 0) != 0 || entry.path().extension() != ".tlg")
                continue;
            for (const auto& r : tlg_test::parse_file(entry.path()).records)
                if (r.format == format) found.push_back(r);
        }
        return found;
    }
};

// The answer the daemon should give for the hostile frame, by its size.
struct ReferencesCase {
    std::uint32_t references;
    const char* answer; // the start of the client's last line
};

class ManyReferencesTest : public AHostileLocalUser, public ::testing::WithParamInterface<ReferencesCase> {};

// One small frame of many references to one object must not hold the
// daemon: another client is answered within a few seconds while it is
// read, and the frame itself gets its answer (within the element bound) or
// its connection closed (past it).
TEST_P(ManyReferencesTest, AnotherClientIsAnsweredWhileTheFrameIsRead)
{
    const ReferencesCase c = GetParam();
    startDaemon();
    auto root = rootConnection(5000ms);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->call("getPID", {}).result.int64Value(), daemon_);

    const std::string frame = forUser_.file("many-references.bplist");
    velmora_test::writeFile(frame, manyReferencesRequest(c.references), 0644);
    // The frame is what it says: a message whose arguments are the references
    // (read here for the smaller one only: reading two million takes a while).
    if (c.references <= 100000)
        ASSERT_EQ(
            ns::propertyListFromFile(frame).dict().value_or(ns::Dict{}).array("args").value_or(ns::Array{}).size(),
            c.references);
    std::string why;
    Client hostile = hostileClient({"frame", frame}, why);
    if (hostile.pid < 0) GTEST_SKIP() << why;
    ASSERT_NE(readUntil(hostile, "frame sent", 30000ms), "") << "the frame did not go out";

    // Root is served, within the bound, again and again until the frame
    // has had its answer.
    std::string last;
    int answered = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (last.empty() && std::chrono::steady_clock::now() < end) {
        const auto reply = root->call("getPID", {});
        ASSERT_TRUE(reply.ok) << "root's getPID " << answered << " not answered within 5 s: " << reply.error;
        EXPECT_EQ(reply.result.int64Value(), daemon_);
        ++answered;
        last = readUntil(hostile, "frame ", 100ms);
    }
    EXPECT_GT(answered, 0);
    EXPECT_NE(last.find(c.answer), std::string::npos) << last;
    EXPECT_TRUE(daemonAlive());
}

INSTANTIATE_TEST_SUITE_P(AHostileLocalUser, ManyReferencesTest,
                         ::testing::Values(
                             // Within the element bound: decoded, and refused for its arguments.
                             ReferencesCase{100000, "frame reply error bad arguments: getPID"},
                             // Past it: the connection is closed unread.
                             ReferencesCase{2000000, "frame closed"}),
                         [](const auto& info) { return std::to_string(info.param.references) + "References"; });

// A flood of one-way log requests: the daemon stops reading the flooding
// connection while its inbox is full, stays within 256 MiB of its size at
// rest, writes the lines at a bounded rate, each one record with the
// client's uid and its line break escaped, and serves another client
// meanwhile.
TEST_F(AHostileLocalUser, AFloodOfLogRequestsLeavesTheDaemonSmallAndServing)
{
    startDaemon();
    auto root = rootConnection(5000ms);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->call("getPID", {}).result.int64Value(), daemon_);
    const std::int64_t rest = residentKiB(daemon_);
    ASSERT_GT(rest, 0);

    std::string why;
    Client hostile = hostileClient({"flood", "4"}, why);
    if (hostile.pid < 0) GTEST_SKIP() << why;
    std::int64_t peak = rest;
    int answered = 0;
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
        const auto reply = root->call("getPID", {});
        ASSERT_TRUE(reply.ok) << "root's getPID not answered within 5 s during the flood: " << reply.error;
        ++answered;
        ASSERT_TRUE(daemonAlive()) << "the daemon died during the flood";
        peak = std::max(peak, residentKiB(daemon_));
        std::this_thread::sleep_for(50ms);
    }
    const std::string result = readUntil(hostile, "flood ", 40000ms);
    peak = std::max(peak, residentKiB(daemon_));
    ASSERT_TRUE(daemonAlive());
    EXPECT_LT(peak - rest, 256 * 1024) << "KiB at rest " << rest << ", at most " << peak << "; " << result;
    EXPECT_GT(answered, 0);
    EXPECT_NE(result.find("flood sent"), std::string::npos) << result;

    ASSERT_TRUE(root->send("quit", {}));
    ASSERT_EQ(daemonExit(10000ms), std::optional<int>(0));
    // 100 at once, then 20 a second: a few seconds' worth, not the flood.
    std::size_t lines = 0;
    for (const auto& r : traceRecords("client uid %u: %s")) {
        ASSERT_EQ(r.values.size(), 2u);
        EXPECT_EQ(r.values[0].number, 65534u);
        // Cut to a kilobyte, its line break escaped.
        EXPECT_EQ(r.values[1].text.rfind("flood\\nforged record xxx", 0), 0u) << r.values[1].text;
        EXPECT_LE(r.values[1].text.size(), 1024u);
        EXPECT_EQ(r.values[1].text.find('\n'), std::string::npos);
        ++lines;
    }
    EXPECT_GE(lines, 100u);
    EXPECT_LE(lines, 100u + 20u * 60u);
    EXPECT_FALSE(traceRecords("client uid %u: %u log lines dropped (too many)").empty());
}

// Preferences are kept for a connection's life: a large one is refused,
// so that a client's connections cannot pin many times their bytes.
TEST_F(AHostileLocalUser, LargePreferencesArePinnedByNoConnection)
{
    startDaemon();
    auto root = rootConnection(5000ms);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->call("getPID", {}).result.int64Value(), daemon_);
    const std::int64_t rest = residentKiB(daemon_);
    std::string why;
    Client hostile = hostileClient({"prefs", "16", std::to_string(1 << 20)}, why);
    if (hostile.pid < 0) GTEST_SKIP() << why;
    const std::string sent = readUntil(hostile, "prefs sent", 60000ms);
    EXPECT_EQ(sent, "prefs sent 16\n");
    ASSERT_TRUE(daemonAlive());
    const std::int64_t held = residentKiB(daemon_);
    EXPECT_LT(held - rest, 64 * 1024) << "KiB at rest " << rest << ", with the preferences held " << held;
    ASSERT_TRUE(root->call("getPID", {}).ok);
    ASSERT_TRUE(root->send("quit", {}));
    ASSERT_EQ(daemonExit(10000ms), std::optional<int>(0));
    EXPECT_EQ(traceRecords("connection %u: %s of %u bytes refused (at most %u)").size(), 16u);
}

// One user holding more connections than the daemon has descriptors: the
// excess is refused at accept with the refusal frame, the daemon keeps its
// descriptors and threads, and root is still answered.
TEST_F(AHostileLocalUser, ConnectionsHeldByOneUserLeaveRoomForRoot)
{
    // The daemon gets the usual soft limit of 1,024 descriptors.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit daemonLimit = saved;
    daemonLimit.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &daemonLimit), 0);
    startDaemon();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(HasFatalFailure());

    std::string why;
    // Every connection past the user's share of 64 is refused.
    Client hostile = hostileClient({"hold", "1100", std::to_string(1100 - 64)}, why);
    if (hostile.pid < 0) GTEST_SKIP() << why;
    const std::string held = readUntil(hostile, "held ", 60000ms);
    ASSERT_NE(held, "") << "the client did not open its connections";
    unsigned opened = 0, refused = 0;
    char first[256] = "";
    ASSERT_GE(std::sscanf(held.c_str(), "held %u refused %u first %255[^\n]", &opened, &refused, first), 2) << held;
    EXPECT_EQ(opened, 1100u) << held;
    // All past the user's share were refused, with the refusal frame.
    EXPECT_GE(refused, 1100u - 64u) << held;
    EXPECT_EQ(std::string(first).rfind("refused: ", 0), 0u) << held;

    auto root = rootConnection(5000ms);
    ASSERT_TRUE(root);
    const auto reply = root->call("getPID", {});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.result.int64Value(), daemon_);
    // What the user holds costs the daemon its share, not its limit.
    EXPECT_LT(descriptorCount(daemon_), 512u);
    EXPECT_LT(statusField(daemon_, "Threads").value_or(0), 256);
}

} // namespace
