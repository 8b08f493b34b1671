// VLLaunchItemChangeNotification: gathers the launch-item monitor's findings
// for two seconds, so that one installation that touches several places
// gives one warning, and hands them to its handler.
//
//   auto note = VLLaunchItemChangeNotification::create();
//   note->setNotificationHandler([](VLLaunchItemChangeNotification& n) { post(n.added()); });
//   note->noteChangedItem("/etc/systemd/system", {"/etc/systemd/system/x.service"}, {}, {});
//   // two seconds later, on the main run loop: the handler, then the sets are emptied
//
// Main thread only. The delivery timer runs on the main run loop (its clock
// is the loop's).
//
// The handlers of the launch-item monitor (VLLaunchItemWarning) make one
// warning message: its more-information text, its action and the action's
// title: "Show … in file manager" selects the items in the desktop's file
// manager (an item that is gone stands for its folder); "Review Login Items"
// opens the desktop's autostart settings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ns {
class Timer;
}

class VLLaunchItemChangeNotification : public std::enable_shared_from_this<VLLaunchItemChangeNotification> {
public:
    using Handler = std::function<void(VLLaunchItemChangeNotification&)>;
    static constexpr double kGatheringSeconds = 2.0;

    static std::shared_ptr<VLLaunchItemChangeNotification> create();
    ~VLLaunchItemChangeNotification();

    // One report: the watched path (none for a login-list report) and its
    // members that were added, changed or removed.
    void noteChangedItem(const std::optional<std::string>& item, const std::vector<std::string>& added,
                         const std::vector<std::string>& changed, const std::vector<std::string>& removed);
    // Delivers what was gathered (the timer calls it).
    void doChangeNotification();

    const std::set<std::string>& items() const { return items_; }
    const std::set<std::string>& added() const { return added_; }
    const std::set<std::string>& changed() const { return changed_; }
    const std::set<std::string>& removed() const { return removed_; }
    bool pending() const { return pending_; }
    const Handler& notificationHandler() const { return handler_; }
    void setNotificationHandler(Handler handler) { handler_ = std::move(handler); }

private:
    VLLaunchItemChangeNotification() = default;
    std::set<std::string> items_;
    std::set<std::string> added_, changed_, removed_;
    bool pending_ = false;
    Handler handler_;
    std::shared_ptr<ns::Timer> timer_;
};

// The warning a delivery turns into.
struct VLLaunchItemWarning {
    std::string text;                // the message
    std::string moreInformation;     // "Added: …\nChanged: …\nRemoved: …"
    std::string actionTitle;         // "Show Added Item in file manager", "Review Login Items", …
    std::string cancelActionTitle;   // "Ignore this Change"
    std::vector<std::string> reveal; // what the action selects (item warnings)
};

inline constexpr char kVLLaunchItemWarningText[] =
    "The applications that open automatically when you login have been changed. While a normal circumstance "
    "when installing an application, this can be used by malware in an attempt to hijack your computer.";
inline constexpr char kVLLaunchItemIgnoreTitle[] = "Ignore this Change";
inline constexpr char kVLReviewLoginItemsTitle[] = "Review Login Items";

// The more-information text of a delivery: "Added: %@\n", "Changed: %@\n",
// "Removed: %@", each only when its set is not empty, each set named by at
// most two names.
std::string VLLaunchItemMoreInformation(const VLLaunchItemChangeNotification& note);
// The warning of the item notification (folders, files, enablement links).
VLLaunchItemWarning VLLaunchItemItemWarning(const VLLaunchItemChangeNotification& note);
// The warning of the login-list notification (autostart entries): with a
// program that reviews the autostart entries (reviewable), "Review Login
// Items"; without one, the entries are shown in the file manager as the
// item warning shows its items ("Show Added Item in file manager" …), the
// folders that hold them standing for entries that went.
VLLaunchItemWarning VLLaunchItemLoginListWarning(const VLLaunchItemChangeNotification& note, bool reviewable = true);

// What the item warning's action hands the file manager: each path that can
// no longer be reached stands for its folder (duplicates dropped, order kept).
std::vector<std::string> VLLaunchItemRevealPaths(const std::vector<std::string>& paths);

// The program that shows the desktop's autostart settings: systemsettings'
// autostart module on Plasma, gnome-tweaks where it is installed; empty when
// neither (the autostart folder is then opened in the file manager).
// isProgram answers whether a program name is found on PATH.
std::vector<std::string> VLLoginItemsReviewCommand(const std::string& currentDesktop,
                                                   const std::function<bool(const std::string&)>& isProgram);
// The executable file of that name in the first absolute folder of PATH
// that has one; empty when none has.
std::string VLProgramPathOnPath(const std::string& name);
inline bool VLProgramOnPath(const std::string& name) { return !VLProgramPathOnPath(name).empty(); }
