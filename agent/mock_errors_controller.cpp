/*
 * Builds a window with a drive list and a test list, and on Run makes a task for the chosen pair,
 * has it post its made-up problem and terminates it. A drive row is an index into listed_, so the
 * two are always rebuilt together, while a test row carries its tool identifier as item data.
 * Media, alerts, the beep and the class lookup go through env_, whose empty members the
 * constructor fills before the first list is built. Notifications of media coming and going queue
 * a rebuild of the drive list.
 */
#include "agent/mock_errors_controller.h"

#include <QComboBox>
#include <QFormLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "platform/qt/alert.h"
#include "platform/qt/desktop_services.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "uikit/extensions.h"

namespace vigilor {

namespace {

// The classes the process holds, by name, looked up once.
const std::map<std::string, VLTaskClass>& classTable()
{
    // Filled on the first call and never freed, so references into it stay valid until the process
    // ends. A class registered after that call is not found, and of two classes with one name
    // emplace keeps the first.
    static const auto* table = [] {
        auto* t = new std::map<std::string, VLTaskClass>;
        for (auto& c : VLTask::allTasks()) t->emplace(c.className, c);
        return t;
    }();
    return *table;
}

} // namespace

// toolMockTask() takes the first entry with a matching identifier, so each identifier may stand
// here once. A class name the process lacks shows up only when its test is run, as an alert.
const std::vector<VLMockTest>& VLMockErrorsController::tests()
{
    static const std::vector<VLMockTest> list = {
        {"CA7C41A7-28FF-4A3A-AB3A-569A14C405ED", "VLAgentMalwareScanTask"},
        {kVLFreeSpaceMonitorToolID, "VLFreeSpaceMonitorTask"},
        {"F3123E33-FD3C-4232-8E22-D67A9E507E05", "VLAgentFragStatusTask"},
        {"60501E6C-7FDF-4389-9C66-7A0D6E92D07D", "VLAgentVerifyTask"},
        {"09CF171A-391F-4DDD-BAA5-1E35737A3D1E", "VLAgentScanTask"},
        {kVLDriveHealthMonitorToolID, "VLDriveHealthMonitorTask"},
        {"631BEAAA-FF9A-4715-916B-D041719A92E7", "VLVerifyPrefsTask"},
    };
    return list;
}

VLMockErrorsController* VLMockErrorsController::open(Environment environment)
{
    // The window has no parent and belongs to itself: closing it deletes it, and the returned
    // pointer dangles from then on.
    auto* window = new VLMockErrorsController(std::move(environment));
    window->setAttribute(Qt::WA_DeleteOnClose);
    NSWindow::setFrameAutosaveName(window, kVLMockErrorsAutosaveName);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

VLMockErrorsController::VLMockErrorsController(Environment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment))
{
    // Each default goes in only where the caller left that function empty, so a test can replace
    // one and keep the others. This has to come before updateDriveList() below, which calls
    // env_.media.
    if (!env_.media)
        env_.media = [] {
            auto controller = KTMediaController::mediaController();
            return controller ? controller->media() : std::vector<std::shared_ptr<KTMedia>>{};
        };
    if (!env_.alert)
        env_.alert = [](const std::string& message, const std::string& text) {
            ns::alertWithStyle(ns::AlertStyle::Warning, message, text, {"OK"})->runModal();
        };
    if (!env_.beep) env_.beep = ns::beep;
    if (!env_.taskClass)
        env_.taskClass = [](const std::string& name) -> std::optional<VLTaskClass> {
            const auto& table = classTable();
            const auto found = table.find(name);
            if (found == table.end()) return std::nullopt;
            return found->second;
        };

    setWindowTitle(QString::fromStdString(VLLocalized("Test Errors")));
    setObjectName(kVLMockErrorsAutosaveName);
    drives_ = new QComboBox(this);
    drives_->setObjectName("drives");
    drives_->setAccessibleName(QString::fromStdString(VLLocalized("Drive")));
    tests_ = new QComboBox(this);
    tests_->setObjectName("tests");
    tests_->setAccessibleName(QString::fromStdString(VLLocalized("Test")));
    run_ = new QPushButton(QString::fromStdString(VLLocalized("Run")), this);
    run_->setObjectName("run");
    auto* form = new QFormLayout;
    form->addRow(QString::fromStdString(VLLocalized("Drive:")), drives_);
    form->addRow(QString::fromStdString(VLLocalized("Test:")), tests_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(run_, 0, Qt::AlignRight);
    connect(run_, &QPushButton::clicked, this, [this] { runMock(); });

    updateDriveList();
    auto& center = ns::NotificationCenter::defaultCenter();
    for (const char* name : {kKTMediaNotificationAppeared, kKTMediaNotificationDisappeared})
        observers_.push_back(center.addObserver(name, nullptr, nullptr, [this](const ns::Notification&) {
            // Queued, so the list is rebuilt from the window's event loop and not inside the
            // notification's delivery. With the window as context, Qt drops the call if the window
            // is destroyed first.
            QMetaObject::invokeMethod(this, [this] { updateDriveList(); }, Qt::QueuedConnection);
        }));
    updateTestsList();
}

VLMockErrorsController::~VLMockErrorsController()
{
    // The observers hold a bare pointer to this window, so they must be gone before it is.
    for (const auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
}

void VLMockErrorsController::updateDriveList()
{
    auto media = env_.media();
    // Null entries go first, because the sort and the displayName() calls below work on the media
    // without testing for null.
    std::erase_if(media, [](const std::shared_ptr<KTMedia>& m) { return !m || !m->userAccessible(); });
    std::sort(media.begin(), media.end(), VLMediaDisplayComparator);
    listed_ = std::move(media);
    drives_->clear();
    // Rows are added in the order of listed_, so row 2 is listed_[2]; runMock() relies on this.
    for (const auto& m : listed_) drives_->addItem(QString::fromStdString(m->displayName()));
    if (!listed_.empty()) drives_->setCurrentIndex(0);
}

void VLMockErrorsController::updateTestsList()
{
    tests_->clear();
    // The identifier travels as item data because the visible name is localised and could not be
    // looked up again.
    for (const auto& test : tests())
        tests_->addItem(QString::fromStdString(toolName(test.toolID)), QString::fromStdString(test.toolID));
}

std::string VLMockErrorsController::toolName(const std::string& toolID)
{
    if (toolID == kVLFreeSpaceMonitorToolID) return VLLocalized("Free Space Monitor");
    if (toolID == kVLDriveHealthMonitorToolID) return VLLocalized("Drive Health Monitor");
    return VLToolRegistry::nameOfTool(toolID);
}

std::shared_ptr<VLTask> VLMockErrorsController::toolMockTask(const std::string& toolID,
                                                             const std::shared_ptr<KTMedia>& media)
{
    const auto& list = tests();
    const auto test = std::find_if(list.begin(), list.end(), [&](const VLMockTest& t) { return t.toolID == toolID; });
    if (test == list.end()) return nullptr;
    const auto taskClass = env_.taskClass(test->className);
    if (!taskClass) {
        env_.alert("MISSING CLASS", VLFormat("%@ class name is not wrong or obsolete.", {toolName(toolID)}));
        return nullptr;
    }
    // A class without a factory gives null with no alert, as does an unknown identifier above;
    // runMock() then simply does nothing more.
    if (!taskClass->taskWithMedia) return nullptr;
    return taskClass->taskWithMedia(media);
}

void VLMockErrorsController::runMock()
{
    // Disabled for the length of the run, since a modal alert may process events and a second
    // click would start another run inside this one. Each way out has to enable it again.
    run_->setEnabled(false);
    const int driveIndex = drives_->currentIndex();
    const QString tool = tests_->currentData().toString();
    // An empty drive list has the current index -1, and an empty test list gives an empty
    // identifier; both end in a beep. With three drives the indexes 0 to 2 pass. The size is cast
    // to int to keep the comparison signed.
    if (driveIndex < 0 || driveIndex >= static_cast<int>(listed_.size()) || tool.isEmpty()) {
        env_.beep();
        run_->setEnabled(true);
        return;
    }
    const std::string toolID = tool.toStdString();
    if (auto task = toolMockTask(toolID, listed_[static_cast<std::size_t>(driveIndex)])) {
        if (task->supportsMockError())
            task->mockError();
        else
            env_.alert("MISSING CLASS MOCK", VLFormat("%@ task does not support mocking.", {toolName(toolID)}));
        // Reached whether or not the class supports a made-up problem, so no task made here is
        // left unterminated.
        task->terminate();
    }
    run_->setEnabled(true);
}

} // namespace vigilor
