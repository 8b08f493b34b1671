#include "platform/diskarbitration/session.h"

#include "platform/diskarbitration/tests/support/session_recorder.h"
#include "testing/fake_sysfs.h"
#include "testing/files.h"
#include "testing/pipe.h"
#include "testing/scratch_dir.h"
#include "testing/uevent.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace {

using diskarb_test::loop_thread;
using diskarb_test::recorder;

using velmora_test::block_uevent;
using velmora_test::nul_ended;

constexpr const char* kSataPath = velmora_test::fake_sysfs::sata_path;
constexpr char kUsbPath[] = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";

// A fake machine (a SATA disk with two GPT partitions, a USB stick with one
// FAT partition, an attached loop device), a mount table file, and the
// stand-ins of the kernel's two sources.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        sys.sata_disk_with_efi_and_home();
        sys.disk("sdb", "8:16", 60000000, kUsbPath).device_file("model", "Stick").removable();
        sys.file(std::string("devices/pci0000:00/0000:00:14.0/usb2/2-1/idVendor"), "0781");
        sys.partition("sdb", "sdb1", "8:17", 1, 32, 59999968);
        sys.tags("sdb", {{"PTTYPE", "dos"}});
        sys.tags("sdb1", {{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0xc"}, {"TYPE", "swap"}, {"USAGE", "other"}});
        sys.disk("loop0", "7:0", 8192).block_file("loop/backing_file", "/images/a.img");
        sys.disk("loop1", "7:1", 0).block_file("loop/backing_file", "");
        write_mounts({"22 1 254:0 / / rw - ext4 /dev/vda rw", "40 22 8:2 / /home rw - ext4 /dev/sda2 rw",
                      "41 40 8:2 /shared /srv/shared rw - ext4 /dev/sda2 rw"});

        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
        kernel_end = pair[0];
        session_end = pair[1];
        options.sysfs_root = sys.root();
        options.mountinfo = dir / "mountinfo";
        options.probe = sys.probe();
        options.uevent_fd = session_end;
        options.mount_change_fd = mount_changes.read;
    }
    void TearDown() override {
        ::close(kernel_end);
        ::close(session_end);
    }

    // Starts `session` with `heard` listening, and waits until the six disks
    // present have appeared.
    std::vector<std::string> start_and_hear_present() {
        session = std::make_unique<diskarb::session>(options);
        heard.listen(*session);
        for (auto& [cb, keys] : extra_changed)
            session->register_description_changed(cb, keys);
        EXPECT_FALSE(session->start(callbacks.queue()));
        return heard.wait_for(6);
    }

    void write_mounts(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines)
            text += l + "\n";
        velmora_test::writeFile(dir / "mountinfo", text);
    }
    void mounts_changed() { ASSERT_EQ(::write(mount_changes.write, "x", 1), 1); }
    void send(const std::string& message) {
        ASSERT_EQ(::send(kernel_end, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    }

    velmora_test::ScratchDir dir{"diskarb_session"};
    velmora_test::fake_sysfs sys{dir / "sys"};
    velmora_test::Pipe mount_changes;
    int kernel_end = -1;
    int session_end = -1;
    diskarb::session_options options;
    // Declared in this order so that the session stops first.
    loop_thread callbacks;
    recorder heard;
    std::vector<std::pair<diskarb::session::changed_callback, std::vector<std::string>>> extra_changed;
    std::unique_ptr<diskarb::session> session;
};

TEST_F(Session, EveryDiskPresentAtStartAppearsWithItsDescription) {
    // Disks before their partitions; the free loop device has no media.
    EXPECT_EQ(start_and_hear_present(), (std::vector<std::string>{"appeared loop0", "appeared sda", "appeared sda1",
                                                             "appeared sda2", "appeared sdb", "appeared sdb1"}));

    using namespace diskarb;
    struct row {
        const char* name;
        const char* key;
        ns::Value value;  // null: the key is absent
    } rows[] = {
        {"sda", kDADiskDescriptionMediaWholeKey, true},
        {"sda", kDADiskDescriptionMediaLeafKey, false},
        {"sda", kDADiskDescriptionMediaContentKey, "GUID_partition_scheme"},
        {"sda", kDADiskDescriptionMediaSizeKey, std::uint64_t{2000000} * 512},
        {"sda", kDADiskDescriptionVolumeMountableKey, false},
        {"sda", kDADiskDescriptionVolumeKindKey, nullptr},
        {"sda", kDADiskDescriptionDeviceProtocolKey, "SATA"},
        {"sda", kDADiskDescriptionDeviceInternalKey, true},
        {"sda", kDADiskDescriptionDeviceModelKey, "Disk One"},
        {"sda", kDADiskDescriptionMediaNameKey, "Disk One Media"},
        {"sda1", kDADiskDescriptionMediaWholeKey, false},
        {"sda1", kDADiskDescriptionMediaLeafKey, true},
        {"sda1", kDADiskDescriptionMediaContentKey, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
        {"sda1", kDADiskDescriptionMediaUUIDKey, "AAAAAAAA-1111-4111-8111-111111111111"},
        {"sda1", kDADiskDescriptionVolumeKindKey, "vfat"},
        {"sda1", kDADiskDescriptionVolumeTypeKey, "vfat FAT32"},
        {"sda1", kDADiskDescriptionVolumeNameKey, "EFI"},
        {"sda1", kDADiskDescriptionVolumeUUIDKey, "1A2B-3C4D"},
        {"sda1", kDADiskDescriptionVolumeMountableKey, true},
        {"sda1", kDADiskDescriptionVolumePathKey, nullptr},
        // Mounted twice: the whole volume's mount counts, not a folder of it.
        {"sda2", kDADiskDescriptionVolumePathKey, "/home"},
        {"sda2", kDADiskDescriptionVolumeUUIDKey, "3E6BE9DE-8139-11D1-9106-A43F08D823A6"},
        {"sda2", kDADiskDescriptionMediaBSDMajorKey, std::uint64_t{8}},
        {"sda2", kDADiskDescriptionMediaBSDMinorKey, std::uint64_t{2}},
        {"sdb", kDADiskDescriptionMediaRemovableKey, true},
        {"sdb", kDADiskDescriptionMediaEjectableKey, true},
        {"sdb", kDADiskDescriptionDeviceInternalKey, false},
        {"sdb", kDADiskDescriptionDeviceProtocolKey, "USB"},
        {"sdb1", kDADiskDescriptionMediaContentKey, "DOS_FAT_32"},
        {"sdb1", kDADiskDescriptionVolumeMountableKey, false},  // swap: not a file system
        {"sdb1", kDADiskDescriptionVolumeKindKey, nullptr},
        {"loop0", kDADiskDescriptionDeviceProtocolKey, "Virtual Interface"},
        {"loop0", kDADiskDescriptionDeviceInternalKey, false},
        {"loop0", kDADiskDescriptionMediaEjectableKey, true},
        {"loop0", kDADiskDescriptionMediaWritableKey, true},
        {"loop0", kDADiskDescriptionVolumeNetworkKey, false},
    };
    for (const auto& r : rows) {
        const ns::Dict d = session->copy_description(r.name).value_or(ns::Dict{});
        EXPECT_EQ(d[r.key], r.value) << r.name << " " << r.key;
        EXPECT_EQ(heard.last(r.name), d) << r.name;
    }
    EXPECT_FALSE(session->copy_description("loop1").has_value());
}

TEST_F(Session, EventsArriveInOrderAsTheyHappen) {
    std::vector<std::string> labels;
    extra_changed.emplace_back(
        [&](const ns::Dict& d, const ns::Array&) {
            labels.push_back(d.string(diskarb::kDADiskDescriptionVolumeNameKey).value_or("(none)"));
        },
        std::vector<std::string>{diskarb::kDADiskDescriptionVolumeNameKey});
    ASSERT_EQ(start_and_hear_present().size(), 6u);

    // Noise first: another subsystem, a message from udev, a name that
    // would lead out of sysfs, a device that is not there.
    send(nul_ended({"add@/devices/virtual/net/eth9", "SUBSYSTEM=net", "DEVNAME=eth9"}));
    send(nul_ended({"libudev", "\xfe\xed\xca\xfe"}));
    send(block_uevent("add", "/devices/virtual/block/x", "../../etc", "disk"));
    send(block_uevent("change", "/devices/virtual/block/loop1", "loop1", "disk"));

    // A third partition comes.
    sys.partition("sda", "sda3", "8:3", 3, 1911648, 8000);
    sys.tags("sda3", {{"PART_ENTRY_SCHEME", "gpt"}, {"PART_ENTRY_TYPE", "0fc63daf-8483-4772-8e79-3d69d8477de4"}});
    send(block_uevent("add", "/devices/" + std::string(kSataPath) + "/block/sda/sda3", "sda3", "partition"));
    // (Each event is a hint to read the disks anew: a change made before the
    // session has read the last one would show in that reading.)
    ASSERT_TRUE(heard.wait_for_line("appeared sda3"));
    // The EFI volume gets another label.
    sys.efi_volume("BOOT");
    send(block_uevent("change", "/devices/" + std::string(kSataPath) + "/block/sda/sda1", "sda1", "partition"));
    // It is mounted, then unmounted.
    write_mounts({"22 1 254:0 / / rw - ext4 /dev/vda rw", "40 22 8:2 / /home rw - ext4 /dev/sda2 rw",
                  "50 22 8:1 / /boot/efi rw - vfat /dev/sda1 rw"});
    mounts_changed();
    ASSERT_TRUE(heard.wait_for_line("changed sda1 DAVolumePath"));
    write_mounts({"22 1 254:0 / / rw - ext4 /dev/vda rw", "40 22 8:2 / /home rw - ext4 /dev/sda2 rw"});
    mounts_changed();
    // The mount table and the kernel's events are two sources: what both
    // have ready at once comes in no order of theirs, so the unmount is
    // heard before the stick goes.
    ASSERT_EQ(heard.wait_for(10).size(), 10u);
    // The stick is pulled: the kernel takes its partition away first.
    sys.remove("sdb");
    send(block_uevent("remove", "/devices/" + std::string(kUsbPath) + "/block/sdb/sdb1", "sdb1", "partition"));
    send(block_uevent("remove", "/devices/" + std::string(kUsbPath) + "/block/sdb", "sdb", "disk"));

    const auto lines = heard.wait_for(12);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
              (std::vector<std::string>{"appeared sda3", "changed sda1 DAVolumeName", "changed sda1 DAVolumePath",
                                        "changed sda1 DAVolumePath", "disappeared sdb1", "disappeared sdb"}));
    EXPECT_EQ(heard.last("sdb").string(diskarb::kDADiskDescriptionDeviceProtocolKey), "USB");
    EXPECT_FALSE(session->copy_description("sdb1").has_value());
    EXPECT_FALSE(session->copy_description("sda1")->contains(diskarb::kDADiskDescriptionVolumePathKey));
    session->stop();
    // The watcher of names heard only the label change.
    EXPECT_EQ(labels, (std::vector<std::string>{"BOOT"}));
}

TEST_F(Session, AMediaLeavingItsDeviceDisappearsAndReturns) {
    ASSERT_EQ(start_and_hear_present().size(), 6u);
    // A loop device is detached (size 0) and attached to another image.
    sys.device_file("loop0", "size", "0");
    send(block_uevent("change", "/devices/virtual/block/loop0", "loop0", "disk"));
    ASSERT_TRUE(heard.wait_for_line("disappeared loop0"));
    sys.device_file("loop0", "size", "4096");
    sys.device_file("loop0", "loop/backing_file", "/images/b.img");
    send(block_uevent("change", "/devices/virtual/block/loop0", "loop0", "disk"));
    const auto lines = heard.wait_for(8);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
              (std::vector<std::string>{"disappeared loop0", "appeared loop0"}));
    EXPECT_EQ(heard.last("loop0").uint64(diskarb::kDADiskDescriptionMediaSizeKey), 4096u * 512);
}

TEST_F(Session, AnotherImageAttachedBeforeTheEventsAreReadIsAnotherDisk) {
    // The loop device holds a partitioned image.
    sys.partition("loop0", "loop0p1", "259:0", 1, 2048, 4096);
    session = std::make_unique<diskarb::session>(options);
    heard.listen(*session);
    ASSERT_FALSE(session->start(callbacks.queue()));
    ASSERT_EQ(heard.wait_for(7).size(), 7u);
    // Detached and attached to another image of the same size and layout
    // before the session reads the kernel's events: sysfs shows only the
    // second image, alike in everything but its file.
    sys.device_file("loop0", "loop/backing_file", "/images/b.img");
    for (int i = 0; i < 3; ++i)
        send(block_uevent("change", "/devices/virtual/block/loop0", "loop0", "disk"));
    const auto lines = heard.wait_for(11);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 7, lines.end()),
              (std::vector<std::string>{"disappeared loop0p1", "disappeared loop0", "appeared loop0",
                                        "appeared loop0p1"}));
    // Read again with nothing changed: the same disk, nothing heard.
    send(block_uevent("change", "/devices/virtual/block/loop0", "loop0", "disk"));
    sys.device_file("sdb", "size", "0");
    send(block_uevent("change", "/devices/" + std::string(kUsbPath) + "/block/sdb", "sdb", "disk"));
    const auto after = heard.wait_for(13);
    ASSERT_GE(after.size(), lines.size());
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(lines.size()), after.end()),
              (std::vector<std::string>{"disappeared sdb1", "disappeared sdb"}));
}

TEST_F(Session, PartitionsLeaveInTheOrderOfTheirNumbers) {
    ASSERT_EQ(start_and_hear_present().size(), 6u);
    // The kernel takes both partitions away; when the first event is read
    // the second partition's folder is still listed but its attributes are
    // already gone.
    sys.remove("sda1");
    std::filesystem::remove(std::filesystem::path(sys.root()) / "class/block/sda2/size");
    send(block_uevent("remove", "/devices/" + std::string(kSataPath) + "/block/sda/sda1", "sda1", "partition"));
    const auto lines = heard.wait_for(8);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
              (std::vector<std::string>{"disappeared sda1", "disappeared sda2"}));
}

TEST_F(Session, FailureToStartIsReported) {
    struct row {
        const char* what;
        std::function<void(diskarb::session_options&)> change;
        int error;
    } rows[] = {
        {"no mount table", [&](auto& o) { o.mountinfo = dir / "nothing"; o.mount_change_fd = -1; }, ENOENT},
        {"a closed uevent source", [](auto& o) { o.uevent_fd = 1000; }, EBADF},
        {"a closed mount-change source", [](auto& o) { o.mount_change_fd = 1001; }, EBADF},
    };
    for (const auto& r : rows) {
        diskarb::session_options o = options;
        r.change(o);
        diskarb::session s(o);
        bool heard = false;
        s.register_disk_appeared([&](const ns::Dict&) { heard = true; });
        EXPECT_EQ(s.start(callbacks.queue()), std::error_code(r.error, std::generic_category())) << r.what;
        s.stop();
        EXPECT_FALSE(heard) << r.what;
    }
    diskarb::session s(options);
    ASSERT_FALSE(s.start(callbacks.queue()));
    EXPECT_EQ(s.start(callbacks.queue()), std::error_code(EALREADY, std::generic_category()));
}

TEST_F(Session, StartedAgainItHearsOfEveryDiskAgain) {
    ASSERT_EQ(start_and_hear_present().size(), 6u);
    session->stop();
    sys.remove("sdb");
    ASSERT_FALSE(session->start(callbacks.queue()));
    const auto lines = heard.wait_for(10);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
              (std::vector<std::string>{"appeared loop0", "appeared sda", "appeared sda1", "appeared sda2"}));
    EXPECT_FALSE(session->copy_description("sdb").has_value());
}

// A program that writes a disk through its node (mkfs on a partition) gets
// no word from the kernel: the close after writing makes the session read
// the disk's family again; a reader's close, a write to a volume (its
// tools' business) or to a node of no known disk does not.
TEST_F(Session, AWriterClosingADiskNodeHasItsFamilyReadAgain) {
    const std::string nodes = dir / "dev";
    for (const char* name : {"loop0", "sda", "sda1", "sda2", "sdb", "sdb1", "sdz"})
        velmora_test::writeFile(nodes + "/" + name, "");
    options.dev_root = nodes;
    ASSERT_EQ(start_and_hear_present().size(), 6u);
    const auto close_after = [&](const char* name, int flags) {
        const int fd = ::open((nodes + "/" + name).c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    };

    // The swap area on the stick is made a FAT volume.
    sys.tags("sdb1", {{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0xc"}, {"TYPE", "vfat"},
                      {"USAGE", "filesystem"}, {"LABEL", "STICK"}, {"UUID", "0A0B-0C0D"}});
    close_after("sdb1", O_RDONLY);
    close_after("sdz", O_WRONLY);
    // Nothing read yet: the session heard only a reader and a stranger. The
    // writer's close that follows is the first word of the change.
    EXPECT_EQ(heard.wait_for(7, std::chrono::seconds(1)).size(), 6u);
    close_after("sdb1", O_WRONLY);
    ASSERT_TRUE(heard.wait_for_description("sdb1", [](const ns::Dict& d) {
        return d.string(diskarb::kDADiskDescriptionVolumeKindKey) == std::optional<std::string>("vfat");
    }));
    const ns::Dict d = heard.last("sdb1");
    EXPECT_EQ(d.string(diskarb::kDADiskDescriptionVolumeNameKey), "STICK");
    EXPECT_EQ(d.boolean(diskarb::kDADiskDescriptionVolumeMountableKey), true);

    // A new empty partition the kernel announces is watched from then on;
    // a volume (sda2, ext4) is not read again for a writer's close.
    const std::size_t before = heard.count();
    sys.partition("sda", "sda3", "8:3", 3, 1911648, 8000);
    sys.tags("sda3", {{"PART_ENTRY_SCHEME", "gpt"}, {"PART_ENTRY_TYPE", "0fc63daf-8483-4772-8e79-3d69d8477de4"}});
    velmora_test::writeFile(nodes + "/sda3", "");
    send(block_uevent("add", "/devices/" + std::string(kSataPath) + "/block/sda/sda3", "sda3", "partition"));
    ASSERT_TRUE(heard.wait_for_line("appeared sda3", std::chrono::seconds(10), before));
    const std::size_t appeared = heard.count();
    sys.tags("sda2", {{"PART_ENTRY_SCHEME", "gpt"}, {"TYPE", "ext4"}, {"LABEL", "RESIZED"}});
    close_after("sda2", O_WRONLY);
    EXPECT_EQ(heard.wait_for(appeared + 1, std::chrono::seconds(1)).size(), appeared) << "a volume is its tools' business";
    sys.tags("sda3", {{"PART_ENTRY_SCHEME", "gpt"}, {"PART_ENTRY_TYPE", "0fc63daf-8483-4772-8e79-3d69d8477de4"},
                      {"TYPE", "ext4"}, {"USAGE", "filesystem"}, {"LABEL", "NEW"}});
    close_after("sda3", O_WRONLY);
    EXPECT_TRUE(heard.wait_for_description("sda3", [](const ns::Dict& d) {
        return d.string(diskarb::kDADiskDescriptionVolumeNameKey) == std::optional<std::string>("NEW");
    }));
}

TEST_F(Session, StopWaitsForTheCallbackInProgressAndDropsTheRest) {
    diskarb::session s(options);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};
    s.register_disk_appeared([&](const ns::Dict&) {
        if (calls.fetch_add(1) == 0) {
            entered.set_value();
            released.wait();
            finished = true;
        }
    });
    ASSERT_FALSE(s.start(callbacks.queue()));
    entered.get_future().wait();
    auto stopped = std::async(std::launch::async, [&] { s.stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    release.set_value();
    stopped.get();
    EXPECT_TRUE(finished);
    // Five more disks were queued behind the first; none is called now.
    std::promise<void> drained;
    callbacks.queue().async([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(Session, StopFromInsideACallback) {
    diskarb::session s(options);
    std::atomic<int> calls{0};
    s.register_disk_appeared([&](const ns::Dict&) {
        ++calls;
        s.stop();
    });
    ASSERT_FALSE(s.start(callbacks.queue()));
    std::promise<void> drained;
    callbacks.queue().async([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(calls.load(), 1);
}

TEST(DiskTable, DisappearancesComeFirstAndPartitionsBeforeTheirDisk) {
    diskarb::disk_table table;
    const ns::Dict a{{"DAMediaBSDName", "sdc"}}, a1{{"DAMediaBSDName", "sdc1"}}, a2{{"DAMediaBSDName", "sdc2"}};
    auto events = table.update({{"sdc", "sdc", a}, {"sdc1", "sdc", a1}, {"sdc2", "sdc", std::nullopt}});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(table.whole_of("sdc1"), "sdc");
    EXPECT_EQ(table.family("sdc"), (std::vector<std::string>{"sdc", "sdc1"}));
    ns::Dict changed = a;
    changed.set("DAMediaSize", 10);
    events = table.update({{"sdc", "sdc", changed}, {"sdc1", "sdc", std::nullopt}, {"sdc2", "sdc", a2}});
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, diskarb::event_kind::disappeared);
    EXPECT_EQ(events[0].description, a1);
    EXPECT_EQ(events[1].kind, diskarb::event_kind::description_changed);
    EXPECT_EQ(events[1].changed_keys, (ns::Array{"DAMediaSize"}));
    EXPECT_EQ(events[2].kind, diskarb::event_kind::appeared);
    events = table.update({{"sdc", "sdc", std::nullopt}, {"sdc2", "sdc", std::nullopt}});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].description, a2);
    EXPECT_EQ(events[1].description, changed);
    EXPECT_TRUE(table.names().empty());
}

TEST(Uevent, KernelMessagesAreParsedAndOthersRefused) {
    const std::string message =
        nul_ended({"add@/devices/virtual/block/loop0/loop0p1", "ACTION=add",
                   "DEVPATH=/devices/virtual/block/loop0/loop0p1", "SUBSYSTEM=block", "MAJOR=259", "DEVNAME=loop0p1",
                   "DEVTYPE=partition"});
    auto ok = diskarb::parse_uevent(message.data(), message.size());
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->action, "add");
    EXPECT_EQ(ok->devpath, "/devices/virtual/block/loop0/loop0p1");
    EXPECT_EQ(ok->subsystem, "block");
    EXPECT_EQ(ok->devname, "loop0p1");
    EXPECT_EQ(ok->devtype, "partition");
    const std::string refused[] = {nul_ended({"libudev", "\1\2"}), "@/devices/x", "", "no sign at all"};
    for (const auto& m : refused)
        EXPECT_FALSE(diskarb::parse_uevent(m.data(), m.size()).has_value()) << m;
    // A device node in a subfolder of /dev is named by its last element.
    const std::string sub = nul_ended({"change@/devices/x", "SUBSYSTEM=block", "DEVNAME=mapper/../sdq"});
    EXPECT_EQ(diskarb::parse_uevent(sub.data(), sub.size())->devname, "sdq");
}

}  // namespace
