// The agent's status menu over the disk model of a made-up machine: the
// drives and the mounted volumes appear as items before the fixed tail, a
// partition without a known file system does not.
#include <gtest/gtest.h>

#include "agent/tests/agent_menu_over_media.h"
#include "media/tests/fake_machine.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/run_loop.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/run_loop_wait.h"

namespace {

TEST(AgentMediaMenu, TheDiskModelsDrivesAndMountedVolumesBecomeMenuItems)
{
    velmora_test::testApplication();
    media_test::NoHomeOrApplicationVolume noHome;
    media_test::FakeMachine machine("agent-menu-media");
    machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}, {"sda2", "8:2"}});
    machine.usbDisk("sdb", "8:16", {{"sdb1", "8:17"}});
    machine.mount("sda1", "8:1", "/media/user/data");
    machine.mount("sdb1", "8:17", "/media/user/stick", "vfat");
    agent_test::MenuOverMedia agent("agent-menu-media-defaults");
    ASSERT_NE(agent.ui->menu(), nullptr);

    ASSERT_TRUE(machine.start());
    ASSERT_TRUE(media_test::FakeMachine::waitFor([&] { return machine.media("sdb1")->isMounted(); }));
    // What the model announced before the lists were followed, as the
    // agent's launch hands it over.
    for (const auto& m : machine.controller()->media()) agent.controller->mediaAdd(m);

    const std::vector<std::string> expected = {"sda1", "sdb1", "-", "sda", "sdb"};
    EXPECT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return agent.driveItems() == expected; }))
        << testing::PrintToString(agent.driveItems());
}

} // namespace
