// The tool lists of drive and file-or-folder pages, from the real tool
// registry: one table per kind of item (a whole drive, a drive of one
// volume, a drive with a volume chosen, a drive that may hold unknown user
// data, a folder, a file, a file deleted while shown). The expected sets of
// tools are the ones a user is promised for each kind of item, written
// here by name; the disabled entries carry the registry's own reasons.
#include <gtest/gtest.h>

#include <QApplication>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "app/presentation/data_item_status_controller.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_presentation.h"
#include "app/presentation/tool_view_cache.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "tasks/media_rules.h"
#include "tasks/tool_registry.h"
#include "testing/scratch_dir.h"

namespace {

using namespace toolpage_test;

// Runs while the program's static objects are built, so tool pages for kSecureErase are made as
// ScriptedPage before any test starts. The unknown-data test relies on it when it casts the page
// it gets to ScriptedPage and drives the run by hand.
const bool scriptedSecureErase = [] {
    VLToolViewController::registerToolViewControllerClass(
        kSecureErase, [](const std::string& t) { return VLToolViewController::create<ScriptedPage>(t); });
    return true;
}();

// Searches the registry in table order and returns the first tool of that name. An unknown name
// records a failure without stopping the test, and the caller goes on with an empty identifier.
std::string idOf(const std::string& name)
{
    for (const auto& tool : VLToolRegistry::toolsInTableOrder())
        if (VLToolRegistry::nameOfTool(tool) == name) return tool;
    ADD_FAILURE() << "no tool named " << name;
    return {};
}

// A missing key gives an invalid QVariant, which reads as an empty string, so a lacking entry
// shows up as a failed comparison and not as a crash.
QString str(const QVariantMap& entry, const char* key) { return entry.value(QString::fromLatin1(key)).toString(); }

// The entries by tool name.
std::map<std::string, QVariantMap> byName(const QVariantList& content)
{
    std::map<std::string, QVariantMap> out;
    for (const auto& e : content) {
        const QVariantMap m = e.toMap();
        // The map sorts by name and a repeated name would overwrite the earlier entry, so neither
        // order nor count can be judged from it. expectWellFormed() checks both on the list
        // itself.
        out[VLToolRegistry::nameOfTool(str(m, VLToolItemIDKey).toStdString())] = m;
    }
    return out;
}

std::set<std::string> enabledNames(const QVariantList& content)
{
    std::set<std::string> out;
    // An entry without a "disabled" key counts as enabled, because an invalid QVariant reads as
    // false.
    for (const auto& [name, entry] : byName(content))
        if (!entry.value(QStringLiteral("disabled")).toBool()) out.insert(name);
    return out;
}

// Builds drives and volumes as KTMedia objects in memory, with only the mount points existing on
// disk, and reads the tool list through the same controllers the pages use. The page cache is
// shared by the whole process, so it is emptied before and after each test; otherwise a page kept
// from one test could turn up in the next.
class ToolLists : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        ASSERT_TRUE(scriptedSecureErase);
        // Must come before any view is made: Qt needs its application object before the first
        // widget.
        velmora_test::testApplication();
        VLToolViewCache::sharedCache(true)->removeAllViews();
    }
    void TearDown() override
    {
        VLToolViewCache::sharedCache(true)->removeAllViews();
        settle();
        vltest::TaskTest::TearDown();
    }
    // An ext4 volume mounted on a scratch folder of its own.
    std::shared_ptr<KTMedia> volume(const std::string& name)
    {
        auto m = KTMedia::initWithDeviceName(name, {});
        const std::string where = dir.path() + "/" + name;
        // The mount point named in the record is a real folder, one per volume name, so that
        // volumes of one drive do not share a path.
        std::filesystem::create_directories(where);
        KTMediaMountRecord record;
        record.fsTypeName = "ext4";
        record.mountPoint = where;
        m->setIsMounted(record);
        m->modify([&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeExt4;
            // 1 GiB (1,073,741,824 bytes), which still fits an unsigned 32-bit shift; the sizes of
            // drives need the 64-bit literal used below.
            f.e_size = 1u << 30;
            f.set(KTMediaFlag::mediaWritable, true);
            f.set(KTMediaFlag::volumeWritable, true);
        });
        return m;
    }
    std::shared_ptr<KTMedia> drive(const std::string& name, int volumes)
    {
        auto disk = KTMedia::initWithDeviceName(name, {});
        disk->modify([&](KTMediaFields& f) {
            // 8 GiB. The ull suffix matters: 8 shifted by 30 is 8,589,934,592, beyond 32 bits.
            f.e_size = 8ull << 30;
            f.e_media.set("Content", "GUID_partition_scheme");
            f.set(KTMediaFlag::wholeDisk, true);
            f.set(KTMediaFlag::notMountable, true);
            f.set(KTMediaFlag::mediaWritable, true);
        });
        // Volumes are numbered from 1 and linked in that order: drive("velmoratest20", 2) gets
        // velmoratest20p1 and velmoratest20p2 as children()[0] and [1]. With 0 volumes the drive
        // stays without children.
        for (int i = 1; i <= volumes; ++i) media_test::link(disk, volume(name + "p" + std::to_string(i)));
        return disk;
    }
    QVariantList listFor(const std::shared_ptr<VLDataItemStatusController>& list, const QVariant& object)
    {
        // Setting the object is what makes the list build its entries. The content comes back by
        // value, so a caller's copy stays as it was when the controller is given another object
        // later.
        list->setRepresentedObject(object);
        return list->statusView()->content();
    }
    // Every entry: the registry's name, its group's order, and for a
    // disabled one the registry's reason as its tool tip.
    void expectWellFormed(const QVariantList& content, bool media)
    {
        // The expected order is the groups' members laid end to end, in the order allGroups()
        // gives the groups.
        std::vector<std::string> order;
        for (const auto& group : VLToolGroup::allGroups())
            order.insert(order.end(), group->members().begin(), group->members().end());
        // Fatal, because the loop below indexes order by the position in content. It ends only
        // this helper; the calling test runs on.
        ASSERT_EQ(static_cast<std::size_t>(content.size()), order.size()) << "every tool of the groups is listed";
        for (qsizetype i = 0; i < content.size(); ++i) {
            const QVariantMap e = content[i].toMap();
            const std::string tool = str(e, VLToolItemIDKey).toStdString();
            EXPECT_EQ(tool, order[i]);
            const auto title = e.value(QString::fromLatin1(VLContentAttributedStringValueKey)).value<ns::AttributedString>();
            EXPECT_EQ(title.string().toStdString(), VLToolRegistry::nameOfTool(tool));
            if (e.value(QStringLiteral("disabled")).toBool()) {
                // The media flag picks which wording the registry gives: true for drives and
                // volumes, false for files and folders. A tool without a reason of its own falls
                // back to the fixed text.
                std::string why = VLToolRegistry::disabledDescriptionForTool(tool, media);
                if (why.empty()) why = "Not supported.";
                EXPECT_EQ(str(e, VLContentToolTipKey).toStdString(), why) << VLToolRegistry::nameOfTool(tool);
                // A disabled entry has a tool tip but neither action nor icon; an enabled one has
                // an action and no tool tip. A row that cannot be used therefore has nothing to
                // run and says why.
                EXPECT_FALSE(e.contains(QString::fromLatin1(VLContentActionKey)));
                EXPECT_FALSE(e.contains(QString::fromLatin1(VLContentIconNameKey)));
            } else {
                EXPECT_TRUE(e.contains(QString::fromLatin1(VLContentActionKey))) << VLToolRegistry::nameOfTool(tool);
                EXPECT_FALSE(e.contains(QString::fromLatin1(VLContentToolTipKey)));
            }
        }
    }

    PageWindow window;
    media_test::NoHomeOrApplicationVolume noHome;
    velmora_test::ScratchDir dir{"toollists"};
};

// The tools that work on the drive itself, whatever is chosen; every other
// tool works on the drive's single volume, or on the drive with none or
// several.
const std::set<std::string> kDriveTools = {"Speed",      "Physical Check", "Clone",     "Secure Erase",
                                           "Initialize", "Repartition",    "Glintcheck"};

// Runs three arrangements of volumes through one set of checks: which object each entry refers to,
// whether it is enabled, and how the groups divide the list.
TEST_F(ToolLists, DriveToolsGoToTheDriveAndTheOthersToItsVolume)
{
    struct Case {
        const char* what;
        int volumes;
        int chosen; // 0: the drive; n: its n-th volume
    };
    const Case cases[] = {
        {"whole drive of two volumes", 2, 0},
        {"drive of one volume", 1, 0},
        {"drive of two volumes with the second chosen", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both numbers go into the device name, giving velmoratest20, velmoratest10 and
        // velmoratest22, so no two cases share a device or a mount folder.
        const auto disk = drive(std::string("velmoratest") + std::to_string(c.volumes) + std::to_string(c.chosen), c.volumes);
        const auto volumes = disk->children();
        ASSERT_EQ(static_cast<int>(volumes.size()), c.volumes);
        // chosen counts from 1, so 2 picks volumes[1]; 0 keeps the drive itself.
        const auto item = c.chosen ? volumes[c.chosen - 1] : disk;
        // What the list should aim the remaining tools at. The two assertions below pin it down
        // for the cases without a chosen volume, so that a wrong proxy stops the test here and is
        // not mistaken for a wrong list.
        auto proxy = item->volumeProxy();
        if (c.volumes == 1 && !c.chosen) { ASSERT_EQ(proxy, volumes[0]) << "the single volume stands for the drive"; }
        if (c.volumes == 2 && !c.chosen) { ASSERT_EQ(proxy, disk); }

        auto list = VLDiskStatusController::create();
        const QVariantList content = listFor(list, VLRepresentedObject(item));
        expectWellFormed(content, true);
        for (const auto& [name, entry] : byName(content)) {
            // For the one-volume drive, Clone is expected to refer to velmoratest10 and Malware
            // Scan to velmoratest10p1. In the third case item is the chosen volume, so the tools
            // in kDriveTools are expected to refer to that volume.
            const auto target = kDriveTools.count(name) ? item : proxy;
            EXPECT_EQ(str(entry, VLToolItemRefKey).toStdString(), target->bsdName()) << name;
            // Compares both ways: a tool the registry allows must be enabled, and one it refuses
            // must be disabled. The registry is asked about the same target that the entry refers
            // to.
            EXPECT_EQ(!entry.value(QStringLiteral("disabled")).toBool(),
                      VLToolRegistry::canToolOperateOnMedia(idOf(name), target))
                << name << " on " << target->bsdName();
        }
        // The group headings of the list.
        auto groups = list->statusView()->groupDelegate();
        ASSERT_TRUE(groups);
        // Fatal, since the titles and ranges of groups 0 to 2 are read next.
        ASSERT_EQ(groups->numberOfGroups(), 3u);
        EXPECT_EQ(groups->titleOfGroup(0), QStringLiteral("Cleanup"));
        EXPECT_EQ(groups->titleOfGroup(1), QStringLiteral("Protect"));
        EXPECT_EQ(groups->titleOfGroup(2), QStringLiteral("Legacy"));
        // The end of the groups seen so far. Each range must start exactly there, so groups can
        // neither overlap nor leave a gap: lengths of 5, 4 and 3 would need starts of 0, 5 and 9.
        // The final comparison then shows that no entry lies outside the groups.
        std::size_t covered = 0;
        for (std::size_t g = 0; g < 3; ++g) {
            const auto range = groups->rangeOfMembersInGroup(g);
            EXPECT_EQ(range.location, covered);
            for (std::size_t i = range.location; i < range.location + range.length; ++i)
                EXPECT_TRUE(groups->isContentMemberOfGroup(content[static_cast<qsizetype>(i)], g));
            covered += range.length;
        }
        EXPECT_EQ(covered, static_cast<std::size_t>(content.size()));
    }
}

TEST_F(ToolLists, ADriveThatMayHoldUnknownDataOffersOnlyTheCheckAndInformation)
{
    // A drive without a volume the user sees and a child that is neither
    // shown nor a known reserved volume.
    auto disk = drive("velmoratest7", 0);
    // The child has no file system type and no mount, and is marked not mountable.
    auto hidden = KTMedia::initWithDeviceName("velmoratest7p1", {});
    hidden->modify([](KTMediaFields& f) {
        f.e_size = 100ull << 30;
        f.set(KTMediaFlag::notMountable, true);
    });
    media_test::link(disk, hidden);
    // The precondition of the whole test. If the rules stopped classing this drive so, the checks
    // below would be about an ordinary drive; the message prints the two counts that help to tell
    // why.
    ASSERT_TRUE(VLMediaRules::containsPossibleUnknownUserData(disk))
        << "volumes " << disk->userAccessibleVolumes().size() << ", children " << disk->groupedChildren().size();

    auto list = VLDiskStatusController::create();
    QVariantList content = listFor(list, VLRepresentedObject(disk));
    expectWellFormed(content, true);
    std::set<std::string> allowed = {"Physical Check", "Information"};
    std::set<std::string> expected;
    // Being allowed is not enough: a tool must also be able to work on this drive. Comparing whole
    // sets catches a tool missing from the list as well as one too many.
    for (const auto& name : allowed)
        if (VLToolRegistry::canToolOperateOnMedia(idOf(name), disk)) expected.insert(name);
    EXPECT_EQ(enabledNames(content), expected);
    for (const auto& [name, entry] : byName(content))
        if (!allowed.count(name)) { EXPECT_TRUE(entry.value(QStringLiteral("disabled")).toBool()) << name; }

    // While Secure Erase's page for the drive is busy, it is offered too.
    auto erase = std::dynamic_pointer_cast<ScriptedPage>(
        VLToolViewController::controllerWithToolID(kSecureErase, VLRepresentedObject(disk)));
    ASSERT_TRUE(erase);
    window.show(erase->view());
    // Its run started (as by a selection from outside, which may start a
    // page the list would not offer).
    erase->start();
    // The page counts as busy as soon as start() returns, while running() may turn true only
    // later, hence the wait further down. The list must offer the tool from the busy state on.
    ASSERT_TRUE(erase->busy());
    // Giving the list the same drive makes it work out its entries again. The disabled flag is
    // part of the comparison between old and new entries, so this change gets through.
    content = listFor(list, VLRepresentedObject(disk));
    EXPECT_TRUE(enabledNames(content).count("Secure Erase"));
    ASSERT_TRUE(runUntil([&] { return erase->running(); }));
    // Its entry shows the page at work; the others no mark.
    window.show(list->view());
    // Row views are fetched by position in the content, so the positions are looked up by name
    // first. The optionals stay empty if a tool is not listed, and the assertion stops the test
    // before they are read.
    std::optional<std::size_t> eraseIndex, checkIndex;
    const QVariantList shown = list->statusView()->content();
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const std::string name = VLToolRegistry::nameOfTool(str(shown[i].toMap(), VLToolItemIDKey).toStdString());
        if (name == "Secure Erase") eraseIndex = static_cast<std::size_t>(i);
        if (name == "Physical Check") checkIndex = static_cast<std::size_t>(i);
    }
    ASSERT_TRUE(eraseIndex && checkIndex);
    VLStatusItemView* eraseView = list->statusView()->tableViewForContentIndex(*eraseIndex, true);
    VLStatusItemView* checkView = list->statusView()->tableViewForContentIndex(*checkIndex, true);
    ASSERT_TRUE(eraseView && checkView);
    EXPECT_EQ(eraseView->status(), VLStatusItemStatusActive);
    EXPECT_EQ(checkView->status(), VLStatusItemStatusNone);
    // Ends the scripted run by hand, with an empty result, so the test decides when the page stops
    // being busy.
    erase->task->endAsyncCommand(ns::Dict{});
    ASSERT_TRUE(runUntil([&] { return !erase->busy(); }));
    // The same view as before is read and the list has not been given its object again, so the
    // mark must clear on the existing row. The entry itself is checked only after the rebuild
    // below.
    EXPECT_EQ(eraseView->status(), VLStatusItemStatusNone) << "the mark goes when the run ends";
    content = listFor(list, VLRepresentedObject(disk));
    EXPECT_FALSE(enabledNames(content).count("Secure Erase")) << "only while its page is busy";
}

// Runs a folder and a file through the list for file system objects. The file is expected to lose
// the three tools that search or dress a folder.
TEST_F(ToolLists, FoldersAndFilesGetTheirOwnToolsWithTheURLAsItem)
{
    const std::string folder = dir.path() + "/folder";
    std::filesystem::create_directories(folder);
    const std::string file = dir.path() + "/file.txt";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the list looks at the file.
    std::ofstream(file) << "text";
    struct Case {
        const char* what;
        std::string path;
        std::set<std::string> enabled;
    };
    const Case cases[] = {
        {"folder", folder, {"Secure Erase", "Malware Scan", "Find Duplicates", "Find Large Files", "Iconmere"}},
        {"file", file, {"Secure Erase", "Malware Scan"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QVariant url = VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(c.path)));
        auto list = VLFSObjectStatusController::create();
        const QVariantList content = listFor(list, url);
        expectWellFormed(content, false);
        EXPECT_EQ(enabledNames(content), c.enabled);
        // Here the reference is the QUrl held in the variant, not a device name, so whole variants
        // are compared.
        for (const auto& [name, entry] : byName(content))
            EXPECT_EQ(entry.value(QString::fromLatin1(VLToolItemRefKey)), url) << "the URL itself: " << name;
    }
}

// Checks that rebuilding with equal entries keeps the old content, then tries the comparison
// behind that rule on entries made by hand.
TEST_F(ToolLists, IdenticalRebuildsLeaveTheContentAndADifferenceReplacesIt)
{
    const auto disk = drive("velmoratest5", 2);
    auto list = VLDiskStatusController::create();
    list->setRepresentedObject(VLRepresentedObject(disk));
    const QVariantList first = list->statusView()->content();
    ASSERT_FALSE(first.isEmpty());
    // The entries' blocks are new at every build: an untouched content
    // keeps the very blocks it had.
    const auto blockOf = [](const QVariantList& content) {
        for (const auto& e : content) {
            const QVariant b = e.toMap().value(QString::fromLatin1(VLContentActionKey));
            if (b.isValid()) return b.value<VLStatusItemBlock>().block;
        }
        return std::shared_ptr<const VLStatusItemView::Action>();
    };
    // Without this, two contents with no action at all would both give null and pass as unchanged.
    ASSERT_TRUE(blockOf(first));
    list->update();
    list->setRepresentedObject(VLRepresentedObject(disk));
    // first still holds its blocks, so a newly made block cannot land at the same address and look
    // like the old one.
    EXPECT_EQ(blockOf(list->statusView()->content()), blockOf(first)) << "identical items: nothing replaced";

    // The second volume chosen: other item references, a new content.
    list->setRepresentedObject(VLRepresentedObject(disk->children()[1]));
    EXPECT_NE(blockOf(list->statusView()->content()), blockOf(first));

    // The equality: identifier, disabled flag and item reference.
    QVariantMap a;
    a[QStringLiteral("ID")] = QStringLiteral("X");
    a[QStringLiteral("itemRef")] = QStringLiteral("sda1");
    QVariantMap b = a;
    b[QStringLiteral("toolTip")] = QStringLiteral("other text");
    // The tool tip takes no part in the comparison, so a change of that text alone does not count
    // as a difference.
    EXPECT_TRUE(VLDataItemStatusController::isItemEqualToItem(a, b));
    b[QStringLiteral("disabled")] = false;
    EXPECT_TRUE(VLDataItemStatusController::isItemEqualToItem(a, b)) << "absent reads as false";
    b[QStringLiteral("disabled")] = true;
    EXPECT_FALSE(VLDataItemStatusController::isItemEqualToItem(a, b));
    // Starting again from a leaves exactly one key different, so each failure points to the key
    // that was not compared.
    b = a;
    b[QStringLiteral("itemRef")] = QStringLiteral("sda2");
    EXPECT_FALSE(VLDataItemStatusController::isItemEqualToItem(a, b));
    b = a;
    b[QStringLiteral("ID")] = QStringLiteral("Y");
    EXPECT_FALSE(VLDataItemStatusController::isItemEqualToItem(a, b));
}

// The list is filled first, so that the empty content at the end shows a clearing and not a list
// that never had entries.
TEST_F(ToolLists, NoDriveGivesAnEmptyList)
{
    auto list = VLDiskStatusController::create();
    list->setRepresentedObject(VLRepresentedObject(drive("velmoratest6", 1)));
    ASSERT_FALSE(list->statusView()->content().isEmpty());
    list->setRepresentedObject(QVariant());
    EXPECT_TRUE(list->statusView()->content().isEmpty());
    EXPECT_EQ(list->selectedContentController(), nullptr);
}

// Sets up a complete page around the list, because the refresh under test comes through the page's
// toolDidChange() and not from a new represented object.
TEST_F(ToolLists, AFileDeletedWhileShownLosesItsToolsOnceNothingIsSelected)
{
    const std::string file = dir.path() + "/doomed.txt";
    std::ofstream(file) << "text";
    const QVariant url = VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(file)));
    auto page = std::make_shared<VLToolPresentation>();
    auto* chrome = new VLPresentationView(QRect(0, 0, 1000, 700), KTUITheme::currentTheme());
    page->setView(chrome);
    auto list = VLFSObjectStatusController::create();
    page->setStatusController(list);
    chrome->setContentView(list->view());
    // Page and list both get the URL before awakeFromNib(), and the view is shown only after that.
    page->setRepresentedObject(url);
    list->setRepresentedObject(url);
    page->awakeFromNib();
    window.show(chrome);
    ASSERT_EQ(enabledNames(list->statusView()->content()), (std::set<std::string>{"Secure Erase", "Malware Scan"}));

    std::filesystem::remove(file);
    // Removing the file does not by itself change the entries: both tools stay enabled until the
    // list is rebuilt.
    EXPECT_EQ(enabledNames(list->statusView()->content()).size(), 2u) << "kept while nothing asks";
    // The page's tool selection changes and nothing is selected.
    page->setSelectedTool("");
    settle();
    page->toolDidChange();
    EXPECT_TRUE(enabledNames(list->statusView()->content()).empty());
    // The entries are still listed, now disabled, and each must give the registry's reason for
    // files and folders or the fallback text.
    for (const auto& [name, entry] : byName(list->statusView()->content()))
        EXPECT_EQ(str(entry, VLContentToolTipKey).toStdString(), [&] {
            std::string why = VLToolRegistry::disabledDescriptionForTool(idOf(name), false);
            return why.empty() ? std::string("Not supported.") : why;
        }()) << name;
}

} // namespace
