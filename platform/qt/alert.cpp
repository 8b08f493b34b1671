// ns::Alert and its presenters.
#include "platform/qt/alert.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <mutex>
#include <utility>

namespace ns {

namespace {

// Warning leaves through the break, so a value outside the enumerators also ends at the warning
// icon instead of falling off the end of the function.
QMessageBox::Icon iconFor(AlertStyle style)
{
    switch (style) {
    case AlertStyle::Informational:
        return QMessageBox::Information;
    case AlertStyle::Critical:
        return QMessageBox::Critical;
    case AlertStyle::Warning:
        break;
    }
    return QMessageBox::Warning;
}

// The length is passed along, so a text with a zero byte inside is not cut short there.
QString toQString(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Puts the accessory between the texts and the check box and buttons (the
// box lays its grid out anew whenever a text or the check box changes).
void placeAccessory(QMessageBox& box, QWidget* accessory)
{
    // These are parts of QMessageBox's own layout, the label being found by Qt's internal object
    // name. If one of them is missing the accessory is left unplaced rather than put at a guessed
    // position.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* buttonBox = box.findChild<QDialogButtonBox*>();
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!grid || !buttonBox || !label) return;
    int row = 0, column = 1, rowSpan = 1, columnSpan = 1;
    // indexOf answers -1 for a label that is not directly in the grid; column then keeps its
    // preset 1.
    const int at = grid->indexOf(label);
    if (at >= 0) grid->getItemPosition(at, &row, &column, &rowSpan, &columnSpan);
    grid->removeWidget(buttonBox);
    QCheckBox* check = box.checkBox();
    if (check) grid->removeWidget(check);
    // Removing widgets does not shrink a QGridLayout's row count, so the new rows always lie below
    // the old ones. With a count of 4 the accessory gets row 4, the check box row 5 and the
    // buttons row 6; without a check box the buttons get row 5.
    int next = grid->rowCount();
    grid->addWidget(accessory, next++, column, 1, 1);
    if (check) grid->addWidget(check, next++, column, 1, 1, Qt::AlignLeft);
    grid->addWidget(buttonBox, next, 0, 1, grid->columnCount());
    accessory->show();
}

// Fills box from alert; the buttons in the alert's order.
std::vector<QAbstractButton*> configure(QMessageBox& box, const Alert& alert)
{
    // The box may be new or the alert's kept window from an earlier showing, so each step below
    // replaces what is there instead of adding to it.
    box.setIcon(iconFor(alert.alertStyle()));
    box.setTextFormat(Qt::PlainText);
    box.setText(toQString(alert.messageText()));
    // The box has no title of its own: a screen reader announces it by its message.
    box.setAccessibleName(toQString(alert.messageText()));
    box.setInformativeText(toQString(alert.informativeText()));
    if (!alert.informativeText().empty()) {
        // The informative label would guess markup (and open links) by itself.
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
            label->setTextFormat(Qt::PlainText);
            label->setOpenExternalLinks(false);
        }
    }
    if (alert.showsSuppressionButton()) {
        QCheckBox* check = box.checkBox();
        // Read before a new check box is attached: suppressionButtonState() prefers the check box
        // of the alert's window, and a fresh unchecked one would overwrite a stored true with
        // false.
        const bool state = alert.suppressionButtonState();
        if (!check) {
            check = new QCheckBox;
            check->setObjectName(QString::fromLatin1(kSuppressionButtonObjectName));
            box.setCheckBox(check);
        }
        check->setText(toQString(alert.suppressionButtonTitle()));
        check->setAccessibleName(check->text());
        check->setChecked(state);
    } else if (box.checkBox()) {
        box.setCheckBox(nullptr);
    }
    // Comes after the texts and the check box, since setting those lays the grid out again and
    // would undo the placement.
    if (QWidget* accessory = alert.accessoryView()) placeAccessory(box, accessory);
    // removeButton() takes a button out of the box without deleting it, so the delete is needed.
    // buttons() returns a list of its own, which the removal does not disturb.
    for (QAbstractButton* old : box.buttons()) {
        box.removeButton(old);
        delete old;
    }
    std::vector<QAbstractButton*> buttons;
    for (const auto& title : alert.buttonTitles()) {
        // All buttons share one role because the answer comes from a button's place in the
        // returned vector, not from its role.
        QPushButton* button = box.addButton(toQString(title), QMessageBox::ActionRole);
        button->setAccessibleName(button->text());
        // The title must match exactly. Without such a button Qt picks the escape button by its
        // own rules, for example when there is just one button.
        if (title == "Cancel") box.setEscapeButton(button);
        buttons.push_back(button);
    }
    // The list can be empty here, because window() may fill the box before any title was added.
    if (!buttons.empty()) box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    return buttons;
}

// Turns the position of the clicked button into the answer: the third button has index 2 and gives
// 1002. A null clicked, from a box closed without a button, matches nothing and gives
// kModalResponseCancel.
long responseFor(const QAbstractButton* clicked, const std::vector<QAbstractButton*>& buttons)
{
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i] == clicked) return kAlertFirstButtonReturn + static_cast<long>(i);
    }
    return kModalResponseCancel;
}

// Modal and floating showings reuse the alert's kept window, so each first undoes what the other
// may have left on it. A sheet builds a separate box and leaves that window alone.
class MessageBoxPresenter final : public AlertPresenter {
public:
    long runModal(const Alert& alert) override
    {
        QMessageBox* box = alert.window();
        const auto buttons = configure(*box, alert);
        // Drops the handler of an earlier beginFloating() on this box; otherwise its completion
        // could run with the modal answer.
        QObject::disconnect(box, &QMessageBox::finished, nullptr, nullptr);
        box->setWindowFlag(Qt::WindowStaysOnTopHint, false);
        box->exec();
        return responseFor(box->clickedButton(), buttons);
    }

    void beginSheet(const Alert& alert, QWidget* window, std::function<void(long)> completion) override
    {
        auto* box = new QMessageBox(window);
        // The sheet's box deletes itself on closing, so whatever is still needed from it has to be
        // taken in the finished handler.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        auto buttons = configure(*box, alert);
        // A QPointer, because the accessory can be deleted while the sheet is open; the handler
        // then sees null.
        QPointer<QWidget> accessory = alert.accessoryView();
        // Only a weak reference to the alert is held, so an open sheet does not keep it alive. If
        // the alert is gone the check box state is dropped, but the completion still gets its
        // answer.
        QObject::connect(box, &QMessageBox::finished, box,
                         [box, weak = alert.weak_from_this(), accessory,
                          buttons = std::move(buttons), completion = std::move(completion)](int) {
                             // The state is copied back before the completion runs, so that a
                             // completion asking the alert for it reads the user's choice.
                             if (QCheckBox* check = box->checkBox())
                                 if (auto owner = std::const_pointer_cast<Alert>(weak.lock())) owner->setSuppressionButtonState(check->isChecked());
                             // The alert keeps its accessory; the box goes.
                             if (accessory && accessory->parentWidget() == box) accessory->setParent(nullptr);
                             if (completion) completion(responseFor(box->clickedButton(), buttons));
                         });
        box->open();
    }

    void beginFloating(Alert& alert, std::function<void(long)> completion) override
    {
        QMessageBox* box = alert.window();
        auto buttons = configure(*box, alert);
        QObject::disconnect(box, &QMessageBox::finished, nullptr, nullptr);
        // A window of its own above the others, blocking none of them.
        box->setWindowModality(Qt::NonModal);
        // Changing a window flag hides a visible window, so show() has to come after this.
        box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        // Lets one beginFloating() call complete once even if finished is emitted again. It is
        // shared because the handler's own captures are const.
        auto answered = std::make_shared<bool>(false);
        QObject::connect(box, &QMessageBox::finished, box,
                         [box, answered, buttons = std::move(buttons), completion = std::move(completion)](int) {
                             if (*answered) return;
                             *answered = true;
                             if (completion) completion(responseFor(box->clickedButton(), buttons));
                         });
        box->show();
    }
};

std::mutex& presenterMutex()
{
    // Allocated and never deleted, so it stays usable while other static objects are being
    // destroyed.
    static auto* m = new std::mutex;
    return *m;
}

// The installed presenter, null while the default one is in use. Hold presenterMutex() for every
// access.
std::shared_ptr<AlertPresenter>& presenterSlot()
{
    static auto* slot = new std::shared_ptr<AlertPresenter>;
    return *slot;
}

} // namespace

std::shared_ptr<Alert> Alert::create() { return std::make_shared<Alert>(); }

Alert::~Alert()
{
    QWidget* accessory = accessory_;
    // Worked out before the window is deleted, since that deletes its child widgets too and clears
    // accessory_. An accessory under some other parent, such as a sheet, is left to that parent.
    const bool inOwnWindow = accessory && window_ && accessory->parentWidget() == window_;
    delete window_.data();
    // A view that no window holds is the alert's to delete.
    if (accessory_ && (inOwnWindow || !accessory_->parentWidget())) delete accessory_.data();
}

void Alert::setAccessoryView(QWidget* view)
{
    // Without this, setting the same view again would delete it and then store it.
    if (view == accessory_) return;
    if (accessory_ && (!accessory_->parentWidget() || accessory_->parentWidget() == window_))
        delete accessory_.data();
    accessory_ = view;
    if (view && view->objectName().isEmpty()) view->setObjectName(QString::fromLatin1(kAccessoryViewObjectName));
}

QWidget* Alert::accessoryView() const { return accessory_; }

bool Alert::suppressionButtonState() const
{
    // While the window has a check box, that is the true state; it is copied to suppressionState_
    // so the last value read outlives the check box.
    if (window_ && window_->checkBox()) suppressionState_ = window_->checkBox()->isChecked();
    return suppressionState_;
}

void Alert::setSuppressionButtonState(bool checked)
{
    suppressionState_ = checked;
    // Both places are written, or the next read would bring back the old value from the check box.
    if (window_ && window_->checkBox()) window_->checkBox()->setChecked(checked);
}

QMessageBox* Alert::window() const
{
    // The box has no parent, so ~Alert() deletes it. If something else deletes it first, the
    // QPointer turns null and the next call makes a new one.
    if (!window_) {
        window_ = new QMessageBox;
        configure(*window_, *this);
    }
    return window_;
}

void Alert::layout() const
{
    QMessageBox* box = window();
    configure(*box, *this);
    // The layout is brought up to date first so that adjustSize() measures the new contents.
    if (box->layout()) box->layout()->activate();
    box->adjustSize();
}

// Looks at the alert's own window only; an open sheet does not count.
bool Alert::isVisible() const { return window_ && window_->isVisible(); }

void Alert::beginFloating(std::function<void(long)> completion)
{
    // The added title stays in the alert: a button added after this showing becomes the second one
    // and answers 1001.
    if (buttons_.empty()) buttons_.emplace_back("OK");
    alertPresenter()->beginFloating(*this, std::move(completion));
}

// Serves presenters that do not override it; unlike the message box version it returns only after
// the completion has run.
void AlertPresenter::beginFloating(Alert& alert, std::function<void(long)> completion)
{
    const long response = runModal(alert);
    if (completion) completion(response);
}

long Alert::runModal()
{
    if (buttons_.empty()) buttons_.emplace_back("OK");
    return alertPresenter()->runModal(*this);
}

void Alert::beginSheetModalForWindow(QWidget* window, std::function<void(long)> completion)
{
    if (buttons_.empty()) buttons_.emplace_back("OK");
    // With no window to attach to, the completion runs before this call returns.
    if (!window) {
        const long response = alertPresenter()->runModal(*this);
        if (completion) completion(response);
        return;
    }
    alertPresenter()->beginSheet(*this, window, std::move(completion));
}

std::shared_ptr<Alert> alertWithStyle(AlertStyle style, const std::string& message,
                                      const std::optional<std::string>& informativeText,
                                      const std::vector<std::string>& buttonTitles)
{
    auto alert = Alert::create();
    alert->setAlertStyle(style);
    alert->setMessageText(message);
    if (informativeText) alert->setInformativeText(*informativeText);
    for (const auto& title : buttonTitles) alert->addButtonWithTitle(title);
    return alert;
}

std::shared_ptr<AlertPresenter> messageBoxAlertPresenter()
{
    static auto* presenter = new std::shared_ptr<AlertPresenter>(std::make_shared<MessageBoxPresenter>());
    return *presenter;
}

std::shared_ptr<AlertPresenter> alertPresenter()
{
    {
        // The lock covers only the copying of the pointer. The caller's copy keeps the presenter
        // alive while it shows an alert, even if another is installed meanwhile.
        std::lock_guard lock(presenterMutex());
        if (presenterSlot()) return presenterSlot();
    }
    return messageBoxAlertPresenter();
}

std::shared_ptr<AlertPresenter> setAlertPresenter(std::shared_ptr<AlertPresenter> presenter)
{
    std::shared_ptr<AlertPresenter> previous;
    {
        std::lock_guard lock(presenterMutex());
        previous = std::exchange(presenterSlot(), std::move(presenter));
    }
    // Never null, so a caller can keep the result and pass it back later to restore the earlier
    // presenter.
    return previous ? previous : messageBoxAlertPresenter();
}

} // namespace ns
