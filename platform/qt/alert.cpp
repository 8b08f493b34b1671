// ns::Alert and its presenters.
#include "platform/qt/alert.h"

#include <QAbstractButton>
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

QString toQString(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Fills box from alert; the buttons in the alert's order.
std::vector<QAbstractButton*> configure(QMessageBox& box, const Alert& alert)
{
    box.setIcon(iconFor(alert.alertStyle()));
    box.setTextFormat(Qt::PlainText);
    box.setText(toQString(alert.messageText()));
    // The box has no title of its own: a screen reader announces it by its message.
    box.setAccessibleName(toQString(alert.messageText()));
    if (!alert.informativeText().empty()) {
        box.setInformativeText(toQString(alert.informativeText()));
        // The informative label would guess markup (and open links) by itself.
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
            label->setTextFormat(Qt::PlainText);
            label->setOpenExternalLinks(false);
        }
    }
    std::vector<QAbstractButton*> buttons;
    for (const auto& title : alert.buttonTitles()) {
        QPushButton* button = box.addButton(toQString(title), QMessageBox::ActionRole);
        if (title == "Cancel") box.setEscapeButton(button);
        buttons.push_back(button);
    }
    if (!buttons.empty()) box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    return buttons;
}

long responseFor(const QAbstractButton* clicked, const std::vector<QAbstractButton*>& buttons)
{
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i] == clicked) return kAlertFirstButtonReturn + static_cast<long>(i);
    }
    return kModalResponseCancel;
}

class MessageBoxPresenter final : public AlertPresenter {
public:
    long runModal(const Alert& alert) override
    {
        QMessageBox box;
        const auto buttons = configure(box, alert);
        box.exec();
        return responseFor(box.clickedButton(), buttons);
    }

    void beginSheet(const Alert& alert, QWidget* window, std::function<void(long)> completion) override
    {
        auto* box = new QMessageBox(window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        auto buttons = configure(*box, alert);
        QObject::connect(box, &QMessageBox::finished, box,
                         [box, buttons = std::move(buttons), completion = std::move(completion)](int) {
                             if (completion) completion(responseFor(box->clickedButton(), buttons));
                         });
        box->open();
    }
};

std::mutex& presenterMutex()
{
    static auto* m = new std::mutex;
    return *m;
}

std::shared_ptr<AlertPresenter>& presenterSlot()
{
    static auto* slot = new std::shared_ptr<AlertPresenter>;
    return *slot;
}

} // namespace

std::shared_ptr<Alert> Alert::create() { return std::make_shared<Alert>(); }

long Alert::runModal()
{
    if (buttons_.empty()) buttons_.emplace_back("OK");
    return alertPresenter()->runModal(*this);
}

void Alert::beginSheetModalForWindow(QWidget* window, std::function<void(long)> completion)
{
    if (buttons_.empty()) buttons_.emplace_back("OK");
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
    return previous ? previous : messageBoxAlertPresenter();
}

} // namespace ns
