// velmorad and its clients as separate processes over the daemon's real
// socket: the test build of the daemon (velmorad_testing) serves this test
// program and the probe client; the test drives it through the helper
// proxy as the application would.
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <grp.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "daemon/protocol/daemon_protocol.h"
#include "daemon/server/command_server.h"
#include "platform/diskarbitration/request_client.h"
#include "platform/foundation/run_loop.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "tasks/daemon_connection.h"
#include "tasks/helper_launcher.h"
#include "tasks/helper_proxy.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "testing/command.h"
#include "testing/fake_tool.h"
#include "testing/loop_device.h"
#include "tlg_file.h"
#include "testing/files.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace velmorad_test;

TEST_F(VelmoradTest, ReportsReachTheTaskBeforeAndAfterItsSerialAndTheEndComesLast)
{
    // Two reports at once (they may arrive before the serial's reply), one later.
    tool("echo PROGRESS,1; echo PROGRESS,2; sleep 0.3; echo PROGRESS,3; echo all done");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    auto task = std::make_shared<Recorder>("task-1");
    const std::int32_t serial = proxy->startCommand("startTestTool:", toolRequest(), task);
    EXPECT_GT(serial, 0);
    ASSERT_TRUE(runUntil([&] { return task->ended(); }));
    ASSERT_EQ(task->events.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(task->events[i].kind, "progress");
        EXPECT_EQ(task->events[i].dict.int64("current"), i + 1);
        EXPECT_EQ(task->events[i].dict.string("$uid$"), "task-1");
    }
    EXPECT_EQ(task->events[3].kind, "end");
    EXPECT_EQ(task->events[3].dict.string("error"), "");
    EXPECT_EQ(task->events[3].dict.string("info"), "all done");
    EXPECT_TRUE(app_->events.empty()) << "reports of a task's command go to the task";

    // Serials are new for each command of the run.
    auto second = std::make_shared<Recorder>("task-2");
    const std::int32_t next = proxy->startCommand("startTestTool:", toolRequest(), second);
    EXPECT_GT(next, serial);
    ASSERT_TRUE(runUntil([&] { return second->ended(); }));
    EXPECT_EQ(proxy->getPID(), daemon_);
}

TEST_F(VelmoradTest, AnAbortWithoutDieNowStopsTheToolAtItsNextLine)
{
    tool("echo PROGRESS,1; while :; do sleep 0.1; echo PROGRESS,2; done");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    auto task = std::make_shared<Recorder>("t");
    const std::int32_t serial = proxy->startCommand("startTestTool:", toolRequest(), task);
    ASSERT_GT(serial, 0);
    ASSERT_TRUE(runUntil([&] { return !task->events.empty(); }));
    proxy->abortAsyncCommand(ns::Dict{{"cmdserial", serial}});
    ASSERT_TRUE(runUntil([&] { return task->ended(); }));
    EXPECT_EQ(task->events.back().kind, "cancel");
    EXPECT_EQ(task->events.back().dict.string("error"), "");
}

TEST_F(VelmoradTest, AnAbortWithDieNowKillsAToolThatIgnoresInterruptsAndReportsToTheApplication)
{
    const std::string pidFile = dir_.file("tool.pid");
    tool("trap '' INT; echo $$ > " + pidFile + "; echo PROGRESS,1; while :; do sleep 0.1; done");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    auto task = std::make_shared<Recorder>("t");
    ns::Dict request = toolRequest();
    request.set("killSafe", true);
    const std::int32_t serial = proxy->startCommand("startTestTool:", request, task);
    ASSERT_GT(serial, 0);
    ASSERT_TRUE(runUntil([&] { return !task->events.empty(); }));
    const pid_t toolPid = std::atoi(velmora_test::readFile(pidFile).c_str());
    ASSERT_GT(toolPid, 0);
    proxy->abortAsyncCommand(ns::Dict{{"cmdserial", serial}, {"dieNow", true}});
    // "dieNow" drops the task as receiver: the cancel goes to the application object.
    ASSERT_TRUE(runUntil([&] { return !app_->events.empty(); }, 6000ms));
    EXPECT_EQ(app_->events[0].kind, "cancel");
    EXPECT_EQ(app_->events[0].dict.string("$uid$"), "t");
    EXPECT_EQ(task->events.size(), 1u);
    EXPECT_NE(::kill(toolPid, 0), 0) << "the tool still runs";
}

TEST_F(VelmoradTest, APromptIsAnsweredThroughTheDaemon)
{
    tool("echo 'PROMPT,block 42'; read answer; echo \"answer $answer\"");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    for (bool skip : {true, false}) {
        auto task = std::make_shared<Recorder>(skip ? "skip" : "keep");
        const std::int32_t serial = proxy->startCommand("startTestTool:", toolRequest(), task);
        ASSERT_GT(serial, 0);
        ASSERT_TRUE(runUntil([&] { return !task->events.empty(); }));
        EXPECT_EQ(task->events[0].dict.string("name"), "BADBLK");
        EXPECT_EQ(task->events[0].dict.string("info"), "block 42");
        proxy->respondToPrompt(ns::Dict{{"cmdserial", serial}, {"skip", skip}});
        ASSERT_TRUE(runUntil([&] { return task->ended(); }));
        EXPECT_EQ(task->events.back().kind, "end");
        EXPECT_EQ(task->events.back().dict.string("info"), skip ? "answer y" : "answer n");
    }
}

TEST_F(VelmoradTest, TwoClientsSeeOnlyTheirOwnCommands)
{
    tool("echo PROGRESS,1; sleep 0.5; echo PROGRESS,2; echo finished");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    ns::Error error;
    auto other = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(other);
    std::atomic<int> otherReports{0};
    other->setReportHandler([&](const vld::Message&) { ++otherReports; });
    ASSERT_TRUE(other->call("setUIProxy:bundlePath:", {ns::Value(true), ns::Value("")}).ok);

    auto task = std::make_shared<Recorder>("mine");
    const std::int32_t serial = proxy->startCommand("startTestTool:", toolRequest(), task);
    ASSERT_GT(serial, 0);
    // The other client can neither abort nor answer it.
    EXPECT_TRUE(other->call("abortAsyncCommand:", {ns::Value(ns::Dict{{"cmdserial", serial}, {"dieNow", true}})}).ok);
    EXPECT_TRUE(other->call("respondToPrompt:", {ns::Value(ns::Dict{{"cmdserial", serial}})}).ok);
    ASSERT_TRUE(runUntil([&] { return task->ended(); }));
    EXPECT_EQ(task->events.back().kind, "end");
    EXPECT_EQ(task->events.back().dict.string("info"), "finished");
    EXPECT_EQ(otherReports.load(), 0);
}

TEST_F(VelmoradTest, RefusedPeersGetAnErrorWhileOthersAreServed)
{
    const std::string client = userClient();
    if (client.empty()) GTEST_SKIP() << forUser_.why();
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    // A program that is not one of the suite's: refused at connection.
    const std::string copy = dir_.file("not-the-suite");
    velmora_test::writeFile(copy, velmora_test::readFile(VELMORAD_PROBE_CLIENT), 0755);
    auto stranger = velmora_test::runAsUser(0, 0, velmora_test::Drop::realIdsOnly, {copy, socket_, "device", "loop0"});
    EXPECT_NE(stranger.out.find("getPID error refused"), std::string::npos) << stranger.out << stranger.err;
    // An allowed program of a user who is no administrator: served, but not
    // for raw devices.
    auto nobody = velmora_test::runAsUser(65534, 65534, velmora_test::Drop::allIds,
                                          {client, socket_, "device", "loop0"});
    EXPECT_NE(nobody.out.find("getPID ok " + std::to_string(daemon_)), std::string::npos) << nobody.out << nobody.err;
    EXPECT_NE(nobody.out.find("openDevice error not authorised"), std::string::npos) << nobody.out;
    // A device name the disk table does not know, or a path, is no device.
    for (const char* dev : {"../../etc/passwd", "no-such-disk", ""})
        EXPECT_EQ(proxy->openDevice(ns::Dict{{"dev", dev}}), -1) << dev;
    EXPECT_EQ(proxy->getPID(), daemon_);
    // Requests of later steps say so.
    for (const auto& spec : vld::requestTable()) {
        if (spec.built || spec.argumentCount != 1) continue;
        auto reply = proxyConnection_->call(spec.selector, {ns::Value(ns::Dict{})});
        EXPECT_FALSE(reply.ok) << spec.selector;
        EXPECT_EQ(reply.error, vld::notBuiltYetText(spec.selector));
    }
}

TEST_F(VelmoradTest, AClientThatStopsReadingIsDroppedWithoutStallingTheDaemon)
{
    startDaemon(20000, 65536);
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    ns::Error error;
    const int fd = ipc::connectToSocket(socket_, &error);
    ASSERT_GE(fd, 0);
    // Requests whose replies are never read, until the daemon hangs up.
    const auto payload = ipc::encodePayload(vld::encodeRequest("getPID", {}, 1, false));
    ASSERT_TRUE(payload);
    bool dropped = false;
    for (int i = 0; i < 200000 && !dropped; ++i)
        dropped = !ipc::writeFrame(fd, payload->view(), 2000ms);
    EXPECT_TRUE(dropped) << "the daemon kept a client that does not read";
    // Meanwhile and afterwards the daemon answers others at once.
    EXPECT_EQ(proxy->getPID(), daemon_);
    ::close(fd);
    // The log says why the client was dropped.
    ASSERT_TRUE(proxyConnection_->send("quit", {}));
    EXPECT_EQ(daemonExit(5000ms), std::optional<int>(0));
    std::vector<std::string> reasons;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("logs"))) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.rfind("vls_", 0) != 0 || entry.path().extension() != ".tlg") continue;
        for (const auto& r : tlg_test::parse_file(entry.path()).records)
            if (r.format == "client dropped (%u): %s" && r.values.size() == 2 && r.values[1].is_text)
                reasons.push_back(r.values[1].text);
    }
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].rfind("the client left ", 0), 0u) << reasons[0];
    EXPECT_NE(reasons[0].find("(at most 65536)"), std::string::npos) << reasons[0];
}

TEST_F(VelmoradTest, TheDaemonKilledMidCommandFailsTheTaskAtOnce)
{
    tool("echo PROGRESS,1; sleep 30");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    auto task = std::make_shared<Recorder>("doomed");
    ASSERT_GT(proxy->startCommand("startTestTool:", toolRequest(), task), 0);
    ASSERT_TRUE(runUntil([&] { return !task->events.empty(); }));
    ::kill(daemon_, SIGKILL);
    ASSERT_TRUE(runUntil([&] { return task->ended(); }, 3000ms));
    EXPECT_EQ(task->events.back().kind, "end");
    EXPECT_EQ(task->events.back().dict.string("error"), "failed");
    EXPECT_EQ(proxy->delegateCount(), 0u);
    // Later requests fail safely.
    EXPECT_EQ(proxy->getPID(), -1);
}

TEST_F(VelmoradTest, TheDaemonQuitsWhenNoClientIsLeftForItsIdleTime)
{
    startDaemon(800);
    ns::Error error;
    {
        auto first = VLDaemonConnection::connect(socket_, &error);
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->call("getPID", {}).ok);
    }
    // A client that comes back within the idle time keeps it.
    std::this_thread::sleep_for(300ms);
    auto second = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(second);
    EXPECT_FALSE(daemonExit(1500ms)) << "quit while a client was connected";
    second.reset();
    EXPECT_EQ(daemonExit(5000ms), std::optional<int>(0));
}

TEST_F(VelmoradTest, ConnectionsThatOneProcessOpensAtOnceAreAllServed)
{
    startDaemon();
    constexpr int kConnections = 8;
    std::vector<std::thread> threads;
    std::atomic<int> served{0};
    for (int i = 0; i < kConnections; ++i)
        threads.emplace_back([&] {
            ns::Error error;
            auto connection = VLDaemonConnection::connect(socket_, &error);
            if (connection && connection->call("getPID", {}).result.int64Value() == daemon_) ++served;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(served.load(), kConnections);
}

// The client lines (records "client uid %u: %s") at level, in the daemon's
// trace logs under root whose file names start with prefix, each as
// "<uid>: <text>".
std::vector<std::string> traceTexts(const std::string& root, const std::string& prefix, int level)
{
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.rfind(prefix, 0) != 0 || entry.path().extension() != ".tlg") continue;
        for (const auto& r : tlg_test::parse_file(entry.path()).records)
            if (r.subsystem == 0 && r.level == level && r.format == "client uid %u: %s" && r.values.size() == 2 &&
                r.values[1].is_text)
                texts.push_back(std::to_string(r.values[0].number) + ": " + r.values[1].text);
    }
    return texts;
}

bool contains(const std::vector<std::string>& list, const std::string& text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

TEST_F(VelmoradTest, ClientLogLinesGoToTheTraceLogAtTheLevelTheClientsAskedFor)
{
    startDaemon();
    ns::Error error;
    auto a = VLDaemonConnection::connect(socket_, &error);
    auto b = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(a && b);
    // The first asks for detail, the second not: with two clients the
    // higher level stays, so a detailed line reaches the main log.
    ASSERT_TRUE(a->send("setPreferences:", {ns::Value(ns::Dict{{"log_level", 1}})}));
    ASSERT_TRUE(a->call("getPID", {}).ok);
    ASSERT_TRUE(b->send("setPreferences:", {ns::Value(ns::Dict{{"log_level", 0}})}));
    ASSERT_TRUE(b->call("getPID", {}).ok);
    ASSERT_TRUE(a->send("logWithLevel:msg:", {ns::Value(16), ns::Value("  detail with two clients \n")}));
    ASSERT_TRUE(a->call("getPID", {}).ok);
    // Alone, the client's own level 0 is in force: detail goes to the rejects log.
    b.reset();
    std::this_thread::sleep_for(300ms); // the daemon sees the second client go
    ASSERT_TRUE(a->send("setPreferences:", {ns::Value(ns::Dict{{"log_level", 0}})}));
    ASSERT_TRUE(a->send("logWithLevel:msg:", {ns::Value(16), ns::Value("detail alone")}));
    ASSERT_TRUE(a->send("logWithLevel:msg:", {ns::Value(3), ns::Value("an info line")}));
    ASSERT_TRUE(a->send("quit", {}));
    EXPECT_EQ(daemonExit(5000ms), std::optional<int>(0));

    const auto main = traceTexts(dir_.file("logs"), "vls_", 7);
    const auto rejects = traceTexts(dir_.file("logs"), "rejects-", 7);
    // Each with the uid the kernel gave for the client (the test's own).
    const std::string uid = std::to_string(::getuid()) + ": ";
    EXPECT_TRUE(contains(main, uid + "detail with two clients")) << "trimmed, in the main log";
    EXPECT_FALSE(contains(main, uid + "detail alone"));
    EXPECT_TRUE(contains(rejects, uid + "detail alone"));
    EXPECT_TRUE(contains(traceTexts(dir_.file("logs"), "vls_", 3), uid + "an info line"));
}

// At launch the daemon runs the erase tool's clean-up once on its own,
// with the installed bundle's strings, for no client.
TEST_F(VelmoradTest, TheEraseCleanUpRunsOnceAtLaunch)
{
    const std::string calls = dir_.file("vlse-calls");
    velmora_test::fake_tool(dir_, "tools/vlse", "echo \"$*\" >> " + calls);
    startDaemon();
    ASSERT_TRUE(runUntil([&] { return velmora_test::readFile(calls).find('\n') != std::string::npos; }));
    // A client that comes later starts no second one.
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    EXPECT_GT(proxy->getPID(), 0);
    EXPECT_EQ(velmora_test::readFile(calls), "-C -B " + VLSuiteToolBundlePath() + "\n");
}

TEST_F(VelmoradTest, TheStartIsRecordedInTheTraceLog)
{
    startDaemon();
    ns::Error error;
    auto client = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send("quit", {}));
    EXPECT_EQ(daemonExit(5000ms), std::optional<int>(0));
    std::vector<tlg_test::record> records;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("logs")))
        if (entry.path().filename().string().rfind("vls_", 0) == 0)
            for (auto& r : tlg_test::parse_file(entry.path()).records) records.push_back(r);
    std::vector<int> steps;
    bool cmdDeclared = false;
    for (const auto& r : records) {
        if (r.subsystem == 1004 && r.level == 5 && r.values.empty()) steps.push_back(r.event);
        if (r.subsystem == 3 && r.event == 1 && r.values == std::vector<tlg_test::value>{tlg_test::value::num(1012),
                                                                                        tlg_test::value::str("cmd")})
            cmdDeclared = true;
    }
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(cmdDeclared);
}

// The daemon's disk work runs at the highest best-effort level, as the
// kernel reports it to ionice.
TEST_F(VelmoradTest, TheDaemonRunsAtTheHighestBestEffortIOPriority)
{
    startDaemon();
    const auto result = velmora_test::run_command(dir_, "ionice -p " + std::to_string(daemon_));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "best-effort: prio 0\n");
}

TEST_F(VelmoradTest, EveryRequestOfTheTableAnswersInItsOwnShape)
{
    startDaemon();
    ns::Error error;
    auto client = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(client);
    for (const auto& spec : vld::requestTable()) {
        const std::string selector = spec.selector;
        if (spec.answer == vld::Answer::oneway || selector == "openDevice:" || selector == "closeDevice:" ||
            selector == "compareFiles:directory1:directory2:" || selector == "installBackgroundMonitor" ||
            selector == "setUIProxy:bundlePath:" || selector == "logWithLevel:msg:" ||
            selector == "clearNextBoot:" ||      // would ask the machine's own firmware
            selector == "takeRecoveryContext:") // would take the machine's own context
            continue; // one-way, or tested with their own fixtures
        ns::Array args;
        if (spec.argumentCount == 1) args = ns::Array{ns::Value(ns::Dict{{"cmdserial", 99999}})};
        const auto reply = client->call(selector, args);
        if (!spec.built) {
            EXPECT_FALSE(reply.ok) << selector;
            EXPECT_EQ(reply.error, vld::notBuiltYetText(selector));
            continue;
        }
        if (selector == "writeSector:") { // raises, writing nothing
            EXPECT_EQ(reply.error, "failed: unimplemented");
            continue;
        }
        EXPECT_TRUE(reply.ok) << selector << ": " << reply.error;
        if (selector == "startAnalyzeExtents:" || selector == "startRepairExtents:" ||
            selector == "startRebuildVolBitmap:")
            EXPECT_EQ(reply.result, ns::Value(-1)) << selector;
        else if (selector == "setBootVolume:")
            EXPECT_EQ(reply.result, ns::Value(45));
        else if (selector == "setupMinimalSystemEnvironment")
            EXPECT_EQ(reply.result, ns::Value(false));
        else if (selector == "getPID")
            EXPECT_EQ(reply.result, ns::Value(daemon_));
        else if (selector == "volumeInit:")
            EXPECT_EQ(reply.result["info"].stringValue(), "No such device");
        else if (selector == "getHFSInfo:")
            EXPECT_EQ(reply.result, ns::Value(ns::Dict{}));
        else if (selector == "resetVolHeader:")
            EXPECT_EQ(reply.result["error"].stringValue(), "not supported");
        else if (selector == "getHFSInfoSummary:")
            EXPECT_EQ(reply.result["info"].stringValue(), "The volume format is not supported.");
        else if (selector == "initUUID:" || selector == "setJournal:" || selector == "renameVolume:")
            EXPECT_EQ(reply.result["info"].stringValue(), "Could not open volume.") << selector;
        else if (selector == "mountDisk:" || selector == "unmountDisk:" || selector == "ejectDisk:" ||
                 selector == "renameDisk:" || selector == "claimDisk:" || selector == "releaseDiskClaim:" ||
                 selector == "unlockDisk:" || selector == "lockDisk:")
            EXPECT_EQ(reply.result["status"].int64Value(0), std::int64_t{diskarb::unix_status(ENOENT)})
                << selector; // no device: no such disk
        else if (selector == "setNextBoot:" || selector == "writeRecoveryContext:")
            EXPECT_EQ(reply.result["status"].int64Value(0), std::int64_t{ENOENT}) << selector;
        else if (spec.answer == vld::Answer::dictionary) // no device: refused
            EXPECT_EQ(reply.result["error"].stringValue(), "failed") << selector;
        else if (selector == "startSpeedCleanup:") // needs nothing: always started
            EXPECT_GT(reply.result.int64Value(-1), 0);
        else if (selector == "startRepairPermissions:" || selector == "startVerifyPreferenceFiles:")
            EXPECT_GT(reply.result.int64Value(-1), 0) << selector; // workers that need no device
        else if (selector == "isProcessRunning:" || selector == "setCustomIconWithICNSResource:" ||
                 selector == "keepDiskAwake:")
            EXPECT_EQ(reply.result, ns::Value(false)) << selector; // no name, no volume, no disk
        else if (spec.answer == vld::Answer::serial) // no device, no tool in this tools folder: not started
            EXPECT_EQ(reply.result, ns::Value(-1)) << selector;
        else // abort of a serial never issued, a prompt answer for it: nothing
            EXPECT_TRUE(reply.result.isNull()) << selector;
    }
    // Unknown requests and wrong argument counts are errors, and the
    // connection goes on.
    EXPECT_EQ(client->call("rm -rf /", {}).error, "unknown request: rm -rf /");
    EXPECT_EQ(client->call("getPID", {ns::Value(1)}).error, "bad arguments: getPID");
    EXPECT_EQ(client->call("getPID", {}).result, ns::Value(daemon_));
}

TEST_F(VelmoradTest, ADeviceSlotBelongsToTheConnectionThatOpenedIt)
{
    const std::string image = dir_.file("disk.img");
    velmora_test::writeFile(image, std::string(4 << 20, '\0'));
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ns::Error error;
    auto owner = VLDaemonConnection::connect(socket_, &error);
    auto other = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(owner && other);
    const ns::Dict request{{"dev", loop->name()}};
    const auto slot = owner->call("openDevice:", {ns::Value(request)}).result.int64Value(-1);
    ASSERT_GE(slot, 1);
    ASSERT_LE(slot, 8);
    // The device is held exclusively: a second open fails.
    EXPECT_EQ(other->call("openDevice:", {ns::Value(request)}).result.int64Value(0), -1);
    // Only the owner can give it back.
    EXPECT_EQ(other->call("closeDevice:", {ns::Value(slot)}).result["error"].stringValue(), "failed");
    EXPECT_EQ(owner->call("closeDevice:", {ns::Value(slot)}).result["error"].stringValue(), "");
    EXPECT_EQ(owner->call("closeDevice:", {ns::Value(slot)}).result["error"].stringValue(), "failed");
    // A slot of a client that goes is released with it.
    ASSERT_GE(owner->call("openDevice:", {ns::Value(request)}).result.int64Value(-1), 1);
    owner.reset();
    std::int64_t reopened = -1;
    for (int i = 0; i < 50 && reopened < 1; ++i) {
        std::this_thread::sleep_for(20ms);
        reopened = other->call("openDevice:", {ns::Value(request)}).result.int64Value(-1);
    }
    EXPECT_GE(reopened, 1);
}

TEST_F(VelmoradTest, AClientsQuitDoesNotEndAnotherClientsCommand)
{
    tool("echo PROGRESS,1; sleep 0.8; echo finished");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    auto task = std::make_shared<Recorder>("kept");
    ASSERT_GT(proxy->startCommand("startTestTool:", toolRequest(), task), 0);
    ns::Error error;
    auto other = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->send("quit", {}));
    ASSERT_TRUE(runUntil([&] { return task->ended(); }));
    EXPECT_EQ(task->events.back().kind, "end");
    EXPECT_EQ(task->events.back().dict.string("info"), "finished");
    // With no other client's command left, the quit is honoured.
    ASSERT_TRUE(other->send("quit", {}));
    EXPECT_EQ(daemonExit(5000ms), std::optional<int>(0));
}

constexpr uid_t kNobody = 65534;
const char kJob[] = "com.kestrunelabs.VLMonitor.service";

TEST_F(VelmoradTest, TheAgentJobGoesIntoTheHomeOfTheClientsOwnUserAsThatUser)
{
    const std::string master = "[Unit]\nDescription=the agent\n";
    velmora_test::writeFile(dir_.file("tools/") + kJob, master);
    const std::string userFolder = makeFolders("homes/65534/.config/systemd/user", kNobody);
    const std::string claimed = makeFolders("claimed/.config/systemd/user", kNobody);
    const std::string client = userClient();
    if (client.empty()) GTEST_SKIP() << forUser_.why();
    startDaemon();
    const std::string job = userFolder + "/" + kJob;
    for (int round = 0; round < 2; ++round) { // the second finds equal contents
        auto r = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds,
                                         {client, socket_, "monitor", dir_.file("claimed")});
        EXPECT_NE(r.out.find("install ok true"), std::string::npos) << r.out << r.err;
        struct stat st {};
        ASSERT_EQ(::lstat(job.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(velmora_test::readFile(job), master);
        EXPECT_NE(::access((claimed + "/" + kJob).c_str(), F_OK), 0) << "the home the client claimed was used";
    }

    // A link where the job file goes is replaced, never written through.
    const std::string secret = dir_.file("secret");
    velmora_test::writeFile(secret, "root's own\n", 0644);
    ASSERT_EQ(::unlink(job.c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), job.c_str()), 0);
    auto replaced = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds,
                                            {client, socket_, "monitor", "/"});
    EXPECT_NE(replaced.out.find("install ok true"), std::string::npos) << replaced.out;
    EXPECT_EQ(velmora_test::readFile(secret), "root's own\n");
    struct stat st {};
    ASSERT_EQ(::lstat(job.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A linked folder on the way is not followed, not even into a folder
    // the daemon could write.
    const std::string rootFolder = makeFolders("rootonly", 0);
    ASSERT_EQ(::unlink(job.c_str()), 0);
    ASSERT_EQ(::rmdir(userFolder.c_str()), 0);
    ASSERT_EQ(::symlink(rootFolder.c_str(), userFolder.c_str()), 0);
    auto linked = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds,
                                          {client, socket_, "monitor", "/"});
    EXPECT_NE(linked.out.find("install ok false"), std::string::npos) << linked.out;
    EXPECT_NE(::access((rootFolder + "/" + kJob).c_str(), F_OK), 0);
}

// A user who never had a systemd user folder gets one, made as that user;
// what is there already is used as it is, and a link on the way is never
// followed, not even to make a folder behind it.
TEST_F(VelmoradTest, TheAgentJobsMissingFoldersAreMadeAsTheClientsUser)
{
    const std::string master = "[Unit]\nDescription=the agent\n";
    velmora_test::writeFile(dir_.file("tools/") + kJob, master);
    const std::string home = makeFolders("homes/65534", kNobody);
    const std::string client = userClient();
    if (client.empty()) GTEST_SKIP() << forUser_.why();
    startDaemon();
    struct Expected {
        const char* folder;
        mode_t mode;
    };
    const Expected made[] = {{"/.config", 0700}, {"/.config/systemd", 0755}, {"/.config/systemd/user", 0755}};
    auto install = [&] {
        return velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds, {client, socket_, "monitor", "/"});
    };

    // Nothing below the home: every folder is made.
    auto fresh = install();
    EXPECT_NE(fresh.out.find("install ok true"), std::string::npos) << fresh.out << fresh.err;
    for (const auto& e : made) {
        struct stat st {};
        ASSERT_EQ(::lstat((home + e.folder).c_str(), &st), 0) << e.folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << e.folder;
        EXPECT_EQ(st.st_uid, kNobody) << e.folder;
        EXPECT_EQ(st.st_gid, static_cast<gid_t>(kNobody)) << e.folder;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.folder;
    }
    EXPECT_EQ(velmora_test::readFile(home + "/.config/systemd/user/" + kJob), master);

    // A ".config" the user keeps private with other modes stays as it is.
    ASSERT_EQ(::unlink((home + "/.config/systemd/user/" + kJob).c_str()), 0);
    ASSERT_EQ(::rmdir((home + "/.config/systemd/user").c_str()), 0);
    ASSERT_EQ(::rmdir((home + "/.config/systemd").c_str()), 0);
    ASSERT_EQ(::chmod((home + "/.config").c_str(), 0750), 0);
    auto partial = install();
    EXPECT_NE(partial.out.find("install ok true"), std::string::npos) << partial.out << partial.err;
    struct stat config {};
    ASSERT_EQ(::lstat((home + "/.config").c_str(), &config), 0);
    EXPECT_EQ(config.st_mode & 07777, 0750u);
    EXPECT_EQ(velmora_test::readFile(home + "/.config/systemd/user/" + kJob), master);

    // ".config" a link to a folder only root may write: no folder is made
    // behind it, as the user or as root.
    const std::string rootFolder = makeFolders("rootonly", 0);
    ASSERT_EQ(::unlink((home + "/.config/systemd/user/" + kJob).c_str()), 0);
    ASSERT_EQ(::rmdir((home + "/.config/systemd/user").c_str()), 0);
    ASSERT_EQ(::rmdir((home + "/.config/systemd").c_str()), 0);
    ASSERT_EQ(::rmdir((home + "/.config").c_str()), 0);
    ASSERT_EQ(::symlink(rootFolder.c_str(), (home + "/.config").c_str()), 0);
    auto linked = install();
    EXPECT_NE(linked.out.find("install ok false"), std::string::npos) << linked.out;
    EXPECT_NE(::access((rootFolder + "/systemd").c_str(), F_OK), 0);

    // A home the user may not write: the folder cannot be made, and the
    // answer says so.
    ASSERT_EQ(::unlink((home + "/.config").c_str()), 0);
    ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
    auto refused = install();
    EXPECT_NE(refused.out.find("install ok false"), std::string::npos) << refused.out;
    EXPECT_NE(::access((home + "/.config").c_str(), F_OK), 0);
}

// The texts of a client's bundle are read as that client: a strings table
// that is a link to a file only root may read gives the daemon nothing,
// one the client may read gives its texts.
TEST_F(VelmoradTest, TheStringsOfAClientsBundleAreReadWithTheClientsRights)
{
    const std::string key = "Could not prepare drive for test.";
    const std::string client = userClient();
    if (client.empty()) GTEST_SKIP() << forUser_.why();
    auto strings = [&](const std::string& text) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" + key +
               "</key><string>" + text + "</string></dict></plist>\n";
    };
    const std::string secret = dir_.file("secret.strings");
    velmora_test::writeFile(secret, strings("ROOT-ONLY-TEXT"), 0600);
    const std::string linked = makeFolders("linked/App.app/Contents/Resources/en.lproj", kNobody);
    ASSERT_EQ(::symlink(secret.c_str(), (linked + "/Localizable.strings").c_str()), 0);
    // A bundle that root's group alone may read (folders 0750, the table
    // 0640, all root:root): the daemon's own groups must not lend the
    // client access either.
    const std::string groupOnly = makeFolders("grouponly/App.app/Contents/Resources/en.lproj", 0);
    for (const char* folder : {"grouponly", "grouponly/App.app", "grouponly/App.app/Contents",
                               "grouponly/App.app/Contents/Resources", "grouponly/App.app/Contents/Resources/en.lproj"})
        ASSERT_EQ(::chmod(dir_.file(folder).c_str(), 0750), 0);
    velmora_test::writeFile(groupOnly + "/Localizable.strings", strings("ROOT-ONLY-TEXT"), 0640);
    const std::string own = makeFolders("own/App.app/Contents/Resources/en.lproj", kNobody);
    velmora_test::writeFile(own + "/Localizable.strings", strings("CLIENT-TEXT"), 0644);
    // A speed test of no volume fails at once with that text.
    const std::string request = dir_.file("request.plist");
    velmora_test::writeFile(request, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                     "<key>mountpath</key><string>/no-such-volume</string></dict></plist>\n");
    // The daemon runs with root's group among its supplementary groups, as
    // it does when started from an administrator's shell.
    std::vector<gid_t> ownGroups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    ASSERT_GE(::getgroups(static_cast<int>(ownGroups.size()), ownGroups.data()), 0);
    const gid_t rootGroup = 0;
    ASSERT_EQ(::setgroups(1, &rootGroup), 0);
    startDaemon();
    ASSERT_EQ(::setgroups(ownGroups.size(), ownGroups.data()), 0);
    struct Case {
        std::string bundle;
        std::string shown;
    };
    for (const Case& c : {Case{dir_.file("linked/App.app"), key}, Case{dir_.file("grouponly/App.app"), key},
                          Case{dir_.file("own/App.app"), "CLIENT-TEXT"}}) {
        auto r = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds,
                                         {client, socket_, "request", "startSpeedTest:", request, c.bundle});
        EXPECT_NE(r.out.find("setUIProxy ok"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.bundle << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("ROOT-ONLY-TEXT"), std::string::npos) << c.bundle << "\n" << r.out;
    }
}

TEST_F(VelmoradTest, CompareFilesTellsTheInstalledComponentsFromTheBundlesOwn)
{
    // dir1: the installed copies; dir2: the bundle's, with SharedSupport beside it.
    const std::string dir1 = makeFolders("installed", 0);
    const std::string dir2 = makeFolders("App.app/Contents/Helpers", 0);
    const std::string support = makeFolders("App.app/Contents/SharedSupport", 0);
    velmora_test::writeFile(dir1 + "/same", "one");
    velmora_test::writeFile(dir2 + "/same", "one");
    velmora_test::writeFile(dir1 + "/differs", "one");
    velmora_test::writeFile(dir2 + "/differs", "two");
    velmora_test::writeFile(dir1 + "/supported", "three");
    velmora_test::writeFile(support + "/supported", "three");
    // A FIFO where a file is expected: read without waiting for a writer.
    velmora_test::writeFile(dir1 + "/fifo", "one");
    ASSERT_EQ(::mkfifo((dir2 + "/fifo").c_str(), 0644), 0);
    // Two bundles with equal executables and different resources.
    for (const auto& [folder, resource] : {std::pair{dir1, "a"}, std::pair{dir2, "b"}}) {
        makeFolders((folder == dir1 ? std::string("installed") : std::string("App.app/Contents/Helpers")) +
                        "/Tool.app/Contents/MacOS", 0);
        makeFolders((folder == dir1 ? std::string("installed") : std::string("App.app/Contents/Helpers")) +
                        "/Tool.app/Contents/Resources", 0);
        velmora_test::writeFile(folder + "/Tool.app/Contents/Info.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>CFBundleExecutable</key><string>Tool</string></dict></plist>\n");
        velmora_test::writeFile(folder + "/Tool.app/Contents/MacOS/Tool", "same program", 0755);
        velmora_test::writeFile(folder + "/Tool.app/Contents/Resources/r", resource);
    }
    startDaemon();
    ns::Error error;
    auto connection = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(connection);
    auto compare = [&](std::vector<std::string> names) {
        ns::Array::Storage list;
        for (auto& n : names) list.push_back(ns::Value(n));
        auto reply = connection->call("compareFiles:directory1:directory2:",
                                      {ns::Value(ns::Array(list)), ns::Value(dir1), ns::Value(dir2)});
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.result.boolValue(false);
    };
    EXPECT_FALSE(compare({"same"})) << "no client bundle registered yet";
    ASSERT_TRUE(connection->call("setUIProxy:bundlePath:", {ns::Value(true), ns::Value(dir_.file("App.app"))}).ok);
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{"same"}, true},
        {{"differs"}, false},
        {{"same", "differs"}, false},
        {{"supported"}, true},
        {{"Tool.app"}, true},
        {{"missing"}, false},
        {{"fifo"}, false},
        {{"../installed/same"}, false},
        {{}, true},
    };
    for (const auto& [names, want] : cases)
        EXPECT_EQ(compare(names), want) << (names.empty() ? std::string("(none)") : names[0]);
    // The daemon folder changed since the first registration.
    // The folder's time is read in whole seconds: an installation that ends
    // within the second of the registration would go unseen, so the change
    // is dated a few seconds on, as a later one would be.
    velmora_test::writeFile(dir_.file("tools/new-file"), "x");
    struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file("tools").c_str(), times, 0), 0);
    EXPECT_FALSE(compare({}));
}

// Files are compared piece by piece: two large files (sparse, so they
// cost the test no room) are told equal or not by a daemon whose memory is
// held to a quarter of their size, which a comparison holding them whole
// would need many times over.
TEST_F(VelmoradTest, CompareFilesTellsLargeFilesApartWithoutHoldingThem)
{
    constexpr off_t size = off_t{1} << 30;
    const std::string dir1 = makeFolders("large1", 0);
    const std::string dir2 = makeFolders("large2", 0);
    for (const std::string& file : {dir1 + "/same", dir2 + "/same", dir1 + "/end", dir2 + "/end"}) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << file;
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    {
        const int fd = ::open((dir2 + "/end").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, "x", 1, size - 1), 1);
        ::close(fd);
    }
    startDaemon();
    ns::Error error;
    auto connection = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(connection) << error.description();
    ASSERT_TRUE(connection->call("setUIProxy:bundlePath:", {ns::Value(true), ns::Value(dir_.file("large2"))}).ok);
    // The daemon's address space: what it has now and a quarter of a file.
    std::ifstream status("/proc/" + std::to_string(daemon_) + "/status");
    std::string line;
    unsigned long long vmKiB = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoull(line.substr(7));
    ASSERT_GT(vmKiB, 0u);
    const rlimit limit{vmKiB * 1024 + size / 4, vmKiB * 1024 + size / 4};
    if (::prlimit(daemon_, RLIMIT_AS, &limit, nullptr) != 0) GTEST_SKIP() << "prlimit: " << std::strerror(errno);
    for (const auto& [name, want] : {std::pair{"same", true}, std::pair{"end", false}}) {
        auto reply = connection->call("compareFiles:directory1:directory2:",
                                      {ns::Value(ns::Array{ns::Value(name)}), ns::Value(dir1), ns::Value(dir2)});
        EXPECT_TRUE(reply.ok) << name << ": " << reply.error;
        EXPECT_EQ(reply.result.boolValue(!want), want) << name;
    }
    EXPECT_EQ(connection->call("getPID", {}).result.int64Value(), daemon_) << "the daemon still serves";
}

TEST_F(VelmoradTest, TheDaemonEndsWithItsStatusWhenItCannotServe)
{
    // Not root: status 1.
    const std::string daemon = forUser_.program(VELMORAD_PROGRAM);
    if (!forUser_.why().empty()) GTEST_SKIP() << forUser_.why();
    auto notRoot = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds, {daemon});
    EXPECT_EQ(notRoot.status, 1) << notRoot.err;
    // Its name taken by a daemon that serves: status 74.
    startDaemon();
    const pid_t first = daemon_, firstRunner = runner_;
    const std::string firstUnit = unit_;
    startDaemon();
    EXPECT_EQ(daemonExit(5000ms), std::optional<int>(74));
    daemon_ = first;
    runner_ = firstRunner;
    unit_ = firstUnit;
    ns::Error error;
    auto connection = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->call("getPID", {}).result.int64Value(), first);
}

} // namespace

// --- the application's launcher: connect, relaunch after a death, time-out ---

namespace {

struct AlertRecord {
    std::string title;
    std::string message;
};

class LauncherTest : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        // The launcher and the velmorad it starts meet in the scratch folder.
        ::setenv("VELMORA_IPC_SOCKET_DIR", dir_.file("sock").c_str(), 1);
        VLSetHelperAlertHandler([this](const std::string& title, const std::string& message, const std::string&) {
            alerts_.push_back({title, message});
        });
    }
    void TearDown() override
    {
        VLSetHelperAlertHandler({});
        for (pid_t pid : started_) ::kill(pid, SIGKILL);
        ::unsetenv("VELMORA_IPC_SOCKET_DIR");
        VelmoradTest::TearDown();
    }

    std::vector<std::string> daemonArguments()
    {
        return {"--peer", selfPath(), "--idle-ms", "20000", "--tools", dir_.file("tools"),
                "--logs", dir_.file("logs"), "--homes", dir_.file("homes")};
    }
    // The pid of the daemon the shared proxy talks to (remembered for the
    // clean-up); -1 when it talks to none.
    pid_t daemonPid()
    {
        const pid_t pid = VLHelperProxy::shared() ? VLHelperProxy::shared()->getPID() : -1;
        if (pid > 0) started_.push_back(pid);
        return pid;
    }

    std::vector<AlertRecord> alerts_;
    std::vector<pid_t> started_;
};

} // namespace

TEST_F(LauncherTest, WhereNothingListensARootApplicationStartsVelmoradAndConnects)
{
    ASSERT_EQ(VLLaunchHelperWithArgs(VELMORAD_TESTING_PROGRAM, daemonArguments(), app_, false), 0);
    const pid_t pid = daemonPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(VLDaemonConnectionHolder());
    EXPECT_EQ(VLDaemonConnectionHolder()->daemonPid(), pid);
    // A second launch while one connection is held connects to the same daemon.
    ASSERT_EQ(VLLaunchHelperWithArgs(VELMORAD_TESTING_PROGRAM, daemonArguments(), app_, false), 0);
    EXPECT_EQ(daemonPid(), pid);
    EXPECT_TRUE(alerts_.empty());
}

TEST_F(LauncherTest, AfterADeathTheTaskFailsVelmoradIsStartedAgainAndTheUserIsTold)
{
    tool("echo PROGRESS,1; sleep 30");
    ASSERT_EQ(VLLaunchHelperWithArgs(VELMORAD_TESTING_PROGRAM, daemonArguments(), app_, false), 0);
    const pid_t first = daemonPid();
    ASSERT_GT(first, 0);
    auto task = std::make_shared<Recorder>("interrupted");
    ASSERT_GT(VLHelperProxy::shared()->startCommand("startTestTool:", toolRequest(), task), 0);
    ASSERT_TRUE(runUntil([&] { return !task->events.empty(); }));
    ::kill(first, SIGKILL);
    ASSERT_TRUE(runUntil([&] { return !alerts_.empty(); }, 15000ms));
    EXPECT_EQ(task->events.back().kind, "end");
    EXPECT_EQ(task->events.back().dict.string("error"), "failed");
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].title, vl_failure_alert_title);
    EXPECT_EQ(alerts_[0].message, vl_recovered_alert_text);
    const pid_t second = daemonPid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
}

TEST_F(LauncherTest, WhenVelmoradCannotBeStartedAgainTheUserIsToldToRelaunch)
{
    // velmorad through a program that is gone when the relaunch comes.
    const std::string wrapper = dir_.file("velmorad-wrapper");
    velmora_test::writeFile(wrapper, std::string("#!/bin/sh\nexec ") + VELMORAD_TESTING_PROGRAM + " \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    ASSERT_EQ(VLLaunchHelperWithArgs(wrapper, daemonArguments(), app_, false), 0);
    const pid_t first = daemonPid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::unlink(wrapper.c_str()), 0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(runUntil([&] { return !alerts_.empty(); }, 15000ms));
    EXPECT_EQ(alerts_[0].title, vl_failure_alert_title);
    EXPECT_EQ(alerts_[0].message, vl_not_recovered_alert_text);
    EXPECT_FALSE(VLDaemonConnectionHolder());
    EXPECT_EQ(VLHelperProxy::shared()->getPID(), -1);
}

TEST_F(LauncherTest, ADaemonThatStopsAnsweringIsDroppedItsCommandsFailAndTheUserIsTold)
{
    tool("echo PROGRESS,1; sleep 30");
    ASSERT_EQ(VLLaunchHelperWithArgs(VELMORAD_TESTING_PROGRAM, daemonArguments(), app_, false), 0);
    const pid_t pid = daemonPid();
    ASSERT_GT(pid, 0);
    auto running = std::make_shared<Recorder>("running");
    ASSERT_GT(VLHelperProxy::shared()->startCommand("startTestTool:", toolRequest(), running), 0);
    ASSERT_TRUE(runUntil([&] { return !running->events.empty(); }));
    VLDaemonConnectionHolder()->setReplyTimeout(300ms);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // This request gets no reply: it is not started, and the connection is dropped.
    auto next = std::make_shared<Recorder>("next");
    EXPECT_EQ(VLHelperProxy::shared()->startCommand("startTestTool:", toolRequest(), next), -1);
    ASSERT_TRUE(runUntil([&] { return !alerts_.empty() && running->ended() && next->ended(); }));
    ::kill(pid, SIGCONT);
    EXPECT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].title, vl_timeout_alert_title);
    EXPECT_EQ(alerts_[0].message, vl_timeout_alert_text);
    EXPECT_EQ(running->events.back().dict.string("error"), "failed");
    EXPECT_EQ(running->events.back().dict.string("info"), vl_daemon_timeout_text);
    // The request that timed out ends once, failed like the rest.
    runUntil([] { return false; }, 300ms);
    ASSERT_EQ(next->events.size(), 1u);
    EXPECT_EQ(next->events[0].dict.string("error"), "failed");
    EXPECT_FALSE(VLDaemonConnectionHolder());
    // No reconnection after a time-out.
    EXPECT_EQ(VLHelperProxy::shared()->getPID(), -1);
}

namespace {

// The test build answers "testPhysicalDrives:" with the names it was given
// (--physical-drive, repeatable), in order; the application reads them from
// the same answer through its proxy.
TEST_F(VelmoradTest, TheTestBuildNamesTheDrivesItPresentsAsPhysical)
{
    extraDaemonArgs_ = {"--physical-drive", "loop7", "--physical-drive", "loop9"};
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    const ns::Dict answer = proxy->callDictionary("testPhysicalDrives:", ns::Dict{});
    const auto names = answer.array("names");
    ASSERT_TRUE(names) << "answer without names";
    ASSERT_EQ(names->size(), 2u);
    EXPECT_EQ((*names)[0].stringValue(), "loop7");
    EXPECT_EQ((*names)[1].stringValue(), "loop9");
}

} // namespace
