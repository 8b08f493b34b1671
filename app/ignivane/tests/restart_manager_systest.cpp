// The restart into an Ignivane drive and back: after the user confirms,
// velmorad sets the next start for the drive (firmware entry or GRUB menu
// entry) and logind is asked to restart. The manager asks a test velmorad
// over its socket; the drive is a loop device laid out as an Ignivane
// drive; the boot tools are scripts of a fake tool folder that record their
// arguments; logind is python3-dbusmock's template on a private bus.
// Nothing here restarts anything.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>

#include "app/ignivane/recovery_context.h"
#include "app/ignivane/restart_manager.h"
#include "daemon/server/tests/support/boot_drive.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "testing/files.h"
#include "testing/private_bus.h"

namespace {

namespace fs = std::filesystem;
using namespace velmorad_test;

// Plays the user: it hands out scripted answers and keeps each alert as one line of text that a
// test can compare whole.
class Host : public VLRestartHost {
public:
    long alert(const std::string& message, const std::string& text, const std::string& first,
               const std::optional<std::string>& second) override
    {
        // The parts are joined with " / ", and the second button is left out when there is none.
        // An alert with a single button therefore ends in its label, as in "... / OK".
        alerts.push_back(message + " / " + text + " / " + first + (second ? " / " + *second : ""));
        // With no scripted answer the first button is pressed, so a test that sets none confirms
        // the restart.
        if (answers.empty()) return VLAlertFirstButtonReturn;
        const long a = answers.front();
        answers.pop_front();
        return a;
    }
    void chooseIgnivaneVolume(std::function<void(std::optional<VLRestartVolume>)> completion) override
    {
        // The completion is called before this method returns, so the tests can check results
        // right after the manager's call without running a loop.
        completion(volume);
    }
    std::optional<VLRestartVolume> volume;
    std::deque<long> answers;
    std::vector<std::string> alerts;
};

// Starts a private bus with a mock logind, a loop drive and a test velmorad, then points the
// shared manager at them. Where the machine cannot provide the bus, the mock or the drive, the
// test is skipped with the reason.
class Restart : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        // A skip in the base class returns only from its own SetUp, so it has to be noticed here
        // before more is set up.
        if (IsSkipped()) return;
        if (!bus_.ready()) GTEST_SKIP() << bus_.why();
        if (!bus_.startTemplate("logind")) GTEST_SKIP() << bus_.why();
        std::string why;
        drive_ = BootDrive::make(dir_, why);
        if (!drive_) GTEST_SKIP() << why;
        // The boot folder must exist before the daemon starts, because its path is handed over as
        // a command line argument.
        boot_ = std::make_unique<BootRoot>(dir_);
        extraDaemonArgs_ = {"--boot-root", boot_->folder()};
        startDaemon();
        // The shared helper proxy, which the manager asks.
        ASSERT_TRUE(connectProxy());
        manager_ = VLRestartManager::restartManager();
        host_ = std::make_shared<Host>();
        resetManager();
        volume_.displayName = "Velmora Ignivane";
        volume_.mountPoint = drive_->mountPoint();
        volume_.bsdName = drive_->rootName();
        host_->volume = volume_;
    }
    void TearDown() override
    {
        // manager_ is still null when SetUp was skipped early, and this method runs in that case
        // too.
        if (manager_) manager_->resetForTesting();
        VelmoradTest::TearDown();
        // The drive is released last, once the base fixture has been torn down.
        drive_.reset();
    }
    // The bus address and the host are given again after each reset. Recorded alerts are cleared
    // but scripted answers are not, so a test that loops sets its own answers after this call.
    void resetManager()
    {
        manager_->resetForTesting();
        manager_->setBusAddress(bus_.address());
        manager_->setHost(host_);
        host_->alerts.clear();
    }

    // The interactive flags of the Reboot calls logind received.
    std::string rebootCalls()
    {
        // The mock's call log is read by a Python snippet, which passes the result back through a
        // file. In each entry c[1] is the method and c[2][0] its first argument, so one
        // interactive restart gives "[True]" and none gives "[]".
        const std::string out = dir_.file("reboots");
        EXPECT_TRUE(bus_.python("o = dbus.Interface(bus.get_object('org.freedesktop.login1', "
                                "'/org/freedesktop/login1'), 'org.freedesktop.DBus.Mock')\n"
                                "open('" + out + "', 'w').write(repr([bool(c[2][0]) for c in o.GetCalls() "
                                "if c[1] == 'Reboot']))\n"))
            << bus_.why();
        return velmora_test::readFile(out);
    }
    // The log grows for as long as the mock runs. Without clearing it, a second case would read
    // "[True, True]".
    void clearCalls() { ASSERT_TRUE(bus_.mock("org.freedesktop.login1", "/org/freedesktop/login1", "ClearCalls()")) << bus_.why(); }

    velmora_test::PrivateBus bus_;
    std::unique_ptr<BootDrive> drive_;
    std::unique_ptr<BootRoot> boot_;
    VLRestartManager* manager_ = nullptr;
    std::shared_ptr<Host> host_;
    VLRestartVolume volume_;
};

TEST_F(Restart, ConfirmedRestartSetsTheNextStartThenAsksLogind)
{
    if (IsSkipped()) return;
    for (const auto& c : nextBootCases(drive_->loop().name())) {
        SCOPED_TRACE(c.name);
        // The result is dropped on purpose: it takes away lines left by the case before, so the
        // comparison below sees only this case's tools.
        boot_->takeToolLines();
        boot_->bootByEFI(c.efi);
        boot_->flag("created", c.entryExists);
        clearCalls();
        resetManager();

        manager_->restartToRecoverySystemUsingTool(std::nullopt);
        EXPECT_EQ(boot_->takeToolLines(), c.tools);
        EXPECT_EQ(rebootCalls(), "[True]");
        EXPECT_TRUE(manager_->waitingForRestart());
        // The confirmation is the only alert of a successful restart; it was answered with the
        // first button because no answer is queued.
        ASSERT_EQ(host_->alerts.size(), 1u);
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        EXPECT_EQ(host_->alerts[0].rfind("Restart Required / ", 0), 0u) << host_->alerts[0];
    }
}

TEST_F(Restart, NothingHappensWithoutConfirmationButTheContextStays)
{
    if (IsSkipped()) return;
    // 1001 is the answer that cancels, as in the last test's table.
    host_->answers = {1001};
    const ns::Dict selection{{"ID", "2585AAC1-B380-4C44-ADE8-A5DC6B931D62"}, {"autoRun", false}};
    manager_->restartToRecoverySystemUsingTool(selection);
    EXPECT_TRUE(boot_->takeToolLines().empty());
    EXPECT_EQ(rebootCalls(), "[]");
    EXPECT_FALSE(manager_->waitingForRestart());
    // Written by velmorad before the question: the next start from the
    // drive still selects the tool.
    EXPECT_EQ(VLTakeRecoveryContext(drive_->mountPoint()), selection);
}

TEST_F(Restart, FailureToSetTheNextStartRestartsNothing)
{
    if (IsSkipped()) return;
    const struct {
        const char* name;
        std::function<void()> spoil;
        std::optional<VLRestartVolume> volume;
        std::string alert;
    } cases[] = {
        {"the tool fails", [this] { boot_->flag("fail", true); }, volume_,
         "Restart Canceled / The computer could not be set to start from Velmora Ignivane. / OK"},
        {"GRUB's menu has no entry for the drive", [this] { velmora_test::writeFile(boot_->file("grub.cfg"), ""); },
         volume_, "Restart Canceled / The computer could not be set to start from Velmora Ignivane. / OK"},
        {"velmorad knows no such volume", [] {},
         [this] {
             auto v = volume_;
             v.bsdName = "no-such-disk";
             return v;
         }(),
         "Restart Canceled / The computer could not be set to start from Velmora Ignivane. / OK"},
        {"the drive is not mounted", [] {},
         [this] {
             auto v = volume_;
             v.mountPoint.clear();
             return v;
         }(),
         "Restart Canceled / The system could not be restarted. Velmora Ignivane is not available, please try "
         "another Ignivane drive. / OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The boot folder is shared by all cases, so each starts by undoing the spoiling of the
        // one before. Otherwise the empty menu of the second case would also fail the third, and
        // for the wrong reason.
        velmora_test::writeFile(boot_->file("grub.cfg"), kBootMenu);
        boot_->flag("fail", false);
        // The BIOS route is chosen so that the start depends on GRUB's menu, which one of the
        // cases empties.
        boot_->bootByEFI(false);
        c.spoil();
        host_->volume = c.volume;
        host_->alerts.clear();
        manager_->restartToRecoverySystemUsingTool(std::nullopt);
        EXPECT_EQ(rebootCalls(), "[]");
        EXPECT_FALSE(manager_->waitingForRestart());
        ASSERT_FALSE(host_->alerts.empty());
        // Only the last alert is compared, since the confirmation question can come before it.
        EXPECT_EQ(host_->alerts.back(), c.alert);
    }
}

TEST_F(Restart, LogindsRefusalLeavesNoRestartPending)
{
    if (IsSkipped()) return;
    // Replaces the mock's Reboot with one that raises AccessDenied. Setting the next start still
    // works here, so only the last step of the restart fails.
    ASSERT_TRUE(bus_.mock("org.freedesktop.login1", "/org/freedesktop/login1",
                          "AddMethod('org.freedesktop.login1.Manager', 'Reboot', 'b', '', "
                          "'raise dbus.exceptions.DBusException(\"no\", name=\"org.freedesktop.DBus.Error.AccessDenied\")')"))
        << bus_.why();
    manager_->restartToRecoverySystemUsingTool(std::nullopt);
    EXPECT_FALSE(manager_->waitingForRestart());
    EXPECT_EQ(host_->alerts.back(),
              "Restart Canceled / The computer could not be set to start from Velmora Ignivane. / OK");
}

TEST_F(Restart, BackToTheUsualSystemTakesBackTheOneTimeChoice)
{
    if (IsSkipped()) return;
    const struct {
        const char* name;
        bool efi;
        bool nextSet;
        long answer;
        // A recorded line is the tool's name followed by its arguments, so "efibootmgr " is a call
        // without any. That call comes first on EFI, and the delete follows only where a one-time
        // choice is set.
        std::vector<std::string> tools;
        std::string reboots;
    } cases[] = {
        {"BIOS: GRUB's choice held for one start only", false, false, 1000, {}, "[True]"},
        {"EFI with a one-time choice left", true, true, 1000, {"efibootmgr ", "efibootmgr [--delete-bootnext]"},
         "[True]"},
        {"EFI without one", true, false, 1000, {"efibootmgr "}, "[True]"},
        {"the user cancels", true, true, 1001, {}, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot_->takeToolLines();
        boot_->bootByEFI(c.efi);
        boot_->flag("nextset", c.nextSet);
        clearCalls();
        resetManager();
        // Assigning replaces the whole queue, so an answer not used by an earlier case cannot slip
        // into this one.
        host_->answers = {c.answer};
        manager_->quitAllRunningApplicationsAndRestartToUserChosenSystem();
        EXPECT_EQ(boot_->takeToolLines(), c.tools);
        EXPECT_EQ(rebootCalls(), c.reboots);
        // The manager may count as waiting only when logind was really asked, so the expected
        // value is derived from the expected calls.
        EXPECT_EQ(manager_->waitingForRestart(), c.reboots == "[True]");
    }
}

} // namespace
