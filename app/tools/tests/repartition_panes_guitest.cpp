// The Repartition page's panes on their own: the add pane's format for a
// typed size at the FAT limit, the move pane's choice made before its view
// exists, the resize pane's slider and field following each other.
#include "app/tools/repartition/repartition_panes.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QRadioButton>
#include <QSlider>
#include <QTest>

#include "media/fs_types.h"
#include "platform/qt/tests/support/qt_test_application.h"

namespace {

class RepartitionPanes : public ::testing::Test {
protected:
    void SetUp() override { velmora_test::testApplication(); }
};

TEST_F(RepartitionPanes, TheFATItemGivesExFATFromTheLimitOnForTheSizeTyped)
{
    VLRepartitionAddViewController add;
    add.setMinSize(52428800);
    add.setMaxSize(4000000000000);
    add.setDefaults();
    auto* format = add.formatAsControl();
    const struct {
        const char* typed;
        int fsType;
    } cases[] = {
        {"2000000000000", kKTMediaFSTypeExFAT},
        {"1999999999999", kKTMediaFSTypeFAT},
        {"2 TB", kKTMediaFSTypeExFAT},
        {"1.8 TiB", kKTMediaFSTypeFAT}, // 1,979,120,929,996 bytes
        {"lots", kKTMediaFSTypeFAT},    // no size: never the larger format's rules
    };
    format->setCurrentIndex(format->findData(VLRepartFormatFAT));
    for (const auto& c : cases) {
        add.sizeControl()->setText(QString::fromLatin1(c.typed));
        EXPECT_EQ(add.formatType(), c.fsType) << c.typed;
    }
    const struct {
        int tag;
        int fsType;
    } tags[] = {{VLRepartFormatHFSJ, kKTMediaFSTypeHFSPlusJ}, {VLRepartFormatHFSCSJ, kKTMediaFSTypeHFSPlusCSJ}};
    for (const auto& t : tags) {
        format->setCurrentIndex(format->findData(t.tag));
        EXPECT_EQ(add.formatType(), t.fsType) << t.tag;
    }
    // The FAT item's tooltip names both formats.
    EXPECT_EQ(format->itemData(format->findData(VLRepartFormatFAT), Qt::ToolTipRole).toString().toStdString(),
              *KTMediaFileSystemDisplayName(kKTMediaFSTypeFAT) + " / " +
                  *KTMediaFileSystemDisplayName(kKTMediaFSTypeExFAT));
}

TEST_F(RepartitionPanes, AMoveChoiceMadeBeforeTheViewReachesTheHandlerWhenItLoads)
{
    VLRepartitionMoveViewController move;
    std::vector<int> seen;
    move.moveSelectionChangedHandler = [&](VLRepartitionMoveViewController& pane) {
        seen.push_back(pane.moveSelection());
    };
    move.setMoveSelection(VLRepartMoveSelectionBefore);
    EXPECT_TRUE(seen.empty());
    move.view();
    ASSERT_EQ(seen, std::vector<int>{VLRepartMoveSelectionBefore});
    EXPECT_TRUE(move.beforeButton()->isChecked());
    // The same value again says nothing; the other side does.
    move.setMoveSelection(VLRepartMoveSelectionBefore);
    move.afterButton()->click();
    EXPECT_EQ(seen, (std::vector<int>{VLRepartMoveSelectionBefore, VLRepartMoveSelectionAfter}));
    move.setMoveSelectionEnabled(false);
    EXPECT_FALSE(move.beforeButton()->isEnabled());
    EXPECT_FALSE(move.afterButton()->isEnabled());
}

TEST_F(RepartitionPanes, TheResizeSliderAndFieldFollowEachOther)
{
    VLRepartitionResizeViewController resize;
    // No maximum yet: the fraction is 0.
    EXPECT_EQ(resize.minMaxNormalize(), 0.0);
    int changes = 0;
    resize.sizeDidChangeHandler = [&](VLRepartitionResizeViewController&) { ++changes; };
    resize.setMinSize(1000000000);
    resize.setMaxSize(3000000000);
    resize.setSize(2000000000);
    EXPECT_DOUBLE_EQ(resize.minMaxNormalize(), 0.5);
    EXPECT_EQ(resize.slider()->value(), VLRepartitionResizeViewController::kSliderSteps / 2);
    EXPECT_EQ(changes, 1);
    // Typing moves the slider.
    resize.sizeControl()->selectAll();
    QTest::keyClicks(resize.sizeControl(), "2.5 GB");
    EXPECT_EQ(resize.size(), std::optional<std::uint64_t>(2500000000));
    EXPECT_EQ(resize.slider()->value(), VLRepartitionResizeViewController::kSliderSteps * 3 / 4);
    // Dragging the slider writes the field.
    resize.slider()->setValue(VLRepartitionResizeViewController::kSliderSteps / 4);
    EXPECT_EQ(resize.size(), std::optional<std::uint64_t>(1500000000));
    EXPECT_EQ(resize.slider()->value(), VLRepartitionResizeViewController::kSliderSteps / 4);
    // Disabled: neither control takes input.
    resize.setEnabled(false);
    EXPECT_FALSE(resize.slider()->isEnabled());
    EXPECT_FALSE(resize.sizeControl()->isEnabled());
}

} // namespace
