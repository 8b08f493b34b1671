// The Secure Erase page over a disk model of a made-up machine: the pattern
// and format choices kept in the settings file (read back with plistutil),
// the free-space-only rules for mounted, unmounted and unmountable volumes,
// and which starts ask first.
#include "app/tools/shred_view_controller.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QUrl>

#include <chrono>
#include <filesystem>

#include "app/presentation/tool_page_support.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "media/media.h"
#include "media/tests/fake_machine.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/shred_task.h"
#include "tasks/task.h"
#include "testing/command.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/scratch_defaults.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

bool runShredUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Every confirmation asked, answered with Cancel (the test only counts).
class CountingPresenter : public VLConfirmPresenter {
public:
    int asked = 0;
    std::string lastMessage;
    void beginSheet(const VLConfirmOperationController& panel, std::function<void(long)> answered) override
    {
        ++asked;
        lastMessage = panel.message();
        answered(VLConfirmOperationController::kCancelButtonTag);
    }
    long runModal(const VLConfirmOperationController&) override
    {
        ++asked;
        return VLConfirmOperationController::kCancelButtonTag;
    }
};

class ShredPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        ns::UserDefaults::standardUserDefaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        VLToolViewController::reloadHiddenToolHelp();
        machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}, {"sda2", "8:2"}});
        machine.sataDisk("sdb", "8:16", {{"sdb1", "8:17"}, {"sdb2", "8:18"}});
        machine.mount("sda1", "8:1", "/");
        machine.mount("sdb1", "8:17", machine.folder() + "/data");
        ASSERT_TRUE(machine.start());
        ASSERT_TRUE(media_test::FakeMachine::waitFor([&] { return machine.media("sdb1")->isMounted(); }));
        previous = VLConfirmOperationController::setPresenter(presenter);
    }
    void TearDown() override { VLConfirmOperationController::setPresenter(previous); }

    std::shared_ptr<VLShredViewController> pageFor(const QVariant& object)
    {
        auto page = VLToolViewController::create<VLShredViewController>(VLSecureEraseToolID);
        page->setMediaController(machine.controller());
        page->setRepresentedObject(object);
        page->view();
        return page;
    }
    // A key of the settings file as plistutil reads it: the XML element.
    std::string savedValue(const std::string& key)
    {
        const std::string file = ns::UserDefaults::standardUserDefaults()->filePath();
        return velmora_test::command_output("plistutil -i '" + file + "' -f xml 2>/dev/null | grep -A1 '<key>" + key +
                                            "</key>' | tail -1 | tr -d ' \\t\\n'");
    }

    velmora_test::ScratchDefaults settings{"shred-settings"};
    media_test::FakeMachine machine{"shred-page"};
    std::shared_ptr<CountingPresenter> presenter = std::make_shared<CountingPresenter>();
    std::shared_ptr<VLConfirmPresenter> previous;
};

TEST_F(ShredPage, ThePatternAndTheFormatChoiceAreKeptInTheSettingsFile)
{
    ns::UserDefaults::standardUserDefaults()->removeObjectForKey(kVLShredStrengthKey);
    ns::UserDefaults::standardUserDefaults()->removeObjectForKey(kVLShredFormatKey);
    auto page = pageFor(VLRepresentedObject(machine.media("sdb2")));
    // No saved pattern: "3 Pass (Random)".
    EXPECT_EQ(page->strength()->currentText().toStdString(), "3 Pass (Random)");
    const std::vector<std::string> titles = {"1 Pass (Zeros)", "1 Pass (Random)", "3 Pass (Random)", "7 Pass (DoD)",
                                             "35 Pass (Gutmann)"};
    ASSERT_EQ(page->strength()->count(), static_cast<int>(titles.size()));
    for (int i = 0; i < page->strength()->count(); ++i)
        EXPECT_EQ(page->strength()->itemText(i).toStdString(), titles[static_cast<std::size_t>(i)]);
    EXPECT_FALSE(page->strength()->accessibleName().isEmpty());

    // The user picks the Gutmann pattern: written at once, selected by the next page.
    page->strength()->setCurrentIndex(4);
    page->strength()->activated(4);
    (void)ns::UserDefaults::standardUserDefaults()->synchronize();
    EXPECT_EQ(savedValue(kVLShredStrengthKey), "<integer>35</integer>");
    EXPECT_EQ(pageFor(VLRepresentedObject(machine.media("sdb2")))->strength()->currentText().toStdString(),
              "35 Pass (Gutmann)");

    // Format starts on with no saved choice for an unmounted partition;
    // turning it off is kept.
    ASSERT_TRUE(page->formatDrive()->isEnabled());
    EXPECT_TRUE(page->formatDrive()->isChecked());
    page->formatDrive()->click();
    (void)ns::UserDefaults::standardUserDefaults()->synchronize();
    EXPECT_EQ(savedValue(kVLShredFormatKey), "<integer>0</integer>");
    EXPECT_FALSE(pageFor(VLRepresentedObject(machine.media("sdb2")))->formatDrive()->isChecked());
}

// The free-space-only rules by the kind of item.
TEST_F(ShredPage, FreeSpaceOnlyFollowsWhetherTheVolumeIsMountedAndCanBeUnmounted)
{
    ns::UserDefaults::standardUserDefaults()->removeObjectForKey(kVLShredFormatKey);
    const std::string path = machine.folder() + "/data/notes.txt";
    std::filesystem::create_directories(machine.folder() + "/data");
    velmora_test::writeFile(path, "notes");
    struct Case {
        const char* what;
        QVariant object;
        bool freeSpace, freeSpaceEnabled, format, formatEnabled;
        std::string info;
    } cases[] = {
        // ext4 has no initialise task, so free space only is not offered.
        {"mounted volume", VLRepresentedObject(machine.media("sdb1")), true, false, false, false,
         "This drive does not support the free space only option."},
        {"unmounted volume", VLRepresentedObject(machine.media("sdb2")), false, false, true, true,
         "Free space only is not available as the drive is not currently mounted."},
        {"the root volume", VLRepresentedObject(machine.media("sda1")), true, false, false, false,
         "This drive does not support the free space only option."},
        {"a file", VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(path))), false, false, false, false,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto page = pageFor(c.object);
        EXPECT_EQ(page->freeSpaceOnly()->isChecked(), c.freeSpace);
        EXPECT_EQ(page->freeSpaceOnly()->isEnabled(), c.freeSpaceEnabled);
        EXPECT_EQ(page->formatDrive()->isChecked(), c.format);
        EXPECT_EQ(page->formatDrive()->isEnabled(), c.formatEnabled);
        EXPECT_EQ(page->freeSpaceInfo()->text().toStdString(), c.info);
        EXPECT_FALSE(page->requiresRestart());
    }
    // The drive holding the root volume: free space only is forced; turning
    // it off needs a restart from another system.
    auto page = pageFor(VLRepresentedObject(machine.media("sda")));
    EXPECT_TRUE(page->freeSpaceOnly()->isChecked());
    page->freeSpaceOnly()->setChecked(false);
    page->freeSpaceOnly()->clicked(false);
    EXPECT_TRUE(page->requiresRestart());
    page->freeSpaceOnly()->setChecked(true);
    page->freeSpaceOnly()->clicked(true);
    EXPECT_FALSE(page->requiresRestart());
}

// A full erase always asks first, even with confirmations turned off when
// the run came from another process; with them off a run of the user's own
// goes ahead without a question.
TEST_F(ShredPage, AFullEraseAsksFirstUnlessTheUserTurnedConfirmationsOff)
{
    auto defaults = ns::UserDefaults::standardUserDefaults();
    struct Case {
        const char* what;
        bool doNotConfirm, fromOutside, format;
        int asked;
        bool started;
    } cases[] = {
        {"the user's run", false, false, false, 1, false},
        {"confirmations off", true, false, false, 0, true},
        {"another process, confirmations off", true, true, false, 1, false},
        // ext4 has no initialise task: nothing is queued ("Not Supported").
        {"format on without an initialise task", true, false, true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaults->setObject("DoNotConfirmOperations", c.doNotConfirm);
        defaults->setObject(kVLShredFormatKey, static_cast<std::int64_t>(c.format));
        presenter->asked = 0;
        auto page = pageFor(VLRepresentedObject(machine.media("sdb2")));
        page->runTool(c.fromOutside);
        EXPECT_EQ(presenter->asked, c.asked);
        EXPECT_EQ(page->runningTask() != nullptr, c.started);
        if (auto task = page->runningTask()) {
            task->terminate();
            ASSERT_TRUE(runShredUntil([&] { return !page->busy(); }));
        }
    }
    defaults->removeObjectForKey("DoNotConfirmOperations");
}

} // namespace
