// The Repartition page's action panes, shown under its tabs, and its
// partition list: the add pane (name, format and size of a new volume), the
// move pane (which side to move to), the resize pane (new size by text or
// slider), the rename pane (a new name checked as it is typed), and the
// list's model and cell (swatch, name, type, size).
//
//   VLRepartitionAddViewController add;
//   add.setMinSize(52428800);
//   add.setMaxSize(free);
//   add.setSize(free);
//   add.view();                               // the pane's widgets, made once
//   if (add.validate()) build(add.name(), add.formatType(), *add.size());
//
// Sizes are bytes. A size pane never hands on a size the user did not type:
// a refused text stays in the field, the reason shows in a popover under it
// (with a button that puts a named limit in the field) and size() answers
// nothing. Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QLineEdit>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tools/repartition/repartition_model.h"
#include "app/tools/repartition/size_entry_validator.h"
#include "app/views/pie_chart_drive_view.h"
#include "platform/qt/popover.h"

class QComboBox;
class QLabel;
class QRadioButton;
class QSlider;
class VLToolViewController;

// The format pop-up's tags.
inline constexpr int VLRepartFormatHFSJ = 0;
inline constexpr int VLRepartFormatHFSCSJ = 1;
inline constexpr int VLRepartFormatFAT = 2;
inline constexpr int VLRepartFormatHFSJAlt = 3;

// Move choices.
inline constexpr int VLRepartMoveSelectionBefore = 1001;
inline constexpr int VLRepartMoveSelectionAfter = 1002;

// What both size panes share: the validator over the size field and the
// message popover.
class VLRepartitionSizePane : public VLSizeEntryValidatorDelegate {
public:
    VLRepartitionSizePane();
    ~VLRepartitionSizePane() override;

    VLSizeEntryValidator& sizeEntryValidator() { return validator_; }
    QLineEdit* sizeControl() const { return sizeControl_; }
    // The page whose popovers the pane shows (may be none: then plain ones).
    void setToolViewController(std::weak_ptr<VLToolViewController> page) { page_ = std::move(page); }

    // The field's size, nothing while it holds no acceptable size.
    std::optional<std::uint64_t> size() const { return validator_.size(); }
    std::uint64_t minSize() const { return validator_.minSize(); }
    std::uint64_t maxSize() const { return validator_.maxSize(); }
    void setMinSize(std::uint64_t bytes) { validator_.setMinSize(bytes); }
    void setMaxSize(std::uint64_t bytes) { validator_.setMaxSize(bytes); }

    // The end-of-editing check; false (after a beep and the popover) for a
    // refused text.
    bool validate() { return validator_.validate(); }

    // The message in a popover under view; with a limit, a button in it
    // that puts the limit in the size field.
    void displayErrorAlertWithMessage(const QString& message, QWidget* view, int limitCode = 0);
    ns::Popover* popover() const { return popover_; }
    void closePopover();

    // VLSizeEntryValidatorDelegate
    void sizeEntryValidator(VLSizeEntryValidator& validator, const ns::Error& error) override;

protected:
    virtual QWidget* paneView() const = 0;
    QLineEdit* makeSizeControl(QWidget* parent);

    VLSizeEntryValidator validator_;
    QPointer<QLineEdit> sizeControl_;
    QPointer<ns::Popover> popover_;
    QString popoverMessage_;
    std::weak_ptr<VLToolViewController> page_;
    // The validator's delegate is weak: the pane hands it an alias of itself.
    std::shared_ptr<VLSizeEntryValidatorDelegate> self_;
};

class VLRepartitionAddViewController : public VLRepartitionSizePane {
public:
    VLRepartitionAddViewController();
    ~VLRepartitionAddViewController() override;
    QWidget* view();
    bool isViewLoaded() const { return view_ != nullptr; }

    QComboBox* formatAsControl() { return view(), formatAsControl_; }
    QLineEdit* nameControl() { return view(), nameControl_; }

    std::string name();
    void setName(const std::string& name);
    void setSize(std::uint64_t bytes);
    // From the format pop-up's tag: 0 and 3 HFS+ journaled (4), 1 case
    // sensitive (5), 2 FAT (10) under 2,000,000,000,000 bytes and exFAT
    // (13) from there on, any other 0x7fff.
    int formatType();
    // "Untitled" in HFS+ journaled.
    void setDefaults();
    // Checks the name for the chosen format (FAT and exFAT only): a name it
    // cannot take is replaced by the suggested one, with the reason shown.
    void validateEnteredName();

    std::function<void(VLRepartitionAddViewController&)> actionHandler;

protected:
    QWidget* paneView() const override { return view_; }

private:
    QPointer<QWidget> view_;
    QComboBox* formatAsControl_ = nullptr;
    QLineEdit* nameControl_ = nullptr;
};

class VLRepartitionMoveViewController {
public:
    QWidget* view();
    bool isViewLoaded() const { return loaded_; }

    int moveSelection() const { return moveSelection_; }
    // Calls the change handler when the value changes once the view is made.
    void setMoveSelection(int selection);
    bool moveSelectionEnabled() const { return moveSelectionEnabled_; }
    void setMoveSelectionEnabled(bool enabled);
    QRadioButton* beforeButton() { return view(), before_; }
    QRadioButton* afterButton() { return view(), after_; }

    std::function<void(VLRepartitionMoveViewController&)> moveSelectionChangedHandler;
    std::function<void(VLRepartitionMoveViewController*)> actionHandler;

private:
    void syncButtons();

    QPointer<QWidget> view_;
    QRadioButton* before_ = nullptr;
    QRadioButton* after_ = nullptr;
    int moveSelection_ = VLRepartMoveSelectionAfter;
    bool moveSelectionEnabled_ = true;
    bool loaded_ = false;
};

class VLRepartitionResizeViewController : public VLRepartitionSizePane {
public:
    static constexpr int kSliderSteps = 1000;

    VLRepartitionResizeViewController();
    ~VLRepartitionResizeViewController() override;
    QWidget* view();
    bool isViewLoaded() const { return loaded_; }
    QSlider* slider() { return view(), slider_; }

    // The field shows bytes; the slider follows.
    void setSize(std::uint64_t bytes);
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    // The size as a fraction of [minimum, maximum]: 0 without a maximum or
    // a size.
    double minMaxNormalize() const;
    // From the slider: the size field shows that fraction's bytes.
    void setMinMaxNormalize(double value);

    std::function<void(VLRepartitionResizeViewController&)> sizeDidChangeHandler;
    std::function<void(VLRepartitionResizeViewController&)> actionHandler;

protected:
    QWidget* paneView() const override { return view_; }

private:
    void sizeDidChange(bool notify);
    void syncSlider();

    QPointer<QWidget> view_;
    QSlider* slider_ = nullptr;
    bool enabled_ = true;
    bool loaded_ = false;
    bool settingSlider_ = false;
};

class VLRepartitionRenameViewController {
public:
    QWidget* view();
    QLineEdit* textField() { return view(), textField_; }
    QLabel* errorField() { return view(), errorField_; }

    int mediaType() const { return mediaType_; }
    void setMediaType(int type) { mediaType_ = type; }
    // Checks *name for the media type: the error field shows the reason or
    // nothing; a refused name is replaced by the suggested one.
    bool validate(std::string* name);
    // Checks the field's text as it is (no suggestion applied).
    bool validate();
    bool isValid() const { return isValid_; }

    std::function<void(VLRepartitionRenameViewController&)> validationHandler;

private:
    void textEdited();

    QPointer<QWidget> view_;
    QLineEdit* textField_ = nullptr;
    QLabel* errorField_ = nullptr;
    int mediaType_ = 0x7fff;
    bool isValid_ = false;
};

// The partition list: one row per map row, in map order.
class VLRepartitionPartitionListModel : public QAbstractListModel {
public:
    enum Role { TypeRole = Qt::UserRole + 1, SizeTextRole, ColorRole, BlocksRole };

    explicit VLRepartitionPartitionListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
    void setRows(std::vector<VLRepartRow> rows);
    const std::vector<VLRepartRow>& rows() const { return rows_; }
    // The swatch colours come from the pie's slices.
    void setPieChart(VLPieChartDriveView* pie) { pie_ = pie; }
    // The colours changed (a new palette, new slices).
    void refreshColors();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    std::vector<VLRepartRow> rows_;
    QPointer<VLPieChartDriveView> pie_;
};

// A row of the list: the swatch, the name, and the type and size under it
// in the secondary text colour (all in the highlighted text colour while
// selected).
class VL4RepartitionPartitionCell : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The swatch's rectangle in a row's rectangle.
    static QRect colorWellRect(const QRect& cell);
};
