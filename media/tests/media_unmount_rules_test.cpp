// Which volumes the running system cannot let go, on made-up machines: the
// volumes at /usr and /var, swap in use (a partition, or a swap file on a
// volume) and media a dm or md device is built on; a drive that holds any
// of them contains unmountable volumes.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "media/media.h"
#include "media/tests/fake_machine.h"

namespace {

struct Case {
    const char* name;
    std::function<void(media_test::FakeMachine&)> setUp;
    std::set<std::string> unmountable;  // of sda1 … sda3, sdb, sdb1
};

TEST(MediaUnmountRules, SystemFoldersSwapAndHolders)
{
    // The home folder and the program's volume are the test machine's own:
    // they stay out of these made-up machines.
    KTMedia::setApplicationVolumeDevice(std::nullopt);
    KTMedia::setHomeFolderDevice(std::nullopt);
    const Case cases[] = {
        {"a data volume", [](auto& m) { m.mount("sda1", "8:1", "/mnt/velmora-data"); }, {}},
        {"the root", [](auto& m) { m.mount("sda1", "8:1", "/"); }, {"sda1"}},
        {"/usr", [](auto& m) { m.mount("sda2", "8:2", "/usr"); }, {"sda2"}},
        {"/var", [](auto& m) { m.mount("sda3", "8:3", "/var"); }, {"sda3"}},
        {"below /var is not /var", [](auto& m) { m.mount("sda3", "8:3", "/var/velmora-cache"); }, {}},
        {"/usrlocal is not /usr", [](auto& m) { m.mount("sda3", "8:3", "/usrlocal"); }, {}},
        {"a swap partition", [](auto& m) { m.swapOn("/dev/sda3"); }, {"sda3"}},
        {"a swap partition of another drive", [](auto& m) { m.swapOn("/dev/sdb1"); }, {"sdb1"}},
        {"a swap file on a volume",
         [](auto& m) {
             m.mount("sda2", "8:2", "/srv/velmora");
             m.swapOn("/srv/velmora/swapfile", true);
         },
         {"sda2"}},
        {"a swap file on a volume mounted below another",
         [](auto& m) {
             m.mount("sda1", "8:1", "/srv/velmora");
             m.mount("sda2", "8:2", "/srv/velmora/deep");
             m.swapOn("/srv/velmora/deep/swapfile", true);
         },
         {"sda2"}},
        {"a swap file elsewhere", [](auto& m) {
             m.mount("sda2", "8:2", "/srv/velmora");
             m.swapOn("/srv/velmora-other/swapfile", true);
         }, {}},
        {"a dm device on a partition", [](auto& m) { m.sys().holder("sda2", "dm-0"); }, {"sda2"}},
        {"an md array on a whole drive", [](auto& m) { m.sys().holder("sdb", "md0"); }, {"sdb"}},
    };
    for (const auto& c : cases) {
        media_test::FakeMachine machine("unmount-rules");
        machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}, {"sda2", "8:2"}, {"sda3", "8:3"}});
        machine.sataDisk("sdb", "8:16", {{"sdb1", "8:17"}});
        c.setUp(machine);
        ASSERT_TRUE(machine.start()) << c.name;
        std::set<std::string> got;
        // The mount table is read on threads of the controller: wait for
        // the volumes the case mounted.
        machine.waitFor([&] {
            got.clear();
            for (const char* name : {"sda1", "sda2", "sda3", "sdb", "sdb1"})
                if (!machine.media(name)->canUnmount()) got.insert(name);
            return got == c.unmountable;
        });
        EXPECT_EQ(got, c.unmountable) << c.name;
        const bool onA = std::any_of(got.begin(), got.end(), [](const std::string& n) { return n.starts_with("sda"); });
        const bool onB = std::any_of(got.begin(), got.end(), [](const std::string& n) { return n.starts_with("sdb"); });
        EXPECT_EQ(machine.media("sda")->containsUnmountableVolumes(), onA) << c.name;
        EXPECT_EQ(machine.media("sdb")->containsUnmountableVolumes(), onB) << c.name;
    }
}

} // namespace
