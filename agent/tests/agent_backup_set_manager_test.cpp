// The agent's copy-set manager over a scratch folder: a change in the
// folder gives one reload and one notification per delivered batch, mounts
// that the user cannot see give none, and the usable-set filter (sources
// and targets that exist, scheme targets, targets on hidden mounts) on
// fixture mount tables.
#include "agent/agent_backup_set_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <any>
#include <filesystem>
#include <string>
#include <vector>

#include "app/copysets/copy_set_support.h"
#include "appframework/notification_center.h"
#include "backupconfig/backup_set.h"
#include "backupconfig/store.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/volumes/volume_sources.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace fs = kestrune::filesystem::v1;
using SetHandle = VLAgentBackupSetManager::SetHandle;
using namespace std::chrono_literals;

namespace {

// Drives a manager that watches a real folder on disk, with notifications collected on the main
// run loop. The fixture owns the store, both notification centres and the list of received
// payloads, while each test owns the manager and, where it needs one, the fake mount table. Sets
// reach the store through its own writer, through hand-written YAML files, or not at all: the
// filter test passes handles straight to the manager. Mount tests install the mount table before
// starting the manager. Notifications are counted only after the run loop has turned, so every
// count is preceded by a timed wait.
SetHandle makeSet(const std::string& id, const std::vector<std::string>& sources, const std::vector<std::string>& stores)
{
    VL::copysets_detail::registerNullStore();
    auto set = std::make_shared<KT::BackupSet>(kestrune::u8string(id), KT::BackupOptions::current());
    for (const auto& s : sources) {
        KT::backup::Source source;
        source.path = kestrune::u8string(s);
        set->addSource(std::move(source));
    }
    for (const auto& where : stores)
        set->addTarget(std::make_shared<KT::BackupStore>(KT::BackupLocation(kestrune::u8string(where)), nullptr));
    return set;
}

class AgentBackupSetManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folders named hidden and ignored really exist, so when a target there is rejected,
        // the reason is the mount's visibility and not a missing path.
        for (const char* name : {"src", "dst", "hidden", "ignored", "udev"})
            std::filesystem::create_directories(dir.file(name));
        store = VL::BackupSetChangeManager::make(fs::path(dir.file("Velmora/CopySets")));
    }
    // The manager gets plain pointers to fixture members. Tests keep it in a local variable, so it
    // is destroyed before the store and centres it points to. The latency decides which trigger a
    // test exercises: 1500 ms lets folder batches through, 600000 ms keeps them out.
    std::unique_ptr<VLAgentBackupSetManager> start(std::int64_t latencyMs)
    {
        VLAgentBackupSetManager::Options options;
        options.store = store.get();
        options.centre = &centre;
        options.mediaCentre = &mediaCentre;
        options.folderLatencyMs = latencyMs;
        options.visibility = {dir.file("utab"), dir.file("fstab"), dir.file("udev")};
        return VLAgentBackupSetManager::start(options);
    }
    // A set file written by the copy-set writer.
    SetHandle written(const std::string& id)
    {
        auto set = makeSet(id, {dir.file("src")}, {dir.file("dst")});
        std::error_code ec;
        store->addSet(set, store->pathForSet(*set), ec);
        EXPECT_FALSE(ec) << ec.message();
        return set;
    }
    // A fixture mount table in which dst, hidden and ignored are mount
    // points; hidden carries x-gvfs-hide in utab, ignored's device udev
    // ignores.
    std::unique_ptr<volumes::scoped_sources> fixtureMounts()
    {
        // Each line gives mount id, parent id, major:minor, root and mount point. The major:minor
        // pair ties a mount to its udev record: ignored is on 8:49 and so is described by the file
        // udev/b8:49.
        const std::string mountinfo = "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                      "30 21 8:17 / " + dir.file("dst") + " rw shared:2 - ext4 /dev/sdb1 rw\n"
                                      "31 21 8:33 / " + dir.file("hidden") + " rw shared:3 - ext4 /dev/sdc1 rw\n"
                                      "32 21 8:49 / " + dir.file("ignored") + " rw shared:4 - ext4 /dev/sdd1 rw\n";
        velmora_test::writeFile(dir.file("mountinfo"), mountinfo);
        velmora_test::writeFile(dir.file("utab"), "SRC=/dev/sdc1 TARGET=" + dir.file("hidden") + " ROOT=/ OPTS=x-gvfs-hide\n");
        velmora_test::writeFile(dir.file("fstab"), "");
        velmora_test::writeFile(dir.file("udev/b8:49"), "E:ID_FS_TYPE=ext4\nE:UDISKS_IGNORE=1\n");
        // The record for dst carries UDISKS_IGNORE=0, so a check for the mere presence of the key
        // would wrongly hide the plain mount.
        velmora_test::writeFile(dir.file("udev/b8:17"), "E:ID_FS_TYPE=ext4\nE:UDISKS_IGNORE=0\n");
        return std::make_unique<volumes::scoped_sources>(volumes::volume_sources{dir.file("mountinfo"), nullptr});
    }
    // Returns the total since changed was last cleared, not the number that arrived during the
    // wait. A second call after one notification still gives 1.
    std::size_t changesAfter(std::chrono::milliseconds wait)
    {
        velmora_test::runLoopFor(*ns::RunLoop::main(), wait);
        return changed.size();
    }

    velmora_test::ScratchDir dir{"agent-copysets", {.resolveLinks = true}};
    std::unique_ptr<VL::BackupSetChangeManager> store;
    KT::NotificationCenter centre;
    ns::NotificationCenter mediaCentre;
    std::vector<const void*> changed;
    // The any_cast throws if the payload is not exactly a const void*, so the payload type is
    // checked as well. The registration is declared last and therefore goes first on destruction,
    // before the vector and the centre its callback depends on.
    KT::NotificationCenter::Registration changes = centre.observe(
        VLBackupSetsChangedNotification, [this](const std::any& p) { changed.push_back(std::any_cast<const void*>(p)); });
};

TEST_F(AgentBackupSetManagerTest, AChangeInTheFolderGivesOneReloadAndOneNotificationAfterTheLatency)
{
    auto manager = start(1500);
    ASSERT_TRUE(manager->watchingFolder());
    // A burst of set files: one batch, one reload.
    const SetHandle a = written("0a1b2c3d-1111-2222-3333-444455556666");
    const SetHandle b = written("99887766-5544-3322-1100-ffeeddccbbaa");
    // 500 ms is well inside the 1500 ms latency, so a notification here would mean the batch was
    // delivered early.
    EXPECT_EQ(changesAfter(500ms), 0u) << "nothing before the latency";
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !changed.empty(); }, 10s));
    // The further 2500 ms is longer than one latency period, so a second batch for the same burst
    // would have arrived by now and made the count 2.
    EXPECT_EQ(changesAfter(2500ms), 1u);
    EXPECT_EQ(changed.front(), static_cast<const void*>(store.get()));
    // The sets were read from the files again: the handles the writer
    // registered are replaced by fresh ones.
    EXPECT_EQ(store->sets().size(), 2u);
    EXPECT_TRUE(store->helperArguments({a, b}).empty());
    EXPECT_EQ(store->setsReferencing(dir.file("src").c_str()).size(), 2u);

    // Deleting every file: one reload to an empty map, still told.
    changed.clear();
    // The map is keyed by file path, so removing each key's file empties the folder.
    for (const auto& [file, sets] : store->sets()) std::filesystem::remove(file.native().str());
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !changed.empty(); }, 10s));
    EXPECT_EQ(changesAfter(2500ms), 1u);
    EXPECT_TRUE(store->sets().empty());
}

TEST_F(AgentBackupSetManagerTest, OnlyMountsTheUserCanSeeReload)
{
    auto fixture = fixtureMounts();
    // With a latency of ten minutes, a new set can enter the store only through the mount
    // notification posted below.
    auto manager = start(600000);  // no folder batch during the test
    struct Case {
        const char* name;
        std::string where;
        bool reloads;
    };
    const Case cases[] = {
        {"a plain mount", dir.file("dst"), true},
        {"x-gvfs-hide", dir.file("hidden"), false},
        {"UDISKS_IGNORE=1", dir.file("ignored"), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        changed.clear();
        // A set file that only a reload brings in.
        const std::string file = dir.file("Velmora/CopySets/case" + std::to_string(n) + ".yml");
        // The case number completes the last UUID group: eleven digits plus one give the required
        // twelve, so this numbering works for at most ten cases. Case 0 writes case0.yml with a
        // UUID ending in 6660.
        velmora_test::writeFile(file, "sets:\n  - uuid: 0a1b2c3d-1111-2222-3333-44445555666" + std::to_string(n) +
                                          "\n    from: " + dir.file("src") + "\n    to: " + dir.file("dst") + "\n");
        // The increment comes here, after the file name and UUID have used n, so all three names
        // in a case share one number.
        auto media = KTMedia::initWithDeviceName("velmoratest" + std::to_string(n++), {});
        // Every case uses writable ext4 media, so only the mount point can explain a different
        // outcome.
        media->modify([](KTMediaFields& f) { f.set(KTMediaFlag::mediaWritable, true); });
        KTMediaMountRecord record;
        record.fsTypeName = "ext4";
        record.mountPoint = c.where;
        media->setIsMounted(record);
        mediaCentre.post(kKTMediaNotificationMounted, media);
        // The wait has to come before the store is read, so that a reload set off by the post has
        // finished. The notification is counted afterwards, once the run loop has turned.
        manager->waitUntilIdle();
        EXPECT_EQ(store->sets().count(fs::path(file)), c.reloads ? 1u : 0u);
        EXPECT_EQ(changesAfter(100ms), c.reloads ? 1u : 0u);
        std::filesystem::remove(file);
        // The folder latency is too long to notice the removal, so the store is reloaded by hand.
        // Otherwise the file's entry would stay in the map for the next case.
        store->reload();
    }
}

TEST_F(AgentBackupSetManagerTest, UsableSetsHaveAReachableSourceAndAReachableTarget)
{
    auto fixture = fixtureMounts();
    auto manager = start(600000);
    const std::string src = dir.file("src");
    const std::string dst = dir.file("dst");
    struct Case {
        const char* name;
        std::vector<std::string> sources;
        std::vector<std::string> targets;
        bool usable;
    };
    // Some rows need care. The relative source "src" fails although a folder of that name exists
    // in the scratch folder. The smb target counts as usable by its scheme alone, but still needs
    // a source that exists. One good source or one good target is enough, even beside a bad one.
    const Case cases[] = {
        {"source and target exist", {src}, {dst}, true},
        {"an unresolved source", {"{8A1E7F00-0000-4000-8000-000000000001}/Documents"}, {dst}, false},
        {"a relative source", {"src"}, {dst}, false},
        {"a source that is gone", {dir.file("gone")}, {dst}, false},
        {"one of two sources reachable", {dir.file("gone"), src}, {dst}, true},
        {"an unreachable target", {src}, {dir.file("dst-gone")}, false},
        {"an unresolved target", {src}, {"{8A1E7F00-0000-4000-8000-000000000002}/."}, false},
        {"a scheme target", {src}, {"smb://nas.local/backup"}, true},
        {"a scheme target without a source", {dir.file("gone")}, {"smb://nas.local/backup"}, false},
        {"a target mounted with x-gvfs-hide", {src}, {dir.file("hidden")}, false},
        {"a target whose device udev ignores", {src}, {dir.file("ignored")}, false},
        {"a hidden and a plain target", {src}, {dir.file("hidden"), dst}, true},
        {"no target", {src}, {}, false},
    };
    std::vector<SetHandle> all;
    std::vector<SetHandle> expected;
    for (const auto& c : cases) {
        // All sets share one id, so the combined call below also shows that sets are not merged by
        // id.
        auto set = makeSet("0a1b2c3d-1111-2222-3333-444455556666", c.sources, c.targets);
        EXPECT_EQ(manager->usableSets({set}).size(), c.usable ? 1u : 0u) << c.name;
        all.push_back(set);
        if (c.usable) expected.push_back(set);
    }
    // A range keeps its order.
    EXPECT_EQ(manager->usableSets(all), expected);
}

} // namespace
