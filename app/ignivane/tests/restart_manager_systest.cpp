// The restart into an Ignivane drive and back: after the user confirms, the
// next start is set for the drive (firmware entry or GRUB menu entry) and
// logind is asked to restart. The boot tools are scripts of a fake tool
// folder that record their arguments; logind is python3-dbusmock's template
// on a private bus. Nothing here restarts anything.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "app/ignivane/recovery_context.h"
#include "app/ignivane/restart_manager.h"
#include "media/KTMedia.h"
#include "platform/iokit/registry.h"
#include "testing/command.h"
#include "testing/fake_tool.h"
#include "testing/loop_device.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using velmora_test::ScratchDir;

constexpr char kESP[] = "0c9e3a77-61d4-4e6b-8e33-7a1f0b2c4d5e";
constexpr char kRoot[] = "6b1f0c2e-0d43-4b8a-9f0e-3e2d1c0b9a87";

constexpr char kListing[] =
    "BootCurrent: 0001\n"
    "BootOrder: 0001,0000\n"
    "Boot0000* UiApp\tFvVol(7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1)/FvFile(462caa21-7614-4503-836e-8ab6f4662331)\n"
    "Boot0001* debian\tHD(1,GPT,5a1bd0d4-3b8e-4c44-9c51-0f2a1e0f3c11,0x800,0x100000)/File(\\EFI\\debian\\shimx64.efi)\n";

constexpr char kMenu[] =
    "menuentry 'Debian GNU/Linux' $menuentry_id_option 'gnulinux-simple-11111111-2222-3333-4444-555555555555' {\n"
    "\tlinux /boot/vmlinuz root=UUID=11111111-2222-3333-4444-555555555555 ro quiet\n"
    "}\n"
    "menuentry 'Debian GNU/Linux 12 (bookworm) (on /dev/sdb3)' $menuentry_id_option "
    "'osprober-gnulinux-simple-6b1f0c2e-0d43-4b8a-9f0e-3e2d1c0b9a87' {\n"
    "\tsearch --no-floppy --fs-uuid --set=root 6b1f0c2e-0d43-4b8a-9f0e-3e2d1c0b9a87\n"
    "\tlinux /boot/vmlinuz-6.1.0-10-amd64 root=/dev/sdb3\n"
    "}\n";

class Host : public VLRestartHost {
public:
    long alert(const std::string& message, const std::string& text, const std::string& first,
               const std::optional<std::string>& second) override
    {
        alerts.push_back(message + " / " + text + " / " + first + (second ? " / " + *second : ""));
        if (answers.empty()) return VLAlertFirstButtonReturn;
        const long a = answers.front();
        answers.pop_front();
        return a;
    }
    void chooseIgnivaneVolume(std::function<void(std::optional<VLRestartVolume>)> completion) override
    {
        completion(volume);
    }
    std::optional<VLRestartVolume> volume;
    std::deque<long> answers;
    std::vector<std::string> alerts;
};

class Restart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus_.ready()) GTEST_SKIP() << bus_.why();
        if (!bus_.startTemplate("logind")) GTEST_SKIP() << bus_.why();
        tools_.toolsFolder = dir_.file("tools");
        tools_.firmwareFolder = dir_.file("firmware-efi");
        tools_.grubConfig = dir_.file("grub.cfg");
        tools_.busAddress = bus_.address();
        fs::create_directories(tools_.toolsFolder);
        velmora_test::writeFile(dir_.file("listing"), kListing);
        velmora_test::writeFile(tools_.grubConfig, kMenu);
        const std::string log = dir_.file("tools.log");
        const std::string record = "for a in \"$@\"; do printf '[%s]' \"$a\" >>'" + log + "'; done; echo >>'" + log +
                                   "'\n";
        velmora_test::fake_tool(dir_, "tools/grub-reboot",
                                "printf 'grub-reboot ' >>'" + log + "'\n" + record +
                                    "[ -f '" + dir_.file("fail") + "' ] && exit 1\nexit 0");
        velmora_test::fake_tool(
            dir_, "tools/efibootmgr",
            "printf 'efibootmgr ' >>'" + log + "'\n" + record + "[ -f '" + dir_.file("fail") + "' ] && exit 1\n" +
                "case \"$1\" in\n"
                "  -v|'') cat '" + dir_.file("listing") + "'\n" +
                "         [ -f '" + dir_.file("nextset") + "' ] && echo 'BootNext: 0002'\n" +
                "         [ -f '" + dir_.file("created") + "' ] && printf 'Boot0002  Velmora Ignivane\\tHD(2,GPT," +
                kESP + ",0x1000,0x32000)/File(\\\\EFI\\\\BOOT\\\\BOOTX64.EFI)\\n' ;;\n" +
                "  --create-only) touch '" + dir_.file("created") + "' ;;\n" +
                "esac\nexit 0");
        manager_ = VLRestartManager::restartManager();
        manager_->resetForTesting();
        manager_->setBootTools(tools_);
        host_ = std::make_shared<Host>();
        manager_->setHost(host_);
        volume_.displayName = "Velmora Ignivane";
        volume_.mountPoint = mount_.path();
        volume_.boot = {kRoot, "sdb", 2, kESP, "Velmora Ignivane"};
        host_->volume = volume_;
    }
    void TearDown() override
    {
        if (manager_) manager_->resetForTesting();
    }

    std::vector<std::string> toolLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(fs::exists(dir_.file("tools.log")) ? velmora_test::readFile(dir_.file("tools.log")) : "");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // The interactive flags of the Reboot calls logind received.
    std::string rebootCalls()
    {
        const std::string out = dir_.file("reboots");
        EXPECT_TRUE(bus_.python("o = dbus.Interface(bus.get_object('org.freedesktop.login1', "
                                "'/org/freedesktop/login1'), 'org.freedesktop.DBus.Mock')\n"
                                "open('" + out + "', 'w').write(repr([bool(c[2][0]) for c in o.GetCalls() "
                                "if c[1] == 'Reboot']))\n"))
            << bus_.why();
        return velmora_test::readFile(out);
    }
    void bootByEFI() { fs::create_directories(tools_.firmwareFolder); }

    velmora_test::PrivateBus bus_;
    ScratchDir dir_{"restart"};
    ScratchDir mount_{"ignivane-mount"};
    VLBootTools tools_;
    VLRestartManager* manager_ = nullptr;
    std::shared_ptr<Host> host_;
    VLRestartVolume volume_;
};

TEST_F(Restart, ConfirmedRestartSetsTheNextStartThenAsksLogind)
{
    const std::string espArg = "[--create-only][--disk][/dev/sdb][--part][2][--label][Velmora Ignivane][--loader]"
                               "[\\EFI\\BOOT\\BOOTX64.EFI]";
    const struct {
        const char* name;
        bool efi;
        bool entryExists;
        std::vector<std::string> tools;
    } cases[] = {
        {"BIOS: GRUB's menu entry of the drive, once", false, false,
         {"grub-reboot [osprober-gnulinux-simple-6b1f0c2e-0d43-4b8a-9f0e-3e2d1c0b9a87]"}},
        {"EFI: the drive's firmware entry, once", true, true, {"efibootmgr [-v]", "efibootmgr [--bootnext][0002]"}},
        {"EFI without an entry: one is made outside the boot order", true, false,
         {"efibootmgr [-v]", "efibootmgr " + espArg, "efibootmgr [-v]", "efibootmgr [--bootnext][0002]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_.file("tools.log"));
        fs::remove(dir_.file("created"));
        fs::remove_all(tools_.firmwareFolder);
        if (c.efi) bootByEFI();
        if (c.entryExists) velmora_test::writeFile(dir_.file("created"), "");
        ASSERT_TRUE(bus_.mock("org.freedesktop.login1", "/org/freedesktop/login1", "ClearCalls()")) << bus_.why();
        manager_->resetForTesting();
        manager_->setBootTools(tools_);
        manager_->setHost(host_);
        host_->alerts.clear();

        manager_->restartToRecoverySystemUsingTool(std::nullopt);
        EXPECT_EQ(toolLines(), c.tools);
        EXPECT_EQ(rebootCalls(), "[True]");
        EXPECT_TRUE(manager_->waitingForRestart());
        ASSERT_EQ(host_->alerts.size(), 1u);
        EXPECT_EQ(host_->alerts[0].rfind("Restart Required / ", 0), 0u) << host_->alerts[0];
    }
}

TEST_F(Restart, NothingHappensWithoutConfirmationButTheContextStays)
{
    host_->answers = {1001};
    const ns::Dict selection{{"ID", "2585AAC1-B380-4C44-ADE8-A5DC6B931D62"}, {"autoRun", false}};
    manager_->restartToRecoverySystemUsingTool(selection);
    EXPECT_TRUE(toolLines().empty());
    EXPECT_EQ(rebootCalls(), "[]");
    EXPECT_FALSE(manager_->waitingForRestart());
    if (::geteuid() == 0) {
        // Written before the question: the next start from the drive still
        // selects the tool.
        EXPECT_EQ(VLTakeRecoveryContext(mount_.path()), selection);
    }
}

TEST_F(Restart, FailureToSetTheNextStartRestartsNothing)
{
    const struct {
        const char* name;
        std::function<void()> spoil;
        std::optional<VLRestartVolume> volume;
        std::string alert;
    } cases[] = {
        {"the tool fails", [this] { velmora_test::writeFile(dir_.file("fail"), ""); }, volume_,
         "Restart Canceled / The computer could not be set to start from Velmora Ignivane. / OK"},
        {"GRUB's menu has no entry for the drive", [this] { velmora_test::writeFile(tools_.grubConfig, ""); },
         volume_, "Restart Canceled / The computer could not be set to start from Velmora Ignivane. / OK"},
        {"the drive has no EFI system partition", [this] { bootByEFI(); },
         [this] {
             auto v = volume_;
             v.boot.espPartition = 0;
             v.boot.espPartitionUUID.clear();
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
        velmora_test::writeFile(tools_.grubConfig, kMenu);
        fs::remove(dir_.file("fail"));
        fs::remove_all(tools_.firmwareFolder);
        c.spoil();
        host_->volume = c.volume;
        host_->alerts.clear();
        manager_->restartToRecoverySystemUsingTool(std::nullopt);
        EXPECT_EQ(rebootCalls(), "[]");
        EXPECT_FALSE(manager_->waitingForRestart());
        ASSERT_FALSE(host_->alerts.empty());
        EXPECT_EQ(host_->alerts.back(), c.alert);
    }
}

TEST_F(Restart, LogindsRefusalLeavesNoRestartPending)
{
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
    const struct {
        const char* name;
        bool efi;
        bool nextSet;
        long answer;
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
        fs::remove(dir_.file("tools.log"));
        fs::remove(dir_.file("nextset"));
        fs::remove_all(tools_.firmwareFolder);
        if (c.efi) bootByEFI();
        if (c.nextSet) velmora_test::writeFile(dir_.file("nextset"), "");
        ASSERT_TRUE(bus_.mock("org.freedesktop.login1", "/org/freedesktop/login1", "ClearCalls()")) << bus_.why();
        manager_->resetForTesting();
        manager_->setBootTools(tools_);
        manager_->setHost(host_);
        host_->answers = {c.answer};
        manager_->quitAllRunningApplicationsAndRestartToUserChosenSystem();
        EXPECT_EQ(toolLines(), c.tools);
        EXPECT_EQ(rebootCalls(), c.reboots);
        EXPECT_EQ(manager_->waitingForRestart(), c.reboots == "[True]");
    }
}

} // namespace

namespace {

// The boot facts of a volume of the disk model, read from a real GPT drive
// and checked against sgdisk's own report of the EFI system partition.
TEST(RestartVolume, BootFactsComeFromTheVolumesDrive)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    ScratchDir dir("restart-volume");
    const std::string image = dir.file("drive.img");
    std::ofstream(image).close();
    fs::resize_file(image, 48 << 20);
    ASSERT_EQ(std::system(("sgdisk -n1:2048:+1M -t1:EF02 -n2:0:+16M -t2:EF00 -n3:0:0 -t3:8300 " + image +
                           " >/dev/null")
                              .c_str()),
              0);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop || !loop->show_partitions(why)) GTEST_SKIP() << why;
    const auto parts = loop->partition_names();
    ASSERT_EQ(parts.size(), 3u);

    auto disk = KTMedia::initWithDeviceName(loop->name(), {});
    disk->modify([](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
    std::shared_ptr<KTMedia> root;
    // The partitions as the disk model reads them from the kernel's registry.
    const iokit::registry registry;
    for (const auto& name : parts) {
        auto part = KTMedia::initWithDeviceName(name, {});
        const auto entry = registry.media_properties(name);
        ASSERT_TRUE(entry) << name;
        part->modify([&](KTMediaFields& f) {
            f.e_media = *entry;
            f.e_parent = disk;
            f.e_volName = "Velmora Ignivane";
            f.e_uuid = "6B1F0C2E-0D43-4B8A-9F0E-3E2D1C0B9A87";
        });
        disk->addChild(part);
        root = part;
    }
    root->setIsMounted(KTMediaMountRecord{"ext4", dir.path()});

    const auto volume = VLRestartVolume::forMedia(root);
    EXPECT_EQ(volume.mountPoint, dir.path());
    EXPECT_EQ(volume.boot.disk, loop->name());
    EXPECT_EQ(volume.boot.rootUUID, "6B1F0C2E-0D43-4B8A-9F0E-3E2D1C0B9A87");
    EXPECT_EQ(volume.boot.espPartition, 2);
    // sgdisk: "Partition unique GUID: 0C9E3A77-..."
    const std::string info = velmora_test::command_output("sgdisk -i 2 " + loop->device());
    const auto at = info.find("Partition unique GUID: ");
    ASSERT_NE(at, std::string::npos) << info;
    std::string guid = info.substr(at + 23, 36);
    for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(volume.boot.espPartitionUUID, guid);
}

} // namespace
