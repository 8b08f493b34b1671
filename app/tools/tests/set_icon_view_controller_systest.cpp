// The Set Icon page on a volume through velmorad's test build: a media that
// answers HFS+ for an ext4 loop volume mounted here gets the chosen icns
// and its desktop form, and the button then removes them again; `file`,
// getfattr and cmp read what the page left at the root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAbstractButton>
#include <QTableWidget>
#include <QTest>

#include <filesystem>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tests/support/tool_page_on_velmorad.h"
#include "app/presentation/tool_page_support.h"
#include "app/tools/set_icon_view_controller.h"
#include "iconmere/icon_pack.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "media/tests/media_test_support.h"
#include "tasks/operations/set_icon_task.h"
#include "testing/command.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/images.h"

namespace {

using namespace velmorad_test;

// Fixture for the Set Icon page. It adds a clean saved selection and a media table to the base
// fixture, which supplies the scratch folder, daemon and proxy the test uses.
class SetIconPageOnAVolume : public toolpage_test::PageOnVelmorad {
protected:
    void SetUp() override
    {
        PageOnVelmorad::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked again here.
        if (IsSkipped() || HasFatalFailure()) return;
        // The test expects "Drives" without choosing a pack itself, so no selection saved earlier
        // may be left.
        toolpage_test::defaults()->removeObjectForKey(kVLGlyphcrateLastSelectedKey);
    }
    std::shared_ptr<KTMediaTable> table_ = KTMediaTable::create();
};

TEST_F(SetIconPageOnAVolume, TheChosenIconAndItsDesktopFormAreWrittenAndRemovedAgain)
{
    if (IsSkipped()) return;
    // The button title is compared with English text further down.
    velmora_test::ScopedEnv language("LANGUAGE", std::string("en"));
    std::string why;
    auto loop = mountExt4Volume("mnt", 8, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string mount = dir_.file("mnt");
    const std::string resources = dir_.file("resources");
    std::filesystem::create_directories(resources);
    if (!velmora_test::writeIcns(resources + "/hdd.icns", {32, 256}))
        GTEST_SKIP() << "python3 did not write the icns fixture";
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto volume = media_test::makeMedia(loop->name(), table_, [&](KTMediaFields& f) {
        f.e_fsType = kKTMediaFSTypeHFSPlus;
        f.e_volName = "Photos";
        f.e_where = mount;
        f.set(KTMediaFlag::mounted, true);
        f.set(KTMediaFlag::volumeWritable, true);
        f.set(KTMediaFlag::mediaWritable, true);
    });
    // Taken after mounting and before the page runs, this is the state that removal must bring
    // back.
    const auto before = velmora_test::tree_listing(mount);

    toolpage_test::PageWindow window;
    auto page = VLToolViewController::create<VLSetIconViewController>(VLIconmereToolID);
    page->setPackManager(KTIconPackManager::make());
    page->setResourceFolder(resources);
    page->setRepresentedObject(VLRepresentedObject(volume));
    window.show(page->view());
    // The pack is selected while the event loop runs. The wait is an ASSERT because the next line
    // dereferences the pointer.
    ASSERT_TRUE(toolpage_test::runUntil([&] { return page->selectedPack() != nullptr; }));
    ASSERT_EQ(page->selectedPack()->name(), "Drives");
    page->imageBrowserView()->selectionModel()->select(page->iconModel()->index(0), QItemSelectionModel::ClearAndSelect);
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    // Success is not checked here: a click that started nothing would also pass, and the file
    // checks below would then fail.
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy(); }, std::chrono::seconds(30)));

    // cmp prints nothing for equal files, so "same" appears only when it exits with 0; a missing
    // or different file fails the comparison.
    EXPECT_EQ(velmora_test::command_output("cmp '" + mount + "/.VolumeIcon.icns' '" + resources +
                                           "/hdd.icns' && echo same"),
              "same\n");
    // cut keeps the first two comma-separated fields, the type and the size. 256 is the larger of
    // the two sizes written to the fixture, 32 and 256.
    EXPECT_EQ(velmora_test::command_output("file -b '" + mount + "/.VolumeIcon.png' | cut -d, -f1,2"),
              "PNG image data, 256 x 256\n");
    EXPECT_EQ(velmora_test::readFile(mount + "/.xdg-volume-info"), "[Volume Info]\nIcon=.VolumeIcon.png\n");
    // The attribute holds raw bytes, so od prints them as hex in stored order: 04, then 00.
    EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output(
                  "getfattr --only-values -n user.kestrune.finderflags '" + mount + "' | od -An -tx1 | tr -d ' '")),
              "0400");
    // The same button sets and removes, so the second click must wait until its title shows that
    // it will remove.
    ASSERT_TRUE(toolpage_test::runUntil([&] { return page->buttonTitle() == "Remove Icon"; }));

    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy(); }, std::chrono::seconds(30)));
    // Equal listings mean that the icns, the PNG and .xdg-volume-info are all gone.
    EXPECT_EQ(velmora_test::tree_listing(mount), before);
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->progressButton()->isEnabled(); }));
}

} // namespace
