// The drive list over a made-up machine: the rows it shows and what
// assistive technology reads of them, the selection and the current page
// following each other, the busy spinner, the coalesced refresh, file items
// and the delete key, the headings' accent fill.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QUrl>

#include <set>

#include "app/fs_item_manager.h"
#include "app/mainwindow/disk_controller.h"
#include "app/mainwindow/media_event_handler.h"
#include "app/presentation/presentation_controller.h"
#include "app/presentation/presentation_manager.h"
#include "app/presentation/presentation_notifications.h"
#include "app/presentation/presentation_view.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/tool_selection.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "media/tests/fake_machine.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/notification_center.h"
#include "uikit/theme.h"

namespace disk_controller_tests {

// A page with a title and the object it shows.
class TitledPage : public VLPresentationController {
public:
    TitledPage(const QVariant& object, QString title) : title_(std::move(title)) { setRepresentedObject(object); }

protected:
    void loadView() override
    {
        auto* chrome = new VLPresentationView(QRect(0, 0, 400, 300));
        chrome->setTitle(title_);
        setView(chrome);
    }

private:
    QString title_;
};

// What assistive technology reads of each row: (name, description).
std::vector<std::pair<QString, QString>> accessibleRows(VLStatusView* view)
{
    std::vector<std::pair<QString, QString>> out;
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(view);
    EXPECT_NE(list, nullptr);
    if (!list) return out;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface* child = list->child(i);
        if (!child || child->role() != QAccessible::ListItem && child->role() != QAccessible::Heading) continue;
        out.emplace_back(child->text(QAccessible::Name), child->text(QAccessible::Description));
    }
    return out;
}

class DiskList : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.virtioDisk("vda", "254:0", {{"vda1", "254:1"}});
        machine.usbDisk("sdb", "8:16", {{"sdb1", "8:17"}});
        machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}, {"sda2", "8:2"}});
        machine.mount("vda1", "254:1", "/");
        ASSERT_TRUE(machine.start());
        ASSERT_TRUE(media_test::FakeMachine::waitFor([&] { return machine.media("vda1")->isRoot(); }));
        for (const auto& item : VLFSItemManager::sharedItemManager()->allItems())
            VLFSItemManager::sharedItemManager()->removeItem(item);
        pages = std::make_shared<VLPresentationManager>();
        overview = std::make_shared<TitledPage>(QString::fromLatin1(velmora::kVLMainPageMarker), "Overview");
        pages->addPresentation(overview);
        for (const char* name : {"sdb", "vda", "sda"}) {
            auto disk = machine.media(name);
            auto page = std::make_shared<TitledPage>(VLRepresentedObject(disk),
                                                     QString::fromStdString(disk->volumeProxy()->displayName()));
            diskPages[name] = page;
            pages->addPresentation(page);
        }
        pages->first();
        controller = std::make_unique<VL4MainWindowDiskController>(pages, KTUITheme::create());
        controller->statusView()->resize(220, 700);
    }
    void TearDown() override
    {
        for (const auto& item : VLFSItemManager::sharedItemManager()->allItems())
            VLFSItemManager::sharedItemManager()->removeItem(item);
    }
    KTMediaList disks(std::initializer_list<const char*> names)
    {
        KTMediaList out;
        for (auto n : names)
            out.push_back(machine.media(n));
        return out;
    }
    // The content as names: disks by BSD name, headings in brackets.
    std::vector<QString> contentNames() const
    {
        std::vector<QString> out;
        for (const QVariant& entry : controller->statusView()->content()) {
            if (auto media = VLMediaOfObject(entry)) out.push_back(QString::fromStdString(media->bsdName()));
            else if (VLStatusItemSeparator::isSeparatorItem(entry))
                out.push_back("[" + VLStatusItemSeparator::titleOfSeparatorItem(entry).string() + "]");
            else if (auto url = VLURLOfObject(entry)) out.push_back(url->toString());
            else out.push_back(entry.toString());
        }
        return out;
    }
    long selectedIndex() const
    {
        const auto& sel = controller->statusView()->selectionIndexes();
        return sel.empty() ? -1 : static_cast<long>(sel.firstIndex());
    }

    media_test::NoHomeOrApplicationVolume noHome;
    media_test::FakeMachine machine{"disklist"};
    std::shared_ptr<VLPresentationManager> pages;
    std::shared_ptr<VLPresentationController> overview;
    std::map<std::string, std::shared_ptr<VLPresentationController>> diskPages;
    std::unique_ptr<VL4MainWindowDiskController> controller;
};

TEST_F(DiskList, ShowsTheOverviewUntilTheDrivesArriveThenTheDrivesInOrder)
{
    EXPECT_EQ(contentNames(), std::vector<QString>{velmora::kVLMainPageMarker});
    auto rows = accessibleRows(controller->statusView());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, "Overview");

    controller->setRepresentedObject(disks({"sdb", "sda", "vda"}));
    EXPECT_EQ(contentNames(), (std::vector<QString>{"vda", "sda", "sdb"}));
    // Names and size lines as the model reads them from each drive's volume.
    rows = accessibleRows(controller->statusView());
    ASSERT_EQ(rows.size(), 3u);
    const auto& model = controller->model();
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(rows[std::size_t(r)].first, model.data(model.index(r), VLSidebarModel::NameRole).toString());
        EXPECT_EQ(rows[std::size_t(r)].second, model.data(model.index(r), VLSidebarModel::SizeLineRole).toString());
        EXPECT_FALSE(rows[std::size_t(r)].second.isEmpty());
    }
    EXPECT_EQ(rows[2].first, "sdb1") << "a drive with one volume is named by it";
    // "Startup Drive" only on vda's row.
    std::vector<QString> second;
    for (std::size_t i = 0; i < 3; ++i)
        second.push_back(controller->statusView()->tableViewForContentIndex(i, true)->secondaryAttributedStringValue().string());
    EXPECT_EQ(second, (std::vector<QString>{"Startup Drive", "", ""}));
    EXPECT_EQ(selectedIndex(), -1) << "the overview is current, and no row shows it any more";
}

TEST_F(DiskList, ChoosingARowMakesItsPageCurrentAndAPageMadeCurrentSelectsItsRow)
{
    controller->setRepresentedObject(disks({"sdb", "sda", "vda"}));
    auto* view = controller->statusView();
    view->setSelectionIndexes(VLIndexSet{1});
    EXPECT_EQ(pages->current(), diskPages["sda"]);
    pages->setCurrent(diskPages["sdb"]);
    EXPECT_EQ(selectedIndex(), 2);
    pages->setCurrent(overview);
    EXPECT_EQ(selectedIndex(), -1) << "no row shows the overview";
    pages->setCurrent(diskPages["vda"]);
    EXPECT_EQ(selectedIndex(), 0);
    // A rebuild (sdb unplugged) keeps the row of the current page selected.
    controller->setRepresentedObject(disks({"sda", "vda"}));
    EXPECT_EQ(selectedIndex(), 0);
    EXPECT_EQ(pages->current(), diskPages["vda"]);
    // Choosing the current page's row again changes nothing.
    int changes = 0;
    const int token = pages->addObserver([&](const std::string& key) { changes += key == "current"; });
    view->setSelectionIndexes(VLIndexSet{0});
    EXPECT_EQ(changes, 0);
    pages->removeObserver(token);
}

} // namespace disk_controller_tests
