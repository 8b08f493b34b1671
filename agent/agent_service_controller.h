// VLAgentServiceController: the agent's secure erase for the file managers.
// The user selects files, folders or mounted volumes in the file manager and
// picks "Secure Erase"; the file manager runs
//   Vigilor --secure-erase -- <path> <path> ...
// which hands the paths to the running agent (org.freedesktop.Application's
// ActivateAction "secure-erase"), and the agent comes here:
//
//   VLAgentServiceController::serviceController()->secureEraseService(paths);
//
// The paths that are mounted volumes' roots become free-space erases
// (dropped when their volume is read-only or on a sparse image); of the
// others, what is gone, a symbolic link, a possible system file (root's, on
// the root file system, outside the user's home), not the user's to write,
// in a folder the user may not change, or a folder holding anything the
// user may not overwrite or remove is left out silently, as velmorad would
// refuse it. With nothing left the "No Vaild Items" alert says
// so. Otherwise a confirmation for the volumes, then one for the items;
// cancelling one drops only its group. What is confirmed runs in a task
// queue of its own, one task at a time: one erase of all items and one
// free-space erase per volume whose media is known, at low I/O priority.
//
// Before any task is queued, velmorad is asked without interaction for the
// administrator's action. When it refuses, nothing is queued (none is
// retried later): a notification says so, and clicking it opens the main
// application with Secure Erase selected for the same item, where the user
// confirms again and polkit may ask.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

class KTMedia;
class KTMediaProvider;
class VLTask;
class VLTaskController;

namespace vigilor {

inline constexpr char kVLNoValidItemsTitle[] = "No Vaild Items";
inline constexpr char kVLNoValidItemsMessage[] =
    "No valid items were found for secure erase. Items such as system and read-only files are automatically "
    "excluded.";
// The user information key of the refusal's notification: the tool
// selection its click opens in the main application.
inline constexpr char kVLServiceToolSelectionKey[] = "VLServiceToolSelection";

// velmorad's answer for the administrator's action through the shared helper
// proxy, polkit not allowed to ask: 0 granted, else the daemon's code (-1:
// velmorad not reached). The agent never lets polkit ask: the main
// application does that.
std::int64_t VLAuthorizeWithoutInteraction();
// Posts a refusal's notification (shown even while notifications are held
// back) through the agent's notification controller; the user information
// carries the selection its click opens under kVLServiceToolSelectionKey.
void VLPostRefusalNotification(const std::string& title, const std::string& text, const ns::Dict& info);

// One of the controller's alerts.
struct VLServiceAlert {
    std::string title;       // the window's title (the "No Vaild Items" alert's)
    std::string message;     // the bold text
    std::string informative; // the text below it
    std::vector<std::string> buttons; // the first is the default
    std::vector<std::string> iconPaths; // the items the icon stands for
};

class VLAgentServiceController {
public:
    struct Environment {
        // Runs the alert modally with the agent in front; the index of the
        // button chosen (0 the first), -1 when it was closed otherwise.
        std::function<long(const VLServiceAlert&)> runAlert;
        // The mount points of every mounted file system.
        std::function<std::vector<std::string>()> mountedVolumePaths;
        // The media: a volume's media by its mount point.
        std::shared_ptr<KTMediaProvider> media;
        // A volume's name at its mount point ("" when it has none).
        // Default: the name of the media mounted there.
        std::function<std::string(const std::string&)> volumeName;
        // root's, on the file system of "/", outside the user's home.
        std::function<bool(const std::string&)> possibleSystemFile;
        // velmorad's answer for the administrator's action, asked without
        // interaction: 0 granted, else its code (-1: velmorad not reached).
        std::function<std::int64_t()> authorize;
        // Posts the refusal's notification: title, text, user information.
        std::function<void(const std::string&, const std::string&, const ns::Dict&)> notify;
        // Where the confirmed tasks run (default: a controller of its own).
        std::shared_ptr<VLTaskController> tasks;
    };

    // The process's controller, made on first use with the agent's defaults.
    static std::shared_ptr<VLAgentServiceController> serviceController();
    static std::shared_ptr<VLAgentServiceController> create(Environment environment);
    // The defaults: QMessageBox alerts, the mount table, the media
    // controller, velmorad through the shared helper proxy, the agent's
    // notification controller.
    static Environment defaultEnvironment();

    // The service: paths as the file manager gave them (absolute).
    void secureEraseService(const std::vector<std::string>& paths);
    // Whether a service task runs (the agent's scheduled tasks hold back
    // meanwhile).
    bool serviceTasksRunning() const;
    const std::shared_ptr<VLTaskController>& taskController() const { return env_.tasks; }

private:
    explicit VLAgentServiceController(Environment environment);
    std::shared_ptr<KTMedia> mediaAt(const std::string& mountPoint) const;

    Environment env_;
};

} // namespace vigilor
