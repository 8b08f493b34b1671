// A copy set of two real volumes (ext4 on loop devices, mounted in a mount
// namespace of the test's own): made from their media, written, read back
// by the set reader, Python's YAML reader and a second manager, found for
// the pair, kept in step with the mounts, and deleted only once confirmed.
#include "app/copysets/backup_set_change_manager.h"
#include "app/copysets/copy_sets.h"

#include "appframework/notification_center.h"
#include "backupconfig/backup_config.h"
#include "backupconfig/store.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = kestrune::filesystem::v1;
using VL::BackupSetChangeManager;

namespace {

struct Volume {
    std::unique_ptr<velmora_test::loop_device> loop;
    std::string mountPoint;
    std::string uuid;  // as blkid reads it
    std::shared_ptr<KTMedia> media;
};

// An 8 MiB ext4 volume on a loop device, mounted at dir/name; the reason
// in why when the machine refuses.
bool makeVolume(const velmora_test::ScratchDir& dir, const std::string& name, Volume& v, std::string& why)
{
    const std::string image = dir.file(name + ".img");
    if (velmora_test::run_command(dir, "truncate -s 8M '" + image + "' && mkfs.ext4 -q -F '" + image + "'").status !=
        0) {
        why = "mkfs.ext4 failed";
        return false;
    }
    v.loop = velmora_test::loop_device::attach(image, why);
    if (!v.loop)
        return false;
    v.mountPoint = dir.file(name);
    std::filesystem::create_directory(v.mountPoint);
    if (!v.loop->mount_at(v.mountPoint, "ext4", why))
        return false;
    v.uuid = velmora_test::export_tags(velmora_test::command_output("blkid -p -o export " + v.loop->device()))["UUID"];
    if (v.uuid.empty()) {
        why = "blkid reads no UUID on " + v.loop->device();
        return false;
    }
    v.media = KTMedia::initWithDeviceName(v.loop->name(), {});
    v.media->modify([&](KTMediaFields& f) {
        f.e_uuid = v.uuid;
        f.set(KTMediaFlag::mediaWritable, true);
    });
    KTMediaMountRecord record;
    record.fsTypeName = "ext4";
    record.mountPoint = v.mountPoint;
    v.media->setIsMounted(record);
    return true;
}

std::string compact(std::string uuid)
{
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    return uuid;
}

std::string upper(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(CopySetOfTwoVolumes, IsWrittenFoundKeptInStepWithTheMountsAndDeletedOnceConfirmed)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why))
        GTEST_SKIP() << why;
    velmora_test::ScratchDir dir{"copysets-volumes", {.resolveLinks = true}};
    Volume source, target;
    if (!makeVolume(dir, "source", source, why) || !makeVolume(dir, "target", target, why))
        GTEST_SKIP() << why;

    // The set's ID is the SHA-256 of the compact UUIDs, source first.
    const auto set = VLCreateCopySet(source.media, target.media);
    ASSERT_TRUE(set);
    const std::string id = set->id.str();
    EXPECT_EQ(id, velmora_test::command_output("printf %s " + compact(source.uuid) + compact(target.uuid) +
                                               " | sha256sum")
                      .substr(0, 64));

    const std::string folder = dir.file("Velmora/CopySets");
    auto first = BackupSetChangeManager::make(fs::path(folder));
    std::error_code ec;
    const fs::path file = first->pathForSet(*set);
    first->addSet(set, file, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(file, fs::path(folder + "/" + id + ".yml"));

    // Python's YAML reader: the volumes are named by their UUIDs, so the set
    // holds wherever they are mounted next time.
    const std::string view = velmora_test::command_output(
        "python3 -c 'import sys, yaml\n"
        "for s in yaml.safe_load(open(sys.argv[1]))[\"sets\"]:\n"
        "    print(s[\"uuid\"], s[\"source\"][0][\"path\"], s[\"source\"][0][\"voluuid\"], s[\"store\"][0][\"where\"])' '" +
        file.native().str() + "' 2>&1");
    // (The volume-UUID form writes UUIDs in upper case; the volume UUID
    // of the source stays as the media gave it.)
    EXPECT_EQ(view, id + " {" + upper(source.uuid) + "}/. " + source.uuid + " {" + upper(target.uuid) + "}/.\n");

    // The set reader finds both volumes where they are mounted.
    const auto read = KT::BackupConfig::load(file.native().str(), KT::BackupConfig::identity());
    ASSERT_EQ(read.size(), 1u);
    ASSERT_EQ(read[0]->sources.size(), 1u);
    EXPECT_EQ(read[0]->sources[0].path.str(), source.mountPoint);
    ASSERT_EQ(read[0]->targets.size(), 1u);
    EXPECT_EQ(read[0]->targets[0]->location().text().str(), target.mountPoint);

    // A second manager (the application started again) has the set, finds
    // it by the source volume's UUID in any case, and chooses it for the
    // pair but not for the pair the other way round.
    auto second = BackupSetChangeManager::make(fs::path(folder));
    const auto referencing = second->setsReferencing(upper(source.uuid).c_str());
    ASSERT_EQ(referencing.size(), 1u);
    const auto loaded = referencing.front();
    EXPECT_EQ(loaded->id.str(), id);
    EXPECT_EQ(VLEncodeVolumeRelativePaths(referencing, target.media), loaded);
    EXPECT_EQ(VLEncodeVolumeRelativePaths(referencing, source.media), nullptr);
    EXPECT_EQ(VLCopySetForMedia(source.media, target.media, *second), loaded);
    EXPECT_EQ(VLCopySetForMedia(target.media, source.media, *second), nullptr);
    EXPECT_EQ(second->helperArguments({loaded}), (std::unordered_set<fs::path>{file}));

    // Kept in step with the mounts: while the target is away the set cannot
    // be resolved and is not offered; it comes back with the target.
    KT::NotificationCenter centre;
    ns::NotificationCenter mediaCentre;
    velmora_test::ScratchDir hidden{"copysets-hidden"};
    std::size_t changes = 0;
    auto counting = centre.observe(VLBackupSetsChangedNotification, [&](const std::any&) { ++changes; });
    VL::BackupSetMountMonitor monitor(*second, {&mediaCentre, &centre, hidden.path(), {}});
    ASSERT_TRUE(target.loop->unmount());
    target.media->setIsMounted(std::nullopt);
    mediaCentre.post(kKTMediaNotificationMounted, source.media);
    monitor.waitUntilIdle();
    EXPECT_TRUE(second->setsReferencing(source.uuid.c_str()).empty());
    ASSERT_TRUE(target.loop->mount_at(target.mountPoint, "ext4", why)) << why;
    KTMediaMountRecord record;
    record.fsTypeName = "ext4";
    record.mountPoint = target.mountPoint;
    target.media->setIsMounted(record);
    mediaCentre.post(kKTMediaNotificationMounted, target.media);
    monitor.waitUntilIdle();
    const auto back = second->setsReferencing(source.uuid.c_str());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.front()->id.str(), id);
    EXPECT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return changes == 2; }));

    // Deleted only once the user says so.
    const auto answer = [](bool yes) {
        return [yes](const KT::BackupSet&, const fs::path&) { return yes; };
    };
    EXPECT_EQ(second->removeSet(back.front(), answer(false)), std::error_code(ECANCELED, std::system_category()));
    EXPECT_TRUE(std::filesystem::is_regular_file(file.c_str()));
    EXPECT_FALSE(second->removeSet(back.front(), answer(true)));
    EXPECT_FALSE(std::filesystem::exists(file.c_str()));
    EXPECT_TRUE(BackupSetChangeManager::loadSets(fs::path(folder)).empty());
}

}  // namespace
