/*
 * Shows a collection item with a picture and a label, and checks its selection colour twice: as
 * the item reports it and as it appears in the drawn pixels. The fixture gives the palette one
 * highlight colour for active windows and another for inactive ones, so a result tells which group
 * the item used. Tests that depend on activation move it between windows first and are skipped
 * where the platform refuses.
 */
#include "uikit/basic_collection_item.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPixmap>

#include "platform/qt/tests/support/qt_test_application.h"

namespace {

// The two must differ from each other and from the plain background, or a sampled pixel could not
// tell the three states apart.
const QColor kActive(200, 30, 30);
const QColor kInactive(30, 30, 200);

class BasicCollectionItemTest : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        QPalette palette = item.palette();
        palette.setColor(QPalette::Active, QPalette::Highlight, kActive);
        palette.setColor(QPalette::Inactive, QPalette::Highlight, kInactive);
        item.setPalette(palette);
        item.resize(120, 110);
        item.imageView()->setPixmap(QPixmap(32, 32));
        item.textField()->setText(QStringLiteral("Velmora"));
        item.show();
    }

    // Makes w the active window; false when the platform will not.
    static bool activate(QWidget& w)
    {
        w.activateWindow();
        // Activation is a request that takes effect through events, so they must be processed
        // before activeWindow() can change. The loop ends early on success and gives up after 100
        // rounds.
        for (int round = 0; round < 100 && QApplication::activeWindow() != &w; ++round) {
            QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        }
        return QApplication::activeWindow() == &w;
    }

    // What the item shows just inside its top edge, where only the
    // selection background can be.
    QColor topEdge()
    {
        // The width is taken from the image because a grab has device pixels; at scale 1 the
        // sample is (60, 3).
        const QImage image = item.grab().toImage();
        return image.pixelColor(image.width() / 2, 3);
    }

    KTBasicCollectionItem item;
};

TEST_F(BasicCollectionItemTest, HasItsIdentifierAndTwoOutlets)
{
    EXPECT_STREQ(KTBasicCollectionItemIdentifier, "com.kestrunelabs.com.bundleItem");
    ASSERT_NE(item.imageView(), nullptr);
    ASSERT_NE(item.textField(), nullptr);
    EXPECT_EQ(item.imageView()->parentWidget(), &item);
    EXPECT_EQ(item.textField()->parentWidget(), &item);
    EXPECT_EQ(item.textField()->textFormat(), Qt::PlainText);
    // The outlets leave the selection's rounded corners free.
    EXPECT_GE(item.imageView()->geometry().top(), KTBasicCollectionItem::kSelectionRadius);
    EXPECT_GE(item.textField()->geometry().left(), KTBasicCollectionItem::kSelectionRadius);
}

TEST_F(BasicCollectionItemTest, SelectionFollowsTheWindowsActivation)
{
    if (!activate(item)) GTEST_SKIP() << "this Qt platform does not activate windows";
    EXPECT_FALSE(item.isSelected());
    EXPECT_FALSE(item.selectionColor().isValid());
    const QColor unselected = topEdge();
    EXPECT_NE(unselected, kActive);
    EXPECT_NE(unselected, kInactive);

    item.setSelected(true);
    EXPECT_EQ(item.selectionColor(), kActive);
    EXPECT_EQ(topEdge(), kActive);

    QWidget other;
    other.show();
    if (!activate(other)) GTEST_SKIP() << "this Qt platform does not move the activation";
    EXPECT_EQ(item.selectionColor(), kInactive);
    EXPECT_EQ(topEdge(), kInactive);

    // An assertion rather than a skip: the platform has already activated this item once.
    ASSERT_TRUE(activate(item));
    EXPECT_EQ(topEdge(), kActive);
}

TEST_F(BasicCollectionItemTest, ReuseClearsTheSelectionButKeepsTheOutlets)
{
    item.setSelected(true);
    // The test does not activate the window, so either highlight colour may apply here; it only
    // needs a valid one.
    ASSERT_TRUE(item.selectionColor().isValid());
    const QColor unselectedBefore = QColor(item.palette().color(QPalette::Window));
    item.prepareForReuse();
    EXPECT_FALSE(item.isSelected());
    EXPECT_FALSE(item.selectionColor().isValid());
    EXPECT_EQ(topEdge(), unselectedBefore);
    EXPECT_EQ(item.textField()->text(), QStringLiteral("Velmora"));
}

} // namespace
