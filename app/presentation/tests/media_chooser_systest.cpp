// The media chooser over this machine's own disk model: loop devices
// attached and detached while the list is on screen come and go, the
// display flags and the delegate decide which are listed, the sort order
// holds with the new-image entry last; and the standard exclusions of a
// source are what lsblk and findmnt say it rests on (its partitions' disk,
// the volume holding a loop device's image file, the members of a RAID1
// built by mdadm, the drive holding / and the program).
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/presentation/media_chooser_view_controller.h"
#include "app/presentation/tests/support/media_chooser_host.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

namespace media_chooser_system_tests {

// The image file the kernel says a loop device reads; "" when none.
std::string kernelBackingFile(const std::string& name)
{
    std::ifstream in("/sys/block/" + name + "/loop/backing_file");
    std::string line;
    std::getline(in, line);
    return line;
}

// Lists only the devices a test made, so that other programs' devices
// coming and going on the machine leave its list alone. A name is the
// test's only while its device reads the test's image: programs running
// beside it take a detached name again at once.
class OursOnly : public VLMediaChooserDelegate {
public:
    bool chooserShouldDisplayMedia(VLMediaChooserViewController&, const KTMediaRef& m) override
    {
        const auto it = ours.find(m->bsdName());
        return it != ours.end() && kernelBackingFile(it->first) == it->second;
    }
    std::map<std::string, std::string> ours;  // device name -> image file
};

// The device names the disk model announces, as they come.
class Heard {
public:
    Heard()
    {
        token_ = ns::NotificationCenter::defaultCenter().addObserver(
            "", nullptr, nullptr, [this](const ns::Notification& n) {
                if (auto media = n.objectAs<KTMedia>()) lines.insert(n.name() + " " + media->bsdName());
                else lines.insert(n.name());
            });
    }
    ~Heard() { ns::NotificationCenter::defaultCenter().removeObserver(token_); }
    bool saw(const std::string& name, const std::string& device = {}) const
    {
        return lines.count(device.empty() ? name : name + " " + device) != 0;
    }
    std::set<std::string> lines;

private:
    ns::NotificationCenter::ObserverToken token_;
};

// A file of the size, zero-filled; an ext4 volume in it when asked.
bool makeImage(const std::string& path, const std::string& size, bool ext4)
{
    std::string command = "truncate -s " + size + " '" + path + "'";
    if (ext4) command += " && mkfs.ext4 -q -F '" + path + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// lsblk's flat listing: one row per device and parent (an md array is
// listed once under each member), with losetup's image file of each loop
// device.
struct Row {
    std::string name, pkname, type, mountpoint, backFile, ro;
    std::uint64_t size = 0;
};

std::string text(const nlohmann::json& v)
{
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
    return v.dump();
}

std::vector<Row> lsblkRows()
{
    const auto doc = nlohmann::json::parse(
        velmora_test::command_output("lsblk -J -l -b -o NAME,PKNAME,TYPE,MOUNTPOINT,RO,SIZE"), nullptr, false);
    // The loop devices' image files, as losetup reads them.
    const auto loops =
        nlohmann::json::parse(velmora_test::command_output("losetup -l -J -O NAME,BACK-FILE"), nullptr, false);
    std::map<std::string, std::string> files;
    if (!loops.is_discarded())
        for (const auto& d : loops["loopdevices"]) {
            std::string name = text(d["name"]);
            if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
            files[name] = text(d["back-file"]);
        }
    std::vector<Row> out;
    if (doc.is_discarded()) return out;
    for (const auto& d : doc["blockdevices"]) {
        Row r{text(d["name"]), text(d["pkname"]), text(d["type"]), text(d["mountpoint"]), {}, text(d["ro"])};
        if (auto file = files.find(r.name); file != files.end()) r.backFile = file->second;
        const std::string size = text(d["size"]);
        r.size = size.empty() ? 0 : std::stoull(size);
        out.push_back(std::move(r));
    }
    return out;
}

const Row* rowNamed(const std::vector<Row>& rows, const std::string& name)
{
    for (const auto& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}

// What lsblk and findmnt say a tool working on source must never write:
// the source and everything below it (a partition's disk, an md array's
// members, the volume holding a loop device's image file, and on down),
// both members of every multi-device array, and the devices under the
// volumes holding / and this program.
std::set<std::string> expectedExclusions(const std::string& source, const std::vector<Row>& rows)
{
    std::multimap<std::string, std::string> below;
    std::map<std::string, std::string> backFile;
    for (const auto& r : rows) {
        if (!r.pkname.empty()) below.emplace(r.name, r.pkname);
        if (!r.backFile.empty()) backFile[r.name] = r.backFile;
    }
    std::set<std::string> out;
    std::function<void(const std::string&)> down = [&](const std::string& name) {
        if (name.empty() || !out.insert(name).second) return;
        auto [from, to] = below.equal_range(name);
        for (auto it = from; it != to; ++it) down(it->second);
        if (auto file = backFile.find(name); file != backFile.end()) down(velmora_test::device_holding(file->second));
    };
    down(source);
    // The array's members and, for the root and the program, the drives
    // above their volumes (a partition's disk; nothing further).
    for (const auto& r : rows)
        if (r.type.rfind("raid", 0) == 0 && below.count(r.name) >= 2) {
            auto [from, to] = below.equal_range(r.name);
            for (auto it = from; it != to; ++it) out.insert(it->second);
        }
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const std::string& held : {velmora_test::device_holding("/"), velmora_test::device_holding(program)}) {
        std::string name = held;
        while (!name.empty() && out.insert(name).second) {
            auto it = below.find(name);
            const Row* row = rowNamed(rows, name);
            name = (it != below.end() && row && row->type == "part") ? it->second : "";
        }
    }
    return out;
}

std::set<std::string> names(const std::set<KTMediaRef>& media)
{
    std::set<std::string> out;
    for (const auto& m : media) out.insert(m->bsdName());
    return out;
}

std::vector<std::string> listed(const VLMediaChooserViewController& chooser)
{
    std::vector<std::string> out;
    for (const auto& m : chooser.content()) out.push_back(m->bsdName());
    return out;
}

constexpr int kWaitMs = 20000;

std::shared_ptr<KTMediaController> startModel(Heard& heard, std::string& why)
{
    std::error_code ec;
    auto controller = KTMediaController::create({}, ec);
    if (!controller) {
        why = "no disk model: " + ec.message();
        return nullptr;
    }
    if (!QTest::qWaitFor([&] { return heard.saw(kKTMediaNotificationInitialDiscoveryCompleted); }, kWaitMs)) {
        why = "the disk model never finished its first discovery";
        return nullptr;
    }
    return controller;
}

// A loop device B with a GPT, its image file on the ext4 volume of another
// loop device A, and an unrelated loop device C over a file in the scratch
// folder: the exclusions of B's partition, of B and of C against lsblk's
// parents and backing files and findmnt's holders.
TEST(MediaChooserOnLoopDevices, StandardExclusionsAreWhatLsblkSaysTheSourceRestsOn)
{
    // Unsharing the mount namespace needs a process of one thread: first,
    // and first in the program, as the disk model's mount watch of a test
    // run earlier would keep reading the namespace it started in.
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    velmora_test::testApplication();
    velmora_test::ScratchDir dir("media_chooser_exclusions");
    const std::string outerImage = dir / "outer.img", otherImage = dir / "other.img", folder = dir / "outer";
    ASSERT_TRUE(makeImage(outerImage, "32M", true));
    ASSERT_TRUE(makeImage(otherImage, "8M", false));
    std::filesystem::create_directories(folder);

    Heard heard;
    auto controller = startModel(heard, why);
    ASSERT_TRUE(controller) << why;

    auto outer = velmora_test::loop_device::attach(outerImage, why);
    if (!outer) GTEST_SKIP() << why;
    if (!outer->mount_at(folder, "ext4", why)) GTEST_SKIP() << why;
    const std::string innerImage = folder + "/inner.img";
    ASSERT_TRUE(velmora_test::make_gpt_image_with_ext4(innerImage, "VELINNER"));
    auto inner = velmora_test::loop_device::attach(innerImage, why, {.partitions = true});
    if (!inner) GTEST_SKIP() << why;
    if (!inner->show_partitions(why)) GTEST_SKIP() << why;
    auto other = velmora_test::loop_device::attach(otherImage, why);
    if (!other) GTEST_SKIP() << why;
    const auto parts = inner->partition_names();
    ASSERT_EQ(parts.size(), 2u);

    // Every device known, each loop device resting on the volume losetup and
    // findmnt say holds its image. Having some store is not enough: another
    // program may have left one of these names a moment before this test
    // took it, and the model hears of the new image a little later.
    std::map<std::string, std::string> holder;
    for (const auto* loop : {outer.get(), inner.get(), other.get()})
        holder[loop->name()] = velmora_test::device_holding(velmora_test::loop_back_file(loop->device()));
    auto known = [&](const std::string& name) {
        auto m = controller->mediaWithBSDName(name);
        if (!m) return false;
        const auto h = holder.find(name);
        if (h == holder.end()) return true;
        if (!m->snapshot().e_backingStore) return false;
        const auto stores = m->physicalBackingStore();
        return names(std::set<KTMediaRef>(stores.begin(), stores.end())) == std::set<std::string>{h->second};
    };
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return heard.saw(kKTMediaNotificationMounted, outer->name()) && known(outer->name()) &&
               known(inner->name()) && known(parts[0]) && known(parts[1]) && known(other->name());
    }, kWaitMs)) << [&] {
        std::string said;
        for (const auto& [name, volume] : holder) {
            said += name + " on " + volume + " (model:";
            if (auto m = controller->mediaWithBSDName(name))
                for (const auto& store : m->physicalBackingStore()) said += " " + store->bsdName();
            said += ") ";
        }
        return said;
    }();
    controller->waitForProcessor();

    const auto rows = lsblkRows();
    ASSERT_TRUE(rowNamed(rows, inner->name()));
    EXPECT_EQ(velmora_test::device_holding(rowNamed(rows, inner->name())->backFile), outer->name()) << "the fixture itself";
    for (const std::string& source : {parts[0], inner->name(), other->name()}) {
        SCOPED_TRACE(source);
        auto media = controller->mediaWithBSDName(source);
        ASSERT_TRUE(media);
        const auto expected = expectedExclusions(source, rows);
        std::set<std::string> got;
        // Only devices lsblk listed: another program's device can come or
        // go between the two readings.
        for (const auto& name : names(VLMediaChooserViewController::standardExclusionsForMedia(media, controller)))
            if (rowNamed(rows, name)) got.insert(name);
        EXPECT_EQ(got, expected);
    }
    auto exclusions = names(VLMediaChooserViewController::standardExclusionsForMedia(
        controller->mediaWithBSDName(parts[0]), controller));
    EXPECT_TRUE(exclusions.count(outer->name())) << "the drive holding the image file";
    EXPECT_FALSE(exclusions.count(other->name()));
    EXPECT_FALSE(exclusions.count(parts[1])) << "a sibling partition rests on nothing of the source";
}

TEST(MediaChooserOnLoopDevices, ListFollowsDevicesAttachedAndDetachedWhileShown)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    velmora_test::testApplication();
    velmora_test::ScratchDir dir("media_chooser_loops");
    const std::string bigger = dir / "bigger.img", smaller = dir / "smaller.img";
    ASSERT_TRUE(makeImage(bigger, "24M", true));
    ASSERT_TRUE(makeImage(smaller, "16M", true));

    Heard heard;
    std::string why;
    auto controller = startModel(heard, why);
    ASSERT_TRUE(controller) << why;

    auto delegate = std::make_shared<OursOnly>();
    VLMediaChooserViewController chooser(controller);
    QAbstractItemModelTester tester(chooser.contentModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    chooser.setDelegate(delegate);
    chooser.setDisplayNewDiskImageOption(true);
    chooser.setDisplayDiskImages(true);
    chooser.setMediaSortComparator([](const KTMediaRef& a, const KTMediaRef& b) { return a->size() < b->size(); });
    velmora_test::MediaChooserHost shown(chooser, 320, 420);
    const std::string placeholder = chooser.placeholderMedia()->displayName();
    EXPECT_EQ(velmora_test::chooserTitles(chooser), (std::vector<std::string>{placeholder})) << "none of ours yet";

    // Attached while shown: the writable device comes in, the read-only one
    // does not (lsblk: RO 0 and 1).
    auto writable = velmora_test::loop_device::attach(bigger, why);
    if (!writable) GTEST_SKIP() << why;
    auto readOnly = velmora_test::loop_device::attach(smaller, why, {.read_only = true});
    if (!readOnly) GTEST_SKIP() << why;
    delegate->ours = {{writable->name(), kernelBackingFile(writable->name())},
                      {readOnly->name(), kernelBackingFile(readOnly->name())}};
    ASSERT_EQ(delegate->ours[writable->name()], std::filesystem::canonical(bigger).string());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return heard.saw(kKTMediaNotificationAppeared, writable->name()) &&
               heard.saw(kKTMediaNotificationAppeared, readOnly->name());
    }, kWaitMs));
    auto rows = lsblkRows();
    ASSERT_TRUE(rowNamed(rows, writable->name()) && rowNamed(rows, readOnly->name()));
    EXPECT_EQ(rowNamed(rows, writable->name())->ro, "0");
    EXPECT_EQ(rowNamed(rows, readOnly->name())->ro, "1");
    EXPECT_EQ(rowNamed(rows, writable->name())->type, "loop");
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(chooser) == std::vector<std::string>{writable->name()}; }, kWaitMs))
        << testing::PrintToString(listed(chooser));
    EXPECT_EQ(velmora_test::chooserTitles(chooser).back(), placeholder);

    // Read-only media shown: both, smaller first as lsblk's sizes order them,
    // once the model has the sizes lsblk gives (a device's capacity can
    // arrive after the device itself).
    for (const std::string& name : {writable->name(), readOnly->name()}) {
        const std::uint64_t size = rowNamed(rows, name)->size;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            auto media = controller->mediaWithBSDName(name);
            return media && media->size() == size;
        }, kWaitMs)) << name << " never reached the size lsblk gives, " << size;
    }
    chooser.setDisplayReadOnlyMedia(true);
    chooser.reset();
    std::vector<const Row*> bySize{rowNamed(rows, writable->name()), rowNamed(rows, readOnly->name())};
    std::sort(bySize.begin(), bySize.end(), [](const Row* a, const Row* b) { return a->size < b->size; });
    EXPECT_EQ(listed(chooser), (std::vector<std::string>{bySize[0]->name, bySize[1]->name}));
    ASSERT_EQ(velmora_test::chooserTitles(chooser).size(), 3u);
    EXPECT_EQ(velmora_test::chooserTitles(chooser).back(), placeholder);
    velmora_test::saveScreenshots(shown.window, "presentation", "media_chooser_loop_devices");

    // Disk images hidden: loop devices (lsblk's type "loop") are disk images.
    chooser.setDisplayDiskImages(false);
    chooser.reset();
    EXPECT_TRUE(listed(chooser).empty());
    chooser.setDisplayDiskImages(true);
    chooser.reset();
    EXPECT_EQ(listed(chooser).size(), 2u);

    // Detached while shown: it leaves the list, as it leaves lsblk's.
    const std::string gone = readOnly->name();
    ASSERT_TRUE(readOnly->detach());
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(chooser) == std::vector<std::string>{writable->name()}; }, kWaitMs))
        << testing::PrintToString(listed(chooser));
    for (const auto& row : lsblkRows())
        EXPECT_FALSE(row.name == gone && row.backFile == std::filesystem::canonical(smaller).string()) << gone;
    EXPECT_EQ(velmora_test::chooserTitles(chooser).back(), placeholder);
    const std::string last = writable->name();
    ASSERT_TRUE(writable->detach());
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed(chooser).empty(); }, kWaitMs)) << last;
    EXPECT_EQ(velmora_test::chooserTitles(chooser), (std::vector<std::string>{placeholder}));
}

// Two loop devices made the members of a RAID1 by mdadm: the exclusions of
// any source hold both members (lsblk lists the array under each), not the
// array itself.
TEST(MediaChooserOnLoopDevices, StandardExclusionsHoldBothMembersOfARaid1)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and md arrays need root";
    if (std::system("modprobe raid1 >/dev/null 2>&1") != 0 && !std::filesystem::exists("/proc/mdstat"))
        GTEST_SKIP() << "the kernel offers no md arrays (no raid1 module, no /proc/mdstat)";
    if (std::system("command -v mdadm >/dev/null 2>&1") != 0) GTEST_SKIP() << "mdadm is not installed";
    velmora_test::testApplication();
    velmora_test::ScratchDir dir("media_chooser_raid");
    const std::string first = dir / "first.img", second = dir / "second.img", lone = dir / "lone.img";
    ASSERT_TRUE(makeImage(first, "24M", false) && makeImage(second, "24M", false) && makeImage(lone, "8M", false));

    Heard heard;
    std::string why;
    auto controller = startModel(heard, why);
    ASSERT_TRUE(controller) << why;
    auto a = velmora_test::loop_device::attach(first, why);
    if (!a) GTEST_SKIP() << why;
    auto b = velmora_test::loop_device::attach(second, why);
    if (!b) GTEST_SKIP() << why;
    auto c = velmora_test::loop_device::attach(lone, why);
    if (!c) GTEST_SKIP() << why;

    // A free array number well above the ones a system assembles itself.
    std::string md;
    for (int n = 90; n < 127 && md.empty(); ++n)
        if (!std::filesystem::exists("/sys/block/md" + std::to_string(n))) md = "md" + std::to_string(n);
    ASSERT_FALSE(md.empty());
    const auto created = velmora_test::run_command(
        dir, "mdadm --create /dev/" + md + " --run --quiet --level=1 --raid-devices=2 --metadata=1.2 " + a->device() +
                 " " + b->device());
    if (created.status != 0) GTEST_SKIP() << "mdadm refused the array: " << created.out << created.err;
    struct Stop {
        std::string device;
        ~Stop() { std::system(("mdadm --stop " + device + " >/dev/null 2>&1").c_str()); }
    } stop{"/dev/" + md};

    ASSERT_TRUE(QTest::qWaitFor([&] {
        auto array = controller->mediaWithBSDName(md);
        return array && controller->mediaWithBSDName(c->name()) && array->physicalBackingStore().size() == 2;
    }, kWaitMs));
    controller->waitForProcessor();
    const auto rows = lsblkRows();
    for (const std::string& source : {c->name(), md}) {
        SCOPED_TRACE(source);
        std::set<std::string> got;
        for (const auto& name : names(VLMediaChooserViewController::standardExclusionsForMedia(
                 controller->mediaWithBSDName(source), controller)))
            if (rowNamed(rows, name)) got.insert(name);
        EXPECT_EQ(got, expectedExclusions(source, rows));
        EXPECT_TRUE(got.count(a->name()) && got.count(b->name())) << "both members";
    }
    EXPECT_FALSE(names(VLMediaChooserViewController::standardExclusionsForMedia(controller->mediaWithBSDName(c->name()),
                                                                               controller))
                     .count(md));
}

} // namespace media_chooser_system_tests
