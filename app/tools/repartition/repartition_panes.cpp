/*
 * Builds the panes in which the user sets up an add, move, resize or rename, and the partition
 * list with its painted cells. A pane creates its widgets on the first call of view() and returns
 * the same ones afterwards, so its setters either call view() first or test whether the widgets
 * exist. The add and resize panes share a size validator: keystrokes go to it, and its errors come
 * back as a popover at the field, with a button when a limit can be applied. The list takes its
 * texts from the rows and its colours from the pie chart, matched by row index.
 */
#include "app/tools/repartition/repartition_panes.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/presentation/tool_view_controller.h"
#include "app/tools/repartition/volume_name_rules.h"
#include "app/views/pie_chart_drive_view.h"
#include "base/byte_values.h"
#include "media/fs_types.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/popover.h"
#include "tasks/task_text.h"

namespace {

QString paneText(const std::string& s) { return QString::fromStdString(s); }
QString paneLocalized(const char* english) { return paneText(VLLocalized(english)); }
// A type without a display name gives an empty string.
std::string fsName(int type) { return KTMediaFileSystemDisplayName(type).value_or(std::string()); }

} // namespace

// --- the size panes' common part ---------------------------------------------------------

VLRepartitionSizePane::VLRepartitionSizePane()
{
    // The validator keeps its delegate weakly: a handle that owns nothing
    // (the validator is the pane's own member and goes with it).
    self_ = std::shared_ptr<VLSizeEntryValidatorDelegate>(this, [](VLSizeEntryValidatorDelegate*) {});
    // self_ has to be a member: with a local handle the weak reference would expire when the
    // constructor ends, and no error would reach the pane.
    validator_.setDelegate(self_);
}

// The popover's button calls back into the pane, so the popover must not outlive it.
VLRepartitionSizePane::~VLRepartitionSizePane() { closePopover(); }

// Called once while a derived pane builds its view. The caller connects the field's signals
// itself, because the resize pane has to do more after each keystroke than the add pane.
QLineEdit* VLRepartitionSizePane::makeSizeControl(QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setObjectName(QStringLiteral("sizeControl"));
    field->setAccessibleName(paneLocalized("Size"));
    validator_.setSizeEntryControl(field);
    sizeControl_ = field;
    return field;
}

void VLRepartitionSizePane::closePopover()
{
    // Closing deletes it (the popover deletes itself on close).
    if (popover_) popover_->close();
    popover_ = nullptr;
}

// Shows one popover at a time for the pane, replacing the one before it. limitCode is the
// validator's result code; a button that applies a limit appears only when the validator knows one
// for that code. With a null view the old popover is closed and nothing new is shown.
void VLRepartitionSizePane::displayErrorAlertWithMessage(const QString& message, QWidget* view, int limitCode)
{
    // The same reason again (the end of editing after a keystroke's check,
    // the field losing focus to the popover) keeps the popover shown.
    if (popover_ && popover_->isVisible() && popoverMessage_ == message && popover_->anchor() == view) return;
    closePopover();
    popoverMessage_ = message;
    if (!view) return;
    // The message may be as wide as the pane but is never held below 120 pixels; 300 serves while
    // there is no pane view.
    const int width = paneView() ? std::max(120, paneView()->width()) : 300;
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("sizeMessage"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(message, content);
    label->setObjectName(QStringLiteral("popoverMessage"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAccessibleName(message);
    // The label takes its one-line width plus 2 spare pixels, up to the allowed width. In a 240
    // pixel pane a text of 90 pixels gets 92, while one of 500 gets 240 and wraps.
    const int natural = label->fontMetrics().horizontalAdvance(message) + 2;
    label->setFixedWidth(std::max(1, std::min(width, natural)));
    layout->addWidget(label);
    if (auto limit = validator_.limitForResult(limitCode)) {
        const QString title =
            paneText(VLFormat(VLLocalized("Use %@"), {validator_.stringFromByteCount(*limit)}));
        auto* use = new QPushButton(title, content);
        use->setObjectName(QStringLiteral("useLimit"));
        use->setAccessibleName(title);
        // The content widget is the connection's context, so the connection ends when the
        // popover's content is destroyed.
        QObject::connect(use, &QPushButton::clicked, content, [this, limitCode] {
            validator_.applyLimitForResult(limitCode);
            // QLineEdit emits textEdited for the user's edits only, not for text set in code.
            // Emitting it by hand runs the same handlers as typing, which is how the resize pane's
            // slider and handler learn of the applied limit.
            if (sizeControl_) Q_EMIT sizeControl_->textEdited(sizeControl_->text());
            // This comes last because closing takes away the content the clicked button belongs
            // to.
            closePopover();
        });
        layout->addWidget(use, 0, Qt::AlignRight);
    }
    content->adjustSize();
    ns::Popover* popover = nullptr;
    // A live page makes the popover in its own way, otherwise a plain one is made here. Both end
    // up in popover_, so closePopover() reaches either.
    if (auto page = page_.lock()) popover = page->popoverWithMessage(message, width, content);
    else {
        popover = new ns::Popover(content);
        popover->setAccessibleName(message);
    }
    popover_ = popover;
    popover->showRelativeToRect(view->rect(), view);
}

void VLRepartitionSizePane::sizeEntryValidator(VLSizeEntryValidator&, const ns::Error& error)
{
    // The error's code doubles as the limit code, which ties the message to the limit its button
    // offers.
    displayErrorAlertWithMessage(paneText(error.localizedDescription()), sizeControl_, static_cast<int>(error.code()));
}

// --- add -----------------------------------------------------------------------------------------

VLRepartitionAddViewController::VLRepartitionAddViewController() = default;

VLRepartitionAddViewController::~VLRepartitionAddViewController()
{
    // The popover is anchored at a child of the view, so it is closed before the view is deleted.
    // If a parent widget has already destroyed the view, the pointer is null and the delete does
    // nothing.
    closePopover();
    delete view_.data();
}

QWidget* VLRepartitionAddViewController::view()
{
    if (view_) return view_;
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("VL4RepartitionAdd"));
    view->setAccessibleName(paneLocalized("Add a volume"));
    auto* form = new QFormLayout(view);
    nameControl_ = new QLineEdit(view);
    nameControl_->setObjectName(QStringLiteral("nameControl"));
    nameControl_->setAccessibleName(paneLocalized("Name"));
    form->addRow(paneLocalized("Name:"), nameControl_);
    formatAsControl_ = new QComboBox(view);
    formatAsControl_->setObjectName(QStringLiteral("formatAsControl"));
    formatAsControl_->setAccessibleName(paneLocalized("Format"));
    const QString fatNames = paneText(VLFormat("%@ / %@", {fsName(kKTMediaFSTypeFAT), fsName(kKTMediaFSTypeExFAT)}));
    formatAsControl_->addItem(paneText(fsName(kKTMediaFSTypeHFSPlusJ)), VLRepartFormatHFSJ);
    formatAsControl_->addItem(paneText(fsName(kKTMediaFSTypeHFSPlusCSJ)), VLRepartFormatHFSCSJ);
    // One entry stands for two formats; formatType() picks between them by the size entered.
    formatAsControl_->addItem(fatNames, VLRepartFormatFAT);
    formatAsControl_->setItemData(0, paneText(fsName(kKTMediaFSTypeHFSPlusJ)), Qt::ToolTipRole);
    formatAsControl_->setItemData(1, paneText(fsName(kKTMediaFSTypeHFSPlusCSJ)), Qt::ToolTipRole);
    formatAsControl_->setItemData(2, fatNames, Qt::ToolTipRole);
    form->addRow(paneLocalized("Format:"), formatAsControl_);
    form->addRow(paneLocalized("Size:"), makeSizeControl(view));
    view_ = view;

    // The signal activated comes from a user's choice and not from setCurrentIndex(), so
    // setDefaults() does not start a name check.
    QObject::connect(formatAsControl_, QOverload<int>::of(&QComboBox::activated), view,
                     [this](int) { validateEnteredName(); });
    QObject::connect(nameControl_, &QLineEdit::textEdited, view, [this](const QString&) { validateEnteredName(); });
    QObject::connect(sizeControl_, &QLineEdit::textEdited, view,
                     [this](const QString& text) { validator_.controlTextDidChange(text); });
    QObject::connect(sizeControl_, &QLineEdit::editingFinished, view, [this] { validator_.controlTextDidEndEditing(); });
    return view_;
}

std::string VLRepartitionAddViewController::name() { return nameControl()->text().toStdString(); }

void VLRepartitionAddViewController::setName(const std::string& name) { nameControl()->setText(paneText(name)); }

void VLRepartitionAddViewController::setSize(std::uint64_t bytes)
{
    // Called for its effect: the validator needs its text field before a size can be set.
    view();
    validator_.setSize(bytes);
}

int VLRepartitionAddViewController::formatType()
{
    switch (formatAsControl()->currentData().toInt()) {
    case VLRepartFormatHFSJ:
    case VLRepartFormatHFSJAlt: return kKTMediaFSTypeHFSPlusJ;
    case VLRepartFormatHFSCSJ: return kKTMediaFSTypeHFSPlusCSJ;
    case VLRepartFormatFAT: {
        // Without a readable size the larger format's rules are not assumed.
        const auto bytes = size();
        // The limit itself counts as ExFAT: 2,000,000,000,000 bytes gives ExFAT, one byte less
        // gives FAT.
        return bytes && *bytes >= vlrepart::kFATLimitBytes ? kKTMediaFSTypeExFAT : kKTMediaFSTypeFAT;
    }
    default: return 0x7fff;
    }
}

void VLRepartitionAddViewController::setDefaults()
{
    setName(VLLocalized("Untitled"));
    // The entry is found by its data and not its position, so the order of the list can change
    // without changing the default.
    formatAsControl()->setCurrentIndex(formatAsControl()->findData(VLRepartFormatHFSJ));
}

void VLRepartitionAddViewController::validateEnteredName()
{
    // Names for the HFS+ entries are not checked here. For the shared FAT entry the rules depend
    // on formatType(), and so on the current size.
    if (formatAsControl()->currentData().toInt() != VLRepartFormatFAT) return;
    const auto refusal = VLRepartValidateVolumeName(name(), formatType());
    if (!refusal) return;
    // The suggestion replaces the typed name at once. Because setText() does not emit textEdited,
    // this does not call the check again.
    nameControl_->setText(paneText(refusal->suggestedName));
    displayErrorAlertWithMessage(paneText(refusal->message), nameControl_);
}

// --- move ----------------------------------------------------------------------------------------

QWidget* VLRepartitionMoveViewController::view()
{
    if (view_) return view_;
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("VL4RepartitionMove"));
    view->setAccessibleName(paneLocalized("Move the partition"));
    auto* layout = new QVBoxLayout(view);
    before_ = new QRadioButton(paneLocalized("Into the free space before the partition"), view);
    before_->setObjectName(QStringLiteral("moveBefore"));
    before_->setAccessibleName(before_->text());
    after_ = new QRadioButton(paneLocalized("Into the free space after the partition"), view);
    after_->setObjectName(QStringLiteral("moveAfter"));
    after_->setAccessibleName(after_->text());
    layout->addWidget(before_);
    layout->addWidget(after_);
    view_ = view;
    // The signal clicked is emitted for the user's clicks but not by setChecked(), so
    // syncButtons() can set the buttons without coming back here.
    QObject::connect(before_, &QRadioButton::clicked, view, [this] { setMoveSelection(VLRepartMoveSelectionBefore); });
    QObject::connect(after_, &QRadioButton::clicked, view, [this] { setMoveSelection(VLRepartMoveSelectionAfter); });
    // The selection the page chose before the view existed reaches the
    // handler now.
    loaded_ = true;
    const int chosen = moveSelection_;
    // Cleared so that setMoveSelection() sees a change and calls the handler. If the chosen value
    // is itself 0, that call returns early, and the syncButtons() below is what brings the buttons
    // into line.
    moveSelection_ = 0;
    setMoveSelection(chosen);
    syncButtons();
    return view_;
}

void VLRepartitionMoveViewController::setMoveSelection(int selection)
{
    // Choosing the current selection again does not call the handler. Before the view exists a new
    // selection is only remembered, and view() reports it later.
    if (selection == moveSelection_) return;
    moveSelection_ = selection;
    syncButtons();
    if (loaded_ && moveSelectionChangedHandler) moveSelectionChangedHandler(*this);
}

void VLRepartitionMoveViewController::setMoveSelectionEnabled(bool enabled)
{
    moveSelectionEnabled_ = enabled;
    syncButtons();
}

void VLRepartitionMoveViewController::syncButtons()
{
    // The setters may run before the view is built; their values are kept in the fields and
    // applied when view() calls this.
    if (!before_) return;
    // Radio buttons under one parent exclude each other, and Qt ignores a request to uncheck the
    // checked one. Going from before to after, this line therefore changes nothing, and checking
    // after_ is what clears before_.
    before_->setChecked(moveSelection_ == VLRepartMoveSelectionBefore);
    after_->setChecked(moveSelection_ == VLRepartMoveSelectionAfter);
    before_->setEnabled(moveSelectionEnabled_);
    after_->setEnabled(moveSelectionEnabled_);
}

// --- resize --------------------------------------------------------------------------------------

VLRepartitionResizeViewController::VLRepartitionResizeViewController() = default;

VLRepartitionResizeViewController::~VLRepartitionResizeViewController()
{
    closePopover();
    delete view_.data();
}

QWidget* VLRepartitionResizeViewController::view()
{
    if (view_) return view_;
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("VL4RepartitionResize"));
    view->setAccessibleName(paneLocalized("Resize the volume"));
    auto* form = new QFormLayout(view);
    form->addRow(paneLocalized("New size:"), makeSizeControl(view));
    slider_ = new QSlider(Qt::Horizontal, view);
    slider_->setObjectName(QStringLiteral("slider"));
    slider_->setAccessibleName(paneLocalized("New size"));
    slider_->setRange(0, kSliderSteps);
    form->addRow(slider_);
    view_ = view;
    loaded_ = true;
    // New widgets start enabled, and the flag has to agree with them, or setEnabled() would take a
    // real change for a repeated one and return early.
    enabled_ = true;
    // The validator handles the new text first; only then does the pane react to the size, moving
    // the slider and telling its handler.
    QObject::connect(sizeControl_, &QLineEdit::textEdited, view, [this](const QString& text) {
        validator_.controlTextDidChange(text);
        sizeDidChange(true);
    });
    QObject::connect(sizeControl_, &QLineEdit::editingFinished, view, [this] { validator_.controlTextDidEndEditing(); });
    QObject::connect(slider_, &QSlider::valueChanged, view, [this](int value) {
        // Ignores moves made by syncSlider(). Without this, a typed size would be rounded to the
        // nearest slider step and written back into the field while the user types.
        if (!settingSlider_) setMinMaxNormalize(static_cast<double>(value) / kSliderSteps);
    });
    return view_;
}

void VLRepartitionResizeViewController::setSize(std::uint64_t bytes)
{
    view();
    validator_.setSize(bytes);
    // Setting a size in code does not emit textEdited, so the handler and the slider are brought
    // up to date by this call.
    sizeDidChange(true);
}

void VLRepartitionResizeViewController::setEnabled(bool enabled)
{
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (sizeControl_) sizeControl_->setEnabled(enabled);
    if (slider_) slider_->setEnabled(enabled);
}

// Gives the size as a share of the way from minimum to maximum: with bounds of 10 and 50 GB, 20 GB
// is 10 / 40 = 0.25. An unreadable or zero size, or an empty range, gives 0.
double VLRepartitionResizeViewController::minMaxNormalize() const
{
    const auto bytes = size();
    const std::uint64_t max = maxSize(), min = minSize();
    if (max == 0 || !bytes || *bytes == 0 || max <= min) return 0.0;
    // The subtraction is unsigned, so the size must not be below the minimum; sizeDidChange()
    // checks that before it calls syncSlider().
    return static_cast<double>(*bytes - min) / static_cast<double>(max - min);
}

// The reverse of minMaxNormalize(), used when the slider is dragged: with bounds of 10 and 50 GB,
// 0.25 gives 40 x 0.25 + 10 = 20 GB. Values outside 0 to 1 are clamped, and an empty range gives
// the minimum.
void VLRepartitionResizeViewController::setMinMaxNormalize(double value)
{
    const std::uint64_t max = maxSize(), min = minSize();
    const double clamped = std::clamp(value, 0.0, 1.0);
    const auto bytes = static_cast<std::uint64_t>(static_cast<double>(max > min ? max - min : 0) * clamped) + min;
    if (sizeControl_) sizeControl_->setText(paneText(validator_.stringFromByteCount(bytes)));
    // Passing false leaves the slider alone, since it is the slider that set this size; the
    // handler still hears of it.
    sizeDidChange(false);
}

void VLRepartitionResizeViewController::syncSlider()
{
    if (!slider_) return;
    settingSlider_ = true;
    // The share is rounded to the nearest whole step, so the slider can stand slightly off the
    // exact size while the field keeps it.
    slider_->setValue(static_cast<int>(std::lround(minMaxNormalize() * kSliderSteps)));
    settingSlider_ = false;
}

void VLRepartitionResizeViewController::sizeDidChange(bool notify)
{
    const auto bytes = size();
    // Sizes that cannot be read or lie outside the bounds are passed over, so the handler and the
    // slider stay at the last accepted size while the user is halfway through a number. Both
    // bounds themselves are accepted.
    if (!bytes || !loaded_ || *bytes < minSize() || *bytes > maxSize()) return;
    if (sizeDidChangeHandler) sizeDidChangeHandler(*this);
    if (notify) syncSlider();
}

// --- rename --------------------------------------------------------------------------------------

QWidget* VLRepartitionRenameViewController::view()
{
    if (view_) return view_;
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("VL4RepartitionRename"));
    view->setAccessibleName(paneLocalized("Rename the volume"));
    auto* layout = new QVBoxLayout(view);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(paneLocalized("New name:"), view);
    textField_ = new QLineEdit(view);
    textField_->setObjectName(QStringLiteral("textField"));
    textField_->setAccessibleName(paneLocalized("New name"));
    label->setBuddy(textField_);
    row->addWidget(label);
    row->addWidget(textField_, 1);
    layout->addLayout(row);
    errorField_ = new QLabel(view);
    errorField_->setObjectName(QStringLiteral("errorField"));
    errorField_->setAccessibleName(paneLocalized("Name check"));
    errorField_->setWordWrap(true);
    errorField_->setTextFormat(Qt::PlainText);
    layout->addWidget(errorField_);
    view_ = view;
    QObject::connect(textField_, &QLineEdit::textEdited, view, [this](const QString&) { textEdited(); });
    return view_;
}

// The name goes in and comes out: when it is refused, the caller's string is replaced by the
// suggested name. A null pointer is judged as an empty name and receives no suggestion.
bool VLRepartitionRenameViewController::validate(std::string* name)
{
    view();
    const auto refusal = VLRepartValidateVolumeName(name ? *name : std::string(), mediaType_);
    isValid_ = !refusal;
    errorField_->setText(refusal ? paneText(refusal->message) : QString());
    errorField_->setAccessibleDescription(errorField_->text());
    // The handler runs for accepted and refused names alike, after the result and message are set
    // but before the caller's string changes.
    if (validationHandler) validationHandler(*this);
    if (refusal && name) *name = refusal->suggestedName;
    return isValid_;
}

bool VLRepartitionRenameViewController::validate()
{
    // Works on a copy, so a suggestion is dropped and the field keeps what the user typed, unlike
    // textEdited().
    std::string name = textField()->text().toStdString();
    return validate(&name);
}

void VLRepartitionRenameViewController::textEdited()
{
    std::string name = textField_->text().toStdString();
    // Puts the suggested name into the field while the user types. setText() does not emit
    // textEdited, so there is no second check, and the message explaining the change stays
    // visible.
    if (!validate(&name)) textField_->setText(paneText(name));
}

// --- the list ------------------------------------------------------------------------------------

void VLRepartitionPartitionListModel::setRows(std::vector<VLRepartRow> rows)
{
    // The rows may change only between the begin and end calls. A reset makes attached views drop
    // their indexes and selection, so a selection has to be set again afterwards.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void VLRepartitionPartitionListModel::refreshColors()
{
    // With no rows the last index would be row -1, which is not a valid range to announce.
    if (rows_.empty()) return;
    Q_EMIT dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {ColorRole, Qt::DecorationRole});
}

int VLRepartitionPartitionListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant VLRepartitionPartitionListModel::data(const QModelIndex& index, int role) const
{
    // Rejects indexes of another model and rows past the end, which keeps the direct access to
    // rows_ below within bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const VLRepartRow& row = rows_[static_cast<std::size_t>(index.row())];
    // A lambda, so that the size is formatted only for the roles that show it.
    const auto sizeText = [&] {
        return paneText(KTNumberByteValue::humanReadableStringFromByteCount(VLRepartByteSize(row)).str());
    };
    switch (role) {
    case Qt::DisplayRole: return paneText(row.row.get("display_name").stringValue());
    case TypeRole: return paneText(row.row.get("type").stringValue());
    case SizeTextRole: return sizeText();
    // The raw count of 512-byte blocks, 0 when the row has none, whereas the size text is made
    // from bytes: 2048 blocks are 1,048,576 bytes.
    case BlocksRole: return QVariant::fromValue<qlonglong>(row.row.get("size").int64Value(0));
    case ColorRole:
    case Qt::DecorationRole:
        // The row number is used as the index into the chart's volume list, so both must hold the
        // same rows in the same order. Without a chart there is no colour.
        if (pie_) return pie_->colorForVolumeListIndex(index.row());
        return {};
    case Qt::AccessibleTextRole:
        return paneText(row.row.get("display_name").stringValue()) + QStringLiteral(", ") +
               paneText(row.row.get("type").stringValue()) + QStringLiteral(", ") + sizeText();
    default: return {};
    }
}

QRect VL4RepartitionPartitionCell::colorWellRect(const QRect& cell)
{
    // The square is 16 pixels or, in low cells, the height less 8, centred vertically: a 40 pixel
    // cell gives 16 with 12 above, a 20 pixel cell gives 12 with 4 above.
    const int side = std::min(16, cell.height() - 8);
    return QRect(cell.left() + 6, cell.top() + (cell.height() - side) / 2, side, side);
}

QSize VL4RepartitionPartitionCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    const QFontMetrics fm(option.font);
    // Room for two lines of the item's font plus 10 pixels, from which paint() takes a 4 pixel
    // margin at the top and bottom. Changes to the line layout there need a matching change here.
    return QSize(200, fm.height() * 2 + 10);
}

void VL4RepartitionPartitionCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const
{
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    // Text and decoration are removed so that the style draws just the background and selection;
    // otherwise they would appear a second time under the cell's own drawing.
    opt.text.clear();
    opt.icon = QIcon();
    opt.features &= ~QStyleOptionViewItem::HasDecoration;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    // Paired with restore() at the end, so that the font and pen set here do not carry over to the
    // next cell.
    painter->save();
    const QRect well = colorWellRect(option.rect);
    const QColor swatch = index.data(VLRepartitionPartitionListModel::ColorRole).value<QColor>();
    // A row without a colour leaves the square blank, and the text keeps its place.
    if (swatch.isValid()) painter->fillRect(well, swatch);

    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group = option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
    QColor primary = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    QColor secondary = primary;
    // The second line is dimmed only when unselected; on the highlight it keeps the full text
    // colour.
    if (!selected) secondary.setAlphaF(0.62);
    // For a cell 200 pixels wide from x = 0, the square ends at 21 and the text runs from 29 for
    // 166 pixels, leaving a small margin at the right.
    const QRect text(well.right() + 8, option.rect.top() + 4, option.rect.right() - well.right() - 12,
                     option.rect.height() - 8);
    const QFontMetrics fm(option.font);
    const QRect nameRect(text.left(), text.top(), text.width(), fm.height());
    painter->setFont(option.font);
    painter->setPen(primary);
    painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                      fm.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, nameRect.width()));
    QFont small = option.font;
    // The floor of 6 also covers fonts sized in pixels, for which Qt reports a point size of -1.
    small.setPointSizeF(std::max(6.0, option.font.pointSizeF() - 1));
    const QFontMetrics sfm(small);
    const QRect detail(text.left(), nameRect.bottom() + 1, text.width(), sfm.height());
    painter->setFont(small);
    painter->setPen(secondary);
    const QString size = index.data(VLRepartitionPartitionListModel::SizeTextRole).toString();
    const int sizeWidth = sfm.horizontalAdvance(size);
    painter->drawText(detail, Qt::AlignRight | Qt::AlignVCenter, size);
    // The size is always drawn in full, and the type gets what is left after an 8 pixel gap: with
    // 166 pixels and a size text of 60, that is 98. The floor of 0 covers cells too narrow for
    // both.
    const QRect typeRect(detail.left(), detail.top(), std::max(0, detail.width() - sizeWidth - 8), detail.height());
    painter->drawText(typeRect, Qt::AlignLeft | Qt::AlignVCenter,
                      sfm.elidedText(index.data(VLRepartitionPartitionListModel::TypeRole).toString(), Qt::ElideRight,
                                     typeRect.width()));
    painter->restore();
}
