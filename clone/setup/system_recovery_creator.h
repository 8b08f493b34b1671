// The clone tool's system-recovery run: what a recovery volume is made of,
// and the observers that turn the copy into one.
//
//     KT::OSXSystemRecoveryCreator creator(app, {"/mnt/rescue"}, exclusions);   // source "/"
//     creator.run(progress);               // a KT::Backup run over the one set below
//     ... every report also goes to creator.note(item, error) ...
//
// Its parts, each usable alone:
//
//     auto [source, target] = KT::recovery_arguments(app, {"/mnt/rescue"});
//     auto set = KT::make_recovery_set(source, target, options);   // lists below
//     KT::OSXSystemRecoveryCreator::State observers(app, options.dryRun);
//
// The set selects a minimal bootable copy of a Linux system: the system
// folders (bin, sbin, lib*, usr, etc, boot, opt, var), the empty mount
// points the system needs, the skeleton of the home folders with each
// user's settings files (the "User Exclude" filter), less documentation,
// caches, logs, spools, swap files and version-control folders. Patterns
// match anywhere in an item's absolute path; those that must start at the
// source's root accept a mounted source under /media/<user>/<name> or
// /mnt/<name>.
#pragma once

#include "appframework/notification_center.h"
#include "backupconfig/backup_set.h"
#include "backupconfig/fsitem/item.h"
#include "base/error.h"
#include "clone/backup/run/backup_run.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace KT {

// Source and target of a recovery run from the positional arguments: two
// (source, target), or one (the target; the source is "/") when the
// application path is longer than one byte. Anything else throws
// std::runtime_error "invalid system recovery arguments".
std::pair<std::string, std::string> recovery_arguments(const std::string& recoveryApp,
    const std::vector<std::string>& positional);

// The selection lists, in the order they are added to the set.
struct recovery_patterns {
    std::vector<std::string> includes;
    std::vector<std::string> force_includes;
    std::vector<std::string> excludes;
};
// The lists for a run onto `target`: the target's own network connections
// are kept (the source's are left out) when it already has them.
recovery_patterns recovery_selection(const std::string& target);

// A named filter built from a callable, for a set's exclusion list.
template <class T>
class Filter final : public Predicate<T> {
public:
    Filter(std::function<bool(const T&)> test, std::string name);
    // The test's answer; false (and a line on standard output) when it
    // throws or is empty.
    bool matches(const T& item) const override;
    const kestrune::u8string& text() const override { return name_; }

private:
    std::function<bool(const T&)> test_;
    kestrune::u8string name_;
};
extern template class Filter<FS::Item>;

// The "User Exclude" test: true (leave out) for what lies in a home folder
// and is neither a plain folder nor a settings file (below a ".config"
// folder): so the home folders' skeleton and settings go, bundles and data
// do not. A path whose "/home/" is not at its start counts only when what
// comes before it is the root of a system (it holds etc and usr). An item
// named by its path below sourceRoot (as the store engine names the items of
// a run) is looked at in the source.
bool user_area_filter(const FS::Item& item, const std::string& sourceRoot = "/");

// The set: one source (the source path), the lists, the filter, and a
// store engine for the target (the store kind found by probing).
std::shared_ptr<BackupSet> make_recovery_set(const std::string& source, const std::string& target,
    const BackupOptions& options);

// Whether a report of a run says that the copy did not go through: a stop,
// a stop request or an error without an item (the copy could not go on).
// Item failures, progress, information and the completion marker do not.
bool report_ends_copy_early(const FS::Item& item, const std::shared_ptr<Error>& error);

// A run over the recovery set (make_recovery_set) with its set-up
// observers.
class OSXSystemRecoveryCreator : public Backup {
public:
    // The set-up observers of a recovery run: the pre set-up registered
    // once per process, the post set-up for the life of this object. A dry
    // run registers neither. The post set-up runs only when the copy
    // succeeded: note() sees every report of the run, and a stop, a stop
    // request or an error without an item (the copy could not go on) count
    // as a failure.
    class State {
    public:
        // Registers with the process-wide notification centre.
        State(const std::string& recoveryApp, bool dryRun);

        void note(const FS::Item& item, const std::shared_ptr<Error>& error);
        bool copy_succeeded() const;
        bool registered() const { return post_.token() != 0; }

    private:
        NotificationCenter::Registration post_;
        std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
    };

    // `recoveryApp` is the application to install on the target,
    // `positional` the source and target (recovery_arguments, which throws
    // std::runtime_error "invalid system recovery arguments"); the set
    // follows the process-wide options, and `exclusions` are applied as in
    // every run. A dry run registers no observer.
    OSXSystemRecoveryCreator(const std::string& recoveryApp, const std::vector<std::string>& positional,
                             std::vector<kestrune::u8string>& exclusions);
    // Removes the post set-up observer before the run is taken down.
    ~OSXSystemRecoveryCreator() override;

    // Every report of the run, for the post set-up's verdict on the copy.
    void note(const FS::Item& item, const std::shared_ptr<Error>& error);

private:
    std::shared_ptr<State> state;  // empty on a dry run
};

}  // namespace KT
