// The Ignivane page over a made-up machine (testing/fake_sysfs.h): which
// drives it offers, the row texts and button titles for a new drive, an
// Ignivane drive that is up to date, older or to restart into, the
// question asked before the job starts (erasing or updating), the opening
// alert's buttons, and pictures of the page.
#include "app/tools/system_recovery_view_controller.h"

#include <gtest/gtest.h>

#include <QAbstractButton>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/ignivane/recovery_task.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "base/version_numbers.h"
#include "media/media.h"
#include "media/tests/fake_machine.h"
#include "platform/foundation/bundle.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/command.h"
#include "app/tools/tests/support/ignivane_fixtures.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

using namespace toolpage_test;

// Builds a simulated machine of eight drives, sda to sdh, with real folders standing in for its
// mounted volumes, and drives the page against it with sda1 as the running system. The tests call
// the page's delegate methods directly or select in its chooser, then compare texts, buttons and
// recorded dialogs. Both dialog presenters are replaced by recording ones, so no test waits for a
// user. These presenters and the user defaults outlive a single test, so the fixture puts the
// presenters back and clears the backup setting. A page takes its application bundle when it is
// opened, so versions have to be written before that.
constexpr std::uint64_t kIgnivaneGB = 1000ull * 1000 * 1000;
// The simulated disks take their size in 512-byte sectors. One kIgnivaneGB is exactly 1,953,125
// sectors, so no size here is rounded: 16 GB gives 31,250,000.
constexpr std::uint64_t ignivaneSectors(std::uint64_t bytes) { return bytes / 512; }

// Every confirmation asked, answered with Cancel.
class IgnivaneConfirmations : public VLConfirmPresenter {
public:
    // Holds copies of the panel's texts, so they can be compared after the panel itself is gone.
    struct Asked {
        std::string warning, message, ok;
    };
    std::vector<Asked> asked;
    void beginSheet(const VLConfirmOperationController& panel, std::function<void(long)> answered) override
    {
        asked.push_back({panel.warningTitle(), panel.message(), panel.okButtonTitle()});
        // Answers before beginSheet returns, so a test can check the outcome directly after the
        // click without running the event loop.
        answered(VLConfirmOperationController::kCancelButtonTag);
    }
    // Records the same three texts as the sheet, so the tests do not depend on which of the two
    // ways the page asks.
    long runModal(const VLConfirmOperationController& panel) override
    {
        asked.push_back({panel.warningTitle(), panel.message(), panel.okButtonTitle()});
        return VLConfirmOperationController::kCancelButtonTag;
    }
};

// Returns the whole text of the first of the two files that opens, or an empty string when neither
// does. Copied onto the simulated Ignivane root, it makes that drive's system equal to the running
// one, which the "up to date" case needs.
std::string ignivaneRunningOsRelease()
{
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (in) return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return {};
}

// Members are destroyed in reverse order, so the page and its window go before the simulated
// machine and the scratch folder they were built on.
class IgnivanePage : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        // Written before reloadHiddenToolHelp() below, so that the reload finds the new value.
        defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        // Defaults may still hold values from earlier runs. The first test expects backup drives
        // to be hidden at its start, and the confirmation test expects one question for each
        // click.
        defaults()->removeObjectForKey(kVLShowTimeMachineAsRecoveryTargetKey);
        defaults()->removeObjectForKey("DoNotConfirmOperations");
        VLToolViewController::reloadHiddenToolHelp();
        volumes = machine.otherFileSystemFolder();
        if (volumes.empty()) GTEST_SKIP() << "no file system apart from the root's (/dev/shm) for the volumes";
        // The running system: an internal SATA drive.
        machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}}, ignivaneSectors(64 * kIgnivaneGB));
        // These blank drives each single out one rule. 16 GB is enough and 15 GB is not, while sdc
        // has ample room and is refused only for being internal.
        machine.usbDisk("sdb", "8:16", {}, ignivaneSectors(16 * kIgnivaneGB));
        machine.sataDisk("sdc", "8:32", {}, ignivaneSectors(64 * kIgnivaneGB));
        machine.cardReaderDisk("mmcblk0", "179:0", {}, ignivaneSectors(16 * kIgnivaneGB));
        machine.usbDisk("sde", "8:64", {}, ignivaneSectors(15 * kIgnivaneGB));
        // sdf and sdg have the same size and one volume each, so the snapshots written to sdg1 are
        // what sets them apart. sdh has two volumes, which lets sdh1 be offered by itself beside
        // sdh2.
        machine.usbDisk("sdf", "8:80", {{"sdf1", "8:81"}}, ignivaneSectors(32 * kIgnivaneGB));
        machine.usbDisk("sdg", "8:96", {{"sdg1", "8:97"}}, ignivaneSectors(32 * kIgnivaneGB));
        machine.usbDisk("sdh", "8:112", {{"sdh1", "8:113"}, {"sdh2", "8:114"}}, ignivaneSectors(32 * kIgnivaneGB));
        machine.mount("sda1", "8:1", "/");
        // A backup volume (Timeshift's snapshots) and an Ignivane root
        // beside another volume.
        velmora_test::writeFile(at("backup") + "/timeshift/snapshots/2024-05-01_10-00-01/info.json", "{}");
        machine.mount("sdf1", "8:81", at("data"));
        machine.mount("sdg1", "8:97", at("backup"));
        // The marker is an empty file at the volume's root. It and the system file are in place
        // before the machine starts, so they are there when the volume is first looked at.
        velmora_test::writeFile(at("ignivane") + "/.com.kestrunelabs.recoverydisk", "");
        velmora_test::writeFile(at("ignivane") + "/etc/os-release", ignivaneRunningOsRelease());
        machine.mount("sdh1", "8:113", at("ignivane"));
        machine.mount("sdh2", "8:114", at("other"));
        ASSERT_TRUE(machine.start());
        // A successful start does not yet mean that the volumes are mounted. Waiting for all five
        // keeps the tests from asking about media that are absent or still unmounted.
        ASSERT_TRUE(media_test::FakeMachine::waitFor([&] {
            for (const char* name : {"sda1", "sdf1", "sdg1", "sdh1", "sdh2"})
                if (!machine.media(name) || !machine.media(name)->isMounted()) return false;
            return true;
        }));
        // Each setter returns the presenter it replaces, which is kept for TearDown.
        previousAlerts = ns::setAlertPresenter(alerts);
        previousConfirm = VLConfirmOperationController::setPresenter(confirmations);
        // The starting versions make the drive's copy the older one, so sdh1 is due for an update
        // unless a test writes other versions.
        setApplicationVersion("2.0");
        setTwinVersion("1.2");
    }
    void TearDown() override
    {
        // The page goes first, while the recording presenters are still installed, so nothing it
        // does on its way out can reach the previous ones.
        page.reset();
        ns::setAlertPresenter(previousAlerts);
        VLConfirmOperationController::setPresenter(previousConfirm);
        defaults()->removeObjectForKey(kVLShowTimeMachineAsRecoveryTargetKey);
    }
    std::string at(const std::string& name) { return volumes + "/" + name; }
    // Rewrites the bundle and makes a new Bundle object for it. A page already open keeps the one
    // it was given, so call open() afterwards.
    void setApplicationVersion(const std::string& version)
    {
        ignivane_test::writeApplicationBundle(scratch.file("Velmora.app"), version);
        app = ns::Bundle::bundleWithPath(scratch.file("Velmora.app"));
    }
    // Changes the copy of the application lying on the Ignivane volume, not the one the page is
    // given as its own.
    void setTwinVersion(const std::string& version)
    {
        ignivane_test::writeApplicationBundle(at("ignivane") + "/opt/kestrune/Velmora.app", version);
    }
    // Replaces any earlier page with a new one. The provider, bundle, restart mode and source are
    // all set before the view is first asked for, so the view is built with them in place.
    void open(bool restart = false)
    {
        page = VLToolViewController::create<VLSystemRecoveryViewController>(kVLIgnivaneToolID);
        page->setMediaProvider(machine.controller());
        page->setApplicationBundle(app);
        page->setWillRestart(restart);
        page->setRepresentedObject(VLRepresentedObject(machine.media("sda1")));
        window.show(page->view());
        ASSERT_TRUE(page->chooser());
    }
    // Asks the page's filter for one drive directly, so the answer does not depend on whether the
    // list has been refreshed.
    bool offered(const std::string& name) { return page->chooserShouldDisplayMedia(*page->chooser(), machine.media(name)); }
    // Tells the page of a choice as the chooser would, without selecting a row. An empty name
    // stands for choosing nothing.
    void choose(const std::string& name) { page->chooserDidChooseMedia(*page->chooser(), machine.media(name)); }
    std::string description() { return page->progressDescription().toStdString(); }
    std::string title() { return page->buttonTitle().toStdString(); }

    velmora_test::ScratchDir scratch{"ignivane-page"};
    media_test::FakeMachine machine{"ignivane-machine"};
    std::string volumes;
    std::shared_ptr<ns::Bundle> app;
    std::shared_ptr<AnsweringPresenter> alerts = std::make_shared<AnsweringPresenter>();
    std::shared_ptr<ns::AlertPresenter> previousAlerts;
    std::shared_ptr<IgnivaneConfirmations> confirmations = std::make_shared<IgnivaneConfirmations>();
    std::shared_ptr<VLConfirmPresenter> previousConfirm;
    PageWindow window;
    std::shared_ptr<VLSystemRecoveryViewController> page;
};

TEST_F(IgnivanePage, OffersExternalDrivesAndCardSlotsLargeEnoughWithoutBackups)
{
    open();
    struct Case {
        const char* name;
        const char* what;
        // The two columns are the answers with the backup setting absent and with it set. They
        // differ for sdg alone.
        bool offered, offeredWithBackupsShown;
    } cases[] = {
        {"sda", "the running system's drive", false, false},
        {"sda1", "the running system", false, false},
        {"sdb", "a 16 GB USB drive", true, true},
        {"sdc", "an internal SATA drive", false, false},
        {"mmcblk0", "an SD card in the built-in reader", true, true},
        {"sde", "a 15 GB USB drive", false, false},
        {"sdf", "a USB drive of one volume", true, true},
        {"sdf1", "the one volume of a drive", false, false},
        {"sdg", "a drive holding Timeshift snapshots", false, true},
        {"sdh1", "an Ignivane root beside another volume", true, true},
        {"sdh2", "a volume that is not an Ignivane root", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(offered(c.name), c.offered);
    }
    // The user lets backup drives in.
    defaults()->setObject(kVLShowTimeMachineAsRecoveryTargetKey, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", backups shown");
        EXPECT_EQ(offered(c.name), c.offeredWithBackupsShown);
    }
    // Removed before the list is rebuilt, so sdg must be missing from the names expected below.
    defaults()->removeObjectForKey(kVLShowTimeMachineAsRecoveryTargetKey);

    // The list itself, and its order: Ignivane drives first, then by ascending size.
    page->chooser()->reset();
    std::set<std::string> listed;
    for (const auto& m : page->chooser()->content()) listed.insert(m->bsdName());
    // For the drive with two volumes, both the whole drive sdh and its Ignivane volume sdh1 are
    // listed. The set compares names only; order is checked separately.
    EXPECT_EQ(listed, (std::set<std::string>{"mmcblk0", "sdb", "sdf", "sdh", "sdh1"}));
    ASSERT_FALSE(page->chooser()->content().empty());
    EXPECT_TRUE(page->chooser()->content().front()->volumeProxy()->isKestruneRecoveryVolume());
    // The comparison is called directly. sdh1 precedes sdb because it is an Ignivane drive, and
    // sdb precedes sdf because 16 GB is less than 32 GB.
    const auto order = &VLSystemRecoveryViewController::chooserOrder;
    EXPECT_TRUE(order(machine.media("sdh1"), machine.media("sdb")));
    EXPECT_FALSE(order(machine.media("sdb"), machine.media("sdh1")));
    EXPECT_TRUE(order(machine.media("sdb"), machine.media("sdf")));
    EXPECT_FALSE(order(machine.media("sdf"), machine.media("sdb")));
    // An element must not sort before itself, as standard sorting requires of a comparison.
    EXPECT_FALSE(order(machine.media("sdh1"), machine.media("sdh1")));

    // Not one drive: the text speaks of 32 GB, not of the 15.5 GB limit.
    EXPECT_NE(page->suitableDriveNotFoundDescription().find("32"), std::string::npos);
    EXPECT_EQ(page->suitableDriveNotFoundDescription().find("15"), std::string::npos);
}

TEST_F(IgnivanePage, RowTextsAndButtonTitlesFollowTheDrivesCopy)
{
    const std::string hostVersion =
        velmora_test::command_output("sh -c '. /etc/os-release 2>/dev/null || . /usr/lib/os-release; "
                                     "printf %s \"$VERSION_ID\"'");
    // Parts that are absent stay 0 and leading zeros are lost, so "12" becomes "12.0.0" and
    // "24.04" becomes "24.4.0". An empty version gives "0.0.0".
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(hostVersion.c_str(), "%u.%u.%u", &major, &minor, &patch);
    const std::string host = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    open();
    const std::string name = machine.media("sdh1")->displayName();
    // The row of an Ignivane drive: its system and the copy of the application.
    EXPECT_EQ(page->descriptionForMedia(machine.media("sdh1")).value_or("none"),
              name + " : Linux " + host + ", Velmora 1.2");
    EXPECT_FALSE(page->descriptionForMedia(machine.media("sdb")));

    // An empty title stands for the page's default button title. The restart rows show the
    // precedence: an older copy is updated first even in restart mode, while an equal or newer one
    // (3.0 against 1.2) leads to Restart.
    struct Case {
        const char* what;
        std::string appVersion, twinVersion, targetSystem;  // empty system: the running one's
        bool restart;
        const char* drive;
        std::string description, title;
        bool enabled;
    } cases[] = {
        {"a new drive", "2.0", "1.2", "", false, "sdb",
         machine.media("sdb")->displayName() + " will be erased and converted to a Ignivane drive. ", "", true},
        {"an older copy", "2.0", "1.2", "", false, "sdh1", "Update " + name + " to Velmora 2.0.",
         "Update Ignivane Drive", true},
        {"an older copy in restart mode", "2.0", "1.2", "", true, "sdh1", "Update " + name + " to Velmora 2.0.",
         "Update Ignivane Drive", true},
        {"another system", "1.2", "1.2", "VERSION_ID=\"7.3\"\n", false, "sdh1",
         "Update " + name + " to Linux " + host + ".", "Update Ignivane Drive", true},
        {"up to date", "1.2", "1.2", "", false, "sdh1", name + " is up-to-date.", "", false},
        {"restart", "1.2", "1.2", "", true, "sdh1", "Restart to " + name + ".", "Restart", true},
        {"restart, the copy newer", "1.2", "3.0", "", true, "sdh1", "Restart to " + name + ".", "Restart", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setApplicationVersion(c.appVersion);
        setTwinVersion(c.twinVersion);
        // Written anew for every row, so the 7.3 system of one case does not carry over into the
        // next.
        velmora_test::writeFile(at("ignivane") + "/etc/os-release",
                                c.targetSystem.empty() ? ignivaneRunningOsRelease() : c.targetSystem);
        open(c.restart);
        choose(c.drive);
        // Only the new-drive row has an empty title and an enabled button, and there the page's
        // default description follows the sentence. The up-to-date row also has an empty title,
        // but its button is off and its text stands alone.
        const std::string expected =
            c.title.empty() && c.enabled ? c.description + page->defaultDescription().toStdString() : c.description;
        EXPECT_EQ(description(), expected);
        EXPECT_EQ(title(), c.title.empty() ? page->defaultButtonTitle().toStdString() : c.title);
        EXPECT_EQ(page->progressButton()->isEnabled(), c.enabled);
        EXPECT_FALSE(page->chosenMedia()) << "nothing to restart into before Restart is pressed";
    }
    // Choosing nothing: the prompt again, the button off.
    choose("");
    EXPECT_EQ(description(), "Select a Ignivane drive or select a new drive to erase and convert to a Ignivane drive.");
    EXPECT_FALSE(page->progressButton()->isEnabled());
}

// The question before the job is the job's own answer: erased drives get
// the destructive one, updated drives a plain one naming the drive; the
// Ignivane marker alone never spares a question.
TEST_F(IgnivanePage, EveryStartIsConfirmedByWhatTheJobWillDo)
{
    open();
    const auto source = machine.media("sda1");
    struct Case {
        const char* what;
        const char* drive;
        bool apfsSource;
        bool erases;
    } cases[] = {
        {"a new drive", "sdb", false, true},
        {"an Ignivane drive updated in place", "sdh1", false, false},
        {"an Ignivane drive the job erases for this source", "sdh1", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The media object is shared by all rows, so its file system type is remembered here and
        // put back at the end of the row.
        const auto previous = source->fsType();
        if (c.apfsSource) source->modify([](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeAPFS; });
        // The job's own answer is checked first, with the same source the page has. The question
        // recorded below must then match it: sdh1 is updated for the normal source but erased for
        // an APFS one.
        EXPECT_EQ(VLRecoveryTask::willEraseTarget(machine.media(c.drive), source), c.erases);
        confirmations->asked.clear();
        page->chooser()->reset();
        const auto& content = page->chooser()->content();
        const auto it = std::find(content.begin(), content.end(), machine.media(c.drive));
        // Stops here if the drive is not listed, since the position computed next would otherwise
        // lie past the last row.
        ASSERT_NE(it, content.end());
        // Selects the row in the list itself, unlike choose(), which only calls the page.
        page->chooser()->view()->setSelectionIndexes(VLIndexSet{static_cast<std::size_t>(it - content.begin())});
        ASSERT_EQ(page->chooser()->chosenMedia(), machine.media(c.drive));
        // Carrying on past the home-folder question, when there is one.
        alerts->shown.clear();
        alerts->answers = {ns::kAlertSecondButtonReturn};
        page->progressButtonClicked(page->progressButton());
        // Passes with no alert at all, because the home-folder question depends on the machine
        // running the test. An alert with another message fails.
        for (const auto& shown : alerts->shown) EXPECT_EQ(shown.message, "Ignivane Dependency");
        // Has to be fatal, because front() below needs an entry. A second question for the same
        // click would fail as well.
        ASSERT_EQ(confirmations->asked.size(), 1u);
        const auto& asked = confirmations->asked.front();
        const std::string name = machine.media(c.drive)->volumeProxy()->displayName();
        if (c.erases) {
            EXPECT_NE(asked.message.find("destroy all data on '" + name + "'"), std::string::npos) << asked.message;
            EXPECT_EQ(asked.ok, "Create Ignivane Drive");
        } else {
            // An update names the drive in the warning title, whereas the erasing question names
            // it in the message.
            EXPECT_NE(asked.warning.find("'" + name + "'"), std::string::npos) << asked.warning;
            EXPECT_EQ(asked.message.find("destroy"), std::string::npos) << asked.message;
            EXPECT_EQ(asked.ok, "Update Ignivane Drive");
        }
        EXPECT_FALSE(page->busy()) << "Cancel starts nothing";
        EXPECT_TRUE(page->chooser()->enabled());
        source->modify([previous](KTMediaFields& f) { f.e_fsType = previous; });
    }
    velmora_test::saveScreenshots(window.window, "tools", "ignivane-page");
}

TEST_F(IgnivanePage, TheOpeningAlertOffersTheInstallerOnlyForAnHttpsAddress)
{
    open();
    struct Case {
        const char* address;
        std::vector<std::string> buttons;
    } cases[] = {
        {"https://www.debian.org/distrib/", {"Open Clone Tool", "Get Debian Installer\u2026", "Continue (Ignivane)"}},
        {"", {"Open Clone Tool", "Continue (Ignivane)"}},
        {"http://www.debian.org/distrib/", {"Open Clone Tool", "Continue (Ignivane)"}},
        {"file:///etc/passwd", {"Open Clone Tool", "Continue (Ignivane)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        alerts->shown.clear();
        // The last button carries on with the page.
        alerts->answers = {ns::kAlertFirstButtonReturn + static_cast<long>(c.buttons.size()) - 1};
        // The queued answer is counted from the first button: with three buttons it is the first
        // plus 2, with two the first plus 1. Either way it is "Continue (Ignivane)".
        page->showBootPolicyAlert(c.address);
        // Lets an alert that was posted to the event loop appear before the alerts are counted.
        QApplication::processEvents();
        ASSERT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown.front().message, "Linux Bootable Drive");
        EXPECT_NE(alerts->shown.front().informative.find("shim"), std::string::npos);
        // Compares the whole list, so the order of the buttons matters as well as their presence.
        EXPECT_EQ(alerts->shown.front().buttons, c.buttons);
    }
    // In restart mode the page only picks the drive: no alert.
    open(true);
    // Cleared after opening, so the check covers only what toolWillAppear() brings up.
    alerts->shown.clear();
    page->toolWillAppear();
    // Without this, an alert still waiting in the event loop would go unnoticed and the check for
    // none would pass too early.
    QApplication::processEvents();
    EXPECT_TRUE(alerts->shown.empty());
}

} // namespace
