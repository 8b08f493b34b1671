// The kernel-log monitor on journal files that systemd-journal-remote writes
// from the journal's export format: what a new kernel entry with a trigger
// posts, what is left alone (entries from before the start, user-space
// entries), the shared explanation, the trigger setting, the journal folder
// that vanishes (error end, retries one minute apart and then longer, on a
// manual clock) and who may read the system journal at all.
#include "agent/log_monitor_task.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "testing/run_loop_wait.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"
#include "uikit/support/tests/journal_fixture.h"

namespace {

using namespace std::chrono_literals;
using support_test::JournalEntry;

// Both triggers of startMonitor() carry this text, so the expected messages end with it after a
// blank line.
constexpr char kExplanation[] = "The volume should be repaired as soon as possible.";
constexpr char kHeading[] = "A potentially critical system error has occurred:\n\n";

JournalEntry kernelEntry(const std::string& message)
{
    return JournalEntry{{{"_TRANSPORT", "kernel"}, {"MESSAGE", message}, {"SYSLOG_IDENTIFIER", "kernel"}}, 0};
}

// Differs from a kernel entry in its transport, so a test can give both the same trigger text and
// see whether the origin decides.
JournalEntry userSpaceEntry(const std::string& message)
{
    return JournalEntry{{{"_TRANSPORT", "journal"}, {"MESSAGE", message}, {"_COMM", "logger"}}, 0};
}

struct LogPosted {
    std::string text;
    long long level = 0;
};

class LogMonitor : public ::testing::Test {
protected:
    // The task store is set before the skip because TearDown() runs after a skipped SetUp() too
    // and resets it in either case. A skip leaves the monitor null.
    void SetUp() override
    {
        VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.tasks", persistence.path()));
        if (!support_test::journalRemote()) GTEST_SKIP() << "systemd-journal-remote is not installed";
        // Time on this clock moves by advance() alone, so retries that are an hour apart cost the
        // test no waiting.
        clock = ns::ManualClock::create();
        loop = ns::RunLoop::create(clock);
    }
    // The observers capture this fixture and the default centre outlives it, so they must be
    // removed here. The loop runs once more after the stop, so that work still queued finds the
    // fixture's vectors alive.
    void TearDown() override
    {
        if (monitor) {
            if (monitor->running()) monitor->stop();
            velmora_test::runLoopFor(*loop, 30ms);
            ns::NotificationCenter::defaultCenter().removeObserver(messageToken);
            ns::NotificationCenter::defaultCenter().removeObserver(finishToken);
        }
        VLTask::setPersistenceDefaults(nullptr);
    }

    // Appends entries to the test's journal file (made at the first call).
    void write(const std::vector<JournalEntry>& entries)
    {
        // A failed ASSERT leaves this helper, not the calling test, and the journal path then
        // keeps its former value.
        auto folder = support_test::writeJournal(dir, entries);
        ASSERT_TRUE(folder) << "systemd-journal-remote refused the entries";
        journal = *folder;
    }

    // Triggers and observers are in place before run(), so that nothing posted during the start is
    // missed. What the journal holds at this moment counts as old; a test writes the entries it
    // wants reported afterwards.
    void startMonitor()
    {
        monitor = VLLogMonitorTask::monitorWithJournalFolder(journal, loop);
        // The explicit optional type says which kind of context is meant, as addTrigger() also
        // takes a dictionary.
        monitor->addTrigger("hfs: Runtime corruption", std::optional<std::string>(kExplanation));
        monitor->addTrigger("EXT4-fs error", std::optional<std::string>(kExplanation));
        // The monitor is given as the sender, which keeps messages of other tasks out of the list.
        messageToken = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskMessageNotification, static_cast<const VLTask*>(monitor.get()), nullptr,
            [this](const ns::Notification& n) {
                // A message without a level is stored as -1, so it cannot pass for a critical one
                // (10) or an error (2).
                posted.push_back({n.userInfo().get(VLTaskMessageKey).stringValue(),
                                  n.userInfo().get(VLTaskMessageLevelKey).int64Value(-1)});
            });
        finishToken = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskDidFinish, static_cast<const VLTask*>(monitor.get()), nullptr,
            [this](const ns::Notification& n) { ends.push_back(n.userInfo()); });
        monitor->run();
        ASSERT_TRUE(monitor->running());
    }

    // A trigger's message has level 10. Others, such as the level 2 message about a lost folder,
    // stay in posted but are left out here.
    std::vector<LogPosted> critical() const
    {
        std::vector<LogPosted> found;
        for (const auto& p : posted)
            if (p.level == 10) found.push_back(p);
        return found;
    }

    // Lets the monitor read what the journal holds now (a marker entry
    // written last shows that everything before it was read).
    void settle()
    {
        // The marker holds a trigger itself, so it comes back as a critical message once the
        // monitor has read that far.
        write({kernelEntry("EXT4-fs error marker " + std::to_string(++markers))});
        const std::size_t expected = markers;
        // Markers are counted over the whole test: the second call waits until two are in posted.
        // A test that clears posted must therefore not call settle() again, or the wait would run
        // out.
        ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] {
            std::size_t seen = 0;
            for (const auto& p : critical())
                if (p.text.find("EXT4-fs error marker ") != std::string::npos) ++seen;
            return seen >= expected;
        })) << "the monitor did not read the journal";
    }

    std::vector<LogPosted> withoutMarkers() const
    {
        std::vector<LogPosted> found;
        for (const auto& p : critical())
            if (p.text.find("EXT4-fs error marker ") == std::string::npos) found.push_back(p);
        return found;
    }

    // The tasks' values (run identifiers) in a file of the test's own.
    velmora_test::ScratchDir persistence{"vl-logmon-defaults"};
    velmora_test::ScratchDir dir{"vl-logmon"};
    // Members are destroyed in reverse order, so the monitor goes before its loop and clock, and
    // the scratch folders go last.
    std::shared_ptr<ns::ManualClock> clock;
    std::shared_ptr<ns::RunLoop> loop;
    std::string journal;
    std::shared_ptr<VLLogMonitorTask> monitor;
    ns::NotificationCenter::ObserverToken messageToken{};
    ns::NotificationCenter::ObserverToken finishToken{};
    std::vector<LogPosted> posted;
    std::vector<ns::Dict> ends;
    std::size_t markers = 0;
};

TEST_F(LogMonitor, NewKernelEntryWithTriggerPostsCriticalMessageFromTheTriggerOn)
{
    // This entry holds a trigger on purpose: if the monitor read the journal from its beginning,
    // two messages would be found below.
    write({kernelEntry("hfs: Runtime corruption detected on sdb2 long ago")});
    startMonitor();
    ASSERT_TRUE(monitor->watching());
    // The trigger is "hfs: Runtime corruption", so this matches in another case. The message
    // starts at the match, which drops the time stamp and "usb 2-1: ", and keeps the journal's own
    // spelling.
    write({kernelEntry("[  812.4412] usb 2-1: HFS: RUNTIME CORRUPTION detected on sdb2, fsck required")});
    settle();
    const auto found = withoutMarkers();
    ASSERT_EQ(found.size(), 1u) << "the entry from before the start counts too, or the new one is missed";
    EXPECT_EQ(found[0].text,
              std::string(kHeading) + "HFS: RUNTIME CORRUPTION detected on sdb2, fsck required\n\n" + kExplanation);
}

TEST_F(LogMonitor, EachMatchingEntryAndLinePostsOnceAndUserSpaceEntriesAreIgnored)
{
    write({kernelEntry("boot")});
    startMonitor();
    // Of these four entries the first and the last count: the second has the trigger but comes
    // from user space, the third is from the kernel but has no trigger.
    write({kernelEntry("EXT4-fs error (device sdc1): ext4_find_entry:1455: inode #2: comm ls: reading directory lblock 0"),
           userSpaceEntry("EXT4-fs error (device sdc1): a user-space program copying the kernel's words"),
           kernelEntry("sd 2:0:0:0: [sdc] tag#0 Sense Key : Medium Error"),
           kernelEntry("EXT4-fs error (device sdd1): htree_dirblock_to_tree:1080: inode #12: bad entry")});
    settle();
    const auto found = withoutMarkers();
    ASSERT_EQ(found.size(), 2u);
    // rfind() with position 0 gives 0 just when the text starts with the pattern. The two messages
    // are expected in the order of their entries.
    EXPECT_EQ(found[0].text.rfind(std::string(kHeading) + "EXT4-fs error (device sdc1): ext4_find_entry", 0), 0u);
    EXPECT_EQ(found[1].text.rfind(std::string(kHeading) + "EXT4-fs error (device sdd1)", 0), 0u);
    // Looks through messages of every level, so the user-space text may not turn up as a lesser
    // message either.
    for (const auto& p : posted) EXPECT_EQ(p.text.find("user-space program"), std::string::npos) << p.text;
}

TEST_F(LogMonitor, ALineWithTwoTriggersPostsTwiceAndEveryLineOfAnEntryIsMatched)
{
    write({kernelEntry("boot")});
    startMonitor();
    // Each trigger posts the line from its own match on, so one message holds the whole line and
    // the other starts at "hfs:".
    write({kernelEntry("EXT4-fs error on sde1 after hfs: runtime corruption")});
    settle();
    auto found = withoutMarkers();
    ASSERT_EQ(found.size(), 2u);
    std::vector<std::string> bodies;
    for (const auto& p : found) bodies.push_back(p.text.substr(std::string(kHeading).size()));
    // Sorting makes the check independent of the order in which the triggers are tried; a capital
    // "E" sorts before "h".
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies[0], std::string("EXT4-fs error on sde1 after hfs: runtime corruption\n\n") + kExplanation);
    EXPECT_EQ(bodies[1], std::string("hfs: runtime corruption\n\n") + kExplanation);

    // An entry of several lines (the export format cannot carry one as
    // text): each line on its own, empty ones skipped.
    posted.clear();
    // Called directly, this posts before it returns, so no settle() is needed. Two of the lines
    // match; the quiet one and the empty one post nothing.
    monitor->evaluateLogData({"first line is quiet\nEXT4-fs error on sdf1\n\nhfs: Runtime corruption on sdf2\n"});
    ASSERT_EQ(critical().size(), 2u);
    EXPECT_EQ(critical()[0].text, std::string(kHeading) + "EXT4-fs error on sdf1\n\n" + kExplanation);
    EXPECT_EQ(critical()[1].text, std::string(kHeading) + "hfs: Runtime corruption on sdf2\n\n" + kExplanation);
}

TEST_F(LogMonitor, TheSharedContextIsKeptByATriggerWithoutOneAndDroppedByARemoval)
{
    write({kernelEntry("boot")});
    startMonitor();
    // An empty context does not clear the stored one. There is one context for all triggers, so
    // this trigger's messages get the explanation given with the others.
    monitor->addTrigger("BTRFS critical", std::optional<ns::Dict>());
    EXPECT_EQ(monitor->triggerInfo().dict(VLLogMonitorTask::kContextKey)->get(VLLogMonitorTask::kContextKeyInfo).stringValue(),
              kExplanation);
    monitor->evaluateLogData({"BTRFS critical (device sdg1): corrupt leaf"});
    // Removing one trigger drops the context for those that remain as well.
    monitor->removeTrigger("hfs: Runtime corruption");
    EXPECT_TRUE(monitor->triggerInfo().get(VLLogMonitorTask::kContextKey).isNull());
    // The first text still matches, but its message now ends without the blank line and
    // explanation. The removed trigger and the empty text post nothing, which leaves two messages
    // in all.
    monitor->evaluateLogData({"BTRFS critical (device sdg1): corrupt node", "hfs: Runtime corruption", ""});
    ASSERT_EQ(critical().size(), 2u);
    EXPECT_EQ(critical()[0].text, std::string(kHeading) + "BTRFS critical (device sdg1): corrupt leaf\n\n" + kExplanation);
    EXPECT_EQ(critical()[1].text, std::string(kHeading) + "BTRFS critical (device sdg1): corrupt node");
}

TEST_F(LogMonitor, CaseIsIgnoredBeyondASCII)
{
    startMonitor();
    monitor->addTrigger("Fehler im Dateisystem ÄÖÜ", std::optional<std::string>());
    // "äöü" matches "ÄÖÜ" because case is folded outside ASCII too, while "aou" does not match:
    // accents still count.
    monitor->evaluateLogData({"sdb1: FEHLER IM DATEISYSTEM äöü erkannt", "sdb1: Fehler im Dateisystem aou"});
    ASSERT_EQ(critical().size(), 1u);
    EXPECT_EQ(critical()[0].text,
              std::string(kHeading) + "FEHLER IM DATEISYSTEM äöü erkannt\n\n" + kExplanation);
}

TEST_F(LogMonitor, JournalTextIsNeverTakenAsAFormat)
{
    startMonitor();
    // A message built with the text as a format string would replace or read these specifiers;
    // they must come out unchanged.
    monitor->evaluateLogData({"EXT4-fs error %@ %s %n %@"});
    ASSERT_EQ(critical().size(), 1u);
    EXPECT_EQ(critical()[0].text, std::string(kHeading) + "EXT4-fs error %@ %s %n %@\n\n" + kExplanation);
}

TEST_F(LogMonitor, AVanishedJournalFolderEndsTheRunAndRetriesWithAGrowingDelay)
{
    write({kernelEntry("boot")});
    startMonitor();
    ASSERT_TRUE(monitor->watching());
    std::filesystem::remove_all(journal);
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return !ends.empty(); })) << "the loss went unnoticed";
    EXPECT_FALSE(monitor->running());
    EXPECT_FALSE(monitor->watching());
    EXPECT_EQ(ends[0].get("error").stringValue(), "failed");
    bool told = false;
    for (const auto& p : posted)
        if (p.text.find(journal) != std::string::npos && p.level == 2) told = true;
    EXPECT_TRUE(told) << "no error message names the journal folder";

    // 1 min, then 2, 4, ... up to an hour, while the folder stays away.
    const std::vector<int> minutes = {1, 2, 4, 8, 16, 32, 60, 60};
    // At the start of round i there have been i + 1 ends: the loss itself and one for each failed
    // retry. The delay doubles up to 32 minutes, and the next step, 64, is capped at 60.
    for (std::size_t i = 0; i < minutes.size(); ++i) {
        ASSERT_TRUE(monitor->retryDate().has_value());
        EXPECT_EQ(*monitor->retryDate() - clock->now(), std::chrono::minutes(minutes[i])) << "retry " << i;
        // Stops one second short of the date to show that the retry does not come early; the last
        // second then sets it off.
        clock->advance(std::chrono::minutes(minutes[i]) - 1s);
        velmora_test::runLoopFor(*loop, 30ms);
        EXPECT_EQ(ends.size(), i + 1) << "a retry came early";
        clock->advance(1s);
        ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return ends.size() == i + 2; })) << "retry " << i;
    }

    // The folder is back: the next run watches again, and the delay starts
    // again at one minute.
    write({kernelEntry("boot again")});
    // The last failed retry set a delay of 60 minutes again, so this advance just reaches the next
    // one.
    clock->advance(std::chrono::minutes(60));
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return monitor->watching(); }));
    EXPECT_TRUE(monitor->running());
    EXPECT_FALSE(monitor->retryDate().has_value());
    EXPECT_EQ(monitor->retryDelay(), std::chrono::seconds(60));
    settle();
}

TEST_F(LogMonitor, AMissingJournalIsAwaitedAndASuspendedMonitorWatchesNothing)
{
    // Nothing exists here yet. The monitor is given this path now, so the later write() has to
    // create its journal in the same place for the retry to find it.
    journal = dir / "journal";
    startMonitor();
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return !ends.empty(); }));
    ASSERT_TRUE(monitor->retryDate().has_value());
    write({kernelEntry("boot")});
    clock->advance(60s);
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return monitor->watching(); }));
    settle();

    ASSERT_TRUE(monitor->suspend());
    velmora_test::runLoopFor(*loop, 30ms);
    EXPECT_TRUE(monitor->suspended());
    EXPECT_FALSE(monitor->watching());
    EXPECT_FALSE(monitor->retryDate().has_value());
    write({kernelEntry("EXT4-fs error while the monitor was suspended")});
    // Longer than the longest retry delay, so a retry left over from before the suspension would
    // have come due.
    clock->advance(std::chrono::hours(2));
    velmora_test::runLoopFor(*loop, 100ms);
    EXPECT_TRUE(withoutMarkers().empty());
    EXPECT_FALSE(monitor->watching());

    ASSERT_TRUE(monitor->resume());
    EXPECT_TRUE(monitor->watching());
    // The new marker stands behind the entry written during the suspension. Once it has been read,
    // the absence of that entry means it was skipped, not that it is still to come.
    settle();
    EXPECT_TRUE(withoutMarkers().empty()) << "an entry from the suspension was reported";
}

TEST(LogMonitorTriggers, TheSettingHoldsTheTriggersWithTheLinuxSetAsDefault)
{
    velmora_test::ScratchDir dir("vl-logmon-setting");
    auto defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    const auto fallback = VLLogMonitorTask::triggersFromDefaults(*defaults);
    for (const char* trigger : {"hfs: Runtime corruption", "EXT4-fs error", "corruption detected", "BTRFS error",
                                "BTRFS critical", "hfsplus: ", "Remounting filesystem read-only",
                                "Filesystem has been set read-only", "I/O error, dev", "critical medium error",
                                "Buffer I/O error"})
        EXPECT_NE(std::find(fallback.begin(), fallback.end(), trigger), fallback.end()) << trigger;
    // A stored list replaces the default set instead of adding to it. The empty string and the
    // number are dropped, which leaves one trigger.
    defaults->setObject(VLLogMonitorTask::kTriggersKey, ns::Value(ns::Array{ns::Value("XFS (sda1): Metadata"),
                                                                             ns::Value(""), ns::Value(7)}));
    EXPECT_EQ(VLLogMonitorTask::triggersFromDefaults(*defaults), std::vector<std::string>{"XFS (sda1): Metadata"});
}

TEST(LogMonitorAccess, OnlyRootAdmAndSystemdJournalMayReadTheSystemJournal)
{
    EXPECT_TRUE(VLLogMonitorTask::userMayReadSystemJournal(0));
    EXPECT_FALSE(VLLogMonitorTask::userMayReadSystemJournal(velmora_test::kNobody));
    EXPECT_FALSE(VLLogMonitorTask::userMayReadSystemJournal(3999999)) << "an unknown user";
    // The process as another user: no monitor; as root: one. Each in a
    // child of its own, as the first answer that is a monitor stays.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    for (const uid_t user : {velmora_test::kNobody, uid_t{0}}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group is changed first, because the process may no longer do so once it has
            // given up root. Status 3 keeps a failed switch apart from the answers 0 and 1, and
            // _exit() ends the child without running the test program's exit handlers.
            if (user != 0 && (::setegid(user) != 0 || ::seteuid(user) != 0)) ::_exit(3);
            ::_exit(VLLogMonitorTask::kernelLogMonitor() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status to compare, so that case fails here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), user == 0 ? 1 : 0) << "user " << user;
    }
}

} // namespace
