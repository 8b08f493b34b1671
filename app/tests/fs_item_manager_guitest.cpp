// The file item manager on real files: one entry and one notice per item,
// one not-accessible notice when an item is deleted or renamed, nothing
// for writes; and an item's icon: its custom icon as GIO's own tool sets
// it (through the desktop's metadata daemon on a private bus), else the
// generic document icon for an item that is gone.
#include "app/fs_item_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <QApplication>
#include <QImage>

#include "app/single_instance.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/command.h"
#include "testing/desktop_metadata.h"
#include "testing/images.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::ScratchDir;

class ItemManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        manager_ = VLFSItemManager::create();
        auto& center = ns::NotificationCenter::defaultCenter();
        for (const char* name : {VLFSItemManagerItemWasAddedNotification, VLFSItemManagerItemWasRemovedNotification,
                                 VLFSItemIsNotAccesibleNotification, VLFSItemContentsDidChangeNotification})
            tokens_.push_back(center.addObserver(name, manager_.get(), nullptr, [this](const ns::Notification& n) {
                notices_.push_back(n.name() + " " + n.userInfo().get(VLFSItemManagerItemURLKey).stringValue());
            }));
    }
    void TearDown() override
    {
        for (const auto& t : tokens_) ns::NotificationCenter::defaultCenter().removeObserver(t);
    }
    // Runs the application's loop for a while (the watches report on it).
    void settle(int ms = 600)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    int count(const std::string& notice) const
    {
        return static_cast<int>(std::count(notices_.begin(), notices_.end(), notice));
    }

    ScratchDir dir_{"items"};
    std::shared_ptr<VLFSItemManager> manager_;
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
    std::vector<std::string> notices_;
};

TEST_F(ItemManager, AnItemAddedTwiceIsListedOnceAndRemovedOnce)
{
    const std::string a = velmora::VLFileURI(dir_.write("a", "x"));
    const std::string b = velmora::VLFileURI(dir_.write("b c", "x"));
    manager_->addItem(a);
    manager_->addItem(b);
    manager_->addItem(a);
    EXPECT_EQ(manager_->allItems(), (std::vector<std::string>{a, b}));
    EXPECT_EQ(count(std::string(VLFSItemManagerItemWasAddedNotification) + " " + a), 1);
    manager_->removeItem(a);
    manager_->removeItem(a);
    manager_->removeItem("file:///not/listed");
    EXPECT_EQ(manager_->allItems(), std::vector<std::string>{b});
    EXPECT_EQ(count(std::string(VLFSItemManagerItemWasRemovedNotification) + " " + a), 1);
    EXPECT_EQ(notices_.size(), 3u);
}

TEST_F(ItemManager, ADeletedOrRenamedItemIsReportedOnceAndStaysListedWritesAreNot)
{
    const std::string deletedPath = dir_.write("deleted", "x");
    const std::string renamedPath = dir_.write("renamed", "x");
    const std::string writtenPath = dir_.write("written", "x");
    const std::string deleted = velmora::VLFileURI(deletedPath);
    const std::string renamed = velmora::VLFileURI(renamedPath);
    const std::string written = velmora::VLFileURI(writtenPath);
    for (const auto& url : {deleted, renamed, written}) manager_->addItem(url);
    settle(300);
    ASSERT_EQ(::unlink(deletedPath.c_str()), 0);
    ASSERT_EQ(std::rename(renamedPath.c_str(), dir_.file("moved").c_str()), 0);
    velmora_test::writeFile(writtenPath, "more text");
    settle();
    // The renamed name appears again: the item was reported already.
    velmora_test::writeFile(renamedPath, "again");
    ::unlink(dir_.file("moved").c_str());
    settle();
    const std::string gone = VLFSItemIsNotAccesibleNotification;
    EXPECT_EQ(count(gone + " " + deleted), 1);
    EXPECT_EQ(count(gone + " " + renamed), 1);
    EXPECT_EQ(count(gone + " " + written), 0);
    EXPECT_EQ(manager_->allItems().size(), 3u) << "an inaccessible item stays listed";
    // The application's own change is announced through the shared manager.
    int changed = 0;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        VLFSItemContentsDidChangeNotification, VLFSItemManager::sharedItemManager().get(), nullptr,
        [&](const ns::Notification&) { ++changed; });
    VLFSItemManager::noteChangedItem(written);
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(changed, 1);
}

TEST_F(ItemManager, ACustomIconIsReadBackAndAGoneItemShowsTheGenericDocument)
{
    velmora_test::DesktopMetadata desktop;
    if (!desktop.ready()) GTEST_SKIP() << desktop.why();
    const std::string file = dir_.write("report.txt", "figures");
    const std::string picture = dir_.write("star.png", velmora_test::tinyPng());
    const std::string uri =
        velmora_test::trimmed(velmora_test::command_output("gio info '" + picture + "' | sed -n 's/^uri: //p'"));
    ASSERT_EQ(velmora_test::command_output("gio set '" + file + "' metadata::custom-icon '" + uri + "' && echo set"),
              "set\n");
    const QIcon icon = VLFSItemManager::iconForItem(velmora::VLFileURI(file));
    ASSERT_FALSE(icon.isNull());
    // The picture itself, pixel for pixel at its own size.
    const QImage expected(QString::fromStdString(picture));
    ASSERT_FALSE(expected.isNull());
    const QImage shown = icon.pixmap(expected.size()).toImage().convertToFormat(expected.format());
    EXPECT_EQ(shown, expected);
    // The theme's generic document, where the platform has an icon theme.
    const QIcon gone = VLFSItemManager::iconForItem(velmora::VLFileURI(dir_.file("missing.txt")));
    if (QIcon::hasThemeIcon("text-x-generic"))
        EXPECT_EQ(gone.name(), "text-x-generic");
    else
        EXPECT_TRUE(gone.isNull()) << "no theme: no icon, and never the custom one";
}

}  // namespace
