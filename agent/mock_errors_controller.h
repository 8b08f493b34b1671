// VLMockErrorsController: the agent's hidden test-errors window. A tester
// picks a drive and one of the monitoring tests, and the test's task posts
// its made-up problem (a message marked "VLTaskMessageSynthesized" "mock…")
// for that drive, so that the alert it makes can be seen without a real
// fault. The alert controller shows such messages even with alerts off;
// the event log and the e-mails leave them out.
//
//   auto window = VLMockErrorsController::open();   // "Test Errors" in the status menu
//
// The drive list holds the user-accessible media in the drive lists' order
// and follows media appearing and disappearing (the selection returns to the
// first item). The task made for a run is never queued: it posts its
// message and is terminated at once. A class the process lacks is said so
// in a modal alert ("MISSING CLASS"), as is a class without a made-up
// problem ("MISSING CLASS MOCK"). Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "platform/foundation/notification_center.h"
#include "tasks/task.h"

class KTMedia;
class QComboBox;
class QPushButton;

namespace vigilor {

inline constexpr char kVLMockErrorsAutosaveName[] = "VLWEMoc";
inline constexpr char kVLFreeSpaceMonitorToolID[] = "31BD4FE9-BA0E-4964-9693-58FBCF2EABE5";
inline constexpr char kVLDriveHealthMonitorToolID[] = "9EBB4935-A1E4-4288-9718-878C29B13385";

// One test of the window: its tool identifier and the task class it makes.
struct VLMockTest {
    std::string toolID;
    std::string className;
};

class VLMockErrorsController : public QWidget {
public:
    struct Environment {
        // The media to offer (default: the media controller's).
        std::function<std::vector<std::shared_ptr<KTMedia>>()> media;
        // A modal alert: message, text (default: ns::Alert with "OK").
        std::function<void(const std::string& message, const std::string& text)> alert;
        // The system beep (default: ns::beep).
        std::function<void()> beep;
        // The task class of a name (default: the process's classes, looked
        // up once); none: the process lacks it.
        std::function<std::optional<VLTaskClass>(const std::string& className)> taskClass;
    };

    // The tests in menu order.
    static const std::vector<VLMockTest>& tests();
    // A new window that deletes itself when closed, shown and activated.
    static VLMockErrorsController* open(Environment environment = {});

    explicit VLMockErrorsController(Environment environment = {}, QWidget* parent = nullptr);
    ~VLMockErrorsController() override;

    void updateDriveList();
    void updateTestsList();
    // "Free Space Monitor" and "Drive Health Monitor" for the two monitors,
    // else the tool registry's name.
    static std::string toolName(const std::string& toolID);
    // A task of the test's class for media; null (after the alert) for a
    // class the process lacks, or for an unknown test.
    std::shared_ptr<VLTask> toolMockTask(const std::string& toolID, const std::shared_ptr<KTMedia>& media);
    void runMock();

    QComboBox* drives() const { return drives_; }
    QComboBox* testsMenu() const { return tests_; }
    QPushButton* runButton() const { return run_; }

private:
    Environment env_;
    QComboBox* drives_;
    QComboBox* tests_;
    QPushButton* run_;
    std::vector<std::shared_ptr<KTMedia>> listed_;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
};

} // namespace vigilor
