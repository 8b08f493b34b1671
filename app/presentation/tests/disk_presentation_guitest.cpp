// The drive page's header on drives made from fields: a drive of one
// volume (its name, no summary, no pop-up), three volumes (totaling) and
// the same on a shared pool (sharing, the pool's size once), a drive
// without volumes (its size alone) and the startup drive's suffix; the
// file page's title; and the page registry's names.
#include <gtest/gtest.h>

#include <QApplication>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "app/presentation/disk_presentation.h"
#include "app/presentation/main_presentation.h"
#include "app/presentation/presentation_view.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_layout_managers.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/vigilor_presentation.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/tests/support/screenshots.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "tasks/task_text.h"
#include "testing/scratch_dir.h"

namespace {

// The page joins a number and its unit with a no-break space, so an expected text written with an
// ordinary space would not match.
const std::string kNbsp = "\u00a0";

// Fixture for pages over media that exist only as filled-in fields, with no block device behind
// them. A test makes a drive with drive(), hangs volumes made by volume() under it with
// media_test::link, and only then calls pageFor(), because the page works out its header from the
// volumes it finds.
class DriveHeader : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        velmora_test::testApplication();
    }
    // A volume of size bytes of which used are in use (4096-byte blocks),
    // mounted at where when given.
    std::shared_ptr<KTMedia> volume(const std::string& name, const std::string& label, std::uint64_t size,
                                    std::uint64_t used, std::uint64_t flags = 0, const std::string& where = "")
    {
        auto m = media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeExt4;
            f.e_size = size;
            // Flags are OR-ed in, so whatever makeMedia put there stays set.
            f.e_attributeFlags |= flags;
            f.e_volName = label;
            f.e_probedAttributes.set("fsBlockSize", ns::Value(std::uint64_t(4096)));
            // The use is given indirectly, as free blocks: 2048000000 bytes with 1024000000 used
            // leave 1024000000 / 4096 = 250000 free blocks. The subtraction is unsigned, so used
            // must not exceed size, and both should be multiples of 4096 or the division drops the
            // rest.
            f.e_probedAttributes.set("fsFreeBlockCount", ns::Value((size - used) / 4096));
        });
        // Without a mount point the volume stays unmounted and its probed block counts are the
        // source of its use. With one, the media is only marked as mounted; no mount is made on
        // the machine.
        if (!where.empty()) {
            KTMediaMountRecord record;
            record.fsTypeName = "ext4";
            record.mountPoint = where;
            m->setIsMounted(record);
        }
        return m;
    }
    // The drive itself carries a size but no block counts, so any used figure in its summary has
    // to come from volumes linked to it. It is marked as not mountable, which keeps it apart from
    // a volume that fills a whole disk.
    std::shared_ptr<KTMedia> drive(const std::string& name, std::uint64_t size, std::uint64_t flags = 0)
    {
        return media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
            f.e_size = size;
            f.e_volName = "Drive " + name;
            f.e_attributeFlags |= flags | KTMediaFlagMask(KTMediaFlag::wholeDisk, KTMediaFlag::notMountable);
        });
    }
    // Takes a page through its start-up in order: the view, the object to show, waking, then a
    // first update that fills the header. The volumes must be linked before this call, as no later
    // update is made here.
    std::shared_ptr<VLDiskPresentation> pageFor(const std::shared_ptr<KTMedia>& disk)
    {
        auto page = std::make_shared<VLDiskPresentation>();
        page->setView(new VLPresentationView(QRect(0, 0, 1000, 700), window.theme()));
        page->setRepresentedObject(VLRepresentedObject(disk));
        page->awakeFromNib();
        page->update();
        return page;
    }

    toolpage_test::PageWindow window;
    media_test::NoHomeOrApplicationVolume noHome;
    velmora_test::ScratchDir dir{"drive-header"};
};

TEST_F(DriveHeader, TheSummaryFollowsTheDrivesVolumes)
{
    // Taken from the page's own formatter, so the cases check which share is shown and not how a
    // percentage is written.
    const std::string percentHalf = VLPercentText(0.5);
    const std::uint64_t pool = KTMediaFlagMask(KTMediaFlag::apfsVolume);
    // make is a function so that a case's media are built when its turn comes in the loop. summary
    // is the expected text even where hidden is true, since the header keeps a text it does not
    // show.
    struct Case {
        const char* what;
        std::function<std::shared_ptr<KTMedia>()> make;
        std::string title, summary;
        bool hidden, popup;
    };
    // Sizes are decimal and rounded to two places. One volume: its own 2.048 GB shows as 2.05, not
    // the drive's 4 GB. Three volumes: 3 x 1.024 = 3.072 GB shows as 3.07 and 3 x 0.512 = 1.536 GB
    // as 1.54, half of it used. The pool: 2.048 GB once, where adding up its three volumes would
    // give 6.14. No volumes: the drive's own 4 GB.
    const Case cases[] = {
        {"one volume: its name, no summary shown, no pop-up",
         [&] {
             auto d = drive("velmoratest0", 4000000000ull);
             media_test::link(d, volume("velmoratest0p1", "Solo", 2048000000ull, 1024000000ull));
             return d;
         },
         "Solo", "2.05" + kNbsp + "GB, 1.02" + kNbsp + "GB used (" + percentHalf + ")", true, false},
        {"three volumes: their sizes added up",
         [&] {
             auto d = drive("velmoratest1", 8000000000ull);
             for (int i = 1; i <= 3; ++i)
                 media_test::link(d, volume("velmoratest1p" + std::to_string(i), "V" + std::to_string(i),
                                            1024000000ull, 512000000ull));
             return d;
         },
         "Drive velmoratest1",
         "3 volumes totaling 3.07" + kNbsp + "GB, 1.54" + kNbsp + "GB used (" + percentHalf + ")", false, true},
        {"three unmounted volumes of one pool: the pool's size once, nothing used known",
         [&] {
             auto d = drive("velmoratest2", 2048000000ull, KTMediaFlagMask(KTMediaFlag::apfsContainer));
             for (int i = 1; i <= 3; ++i)
                 media_test::link(d, volume("velmoratest2s" + std::to_string(i), "P" + std::to_string(i),
                                            2048000000ull, 512000000ull, pool));
             return d;
         },
         "Drive velmoratest2", "2.05" + kNbsp + "GB", false, true},
        {"no volumes: the drive's size alone",
         [&] { return drive("velmoratest3", 4000000000ull); }, "Drive velmoratest3", "4" + kNbsp + "GB", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto disk = c.make();
        auto page = pageFor(disk);
        VLPresentationView* chrome = page->presentationView();
        EXPECT_EQ(chrome->title().toStdString(), c.title);
        const std::string summary = chrome->stringValue().toStdString();
        EXPECT_EQ(summary, c.summary);
        EXPECT_EQ(chrome->stringHidden(), c.hidden);
        // The page has a pop-up only when there is a choice to make; with one volume or none,
        // volumePopup() is null.
        EXPECT_EQ(page->volumePopup() != nullptr, c.popup);
        // None of these volumes is mounted, so none of them can be the one at "/".
        EXPECT_EQ(summary.find("Startup drive"), std::string::npos);
    }
}

// The counterpart of the unmounted pool above: once the volumes are mounted their use is known,
// and the summary changes from a bare size to the "sharing" wording.
TEST_F(DriveHeader, MountedVolumesOfAPoolShareItsSize)
{
    const std::uint64_t pool = KTMediaFlagMask(KTMediaFlag::apfsVolume);
    auto d = drive("velmoratest8", 2048000000ull, KTMediaFlagMask(KTMediaFlag::apfsContainer));
    for (int i = 1; i <= 3; ++i) {
        const std::string where = dir.path() + "/pool" + std::to_string(i);
        // The directory has to exist before the page asks about the use, because the answer comes
        // from the file system at that path. Those figures differ from machine to machine, so the
        // pattern below leaves them open and fixes only the count and the pool's size.
        std::filesystem::create_directories(where);
        media_test::link(d, volume("velmoratest8s" + std::to_string(i), "P" + std::to_string(i), 2048000000ull,
                                   512000000ull, pool, where));
    }
    const std::string summary = pageFor(d)->presentationView()->stringValue().toStdString();
    // The volumes' use is what the file system holding them says; the
    // total is the pool's, counted once.
    EXPECT_TRUE(std::regex_match(summary, std::regex("3 volumes sharing 2.05" + kNbsp + "GB, .+ used \\(.+\\)")))
        << summary;
}

TEST_F(DriveHeader, OnlyTheDriveHoldingTheRunningSystemSaysStartupDrive)
{
    auto startup = drive("velmoratest4", 4000000000ull);
    // The mount point "/" is what marks this volume as the running system's. The other drive's
    // volume has the same size and use but is recorded at the scratch directory.
    media_test::link(startup, volume("velmoratest4p1", "System", 2048000000ull, 1024000000ull, 0, "/"));
    auto other = drive("velmoratest5", 4000000000ull);
    media_test::link(other, volume("velmoratest5p1", "Data", 2048000000ull, 1024000000ull, 0, dir.path()));
    const std::string suffix = " \u2014 Startup drive";
    const std::string a = pageFor(startup)->presentationView()->stringValue().toStdString();
    // Stops here if the summary is shorter than the suffix: the unsigned difference below would
    // wrap round and substr would throw.
    ASSERT_GE(a.size(), suffix.size());
    // Only the end is compared, as the figures before it depend on the machine's own root file
    // system.
    EXPECT_EQ(a.substr(a.size() - suffix.size()), suffix);
    EXPECT_EQ(pageFor(other)->presentationView()->stringValue().toStdString().find("Startup drive"), std::string::npos);
}

TEST_F(DriveHeader, ChoosingFromOutsideABeepForAVolumeNotInThePopup)
{
    auto disk = drive("velmoratest6", 8000000000ull);
    for (int i = 1; i <= 2; ++i)
        media_test::link(disk, volume("velmoratest6p" + std::to_string(i), "W" + std::to_string(i), 1024000000ull,
                                      512000000ull, 0, dir.path() + "/w" + std::to_string(i)));
    auto page = pageFor(disk);
    ASSERT_TRUE(page->volumePopup());
    int beeps = 0;
    // The replacement beeper counts into a local variable, so the previous one is put back before
    // the test returns. The checks in between are EXPECTs, which do not leave the function early.
    auto previous = ns::setBeeper([&] { ++beeps; });
    // This volume is never linked to the drive, so the pop-up has no entry for it.
    auto stranger = volume("velmoratest7p1", "Elsewhere", 1024000000ull, 0);
    page->selectAndRunTool(toolpage_test::kInformation, VLRepresentedObject(stranger));
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(page->selectedMedia(), disk) << "nothing else happens";
    // The children are in the order they were linked, so index 1 is "W2". In the pop-up it is
    // entry 2, because entry 0 stands for the whole drive.
    const auto second = disk->children()[1];
    page->selectAndRunTool(toolpage_test::kInformation, VLRepresentedObject(second));
    EXPECT_EQ(page->selectedMedia(), second);
    EXPECT_EQ(page->volumePopup()->currentIndex(), 2);
    ns::setBeeper(previous);
}

TEST_F(DriveHeader, TheFilePageIsTitledWithItsNameAndKeepsItWhenTheFileGoes)
{
    const std::string file = dir.path() + "/Report 2024.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the page looks at it.
    std::ofstream(file) << "x";
    auto page = std::make_shared<VLFSObjectPresentation>();
    page->setView(new VLPresentationView(QRect(0, 0, 1000, 700), window.theme()));
    // The space in the name tests the way through the URL: a title taken from the encoded form
    // would read "Report%202024.txt".
    page->setRepresentedObject(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(file))));
    page->awakeFromNib();
    page->update();
    EXPECT_EQ(page->presentationView()->title(), QStringLiteral("Report 2024.txt"));
    // The second update runs with the path gone, so the title can no longer depend on the file
    // being there.
    std::filesystem::remove(file);
    page->update();
    EXPECT_EQ(page->presentationView()->title(), QStringLiteral("Report 2024.txt"));
}

TEST_F(DriveHeader, PicturesOfTheDriveAndFilePagesAndTheirAccessibleNames)
{
    auto disk = drive("velmoratest9", 8000000000ull);
    for (int i = 1; i <= 3; ++i)
        media_test::link(disk, volume("velmoratest9p" + std::to_string(i), "Volume " + std::to_string(i),
                                      1024000000ull * i, 512000000ull));
    auto page = pageFor(disk);
    ASSERT_TRUE(page->volumePopup());
    EXPECT_EQ(page->volumePopup()->accessibleName(), QStringLiteral("Volume"));
    window.show(page->presentationView());
    EXPECT_EQ(velmora_test::saveScreenshots(*page->presentationView(), "pages", "drive").size(), 4u);

    const std::string folder = dir.path() + "/Projects";
    // A folder this time: the page class that shows a file also shows a directory.
    std::filesystem::create_directories(folder);
    auto file = std::make_shared<VLFSObjectPresentation>();
    file->setView(new VLPresentationView(QRect(0, 0, 1000, 700), window.theme()));
    file->setRepresentedObject(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
    file->awakeFromNib();
    file->update();
    window.show(file->presentationView());
    EXPECT_EQ(velmora_test::saveScreenshots(*file->presentationView(), "pages", "folder").size(), 4u);
}

// A page built under the light palette and then switched to the dark one:
// the header's summary, every tool's title and every group label are drawn
// light enough to read on the dark background (contrast of the pixels drawn,
// at least 4.5; disabled titles faint but lighter than the background), and
// dark again after the switch back.
TEST_F(DriveHeader, AfterAPaletteSwitchEveryTextOfTheDrivePageReadsOnItsBackground)
{
    auto disk = drive("velmoratest8", 8000000000ull);
    media_test::link(disk, volume("velmoratest8p1", "Data", 4096000000ull, 1024000000ull));
    // Held in an optional so that one palette can be ended and another begun within the test. The
    // argument is whether it is dark; false gives the light palette the page is built under.
    std::optional<velmora_test::ScopedPalette> palette(std::in_place, false);
    auto page = pageFor(disk);
    window.show(page->presentationView());
    QWidget* root = page->presentationView();
    // Dark comes first because the page was built light; the second round is then the switch back.
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        palette.reset();
        palette.emplace(dark);
        // Lets the widgets handle the events of the palette change before their pixels are
        // measured.
        QApplication::processEvents();

        ns::AttributedLabel* summary = page->presentationView()->textView();
        ASSERT_FALSE(summary->stringValue().isEmpty());
        EXPECT_GE(velmora_test::drawnText(*summary).contrast(), 4.5) << summary->stringValue().toStdString();

        int titles = 0;
        for (auto* widget : root->findChildren<QWidget*>()) {
            auto* item = dynamic_cast<VLStatusItemView*>(widget);
            if (!item || !item->isVisibleTo(root) || item->stringValue().isEmpty()) continue;
            for (auto* field : item->findChildren<ns::AttributedLabel*>()) {
                // An item can hold several labels; its title is the one whose text equals the
                // item's own string.
                if (field->stringValue() != item->stringValue()) continue;
                ++titles;
                // A disabled title is drawn in the palette's disabled text
                // colour: faint, but on the palette's side of its background.
                const auto drawn = velmora_test::drawnText(*field);
                EXPECT_GE(drawn.contrast(), item->isEnabled() ? 4.5 : 1.5) << item->stringValue().toStdString();
                // Contrast alone does not tell which side the text is on, and a disabled title
                // needs only 1.5. This check catches a title that kept the colour of the palette
                // before.
                EXPECT_EQ(drawn.isLight(), dark) << item->stringValue().toStdString();
            }
        }
        // Without a count, a search that found no titles would pass unnoticed.
        EXPECT_GT(titles, 5) << "the tools' titles are on the page";

        int labels = 0;
        for (auto* widget : root->findChildren<QWidget*>()) {
            auto* label = dynamic_cast<VLGroupLabelView*>(widget);
            if (!label || !label->isVisibleTo(root) || label->attributedStringValue().string().isEmpty()) continue;
            ++labels;
            // Inside the label's box, right of its edge line.
            const QRect box = label->rect().adjusted(6, 6, -5, -6);
            // Only the box's pixels are measured, so the edge line is not taken for text. A label
            // of 100 by 30 gives a box of 89 by 18 starting at (6, 6).
            EXPECT_GE(velmora_test::drawnText(*label, box).contrast(), 4.5)
                << label->attributedStringValue().string().toStdString();
        }
        EXPECT_GE(labels, 2) << "the groups' labels are on the page";
    }
}

TEST_F(DriveHeader, VolumeNamesAreShownAsTheyAreNeverAsMarkup)
{
    auto one = drive("velmoratest10", 4000000000ull);
    media_test::link(one, volume("velmoratest10p1", "<b>Bold</b> &amp;", 1024000000ull, 0));
    auto page = pageFor(one);
    EXPECT_EQ(page->presentationView()->title(), QStringLiteral("<b>Bold</b> &amp;"));
    // title() returns the same string however it is drawn, so the format is checked as well: Qt's
    // automatic format would treat a text with such tags as rich text.
    EXPECT_EQ(page->presentationView()->titleView()->textFormat(), Qt::PlainText);

    auto two = drive("velmoratest11", 4000000000ull);
    media_test::link(two, volume("velmoratest11p1", "<i>x</i>", 1024000000ull, 0));
    // A second volume is needed for the page to have a pop-up at all.
    media_test::link(two, volume("velmoratest11p2", "y", 1024000000ull, 0));
    auto popupPage = pageFor(two);
    ASSERT_TRUE(popupPage->volumePopup());
    // Entry 1 is the first volume, after the entry for the whole drive. The size in the brackets
    // is left out of the comparison.
    EXPECT_TRUE(popupPage->volumePopup()->itemText(1).startsWith(QStringLiteral("<i>x</i> (")));
}

TEST(PageRegistry, EveryPageKindIsMadeByItsName)
{
    velmora_test::testApplication();
    // The lookup below goes by name alone, so the page kinds must be registered first.
    VLRegisterDiskPresentations();
    VLRegisterMainPresentation();
    VLRegisterVigilorPresentation();
    for (const char* name : {"DiskPresentation", "FSObjectPresentation", "MainPresentation", "VigilorPresentation"}) {
        auto page = VLPresentationController::presentationWithName(name, QRect(0, 0, 800, 600), KTUITheme::create());
        ASSERT_TRUE(page) << name;
        EXPECT_EQ(page->name(), name);
    }
}

} // namespace
