#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/tests/trace_capture.h"
#include "trace/app_log.h"
#include "media/media_controller.h"
#include "media/volume_group.h"
#include "media/tests/media_test_support.h"
#include "platform/iokit/registry.h"
#include "platform/foundation/plist.h"
#include "testing/command.h"
#include "testing/fake_sysfs.h"
#include "testing/fake_tool.h"
#include "testing/files.h"
#include "testing/pipe.h"
#include "testing/scratch_dir.h"
#include "testing/uevent.h"

namespace {

using velmora_test::block_uevent;

constexpr const char* kSataPath = velmora_test::fake_sysfs::sata_path;
constexpr char kUsbPath[] = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";

// What the hooks were called with, from whichever thread, in order.
class HookLog {
public:
    void add(std::string line)
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        changed_.notify_all();
    }
    // Waits (a guard against a hang) until a line starting with prefix has
    // been added `count` times; the lines with that prefix.
    std::vector<std::string> waitFor(const std::string& prefix, std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return withPrefix(prefix).size() >= count; });
        return withPrefix(prefix);
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::vector<std::string> withPrefix(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A fake machine (the fixtures' SATA disk, its ext4 partition mounted, and
// two loop devices), its mount table, stand-ins for the kernel's event
// sources, hooks that log their calls, and a controller over them.
class Controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        sys.sata_disk_with_efi_and_home();
        sys.disk("loop2", "7:2", 8192).block_file("loop/backing_file", "/images/a.img");
        sys.disk("loop10", "7:10", 4096).block_file("loop/backing_file", "/images/b.img");
        velmora_test::writeFile(dir / "home/.keep", "");
        velmora_test::writeFile(dir / "efi/.keep", "");
        writeMounts({});

        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
        kernelEnd = pair[0];
        sessionEnd = pair[1];
        velmora_test::writeFile(dir / "cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda2 ro quiet\n");
        options.sysfsRoot = sys.root();
        options.mountinfo = dir / "mountinfo";
        options.cmdline = dir / "cmdline";
        options.probe = sys.probe();
        options.ueventFd = sessionEnd;
        options.mountChangeFd = mountChanges.read;
        options.clock = probeClock;
        options.hooks.discoverVolumeGroup = [this](const KTMediaRef& m) { hooks.add("group " + m->bsdName()); };
        options.hooks.discoverBackingStore = [this](const KTMediaRef& m) { hooks.add("store " + m->bsdName()); };
        options.hooks.probe = [this](const KTMediaRef& m) { hooks.add("probe " + m->bsdName()); };
        options.hooks.removeAPFSVolumeGroups = [this](const KTMediaRef& m) {
            hooks.add("ungroup " + m->bsdName());
        };
        options.hooks.removePending = [this](const KTMediaRef& m) { hooks.add("unpend " + m->bsdName()); };
        options.hooks.releaseExclusiveClaim = [this](const KTMediaRef& m) {
            // The media has left the table by now.
            hooks.add("unclaim " + m->bsdName() + (controller->mediaWithBSDName(m->bsdName()) ? " listed" : ""));
        };
        disappeared = h.center.addObserver(kKTMediaNotificationDisappeared, nullptr, nullptr,
                                           [this](const ns::Notification& n) {
                                               hooks.add("Disappeared " + n.objectAs<KTMedia>()->bsdName());
                                           });
    }
    void TearDown() override
    {
        controller.reset();
        h.center.removeObserver(disappeared);
        ::close(kernelEnd);
        ::close(sessionEnd);
    }

    // The mount table: the root, the ext4 partition at home, and more.
    void writeMounts(const std::vector<std::string>& more)
    {
        std::string text = "22 1 254:0 / / rw - ext4 /dev/vda rw\n40 22 8:2 / " + (dir / "home") +
                           " rw,relatime - ext4 /dev/sda2 rw\n";
        for (const auto& l : more)
            text += l + "\n";
        velmora_test::writeFile(dir / "mountinfo", text);
    }
    void mountsChanged() { ASSERT_EQ(::write(mountChanges.write, "x", 1), 1); }
    void send(const std::string& message)
    {
        ASSERT_EQ(::send(kernelEnd, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    }

    bool seen(const std::string& line) const
    {
        const auto lines = h.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Starts the controller and runs the main loop until the initial
    // discovery has been announced.
    void startAndDiscover()
    {
        std::error_code ec;
        controller = KTMediaController::create(options, ec);
        ASSERT_TRUE(controller) << ec.message();
        ASSERT_TRUE(h.runUntil([&] { return seen("InitialDiscoveryCompleted"); }));
    }
    // The notifications seen from `from` on, without those named in `skip`
    // and without the lines in `skipLines`.
    std::vector<std::string> linesFrom(std::size_t from, const std::vector<std::string>& skip = {},
                                       const std::vector<std::string>& skipLines = {}) const
    {
        std::vector<std::string> out;
        const auto lines = h.lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            const std::string name = lines[i].substr(0, lines[i].find(' '));
            if (std::find(skip.begin(), skip.end(), name) == skip.end() &&
                std::find(skipLines.begin(), skipLines.end(), lines[i]) == skipLines.end())
                out.push_back(lines[i]);
        }
        return out;
    }
    // Every scan of the mount table reads the file-system information of
    // the volume mounted at home (sda2) anew, which announces it updated.
    const std::vector<std::string> mountedRefresh{"UpdatedInfo sda2"};
    std::vector<std::string> names(const KTMediaList& list) const
    {
        std::vector<std::string> out;
        for (const auto& m : list)
            out.push_back(m->bsdName());
        std::sort(out.begin(), out.end());
        return out;
    }

    velmora_test::ScratchDir dir{"media_controller"};
    velmora_test::fake_sysfs sys{dir / "sys"};
    velmora_test::Pipe mountChanges;
    int kernelEnd = -1;
    int sessionEnd = -1;
    std::shared_ptr<ns::ManualClock> probeClock = ns::ManualClock::create();
    media_test::PosterHarness h;
    HookLog hooks;
    ns::NotificationCenter::ObserverToken disappeared;
    KTMediaControllerOptions options;
    std::shared_ptr<KTMediaController> controller;
};

TEST_F(Controller, InitialDiscoveryIsOneBatchThatBuildsTheTreeBeforeItIsAnnounced)
{
    kt_test::trace_capture capture;
    startAndDiscover();

    // Every media appears (disks before their partitions), the mounted
    // volume is recorded, and only then is the discovery announced.
    EXPECT_EQ(linesFrom(0, {"ChildChange"}),
              (std::vector<std::string>{"Appeared loop10", "Appeared loop2", "Appeared sda", "Appeared sda1",
                                        "Appeared sda2", "Mounted sda2", "InitialDiscoveryCompleted"}));
    EXPECT_EQ(names(controller->media()), (std::vector<std::string>{"loop10", "loop2", "sda", "sda1", "sda2"}));
    EXPECT_EQ(names(controller->rootMedia()), (std::vector<std::string>{"loop10", "loop2", "sda"}));
    auto sda = controller->mediaWithBSDName("sda");
    ASSERT_TRUE(sda);
    EXPECT_EQ(sda->children(),
              (KTMediaList{controller->mediaWithBSDName("sda1"), controller->mediaWithBSDName("sda2")}));
    EXPECT_EQ(controller->mediaWithBSDName("sda1")->parent(), sda);
    EXPECT_EQ(sda->size(), std::uint64_t{2000000} * 512);
    EXPECT_TRUE(sda->isWholeDisk());
    EXPECT_TRUE(sda->isSolidState());
    EXPECT_EQ(sda->transportBus(), 0x4000u);  // SATA
    EXPECT_EQ(controller->mediaWithBSDName("loop2")->transportType(), 4u);  // a file

    auto sda2 = controller->mediaWithBSDName("sda2");
    EXPECT_TRUE(sda2->isMounted());
    EXPECT_EQ(sda2->mountPoint(), dir / "home");
    EXPECT_EQ(controller->mediaMountedAtPath(dir / "home"), sda2);
    EXPECT_FALSE(controller->mediaWithBSDName("sda1")->isMounted());

    // The media of the batch go on to volume groups in batch order, and to
    // their probes in the text order of their names (loop10 before loop2).
    EXPECT_EQ(hooks.waitFor("group ", 5), (std::vector<std::string>{"group loop10", "group loop2", "group sda",
                                                                      "group sda1", "group sda2"}));
    EXPECT_EQ(hooks.waitFor("probe ", 5), (std::vector<std::string>{"probe loop10", "probe loop2", "probe sda",
                                                                      "probe sda1", "probe sda2"}));
    auto stores = hooks.waitFor("store ", 5);
    std::sort(stores.begin(), stores.end());
    EXPECT_EQ(stores, (std::vector<std::string>{"store loop10", "store loop2", "store sda", "store sda1",
                                                "store sda2"}));

    // One discovery batch in its trace group with the mount scan inside it;
    // then the mounted volume present at start has its mount state read again.
    controller->waitForProcessor();
    std::vector<std::string> groups;
    for (const auto& r : capture.records(2))
        groups.push_back(std::to_string(r.event) + " " + (r.texts.empty() ? "" : r.texts[0]));
    EXPECT_EQ(groups, (std::vector<std::string>{"1 ktmedia.updateMedia", "1 ktmedia.updateMountStatus",
                                                "2 ktmedia.updateMountStatus", "2 ktmedia.updateMedia",
                                                "1 ktmedia.updateMountStatus", "2 ktmedia.updateMountStatus"}));
    EXPECT_EQ(linesFrom(0, {"ChildChange", "Appeared"}),
              (std::vector<std::string>{"Mounted sda2", "InitialDiscoveryCompleted"}));
}

// The logical volumes of one LVM volume group (root and home on sda2) are
// volumes each of its own: neither joins a volume group of the model, each
// is a logical volume resting on the physical volume and listed below its
// disk, and a volume that goes leaves the other listed.
TEST_F(Controller, LogicalVolumesOfOneLVMGroupAreListedEachOnItsOwnBelowTheirDisk)
{
    options.hooks.discoverVolumeGroup = nullptr;
    options.hooks.removeAPFSVolumeGroups = nullptr;
    options.hooks.discoverBackingStore = nullptr;
    options.useVolumeGroups = true;
    // dm-0 and dm-1 come before their physical volume in the batch.
    const std::string vg = "Xq1f3aB2c3D4e5F6g7H8i9J0k1L2m3N4";
    sys.disk("dm-0", "253:0", 4096).block_file("dm/uuid", "LVM-" + vg + std::string(32, 'a'));
    sys.disk("dm-1", "253:1", 4096).block_file("dm/uuid", "LVM-" + vg + std::string(32, 'b'));
    sys.holder("sda2", "dm-0");
    sys.holder("sda2", "dm-1");
    sys.tags("sda2", {{"PART_ENTRY_SCHEME", "gpt"},
                      {"PART_ENTRY_TYPE", "e6d6d379-f507-44c2-a23c-238f2a3df928"},
                      {"TYPE", "LVM2_member"}});
    startAndDiscover();
    controller->waitForProcessor();

    auto root = controller->mediaWithBSDName("dm-0");
    auto home = controller->mediaWithBSDName("dm-1");
    auto sda = controller->mediaWithBSDName("sda");
    auto pv = controller->mediaWithBSDName("sda2");
    ASSERT_TRUE(root && home && sda && pv);
    EXPECT_EQ(controller->volumeGroups()->volumeGroupCount(), 0u);
    for (const auto& lv : {root, home}) {
        SCOPED_TRACE(lv->bsdName());
        EXPECT_EQ(lv->getVolumeGroup(), nullptr);
        EXPECT_FALSE(lv->volumeGroupMember());
        EXPECT_TRUE(lv->isLogicalVolume());
        EXPECT_EQ(lv->valueForKey(kKTMediaCoreStorageLVGKey).stringValue(), "Xq1f3a-B2c3-D4e5-F6g7-H8i9-J0k1-L2m3N4");
        ASSERT_TRUE(h.runUntil([&] { return lv->snapshot().e_backingStore.has_value(); }));
        EXPECT_EQ(lv->physicalBackingStore(), KTMediaList{pv});
        EXPECT_EQ(lv->volumeProxy(), lv);
    }
    EXPECT_EQ(names(pv->logicalVolumes()), (std::vector<std::string>{"dm-0", "dm-1"}));
    EXPECT_EQ(names(sda->groupedDescendants()), (std::vector<std::string>{"dm-0", "dm-1", "sda1", "sda2"}));
    EXPECT_NE(root->persistentID(), home->persistentID());

    sys.remove("dm-0");
    send(block_uevent("remove", "/devices/virtual/block/dm-0", "dm-0", "disk"));
    ASSERT_TRUE(h.runUntil([&] { return seen("Disappeared dm-0"); }));
    EXPECT_EQ(names(sda->groupedDescendants()), (std::vector<std::string>{"dm-1", "sda1", "sda2"}));
    EXPECT_EQ(controller->mediaWithBSDName("dm-1"), home);
}

TEST_F(Controller, DisksThatComeAndGoAreAddedToAndTakenFromTheTreeInOrder)
{
    startAndDiscover();
    const std::size_t before = h.seen.size();
    const std::size_t mediaBefore = controller->mediaCount();

    sys.disk("sdb", "8:16", 60000000, kUsbPath).device_file("model", "Stick").removable();
    sys.partition("sdb", "sdb1", "8:17", 1, 32, 59999968);
    sys.tags("sdb", {{"PTTYPE", "dos"}});
    sys.tags("sdb1", {{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0xc"}, {"TYPE", "vfat"}});
    send(block_uevent("add", "/devices/" + std::string(kUsbPath) + "/block/sdb", "sdb", "disk"));
    ASSERT_TRUE(h.runUntil([&] { return seen("Appeared sdb1"); }));
    EXPECT_EQ(linesFrom(before), (std::vector<std::string>{"Appeared sdb", "ChildChange sdb", "Appeared sdb1"}));
    auto sdb = controller->mediaWithBSDName("sdb");
    auto sdb1 = controller->mediaWithBSDName("sdb1");
    ASSERT_TRUE(sdb && sdb1);
    EXPECT_EQ(sdb1->parent(), sdb);
    EXPECT_EQ(sdb->children(), KTMediaList{sdb1});
    EXPECT_EQ(sdb->ioTransport(), 0x802u);  // USB, external
    EXPECT_EQ(h.seen[before + 1].userInfo, (ns::Dict{{"add", "sdb1"}}));

    // The kernel takes the partition away, then the disk: one removal batch,
    // the partition first; each media leaves its parent, the table, its
    // groups, its pending requests and its claim before it is announced gone.
    controller->waitForProcessor();
    const std::size_t added = h.seen.size();
    kt_test::trace_capture capture;
    sys.remove("sdb");
    send(block_uevent("remove", "/devices/" + std::string(kUsbPath) + "/block/sdb/sdb1", "sdb1", "partition"));
    send(block_uevent("remove", "/devices/" + std::string(kUsbPath) + "/block/sdb", "sdb", "disk"));
    ASSERT_TRUE(h.runUntil([&] { return seen("Disappeared sdb"); }));
    // The announcement may reach this thread before the processor has
    // written the batch's last trace records.
    controller->waitForProcessor();
    EXPECT_EQ(linesFrom(added),
              (std::vector<std::string>{"ChildChange sdb", "Disappeared sdb1", "Disappeared sdb"}));
    EXPECT_EQ(h.seen[added].userInfo, (ns::Dict{{"remove", "sdb1"}}));
    EXPECT_FALSE(controller->mediaWithBSDName("sdb"));
    EXPECT_FALSE(controller->mediaWithBSDName("sdb1"));
    EXPECT_EQ(controller->mediaCount(), mediaBefore);
    EXPECT_TRUE(sdb->children().empty());

    // Per media, in this order; a burst that reaches the controller in two
    // parts makes two batches, so only each media's own order is fixed.
    const auto log = hooks.lines();
    auto at = [&](const std::string& line) {
        return std::find(log.begin(), log.end(), line) - log.begin();
    };
    for (const std::string name : {"sdb1", "sdb"}) {
        SCOPED_TRACE(name);
        ASSERT_LT(at("ungroup " + name), at("unpend " + name));
        ASSERT_LT(at("unpend " + name), at("unclaim " + name));
        ASSERT_LT(at("unclaim " + name), at("Disappeared " + name));
        ASSERT_LT(at("Disappeared " + name), static_cast<std::ptrdiff_t>(log.size()));
    }
    EXPECT_LT(at("unclaim sdb1"), at("unclaim sdb"));
    std::vector<std::string> records;
    int open = 0;
    for (const auto& r : capture.records()) {
        if (r.subsystem == 2 && !r.texts.empty() && r.texts[0] == "ktmedia.removeMedia") {
            open += r.event == 1 ? 1 : -1;
            ASSERT_TRUE(open == 0 || open == 1);
        } else if (r.format == "Media '%@' removed") {
            EXPECT_EQ(open, 1) << "inside a removal batch";
            records.push_back(r.texts.empty() ? "" : r.texts[0].substr(0, r.texts[0].find(',')));
        }
    }
    EXPECT_EQ(open, 0);
    EXPECT_EQ(records, (std::vector<std::string>{"<sdb1", "<sdb"}))
        << "a media is named by its description, \"<name, address>\"";

    // A removal of a name the table does not hold changes nothing.
    const std::size_t gone = h.seen.size();
    controller->removeDevice("sdq");
    controller->removeMedia({ns::Dict{{"BSD Name", "sdb"}}});
    h.drain();
    EXPECT_EQ(h.seen.size(), gone);
    EXPECT_EQ(controller->mediaCount(), mediaBefore);
}

TEST_F(Controller, ARefreshedMediaIsAnnouncedOnceAfterABurstAndProbedHalfASecondLater)
{
    startAndDiscover();
    hooks.waitFor("probe ", 5);
    const std::size_t before = h.seen.size();

    // Two changes of the partition's size within 0.2 s: each refreshes the
    // media that is there; one notice follows, 0.2 s after the second.
    sys.device_file("sda1", "size", "409000");
    send(block_uevent("change", "/devices/" + std::string(kSataPath) + "/block/sda/sda1", "sda1", "partition"));
    hooks.waitFor("group sda1", 2);
    controller->waitForProcessor();
    h.drain();
    h.advance(std::chrono::milliseconds(100));
    sys.device_file("sda1", "size", "408000");
    send(block_uevent("change", "/devices/" + std::string(kSataPath) + "/block/sda/sda1", "sda1", "partition"));
    hooks.waitFor("group sda1", 3);
    controller->waitForProcessor();
    h.drain();
    h.advance(std::chrono::milliseconds(150));  // the first would have come by now
    EXPECT_EQ(linesFrom(before, {}, mountedRefresh), std::vector<std::string>{});
    h.advance(std::chrono::milliseconds(50));
    EXPECT_EQ(linesFrom(before, {}, mountedRefresh), std::vector<std::string>{"UpdatedInfo sda1"});
    auto sda1 = controller->mediaWithBSDName("sda1");
    EXPECT_EQ(sda1->size(), std::uint64_t{408000} * 512);
    EXPECT_EQ(sda1->parent(), controller->mediaWithBSDName("sda"));
    EXPECT_EQ(controller->mediaCount(), 5u);

    // The refreshed media's probe waits half a second on the controller's clock.
    EXPECT_EQ(hooks.waitFor("probe ", 5).size(), 5u);
    probeClock->advance(std::chrono::milliseconds(500));
    EXPECT_EQ(hooks.waitFor("probe ", 7),
              (std::vector<std::string>{"probe loop10", "probe loop2", "probe sda", "probe sda1", "probe sda2",
                                        "probe sda1", "probe sda1"}));
}

// Without a probe hook the controller runs each media's own probe: the
// probe tool is started for the loop devices (attached images have a
// device to read), the disk and its partitions, in name order; what the
// tool prints is stored on the media.
TEST_F(Controller, WithoutAProbeHookEachMediaRunsTheProbeTool)
{
    options.hooks.probe = nullptr;
    const std::string runs = dir / "probe-runs";
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dict{{"fstype", 1}, {"uuid", "PROBED-UUID"}}),
                                            dir / "probe.plist", ns::PropertyListFormat::XML));
    const std::string previous = KTMedia::probeToolPath();
    KTMedia::setProbeToolPath(velmora_test::fake_tool(
        dir, "vlprobe", "echo \"$1\" >> '" + runs + "'\ncat '" + (dir / "probe.plist") + "'"));
    startAndDiscover();
    auto read = [&] {
        try {
            return velmora_test::readFile(runs);
        } catch (...) {
            return std::string();
        }
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read().find("sda2\n") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KTMedia::setProbeToolPath(previous);
    const std::string text = read();
    EXPECT_LT(text.find("loop10\n"), text.find("loop2\n")) << text;
    EXPECT_LT(text.find("loop2\n"), text.find("sda\n")) << text;
    EXPECT_LT(text.find("sda\n"), text.find("sda2\n")) << text;
    ASSERT_NE(text.find("sda2\n"), std::string::npos) << text;
    EXPECT_TRUE(h.runUntil([&] { return controller->mediaWithBSDName("sda2")->snapshot().e_uuid == "PROBED-UUID"; }));
}

TEST_F(Controller, MountsAndUnmountsOfTheMountTableAreRecordedOnTheMedia)
{
    startAndDiscover();
    auto sda1 = controller->mediaWithBSDName("sda1");
    ASSERT_TRUE(sda1);
    const std::size_t before = h.seen.size();

    writeMounts({"41 22 8:1 / " + (dir / "efi") + " ro,relatime - vfat /dev/sda1 ro"});
    mountsChanged();
    ASSERT_TRUE(h.runUntil([&] { return seen("Mounted sda1"); }));
    EXPECT_TRUE(sda1->isMounted());
    EXPECT_EQ(sda1->mountPoint(), dir / "efi");
    EXPECT_FALSE(sda1->isWritable());
    EXPECT_EQ(controller->mediaMountedAtPath(dir / "efi"), sda1);
    EXPECT_NE(sda1->fsBlockSize(), 0u);

    writeMounts({});
    mountsChanged();
    ASSERT_TRUE(h.runUntil([&] { return seen("Unmounted sda1"); }));
    EXPECT_FALSE(sda1->isMounted());
    EXPECT_EQ(sda1->mountPoint(), "");
    EXPECT_EQ(linesFrom(before), (std::vector<std::string>{"Mounted sda1", "Unmounted sda1"}));
    EXPECT_TRUE(controller->mediaWithBSDName("sda2")->isMounted());

    // An unmount of what is not mounted, or of a name nobody knows, is no record.
    EXPECT_FALSE(controller->volumeDidUnmount("sda1"));
    EXPECT_FALSE(controller->volumeDidUnmount("sdq"));
}

// The controller records mounts from readings of its own (after a batch of
// device events, after a request), which the session's descriptions may
// never show: a mount and its unmount can both fall inside one burst of
// device events. The unmount is recorded all the same once the mount table
// changes.
TEST_F(Controller, AMountTheSessionNeverSawIsRecordedUnmountedWhenTheTableChanges)
{
    startAndDiscover();
    auto sda1 = controller->mediaWithBSDName("sda1");
    ASSERT_TRUE(sda1);
    const std::size_t before = h.seen.size();

    // Mounted while another disk comes: the controller reads the table
    // after that disk's batch, the session is not told of the mount.
    writeMounts({"41 22 8:1 / " + (dir / "efi") + " rw,relatime - vfat /dev/sda1 rw"});
    sys.disk("loop3", "7:3", 4096).block_file("loop/backing_file", "/images/c.img");
    send(block_uevent("add", "/devices/virtual/block/loop3", "loop3", "disk"));
    ASSERT_TRUE(h.runUntil([&] { return seen("Mounted sda1"); }));

    // Unmounted; the session's reading of the table changes no description.
    writeMounts({});
    mountsChanged();
    ASSERT_TRUE(h.runUntil([&] { return seen("Unmounted sda1"); }));
    EXPECT_FALSE(sda1->isMounted());
    // What was heard of the volume (the new disk's appearance may come
    // before or after its mount).
    std::vector<std::string> ofVolume;
    for (const auto& line : linesFrom(before))
        if (line.size() > 5 && line.compare(line.size() - 5, 5, " sda1") == 0) ofVolume.push_back(line);
    EXPECT_EQ(ofVolume, (std::vector<std::string>{"Mounted sda1", "Unmounted sda1"}));
    // A change of the table that leaves a volume mounted keeps it so.
    EXPECT_TRUE(controller->mediaWithBSDName("sda2")->isMounted());
}

TEST_F(Controller, AVolumeRenamedIsAnnouncedExceptInASingleUserBoot)
{
    struct Case {
        const char* cmdline;
        std::vector<std::string> expected;
    } cases[] = {
        {"root=/dev/sda2 ro quiet", {"Renamed sda1", "UpdatedInfo sda1"}},
        {"root=/dev/sda2 ro single", {"UpdatedInfo sda1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        velmora_test::writeFile(dir / "cmdline", c.cmdline);
        startAndDiscover();
        const std::size_t before = h.seen.size();
        // One kernel event that changes both the label and the size: the
        // rename comes from the label, the refresh from the size.
        sys.efi_volume("BOOT");
        sys.device_file("sda1", "size", "409500");
        send(block_uevent("change", "/devices/" + std::string(kSataPath) + "/block/sda/sda1", "sda1", "partition"));
        ASSERT_TRUE(h.runUntil([&] {
            h.advance(std::chrono::milliseconds(200));
            return seen("UpdatedInfo sda1");
        }));
        EXPECT_EQ(linesFrom(before, {}, mountedRefresh), c.expected);
        controller.reset();
        sys.efi_volume("EFI");
        sys.device_file("sda1", "size", "409600");
        h.seen.clear();
    }
}

TEST_F(Controller, AnEventSourceThatCannotBeStartedIsTheCallersError)
{
    // A descriptor number far above those in use: none that the controller
    // opens can take it.
    const int closed = 1000;
    ASSERT_LT(::fcntl(closed, F_GETFD), 0);
    struct Case {
        const char* what;
        std::function<void(KTMediaControllerOptions&)> spoil;
        std::errc expected;
    } cases[] = {
        {"uevent source closed", [&](KTMediaControllerOptions& o) { o.ueventFd = closed; },
         std::errc::bad_file_descriptor},
        {"mount-change source closed", [&](KTMediaControllerOptions& o) { o.mountChangeFd = closed; },
         std::errc::bad_file_descriptor},
        {"no mount table", [&](KTMediaControllerOptions& o) { o.mountinfo = dir / "missing"; },
         std::errc::no_such_file_or_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KTMediaControllerOptions spoilt = options;
        c.spoil(spoilt);
        std::error_code ec;
        EXPECT_FALSE(KTMediaController::create(spoilt, ec));
        EXPECT_TRUE(ec == c.expected) << ec.message();
    }
    h.drain();
    EXPECT_TRUE(h.seen.empty());
}

TEST_F(Controller, TheProcessControllerIsPublishedOnlyWhenStartedAndIsTheSameForEveryCaller)
{
    // The process's controller lives as long as the process: it gets event
    // sources of its own that nothing else reuses.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    velmora_test::Pipe* changes = new velmora_test::Pipe;
    KTMediaControllerOptions own = options;
    own.ueventFd = pair[1];
    own.mountChangeFd = changes->read;
    own.hooks = {};

    KTMediaControllerOptions broken = own;
    broken.mountinfo = dir / "missing";
    if (!KTMediaController::setSharedOptions(broken))
        GTEST_SKIP() << "the process's controller exists already (made by an earlier run of this test)";
    std::error_code ec;
    EXPECT_FALSE(KTMediaController::mediaController(&ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(KTMediaController::mediaProvider(&ec));

    ASSERT_TRUE(KTMediaController::setSharedOptions(own));
    std::shared_ptr<KTMediaController> fromThreads[4];
    std::vector<std::thread> threads;
    for (auto& slot : fromThreads)
        threads.emplace_back([&slot] { slot = KTMediaController::mediaController(); });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(fromThreads[0]);
    for (const auto& c : fromThreads)
        EXPECT_EQ(c, fromThreads[0]);
    EXPECT_EQ(KTMediaController::mediaProvider(), std::static_pointer_cast<KTMediaProvider>(fromThreads[0]));
    EXPECT_FALSE(KTMediaController::setSharedOptions(own));
    ASSERT_TRUE(h.runUntil([&] { return seen("InitialDiscoveryCompleted"); }));
    EXPECT_EQ(fromThreads[0]->mediaCount(), 5u);
    // Volume UUIDs come from its disk descriptions now; the tests that run
    // after this one in the same process read their media without it.
    EXPECT_EQ(fromThreads[0]->mediaWithBSDName("sda2")->uuidString(), "3E6BE9DE-8139-11D1-9106-A43F08D823A6");
    KTMedia::setUUIDLookup({});
}

TEST_F(Controller, QueriesAndRegistryWalksAnswerFromTheTableAndTheRegistry)
{
    startAndDiscover();
    auto sda = controller->mediaWithBSDName("sda");
    auto sda1 = controller->mediaWithBSDName("sda1");
    EXPECT_EQ(names(controller->mediaWithIOTransportBus(0x4000)), (std::vector<std::string>{"sda", "sda1", "sda2"}));
    EXPECT_EQ(controller->mediaCount(), 5u);
    // sda2 is the one mounted ext4 volume.
    EXPECT_EQ(controller->mediaWithFSType(controller->mediaWithBSDName("sda2")->fsType()),
              KTMediaList{controller->mediaWithBSDName("sda2")});
    const std::string report = controller->diagnosticInformation();
    EXPECT_EQ(report.rfind("== KTMC STATE ==\n", 0), 0u);
    EXPECT_NE(report.find("'" + sda1->description() + "'"), std::string::npos);

    // Above a partition: its disk's media, the disk's driver and its device.
    struct Walk {
        std::vector<std::string> seen;
        std::size_t stopAfter = 100;
        KTMediaController::ServiceBlock block()
        {
            return [this](const KTMediaRef& m, const KTMediaServiceEntry& e) {
                seen.push_back(m->bsdName() + ":" + e.className + ":" +
                               e.properties.string("BSD Name").value_or(""));
                return seen.size() < stopAfter;
            };
        }
    };
    Walk up;
    controller->enumerateParentsOfMedia(sda1, up.block());
    EXPECT_EQ(up.seen, (std::vector<std::string>{"sda1:IOMedia:sda", "sda1:IOBlockStorageDriver:",
                                                 "sda1:IOBlockStorageDevice:"}));
    Walk upOnce{{}, 1};
    controller->enumerateParentsOfMedia(sda1, upOnce.block());
    EXPECT_EQ(upOnce.seen.size(), 1u);

    // Below a whole disk lie the media of its partitions, and nothing below them.
    Walk down;
    controller->enumerateMedia(KTMediaList{sda, sda1}, "IOMedia", down.block());
    EXPECT_EQ(down.seen, (std::vector<std::string>{"sda:IOMedia:sda1", "sda:IOMedia:sda2"}));
    Walk downOnce{{}, 1};
    controller->enumerateMedia(std::nullopt, "IOMedia", downOnce.block());
    EXPECT_EQ(downOnce.seen.size(), 1u);
    Walk devices;
    controller->enumerateMedia(std::nullopt, "IOBlockStorageDevice", devices.block());
    EXPECT_TRUE(devices.seen.empty());

    // A registry entry without a name makes no media; one the registry does
    // not have is not made either.
    const std::size_t before = h.seen.size();
    auto path = controller->servicePath("sda2");
    ASSERT_TRUE(path);
    EXPECT_FALSE(controller->createMediaWithService(*path, ns::Dict{{"Size", std::uint64_t{1}}}));
    controller->updateMedia({ns::Dict{{"BSD Name", "sdq"}}});
    h.drain();
    EXPECT_EQ(linesFrom(before), std::vector<std::string>{"CreationFailed"});
    EXPECT_FALSE(controller->servicePath("sdq"));
    EXPECT_FALSE(controller->mediaWithBSDName("sdq"));
}

TEST_F(Controller, MountApprovalRefusesDeniedNamesAndTheirDisksAndAsksTheDelegate)
{
    startAndDiscover();
    EXPECT_EQ(KTMediaController::mountApprovalSupport(), std::errc::not_supported);

    struct Delegate : KTMediaControllerDelegate {
        std::vector<std::string> refused;
        std::vector<KTMediaRef> asked;
        bool allowMediaToMount(const KTMediaRef& m) override
        {
            asked.push_back(m);
            return std::find(refused.begin(), refused.end(), m->bsdName()) == refused.end();
        }
    };
    auto delegate = std::make_shared<Delegate>();
    struct Case {
        const char* name;
        std::vector<std::string> denied;  // names whose mounting is refused
        std::vector<std::string> refusedByDelegate;
        bool withDelegate;
        bool allowed;
    } cases[] = {
        {"", {"sda"}, {}, true, true},
        {"sda1", {}, {}, false, true},
        {"sda1", {"sda"}, {}, true, false},
        {"sda2", {"sda1"}, {}, true, true},
        {"sda1", {"sda1"}, {}, true, false},
        {"sda2", {}, {"sda2"}, true, false},
        {"sda2", {}, {"sda2"}, false, true},
        {"sdz1", {}, {"sdz1"}, true, false},
        {"sdz1", {}, {}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.withDelegate ? " with delegate" : " without delegate"));
        for (const auto& d : c.denied)
            controller->mediaWithBSDName(d)->setMountAllowed(false);
        delegate->refused = c.refusedByDelegate;
        delegate->asked.clear();
        controller->setDelegate(c.withDelegate ? delegate : nullptr);
        EXPECT_EQ(controller->approveMount(c.name), c.allowed);
        for (const auto& d : c.denied)
            controller->mediaWithBSDName(d)->setMountAllowed(true);
    }
    EXPECT_TRUE(controller->table()->deniedMounts().empty());

    // The delegate is asked about the table's own media, or a new one for a
    // name the table does not know.
    delegate->asked.clear();
    controller->setDelegate(delegate);
    controller->approveMount("sda2");
    controller->approveMount("sdz1");
    ASSERT_EQ(delegate->asked.size(), 2u);
    EXPECT_EQ(delegate->asked[0], controller->mediaWithBSDName("sda2"));
    EXPECT_EQ(delegate->asked[1]->bsdName(), "sdz1");
    EXPECT_FALSE(controller->mediaWithBSDName("sdz1"));
    EXPECT_EQ(controller->delegate(), delegate);
}

// Makes the manual clock the process default for the life of the guard.
struct ProcessClock {
    explicit ProcessClock(std::shared_ptr<ns::Clock> clock) { ns::Clock::setProcessDefault(std::move(clock)); }
    ~ProcessClock() { ns::Clock::setProcessDefault(nullptr); }
};

TEST_F(Controller, IOStatisticsComeFromTheDisksDriverEntryAndAreReadAtMostOnceASecond)
{
    // sysfs stat: read I/Os, merges, sectors, ms, then the same for writes.
    velmora_test::fake_sysfs::disk_ref(sys, "sda").block_file("stat", "  120 4 2400 35 60 2 800 17 0 0 0\n");
    velmora_test::fake_sysfs::disk_ref(sys, "loop2").block_file("stat", "7 0 56 1 0 0 0 0 0 0 0\n");
    auto clock = ns::ManualClock::create();
    ProcessClock installed(clock);
    startAndDiscover();
    const auto wall = [&] {
        return ns::Date::fromUnixTime(std::chrono::duration<double>(clock->wallNow().time_since_epoch()).count());
    };

    // The system's boot time, from procps as the independent reader.
    const std::string booted =
        velmora_test::trimmed(velmora_test::command_output("date -d \"$(uptime -s)\" +%s 2>/dev/null"));
    ASSERT_FALSE(booted.empty()) << "uptime -s and date are needed";
    const double bootSeconds = std::stod(booted);

    struct Case {
        std::string media;
        std::uint64_t readOperations;
        std::uint64_t readBytes;
        std::uint64_t writeTimeNs;
        bool attachedAtBoot;  // not ejectable
    };
    const Case cases[] = {
        {"sda", 120, 2400 * 512, 17000000, true},
        {"sda1", 120, 2400 * 512, 17000000, true},  // a partition: its disk's counters
        {"loop2", 7, 56 * 512, 0, false},           // a loop device is ejectable
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.media);
        auto media = controller->mediaWithBSDName(c.media);
        ASSERT_TRUE(media);
        auto stats = media->ioStatistics();
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->uint64("Operations (Read)"), c.readOperations);
        EXPECT_EQ(stats->uint64("Bytes (Read)"), c.readBytes);
        EXPECT_EQ(stats->uint64("Total Time (Write)"), c.writeTimeNs);
        EXPECT_EQ(stats->date("__cdate"), wall().addingTimeInterval(1.0));
        EXPECT_EQ(media->valueForKey("Statistics").dict(), stats) << "kept in the value store";
        auto attached = stats->date("KTMediaTimeAttached");
        ASSERT_EQ(attached.has_value(), c.attachedAtBoot);
        if (attached) {
            EXPECT_NEAR(attached->timeIntervalSinceReferenceDate(),
                        ns::Date::fromUnixTime(bootSeconds).timeIntervalSinceReferenceDate(), 1.0);
        }
    }

    // Within the second the cached counters answer; after it, the new ones.
    auto sda = controller->mediaWithBSDName("sda");
    velmora_test::fake_sysfs::disk_ref(sys, "sda").block_file("stat", "  500 4 2400 35 60 2 800 17 0 0 0\n");
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_EQ(sda->ioStatistics()->uint64("Operations (Read)"), 120u);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(sda->ioStatistics()->uint64("Operations (Read)"), 500u);
    // sda1 read its own copy a second ago: it is stale now too.
    EXPECT_EQ(controller->mediaWithBSDName("sda1")->ioStatistics()->uint64("Operations (Read)"), 500u);

    // A media the registry does not know has none.
    auto ghost = KTMedia::initWithDeviceName("sdz", controller);
    EXPECT_FALSE(ghost->ioStatistics());
    // Nor has one whose provider keeps no registry.
    auto loose = KTMedia::initWithDeviceName("sda", h.table);
    EXPECT_FALSE(loose->ioStatistics());
}

TEST_F(Controller, ResourcesAreFoundInTheBundleOfTheDiskModel)
{
    const std::string bundle = dir / "Velmora.app";
    auto info = ns::dataFromPropertyList(ns::Dict{{"CFBundleIdentifier", "com.kestrunelabs.Velmora"}},
                                         ns::PropertyListFormat::XML);
    ASSERT_TRUE(info);
    velmora_test::writeFile(bundle + "/Contents/Info.plist", std::string(info->view()));
    velmora_test::writeFile(bundle + "/Contents/Resources/Removable.icns", "icns");
    velmora_test::writeFile(dir / "Plain/Resources/Removable.icns", "icns");
    options.bundle = ns::Bundle::bundleWithPath(bundle);
    startAndDiscover();
    EXPECT_EQ(controller->bundleIdentifier(), "com.kestrunelabs.Velmora");
    EXPECT_EQ(controller->pathForResource("Removable.icns"), bundle + "/Contents/Resources/Removable.icns");
    EXPECT_EQ(controller->pathForResource("Internal.icns"), std::nullopt);

    // A bundle without identifier cannot be found by it: nothing, traced.
    controller.reset();
    options.bundle = ns::Bundle::bundleWithPath(dir / "Plain");
    startAndDiscover();
    kt_test::trace_capture capture;
    EXPECT_EQ(controller->bundleIdentifier(), "");
    EXPECT_EQ(controller->pathForResource("Removable.icns"), std::nullopt);
    // The controller's own threads may trace discovery meanwhile: only the
    // bundle records count.
    std::vector<kt_test::trace_record> records;
    for (const auto& r : capture.records(KT::trace::subsystems::diskm))
        if (r.format.find("bundle") != std::string::npos) records.push_back(r);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 2);
    EXPECT_EQ(records[0].format, "KTMedia: Could not find bundle!");
}

TEST_F(Controller, TheStateReportGoesToTheApplicationLogAtTheInfoLevel)
{
    startAndDiscover();
    kt_test::trace_capture capture;
    controller->dumpState();
    const auto records = capture.records(KT::trace::subsystems::text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 3);
    ASSERT_EQ(records[0].texts.size(), 1u);
    EXPECT_EQ(records[0].texts[0], controller->diagnosticInformation());
    EXPECT_NE(records[0].texts[0].find("== KTMC STATE END =="), std::string::npos);
}

}  // namespace

namespace {

// A disk-request service that records each request and answers only when the
// test says, from a thread of its own (as a service answers).
class FakeRequests : public diskarb::request_client {
public:
    bool knows(const std::string& name) const override { return name.rfind("sd", 0) == 0 || name.rfind("loop", 0) == 0; }
    void mount(const std::string& name, const std::optional<std::string>& path, const std::vector<std::string>& args,
               diskarb::request_done done) override
    {
        std::string line = "mount " + name + (path ? " at " + *path : "");
        for (const auto& a : args)
            line += " " + a;
        record(line, std::move(done));
    }
    void unmount(const std::string& name, std::uint32_t flags, diskarb::request_done done) override
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%#x", flags);
        record("unmount " + name + " " + hex, std::move(done));
    }
    void eject(const std::string& name, diskarb::request_done done) override { record("eject " + name, std::move(done)); }
    void rename(const std::string& name, const std::string& to, diskarb::request_done done) override
    {
        record("rename " + name + " " + to, std::move(done));
    }
    void claim(const std::string& name, diskarb::request_done done) override { record("claim " + name, std::move(done)); }
    void unclaim(const std::string& name) override { record("unclaim " + name, {}); }
    void unlock(const std::string& name, diskarb::secret passphrase, unlock_done done) override
    {
        record("unlock " + name + " with " + std::string(passphrase.data(), passphrase.size()),
               [done, name](const diskarb::dissent& d) { done(d, d.status == 0 ? "dm-7" : ""); });
    }
    void lock(const std::string& name, diskarb::request_done done) override { record("lock " + name, std::move(done)); }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Answers the request of that line, with the service's reason.
    void answer(const std::string& line, std::uint32_t status, const std::string& reason = "refused")
    {
        diskarb::request_done done;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find(lines_.begin(), lines_.end(), line);
            ASSERT_NE(it, lines_.end()) << line;
            done = dones_[static_cast<std::size_t>(it - lines_.begin())];
        }
        std::thread([done, status, reason] { done(diskarb::dissent{status, reason}); }).join();
    }

private:
    void record(std::string line, diskarb::request_done done)
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        dones_.push_back(std::move(done));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<diskarb::request_done> dones_;
};

class ControllerRequests : public Controller {
protected:
    void SetUp() override
    {
        Controller::SetUp();
        sys.disk("sdb", "8:16", 60000000, kUsbPath).device_file("model", "Stick").removable();
        sys.partition("sdb", "sdb1", "8:17", 1, 2048, 40000);
        sys.partition("sdb", "sdb2", "8:18", 2, 43008, 40000);
        sys.tags("sdb", {{"PTTYPE", "dos"}});
        for (const char* part : {"sdb1", "sdb2"})
            sys.tags(part, {{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0xc"}, {"TYPE", "vfat"}});
        options.requests = requests;
    }
    // Runs a request on the main loop (where an unmount waits for its
    // observers) and answers its result.
    int onMain(const std::function<int()>& request)
    {
        int result = -1;
        h.loop->post([&] { result = request(); });
        h.drain();
        return result;
    }
    const media_test::Seen* lastFailure() const
    {
        for (auto it = h.seen.rbegin(); it != h.seen.rend(); ++it)
            if (it->name == kKTMediaNotificationOpFailure)
                return &*it;
        return nullptr;
    }
    std::shared_ptr<FakeRequests> requests = std::make_shared<FakeRequests>();
};

TEST_F(ControllerRequests, AMountIsHandedOnOnceAndEndsWhenTheMountTableShowsIt)
{
    startAndDiscover();
    auto sda1 = controller->mediaWithBSDName("sda1");
    auto loop2 = controller->mediaWithBSDName("loop2");
    ASSERT_TRUE(sda1 && loop2);
    const std::size_t before = h.seen.size();

    // The options' arguments, private first.
    EXPECT_EQ(onMain([&] { return controller->mount(sda1, std::nullopt, 0x3); }), 0);
    EXPECT_EQ(onMain([&] { return controller->mount(loop2, std::nullopt, 0); }), 0);
    EXPECT_EQ(requests->lines(), (std::vector<std::string>{"mount sda1 nobrowse rdonly", "mount loop2"}));
    // While it is pending, neither a mount nor an unmount of it is accepted.
    EXPECT_TRUE(controller->isPendingMount("sda1"));
    EXPECT_EQ(onMain([&] { return controller->mount(sda1, std::nullopt, 0); }), EINPROGRESS);
    EXPECT_EQ(onMain([&] { return controller->unmount(sda1, false, false); }), EINPROGRESS);
    EXPECT_EQ(requests->lines().size(), 2u);

    writeMounts({"41 22 8:1 / " + (dir / "efi") + " ro,relatime - vfat /dev/sda1 ro"});
    requests->answer("mount sda1 nobrowse rdonly", 0);
    ASSERT_TRUE(h.runUntil([&] { return seen("Mounted sda1"); }));
    EXPECT_FALSE(controller->isPendingMount("sda1"));
    EXPECT_EQ(linesFrom(before), (std::vector<std::string>{"ApplicationWillMount sda1", "ApplicationWillMount loop2",
                                                           "Mounted sda1"}));

    // A refusal is reported with the operation's texts and ends the request.
    requests->answer("mount loop2", diskarb::unix_status(EBUSY));
    ASSERT_TRUE(h.runUntil([&] { return lastFailure() != nullptr; }));
    const auto* failure = lastFailure();
    EXPECT_EQ(failure->object, "loop2");
    EXPECT_EQ(failure->userInfo.string(kExtMediaKeyOpFailureID), kKTMediaNotificationMounted);
    EXPECT_EQ(failure->userInfo.string(kExtMediaKeyOpFailureType), "Mount");
    EXPECT_EQ(failure->userInfo.int64(kExtMediaKeyOpFailureError), std::int64_t{0xC010});
    EXPECT_EQ(failure->userInfo.string(kExtMediaKeyOpFailureErrorString), "Device is busy");
    EXPECT_TRUE(failure->userInfo.string(kExtMediaKeyOpFailureMsgString).has_value());
    EXPECT_FALSE(controller->isPendingMount("loop2"));
}

// The failure report of a refused request carries the service's own reason
// beside the operation's generic texts, and no reason when it gave none.
TEST_F(ControllerRequests, ARefusalCarriesTheReasonTheServiceGave)
{
    startAndDiscover();
    auto sda1 = controller->mediaWithBSDName("sda1");
    auto loop2 = controller->mediaWithBSDName("loop2");
    ASSERT_TRUE(sda1 && loop2);
    struct Case {
        const char* what;
        std::function<void()> request;
        std::string line;
        std::string reason;
        const char* failureId;
        const char* type;
    } cases[] = {
        {"rename refused with a reason", [&] { EXPECT_TRUE(controller->renameMedia(sda1, "A Name Too Long")); },
         "rename sda1 A Name Too Long", "the name is longer than vfat allows (11 bytes)", kKTMediaNotificationRenamed,
         "Rename"},
        {"rename refused without one", [&] { EXPECT_TRUE(controller->renameMedia(sda1, "B")); }, "rename sda1 B", "",
         kKTMediaNotificationRenamed, "Rename"},
        {"mount refused with a reason",
         [&] { EXPECT_EQ(onMain([&] { return controller->mount(loop2, std::nullopt, 0); }), 0); },
         "mount loop2", "loop2 holds no file system", kKTMediaNotificationMounted, "Mount"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto failuresBefore = std::count_if(h.seen.begin(), h.seen.end(), [](const media_test::Seen& s) {
            return s.name == kKTMediaNotificationOpFailure;
        });
        c.request();
        requests->answer(c.line, diskarb::unix_status(EINVAL), c.reason);
        ASSERT_TRUE(h.runUntil([&] {
            return std::count_if(h.seen.begin(), h.seen.end(), [](const media_test::Seen& s) {
                       return s.name == kKTMediaNotificationOpFailure;
                   }) == failuresBefore + 1;
        }));
        const auto* failure = lastFailure();
        EXPECT_EQ(failure->userInfo.string(kExtMediaKeyOpFailureID), c.failureId);
        EXPECT_EQ(failure->userInfo.string(kExtMediaKeyOpFailureType), c.type);
        EXPECT_EQ(failure->userInfo.string(kExtMediaKeyOpFailureReason),
                  c.reason.empty() ? std::nullopt : std::optional<std::string>(c.reason));
    }
}

TEST_F(ControllerRequests, AMountNeverAnsweredFailsAfterItsTimeOutAndAMountThatCameFirstDoesNot)
{
    startAndDiscover();
    auto loop2 = controller->mediaWithBSDName("loop2");
    auto sda1 = controller->mediaWithBSDName("sda1");
    EXPECT_EQ(onMain([&] { return controller->mount(loop2, std::nullopt, 0); }), 0);
    EXPECT_EQ(onMain([&] { return controller->mount(sda1, std::nullopt, 0); }), 0);
    writeMounts({"41 22 8:1 / " + (dir / "efi") + " rw,relatime - vfat /dev/sda1 rw"});
    requests->answer("mount sda1", 0);
    ASSERT_TRUE(h.runUntil([&] { return seen("Mounted sda1"); }));

    probeClock->advance(std::chrono::seconds(29));
    controller->waitForProcessor();
    h.drain();
    EXPECT_EQ(lastFailure(), nullptr);
    probeClock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(h.runUntil([&] { return lastFailure() != nullptr; }));
    EXPECT_EQ(lastFailure()->object, "loop2");
    EXPECT_EQ(lastFailure()->userInfo.int64(kExtMediaKeyOpFailureError), std::int64_t{ETIMEDOUT});
    EXPECT_EQ(lastFailure()->userInfo.string(kExtMediaKeyOpFailureErrorString), "Device not ready");
    EXPECT_FALSE(controller->isPendingMount("loop2"));
    // A late refusal of the mount that happened is no failure.
    requests->answer("mount sda1", diskarb::unix_status(EBUSY));
    h.drain();
    EXPECT_EQ(lastFailure()->object, "loop2");
}

TEST_F(ControllerRequests, UnmountWithEjectTargetsTheWholeDiskAndEjectsAfterTheUnmount)
{
    writeMounts({"50 22 8:17 / " + (dir / "efi") + " rw - vfat /dev/sdb1 rw"});
    startAndDiscover();
    auto sdb1 = controller->mediaWithBSDName("sdb1");
    auto sdb2 = controller->mediaWithBSDName("sdb2");
    ASSERT_TRUE(sdb1 && sdb2);
    ASSERT_TRUE(h.runUntil([&] { return sdb1->isMounted(); }));
    ASSERT_TRUE(controller->mediaWithBSDName("sdb")->isEjectable());

    EXPECT_EQ(onMain([&] { return controller->unmount(sdb1, true, true); }), 0);
    EXPECT_EQ(requests->lines(), std::vector<std::string>{"unmount sdb 0x80001"});
    EXPECT_TRUE(seen("ApplicationWillUnmount sdb"));
    // Another partition of the disk being ejected waits too.
    EXPECT_EQ(onMain([&] { return controller->unmount(sdb2, false, true); }), EINPROGRESS);

    writeMounts({});
    mountsChanged();
    requests->answer("unmount sdb 0x80001", 0);
    ASSERT_TRUE(h.runUntil([&] {
        const auto l = requests->lines();
        return l.size() == 2 && l[1] == "eject sdb";
    }));
    controller->waitForProcessor();
    EXPECT_FALSE(controller->isPendingUnmount("sdb"));

    // Nothing mounted and nothing to eject: EINVAL, nothing posted.
    const std::size_t before = h.seen.size();
    ASSERT_TRUE(h.runUntil([&] { return !sdb1->isMounted(); }));
    EXPECT_EQ(onMain([&] { return controller->unmount(sdb2, false, false); }), EINVAL);
    EXPECT_FALSE(controller->isPendingUnmount("sdb2"));
    // A whole disk without a mounted volume is ejected at once.
    EXPECT_EQ(onMain([&] { return controller->unmount(controller->mediaWithBSDName("sdb"), false, true); }), 0);
    EXPECT_EQ(requests->lines().back(), "eject sdb");
    requests->answer("eject sdb", diskarb::unix_status(EBUSY));
    ASSERT_TRUE(h.runUntil([&] { return lastFailure() != nullptr; }));
    EXPECT_EQ(lastFailure()->userInfo.string(kExtMediaKeyOpFailureType), "Eject");
    EXPECT_GE(h.seen.size(), before);
}

// An encrypted volume is unlocked with the passphrase the user gives, and
// the unlocked volume is mounted then; a cancelled unlock ends the request
// quietly, a refused one with the "Not authorized" failure.
TEST_F(ControllerRequests, AnEncryptedVolumeIsUnlockedAndItsUnlockedVolumeMounted)
{
    sys.tags("sdb2", {{"PART_ENTRY_SCHEME", "gpt"}, {"PART_ENTRY_UUID", "0fc63daf-8483-4772-8e79-3d69d8477de4"},
                      {"TYPE", "crypto_LUKS"}, {"UUID", "3f5b4c1e-0000-4000-8000-1234567890ab"}});
    std::vector<std::function<void(std::optional<diskarb::secret>)>> asked;
    std::mutex askedMutex;
    options.passphraseFor = [&](const KTMediaRef& m, std::function<void(std::optional<diskarb::secret>)> answer) {
        std::lock_guard lock(askedMutex);
        EXPECT_EQ(m->bsdName(), "sdb2");
        asked.push_back(std::move(answer));
    };
    startAndDiscover();
    auto sdb2 = controller->mediaWithBSDName("sdb2");
    ASSERT_TRUE(sdb2);
    ASSERT_TRUE(sdb2->isEncrypted());

    // Cancelled: no request, no failure, nothing pending.
    EXPECT_EQ(onMain([&] { return controller->mount(sdb2, std::nullopt, 0x1); }), 0);
    ASSERT_EQ(asked.size(), 1u);
    asked[0](std::nullopt);
    EXPECT_FALSE(controller->isPendingMount("sdb2"));
    EXPECT_TRUE(requests->lines().empty());

    // Given: unlocked, then the unlocked volume is mounted with the options.
    EXPECT_EQ(onMain([&] { return controller->mount(sdb2, std::nullopt, 0x1); }), 0);
    EXPECT_EQ(onMain([&] { return controller->mount(sdb2, std::nullopt, 0x1); }), EINPROGRESS);
    asked[1](diskarb::secret("right"));
    EXPECT_EQ(requests->lines(), std::vector<std::string>{"unlock sdb2 with right"});
    requests->answer("unlock sdb2 with right", 0);
    controller->waitForProcessor();
    EXPECT_EQ(requests->lines().back(), "mount dm-7 rdonly");
    EXPECT_FALSE(controller->isPendingMount("sdb2"));

    // Unlocked, and its unlocked volume mounted meanwhile by another
    // program: the mount table says so, and no second mount is asked for.
    EXPECT_EQ(onMain([&] { return controller->mount(sdb2, std::nullopt, 0); }), 0);
    asked[2](diskarb::secret("again"));
    writeMounts({"60 22 253:7 / /run/media/ann/Secret rw,nosuid - ext4 /dev/dm-7 rw"});
    requests->answer("unlock sdb2 with again", 0);
    controller->waitForProcessor();
    EXPECT_EQ(requests->lines().back(), "unlock sdb2 with again");
    EXPECT_FALSE(controller->isPendingMount("sdb2"));
    EXPECT_EQ(lastFailure(), nullptr);

    // Refused.
    EXPECT_EQ(onMain([&] { return controller->mount(sdb2, std::nullopt, 0); }), 0);
    asked[3](diskarb::secret("wrong"));
    requests->answer("unlock sdb2 with wrong", diskarb::unix_status(EACCES));
    ASSERT_TRUE(h.runUntil([&] { return lastFailure() != nullptr; }));
    EXPECT_EQ(lastFailure()->userInfo.int64(kExtMediaKeyOpFailureError),
              std::int64_t{static_cast<std::int32_t>(diskarb::kNotPrivilegedStatus)});
    EXPECT_EQ(lastFailure()->userInfo.string(kExtMediaKeyOpFailureErrorString), "Not authorized");
    EXPECT_FALSE(controller->isPendingMount("sdb2"));
}

TEST_F(ControllerRequests, ClaimsAreFlaggedWhenGrantedAndReleasedByTheirHolder)
{
    startAndDiscover();
    auto sdb = controller->mediaWithBSDName("sdb");
    ASSERT_TRUE(sdb);
    controller->claimMedia(sdb);
    EXPECT_EQ(requests->lines(), std::vector<std::string>{"claim sdb"});
    EXPECT_FALSE(sdb->claimedByApplication());
    EXPECT_TRUE(controller->releaseClaimForDevice("sdb"));
    requests->answer("claim sdb", 0);
    ASSERT_TRUE(h.runUntil([&] { return seen("ClaimRequestDidComplete sdb"); }));
    EXPECT_TRUE(sdb->claimedByApplication());
    EXPECT_FALSE(controller->releaseClaimForDevice("sdb"));

    controller->releaseClaimOnMedia(sdb);
    EXPECT_FALSE(sdb->claimedByApplication());
    EXPECT_EQ(requests->lines().back(), "unclaim sdb");
    ASSERT_TRUE(h.runUntil([&] { return seen("DidReleaseClaim sdb"); }));

    // A refused claim leaves the flag clear and says why.
    controller->claimMedia(sdb);
    requests->answer("claim sdb", diskarb::kExclusiveAccessStatus);
    ASSERT_TRUE(h.runUntil([&] {
        return std::count_if(h.seen.begin(), h.seen.end(), [](const media_test::Seen& s) {
                   return s.name == kKTMediaNotificationClaimRequestDidComplete;
               }) == 2;
    }));
    EXPECT_EQ(h.seen.back().userInfo.int64(kExtMediaKeyOpFailureError),
              std::int64_t{static_cast<std::int32_t>(diskarb::kExclusiveAccessStatus)});
    EXPECT_FALSE(sdb->claimedByApplication());
}

TEST_F(ControllerRequests, WithoutARequestServiceMountsAreUnsupportedAndClaimsGrantedAtOnce)
{
    options.requests = nullptr;
    startAndDiscover();
    auto sda1 = controller->mediaWithBSDName("sda1");
    EXPECT_EQ(onMain([&] { return controller->mount(sda1, std::nullopt, 0); }), ENOTSUP);
    EXPECT_FALSE(controller->isPendingMount("sda1"));
    EXPECT_EQ(onMain([&] { return controller->unmount(controller->mediaWithBSDName("sda2"), false, false); }), ENOTSUP);
    EXPECT_FALSE(controller->renameMedia(sda1, "New"));
    controller->claimMedia(sda1);
    ASSERT_TRUE(h.runUntil([&] { return seen("ClaimRequestDidComplete sda1"); }));
    EXPECT_EQ(h.seen.back().userInfo.int64(kExtMediaKeyOpFailureError), std::int64_t{0});
    EXPECT_TRUE(sda1->claimedByApplication());
}

// When the request service goes away its answers never come: every pending
// request ends with a failure.
TEST_F(ControllerRequests, PendingRequestsFailWhenTheServiceIsGone)
{
    startAndDiscover();
    auto loop2 = controller->mediaWithBSDName("loop2");
    auto sda2 = controller->mediaWithBSDName("sda2");
    ASSERT_TRUE(h.runUntil([&] { return sda2->isMounted(); }));
    EXPECT_EQ(onMain([&] { return controller->mount(loop2, std::nullopt, 0); }), 0);
    EXPECT_EQ(onMain([&] { return controller->unmount(sda2, false, false); }), 0);
    controller->failAllPending(diskarb::kErrorStatus);
    ASSERT_TRUE(h.runUntil([&] {
        return std::count_if(h.seen.begin(), h.seen.end(), [](const media_test::Seen& s) {
                   return s.name == kKTMediaNotificationOpFailure;
               }) == 2;
    }));
    EXPECT_FALSE(controller->isPendingMount("loop2"));
    EXPECT_FALSE(controller->isPendingUnmount("sda2"));
    EXPECT_EQ(onMain([&] { return controller->mount(loop2, std::nullopt, 0); }), 0);
}

}  // namespace

namespace {

// S.M.A.R.T. answers by disk, from a stand-in for the service; a disk in
// `held` blocks its query until released.
class SMARTAnswers {
public:
    std::int32_t ask(const std::string& name)
    {
        std::unique_lock lock(mutex_);
        asked_.push_back(name);
        changed_.notify_all();
        changed_.wait(lock, [&] { return held_.count(name) == 0; });
        auto it = codes_.find(name);
        return it == codes_.end() ? -1 : it->second;
    }
    void set(const std::string& name, std::int32_t code)
    {
        std::lock_guard lock(mutex_);
        codes_[name] = code;
    }
    void hold(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        held_.insert(name);
    }
    void release(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        held_.erase(name);
        changed_.notify_all();
    }
    // Waits (a guard against a hang) until `name` was asked `count` times.
    bool waitAsked(const std::string& name, std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return static_cast<std::size_t>(std::count(asked_.begin(), asked_.end(), name)) >= count;
        });
    }
    std::size_t timesAsked(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(asked_.begin(), asked_.end(), name));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::int32_t> codes_;
    std::set<std::string> held_;
    std::vector<std::string> asked_;
};

class ControllerSMART : public Controller {
protected:
    void SetUp() override
    {
        Controller::SetUp();
        answers.set("sda", 24);
        answers.set("loop2", 0);
        answers.set("loop10", -2);
        options.smartQuery = [this](const std::string& name) { return answers.ask(name); };
    }
    std::vector<std::string> smartPosts() const
    {
        std::vector<std::string> out;
        for (const auto& l : h.lines())
            if (l.rfind("SMARTStatus ", 0) == 0)
                out.push_back(l);
        std::sort(out.begin(), out.end());
        return out;
    }
    SMARTAnswers answers;
};

TEST_F(ControllerSMART, OneQueryPerDeviceAtATimeAndUnsupportedDisksAreMarked)
{
    startAndDiscover();
    auto sda = controller->mediaWithBSDName("sda");
    auto loop10 = controller->mediaWithBSDName("loop10");
    answers.hold("sda");
    std::int32_t first = 0;
    std::thread asking([&] { first = controller->SMARTStatusForMedia(sda); });
    ASSERT_TRUE(answers.waitAsked("sda", 1));
    EXPECT_EQ(controller->SMARTStatusForMedia(sda), KTMediaController::kSMARTQueryRunning);
    // The stored reading: a query running answers 1 and stores nothing.
    EXPECT_EQ(controller->SMART(sda), 1);
    EXPECT_EQ(sda->snapshot().e_lastSMARTUpdate, 0);
    answers.release("sda");
    asking.join();
    EXPECT_EQ(first, 24);
    EXPECT_EQ(answers.timesAsked("sda"), 1u);

    // A partition answers its whole disk's status, read once per interval.
    EXPECT_EQ(controller->SMARTStatus(controller->mediaWithBSDName("sda1")), 24);
    EXPECT_EQ(controller->SMARTStatus(sda), 24);
    EXPECT_EQ(sda->snapshot().e_smartStatus, 24);

    EXPECT_TRUE(loop10->isSMART());
    EXPECT_EQ(controller->SMARTStatusForMedia(loop10), -2);
    EXPECT_FALSE(loop10->isSMART());
}

// The S.M.A.R.T. entry of a disk is its SATA device entry, found from the
// disk and from its partitions; a loop device has none. Once an entry is
// cached, an answer of "not supported" does not mark the disk incapable,
// and the cached entry stays the first one until the registry updates.
TEST_F(ControllerSMART, SMARTEntryOfADiskAndWhatItKeeps)
{
    startAndDiscover();
    auto sda = controller->mediaWithBSDName("sda");
    auto loop10 = controller->mediaWithBSDName("loop10");
    const auto entry = controller->copySMARTIOService(sda);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->className, iokit::kIOBlockStorageDeviceClass);
    const auto fromPartition = controller->copySMARTIOService(controller->mediaWithBSDName("sda1"));
    ASSERT_TRUE(fromPartition.has_value());
    EXPECT_EQ(fromPartition->name, entry->name);
    EXPECT_FALSE(controller->copySMARTIOService(loop10).has_value());

    EXPECT_FALSE(sda->SMARTService().has_value());
    sda->setSMARTService(*entry);
    KTMediaServiceEntry other = *entry;
    other.name = "another";
    sda->setSMARTService(other);
    EXPECT_EQ(sda->SMARTService()->name, entry->name);
    answers.set("sda", -2);
    EXPECT_EQ(controller->SMARTStatusForMedia(sda), -2);
    EXPECT_TRUE(sda->isSMART());
    sda->updateProperties(sda->snapshot().e_media);
    EXPECT_FALSE(sda->SMARTService().has_value());
    sda->setNotSMART();
    EXPECT_FALSE(sda->isSMART());
}

TEST_F(ControllerSMART, PollingPostsDisksNeedingAttentionAndCanBeStartedAgainAfterAStop)
{
    startAndDiscover();
    EXPECT_FALSE(controller->monitorSMARTStatusWithPollInterval(0, 0));
    ASSERT_TRUE(controller->monitorSMARTStatusWithPollInterval(3600000, 0));
    EXPECT_FALSE(controller->monitorSMARTStatusWithPollInterval(3600000, 0));
    ASSERT_TRUE(answers.waitAsked("loop10", 1));
    ASSERT_TRUE(h.runUntil([&] { return !smartPosts().empty(); }));
    // Only the failing disk: not the verified one, not the one without support.
    ASSERT_TRUE(answers.waitAsked("loop2", 1));
    controller->monitorSMARTStatusStop();
    EXPECT_FALSE(controller->SMARTMonitorActive());
    h.drain();
    EXPECT_EQ(smartPosts(), std::vector<std::string>{"SMARTStatus sda"});
    const auto& info = std::find_if(h.seen.begin(), h.seen.end(), [](const media_test::Seen& s) {
                           return s.name == kKTMediaNotificationSMARTStatus;
                       })->userInfo;
    EXPECT_EQ(info.int64(kKTMediaKeySMARTStatus), 24);
    EXPECT_EQ(info.int64(kKTMediaKeySMARTStatusSeverity), 2);
    EXPECT_EQ(info.string(kKTMediaKeySMARTStatusSeverityDescription), "!! Critical Error !!");
    EXPECT_EQ(info.string(kKTMediaKeySMARTStatusDescription),
              "A disk read failure was detected! The disk should be immediately replaced after copying all data.");

    // Started again at once, an hour later, reporting verified disks too; the
    // disk without support is not asked again.
    probeClock->advance(std::chrono::hours(1));
    ASSERT_TRUE(controller->monitorSMARTStatusWithPollInterval(3600000, 1));
    ASSERT_TRUE(h.runUntil([&] { return smartPosts().size() == 3; }));
    EXPECT_EQ(smartPosts(), (std::vector<std::string>{"SMARTStatus loop2", "SMARTStatus sda", "SMARTStatus sda"}));
    EXPECT_EQ(answers.timesAsked("loop10"), 1u);
    controller->monitorSMARTStatusStop();
}

TEST(SMARTStatusDescription, SeverityAndTextOfEachCode)
{
    struct Case {
        std::int32_t code;
        std::int64_t severity;
        const char* severityText;
        const char* text;  // nullptr: no description key
    } cases[] = {
        {0, 0, "Informational Status", "Disk verified."},
        {-1, 1, "Warning Status", "The status query failed due to an OS error."},
        {-2, 0, "Informational Status", "The S.M.A.R.T. service is not supported by this disk."},
        {2, 1, "Warning Status", "Test aborted."},
        {25, 2, "!! Critical Error !!", nullptr},
        {4, 2, "!! Critical Error !!", nullptr},
        {-8999, 2, "!! Critical Error !!", nullptr},
    };
    for (const auto& c : cases) {
        const auto d = KTMediaController::SMARTStatusDescription(c.code);
        EXPECT_EQ(d.int64(kKTMediaKeySMARTStatus), c.code);
        EXPECT_EQ(d.int64(kKTMediaKeySMARTStatusSeverity), c.severity) << c.code;
        EXPECT_EQ(d.string(kKTMediaKeySMARTStatusSeverityDescription), c.severityText) << c.code;
        if (c.text)
            EXPECT_EQ(d.string(kKTMediaKeySMARTStatusDescription), c.text) << c.code;
        else
            EXPECT_FALSE(d.contains(kKTMediaKeySMARTStatusDescription)) << c.code;
    }
}

}  // namespace

namespace {

// The physical media behind dm devices (LVM on a LUKS mapping on a
// partition) and behind a loop device (the volume of its backing file); a
// store is kept only when every media on the way is in the table.
TEST_F(Controller, BackingStoresReachPhysicalMediaAndAreKeptOnlyWhenComplete)
{
    sys.disk("dm-0", "253:0", 1000);
    sys.disk("dm-1", "253:1", 500);
    sys.disk("dm-2", "253:2", 500);
    sys.holder("sda2", "dm-0");
    sys.holder("dm-0", "dm-1");
    sys.device_file("dm-2", "slaves/dm-9", "");  // a member the table never had
    // The backing file lies on a volume mounted at home: in this fake
    // machine a disk "vdz" with the device number the file really has.
    velmora_test::writeFile(dir / "home/a.img", "image");
    sys.device_file("loop2", "loop/backing_file", dir / "home/a.img");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "home/a.img").c_str(), &st), 0);
    const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    sys.disk("vdz", dev, 4096);
    writeMounts({"45 22 " + dev + " / " + (dir / "home") + " rw - ext4 /dev/vdz rw"});
    startAndDiscover();
    auto names = [](const KTMediaList& list) {
        std::vector<std::string> out;
        for (const auto& m : list)
            out.push_back(m->bsdName());
        return out;
    };
    for (const auto& [logical, physical] : {std::pair{"dm-1", "sda2"}, {"dm-0", "sda2"}, {"loop2", "vdz"}}) {
        auto m = controller->mediaWithBSDName(logical);
        ASSERT_TRUE(m) << logical;
        EXPECT_TRUE(controller->discoverBackingStore(m)) << logical;
        EXPECT_EQ(names(m->physicalBackingStore()), std::vector<std::string>{physical}) << logical;
        // Kept: not searched again.
        EXPECT_FALSE(controller->discoverBackingStore(m)) << logical;
    }
    auto partial = controller->mediaWithBSDName("dm-2");
    ASSERT_TRUE(partial);
    EXPECT_FALSE(controller->discoverBackingStore(partial));
    EXPECT_FALSE(partial->snapshot().e_backingStore.has_value());
}

}  // namespace

namespace {

// What a media of the model is, in the words of the machine's owner.
std::string kindOf(const KTMediaRef& m)
{
    if (m->isDiskImage())
        return "image";
    if (m->attr_flags() & KTMediaFlagMask(KTMediaFlag::raidSet))
        return "RAID set";
    if (m->isLogicalVolume()) {
        for (const auto& store : m->physicalBackingStore())
            if (store->isEncrypted())
                return "unlocked volume";
        return "logical volume";
    }
    return m->isWholeDisk() ? "disk" : "partition";
}

// Every kind of device a Linux machine has, as the model takes it: its
// transport, what it is, and whether its volume is probed. Real disks on
// any bus (virtio's included) are disks; an image on a loop device is an
// image, probed all the same; dm devices are logical volumes on their
// members' disks (LVM's, or the unlocked volume of a LUKS partition); an md
// set is a RAID set; a memory card in a built-in USB reader is on the
// card-reader bus, one in a reader plugged into a port stays on USB. Only a
// partition without a mountable type is left unprobed.
TEST_F(Controller, EachKindOfDeviceHasItsTransportAndKindAndIsProbed)
{
    options.hooks.probe = nullptr;
    options.hooks.discoverBackingStore = nullptr;
    sys.disk("vda", "254:0", 8192, "pci0000:00/0000:00:02.0/virtio1").device_file("vendor", "0x1af4");
    sys.disk("nvme0n1", "259:0", 8192, "pci0000:00/0000:00:06.0/0000:02:00.0/nvme/nvme0", false)
        .device_file("model", "NVMe Disk");
    sys.partition("nvme0n1", "nvme0n1p1", "259:1", 1, 2048, 4096);
    sys.tags("nvme0n1", {{"PTTYPE", "gpt"}});
    sys.tags("nvme0n1p1", {{"PART_ENTRY_SCHEME", "gpt"},
                           {"PART_ENTRY_TYPE", "0fc63daf-8483-4772-8e79-3d69d8477de4"},
                           {"TYPE", "crypto_LUKS"},
                           {"USAGE", "crypto"}});
    sys.disk("dm-1", "253:1", 4000).block_file("dm/uuid", "CRYPT-LUKS2-0b5d9a1e6c3f4d6a9c1e2f1d8e2a4b11-secret");
    sys.holder("nvme0n1p1", "dm-1");
    sys.disk("sdc", "8:32", 8192, "pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0").device_file("model", "Two");
    sys.partition("sdc", "sdc1", "8:33", 1, 2048, 4096);
    sys.tags("sdc", {{"PTTYPE", "gpt"}});
    sys.tags("sdc1", {{"PART_ENTRY_SCHEME", "gpt"},
                      {"PART_ENTRY_TYPE", "e6d6d379-f507-44c2-a23c-238f2a3df928"},
                      {"TYPE", "LVM2_member"}});
    sys.disk("dm-0", "253:0", 4000).block_file("dm/uuid", "LVM-Xq1f3aB2c3D4e5F6g7H8i9J0k1L2m3N4" + std::string(32, 'a'));
    sys.holder("sdc1", "dm-0");
    const std::string usbStick = "pci0000:00/0000:00:14.0/usb2/2-1";
    sys.disk("sdb", "8:16", 8192, usbStick + "/2-1:1.0/host6/target6:0:0/6:0:0:0").removable();
    sys.file("devices/" + usbStick + "/idVendor", "0781");
    sys.file("devices/" + usbStick + "/removable", "removable");
    // An iPod on another USB port, below a hub that names another product.
    const std::string hub = "pci0000:00/0000:00:14.0/usb2/2-2";
    sys.disk("sdf", "8:80", 8192, hub + "/2-2.1/2-2.1:1.0/host7/target7:0:0/7:0:0:0").removable();
    sys.file("devices/" + hub + "/idVendor", "05e3");
    sys.file("devices/" + hub + "/product", "USB2.0 Hub");
    sys.file("devices/" + hub + "/2-2.1/idVendor", "05ac");
    sys.file("devices/" + hub + "/2-2.1/product", "IPOD");
    const std::string scsi = "pci0000:00/0000:00:10.0/host2/target2:0:0/2:0:";
    sys.disk("sdd", "8:48", 8192, scsi + "0:0");
    sys.disk("sde", "8:64", 8192, scsi + "1:0");
    sys.disk("md0", "9:0", 8000).block_file("md/level", "raid1");
    sys.holder("sdd", "md0");
    sys.holder("sde", "md0");
    // Two memory cards in USB readers: one wired to a port the firmware
    // calls fixed (a built-in reader), one in a reader plugged in.
    for (const auto& [name, dev, hub, port] : {std::tuple{"mmcblk0", "179:0", "1-3", "fixed"},
                                              std::tuple{"mmcblk1", "179:8", "1-4", "removable"}}) {
        const std::string usb = std::string("pci0000:00/0000:00:14.0/usb1/") + hub;
        sys.disk(name, dev, 8192,
                 usb + "/" + hub + ":1.0/rtsx_usb_sdmmc.4/mmc_host/mmc" + std::string(name).substr(6) + "/card")
            .device_file("type", "SD");
        sys.file("devices/" + usb + "/idVendor", "0bda");
        sys.file("devices/" + usb + "/removable", port);
    }

    const std::string runs = dir / "probe-runs";
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dict{{"fstype", 16}}), dir / "probe.plist",
                                            ns::PropertyListFormat::XML));
    const std::string previous = KTMedia::probeToolPath();
    KTMedia::setProbeToolPath(velmora_test::fake_tool(
        dir, "vlprobe", "echo \"$1\" >> '" + runs + "'\ncat '" + (dir / "probe.plist") + "'"));
    startAndDiscover();

    struct Row {
        const char* name;
        const char* transport;
        std::uint32_t location;
        const char* kind;
        bool probed;
    } rows[] = {
        {"vda", "Virtio", 1, "disk", true},
        {"nvme0n1", "PCI-Express", 1, "disk", true},
        {"sda", "SATA", 1, "disk", true},
        {"sda1", "SATA", 1, "partition", false},  // an EFI system partition
        {"sdb", "USB", 2, "disk", true},
        {"loop2", "Disk Image", 4, "image", true},
        {"dm-0", "SATA", 1, "logical volume", true},
        {"dm-1", "PCI-Express", 1, "unlocked volume", true},
        {"md0", "RAID", 4, "RAID set", true},
        {"mmcblk0", "Secure Digital", 1, "disk", true},
        {"mmcblk1", "USB", 2, "disk", true},
        {"sdf", "USB", 2, "disk", true},
    };
    auto probedNames = [&] {
        std::set<std::string> out;
        std::istringstream lines([&] {
            try {
                return velmora_test::readFile(runs);
            } catch (...) {
                return std::string();
            }
        }());
        for (std::string line; std::getline(lines, line);)
            out.insert(line);
        return out;
    };
    std::set<std::string> expected;
    for (const auto& r : rows)
        if (r.probed)
            expected.insert(r.name);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto now = probedNames(); !std::includes(now.begin(), now.end(), expected.begin(), expected.end()) &&
                                   std::chrono::steady_clock::now() < end;
         now = probedNames())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KTMedia::setProbeToolPath(previous);
    const auto probed = probedNames();

    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto m = controller->mediaWithBSDName(r.name);
        ASSERT_TRUE(m);
        // The backing-store pass (card readers among it) has run once the
        // media's store is searched; searching again changes nothing.
        controller->discoverBackingStore(m);
        EXPECT_EQ(m->transportName(), r.transport);
        EXPECT_EQ(m->transportType(), r.location);
        EXPECT_EQ(kindOf(m), r.kind);
        EXPECT_EQ(probed.count(r.name) == 1, r.probed);
        EXPECT_EQ(m->shouldProbe_(), true);
    }
    EXPECT_EQ(controller->mediaWithBSDName("dm-0")->physicalBackingStore(),
              KTMediaList{controller->mediaWithBSDName("sdc1")});
    // The USB device nearest to a disk names an iPod; a stick is none.
    EXPECT_TRUE(controller->mediaWithBSDName("sdf")->isPossibleiPod());
    EXPECT_TRUE(controller->mediaWithBSDName("sdf")->attr_flags() & KTMediaFlagMask(KTMediaFlag::iPod));
    EXPECT_FALSE(controller->mediaWithBSDName("sdb")->attr_flags() & KTMediaFlagMask(KTMediaFlag::iPod));
    // The one image that is not probed: the placeholder of an image not
    // attached yet has no device to read.
    EXPECT_FALSE(KTMedia::newDiskImagePlaceholderMedia(controller->table())->shouldProbe_());
}

}  // namespace
