// KTOutlineGroupRowView: the group row of an outline (the tool pages'
// inline help): a plus/minus disclosure button, a title, and an optional
// view at the right end, drawn from a theme.
//
//   auto* row = new KTOutlineGroupRowView(QRect(0, 0, 300, 24), outline);
//   row->setTheme(theme);
//   row->setTitle("Before you start");
//   row->setTarget(controller);
//   row->setAction([](QObject* target, KTOutlineGroupRowView* row) { toggle(row->isExpanded()); });
//
// The button shows only while the row has both a target and an action; a
// click toggles it, then sends the action with the row. A theme that holds
// another theme under KTOutlineGroupRowButtonThemeKey gives it to the
// button. The row draws its background (colour, or the theme's fill
// gradient at -90° unless the policy prefers the colour), a dark line at its
// right and bottom edges and a light one at its top, only when the theme
// draws backgrounds. Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "uikit/theme.h"

class KTAddRemoveToggleButton;
class KTTextField;

inline constexpr char KTOutlineGroupRowButtonThemeKey[] = "KTOutlineGroupRowButtonThemeKey";

class KTOutlineGroupRowView : public QWidget {
public:
    using Action = std::function<void(QObject* target, KTOutlineGroupRowView* row)>;

    explicit KTOutlineGroupRowView(const QRect& frame = QRect(0, 0, 200, 24), QWidget* parent = nullptr);

    std::shared_ptr<KTUIThemeProtocol> theme() const { return theme_; }
    void setTheme(std::shared_ptr<KTUIThemeProtocol> theme);
    QString title() const;
    void setTitle(const QString& title);
    QObject* target() const { return target_; }
    void setTarget(QObject* target);
    const Action& action() const { return action_; }
    void setAction(Action action);
    bool isExpanded() const;
    void setExpanded(bool expanded);
    // The view at the right end (the row owns it; the one before is
    // deleted; null: none).
    QWidget* ancillaryView() const { return ancillary_; }
    void setAncillaryView(QWidget* view);
    void prepareForReuse() { setAncillaryView(nullptr); }

    KTAddRemoveToggleButton* disclosureButton() const { return button_; }
    KTTextField* titleField() const { return titleField_; }

    // The steps of building and placing, for rows made from this one.
    void adjustTitleField();
    void adjustDisclosureButton();
    void centerSubviews();
    void handleDisclosureButtonClick();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void addChildViews();
    void applyThemeToTitle();

    std::shared_ptr<KTUIThemeProtocol> theme_;
    QPointer<QWidget> ancillary_;
    QPointer<QObject> target_;
    Action action_;
    KTAddRemoveToggleButton* button_ = nullptr;
    KTTextField* titleField_ = nullptr;
    QSize titleFittedSize_; // the row's size the title's frame was made for
};
