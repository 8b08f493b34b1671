// velmorad under a hostile local user: what one user's frames and
// connections cost the daemon, and that others are served meanwhile. The
// hostile client is the probe client run as uid 65534, the one that must
// still be served this test's own (root) or another account outside the
// administrator groups; see support/hostile_user.h.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "daemon/server/tests/support/hostile_user.h"
#include "platform/foundation/plist.h"
#include "tasks/daemon_connection.h"
#include "testing/files.h"
#include "tlg_file.h"

namespace {

using namespace std::chrono_literals;
using namespace velmorad_test;

void putBigEndian(std::string& out, std::uint64_t value, unsigned width)
{
    for (unsigned i = width; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A getPID request whose arguments are n references to one object, in a
// binary property list written by hand: objects 0 the message dictionary,
// 1-5 its keys, 6-7 the kind and selector, 8 the array, 9 the object they
// all name (its encoded bytes given), 10 the sequence number, 11 false.
// References take one byte.
std::string getPIDRequest(std::uint32_t n, const std::string& object)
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
    body += object;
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

// The integer 7, and a data object of size bytes, encoded.
const std::string kSeven("\x10\x07", 2);
std::string dataObject(std::uint32_t size)
{
    std::string object(1, static_cast<char>(0x4F));
    object.push_back(static_cast<char>(0x12));
    putBigEndian(object, size, 4);
    object.append(size, 'd');
    return object;
}

// A hostile frame and the answer the daemon should give it.
struct FrameCase {
    const char* name;
    std::string (*frame)();
    std::size_t arguments; // what a decode finds, checked here when not 0
    const char* answer;    // the start of the client's last line
};

class HostileFrameTest : public AHostileLocalUser, public ::testing::WithParamInterface<FrameCase> {};

// One frame must not hold the daemon: another client is answered within a
// few seconds each time while it is read, and the frame itself gets its
// answer (within the daemon's bounds) or its connection closed (past them).
TEST_P(HostileFrameTest, AnotherClientIsAnsweredWhileTheFrameIsRead)
{
    const FrameCase c = GetParam();
    startDaemon();
    auto root = rootConnection(5000ms);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->call("getPID", {}).result.int64Value(), daemon_);

    const std::string frame = forUser_.file("hostile.bplist");
    velmora_test::writeFile(frame, c.frame(), 0644);
    // The frame is what it says (read here for the smaller ones only:
    // reading two million references takes a while).
    if (c.arguments > 0) {
        ASSERT_EQ(
            ns::propertyListFromFile(frame).dict().value_or(ns::Dict{}).array("args").value_or(ns::Array{}).size(),
            c.arguments);
    }
    std::string why;
    Client hostile = hostileClient({"frame", frame}, why);
    if (hostile.pid < 0) GTEST_SKIP() << why;
    // "frame sent", or at once "frame closed" when the daemon hung up on it.
    std::string last = readUntil(hostile, "frame ", 30000ms);
    ASSERT_NE(last, "") << "the frame did not go out";
    if (last.find("frame sent") != std::string::npos) last.clear();

    // Root is served, within the bound, again and again until the frame
    // has had its answer.
    int answered = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    do {
        const auto reply = root->call("getPID", {});
        ASSERT_TRUE(reply.ok) << "root's getPID " << answered << " not answered within 5 s: " << reply.error;
        EXPECT_EQ(reply.result.int64Value(), daemon_);
        ++answered;
        if (last.empty()) last = readUntil(hostile, "frame ", 100ms);
    } while (last.empty() && std::chrono::steady_clock::now() < end);
    EXPECT_GT(answered, 0);
    EXPECT_NE(last.find(c.answer), std::string::npos) << last;
    EXPECT_TRUE(daemonAlive());
}

INSTANTIATE_TEST_SUITE_P(
    AHostileLocalUser, HostileFrameTest,
    ::testing::Values(
        // Within the element bound: decoded, and refused for its arguments.
        FrameCase{"A100000References", [] { return getPIDRequest(100000, kSeven); }, 100000,
                  "frame reply error bad arguments: getPID"},
        // At the element bound: read in one pass (reading such an array by
        // index costs the square of its length: minutes).
        FrameCase{"A260000References", [] { return getPIDRequest(260000, kSeven); }, 0,
                  "frame reply error bad arguments: getPID"},
        // Past it: the connection is closed unread.
        FrameCase{"A2000000References", [] { return getPIDRequest(2000000, kSeven); }, 0, "frame closed"},
        // Within the decode's bounds, but longer than the longest request:
        // its connection is closed once its length is read.
        FrameCase{"AFrameOf5MiB", [] { return getPIDRequest(1, dataObject(5u << 20)); }, 1, "frame closed"},
        // Its 3 MiB decoded within the bounds, and refused for its arguments.
        FrameCase{"AFrameOf3MiB", [] { return getPIDRequest(1, dataObject(3u << 20)); }, 1,
                  "frame reply error bad arguments: getPID"}),
    [](const auto& info) { return std::string(info.param.name); });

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
// descriptors and threads, and root is still answered, and so is another
// account outside the administrator groups (not from root's reserve: from
// the places that user's share leaves).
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

    const auto other = accountOutsideTheAdministratorGroups();
    if (!other) GTEST_SKIP() << "no account outside the administrator groups but uid 65534";
    ASSERT_TRUE(clientForNobody());
    if (!velmora_test::userMayAccess(other->uid, other->gid, client_, X_OK))
        GTEST_SKIP() << "uid " << other->uid << " cannot run " << client_;
    const auto served = asUser(other->uid, other->gid, {"calls", "getPID", plistFile("none.plist", ns::Value(ns::Array{}))});
    EXPECT_NE(served.out.find("getPID ok " + std::to_string(daemon_)), std::string::npos)
        << "uid " << other->uid << ": " << served.out << served.err;
}

// At its task limit (its unit's TasksMax), where no thread can be had for
// a new connection or for its peer's decision, the daemon refuses the
// connections it cannot serve and serves on: root's connection is
// answered, and once the limit is lifted a new client is served too.
TEST_F(AHostileLocalUser, AtItsTaskLimitTheDaemonRefusesConnectionsAndServesOn)
{
    if (!clientForNobody()) GTEST_SKIP() << forUser_.why();
    startDaemon();
    auto root = rootConnection(5000ms);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->call("getPID", {}).result.int64Value(), daemon_);
    const std::string why = limitDaemonTasks(2);
    if (!why.empty()) GTEST_SKIP() << why;

    std::string whyNot;
    Client hostile = hostileClient({"hold", "20", "0"}, whyNot);
    if (hostile.pid < 0) GTEST_SKIP() << whyNot;
    ASSERT_NE(readUntil(hostile, "held ", 30000ms), "") << "the client did not open its connections";
    for (int i = 0; i < 3; ++i) {
        const auto reply = root->call("getPID", {});
        ASSERT_TRUE(reply.ok) << "root's getPID at the task limit: " << reply.error;
        EXPECT_EQ(reply.result.int64Value(), daemon_);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(daemonAlive()) << "the daemon ended at its task limit";

    ASSERT_EQ(limitDaemonTasks(std::nullopt), "");
    killClient(hostile);
    const auto served = asNobody({"calls", "getPID", plistFile("none.plist", ns::Value(ns::Array{}))});
    EXPECT_NE(served.out.find("getPID ok " + std::to_string(daemon_)), std::string::npos) << served.out << served.err;
}

} // namespace
