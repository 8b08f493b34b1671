// Disk requests of the application's disk model carried by velmorad: the
// application's request client (tasks/daemon_disk_requests.h) asks the
// daemon, running as its own process, over its socket; loop devices hold
// the volumes, and findmnt and blkid say what happened to them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "daemon/server/tests/support/mount_oracles.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media_controller.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/plist.h"
#include "tasks/daemon_disk_requests.h"
#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/run_as_user.h"

namespace {

using namespace velmorad_test;
using velmora_test::command_output;
using velmora_test::trimmed;

std::string labelOf(const std::string& device)
{
    return trimmed(command_output("blkid -p -s LABEL -o value " + device + " 2>/dev/null"));
}

// Every test runs in a mount namespace of its own, which the daemon it
// starts shares (mounts made by either are seen by both and by the
// oracles), with the daemon's user mounts below the scratch folder. A
// daemon run as a service of the machine's manager (VELMORAD_TEST_UNIT)
// mounts in the machine's namespace, where the test then stays: what it
// mounts must reach the machine, whatever its unit's sandboxing.
class DiskRequestCommands : public VelmoradTest {
protected:
    void SetUp() override
    {
        // Unsharing needs a process of one thread: before anything starts.
        std::string why;
        if (serviceUnitUnderTest().empty() && !velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        ::mkdir(dir_.file("mounts").c_str(), 0755);
        mediaRoot_ = dir_.file("mounts") + "/media";
        extraDaemonArgs_ = {"--media-root", dir_.file("mounts")};
        startDaemon();
        proxy_ = connectProxy();
        ASSERT_TRUE(proxy_);
        requests_ = VLMakeDaemonDiskRequests();
    }
    void TearDown() override
    {
        requests_.reset();
        // What the daemon mounted goes before the loop devices are detached.
        for (const auto& loop : loops_)
            for (const auto& row : mountsOf(loop->device())) ::umount2(row.at("TARGET").c_str(), MNT_DETACH);
        VelmoradTest::TearDown();
    }

    // A loop device holding an image made by mkfs (its path follows);
    // null, with the reason in why_, when the machine refuses.
    velmora_test::loop_device* attach(const std::string& mkfs)
    {
        const std::string image = dir_.file("disk" + std::to_string(loops_.size()) + ".img");
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, 32 << 20) != 0) {
            why_ = "no image";
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        ::close(fd);
        if (std::system((mkfs + " '" + image + "' >/dev/null 2>&1").c_str()) != 0) {
            why_ = "cannot make the volume: " + mkfs;
            return nullptr;
        }
        auto loop = velmora_test::loop_device::attach(image, why_);
        if (!loop) return nullptr;
        loops_.push_back(std::move(loop));
        return loops_.back().get();
    }

    // Starts a request and waits for its outcome.
    diskarb::dissent wait(const std::function<void(diskarb::request_done)>& start)
    {
        auto promise = std::make_shared<std::promise<diskarb::dissent>>();
        auto answer = promise->get_future();
        start([promise](const diskarb::dissent& d) { promise->set_value(d); });
        if (answer.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {diskarb::kErrorStatus, "no answer"};
        }
        return answer.get();
    }
    diskarb::dissent mount(const std::string& name, std::vector<std::string> args = {},
                           std::optional<std::string> path = std::nullopt)
    {
        return wait([&](diskarb::request_done done) { requests_->mount(name, path, args, std::move(done)); });
    }
    diskarb::dissent unmount(const std::string& name, std::uint32_t flags = 0)
    {
        return wait([&](diskarb::request_done done) { requests_->unmount(name, flags, std::move(done)); });
    }
    diskarb::dissent eject(const std::string& name)
    {
        return wait([&](diskarb::request_done done) { requests_->eject(name, std::move(done)); });
    }
    diskarb::dissent rename(const std::string& name, const std::string& to)
    {
        return wait([&](diskarb::request_done done) { requests_->rename(name, to, std::move(done)); });
    }
    diskarb::dissent claim(const std::string& name)
    {
        return wait([&](diskarb::request_done done) { requests_->claim(name, std::move(done)); });
    }
    // What mount(8), another program, makes of the device.
    bool otherProgramMounts(const std::string& device)
    {
        const std::string folder = dir_.file("other");
        ::mkdir(folder.c_str(), 0755);
        if (std::system(("mount " + device + " '" + folder + "' 2>/dev/null").c_str()) != 0) return false;
        ::umount2(folder.c_str(), 0);
        return true;
    }

    // The disk model of this process, its requests carried by the daemon,
    // once its first discovery is done; null (a failure added) otherwise.
    std::shared_ptr<KTMediaController> startDiskModel(media_test::PosterHarness& h)
    {
        KTMediaControllerOptions options;
        options.requests = requests_;
        std::error_code ec;
        auto controller = KTMediaController::create(options, ec);
        EXPECT_TRUE(controller) << ec.message();
        if (!controller || !h.runUntil([&] { return seen(h, "InitialDiscoveryCompleted"); })) return nullptr;
        return controller;
    }
    // Whether the harness heard a notification line ("Mounted loop3").
    static bool seen(const media_test::PosterHarness& h, const std::string& line)
    {
        const auto lines = h.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    std::string mediaRoot_;
    std::shared_ptr<VLHelperProxy> proxy_;
    std::shared_ptr<diskarb::request_client> requests_;
    std::vector<std::unique_ptr<velmora_test::loop_device>> loops_;
    std::string why_;
};

struct FsCase {
    const char* kernel; // the driver the kernel needs
    const char* mkfs;   // makes the volume, labelled "Vel Disk"
};

class DiskRequestsEachFileSystem : public DiskRequestCommands, public ::testing::WithParamInterface<FsCase> {};

// Mount for the client's user at <media root>/root/<label>, without
// set-user-id bits and device nodes; unmount; rename while unmounted (blkid
// reads the new label); mount again under the new name; eject: everything
// unmounted and the loop device let go.
TEST_P(DiskRequestsEachFileSystem, MountUnmountRenameAndEjectThroughTheDaemon)
{
    if (IsSkipped()) return;
    const auto& c = GetParam();
    auto* loop = attach(c.mkfs);
    if (!loop) GTEST_SKIP() << why_;
    const std::string name = loop->name();

    auto d = mount(name);
    if (d.status == diskarb::unix_status(ENODEV)) GTEST_SKIP() << "no " << c.kernel << " driver: " << d.text;
    ASSERT_EQ(d.status, 0u) << d.text;
    auto rows = mountsOf(loop->device());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["TARGET"], mediaRoot_ + "/root/Vel Disk");
    EXPECT_TRUE(hasOption(rows[0]["OPTIONS"], "nosuid")) << rows[0]["OPTIONS"];
    EXPECT_TRUE(hasOption(rows[0]["OPTIONS"], "nodev")) << rows[0]["OPTIONS"];
    // Mounted already: refused.
    EXPECT_EQ(mount(name).status, diskarb::unix_status(EBUSY));

    d = unmount(name);
    ASSERT_EQ(d.status, 0u) << d.text;
    EXPECT_TRUE(mountsOf(loop->device()).empty());
    EXPECT_EQ(unmount(name).status, diskarb::unix_status(EINVAL));

    d = rename(name, "RENAMED");
    if (d.status == diskarb::unix_status(ENOTSUP)) {
        std::cout << "no rename of " << c.kernel << " here: " << d.text << "\n";
    } else {
        ASSERT_EQ(d.status, 0u) << d.text;
        EXPECT_EQ(labelOf(loop->device()), "RENAMED");
    }
    const std::string expected = mediaRoot_ + "/root/" + labelOf(loop->device());

    // Read-only this time.
    d = mount(name, {"rdonly"});
    ASSERT_EQ(d.status, 0u) << d.text;
    rows = mountsOf(loop->device());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["TARGET"], expected);
    EXPECT_TRUE(hasOption(rows[0]["OPTIONS"], "ro")) << rows[0]["OPTIONS"];

    d = eject(name);
    ASSERT_EQ(d.status, 0u) << d.text;
    EXPECT_TRUE(mountsOf(loop->device()).empty());
    // Detached: at once, or (the test still holds the device open) marked
    // to go when its last user lets go.
    EXPECT_EQ(trimmed(command_output("(losetup -n -O AUTOCLEAR " + loop->device() + " 2>/dev/null || echo 1) | tr -d ' '")),
              "1");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DiskRequestsEachFileSystem,
                         ::testing::Values(FsCase{"ext4", "mkfs.ext4 -q -F -L 'Vel Disk'"},
                                           FsCase{"vfat", "mkfs.vfat -n 'Vel Disk'"},
                                           FsCase{"exfat", "mkfs.exfat -L 'Vel Disk'"},
                                           FsCase{"hfsplus", NEWFS_HFS_PROGRAM " -v 'Vel Disk'"}),
                         [](const auto& info) { return std::string(info.param.kernel); });

// A claim held by another client keeps the disk from every mount (the
// daemon's for this client, another program's) and from a second claim;
// this client cannot release it; killed, its holder's claim ends with its
// connection and the disk can be claimed and mounted again.
TEST_F(DiskRequestCommands, AClaimKeepsOthersOutAndEndsWithItsKilledHolder)
{
    if (IsSkipped()) return;
    auto* loop = attach("mkfs.ext4 -q -F -L Claimed");
    if (!loop) GTEST_SKIP() << why_;
    const std::string name = loop->name();

    auto holder = spawnClient({VELMORAD_PROBE_CLIENT, socket_, "claim", name});
    ASSERT_NE(readUntil(holder, "claimDisk status 0"), "") << "the holder's claim was not granted";

    EXPECT_EQ(mount(name).status, diskarb::unix_status(EBUSY));
    EXPECT_FALSE(otherProgramMounts(loop->device()));
    EXPECT_EQ(claim(name).status, diskarb::kExclusiveAccessStatus);
    const ns::Dict release = proxy_->callDictionary("releaseDiskClaim:", ns::Dict{{"dev", name}});
    EXPECT_EQ(release.int64("status"), static_cast<std::int64_t>(diskarb::kNotFoundStatus));
    EXPECT_FALSE(otherProgramMounts(loop->device()));
    EXPECT_TRUE(mountsOf(loop->device()).empty());

    killClient(holder);
    // The daemon hears of the death on its own time.
    diskarb::dissent d;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while ((d = claim(name)).status != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(d.status, 0u) << d.text;
    // Now this client's: no one mounts, until it lets go.
    EXPECT_FALSE(otherProgramMounts(loop->device()));
    requests_->unclaim(name);
    d = mount(name); // after the release: the client's requests run in order
    ASSERT_EQ(d.status, 0u) << d.text;
    EXPECT_EQ(mountsOf(loop->device()).size(), 1u);
}

// Names that are not disks of this machine (paths among them), a folder of
// the client's choice and a new name that is no text: refused, nothing
// mounted.
TEST_F(DiskRequestCommands, RequestsForWhatIsNoDiskAreRefused)
{
    if (IsSkipped()) return;
    auto* loop = attach("mkfs.ext4 -q -F -L Guarded");
    if (!loop) GTEST_SKIP() << why_;
    const std::string name = loop->name();
    const std::vector<ns::Value> notDisks = {ns::Value("../../dev/" + name), ns::Value(loop->device()),
                                             ns::Value("no-such-disk"), ns::Value(""), ns::Value(7)};
    for (const char* selector :
         {"mountDisk:", "unmountDisk:", "ejectDisk:", "renameDisk:", "claimDisk:", "unlockDisk:", "lockDisk:"}) {
        for (const auto& dev : notDisks) {
            const ns::Dict reply = proxy_->callDictionary(
                selector, ns::Dict{{"dev", dev}, {"name", "X"}, {"passphrase", ns::Data(std::string_view("X"))}});
            EXPECT_EQ(reply.int64("status"), static_cast<std::int64_t>(diskarb::unix_status(ENOENT)))
                << selector << " " << dev.description();
        }
    }
    const std::string folder = dir_.file("chosen");
    ::mkdir(folder.c_str(), 0755);
    EXPECT_EQ(mount(name, {}, folder).status, diskarb::unix_status(ENOTSUP));
    const ns::Dict reply = proxy_->callDictionary("renameDisk:", ns::Dict{{"dev", name}, {"name", 5}});
    EXPECT_EQ(reply.int64("status"), static_cast<std::int64_t>(diskarb::kBadArgumentStatus));
    EXPECT_EQ(labelOf(loop->device()), "Guarded");
    EXPECT_TRUE(mountsOf(loop->device()).empty());
    // The daemon lives on.
    EXPECT_EQ(proxy_->getPID(), daemon_);
}

// A client that is no administrator is refused every disk request.
TEST_F(DiskRequestCommands, APeerThatIsNoAdministratorIsRefused)
{
    if (IsSkipped()) return;
    auto* loop = attach("mkfs.ext4 -q -F -L Refused");
    if (!loop) GTEST_SKIP() << why_;
    const std::string file = dir_.file("request.plist");
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dict{{"dev", loop->name()}}), file, ns::PropertyListFormat::XML));
    ::chmod(file.c_str(), 0644);
    const std::string client = userClient();
    if (client.empty()) GTEST_SKIP() << forUser_.why();
    for (const char* selector : {"mountDisk:", "claimDisk:", "ejectDisk:", "unlockDisk:", "lockDisk:"}) {
        auto nobody = velmora_test::runAsUser(65534, 65534, velmora_test::Drop::allIds,
                                              {client, socket_, "request", selector, file});
        EXPECT_NE(nobody.out.find(std::string(selector).substr(0, std::strlen(selector) - 1) + " error " +
                                  vld::notAuthorisedText(selector)),
                  std::string::npos)
            << nobody.out << nobody.err;
    }
    EXPECT_TRUE(mountsOf(loop->device()).empty());
    EXPECT_TRUE(otherProgramMounts(loop->device())); // neither claimed nor ejected
}

// With the daemon gone, every request completes with a failure instead of
// never.
TEST_F(DiskRequestCommands, EveryRequestFailsWhenTheDaemonIsGone)
{
    if (IsSkipped()) return;
    auto* loop = attach("mkfs.ext4 -q -F -L Orphan");
    if (!loop) GTEST_SKIP() << why_;
    const std::string name = loop->name();
    endDaemonNow();
    const std::vector<std::pair<const char*, std::function<diskarb::dissent()>>> requests = {
        {"mount", [&] { return mount(name); }},
        {"unmount", [&] { return unmount(name, diskarb::kUnmountWhole); }},
        {"eject", [&] { return eject(name); }},
        {"rename", [&] { return rename(name, "NEW"); }},
        {"claim", [&] { return claim(name); }},
    };
    for (const auto& [what, request] : requests) {
        const auto d = request();
        EXPECT_EQ(d.status, diskarb::kErrorStatus) << what;
        EXPECT_FALSE(d.text.empty()) << what;
    }
    EXPECT_TRUE(mountsOf(loop->device()).empty());
}

// The disk model of a process, its requests carried by velmorad: a mount
// of a partition is recorded where findmnt sees it; while the model holds
// the disk's claim another program cannot mount; an eject unmounts and lets
// the loop device go; and once the daemon is gone, a mount handed over ends
// with its failure notification and leaves the pending list.
TEST_F(DiskRequestCommands, TheDiskModelMountsClaimsAndEjectsThroughTheDaemon)
{
    if (IsSkipped()) return;
    const std::string image = dir_.file("gpt.img");
    ASSERT_TRUE(velmora_test::make_gpt_image_with_ext4(image, "VELDAEMON"));
    media_test::PosterHarness h;
    auto seen = [&](const std::string& line) { return DiskRequestCommands::seen(h, line); };
    auto controller = startDiskModel(h);
    ASSERT_TRUE(controller);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop) GTEST_SKIP() << why;
    if (!loop->show_partitions(why)) GTEST_SKIP() << why;
    const std::string part = loop->partition_names().at(0);
    ASSERT_TRUE(h.runUntil([&] { return seen("Appeared " + part); }));
    auto volume = controller->mediaWithBSDName(part);
    auto disk = controller->mediaWithBSDName(loop->name());
    ASSERT_TRUE(volume && disk);

    int result = -1;
    h.loop->post([&] { result = controller->mount(volume, std::nullopt, 0); });
    ASSERT_TRUE(h.runUntil([&] { return seen("Mounted " + part); }));
    EXPECT_EQ(result, 0);
    const std::string target = mediaRoot_ + "/root/VELDAEMON";
    EXPECT_EQ(trimmed(command_output("findmnt -n -o TARGET --source /dev/" + part)), target);
    EXPECT_EQ(volume->mountPoint(), target);

    h.loop->post([&] { result = controller->unmount(volume, false, false); });
    ASSERT_TRUE(h.runUntil([&] { return seen("Unmounted " + part); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(command_output("findmnt -n --source /dev/" + part), "");

    controller->claimMedia(disk);
    ASSERT_TRUE(h.runUntil([&] { return seen("ClaimRequestDidComplete " + loop->name()); }));
    EXPECT_TRUE(disk->claimedByApplication());
    EXPECT_FALSE(otherProgramMounts("/dev/" + part));
    controller->releaseClaimOnMedia(disk);
    // The release reaches the daemon after the claim, before the next request.
    EXPECT_EQ(claim(loop->name()).status, 0u);
    requests_->unclaim(loop->name());

    h.loop->post([&] { result = controller->mount(volume, std::nullopt, 0); });
    ASSERT_TRUE(h.runUntil([&] { return volume->isMounted(); }));
    h.loop->post([&] { result = controller->unmount(volume, false, true); });
    ASSERT_TRUE(h.runUntil([&] { return !volume->isMounted(); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(command_output("findmnt -n --source /dev/" + part), "");
    ASSERT_TRUE(h.runUntil([&] {
        return trimmed(command_output("(losetup -n -O AUTOCLEAR " + loop->device() +
                                      " 2>/dev/null || echo 1) | tr -d ' '")) == "1";
    }));

    // A second device, mounted after the daemon died. It may get the first
    // one's number: only what is heard from now on counts.
    const std::size_t mark = h.seen.size();
    const std::string image2 = dir_.file("gpt2.img");
    ASSERT_TRUE(velmora_test::make_gpt_image_with_ext4(image2, "VELORPHAN"));
    auto loop2 = velmora_test::loop_device::attach(image2, why, {.partitions = true});
    if (!loop2) GTEST_SKIP() << why;
    if (!loop2->show_partitions(why)) GTEST_SKIP() << why;
    const std::string part2 = loop2->partition_names().at(0);
    ASSERT_TRUE(h.runUntil([&] {
        const auto lines = h.lines();
        return std::find(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(), "Appeared " + part2) !=
                   lines.end() &&
               controller->mediaWithBSDName(part2);
    }));
    auto orphan = controller->mediaWithBSDName(part2);
    ASSERT_TRUE(orphan);
    endDaemonNow();
    h.loop->post([&] { result = controller->mount(orphan, std::nullopt, 0); });
    ASSERT_TRUE(h.runUntil([&] {
        return std::any_of(h.seen.begin(), h.seen.end(), [&](const media_test::Seen& s) {
            return s.name == kKTMediaNotificationOpFailure && s.object == part2;
        });
    }));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(controller->isPendingMount(part2));
    EXPECT_FALSE(orphan->isMounted());
    EXPECT_EQ(command_output("findmnt -n --source /dev/" + part2), "");
}

} // namespace

namespace {

using namespace velmorad_test;
using velmora_test::command_output;
using velmora_test::trimmed;

struct WholeDiskCase {
    const char* what;
    // Makes the image (its path follows); labels a volume "Whole Vol".
    const char* make;
    // What blkid finds on the whole disk: a file system (TYPE) or a table.
    bool volume;
};

// The user info of the first failure notification of a media; empty when
// none was posted.
ns::Dict failureOf(const media_test::PosterHarness& h, const std::string& name)
{
    for (const auto& s : h.seen)
        if (s.name == kKTMediaNotificationOpFailure && s.object == name) return s.userInfo;
    return {};
}

class WholeDiskMedia : public DiskRequestCommands, public ::testing::WithParamInterface<WholeDiskCase> {};

// A loop device over an image with no partition table, holding a file
// system, is a volume of the disk model: its content is the type blkid
// reads on it and it is mountable; it is mounted for the client where
// findmnt sees it, unmounted, mounted again and ejected (the loop device let
// go), all through velmorad. With a partition table (blkid's PTTYPE) the
// same whole disk stays a disk that is not mountable.
TEST_P(WholeDiskMedia, AFileSystemOnTheWholeDiskIsAVolume)
{
    if (IsSkipped()) return;
    const auto& c = GetParam();
    auto* loop = attach(c.make);
    if (!loop) GTEST_SKIP() << why_;
    const std::string name = loop->name();
    auto tags = velmora_test::export_tags(command_output("blkid -p -o export " + loop->device()));
    ASSERT_EQ(!tags["TYPE"].empty() && tags["PTTYPE"].empty(), c.volume) << "the image is not what the case says";

    media_test::PosterHarness h;
    auto seen = [&](const std::string& line) { return DiskRequestCommands::seen(h, line); };
    auto controller = startDiskModel(h);
    ASSERT_TRUE(controller);
    ASSERT_TRUE(h.runUntil([&] { return controller->mediaWithBSDName(name) != nullptr; }));
    auto media = controller->mediaWithBSDName(name);
    ASSERT_TRUE(media);
    EXPECT_TRUE(media->isWholeDisk());
    EXPECT_TRUE(media->children().empty());
    const std::string content = media->snapshot().e_media.string("Content").value_or("");
    if (!c.volume) {
        EXPECT_EQ(content, tags["PTTYPE"] == "gpt" ? "GUID_partition_scheme" : "FDisk_partition_scheme");
        EXPECT_FALSE(media->canMount());
        return;
    }
    EXPECT_EQ(content, tags["TYPE"]);
    ASSERT_TRUE(media->canMount());

    int result = -1;
    h.loop->post([&] { result = controller->mount(media, std::nullopt, 0); });
    ASSERT_TRUE(h.runUntil([&] { return seen("Mounted " + name) || seen("OpFailure " + name); }));
    ASSERT_EQ(result, 0);
    const ns::Dict failure = failureOf(h, name);
    if (failure.int64(kExtMediaKeyOpFailureError) == static_cast<std::int64_t>(diskarb::unix_status(ENODEV)))
        GTEST_SKIP() << "no " << c.what << " driver in this kernel";
    ASSERT_TRUE(media->isMounted()) << ns::Value(failure).description();
    const std::string target = mediaRoot_ + "/root/" + tags["LABEL"];
    EXPECT_EQ(trimmed(command_output("findmnt -n -o TARGET --source " + loop->device())), target);
    EXPECT_EQ(media->mountPoint(), target);
    EXPECT_FALSE(controller->isPendingMount(name));

    h.loop->post([&] { result = controller->unmount(media, false, false); });
    ASSERT_TRUE(h.runUntil([&] { return seen("Unmounted " + name); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(command_output("findmnt -n --source " + loop->device()), "");

    // Mounted again, then ejected: the disk is its own volume's whole disk.
    h.loop->post([&] { result = controller->mount(media, std::nullopt, 0); });
    ASSERT_TRUE(h.runUntil([&] { return media->isMounted(); }));
    h.loop->post([&] { result = controller->unmount(media, false, true); });
    ASSERT_TRUE(h.runUntil([&] { return !media->isMounted(); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(command_output("findmnt -n --source " + loop->device()), "");
    ASSERT_TRUE(h.runUntil([&] {
        return trimmed(command_output("(losetup -n -O AUTOCLEAR " + loop->device() +
                                      " 2>/dev/null || echo 1) | tr -d ' '")) == "1";
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Contents, WholeDiskMedia,
    ::testing::Values(WholeDiskCase{"ext4", "mkfs.ext4 -q -F -L 'Whole Vol'", true},
                      WholeDiskCase{"vfat", "mkfs.vfat -n 'WHOLE VOL'", true},
                      WholeDiskCase{"gpt", "sh -c 'printf \"label: gpt\\n,,L\\n\" | sfdisk -q \"$0\"'", false},
                      WholeDiskCase{"dos", "sh -c 'echo ,,83 | sfdisk -q \"$0\"'", false}),
    [](const auto& info) { return std::string(info.param.what); });

} // namespace

namespace {

using namespace velmorad_test;
using velmora_test::command_output;
using velmora_test::trimmed;

constexpr char kRightPassphrase[] = "vel right 7f3a9c";
constexpr char kWrongPassphrase[] = "vel wrong 51be02";

// Every byte of the files below a folder, one after the other.
std::string everyFileBelow(const std::string& folder)
{
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec))
        if (entry.is_regular_file()) all += velmora_test::readFile(entry.path().string());
    return all;
}

// The daemon's output is kept in a file, so that the test can read it.
class UnlockRequests : public DiskRequestCommands {
protected:
    void SetUp() override
    {
        daemonOutput_ = dir_.file("daemon.out");
        DiskRequestCommands::SetUp();
    }
    diskarb::dissent unlock(const std::string& name, const char* passphrase, std::string& unlocked)
    {
        auto promise = std::make_shared<std::promise<std::pair<diskarb::dissent, std::string>>>();
        auto answer = promise->get_future();
        requests_->unlock(name, diskarb::secret(passphrase), [promise](const diskarb::dissent& d, const std::string& u) {
            promise->set_value({d, u});
        });
        if (answer.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {diskarb::kErrorStatus, "no answer"};
        }
        auto [d, u] = answer.get();
        unlocked = u;
        return d;
    }
    diskarb::dissent lock(const std::string& name)
    {
        return wait([&](diskarb::request_done done) { requests_->lock(name, std::move(done)); });
    }
    // Whether cryptsetup reports the mapping active (its exit status 0).
    static bool mappingActive(const std::string& mapping)
    {
        return trimmed(command_output("cryptsetup status " + mapping + " >/dev/null 2>&1; echo $?")) == "0";
    }
};

// A LUKS2 volume on a whole loop device, unlocked through velmorad by the
// disk model of this process: a wrong passphrase (cryptsetup's own test
// says it is one) ends the mount with the "Not authorized" failure and
// unlocks nothing; where device-mapper works, the right one unlocks the
// volume and its file system is mounted (findmnt), and it is locked again
// once unmounted. Neither passphrase ever reaches the daemon's trace logs,
// its output or a reply, although the requests were traced in detail.
TEST_F(UnlockRequests, TheDiskModelUnlocksThroughTheDaemonAndNoPassphraseIsLogged)
{
    if (IsSkipped()) return;
    auto* loop = attach(std::string("sh -c 'printf %s \"") + kRightPassphrase +
                        "\" | cryptsetup luksFormat --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 -q "
                        "--key-file=- \"$0\"'");
    if (!loop) GTEST_SKIP() << why_;
    const std::string name = loop->name();
    const std::string mapping = "luks-" + trimmed(command_output("cryptsetup luksUUID " + loop->device()));
    auto opens = [&](const char* passphrase) {
        return std::system(("printf %s '" + std::string(passphrase) + "' | cryptsetup open --test-passphrase "
                            "--key-file=- " + loop->device() + " >/dev/null 2>&1").c_str()) == 0;
    };
    ASSERT_TRUE(opens(kRightPassphrase));
    ASSERT_FALSE(opens(kWrongPassphrase));
    // Every trace record of the daemon goes to its main log from now on.
    ASSERT_TRUE(proxyConnection_->send("setPreferences:", {ns::Value(ns::Dict{{"log_level", 1}})}));

    media_test::PosterHarness h;
    std::mutex givenMutex;
    std::vector<std::string> toGive;
    KTMediaControllerOptions options;
    options.requests = requests_;
    options.passphraseFor = [&](const KTMediaRef&, std::function<void(std::optional<diskarb::secret>)> answer) {
        std::lock_guard lock(givenMutex);
        answer(diskarb::secret(toGive.at(0)));
        toGive.erase(toGive.begin());
    };
    std::error_code ec;
    auto controller = KTMediaController::create(options, ec);
    ASSERT_TRUE(controller) << ec.message();
    ASSERT_TRUE(h.runUntil([&] { return seen(h, "InitialDiscoveryCompleted") && controller->mediaWithBSDName(name); }));
    auto media = controller->mediaWithBSDName(name);
    ASSERT_TRUE(media);
    EXPECT_TRUE(media->isEncrypted());
    EXPECT_TRUE(media->canMount());
    EXPECT_EQ(media->uuidString(), trimmed(command_output("blkid -p -s UUID -o value " + loop->device())));

    // Wrong: refused as not authorised, nothing unlocked, nothing pending.
    toGive = {kWrongPassphrase};
    int result = -1;
    h.loop->post([&] { result = controller->mount(media, std::nullopt, 0); });
    ASSERT_TRUE(h.runUntil([&] { return !failureOf(h, name).empty(); }));
    EXPECT_EQ(result, 0);
    const ns::Dict failure = failureOf(h, name);
    EXPECT_EQ(failure.int64(kExtMediaKeyOpFailureError),
              std::int64_t{static_cast<std::int32_t>(diskarb::kNotPrivilegedStatus)});
    EXPECT_EQ(failure.string(kExtMediaKeyOpFailureErrorString), "Not authorized");
    EXPECT_FALSE(controller->isPendingMount(name));
    EXPECT_FALSE(mappingActive(mapping));
    // The daemon's own answers: wrong passphrase, no LUKS volume, a
    // passphrase that is no data, a lock of what is not unlocked.
    std::string unlocked;
    EXPECT_EQ(unlock(name, kWrongPassphrase, unlocked).status, diskarb::unix_status(EACCES));
    EXPECT_EQ(unlocked, "");
    auto* plain = attach("mkfs.ext4 -q -F -L Plain");
    ASSERT_TRUE(plain) << why_;
    EXPECT_EQ(unlock(plain->name(), kRightPassphrase, unlocked).status, diskarb::unix_status(EINVAL));
    const ns::Dict asText = proxy_->callDictionary("unlockDisk:", ns::Dict{{"dev", name}, {"passphrase", kWrongPassphrase}});
    EXPECT_EQ(asText.int64("status"), static_cast<std::int64_t>(diskarb::kBadArgumentStatus));
    EXPECT_EQ(lock(name).status, diskarb::unix_status(EINVAL));
    const ns::Dict reply = proxy_->callDictionary(
        "unlockDisk:", ns::Dict{{"dev", name}, {"passphrase", ns::Data(std::string_view(kWrongPassphrase))}});
    EXPECT_EQ(reply.int64("status"), static_cast<std::int64_t>(diskarb::unix_status(EACCES)));
    EXPECT_EQ(ns::Value(reply).description().find(kWrongPassphrase), std::string::npos);

    // Right: where device-mapper works, a file system is made in the
    // unlocked volume, which the disk model then unlocks and mounts.
    const diskarb::dissent opened = unlock(name, kRightPassphrase, unlocked);
    EXPECT_NE(opened.status, diskarb::unix_status(EACCES)) << "the right passphrase was refused";
    std::string dmRefused;
    if (opened.status != 0) {
        dmRefused = "device-mapper refused here: " + opened.text;
    } else {
        EXPECT_TRUE(mappingActive(mapping));
        ASSERT_EQ(std::system(("mkfs.ext4 -q -L Secret /dev/" + unlocked + " >/dev/null 2>&1").c_str()), 0);
        ASSERT_EQ(lock(name).status, 0u);
        EXPECT_FALSE(mappingActive(mapping));

        toGive = {kRightPassphrase};
        h.loop->post([&] { result = controller->mount(media, std::nullopt, 0); });
        ASSERT_TRUE(h.runUntil([&] { return !mountsOf("/dev/" + unlocked).empty(); })) << ns::Value(failureOf(h, name)).description();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(trimmed(command_output("findmnt -n -o TARGET --source /dev/" + unlocked)), mediaRoot_ + "/root/Secret");
        EXPECT_TRUE(mappingActive(mapping));
        // Locked while its volume is mounted: refused; once unmounted: locked.
        EXPECT_EQ(lock(name).status, diskarb::unix_status(EBUSY));
        ASSERT_EQ(unmount(unlocked).status, 0u);
        EXPECT_EQ(lock(name).status, 0u);
        EXPECT_FALSE(mappingActive(mapping));
        // Unlocked already, it still refuses a wrong passphrase.
        ASSERT_EQ(unlock(name, kRightPassphrase, unlocked).status, 0u);
        EXPECT_EQ(unlock(name, kWrongPassphrase, unlocked).status, diskarb::unix_status(EACCES));
        EXPECT_EQ(lock(name).status, 0u);
    }
    controller.reset();

    // The daemon ends, its logs written out; then they are read whole.
    ASSERT_TRUE(proxyConnection_->send("quit", {}));
    EXPECT_EQ(daemonExit(10000ms), std::optional<int>(0));
    const std::string logs = everyFileBelow(dir_.file("logs"));
    const std::string output = velmora_test::readFile(dir_.file("daemon.out"));
    EXPECT_NE(logs.find("unlockDisk:"), std::string::npos) << "the unlocks were not traced";
    for (const char* passphrase : {kRightPassphrase, kWrongPassphrase}) {
        EXPECT_EQ(logs.find(passphrase), std::string::npos) << passphrase;
        EXPECT_EQ(output.find(passphrase), std::string::npos) << passphrase;
    }
    if (!dmRefused.empty()) GTEST_SKIP() << dmRefused;
}

} // namespace
