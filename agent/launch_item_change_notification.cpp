/*
 * Gathers launch-item reports into sets, hands them to a handler in one go two seconds after the
 * first of them, and builds the wording and action of the warning for such a delivery.
 * noteChangedItem fills the sets and arms a one-shot timer; doChangeNotification calls the handler
 * and only then empties them, so a handler must take what it needs before it returns. The warning
 * builders read the note without changing it, and the helpers at the end work out which paths to
 * show or which program to start.
 */
#include "agent/launch_item_change_notification.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "agent/launch_item_watch_table.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "tasks/task_text.h"

std::shared_ptr<VLLaunchItemChangeNotification> VLLaunchItemChangeNotification::create()
{
    // std::make_shared cannot reach the private constructor, hence new. A shared_ptr has to own
    // the object because noteChangedItem calls weak_from_this.
    return std::shared_ptr<VLLaunchItemChangeNotification>(new VLLaunchItemChangeNotification());
}

VLLaunchItemChangeNotification::~VLLaunchItemChangeNotification()
{
    if (timer_) timer_->invalidate();
}

void VLLaunchItemChangeNotification::noteChangedItem(const std::optional<std::string>& item,
                                                     const std::vector<std::string>& added,
                                                     const std::vector<std::string>& changed,
                                                     const std::vector<std::string>& removed)
{
    // The sets are unions over the reports of one delivery: a path reported twice is kept once,
    // and one removed in one report and added in another stands in both added_ and removed_.
    if (item) items_.insert(*item);
    if (!added.empty() || !changed.empty() || !removed.empty()) {
        added_.insert(added.begin(), added.end());
        changed_.insert(changed.begin(), changed.end());
        removed_.insert(removed.begin(), removed.end());
        // The watched place itself is not one of its changed items, nor is
        // an item that is gone.
        if (item) changed_.erase(*item);
        for (const auto& path : removed) changed_.erase(path);
    }
    // The first report arms the timer and later ones do not push it back: reports at 0 s and 1.5 s
    // go out together at about 2 s. A report with three empty lists arms it too.
    if (!pending_) {
        pending_ = true;
        // The note owns the timer, so an owning reference in the block would keep both alive. If
        // the note is dropped within the two seconds, the lock fails and nothing is delivered.
        std::weak_ptr<VLLaunchItemChangeNotification> weak = weak_from_this();
        timer_ = ns::Timer::scheduled(
            *ns::RunLoop::main(),
            std::chrono::duration_cast<ns::Clock::duration>(std::chrono::duration<double>(kGatheringSeconds)), false,
            [weak](ns::Timer&) {
                if (auto note = weak.lock()) note->doChangeNotification();
            });
        timer_->setTolerance(std::chrono::milliseconds(200));
    }
}

void VLLaunchItemChangeNotification::doChangeNotification()
{
    // A direct call can come before the timer fires; dropping the timer here keeps it from
    // delivering a second time.
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
    if (handler_) handler_(*this);
    pending_ = false;
    items_.clear();
    added_.clear();
    changed_.clear();
    removed_.clear();
}

namespace {

std::vector<std::string> setAsVector(const std::set<std::string>& set) { return {set.begin(), set.end()}; }

bool itemReachable(const std::string& path)
{
    // lstat looks at the path itself, so a link whose target is gone still counts as reachable.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

std::string VLLaunchItemMoreInformation(const VLLaunchItemChangeNotification& note)
{
    std::string text;
    // The sets are ordered, so names are taken in path order and not in the order of the reports.
    if (!note.added().empty())
        text += VLFormat(VLLocalized("Added: %@\n"), {VLListDescriptionForItems(setAsVector(note.added()), 2)});
    if (!note.changed().empty())
        text += VLFormat(VLLocalized("Changed: %@\n"), {VLListDescriptionForItems(setAsVector(note.changed()), 2)});
    if (!note.removed().empty())
        text += VLFormat(VLLocalized("Removed: %@"), {VLListDescriptionForItems(setAsVector(note.removed()), 2)});
    return text;
}

namespace {

// What both warnings say.
VLLaunchItemWarning commonWarning(const VLLaunchItemChangeNotification& note)
{
    VLLaunchItemWarning warning;
    warning.text = VLLocalized(kVLLaunchItemWarningText);
    warning.moreInformation = VLLaunchItemMoreInformation(note);
    warning.cancelActionTitle = VLLocalized(kVLLaunchItemIgnoreTitle);
    return warning;
}

} // namespace

namespace {

// The warning that shows items: the added and changed ones, else the
// watched folders (items) that reported removals.
VLLaunchItemWarning showingWarning(const VLLaunchItemChangeNotification& note, const std::set<std::string>& items)
{
    VLLaunchItemWarning warning = commonWarning(note);
    // A path that was also removed is left out of what is shown, though the text still names it:
    // added {a, b} with removed {b} leaves {a}, and the title is singular.
    std::vector<std::string> added;
    for (const auto& path : note.added())
        if (!note.removed().count(path)) added.push_back(path);
    const std::vector<std::string> changed = setAsVector(note.changed());
    if (changed.empty() && !added.empty()) {
        warning.reveal = added;
        warning.actionTitle = VLLocalized(added.size() == 1 ? "Show Added Item in file manager"
                                                            : "Show Added Items in file manager");
    } else if (!changed.empty()) {
        // Added items come first. One changed and one added item make two paths, hence the plural;
        // a path that is in both sets stands here twice until VLLaunchItemRevealPaths drops the
        // repeat.
        warning.reveal = added;
        warning.reveal.insert(warning.reveal.end(), changed.begin(), changed.end());
        warning.actionTitle = VLLocalized(changed.size() == 1 && added.empty() ? "Show Changed Item in file manager"
                                                                               : "Show Changed Items in file manager");
    } else {
        warning.reveal = setAsVector(items);
        warning.actionTitle = VLLocalized(warning.reveal.size() == 1 ? "Show Changed Folder in file manager"
                                                                     : "Show Changed Folders in file manager");
    }
    return warning;
}

} // namespace

VLLaunchItemWarning VLLaunchItemItemWarning(const VLLaunchItemChangeNotification& note)
{
    return showingWarning(note, note.items());
}

VLLaunchItemWarning VLLaunchItemLoginListWarning(const VLLaunchItemChangeNotification& note, bool reviewable)
{
    if (!reviewable) {
        // A login-list report names no watched folder: the folders of its
        // entries stand for it.
        std::set<std::string> folders;
        for (const auto* set : {&note.added(), &note.changed(), &note.removed()})
            for (const auto& path : *set) folders.insert(VLLaunchItemParentFolder(path));
        return showingWarning(note, folders);
    }
    VLLaunchItemWarning warning = commonWarning(note);
    // reveal stays empty here, since this action opens a settings program and selects no items.
    warning.actionTitle = VLLocalized(kVLReviewLoginItemsTitle);
    return warning;
}

std::vector<std::string> VLLaunchItemRevealPaths(const std::vector<std::string>& paths)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& path : paths) {
        // Two vanished files /etc/cron.d/a and /etc/cron.d/b both turn into /etc/cron.d, which is
        // returned once, at the place of the first.
        const std::string shown = itemReachable(path) ? path : VLLaunchItemParentFolder(path);
        if (seen.insert(shown).second) out.push_back(shown);
    }
    return out;
}

std::vector<std::string> VLLoginItemsReviewCommand(const std::string& currentDesktop,
                                                   const std::function<bool(const std::string&)>& isProgram)
{
    // The desktop is a colon-separated list, and one element must equal KDE exactly. Without
    // systemsettings, a KDE desktop goes on to the gnome-tweaks test like the others.
    std::vector<std::string> desktops;
    std::stringstream in(currentDesktop);
    for (std::string d; std::getline(in, d, ':');) desktops.push_back(d);
    for (const auto& d : desktops)
        if (d == "KDE" && isProgram("systemsettings")) return {"systemsettings", "kcm_autostart"};
    if (isProgram("gnome-tweaks")) return {"gnome-tweaks"};
    return {};
}

std::string VLProgramPathOnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    // A name with a slash is refused because joining it to a folder could lead out of that folder.
    if (!path || name.empty() || name.find('/') != std::string::npos) return {};
    std::stringstream in(path);
    for (std::string folder; std::getline(in, folder, ':');) {
        if (folder.empty() || folder.front() != '/') continue; // a relative folder of PATH is not trusted
        const std::string candidate = folder + "/" + name;
        struct stat st {};
        // stat follows links, so a linked program counts. The regular-file test is needed because
        // a folder can pass X_OK as well.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}
