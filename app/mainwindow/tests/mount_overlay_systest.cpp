// As root: an ext4 volume on a loop device, mounted and unmounted through
// velmorad's test mode by a disk model of the test's own, shows its mount
// overlay while the request runs and closes it when the request is done.
#include <gtest/gtest.h>

#include <QWidget>

#include "app/mainwindow/mount_overlay_controller.h"
#include "daemon/server/tests/support/daemon_disk_model.h"
#include "media/media.h"
#include "media/media_notifications.h"

namespace mount_overlay_system_tests {

class MountOverlayThroughDaemon : public velmorad_test::DiskModelTest {};

TEST_F(MountOverlayThroughDaemon, MountingAndUnmountingAnExt4VolumeShowsAndClosesItsPanel)
{
    auto [disk, volume] = ext4Disk("Overlaid");
    if (!volume) GTEST_SKIP() << why_;
    ASSERT_TRUE(velmorad_test::mountsOf(device_).empty());

    QWidget window;
    window.resize(900, 600);
    window.show();
    VLMountOverlayController overlays(&window);
    const std::string name = volume->bsdName();

    // What the controller shows when each notification has reached it (its
    // observer was added first, so it has run).
    std::vector<std::string> seen;
    auto& center = ns::NotificationCenter::defaultCenter();
    std::vector<ns::NotificationCenter::ObserverToken> tokens;
    for (const char* n : {kKTMediaNotificationApplicationWillMount, kKTMediaNotificationMounted,
                          kKTMediaNotificationApplicationWillUnmount, kKTMediaNotificationUnmounted,
                          kKTMediaNotificationOpFailure}) {
        tokens.push_back(center.addObserver(n, nullptr, nullptr, [&, n](const ns::Notification& note) {
            auto m = note.objectAs<KTMedia>();
            if (!m || m->bsdName() != name) return;
            QWidget* panel = overlays.overlayFor(name);
            seen.push_back(std::string(n) + (panel && panel->isVisible() ? " panel" : " none"));
        }));
    }
    struct Off {
        std::vector<ns::NotificationCenter::ObserverToken>& tokens;
        ~Off()
        {
            for (auto& t : tokens) ns::NotificationCenter::defaultCenter().removeObserver(t);
        }
    } off{tokens};

    ASSERT_EQ(controller_->mount(volume, std::nullopt, 0), 0);
    ASSERT_TRUE(velmorad_test::runUntil([&] { return volume->isMounted(); }, std::chrono::milliseconds(20000)));
    ASSERT_TRUE(velmorad_test::runUntil([&] { return seen.size() >= 2; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(seen, (std::vector<std::string>{std::string(kKTMediaNotificationApplicationWillMount) + " panel",
                                              std::string(kKTMediaNotificationMounted) + " none"}));
    EXPECT_EQ(velmorad_test::mountsOf(device_).size(), 1u) << "findmnt does not see the volume mounted";

    seen.clear();
    ASSERT_EQ(controller_->unmount(volume, false, false), 0);
    ASSERT_TRUE(velmorad_test::runUntil([&] { return !volume->isMounted() && seen.size() >= 2; },
                                        std::chrono::milliseconds(20000)));
    EXPECT_EQ(seen, (std::vector<std::string>{std::string(kKTMediaNotificationApplicationWillUnmount) + " panel",
                                              std::string(kKTMediaNotificationUnmounted) + " none"}));
    EXPECT_TRUE(velmorad_test::mountsOf(device_).empty());
    EXPECT_TRUE(overlays.showing().empty());
}

}  // namespace mount_overlay_system_tests
