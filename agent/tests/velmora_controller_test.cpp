// The agent's controller as the media controller's delegate: the drive
// health poll is left out on battery power only when the user asked for it.
#include "agent/velmora_controller.h"

#include "platform/foundation/user_defaults.h"
#include "testing/fake_sysfs.h"
#include "testing/files.h"
#include "testing/pipe.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Waits up to 10 s for `done`.
template <class Done>
bool waitFor(Done done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(VelmoraController, ProbesUnlessTheUserSuspendedMonitoringOnBatteryAndTheMachineIsOnBattery)
{
    velmora_test::ScratchDir dir("agent-defaults");
    struct Case {
        std::optional<bool> suspendOnBattery;  // none: never set
        bool onBattery;
        bool probes;
        bool asksPower;
    } cases[] = {
        {std::nullopt, false, true, false}, {std::nullopt, true, true, false},
        {false, false, true, false},        {false, true, true, false},
        {true, false, true, true},          {true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("setting ") + (c.suspendOnBattery ? (*c.suspendOnBattery ? "YES" : "NO") : "unset") +
                     (c.onBattery ? ", on battery" : ", on mains"));
        auto defaults = ns::UserDefaults::create("com.kestrunelabs.Vigilor", dir.path());
        defaults->removeObjectForKey(kVLMonitorBatterySuspendKey);
        if (c.suspendOnBattery)
            defaults->setObject(kVLMonitorBatterySuspendKey, ns::Value(*c.suspendOnBattery));
        int asked = 0;
        auto controller = vigilor::VelmoraController::create(defaults, [&] {
            ++asked;
            return c.onBattery;
        });
        EXPECT_EQ(controller->shouldProbeSMARTStatus(), c.probes);
        EXPECT_EQ(asked > 0, c.asksPower);
    }
}

// The setting is read when the poll asks, so a change made while the agent
// runs (the settings window, or another process) counts at the next round.
TEST(VelmoraController, TheSettingIsReadAtEachRound)
{
    velmora_test::ScratchDir dir("agent-defaults");
    auto defaults = ns::UserDefaults::create("com.kestrunelabs.Vigilor", dir.path());
    auto controller = vigilor::VelmoraController::create(defaults, [] { return true; });
    EXPECT_TRUE(controller->shouldProbeSMARTStatus());
    defaults->setObject(kVLMonitorBatterySuspendKey, ns::Value(true));
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_FALSE(controller->shouldProbeSMARTStatus());

    // Another process turns it off again: the file is replaced.
    auto other = ns::UserDefaults::create("com.kestrunelabs.Vigilor", dir.path());
    other->setObject(kVLMonitorBatterySuspendKey, ns::Value(false));
    ASSERT_TRUE(other->synchronize());
    EXPECT_TRUE(controller->shouldProbeSMARTStatus());
}

// Attached to a media controller (fake sysfs with one SATA disk), the
// controller's health poll asks it each round and queries no drive while
// it says no.
TEST(VelmoraController, TheMediaControllersHealthPollObeysIt)
{
    velmora_test::ScratchDir dir("agent-media");
    velmora_test::fake_sysfs sys(dir / "sys");
    sys.sata_disk_with_efi_and_home();
    velmora_test::writeFile(dir / "mountinfo", "22 1 254:0 / / rw - ext4 /dev/vda rw\n");
    velmora_test::writeFile(dir / "cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/vda ro\n");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    velmora_test::Pipe mountChanges;

    std::atomic<int> queries{0};
    KTMediaControllerOptions options;
    options.sysfsRoot = sys.root();
    options.mountinfo = dir / "mountinfo";
    options.cmdline = dir / "cmdline";
    options.probe = sys.probe();
    options.ueventFd = pair[1];
    options.mountChangeFd = mountChanges.read;
    options.smartQuery = [&](const std::string&) {
        ++queries;
        return 0;
    };
    std::error_code ec;
    auto media = KTMediaController::create(options, ec);
    ASSERT_TRUE(media) << ec.message();
    ASSERT_TRUE(waitFor([&] { return media->mediaWithBSDName("sda") != nullptr; }));

    auto defaults = ns::UserDefaults::create("com.kestrunelabs.Vigilor", dir.path());
    defaults->setObject(kVLMonitorBatterySuspendKey, ns::Value(true));
    std::atomic<bool> onBattery{true};
    std::atomic<int> powerAsked{0};
    auto agent = vigilor::VelmoraController::create(defaults, [&] {
        ++powerAsked;
        return onBattery.load();
    });
    agent->attachToMediaController(*media);
    EXPECT_EQ(media->delegate(), agent);

    ASSERT_TRUE(media->monitorSMARTStatusWithPollInterval(20, 0x1));
    // Three rounds on battery: the delegate was asked, no drive was.
    ASSERT_TRUE(waitFor([&] { return powerAsked >= 3; }));
    EXPECT_EQ(queries.load(), 0);
    // On mains the next round reads the disk.
    onBattery = false;
    EXPECT_TRUE(waitFor([&] { return queries > 0; }));
    media->monitorSMARTStatusStop();
    media.reset();
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
