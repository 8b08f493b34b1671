// The agent's scheduled checks through velmorad's test mode: the
// consistency check of an unmounted HFS+ image on a loop device (the
// hfsplus-check oracle says whether the image is damaged), and the
// preference check of a folder of property lists and desktop entries
// (plistutil and desktop-file-validate say which are damaged).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "agent/agent_verify_task.h"
#include "agent/verify_prefs_task.h"
#include "daemon/server/tests/support/hfs_damage.h"
#include "daemon/server/tests/support/task_messages.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "testing/command.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using velmorad_test::TaskMessage;
using namespace std::chrono_literals;

// Gives each case its own copy of the checker program and its own defaults stores, so that
// settings and run dates come from the scratch directory alone. A case starts the daemon, connects
// the proxy, builds a task for one medium and hands it to runOnce; the messages and the task's
// state are then held against what the outside tools say of the same files.
class AgentChecksEndToEnd : public velmorad_test::VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        // A skip in the base class returns only from the base's SetUp, so the rest has to be
        // passed over here by hand.
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/fsck_hfs"), velmora_test::readFile(FSCK_HFS_PROGRAM), 0755);
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        // Operation settings and task persistence get separate stores under separate names, both
        // in the folder made just above.
        VLSetOperationDefaults(ns::UserDefaults::create("com.kestrunelabs.agentchecks", dir_.file("defaults")));
        VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.agentchecks.tasks", dir_.file("defaults")));
    }
    // Both stores are set through process-wide setters and are cleared before the base class tears
    // down. GoogleTest calls this after a skipped SetUp too, when the two calls only set null
    // again.
    void TearDown() override
    {
        VLTask::setPersistenceDefaults(nullptr);
        VLSetOperationDefaults(nullptr);
        VelmoradTest::TearDown();
    }
    // Runs the task until its command ended; its messages.
    static std::vector<TaskMessage> runOnce(const std::shared_ptr<VLTask>& task)
    {
        std::vector<TaskMessage> messages;
        // Observing starts before run(), so that a message posted during the call itself is caught
        // as well.
        auto token = velmorad_test::observeMessages(task, messages);
        // The checks here are EXPECT and not ASSERT because ASSERT needs a function that returns
        // void. A task that never ends thus costs 30 seconds, is recorded as a failure, and still
        // reaches the removal of the observer.
        EXPECT_TRUE(task->canRun()) << task->className();
        task->run();
        EXPECT_TRUE(task->running()) << task->className();
        EXPECT_TRUE(velmorad_test::runUntil([&] { return !task->running(); }, 30000ms)) << task->className();
        // The observer fills the local vector, so it has to go before the function returns.
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        return messages;
    }
};

// Both passes take the same path, and only the damage differs. The clean pass shows that the check
// is silent on a sound image, without which the message in the damaged pass would prove little.
TEST_F(AgentChecksEndToEnd, AnUnmountedHFSImageIsCheckedAndItsDamageReportedAsTheOracleFindsIt)
{
    startDaemon();
    ASSERT_TRUE(connectProxy());
    hfs_test::scratch_dir images;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "clean");
        newfs_hfs::format_options options;
        options.journaled = true;
        // An image of 8 MiB (8 << 20 bytes). It is journaled to match the file system type that
        // the medium is given below.
        const std::string image =
            hfs_test::make_hfs_image(images, damaged ? "damaged.img" : "clean.img", 8 << 20, options);
        ASSERT_FALSE(image.empty());
        if (damaged) hfs_damage::addToFreeCount(image);
        const auto oracle = hfs_test::run({hfs_test::hfsplus_check(), "check", image});
        // Settles that the image is in the intended state before the task sees it, so that a later
        // failure points to the task and not to the fixture.
        ASSERT_EQ(oracle.status != 0, damaged) << oracle.out;
        std::string why;
        auto loop = velmora_test::loop_device::attach(image, why);
        // Where no loop device can be attached the whole test is skipped, with the reason that
        // attach left in why.
        if (!loop) GTEST_SKIP() << why;
        auto media = KTMedia::initWithDeviceName(loop->name(), {});
        // The medium is made from a device name alone, so the type and the writable flag are
        // filled in here; taskWithMedia gives no task for a read-only volume or an unchecked type.
        media->modify([](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeHFSPlusJ;
            f.set(KTMediaFlag::mediaWritable, true);
        });
        auto task = VLAgentVerifyTask::taskWithMedia(media);
        ASSERT_TRUE(task);
        // Due, whatever the last case stored for a loop device of that name.
        task->setRunDate(VLScheduledTask::distantPast());
        // The run ends at some unknown moment between the two readings, which is why the next date
        // is tested against a range and not a single value.
        const double before = VLScheduledTask::now().timeIntervalSinceReferenceDate();
        const auto messages = runOnce(task);
        const double after = VLScheduledTask::now().timeIntervalSinceReferenceDate();
        EXPECT_EQ(task->hasError(), damaged);
        EXPECT_EQ(task->verifyRun().errors() > 0, damaged);
        if (damaged) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].text, VLFormat("%@ has consistency errors; it should be repaired as soon as possible.",
                                                 {media->displayName()}));
            EXPECT_EQ(messages[0].level, 4);
        } else {
            // The text after << is evaluated only when the expectation fails, that is when the
            // list has an entry, so messages[0] is not read from an empty list.
            EXPECT_TRUE(messages.empty()) << messages[0].text;
        }
        // The next run: a day later, or after 12 hours when the run failed.
        const double wait = damaged ? 43200 : 86400;
        ASSERT_TRUE(task->runDate());
        // For a damaged image the date must lie between before + 43199 and after + 43201 seconds;
        // the extra second on each side is slack.
        EXPECT_GE(task->runDate()->timeIntervalSinceReferenceDate(), before + wait - 1);
        EXPECT_LE(task->runDate()->timeIntervalSinceReferenceDate(), after + wait + 1);
        EXPECT_FALSE(task->canRun());
        task->terminate();
    }
}

// Eight files are written, the outside tools sort them into good and damaged, and the task must
// name exactly the damaged ones.
TEST_F(AgentChecksEndToEnd, EachDamagedPreferenceFileOrDesktopEntryIsOneMessage)
{
    // "command -v" prints nothing for a program that is not installed, so empty output means it is
    // missing.
    if (velmora_test::command_output("command -v desktop-file-validate").empty() ||
        velmora_test::command_output("command -v plistutil").empty())
        GTEST_SKIP() << "desktop-file-validate or plistutil is not installed";
    startDaemon();
    ASSERT_TRUE(connectProxy());
    velmora_test::ScratchDir home("agent-prefs", {.mode = 0755});
    const std::string config = home.file("config");
    const std::string data = home.file("data");
    // Parents stand before their subfolders, since mkdir creates one level at a time.
    for (const std::string& folder : {config, config + "/kestrune", config + "/app", config + "/autostart", data,
                                      data + "/applications"})
        ::mkdir(folder.c_str(), 0755);
    velmora_test::ScopedEnv configHome("XDG_CONFIG_HOME", config);
    velmora_test::ScopedEnv dataHome("XDG_DATA_HOME", data);
    velmora_test::ScopedEnv defaultsFolder(ns::kUserDefaultsFolderVariable, config + "/kestrune");
    const std::string goodPlist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                  "<key>a</key><integer>1</integer></dict></plist>\n";
    // Four entries are damaged: the Vigilor list stops inside its dict, settings.plist inside a
    // string, broken.desktop has no Name, and cut.desktop ends in the middle of its Type line.
    const std::map<std::string, std::string> files = {
        {config + "/kestrune/com.kestrunelabs.Velmora2.plist", goodPlist},
        {config + "/kestrune/com.kestrunelabs.Velmora2.Vigilor.plist", "<?xml version=\"1.0\"?>\n<plist><dict><key>"},
        {config + "/app/settings.plist", "<plist version=\"1.0\"><array><string>cut"},
        {config + "/app/fine.plist", goodPlist},
        {config + "/autostart/good.desktop", "[Desktop Entry]\nType=Application\nName=Good\nExec=good\n"},
        {config + "/autostart/broken.desktop", "[Desktop Entry]\nType=Application\nExec=good\n"},
        {data + "/applications/cut.desktop", "[Desktop Entry]\nType=Appl"},
        {data + "/applications/fine.desktop", "[Desktop Entry]\nType=Application\nName=Fine\nExec=fine\n"},
    };
    std::set<std::string> damaged;
    for (const auto& [path, bytes] : files) {
        velmora_test::writeFile(path, bytes);
        // The oracles, each on its own kind of file.
        bool bad;
        if (path.ends_with(".desktop")) {
            bad = velmora_test::run_command(home, "desktop-file-validate '" + path + "'").status != 0;
        } else {
            // plistutil is judged by its words and not its exit status: no output, or output with
            // ERROR in it, counts as damaged. 2>&1 brings its error text into what is searched.
            const std::string said = velmora_test::command_output("plistutil -i '" + path + "' -o - 2>&1");
            bad = said.empty() || said.find("ERROR") != std::string::npos;
        }
        if (bad) damaged.insert(path);
    }
    // Without this count, tools that accepted everything would leave an empty set, and a task that
    // reported nothing would match it.
    ASSERT_EQ(damaged.size(), 4u) << "the fixture holds four damaged files";

    // The hook belongs to the class and not to the task, so it is set back to null after the run
    // to keep it from reaching later tests.
    VLVerifyPrefsTask::setFileManagerTest([] { return true; });
    auto task = VLVerifyPrefsTask::taskWithMedia(media_test::mountedVolume("velmoratest30", kKTMediaFSTypeExt4, "ext4", "/"));
    ASSERT_TRUE(task);
    const auto messages = runOnce(task);
    VLVerifyPrefsTask::setFileManagerTest(nullptr);
    std::set<std::string> named;
    for (const auto& m : messages) {
        EXPECT_EQ(m.level, 3) << m.text;
        // The path is the text between the first two single quotes. With no quote at all, open is
        // npos, open + 1 wraps to 0 and the second search fails too, so the one assertion on close
        // covers both cases.
        const auto open = m.text.find('\'');
        const auto close = m.text.find('\'', open + 1);
        ASSERT_NE(close, std::string::npos) << m.text;
        named.insert(m.text.substr(open + 1, close - open - 1));
    }
    // The set drops repeats, so a file reported twice shows up here as more messages than names.
    EXPECT_EQ(messages.size(), named.size()) << "one message per file";
    EXPECT_EQ(named, damaged);
    // Damaged files are findings and not a failure of the run, unlike the HFS+ check, where damage
    // sets hasError.
    EXPECT_FALSE(task->hasError());
    task->terminate();
}

} // namespace
