// The drive monitor's loading against a user manager on a private session
// bus (python3-dbusmock's systemd template, every call recorded) and an
// agent stand-in of the test's own that owns the agent's bus name: which
// manager calls, quit requests and velmorad requests each setting leads
// to; coalesced changes; the autostart route where no user manager runs
// (the entry checked by desktop-file-validate); the limited system; the
// switch-off question.
#include "app/background_monitor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/app_defaults.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/user_defaults.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

using velmora::VLBackgroundMonitor;

// Uses lstat, so a link whose target is gone still counts as existing. When lstat fails for
// whatever reason, the answer is "absent".
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}
using velmora_test::PrivateBus;

// The agent: serves org.freedesktop.Application's ActivateAction on its
// name and records the quit requests; an agent that obeys gives its name
// back (on a thread of its own: the connection's thread answers the call).
class AgentStandIn {
public:
    AgentStandIn(const std::string& address, bool obeys) : obeys_(obeys)
    {
        bus_ = dbus::Connection::openAddress(address);
        if (!bus_) return;
        served_ = bus_->exportObject(
            velmora::kVLAgentObjectPath, "org.freedesktop.Application",
            {{"ActivateAction", "sava{sv}", "", [this](const dbus::IncomingCall& call) {
                  const std::string action = call.arguments.at(0).asString().value_or("");
                  std::lock_guard lock(mutex_);
                  actions_.push_back(action);
                  // Only the first "quit" to an obeying agent starts the thread. A further one
                  // takes the else branch, because assigning to a std::thread that is still
                  // joinable would end the process.
                  if (action == "quit" && obeys_ && !released_) {
                      released_ = true;
                      releasing_ = std::thread([this] {
                          // The name is given back before settled_ is set and before the mutex is
                          // taken, so a waiter woken by settled_ finds the name already released.
                          bus_->releaseName(velmora::kVLAgentBusName);
                          std::lock_guard inner(mutex_);
                          settled_ = true;
                          cv_.notify_all();
                      });
                  } else {
                      settled_ = true;
                      cv_.notify_all();
                  }
                  return dbus::MethodAnswer{};
              }}});
        owns_ = bus_->requestName(velmora::kVLAgentBusName) == dbus::NameRequest::primaryOwner;
    }
    ~AgentStandIn()
    {
        // The thread uses bus_, mutex_ and cv_, so it has to end before they are destroyed.
        // Destroying a joinable std::thread would also terminate the test.
        if (releasing_.joinable()) releasing_.join();
    }
    // True only if the export succeeded and the name was won as primary owner. Tests assert this
    // before creating a monitor, since otherwise the agent would look as if it did not run.
    bool ready() const { return owns_ && served_; }
    std::vector<std::string> actions() const
    {
        std::lock_guard lock(mutex_);
        return actions_;
    }
    // Waits until the last request was handled, the name given back when
    // the agent obeys.
    void waitSettled()
    {
        std::unique_lock lock(mutex_);
        // With no request recorded there is nothing to wait for, and the call returns at once.
        // settled_ is not reset, so after the first handled request later waits pass immediately
        // too. The ten seconds only bound a hang.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return settled_ || actions_.empty(); });
        // The releasing thread locks the same mutex before it ends, so joining it with the lock
        // held could deadlock.
        lock.unlock();
        if (releasing_.joinable()) releasing_.join();
    }

private:
    const bool obeys_;
    std::shared_ptr<dbus::Connection> bus_;
    std::unique_ptr<dbus::Connection::Export> served_;
    bool owns_ = false;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> actions_;
    // Guarded by mutex_: set with the first obeyed "quit", so that one thread at most is started.
    bool released_ = false;
    // Guarded by mutex_: set at once for a request that leads to no release, otherwise only after
    // the name was given back.
    bool settled_ = false;
    std::thread releasing_;
};

class BackgroundMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests may
        // use connection_ and defaults_ without checking them.
        if (!bus_.ready()) GTEST_SKIP() << bus_.why();
        connection_ = dbus::Connection::openAddress(bus_.address());
        ASSERT_TRUE(connection_);
        // The settings live in the scratch folder, so the tests neither read nor change those of
        // the user who runs them.
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir_.file("defaults"));
    }

    // The user manager: the template on the session bus, the calls the
    // monitor makes replaced by recorded ones.
    void startUserManager()
    {
        if (!bus_.startService({PrivateBus::kPython, "-m", "dbusmock", "--template", "systemd", "--session"},
                               velmora::kVLSystemdBusName))
            GTEST_SKIP() << bus_.why();
        // Each tuple holds the member, its input signature, its output signature and the Python
        // code that sets the answer. The answers have to match the output signatures:
        // EnableUnitFiles, for example, returns a boolean and an empty list of changes for
        // "ba(sss)".
        ASSERT_TRUE(bus_.mock(velmora::kVLSystemdBusName, velmora::kVLSystemdPath,
                              "AddMethods('org.freedesktop.systemd1.Manager', ["
                              "('Reload', '', '', ''),"
                              "('EnableUnitFiles', 'asbb', 'ba(sss)', 'ret = (True, [])'),"
                              "('DisableUnitFiles', 'asb', 'a(sss)', 'ret = []'),"
                              "('StartUnit', 'ss', 'o', 'ret = \"/org/freedesktop/systemd1/job/1\"'),"
                              "('StopUnit', 'ss', 'o', 'ret = \"/org/freedesktop/systemd1/job/2\"')])"))
            << bus_.why();
    }

    // The manager's calls in order: "Member argument,argument".
    std::vector<std::string> managerCalls()
    {
        const std::string out = dir_.file("calls.txt");
        // The script asks the mock for its call log and writes one line per call, where c[1] is
        // the member and c[2] the arguments. Booleans are tested first because dbus.Boolean is a
        // kind of int and str() would give "1" or "0". A call without arguments keeps the space
        // after its member, hence "Reload " in the expectations. The log covers all calls since
        // the manager started, so a test with several rounds sees them added up.
        EXPECT_TRUE(bus_.python(
            "o = dbus.Interface(bus.get_object('org.freedesktop.systemd1', '/org/freedesktop/systemd1'), "
            "'org.freedesktop.DBus.Mock')\n"
            "def text(a):\n"
            "    if isinstance(a, dbus.Boolean): return 'true' if a else 'false'\n"
            "    if isinstance(a, (list, dbus.Array)): return '[' + ' '.join(str(x) for x in a) + ']'\n"
            "    return str(a)\n"
            "with open('" + out + "', 'w') as f:\n"
            "    for c in o.GetCalls():\n"
            "        f.write(str(c[1]) + ' ' + ','.join(text(a) for a in c[2]) + '\\n')\n"))
            << bus_.why();
        std::vector<std::string> calls;
        std::string text = velmora_test::readFile(out);
        for (std::size_t at = 0; at < text.size();) {
            // A last line without a newline is kept as well: end is then npos, substr takes the
            // rest, and the loop stops at text.size().
            const std::size_t end = text.find('\n', at);
            calls.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return calls;
    }

    // The callbacks capture the fixture and read its switches when called, so limited_,
    // withoutBus_, velmoradAnswers_ and answer_ also take effect after the monitor was created.
    // defaults_ is different: it is handed over here, as SetUp left it.
    VLBackgroundMonitor::Environment environment()
    {
        VLBackgroundMonitor::Environment env;
        env.limitedSystem = [this] { return limited_; };
        env.defaults = defaults_;
        env.installJob = [this] {
            ++installs_;
            return velmoradAnswers_;
        };
        env.uninstallJob = [this] { ++uninstalls_; };
        env.sessionBus = [this] { return withoutBus_ ? nullptr : connection_; };
        env.agentProgram = "/opt/kestrune/Velmora.app/Contents/MacOS/Vigilor";
        env.autostartFolder = dir_.file("config/autostart");
        env.startAgent = [this](const std::string& program) {
            // The lists are guarded because the monitor may call back from a thread other than the
            // test's. The tests read them without the lock, after waitForDecisions or after a
            // direct call has returned.
            std::lock_guard lock(mutex_);
            started_.push_back(program);
            return true;
        };
        env.menuEvent = [this](const std::string& name) {
            std::lock_guard lock(mutex_);
            events_.push_back("menu_" + name);
        };
        env.event = [this](const std::string& name) {
            std::lock_guard lock(mutex_);
            events_.push_back(name);
        };
        env.confirmDisable = [this] {
            ++questions_;
            return answer_;
        };
        env.beep = [this] { ++beeps_; };
        env.sleep = [this](std::chrono::microseconds) {
            if (agent_) agent_->waitSettled();
        };
        return env;
    }

    // Only stores the setting. Nothing is loaded or unloaded until a test asks the monitor for a
    // decision.
    void setMonitor(bool on) { defaults_->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(on)); }

    // Builds the line managerCalls() gives for StartUnit and StopUnit, whose two arguments are the
    // unit's name and the job mode "replace".
    std::string unit(const std::string& member)
    {
        return member + " " + velmora::kVLMonitorUnitName + ",replace";
    }

    // Declared first and so destroyed last: the agent, the connection and the scratch folder go
    // before the bus does.
    PrivateBus bus_{PrivateBus::Type::session};
    velmora_test::ScratchDir dir_{"background-monitor"};
    std::shared_ptr<dbus::Connection> connection_;
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::unique_ptr<AgentStandIn> agent_;
    bool limited_ = false;
    bool withoutBus_ = false;
    bool velmoradAnswers_ = true;
    // What confirmDisable returns: 1000 leaves the monitor on, 1001 switches it off.
    long answer_ = 1000;
    std::atomic<int> installs_{0}, uninstalls_{0}, questions_{0}, beeps_{0};
    std::mutex mutex_;
    std::vector<std::string> started_;
    std::vector<std::string> events_;
};

struct DecisionCase {
    // Makes GoogleTest print a failing row by its name instead of as raw bytes.
    friend void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    bool on;
    bool agentRuns;
    bool velmoradAnswers;
    std::vector<std::string> calls; // the manager's, in order ("unit" stands for the unit's stop/start form)
    std::size_t quitRequests;
    int installs;
    int uninstalls;
};

class Decisions : public BackgroundMonitor, public ::testing::WithParamInterface<DecisionCase> {};

// Runs one row of the table: sets up the agent and velmorad's answer, asks for a single decision,
// waits for it, and then compares everything the fixture recorded.
TEST_P(Decisions, EachSettingLeadsToItsCallsOfTheUserManager)
{
    const DecisionCase& c = GetParam();
    startUserManager();
    if (c.agentRuns) {
        agent_ = std::make_unique<AgentStandIn>(bus_.address(), true);
        ASSERT_TRUE(agent_->ready());
    }
    velmoradAnswers_ = c.velmoradAnswers;
    setMonitor(c.on);
    auto monitor = VLBackgroundMonitor::create(environment());
    monitor->initializeBackgroundMonitor();
    monitor->waitForDecisions();
    EXPECT_EQ(monitor->decisionsRun(), 1u);

    std::vector<std::string> expected;
    // Turns the short form into the recorded one: "StopUnit" becomes the member, the unit's name
    // and ",replace". Entries such as kEnable and "Reload " are already in full.
    for (const auto& call : c.calls)
        expected.push_back(call == "StopUnit" || call == "StartUnit" ? unit(call) : call);
    EXPECT_EQ(managerCalls(), expected);
    EXPECT_EQ(agent_ ? agent_->actions().size() : 0u, c.quitRequests);
    EXPECT_EQ(installs_.load(), c.installs);
    EXPECT_EQ(uninstalls_.load(), c.uninstalls);
    EXPECT_TRUE(started_.empty()) << "the user manager starts the agent";
    EXPECT_FALSE(exists(monitor->autostartEntryPath()));
}

// The texts of the recorded calls with their flags: enabling passes runtime false and force true,
// disabling passes runtime false.
const std::string kEnable = std::string("EnableUnitFiles [") + velmora::kVLMonitorUnitName + "],false,true";
const std::string kDisable = std::string("DisableUnitFiles [") + velmora::kVLMonitorUnitName + "],false";

// In the "on" rows velmorad is asked to install the job even if the agent already runs, but the
// manager is called only when the agent is stopped and velmorad agreed. In the "off" rows the unit
// is always disabled, while StopUnit and the quit request appear only for a running agent. The
// names become part of the test names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Settings, Decisions,
    ::testing::Values(
        DecisionCase{"on_while_running", true, true, true, {}, 0, 1, 0},
        DecisionCase{"on_while_stopped", true, false, true, {"StopUnit", "Reload ", kEnable, "StartUnit"}, 0, 1, 0},
        // velmorad could not write the unit: nothing is loaded.
        DecisionCase{"on_refused_by_velmorad", true, false, false, {}, 0, 1, 0},
        DecisionCase{"off_while_stopped", false, false, true, {kDisable}, 0, 0, 1},
        DecisionCase{"off_while_running", false, true, true, {"StopUnit", kDisable}, 1, 0, 1}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// The second request joins the one still pending, and the setting is read when the decision runs,
// not when it was asked for. So the "on" leaves no trace: no install, one uninstall and a single
// DisableUnitFiles.
TEST_F(BackgroundMonitor, ChangesWithinATenthOfASecondMakeOneDecisionWithTheLastValue)
{
    startUserManager();
    auto monitor = VLBackgroundMonitor::create(environment());
    setMonitor(true);
    monitor->initializeBackgroundMonitor();
    setMonitor(false);
    monitor->initializeBackgroundMonitor();
    monitor->waitForDecisions();
    EXPECT_EQ(monitor->decisionsRun(), 1u);
    EXPECT_EQ(installs_.load(), 0);
    EXPECT_EQ(uninstalls_.load(), 1);
    EXPECT_EQ(managerCalls(), std::vector<std::string>{kDisable});
}

TEST_F(BackgroundMonitor, DecisionsNeverOverlapAndAChangeDuringOneIsDecidedAfterIt)
{
    startUserManager();
    std::atomic<int> inside{0}, most{0};
    auto enter = [&] {
        const int now = ++inside;
        // Raises most to now unless it is already that high. A failed exchange reloads seen, so
        // the loop ends once the value is stored or another thread has stored one at least as
        // large. Two jobs at once would leave 2 here.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
    };
    // Declared ahead of the callbacks because installJob uses it by reference; it is assigned
    // before the first decision is asked for.
    std::shared_ptr<VLBackgroundMonitor> monitor;
    auto env = environment();
    // While the first decision (on) runs, the user switches the monitor off
    // and another decision is asked for.
    env.installJob = [&] {
        enter();
        ++installs_;
        setMonitor(false);
        monitor->initBackgroundMonitor();
        // Holds the first decision open, so that a second one wrongly started alongside it would
        // enter uninstallJob in the meantime and raise most to 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --inside;
        return true;
    };
    env.uninstallJob = [&] {
        enter();
        ++uninstalls_;
        --inside;
    };
    monitor = VLBackgroundMonitor::create(std::move(env));
    setMonitor(true);
    monitor->initBackgroundMonitor();
    monitor->waitForDecisions();
    EXPECT_EQ(monitor->decisionsRun(), 2u);
    EXPECT_EQ(most.load(), 1) << "two decisions ran at once";
    EXPECT_EQ(installs_.load(), 1);
    EXPECT_EQ(uninstalls_.load(), 1);
    // The first loaded the agent in full, the second, which read the last
    // value, switched it off.
    EXPECT_EQ(managerCalls(), (std::vector<std::string>{unit("StopUnit"), "Reload ", kEnable, unit("StartUnit"),
                                                        kDisable}));
}

// An agent that obeys has lost its name after the first request, so a second one isn't sent. One
// that stays gets exactly two requests and is still reported as running afterwards.
TEST_F(BackgroundMonitor, KillingAsksAnAgentThatStaysOnceMoreAndOneThatQuitsOnlyOnce)
{
    startUserManager();
    for (bool obeys : {true, false}) {
        SCOPED_TRACE(obeys ? "the agent quits" : "the agent stays");
        agent_ = std::make_unique<AgentStandIn>(bus_.address(), obeys);
        ASSERT_TRUE(agent_->ready());
        auto monitor = VLBackgroundMonitor::create(environment());
        monitor->killBackgroundMonitor();
        EXPECT_EQ(agent_->actions(), std::vector<std::string>(obeys ? 1 : 2, "quit"));
        EXPECT_EQ(monitor->agentRunning(), !obeys);
        agent_.reset();
    }
    // Each kill stopped the unit first.
    EXPECT_EQ(managerCalls(), (std::vector<std::string>{unit("StopUnit"), unit("StopUnit")}));
}

// startUserManager() is not called, so in the first round the bus is there but nobody owns the
// manager's name; in the second round there is no bus at all. Both have to take the same route.
// installs_ is not cleared between rounds, so its zero holds for both.
TEST_F(BackgroundMonitor, WithoutAUserManagerTheAutostartEntryStartsTheAgentAndGoesWhenSwitchedOff)
{
    for (bool bus : {true, false}) {
        SCOPED_TRACE(bus ? "session bus without a user manager" : "no session bus");
        withoutBus_ = !bus;
        started_.clear();
        auto monitor = VLBackgroundMonitor::create(environment());
        setMonitor(true);
        monitor->initializeBackgroundMonitor();
        monitor->waitForDecisions();
        const std::string entry = monitor->autostartEntryPath();
        ASSERT_TRUE(exists(entry));
        const auto validated =
            velmora_test::run_command(dir_, "desktop-file-validate " + velmora_test::shell_quote(entry));
        EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
        // The newlines on both sides make this match the whole Exec line, so added arguments or
        // quotes would fail it.
        EXPECT_NE(velmora_test::readFile(entry).find("\nExec=/opt/kestrune/Velmora.app/Contents/MacOS/Vigilor\n"),
                  std::string::npos);
        EXPECT_EQ(started_, std::vector<std::string>{"/opt/kestrune/Velmora.app/Contents/MacOS/Vigilor"});
        EXPECT_EQ(installs_.load(), 0) << "no unit is needed without a user manager";

        setMonitor(false);
        monitor->initializeBackgroundMonitor();
        monitor->waitForDecisions();
        EXPECT_FALSE(exists(entry));
        // Still the one start from switching on: switching off removes the entry without starting
        // the agent again.
        EXPECT_EQ(started_.size(), 1u);
    }
}

// Calls decide() directly, so the results can be checked as soon as it returns, without
// waitForDecisions. The agent is asked to quit once, by the second decision only.
TEST_F(BackgroundMonitor, WithoutAUserManagerARunningAgentIsNeitherStartedAgainNorLeftRunningWhenOff)
{
    agent_ = std::make_unique<AgentStandIn>(bus_.address(), true);
    ASSERT_TRUE(agent_->ready());
    auto monitor = VLBackgroundMonitor::create(environment());
    setMonitor(true);
    monitor->decide();
    EXPECT_TRUE(started_.empty());
    setMonitor(false);
    monitor->decide();
    EXPECT_EQ(agent_->actions(), std::vector<std::string>{"quit"});
}

TEST_F(BackgroundMonitor, OnALimitedSystemNothingIsDecidedAndSwitchingOffOnlyBeeps)
{
    // The manager runs although it must not be called; this way the empty call list shows that the
    // monitor refrained, not that there was nobody to call.
    startUserManager();
    limited_ = true;
    setMonitor(true);
    auto monitor = VLBackgroundMonitor::create(environment());
    EXPECT_FALSE(monitor->machineSupportsBackgroundMonitor());
    monitor->initializeBackgroundMonitor();
    monitor->waitForDecisions();
    monitor->launchBackgroundMonitor();
    monitor->disableBackgroundMonitor();
    EXPECT_EQ(monitor->decisionsRun(), 0u);
    EXPECT_EQ(installs_.load(), 0);
    EXPECT_TRUE(managerCalls().empty());
    EXPECT_EQ(beeps_.load(), 1);
    EXPECT_EQ(questions_.load(), 0);
    EXPECT_TRUE(events_.empty());
    // The fallback is false, so a true result can only come from the stored setting, which the
    // refused switch-off left as it was.
    EXPECT_TRUE(defaults_->boolForKey(velmora::kVLBackgroundMonitorKey, false));
}

// Answer 1000 keeps the setting and records just the menu event; 1001 clears the setting and adds
// "vigilor_disabled". The "menu_" prefix comes from the fixture's menuEvent, which shows through
// which callback the event came.
TEST_F(BackgroundMonitor, TheSwitchOffQuestionAnsweredEitherWay)
{
    struct Case {
        long answer;
        bool stillOn;
        std::vector<std::string> events;
    };
    for (const Case& c : {Case{1000, true, {"menu_vigilor_disable"}},
                          Case{1001, false, {"menu_vigilor_disable", "vigilor_disabled"}}}) {
        SCOPED_TRACE(c.answer);
        // Switched on again for each round, so that the second doesn't depend on how the first
        // left the setting.
        setMonitor(true);
        events_.clear();
        answer_ = c.answer;
        auto monitor = VLBackgroundMonitor::create(environment());
        monitor->disableBackgroundMonitor();
        EXPECT_EQ(defaults_->boolForKey(velmora::kVLBackgroundMonitorKey, true), c.stillOn);
        EXPECT_EQ(events_, c.events);
    }
    EXPECT_EQ(questions_.load(), 2);
    EXPECT_EQ(beeps_.load(), 0);
}

} // namespace
