// What the tool-page tests share: an alert presenter that records every
// alert and answers as told, a page class whose task is scripted through
// the task framework's fake daemon, a theme with the main window's values,
// a recorder of the tool operation notifications, and a window to show
// pages in.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/presentation/content_layout_manager.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_view_controller.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "tasks/task_controller.h"
#include "tasks/tests/support/task_fixtures.h"
#include "uikit/theme.h"

namespace toolpage_test {

inline constexpr char kPhysicalCheck[] = "09CF171A-391F-4DDD-BAA5-1E35737A3D1E"; // keeps "Done"
inline constexpr char kSpeed[] = "7A8DD5B3-ADC0-40FA-B3B9-7933E9A565A4";         // resets itself
inline constexpr char kSecureErase[] = "22EEF053-56E8-4474-B039-7FED60E0D95B";
inline constexpr char kInformation[] = "C72F1147-F31C-438E-95A9-772B89DE9550";
inline constexpr char kRepair[] = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";
inline constexpr char kMalwareScan[] = "CA7C41A7-28FF-4A3A-AB3A-569A14C405ED";
inline constexpr char kFindDuplicates[] = "0635ED70-6150-4CB7-A22C-3C444774E256";

// Every alert shown, and the answers given in order (the first button once
// they run out).
class AnsweringPresenter : public ns::AlertPresenter {
public:
    struct Shown {
        std::string message, informative;
        std::vector<std::string> buttons;
        bool suppression = false;
    };
    std::vector<Shown> shown;
    std::deque<long> answers;
    bool checkSuppression = false;

    long answer(const ns::Alert& alert)
    {
        shown.push_back({alert.messageText(), alert.informativeText(), alert.buttonTitles(),
                         alert.showsSuppressionButton()});
        if (answers.empty()) return ns::kAlertFirstButtonReturn;
        const long a = answers.front();
        answers.pop_front();
        return a;
    }
    long runModal(const ns::Alert& alert) override { return answer(alert); }
    void beginSheet(const ns::Alert& alert, QWidget*, std::function<void(long)> completion) override
    {
        const long a = answer(alert);
        if (completion) completion(a);
    }
    void beginFloating(ns::Alert& alert, std::function<void(long)> completion) override
    {
        const long a = answer(alert);
        if (checkSuppression) alert.setSuppressionButtonState(true);
        if (completion) completion(a);
    }
};

// The user defaults of the test program (a scratch folder, see
// defaults_folder.cpp).
inline std::shared_ptr<ns::UserDefaults> defaults() { return ns::UserDefaults::standardUserDefaults(); }

// A page whose task sends one command through the fake daemon; the test
// answers for velmorad. It confirms its start when asked to.
class ScriptedPage : public VLToolViewController {
public:
    std::string className() const override { return "VLScriptedViewController"; }
    void loadToolView() override
    {
        auto* form = new QWidget;
        form->setObjectName(QStringLiteral("scriptedForm"));
        form->setAccessibleName(QStringLiteral("Scripted form"));
        form->resize(400, 200);
        setToolView(form);
    }
    bool hasResetState() const override { return implementsReset; }
    void resetState() override
    {
        ++resets;
        setDefaultButtonTitle();
    }
    void representedObjectDidChange() override { ++objectChanges; }
    void helpViewDidHide() override { ++helpHidden; }
    void toolWillAppear() override { ++appeared; }
    void toolWillDisappear() override { ++disappeared; }
    void progressButtonClicked(QAbstractButton* sender) override
    {
        if (!busy() && progressButtonState() == kStateReady) {
            if (!confirms) {
                start();
                VLToolViewController::progressButtonClicked(sender);
                return;
            }
            std::weak_ptr<VLToolViewController> weak = weak_from_this();
            beginConfirmation([](VLConfirmOperationController&) {},
                              [weak, sender](bool confirmed) {
                                  auto self = std::static_pointer_cast<ScriptedPage>(weak.lock());
                                  if (!self || !confirmed) return;
                                  self->start();
                                  self->VLToolViewController::progressButtonClicked(sender);
                              });
            return;
        }
        VLToolViewController::progressButtonClicked(sender);
    }
    void taskDidTerminate(const ns::Notification& n) override { runningTaskDidEnd(&n); }

    void start()
    {
        ++starts;
        task = VLTask::create<vltest::CommandTask>(mediaObject());
        // As the operations do: a finished run ends the task.
        task->markTerminateWhenFinished();
        VLToolViewTaskMonitor::defaultTaskMonitorWithTask(task, shared_from_this());
        progressView()->setStyle(1);
        setRunningTask(task);
        // A page's tasks queue on its disk's controller, as the pages' do.
        if (auto media = mediaObject()) VLMediaTaskController::controllerForMedia(media)->addTaskAndRunNext(task);
        else controller->addTaskAndRunNext(task);
    }

    bool implementsReset = false;
    bool confirms = false;
    int resets = 0;
    int starts = 0;
    int objectChanges = 0;
    int helpHidden = 0;
    int appeared = 0;
    int disappeared = 0;
    std::shared_ptr<vltest::CommandTask> task;
    std::shared_ptr<VLTaskController> controller = VLTaskController::taskController();

protected:
    friend class VLToolViewController;
    ScriptedPage() = default;
};

// The main window's presentation theme values that the tool frame reads.
inline std::shared_ptr<KTUITheme> mainWindowTheme()
{
    auto theme = KTUITheme::create();
    theme->setIdentifier("vl.test.presentation");
    theme->setObjectForKeyedSubscript(136.0, VL4UIContentHeaderSize);
    theme->setObjectForKeyedSubscript(72.0, VL4UIContentFooterSize);
    theme->setObjectForKeyedSubscript(QSizeF(364, 20), VL4UIContentOffset);
    theme->setObjectForKeyedSubscript(QVariant::fromValue(KTColor::systemColor(QPalette::WindowText)),
                                      VL4UIContentHeaderTitleColor);
    theme->setObjectForKeyedSubscript(QVariant::fromValue(KTColor::systemColor(QPalette::Base)), VL4UIContentFillColor);
    theme->setObjectForKeyedSubscript(
        QVariant::fromValue(KTGradient::gradientWithStartingColor(QColor::fromRgbF(0.96f, 0.96f, 0.98f),
                                                                  QColor::fromRgbF(0.81f, 0.81f, 0.83f))),
        VL4UIContentAlternateFillGradient);
    KTGradient line;
    line.stops = {{0.05, Qt::transparent}, {0.5, Qt::gray}, {0.95, Qt::transparent}};
    theme->setObjectForKeyedSubscript(QVariant::fromValue(line), VL4UIContentFooterSeparatorLineGradient);
    theme->setObjectForKeyedSubscript(QColor(48, 129, 251), VL4UIContentAccentColor);
    theme->setObjectForKeyedSubscript(0.2, VL4UIContentBackgroundOpacity);
    theme->setObjectForKeyedSubscript(0.5, VL4UIBackgroundOpacity);
    theme->createVariants();
    // The dark variant's footer, as the main window's.
    const QColor dark = QColor::fromRgbF(0.2196f, 0.2196f, 0.2275f);
    theme->dark()->setObjectForKeyedSubscript(
        QVariant::fromValue(KTGradient::gradientWithStartingColor(
            dark, QColor::fromRgbF(0.2196f - 0.15f, 0.2196f - 0.15f, 0.2275f - 0.15f))),
        VL4UIContentAlternateFillGradient);
    theme->vibrantDark()->setObjectForKeyedSubscript(theme->dark()->objectForKeyedSubscript(VL4UIContentAlternateFillGradient),
                                                     VL4UIContentAlternateFillGradient);
    return theme;
}

// The tool operation notifications posted, in order.
class OperationRecorder {
public:
    struct Posted {
        std::string name;
        ns::Dict info;
        const void* page;
    };
    OperationRecorder()
    {
        for (const char* name : {VLToolOperationDidStartNotification, VLToolOperationDidUpdateNotification,
                                 VLToolOperationDidFinishNotification})
            tokens_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
                name, nullptr, nullptr, [this](const ns::Notification& n) {
                    posted.push_back({n.name(), n.userInfo(), n.object()});
                }));
    }
    ~OperationRecorder()
    {
        for (const auto& t : tokens_) ns::NotificationCenter::defaultCenter().removeObserver(t);
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& p : posted) out.push_back(p.name);
        return out;
    }
    std::vector<Posted> posted;

private:
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
};

// A top-level window of style 0 with the main window's theme pushed, that
// shows a page's view.
class PageWindow {
public:
    PageWindow()
    {
        velmora_test::testApplication();
        theme_ = mainWindowTheme();
        KTUITheme::pushTheme(theme_);
        window.resize(1000, 700);
        window.setObjectName(QStringLiteral("testWindow"));
        VLContentLayoutManager::registerWindow(&window);
    }
    ~PageWindow() { KTUITheme::popTheme(); }
    // Puts view into the window without running the event loop.
    void place(QWidget* view)
    {
        view->setParent(&window);
        view->setGeometry(0, 0, 1000, 700);
        view->show();
        if (!window.isVisible()) window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
    }
    void show(QWidget* view)
    {
        place(view);
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        QApplication::processEvents();
    }
    const std::shared_ptr<KTUITheme>& theme() const { return theme_; }
    QWidget window;

private:
    std::shared_ptr<KTUITheme> theme_;
};

// Runs the main loop until done (at most limit).
inline bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    return vltest::runMainUntil(done, limit);
}
// Runs what is due on the main queue now, and what that posts in turn.
inline void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::processEvents();
        vltest::runMainFor(std::chrono::milliseconds(0));
    }
}

} // namespace toolpage_test
