/*
 * Has the daemon check the user's preference files and desktop entries, and turns each failure it
 * reports into a message with an action button. start() sends the folders that request() collects
 * and keeps the command's id; the reports then arrive in progressReport(), which passes the
 * damaged files on to reportDamagedFile(). That method looks up the application's name, decides
 * between showing and removing the file, and registers a closure for the button. The handlers and
 * folders given to the static setters are shared by the whole process behind one mutex, and are
 * copied out before use.
 */
#include "agent/verify_prefs_task.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "agent/launch_item_watch_table.h"
#include "agent/task_message_actions.h"
#include "base/desktop_entry.h"
#include "base/filesystem.h"
#include "base/foundation_extensions.h"
#include "media/media.h"
#include "platform/foundation/user_defaults.h"
#include "platform/workspace/file_manager.h"
#include "search/thinmoor_task.h"
#include "tasks/task_controller.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

const VLTaskClassRegistration kVerifyPrefsRegistration({"VLVerifyPrefsTask", "Verify Preferences", "",
                                            [](const std::shared_ptr<KTMedia>& m) {
                                                // The factory's null for a volume that is not the
                                                // root passes through the cast as null, so the
                                                // registry's caller has to expect a null task.
                                                return std::static_pointer_cast<VLTask>(
                                                    VLVerifyPrefsTask::taskWithMedia(m));
                                            },
                                            true});

// Guards the four slots below: the setters write them and prefsHandler() reads them.
std::mutex g_prefsHandlersMutex;
VLVerifyPrefsTask::FileManagerTest g_prefsFileManagerTest;
VLVerifyPrefsTask::PathHandler g_prefsRevealHandler;
VLVerifyPrefsTask::PathHandler g_prefsRemoveHandler;
std::optional<std::vector<std::string>> g_prefsApplicationFolders;

// Returns a copy taken under the lock, so the caller runs a handler with the lock already
// released. The mutex is not recursive: a handler called under it that used one of the setters
// would deadlock.
template <class T>
T prefsHandler(const T& slot)
{
    std::lock_guard guard(g_prefsHandlersMutex);
    return slot;
}

// The readable name of the application whose identifier the property
// list's name is ("org.example.Editor.plist" and a desktop entry
// "org.example.Editor.desktop" with its Name); empty when none.
std::string applicationNameFor(const std::string& path)
{
    const std::string name = VLLaunchItemLastComponent(path);
    if (!name.ends_with(".plist")) return {};
    // Cuts the six characters of ".plist". The test above proves they are there, so the
    // subtraction cannot wrap around.
    const std::string identifier = name.substr(0, name.size() - 6);
    // An unset override means the session's folders; a set but empty list means that no folder is
    // given to the search.
    const auto folders = prefsHandler(g_prefsApplicationFolders);
    for (const std::string& entry :
         KT::detail::desktop_entries(identifier, folders ? *folders : KT::detail::application_folders(), nullptr)) {
        std::ifstream in(entry, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An entry without a Name, or with an empty one, is passed over and the next one tried;
        // the first usable name wins.
        if (auto readable = KTDesktopEntryValue(text, "Name"); readable && !readable->empty()) return *readable;
    }
    return {};
}

std::string prefsDataHome()
{
    // The error code form does not throw. On an error the result is empty, and request() then
    // leaves the applications folder out.
    std::error_code ec;
    const auto folder = kestrune::filesystem::v1::special_directory_path(
        kestrune::filesystem::v1::search_domain::user,
        kestrune::filesystem::v1::search_directory::application_support, false, ec);
    return ec ? std::string() : std::string(folder.c_str());
}

void revealDamagedFile(const std::string& path)
{
    // A failure is written to the log with its reason and goes no further.
    std::string why;
    if (!workspace::show_items({path}, why))
        if (auto log = KT::trace::global_logger()) log->write(1000, 0, 2, "cannot show %s: %s", path, why);
}

void removeDamagedFile(const std::string& path)
{
    // The removal is queued on the check's own controller. When no task can be made for the path,
    // nothing is queued.
    if (auto task = VLThinmoorTask::taskWithPaths({path})) VLVerifyPrefsTask::removalController()->addTaskAndRunNext(task);
}

} // namespace

void VLVerifyPrefsTask::setFileManagerTest(FileManagerTest test)
{
    std::lock_guard guard(g_prefsHandlersMutex);
    g_prefsFileManagerTest = std::move(test);
}

void VLVerifyPrefsTask::setApplicationFolders(std::optional<std::vector<std::string>> folders)
{
    std::lock_guard guard(g_prefsHandlersMutex);
    g_prefsApplicationFolders = std::move(folders);
}

void VLVerifyPrefsTask::setRevealHandler(PathHandler h)
{
    std::lock_guard guard(g_prefsHandlersMutex);
    g_prefsRevealHandler = std::move(h);
}

void VLVerifyPrefsTask::setRemoveHandler(PathHandler h)
{
    std::lock_guard guard(g_prefsHandlersMutex);
    g_prefsRemoveHandler = std::move(h);
}

std::shared_ptr<VLTaskController> VLVerifyPrefsTask::removalController()
{
    // A function-local static: the controller is made by the first call, even with several threads
    // calling, and each later call gets the same one.
    static const std::shared_ptr<VLTaskController> controller = [] {
        auto made = VLTaskController::taskController();
        made->setName("VerifyPrefsRemoval");
        return made;
    }();
    return controller;
}

std::shared_ptr<VLVerifyPrefsTask> VLVerifyPrefsTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    // The null test comes first, as isRoot() is called through the pointer.
    if (!media || !media->isRoot()) return nullptr;
    return VLTask::create<VLVerifyPrefsTask>(std::move(media));
}

std::string VLVerifyPrefsTask::name() const { return VLToolRegistry::nameOfTool(VLVerifyPrefsToolID); }

std::string VLVerifyPrefsTask::iconName() const { return VLToolRegistry::iconNameForTool(VLVerifyPrefsToolID); }

bool VLVerifyPrefsTask::canRun() const
{
    if (!VLScheduledTask::canRun()) return false;
    // A task without a volume counts as mounted, so only the base class's conditions apply to it.
    return !media() || media()->isMounted();
}

ns::Dict VLVerifyPrefsTask::request() const
{
    const std::string config = VLLaunchItemPlaces::standard().configHome;
    const std::string defaults = ns::UserDefaults::defaultsFolder();
    // The slash in the test below makes it match whole folder names. With the configuration at
    // /home/u/.config, defaults in /home/u/.config/suite are left out because the walk finds them,
    // while defaults in /home/u/.config-suite are added as a folder of their own.
    ns::Array fspaths;
    // The suite's defaults domains, unless the walk of the configuration
    // folder reaches them anyway.
    if (!defaults.starts_with(config + "/")) fspaths.push_back(ns::Value(defaults));
    fspaths.push_back(ns::Value(config));
    ns::Array desktopPaths{ns::Value(config + "/autostart")};
    if (const std::string data = prefsDataHome(); !data.empty()) desktopPaths.push_back(ns::Value(data + "/applications"));
    return ns::Dict{{"fspaths", fspaths}, {"desktopPaths", desktopPaths}};
}

bool VLVerifyPrefsTask::start()
{
    // The task passes itself as the receiver of the reports. The id is stored even when it is -1,
    // the value that makes start() return false.
    setCid(VLTaskDaemonChannel()->startCommand("startVerifyPreferenceFiles:", request(), shared_from_this()));
    return cid() != -1;
}

void VLVerifyPrefsTask::progressReport(const ns::Dict& report)
{
    // Only a report of this run counts, while the task is running, with a non-empty "info" and
    // "failed" equal to true. The base class gets the report afterwards in either case, so its own
    // bookkeeping misses none.
    if (!reportIsForAnotherRun(report) && running() && !report.get("info").stringValue().empty() &&
        report.get("failed") == ns::Value(true)) {
        const std::string path = report.get("fspath").stringValue();
        if (!path.empty()) reportDamagedFile(path);
    }
    VLScheduledTask::progressReport(report);
}

namespace {

// The message of a damaged file, ending with what the user should do.
std::string damagedFileText(const std::string& path, const std::string& application, bool remove)
{
    // Without an application the text has one placeholder, for the path.
    if (application.empty())
        return VLFormat(remove ? VLLocalized("The preference file at '%@' may be corrupted. Corrupted files can cause "
                                             "application crashes and should be removed.")
                               : VLLocalized("The preference file at '%@' may be corrupted. Corrupted files can cause "
                                             "application crashes and should be moved to the Trash."),
                        {path});
    // Two placeholders, filled in the order of the list: the path first, then the application. A
    // translation has to keep that order.
    return VLFormat(remove ? VLLocalized("The preference file at '%@' may be corrupted. This file may cause %@ to "
                                         "crash and should be removed.")
                           : VLLocalized("The preference file at '%@' may be corrupted. This file may cause %@ to "
                                         "crash and should be moved to the Trash."),
                    {path, application});
}

} // namespace

void VLVerifyPrefsTask::reportDamagedFile(const std::string& path)
{
    const std::string application = applicationNameFor(path);
    // A test set by setFileManagerTest() replaces the question to the session.
    const FileManagerTest test = prefsHandler(g_prefsFileManagerTest);
    const bool fileManager = test ? test() : workspace::file_manager_running();
    // A file manager opened without the session's service shows no
    // dot-file: such a file is offered for removal instead.
    const bool remove = !fileManager && VLLaunchItemLastComponent(path).starts_with(".");
    // Posted ahead of the main message, so the reason for offering a removal comes before the
    // offer. The weight of 0.0 keeps it out of the drive's health.
    if (remove)
        postMessage(VLFormat(VLLocalized("The preference file at '%@' is hidden and cannot be shown in the file manager."),
                             {path}),
                    2, ns::Dict{{VLTaskMessageSystemHealthWeightKey, 0.0}});
    // The closure runs after this method has returned, so it holds copies of the path and the
    // choice, and does not hold the task. The choice is fixed now, matching the button's title,
    // but the handler is looked up when the button is used: one set after the message was posted
    // still applies.
    const std::string action = VLTaskMessageActionRegister([path, remove] {
        const PathHandler handler = prefsHandler(remove ? g_prefsRemoveHandler : g_prefsRevealHandler);
        if (handler)
            handler(path);
        else if (remove)
            removeDamagedFile(path);
        else
            revealDamagedFile(path);
    });
    postMessage(damagedFileText(path, application, remove), 3,
                ns::Dict{{VLTaskMessageSystemHealthWeightKey, 0.0},
                         {VLTaskMessageActionKey, action},
                         {VLTaskMessageActionTitleKey, remove ? VLLocalized("Remove") : VLLocalized("Show in file manager")}});
}

std::string VLVerifyPrefsTask::progressDescription() const
{
    if (running()) return VLLocalized("Checking preference files…");
    return VLScheduledTask::progressDescription();
}

std::string VLVerifyPrefsTask::statusDescription() const
{
    if (running()) return VLLocalized("Checking preference files…");
    return VLScheduledTask::statusDescription();
}

void VLVerifyPrefsTask::mockError()
{
    // Imitates the removal form of the message without a file: the registered action is empty, so
    // using the button removes nothing.
    ns::Dict info{{"VLTaskMessageSynthesized", "mockVerifyPrefs"},
                  {VLTaskMessageSystemHealthWeightKey, 0.0},
                  {VLTaskMessageMoreInformationKey, media() ? media()->description() : std::string()},
                  {VLTaskMessageActionKey, VLTaskMessageActionRegister([] {})},
                  {VLTaskMessageActionTitleKey, VLLocalized("Remove")},
                  {"force", true}};
    postMessage(VLLocalized("The preference file at 'MOCK' may be corrupted. Corrupted files can cause application "
                            "crashes and should be removed."),
                3, info);
}
