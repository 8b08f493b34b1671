// The media chooser over a table of made-up media: the display flags and the
// delegate's filter, the sort order with the new-image entry last, the
// not-found entry, the new-image entry answered by a stand-in file-chooser
// presenter (raw ".img" files only), media appearing and leaving while a
// model tester watches the list, the standard exclusions of a source, and
// loop devices presented as physical drives.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFontMetricsF>

#include <set>

#include "app/presentation/media_chooser_view_controller.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_view.h"
#include "media/media_notifications.h"
#include "app/presentation/tests/support/media_chooser_host.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/file_chooser.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/tool_registry.h"

namespace media_chooser_tests {

class Delegate : public VLMediaChooserDelegate {
public:
    bool chooserShouldDisplayMedia(VLMediaChooserViewController&, const KTMediaRef& m) override
    {
        return m->bsdName() != refused;
    }
    void chooserDidChooseMedia(VLMediaChooserViewController&, const KTMediaRef& m) override
    {
        choices.push_back(m ? m->bsdName() : "nil");
    }
    std::optional<std::string> suggestedDiskImageName() override { return "Backup.img"; }
    bool displaySuitableDriveNotFoundWarningForNewDiskImageOnlyOption() override { return warnBesideNewImage; }
    std::string refused;
    bool warnBesideNewImage = false;
    std::vector<std::string> choices;
};

class Presenter : public ns::FileChooserPresenter {
public:
    long runModal(ns::SavePanel& panel) override { return answer(panel); }
    void beginSheet(ns::SavePanel& panel, QWidget*, std::function<void(long)> completion) override
    {
        completion(answer(panel));
    }
    long answer(ns::SavePanel& panel)
    {
        types = panel.allowedFileTypes();
        name = panel.nameFieldStringValue();
        if (!ok) return 0;
        panel.setURLs({"/tmp/chosen.img"});
        return ns::kModalResponseOK;
    }
    bool ok = true;
    std::vector<std::string> types;
    std::string name;
};

class Chooser : public ::testing::Test {
protected:
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    static KTMediaRef make(const std::shared_ptr<KTMediaTable>& table, const std::string& name, bool writable,
                           std::uint64_t size = 1000000000)
    {
        auto m = media_test::makeMedia(name, table, [&](KTMediaFields& f) {
            f.set(KTMediaFlag::mediaWritable, writable);
            f.set(KTMediaFlag::wholeDisk, true);
            f.e_size = size;
            f.e_ioregName = "Drive " + name;
        });
        return m;
    }
    void SetUp() override { velmora_test::testApplication(); }
    static std::vector<std::string> titles(VLMediaChooserViewController& chooser)
    {
        return velmora_test::chooserTitles(chooser);
    }
};

TEST_F(Chooser, ListsWritableMediaTheDelegateAcceptsSortedWithTheNewImageEntryLast)
{
    auto b = make(table, "sdb", true);
    auto a = make(table, "sda", true);
    auto readOnly = make(table, "sdc", false);
    auto image = make(table, "loop4", true);
    image->setIOTransport(kKTMediaTransportBusDiskImage);
    auto refused = make(table, "sdd", true);
    auto delegate = std::make_shared<Delegate>();
    delegate->refused = "sdd";

    VLMediaChooserViewController chooser(table);
    QAbstractItemModelTester tester(chooser.contentModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    chooser.setDelegate(delegate);
    chooser.setDisplayNewDiskImageOption(true);
    chooser.setMediaSortComparator([](const KTMediaRef& x, const KTMediaRef& y) { return x->compare(*y) > 0; });
    velmora_test::MediaChooserHost shown(chooser, 300, 400);
    QWidget& host = shown.window;
    const std::string placeholder = chooser.placeholderMedia()->displayName();
    EXPECT_EQ(chooser.content(), (KTMediaList{b, a})) << "descending by the comparator";
    EXPECT_EQ(titles(chooser).back(), placeholder);
    EXPECT_EQ(titles(chooser).size(), 3u);
    velmora_test::saveScreenshots(host, "presentation", "media_chooser");

    // The flags let read-only media and disk images in; the delegate still refuses.
    chooser.setDisplayReadOnlyMedia(true);
    chooser.setDisplayDiskImages(true);
    chooser.reset();
    EXPECT_EQ(chooser.content(), (KTMediaList{readOnly, b, a, image}));

    // A media appearing and one leaving.
    auto fresh = make(table, "sde", true);
    ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationAppeared, fresh);
    EXPECT_EQ(chooser.content().size(), 5u);
    ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationDisappeared, refused);
    EXPECT_EQ(chooser.content().size(), 5u) << "a media that was not listed changes nothing";
    ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationDisappeared, b);
    EXPECT_EQ(chooser.content().size(), 4u);
    EXPECT_EQ(titles(chooser).back(), placeholder);

    // Choosing a drive, then the new-image entry.
    auto presenter = std::make_shared<Presenter>();
    auto before = ns::setFileChooserPresenter(presenter);
    delegate->choices.clear(); // the list's reset told of a cleared selection
    chooser.view()->setSelectionIndexes(VLIndexSet{0});
    EXPECT_EQ(chooser.chosenMedia(), chooser.content()[0]);
    const std::size_t last = chooser.view()->content().size() - 1;
    chooser.view()->setSelectionIndexes(VLIndexSet{last});
    ns::setFileChooserPresenter(before);
    EXPECT_EQ(presenter->types, (std::vector<std::string>{"img"}));
    EXPECT_EQ(presenter->name, "Backup.img");
    EXPECT_EQ(chooser.chosenDiskImageURL(), "/tmp/chosen.img");
    EXPECT_EQ(chooser.chosenMedia(), nullptr);
    EXPECT_TRUE(chooser.view()->selectable()) << "selectable again after the panel";
    EXPECT_EQ(delegate->choices, (std::vector<std::string>{chooser.content()[0]->bsdName(), "nil", "nil"}));
}

// A loop device counts as a disk image and is left out, unless velmorad's
// test build presents its drive as a physical one: then the drive and its
// volume are listed; another loop device, or a list naming only a volume,
// changes nothing, and an emptied list leaves them out again.
TEST_F(Chooser, DiskImagesAreLeftOutUnlessTheirDriveIsPresentedAsPhysical)
{
    auto physical = make(table, "sda", true);
    auto loop = make(table, "loop4", true);
    loop->setIOTransport(kKTMediaTransportBusDiskImage);
    auto volume = media_test::makeMedia("loop4p1", table, [](KTMediaFields& f) {
        f.set(KTMediaFlag::mediaWritable, true);
        f.e_size = 500000000;
    });
    volume->setIOTransport(kKTMediaTransportBusDiskImage);
    media_test::link(loop, volume);
    auto other = make(table, "loop5", true);
    other->setIOTransport(kKTMediaTransportBusDiskImage);
    ASSERT_TRUE(loop->isDiskImage() && volume->isDiskImage() && other->isDiskImage());

    VLMediaChooserViewController chooser(table);
    struct Case {
        const char* what;
        std::vector<std::string> presented;
        bool displayDiskImages;
        bool physical, loop, volume, other;
    };
    const Case cases[] = {
        {"nothing presented", {}, false, true, false, false, false},
        {"the drive presented", {"loop4"}, false, true, true, true, false},
        {"only the volume named", {"loop4p1"}, false, true, false, false, false},
        {"both drives presented", {"loop5", "loop4"}, false, true, true, true, true},
        {"disk images shown anyway", {}, true, true, true, true, true},
        {"the list emptied again", {}, false, true, false, false, false},
    };
    for (const auto& c : cases) {
        VLToolRegistry::setDrivesPresentedAsPhysical(c.presented);
        chooser.setDisplayDiskImages(c.displayDiskImages);
        EXPECT_EQ(chooser.shouldDisplayMedia(physical), c.physical) << c.what;
        EXPECT_EQ(chooser.shouldDisplayMedia(loop), c.loop) << c.what;
        EXPECT_EQ(chooser.shouldDisplayMedia(volume), c.volume) << c.what;
        EXPECT_EQ(chooser.shouldDisplayMedia(other), c.other) << c.what;
    }
    VLToolRegistry::setDrivesPresentedAsPhysical({});
}

// Each entry fills its row of the list: the
// drive's icon on the left, the title in bold with the size after it on one
// line, and the description below.
TEST_F(Chooser, EntriesShowTheDrivesIconAndTheTitleOnOneLine)
{
    auto disk = make(table, "sda", true, 500107862016);
    auto solid = make(table, "nvme0n1", true, 2000398934016);
    solid->modify([](KTMediaFields& f) { f.set(KTMediaFlag::solidState, true); });
    struct Describing : VLMediaChooserDelegate {
        std::optional<std::string> descriptionForMedia(const KTMediaRef& m) override
        {
            return "Internal drive " + m->bsdName();
        }
    };
    auto delegate = std::make_shared<Describing>();
    VLMediaChooserViewController chooser(table);
    chooser.setDelegate(delegate);
    chooser.setDisplayNewDiskImageOption(true);
    velmora_test::MediaChooserHost shown(chooser, 420, 480);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    VLStatusView* view = chooser.view();

    VLStatusTableView* list = view->itemsTable();
    ASSERT_EQ(list->numberOfColumns(), 1);
    int entries = 0;
    for (const auto& [key, cell] : list->cellsInUse()) {
        auto* item = dynamic_cast<VLStatusItemView*>(cell);
        if (!item) continue;
        const QVariant entry = view->contentForTableColumn(key.first, key.second);
        const KTMediaRef media = entry.value<KTMediaRef>();
        if (!media || media == chooser.placeholderMedia()) continue;
        ++entries;
        SCOPED_TRACE(media->bsdName());
        const QSizeF minimum = view->itemPrototype()->minimumSize();
        EXPECT_EQ(item->width(), list->width());
        EXPECT_EQ(item->height(), minimum.height());

        // The icon: a picture, shown at the entry's icon size, left of the text.
        const QImage icon = item->image();
        ASSERT_FALSE(icon.isNull()) << "no image for the drive's icon";
        EXPECT_GE(std::min(icon.width(), icon.height()), static_cast<int>(item->imageSize()));
        const QRect iconFrame = item->imageView()->geometry();
        EXPECT_TRUE(item->imageView()->isVisible());
        EXPECT_EQ(iconFrame.size(), QSize(int(item->imageSize()), int(item->imageSize())));
        EXPECT_TRUE(item->rect().contains(iconFrame));
        EXPECT_LT(iconFrame.right(), item->textField()->geometry().left());
        // Drawn: the icon's square of the entry's picture is not all one colour.
        const QImage shot = item->grab().toImage().copy(iconFrame);
        std::set<QRgb> colours;
        for (int y = 0; y < shot.height(); y += 4)
            for (int x = 0; x < shot.width(); x += 4) colours.insert(shot.pixel(x, y));
        EXPECT_GT(colours.size(), 4u) << "the icon's square shows no picture";

        // The title line: the name in bold, the size in the plain face, side
        // by side within the title field, the description on a line of its own.
        const ns::AttributedString& value = item->attributedStringValue();
        const QString name = QString::fromStdString(media->displayName());
        const QString text = value.string();
        ASSERT_TRUE(text.startsWith(name + QStringLiteral(", "))) << text.toStdString();
        const QString firstLine = text.section(QLatin1Char('\n'), 0, 0);
        ASSERT_TRUE(value.attributesAtIndex(0).font.has_value());
        const QFont bold = *value.attributesAtIndex(0).font;
        EXPECT_TRUE(bold.bold()) << "the title is bold";
        const QFont plain = value.attributesAtIndex(static_cast<int>(name.size()) + 1).font.value_or(item->textField()->font());
        EXPECT_FALSE(plain.bold()) << "the size is not";
        const double needed = QFontMetricsF(bold, item->textField()).horizontalAdvance(name) +
                              QFontMetricsF(plain, item->textField()).horizontalAdvance(firstLine.mid(name.size()));
        EXPECT_LE(needed, item->textField()->contentsRect().width())
            << firstLine.toStdString() << " does not fit on one line of " << item->textField()->width();
        EXPECT_FALSE(item->textField()->isTextTruncated());
        EXPECT_TRUE(text.endsWith(QStringLiteral("\n\nInternal drive ") + QString::fromStdString(media->bsdName())))
            << "the description follows as a paragraph of its own: " << text.toStdString();
    }
    EXPECT_EQ(entries, 2);

    // Under a palette of the other brightness the titles take its text colour.
    for (const bool dark : {true, false}) {
        velmora_test::ScopedPalette palette(dark);
        QApplication::processEvents();
        const QColor text = QApplication::palette().color(QPalette::WindowText);
        for (const auto& [key, cell] : list->cellsInUse()) {
            auto* item = dynamic_cast<VLStatusItemView*>(cell);
            const KTMediaRef media = view->contentForTableColumn(key.first, key.second).value<KTMediaRef>();
            if (!item || !media || media == chooser.placeholderMedia()) continue;
            EXPECT_EQ(item->attributedStringValue().attributesAtIndex(0).foregroundColor, text)
                << media->bsdName() << (dark ? " dark" : " light");
        }
    }
}

TEST_F(Chooser, WithNothingToListOnlyTheDisabledNotFoundEntryShows)
{
    make(table, "sdc", false);
    auto delegate = std::make_shared<Delegate>();
    VLMediaChooserViewController chooser(table);
    chooser.setDelegate(delegate);
    chooser.view();
    ASSERT_EQ(chooser.view()->content().size(), 1u);
    EXPECT_FALSE(chooser.view()->selectable());
    const QVariantMap entry = chooser.view()->content()[0].toMap();
    EXPECT_EQ(entry.value(VLContentStringValueKey).toString(),
              "A suitable drive could not be found, please connect a new drive.");
    EXPECT_TRUE(entry.value(VLContentDisabledKey).toBool());
    EXPECT_EQ(entry.value(VLContentStatusKey).toUInt(), unsigned(VLStatusItemStatusWarning));
    chooser.setEnabled(true);
    EXPECT_FALSE(chooser.view()->selectable()) << "enabling an empty chooser leaves it unselectable";

    // A lone new-image entry, with the warning only when the delegate asks.
    VLMediaChooserViewController imageOnly(table);
    imageOnly.setDelegate(delegate);
    imageOnly.setDisplayNewDiskImageOption(true);
    EXPECT_EQ(imageOnly.view()->content().size(), 1u);
    delegate->warnBesideNewImage = true;
    imageOnly.reset();
    EXPECT_EQ(imageOnly.view()->content().size(), 2u);
}

TEST_F(Chooser, StandardExclusionsHoldTheSourceItsStoresMultiDeviceMembersAndTheRootDisk)
{
    auto disk = make(table, "sdf", true);
    auto part = make(table, "sdf1", true);
    media_test::link(disk, part);
    auto m1 = make(table, "sdg", true);
    auto m2 = make(table, "sdh", true);
    auto md = make(table, "md0", true);
    md->modify([](KTMediaFields& f) { f.set(KTMediaFlag::raidSet, true); });
    md->setPhysicalBackingStore({m1, m2});
    auto other = make(table, "sdi", true);
    auto exclusions = VLMediaChooserViewController::standardExclusionsForMedia(part, table);
    EXPECT_TRUE(exclusions.count(part));
    EXPECT_TRUE(exclusions.count(disk)) << "the partition's drive";
    EXPECT_TRUE(exclusions.count(m1) && exclusions.count(m2)) << "members of a volume resting on two media";
    EXPECT_FALSE(exclusions.count(other));
    EXPECT_FALSE(exclusions.count(md));

    // A partition of a loop device whose image lies on a volume of another
    // drive, itself a loop device over a file on a third: every drive on
    // the way holds the source's bytes.
    auto host = make(table, "sdj", true);
    auto hostVolume = make(table, "sdj1", true);
    media_test::link(host, hostVolume);
    auto outer = make(table, "loop8", true);
    outer->setPhysicalBackingStore({hostVolume});
    auto inner = make(table, "loop9", true);
    inner->setPhysicalBackingStore({outer});
    auto innerPart = make(table, "loop9p1", true);
    media_test::link(inner, innerPart);
    exclusions = VLMediaChooserViewController::standardExclusionsForMedia(innerPart, table);
    for (const auto& held : {innerPart, inner, outer, hostVolume, host})
        EXPECT_TRUE(exclusions.count(held)) << held->bsdName();
    EXPECT_FALSE(exclusions.count(other));
    EXPECT_FALSE(exclusions.count(disk));
}

} // namespace media_chooser_tests
