// Backup sets: the options of a run, one set with its sources, targets and
// item filters, the text of a store location, and the computer that owns
// the backups.
//
//     auto set = std::make_shared<KT::BackupSet>(u8"5A0C…", KT::BackupOptions::current());
//     set->addSource({"/home/ann/Projects"});
//     set->addExclude("\\.tmp$");          // a pattern searched in the item's path
//     set->addTarget(std::make_shared<KT::BackupStore>(KT::BackupLocation(u8"/media/b"), nullptr));
//     KT::backup::decide(*set, item).taken;
//
// A set ID becomes a folder name below the cache root only when it is a
// well-formed set ID (a UUID, or the 64 hexadecimal digits of a generated
// one); any other ID gets no cache folder.
#pragma once

#include "backupconfig/fsitem/item.h"
#include "base/regex.h"
#include "base/u8string.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KT {

class BackupStore;

struct BackupOptions {
    std::int32_t verbosity = 0;
    bool silentMetadataChange = false;
    bool noPreflight = false;
    bool twoWaySync = false;
    bool rootTwoWaySync = false;  // remove target items without a source in the root folder only
    bool safeCopy = true;
    bool dryRun = false;
    bool hardErrorStop = false;
    bool fullScan = false;
    bool noFullScan = false;
    kestrune::u8string cacheRoot;
    kestrune::u8string cachePath;  // a root's iteration-state file, set per store

    // The one instance of the process (current() is the same one).
    static BackupOptions& global();
    static BackupOptions& current();
};

namespace backup {
// One source folder of a set.
struct Source {
    kestrune::u8string path;
    kestrune::u8string configuredPath;  // the path of the set when `path` was redirected
    std::string voluuid;
};
}  // namespace backup

// Where a store keeps its items: a path, a volume-UUID path or a URL.
class BackupLocation {
public:
    explicit BackupLocation(kestrune::u8string&& text) : text_(std::move(text)) {}
    virtual ~BackupLocation();
    BackupLocation(const BackupLocation&) = default;
    BackupLocation(BackupLocation&&) = default;
    BackupLocation& operator=(const BackupLocation&) = default;
    BackupLocation& operator=(BackupLocation&& other) noexcept;

    const kestrune::u8string& text() const { return text_; }
    // The text before the first "://"; empty without one.
    kestrune::u8string scheme() const;
    virtual bool equals(const BackupLocation& other) const;

private:
    kestrune::u8string text_;
};

// The computer that owns backups: the anonymous machine identifier.
class BackupComputer {
public:
    explicit BackupComputer(kestrune::u8string id) : id(std::move(id)) {}
    virtual ~BackupComputer();
    BackupComputer(const BackupComputer&) = default;
    BackupComputer& operator=(const BackupComputer&) = default;
    virtual bool equals(const BackupComputer& other) const;
    static const BackupComputer& current();

    kestrune::u8string id;
};

template <class T>
class Predicate {
public:
    virtual ~Predicate() = default;
    virtual bool matches(const T& item) const = 0;
    virtual const kestrune::u8string& text() const = 0;
};

// An item filter: the pattern is searched anywhere in the item's path,
// ignoring case, "^" and "$" anchoring at the whole path's ends.
class FSItemRegex final : public Predicate<FS::Item> {
public:
    static constexpr int flag_word = kestrune::regex::ignore_case | kestrune::regex::single_line;
    // kestrune::regex_error when the pattern does not compile.
    explicit FSItemRegex(kestrune::u8string pattern) : regex_(std::move(pattern), flag_word) {}
    bool matches(const FS::Item& item) const override;
    bool matchesPath(const std::string& path) const;
    const kestrune::u8string& text() const override { return regex_.pattern(); }

private:
    kestrune::regex regex_;
};

using ItemFilters = std::vector<std::shared_ptr<Predicate<FS::Item>>>;

// True for a set ID that may name a folder: a UUID (8-4-4-4-12
// hexadecimal digits, either case) or 64 hexadecimal digits.
bool is_well_formed_set_id(const std::string& id);

class BackupSet {
public:
    BackupSet(const kestrune::u8string& id, const BackupOptions& options);
    ~BackupSet();
    BackupSet(const BackupSet&) = delete;
    BackupSet& operator=(const BackupSet&) = delete;

    // A pattern that does not compile is left out: "Exception @ <n>: ..."
    // goes to the standard output (267 excludes, 279 includes, 285
    // force-includes).
    void addInclude(const kestrune::u8string& pattern);
    void addExclude(const kestrune::u8string& pattern);
    void addForceInclude(const kestrune::u8string& pattern);
    void addExcludePath(const kestrune::u8string& path) { addExclude(path); }
    // A source whose path is empty is not added.
    void addSource(backup::Source source);
    void addTarget(std::shared_ptr<BackupStore> target) { targets.push_back(std::move(target)); }

    std::shared_ptr<BackupOptions> options;  // cacheRoot: this set's cache folder, or empty
    kestrune::u8string id;
    std::vector<std::shared_ptr<BackupStore>> targets;
    std::vector<backup::Source> sources;
    ItemFilters excludes;
    ItemFilters includes;
    ItemFilters forceIncludes;

    // Run state (the engine's).
    std::int32_t targetCount = 0;
    double progressScale = 100.0;
    std::int32_t targetsDone = 0;
    double progress = -1.0;
    std::atomic_flag progressLock = ATOMIC_FLAG_INIT;
    std::uint8_t runState[2] = {0, 0};
};

// Notification names of a set's run.
inline constexpr char BackupSetWillBeginNotification[] = "BackupSetWillBeginNotification";
inline constexpr char BackupSetDidCompleteNotification[] = "BackupSetDidCompleteNotification";
inline constexpr char BackupSetDidCancelNotification[] = "BackupSetDidCancelNotification";

// The error domain of a run's end markers, and the markers themselves.
inline constexpr char backup_error_domain[] = "KT::BACKUP";
const std::shared_ptr<KT::Error>& store_run_end_marker();  // code -99999
const std::shared_ptr<KT::Error>& set_run_end_marker();    // code -99998

namespace backup {

// What the three filter lists decide for one item, and the filter that
// decided (null when none matched).
struct filter_decision {
    enum reason_type { mount_point, force_included, not_included, excluded, by_default };
    bool taken = true;
    reason_type reason = by_default;
    const Predicate<FS::Item>* filter = nullptr;
};

// A mount point (volume root or mount trigger) is not taken; a matching
// force-include takes the item; a non-empty include list without a match
// leaves it out; a matching exclude leaves it out; anything else is taken.
filter_decision decide(const BackupSet& set, const FS::Item& item);

}  // namespace backup
}  // namespace KT
