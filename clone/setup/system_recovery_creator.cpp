/*
 * Assembles a copy run that yields a recovery volume. The arguments become one backup set with its
 * pattern lists, a user-area filter and a store, and the base Backup receives that set. Around the
 * run, State registers observers that carry out the set-up before and after the copy. Reports
 * passed to note() set a shared flag, which the closing observer reads; a report that comes after
 * the completion notification is too late to stop the set-up.
 */
#include "clone/setup/system_recovery_creator.h"

#include "base/filesystem.h"
#include "clone/backup/stores/file_store.h"
#include "clone/backup/sync_records.h"
#include "clone/output/progress.h"
#include "clone/setup/recovery_setup.h"
#include "clone/setup/target_files.h"

#include <sys/stat.h>

#include <iostream>
#include <list>
#include <mutex>
#include <stdexcept>

namespace KT {

namespace {

// The optional start of a source mounted elsewhere.
const std::string at_root = "^(?:/media/[^/]+/[^/]+|/mnt/[^/]+)?";

// A run that was stopped, asked to stop or could not go on is no copy to
// make a recovery volume of.
bool copy_went_through(const std::atomic<bool>& failed)
{
    // The stop flag is read besides the run's own flag, so a requested stop counts even if no
    // report of it has reached note().
    return !failed.load() && vlfsclone::stop_flag().load() == 0;
}

bool exists_in(const std::string& folder, const char* name)
{
    struct stat st {};
    return ::lstat((folder + "/" + name).c_str(), &st) == 0;
}

}  // namespace

std::pair<std::string, std::string> recovery_arguments(const std::string& recoveryApp,
    const std::vector<std::string>& positional)
{
    // Two paths are taken as they stand, without a look at the application path.
    if (positional.size() == 2)
        return {positional[0], positional[1]};
    if (positional.size() == 1 && recoveryApp.size() > 1)
        return {"/", positional[0]};
    throw std::runtime_error("invalid system recovery arguments");
}

recovery_patterns recovery_selection(const std::string& target)
{
    // In these patterns "(?:/|$)" ends a name at a slash or at the end, so "/etc" and "/etc/fstab"
    // match but "/etcetera" does not. "/?$" matches the folder alone and selects nothing below it.
    // With the optional start, "/mnt/disk/usr/bin" matches like "/usr/bin".
    recovery_patterns p;
    // The system, and the folders it mounts on or writes to (kept empty
    // where their content is left out below).
    p.includes = {
        at_root + "/(?:bin|sbin|lib|lib32|lib64|libx32|usr|etc|boot|opt|var)(?:/|$)",
        at_root + "/(?:dev|proc|sys|run|tmp|mnt|media|srv)/?$",
        // The home folders' skeleton, and each user's settings (the
        // "User Exclude" filter keeps only those below .config).
        at_root + "/home/?$",
        at_root + "/home/[^/]+/?$",
        at_root + "/home/[^/]+/(?:Desktop|Downloads)/?$",
        at_root + "/home/[^/]+/\\.config(?:/|$)",
        at_root + "/root/?$",
    };
    p.force_includes = {
        // The suite itself and its services.
        at_root + "/opt/kestrune(?:/|$)",
        at_root + "/etc/systemd/system/[^/]*velmora",
    };
    // An ending of "/.+" drops the content and keeps the folder: "/var/cache/apt" is excluded,
    // "/var/cache" is not. An ending of "(?:/|$)" drops the folder as well, as for
    // "/var/lib/docker".
    p.excludes = {
        "/usr/share/(?:doc|man|info|help|gtk-doc|games|backgrounds|wallpapers)/.+",
        "/usr/(?:src|games|local/games)/.+",
        "/usr/lib/debug/.+",
        "/var/(?:cache|tmp|log|crash|backups|spool|mail)/.+",
        "/var/lib/apt/lists/.+",
        "/var/lib/(?:docker|containers|flatpak|snapd|libvirt/images)(?:/|$)",
        "/var/lib/systemd/coredump/.+",
        "/boot/efi/.+",
        "/(?:swapfile|swap\\.img)$",
        "/lost\\+found/.+",
        "/\\.Trash",
        "/home/[^/]+/\\.cache(?:/|$)",
        "/home/[^/]+/\\.local/share/Trash(?:/|$)",
        "/home/[^/]+/\\.config/(?:google-chrome|chromium|BraveSoftware|Code|discord|Slack)(?:/|$)",
        "\\.(?:git|hg|svn)$",
        "com\\.kestrunelabs\\.corvellis",
        "/Velmora/CopySets/.+",
    };
    // The target keeps its own network connections when it has them.
    if (setup::present_inside(target, "etc/NetworkManager/system-connections", false))
        p.excludes.push_back("/etc/NetworkManager/system-connections(?:/|$)");
    return p;
}

template <class T>
Filter<T>::Filter(std::function<bool(const T&)> test, std::string name)
    : test_(std::move(test)), name_(std::move(name))
{
}

template <class T>
bool Filter<T>::matches(const T& item) const
{
    // An empty std::function throws std::bad_function_call, which the first handler takes. In an
    // exclusion list the false that follows means that the item is not left out by this filter.
    try {
        return test_(item);
    } catch (const std::exception& e) {
        std::cout << "Exception @ 47: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "Unknown exception @ 47" << std::endl;
    }
    return false;
}

// The member bodies are in this source file, so the instantiation declared extern in the header
// has to be made here for other sources to link.
template class Filter<FS::Item>;

bool user_area_filter(const FS::Item& item, const std::string& sourceRoot)
{
    const std::string path = item.path().native().str();
    // The store engine names an item by its path below the source's root;
    // what it is can only be told at its place in the source.
    std::string place = path;
    // Only the place to look at is changed; the text tests below keep using path. With the source
    // "/mnt/disk/", "/home/u/a.txt" is looked at as "/mnt/disk/home/u/a.txt", while a path already
    // below the source stays as it is.
    if (!sourceRoot.empty() && sourceRoot != "/") {
        std::string root = sourceRoot;
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        if (path.rfind(root + "/", 0) != 0)
            place = root + path;
    }
    // "/home" itself has no slash after it and so is not taken for user data.
    const auto at = path.find("/home/");
    if (at == std::string::npos)
        return false;
    // "/usr/share/home/x" is tested with the root "/usr/share"; unless that folder holds both etc
    // and usr, the item is no user data.
    if (at > 0) {
        const std::string root = path.substr(0, at);
        if (!exists_in(root, "etc") || !exists_in(root, "usr"))
            return false;
    }
    struct stat st {};
    // lstat does not follow links, so a link to a folder is judged by the file rule below. A real
    // folder is left out only when it is a package, even below .config.
    if (::lstat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::error_code ec;
        return kestrune::filesystem::v1::is_package(place, ec);
    }
    // Also reached when lstat fails. "/home/u/.config/app/rc" is kept and "/home/u/notes.txt" is
    // left out.
    return path.find("/.config/") == std::string::npos;
}

std::shared_ptr<BackupSet> make_recovery_set(const std::string& source, const std::string& target,
    const BackupOptions& options)
{
    auto set = std::make_shared<BackupSet>(kestrune::u8string(), options);
    set->addSource(backup::Source{kestrune::u8string(source), {}, {}});
    const auto patterns = recovery_selection(target);
    for (const auto& p : patterns.includes)
        set->addInclude(kestrune::u8string(p));
    for (const auto& p : patterns.force_includes)
        set->addForceInclude(kestrune::u8string(p));
    for (const auto& p : patterns.excludes)
        set->addExclude(kestrune::u8string(p));
    // The source is captured by value because the filter lives on in the set after this function
    // has returned.
    set->excludes.push_back(std::make_shared<Filter<FS::Item>>(
        [source](const FS::Item& item) { return user_area_filter(item, source); }, "User Exclude"));
    // Done before the store engine is built, so that the file store is already known when the
    // target's kind is looked for.
    register_file_store();
    set->addTarget(std::make_shared<BackupStore>(BackupLocation(kestrune::u8string(target)), nullptr));
    return set;
}

OSXSystemRecoveryCreator::State::State(const std::string& recoveryApp, bool dryRun)
{
    if (dryRun)
        return;
    // A second registration would run the pre set-up twice for one notification. The observer
    // captures nothing of this object, so it can outlive it.
    static std::once_flag once;
    std::call_once(once, [] {
        static auto pre = NotificationCenter::instance().observe(backup::BackupStoreWillBeginNotification,
            [](const std::any& value) { recovery_pre_setup(value); });
    });
    // The observer holds its own share of the flag instead of a pointer to this object, so the
    // flag stays valid as long as the observer does.
    post_ = NotificationCenter::instance().observe(backup::BackupStoreWillCompleteNotification,
        [app = kestrune::u8string(recoveryApp), failed = failed_](const std::any& value) {
            recovery_post_setup(value, app, [failed] { return copy_went_through(*failed); });
        });
}

bool report_ends_copy_early(const FS::Item& item, const std::shared_ptr<Error>& error)
{
    // A report without an error is plain progress.
    if (!error || error->code == backup::done_code || error->code == backup::info_code)
        return false;
    // A stop counts with or without an item. Another error counts only without one: a read error
    // that names a file returns false, and the copy goes on.
    return error->code == backup::stopped_code || !item;
}

void OSXSystemRecoveryCreator::State::note(const FS::Item& item, const std::shared_ptr<Error>& error)
{
    // The flag is only ever set, so a later harmless report cannot undo an earlier failure.
    if (report_ends_copy_early(item, error))
        failed_->store(true);
}

bool OSXSystemRecoveryCreator::State::copy_succeeded() const
{
    return copy_went_through(*failed_);
}

namespace {
std::list<std::shared_ptr<BackupSet>> recovery_sets(const std::string& recoveryApp,
    const std::vector<std::string>& positional)
{
    // This runs while the base class is being initialised, so bad arguments throw before a run or
    // an observer exists.
    const auto [source, target] = recovery_arguments(recoveryApp, positional);
    return {make_recovery_set(source, target, BackupOptions::global())};
}
}  // namespace

OSXSystemRecoveryCreator::OSXSystemRecoveryCreator(const std::string& recoveryApp,
    const std::vector<std::string>& positional, std::vector<kestrune::u8string>& exclusions)
    : Backup(recovery_sets(recoveryApp, positional), exclusions)
{
    if (!BackupOptions::global().dryRun)
        state = std::make_shared<State>(recoveryApp, false);
}

OSXSystemRecoveryCreator::~OSXSystemRecoveryCreator()
{
    state.reset();
}

void OSXSystemRecoveryCreator::note(const FS::Item& item, const std::shared_ptr<Error>& error)
{
    // A dry run has no state, so its reports are dropped here.
    if (state)
        state->note(item, error);
}

}  // namespace KT
