// The block copy task against a scripted daemon channel: the command it
// sends for each kind of copy, the boot UUID pairs, the damaged-block
// question and its answers, the progress texts and the three ways it stops.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/clone/copy_task.h"
#include "app/copysets/backup_set_change_manager.h"
#include "app/copysets/copy_set_support.h"
#include "backupconfig/store.h"
#include "media/media.h"
#include "media/volume_group.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "tasks/tests/support/empty_machine.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/isolated_user_data.h"

namespace {

// The tasks of these tests never reach the disks of the machine they run on.
[[maybe_unused]] const auto* const g_emptyMachine =
    ::testing::AddGlobalTestEnvironment(new vltest::EmptyMachineEnvironment);

using namespace vltest;

// Sets exactly what the copy task decides by: the writable flag a target needs, the mount point
// that separates a file-level copy from a block copy, the UUID used for boot pairs and copy sets,
// and the system role looked for in a volume group. The volume name is the device name plus "
// volume".
std::shared_ptr<KTMedia> writableMediaNamed(const std::string& name, const std::string& mountPoint = {},
                                            const std::string& uuid = {}, bool system = false)
{
    auto media = KTMedia::initWithDeviceName(name, {});
    media->modify([&](KTMediaFields& f) {
        f.set(KTMediaFlag::mediaWritable, true);
        f.e_uuid = uuid;
        f.e_volName = name + " volume";
        if (system) f.set(KTMediaFlag::roleSystem, true);
    });
    if (!mountPoint.empty()) media->setIsMounted(KTMediaMountRecord{"ext4", mountPoint});
    return media;
}

class Answering : public VLTaskUserInteractionDelegate {
public:
    explicit Answering(long choice) : choice_(choice) {}
    // Keeps the error for the test to inspect and answers inside the call. By the time
    // progressReport() returns, the choice has been handled, so no test needs to wait for it.
    void getRequiredResponseToError(const ns::Error& error, std::function<void(long)> handler) override
    {
        asked.push_back(error);
        handler(choice_);
    }
    std::vector<ns::Error> asked;

private:
    long choice_;
};

class CopyTaskTest : public TaskTest {
protected:
    // The copy-set lookup and the recovery source are static settings of VLCopyTask and would
    // outlive the test. Putting them back here keeps one test's lookup from deciding the command
    // of the next.
    void TearDown() override
    {
        VLCopyTask::setCopySetLookup(VLDefaultCopySetLookup);
        VLCopyTask::setRecoverySourceForTests({});
        TaskTest::TearDown();
    }
    // Runs the task and answers the request it sent.
    ns::Dict sent(const std::shared_ptr<VLCopyTask>& task)
    {
        // An empty dictionary means that no request has been recorded so far in this test.
        // Otherwise the newest request is returned, since the daemon keeps those of earlier tasks
        // in the same list.
        task->run();
        if (daemon->starts.empty()) return {};
        EXPECT_EQ(daemon->starts.back().selector, "startDuplicateDisk:");
        return daemon->starts.back().request;
    }
};

} // namespace

TEST_F(CopyTaskTest, TheItemsChooseABlockAFileLevelOrACopySetCommand)
{
    VLCopyTask::setRecoverySourceForTests("/opt/Velmora.app");
    // Links one pair only, sdc1 to sdd. The cases with other devices are therefore unlinked, while
    // the recovery and boot set-up cases use the linked pair on purpose, to show that they do not
    // follow the copy set.
    VLCopyTask::setCopySetLookup([](const std::shared_ptr<KTMedia>& source, const std::shared_ptr<KTMedia>& target)
                                     -> std::optional<VLCopySetLink> {
        if (source->bsdName() == "sdc1" && target->bsdName() == "sdd")
            return VLCopySetLink{"ab12", {"/home/ann/CopySets/ab12.yml", "/second.yml"}};
        return std::nullopt;
    });
    // File-level commands carry "boot_uuids" even when there are no pairs, so the expected
    // requests need the empty array. Block commands have no such key and carry "verify" instead.
    const ns::Array none;
    struct Case {
        const char* name;
        std::shared_ptr<VLCopyTask> task;
        ns::Dict expected;
        bool fsCopy;
    };
    // The pair is linked by the lookup above, yet the expected command names the two mount points
    // and the recovery source and not the set's file.
    auto recovery = VLCopyTask::taskWithMedia(writableMediaNamed("sdc1", "/media/src"), writableMediaNamed("sdd", "/media/dst"));
    recovery->setOnlyItemsNecessaryForSystemRecovery(true);
    auto verified = VLCopyTask::taskWithMedia(writableMediaNamed("sda"), writableMediaNamed("sdb"));
    verified->setVerify(true);
    auto booting = VLCopyTask::taskWithMedia(writableMediaNamed("sdc1", "/media/src"), writableMediaNamed("sdd", "/media/dst"));
    // One entry with a source and a target volume. It becomes the single pair U-1, U-2 in the
    // command, and its presence makes the task name the mount points although a copy set links the
    // two.
    booting->setPossibleStartupVolumesForBootSetup(
        {{{writableMediaNamed("sdc1", "", "U-1"), nullptr}, {writableMediaNamed("sdd", "", "U-2"), nullptr}}});
    // Block commands name devices, such as sda, or the image file, while file-level commands name
    // mount points or folders. In the copy-set case the link holds two files and only the first,
    // ab12.yml, goes into "fspaths".
    Case cases[] = {
        {"unmounted source onto a drive", VLCopyTask::taskWithMedia(writableMediaNamed("sda"), writableMediaNamed("sdb")),
         ns::Dict{{"dev", "sda"}, {"destdev", "sdb"}, {"verify", false}}, false},
        {"verified block copy", verified, ns::Dict{{"dev", "sda"}, {"destdev", "sdb"}, {"verify", true}}, false},
        {"unmounted source into an image file", VLCopyTask::taskWithItem(writableMediaNamed("sda"), "/home/ann/sda.img"),
         ns::Dict{{"dev", "sda"}, {"destdev", "/home/ann/sda.img"}, {"verify", false}}, false},
        {"mounted volume onto a drive's volume",
         VLCopyTask::taskWithMedia(writableMediaNamed("sda1", "/media/src"), writableMediaNamed("sdb", "/media/dst")),
         ns::Dict{{"dev", "/media/src"}, {"destdev", "/media/dst"}, {"boot_uuids", none}}, true},
        {"folder onto a folder", VLCopyTask::taskWithItem(std::string("/home/ann/Documents"), "/media/dst"),
         ns::Dict{{"dev", "/home/ann/Documents"}, {"destdev", "/media/dst"}, {"boot_uuids", none}}, true},
        {"recovery only", recovery,
         ns::Dict{{"dev", "/media/src"}, {"destdev", "/media/dst"}, {"boot_uuids", none},
                  {"recovery", "/opt/Velmora.app"}},
         true},
        {"a copy set links the two",
         VLCopyTask::taskWithMedia(writableMediaNamed("sdc1", "/media/src"), writableMediaNamed("sdd", "/media/dst")),
         ns::Dict{{"fspaths", ns::Array{ns::Value("/home/ann/CopySets/ab12.yml")}}, {"uuid", "ab12"},
                  {"fullTreeScan", true}},
         true},
        {"a boot set-up list passes the copy set by", booting,
         ns::Dict{{"dev", "/media/src"},
                  {"destdev", "/media/dst"},
                  {"boot_uuids", ns::Array{ns::Value(ns::Array{ns::Value("U-1"), ns::Value("U-2")})}}},
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.task);
        // The whole dictionary is compared, so a key too many fails the case just as a missing or
        // wrong one does.
        EXPECT_EQ(sent(c.task), c.expected);
        EXPECT_EQ(c.task->fsCopy(), c.fsCopy);
        EXPECT_TRUE(c.task->running());
    }
    // The restriction to recovery items also changes the tool name the task shows, whereas
    // verifying leaves a copy under the clone tool's name.
    EXPECT_EQ(recovery->name(), VLToolRegistry::nameOfTool(VLIgnivaneToolID));
    EXPECT_EQ(verified->name(), VLToolRegistry::nameOfTool(VLCloneToolID));
    EXPECT_NE(recovery->name(), verified->name());
}

// Without a lookup set by anyone, a copy task finds the user's stored copy
// set through the process's copy-set manager (its folder below the test's
// own XDG_DATA_HOME): for the pair the set links, the command names the
// set's file and ID; for any other pair it is a plain file-level copy.
TEST_F(CopyTaskTest, TheUsersStoredCopySetIsFoundForItsPairOnly)
{
    auto& manager = VL::BackupSetChangeManager::instance();
    const std::string home = std::getenv("XDG_DATA_HOME");
    // Makes sure that the manager's folder lies below the test's own data directory before a set
    // is stored, so the user's real sets are not touched. rfind with position 0 matches at the
    // very start only, so the result 0 means that the path begins with home.
    ASSERT_EQ(manager.folder().native().str().rfind(home + "/", 0), 0u) << manager.folder().native().str();

    VL::copysets_detail::registerNullStore();
    const std::string id(64, 'c');
    auto set = std::make_shared<KT::BackupSet>(kestrune::u8string(id), KT::BackupOptions::current());
    // The set knows its volumes by UUID and not by device name. The source is 5A0C-3E0E and the
    // target 9988-7766, each with "/." after the braces for the root of the volume.
    set->addSource({kestrune::u8string("{5A0C-3E0E}/."), {}, "5A0C-3E0E"});
    set->addTarget(std::make_shared<KT::BackupStore>(KT::BackupLocation(kestrune::u8string("{9988-7766}/.")), nullptr));
    // The manager itself names the file, and the same path is expected in the "fspaths" of the
    // command below.
    const auto file = manager.pathForSet(*set);
    std::error_code ec;
    manager.addSet(set, file, ec);
    ASSERT_FALSE(ec) << ec.message();

    const ns::Array none;
    const struct {
        const char* name;
        // Only the target's UUID differs between the cases. The source belongs to the set both
        // times, so the second case shows that a matching source alone is not enough.
        std::string targetUUID;
        ns::Dict expected;
    } cases[] = {
        {"the pair of the set", "9988-7766",
         ns::Dict{{"fspaths", ns::Array{ns::Value(file.native().str())}}, {"uuid", id}, {"fullTreeScan", true}}},
        {"another target", "1234-ABCD", ns::Dict{{"dev", "/media/src"}, {"destdev", "/media/dst"}, {"boot_uuids", none}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Mount points and device names are the same in both cases, which leaves the UUIDs as the
        // only thing that can decide whether the set is found.
        auto task = VLCopyTask::taskWithMedia(writableMediaNamed("sdc1", "/media/src", "5A0C-3E0E"),
                                              writableMediaNamed("sdd1", "/media/dst", c.targetUUID));
        ASSERT_TRUE(task);
        EXPECT_EQ(sent(task), c.expected);
    }
}

TEST_F(CopyTaskTest, NoTaskForAReadOnlyTargetAndNoCommandForAMountedSourceWithoutATargetVolume)
{
    // Built without the helper above, so the writable flag is not set, and as a target this media
    // yields a null task.
    auto readOnly = KTMedia::initWithDeviceName("sr0", {});
    EXPECT_EQ(VLCopyTask::taskWithMedia(writableMediaNamed("sda"), readOnly), nullptr);
    // The mounted source calls for a file-level copy, but the target has no mount point to copy
    // into. The task can be created, yet run() sends nothing and leaves it not running.
    auto task = VLCopyTask::taskWithMedia(writableMediaNamed("sda1", "/media/src"), writableMediaNamed("sdb"));
    ASSERT_TRUE(task);
    task->run();
    EXPECT_TRUE(daemon->starts.empty());
    EXPECT_FALSE(task->running());
}

TEST_F(CopyTaskTest, AVolumeGroupAddsThePairOfItsSystemVolume)
{
    auto group = KTVolumeGroup::initWithUUID("G-SRC");
    // The data volume is added before the system volume, so the pair with SYS-1 shows that the
    // member is chosen by its system role and not by its place in the group.
    group->addMember(writableMediaNamed("disk3s5", "", "DATA-1"));
    group->addMember(writableMediaNamed("disk3s1", "", "SYS-1", true));
    auto targetGroup = KTVolumeGroup::initWithUUID("G-DST");
    targetGroup->addMember(writableMediaNamed("disk4s1", "", "SYS-2", true));
    // Not empty of members: it holds one volume without the system role, so the group can give its
    // own UUID but no second pair.
    auto empty = KTVolumeGroup::initWithUUID("G-EMPTY");
    empty->addMember(writableMediaNamed("disk5s1", "", "DATA-5"));
    // One task serves all cases. Each new list must replace the one before, or pairs of earlier
    // cases would turn up in the later results.
    auto task = VLCopyTask::taskWithMedia(writableMediaNamed("disk3s1", "/media/src"), writableMediaNamed("disk4", "/media/dst"));
    auto pair = [](const char* a, const char* b) { return ns::Value(ns::Array{ns::Value(a), ns::Value(b)}); };
    // An entry lists source and target, each as a volume or a group with the other pointer null. A
    // group gives its own UUID and then that of its system volume: G-SRC onto B makes (G-SRC, B)
    // and (SYS-1, B). If either side is missing or has no UUID, no pair is made, so the daemon is
    // not sent half of one.
    struct Case {
        const char* name;
        std::vector<VLBootSetupEntry> list;
        ns::Array expected;
    } cases[] = {
        {"two volumes", {{{writableMediaNamed("a", "", "A"), nullptr}, {writableMediaNamed("b", "", "B"), nullptr}}}, {pair("A", "B")}},
        {"source group onto a volume",
         {{{nullptr, group}, {writableMediaNamed("b", "", "B"), nullptr}}},
         {pair("G-SRC", "B"), pair("SYS-1", "B")}},
        {"group onto group", {{{nullptr, group}, {nullptr, targetGroup}}}, {pair("G-SRC", "G-DST"), pair("SYS-1", "SYS-2")}},
        {"a group without a system volume", {{{nullptr, empty}, {writableMediaNamed("b", "", "B"), nullptr}}}, {pair("G-EMPTY", "B")}},
        {"a volume without a UUID", {{{writableMediaNamed("a"), nullptr}, {writableMediaNamed("b", "", "B"), nullptr}}}, {}},
        {"an entry of one volume", {{{writableMediaNamed("a", "", "A"), nullptr}}}, {}},
    };
    for (auto& c : cases) {
        task->setPossibleStartupVolumesForBootSetup(c.list);
        EXPECT_EQ(task->bootUUIDs(), c.expected) << c.name;
    }
}

TEST_F(CopyTaskTest, ADamagedBlockIsPutToTheUserAndTheChoiceAnswersTheDaemon)
{
    // The choice is the index of the option picked. 0 skips this block, 1 skips nothing, and 2
    // sets both flags, skipping this block and all later ones.
    struct Case {
        long choice;
        bool skip, skipAll;
    } cases[] = {{0, true, false}, {1, false, false}, {2, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        auto task = VLCopyTask::taskWithMedia(writableMediaNamed("sda"), writableMediaNamed("sdb"));
        auto user = std::make_shared<Answering>(c.choice);
        task->setUIDelegate(user);
        sent(task);
        // The question travels through progressReport() like any progress message, so the value is
        // kept to show that a damaged block does not move the progress.
        const double before = task->progress();
        // The address is the byte offset that the question shows to the user, so 1048576 must come
        // back in the text in the form VLCountText gives it.
        task->progressReport(ns::Dict{{"name", "BADBLK"}, {"addr", std::uint64_t{1048576}}});
        ASSERT_EQ(user->asked.size(), 1u);
        const ns::Error& asked = user->asked[0];
        EXPECT_EQ(asked.domain(), "VLCopyTask");
        EXPECT_EQ(asked.code(), -1);
        EXPECT_EQ(asked.userInfo().string(ns::NSLocalizedDescriptionKey), "Ignore Damaged Data?");
        EXPECT_NE(asked.userInfo().string(ns::NSLocalizedFailureReasonErrorKey)->find(
                      "found at offset " + VLCountText(1048576) + " while copying " + task->itemName() + "."),
                  std::string::npos);
        // The order matters, because the delegate answers with an index into this list. Swapping
        // two options would turn a cancel into a skip.
        EXPECT_EQ(asked.userInfo().get(ns::NSLocalizedRecoveryOptionsErrorKey),
                  ns::Value(ns::Array{ns::Value("Ignore Damaged Data"), ns::Value("Cancel"),
                                      ns::Value("Always Ignore Damaged Data")}));
        ASSERT_FALSE(daemon->answers.empty());
        // The answer repeats the name of the question and carries the task's command serial, which
        // ties it to this copy.
        EXPECT_EQ(daemon->answers.back(), (ns::Dict{{"name", "BADBLK"}, {"SKIPBLK", c.skip}, {"ASKIPBLK", c.skipAll},
                                                    {"cmdserial", task->cid()}}));
        EXPECT_EQ(task->progress(), before);
        // Holds for the cancel too: the choice only answers the daemon, and the task goes on
        // running until the daemon reports the end.
        EXPECT_TRUE(task->running());
    }
}

TEST_F(CopyTaskTest, ADamagedBlockWithNobodyToAskFailsTheCopy)
{
    auto task = VLCopyTask::taskWithMedia(writableMediaNamed("sda"), writableMediaNamed("sdb"));
    sent(task);
    // Read while the command is still running, so the check of the abort does not depend on what
    // cid() gives after the task has ended.
    const std::int32_t serial = task->cid();
    // No delegate was set, so nobody can choose. The task does not wait for an answer but aborts
    // the command at once with dieNow.
    task->progressReport(ns::Dict{{"name", "BADBLK"}, {"addr", std::uint64_t{4096}}});
    ASSERT_EQ(daemon->aborts.size(), 1u);
    EXPECT_EQ(daemon->aborts[0], (ns::Dict{{"cmdserial", serial}, {"dieNow", true}}));
    // The abort is sent during the report, but the task ends only through the main loop, so its
    // error is checked after this wait.
    ASSERT_TRUE(runMainUntil([&] { return !task->running(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(task->hasError());
    EXPECT_EQ(task->lastErrorCode(), 5);
    // The failure text names the source and the offset from the report, here 4096, so the user
    // learns where the damage is.
    EXPECT_EQ(task->lastErrorInfo(),
              "Copy failed; " + task->itemName() + " appears to have physical damage. (Offset " + VLCountText(4096) + ".)");
}

TEST_F(CopyTaskTest, ProgressTextsAndAnUnknownTotalLeavesTheProgressAlone)
{
    auto task = VLCopyTask::taskWithMedia(writableMediaNamed("sda"), writableMediaNamed("sdb"));
    sent(task);
    const std::string target = task->secondaryItemName();
    // 25 of 100 gives a progress of 0.25, the value that the reports with an unknown total must
    // leave untouched further down.
    task->progressReport(ns::Dict{{"current", 25}, {"max", 100}});
    EXPECT_DOUBLE_EQ(task->progress(), 0.25);
    EXPECT_EQ(task->progressDescription(),
              "Copying to destination \"" + target + "\"… " + VLPercentText(0.25) + " complete.");
    // A total of 0 and a negative current value both mean that the share cannot be worked out. The
    // progress stays at 0.25 without a division by zero, and only the text changes to that of a
    // copy in preparation.
    for (const ns::Dict& unknown : {ns::Dict{{"current", 5}, {"max", 0}}, ns::Dict{{"current", -1}, {"max", 100}}}) {
        task->progressReport(unknown);
        EXPECT_DOUBLE_EQ(task->progress(), 0.25);
        EXPECT_EQ(task->progressDescription(), "Preparing copy… this may take a while for a large drive.");
    }
    // When current reaches max, the text changes to finalizing, as the task itself has not ended
    // yet.
    task->progressReport(ns::Dict{{"current", 100}, {"max", 100}});
    EXPECT_EQ(task->progressDescription(), "Finalizing copy to destination \"" + target + "\"…");
    // The status text does not follow these phases: it still speaks of copying while the progress
    // text already says finalizing.
    EXPECT_EQ(task->statusDescription(), "Copying to destination \"" + target + "\"…");
}

TEST_F(CopyTaskTest, AStopKillsAPreparingCloneAndAsksABlockCopyToStop)
{
    // A block copy is asked to stop; the daemon ends it.
    auto block = VLCopyTask::taskWithMedia(writableMediaNamed("sda"), writableMediaNamed("sdb"));
    sent(block);
    // A current value of -1 is an unknown amount, so this copy too is still preparing. It shows
    // that a block copy is only asked to stop even then.
    block->progressReport(ns::Dict{{"current", -1}, {"max", 0}});
    block->terminate();
    ASSERT_EQ(daemon->aborts.size(), 1u);
    // The missing key is what makes the request a polite one, as dieNow is sent only for a kill.
    EXPECT_FALSE(daemon->aborts[0].contains("dieNow"));

    // A clone that has not reported progress is killed.
    auto clone = VLCopyTask::taskWithMedia(writableMediaNamed("sda1", "/media/src"), writableMediaNamed("sdb", "/media/dst"));
    sent(clone);
    clone->terminate();
    // The list still holds the block copy's abort, so the clone's is the second entry, at index 1.
    ASSERT_EQ(daemon->aborts.size(), 2u);
    EXPECT_EQ(daemon->aborts[1].get("dieNow"), ns::Value(true));

}

TEST_F(CopyTaskTest, ACommandTheDaemonRefusedIsAFailure)
{
    // Has to be set before the task runs, since the refusal meets the start of the command.
    daemon->refuse = true;
    auto task = VLCopyTask::taskWithMedia(writableMediaNamed("sda"), writableMediaNamed("sdb"));
    sent(task);
    // The refused start already leaves the task not running. The reason comes separately, with the
    // end report that follows.
    EXPECT_FALSE(task->running());
    // The helper proxy's report of the refusal.
    task->endAsyncCommand(ns::Dict{{"error", "not_started"}, {"info", "Asynchronous command could not be started."}});
    EXPECT_TRUE(task->hasError());
    // The "info" text of the report reaches the user unchanged, while the "error" code is not part
    // of it.
    EXPECT_EQ(task->lastErrorInfo(), "Asynchronous command could not be started.");
}
