// KTBasicCollectionItem: one cell of a grid of items (an icon above a
// name), as the Full Disk Access prompt shows the programs to drag.
//
//   auto* item = new KTBasicCollectionItem(grid);
//   item->imageView()->setPixmap(icon.pixmap(64));
//   item->textField()->setText(displayName);
//   item->setSelected(true);
//
// It draws its own selection: a rounded background in the palette's
// highlight colour, the active group's while its window is the active one
// and the inactive group's otherwise, redrawn when the window gains or loses
// activation. prepareForReuse() clears the selection before the cell is
// filled for another item.
#pragma once

#include <QColor>
#include <QWidget>

class QLabel;

// The identifier under which the item's cells are registered.
inline constexpr char KTBasicCollectionItemIdentifier[] = "com.kestrunelabs.com.bundleItem";

class KTBasicCollectionItem : public QWidget {
public:
    explicit KTBasicCollectionItem(QWidget* parent = nullptr);
    ~KTBasicCollectionItem() override;

    // The two outlets the caller fills; owned by the item.
    QLabel* imageView() const { return imageView_; }
    QLabel* textField() const { return textField_; }

    bool isSelected() const { return selected_; }
    void setSelected(bool selected);

    // The background drawn behind the item now: the highlight colour for
    // the window's activation state while selected, invalid otherwise.
    QColor selectionColor() const;

    // Corner radius of the selection background, in pixels.
    static constexpr int kSelectionRadius = 6;

    void prepareForReuse();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QLabel* imageView_;
    QLabel* textField_;
    bool selected_ = false;
};
