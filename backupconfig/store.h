// Stores: what serves one target of a backup set, made by type text
// through the process's registry of factories.
//
//     // once per program, before main:
//     static KT::backup::Store::Registrar null_store(KT::backup::null_store_type, &KT::backup::make_null_store);
//
//     auto store = KT::backup::Store::make(KT::BackupLocation(u8"/media/b"), "");  // probes every factory
//
// The applications register only the null store, which takes every
// location and copies nothing.
#pragma once

#include "backupconfig/backup_set.h"

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace KT {

// Where a synchronisation's reports go: the item concerned (empty for none),
// the error or marker reported (null for plain progress) and the completion
// in percent (-1.0 and -100.0 are markers). At run and set level true asks
// the reporter to stop; the store engine's relay answers true to go on.
using progress_callback = std::function<bool(FS::Item item, std::shared_ptr<Error> error, double percent)>;

// An item of a store's listing.
struct BackupItem {
    kestrune::u8string path;
};

namespace backup {

// The status of a store operation that the store does not support.
inline constexpr std::int64_t unsupported_status = -2147483648LL;

// The state of one root while it is synchronised; the store's item
// operations receive it.
struct State {
    FS::Item root;
    std::shared_ptr<BackupOptions> options;
    progress_callback progress;
    double percent = -1.0;  // -1 until the walk of the root has ended
    bool stopped = false;   // whether the copy of the root was stopped
    // The folder below the store's root that this root's items go to
    // (empty: the store's root itself); a set of several sources gives
    // each its own.
    FS::path place;

    // Hands a report to `progress` when there is one. An exception of the
    // callback is printed (catch site `site`) and swallowed.
    void report(const FS::Item& item, std::shared_ptr<Error> error, double percent, int site) const;
};

// Calls a progress callback, printing and swallowing what it throws.
void report_to(const progress_callback& progress, const FS::Item& item, std::shared_ptr<Error> error,
               double percent, int site);

class Store {
public:
    enum make_kind : std::int32_t { exact = 0, probe = 1 };
    using factory = std::function<std::unique_ptr<Store>(const BackupLocation&, make_kind)>;

    explicit Store(const BackupLocation& location) : location(location) {}
    virtual ~Store();

    virtual const char* type() const = 0;
    const char* typeText() const { return type(); }
    virtual const kestrune::u8string& root() const = 0;
    virtual const kestrune::u8string& root(int) const { return root(); }
    // The folder the store writes into, and the folder a source root's
    // items are compared with; both the location's folder unless a store
    // says otherwise.
    virtual FS::path rootPath() const { return FS::path(root()); }
    virtual FS::path targetPath() const { return rootPath(); }
    // The folder a source root's own item goes to: rootPath(), or the
    // root's place below it.
    FS::path placePath(const State& state) const
    {
        return state.place.empty() ? rootPath() : rootPath() / state.place.native();
    }
    // First visit of an item (`relative` to the set's source root, empty for
    // the root itself), visit of a folder after its content, and removal of
    // the counterpart of a source item that is gone. Results: 0 written,
    // 1 removed, INT_MIN nothing to report, -1 failed and reported, any
    // other value the code of a failed copy (reported).
    virtual std::int64_t syncItem(const FS::Item& source, const FS::path& relative, State& state) = 0;
    virtual std::int64_t postSyncItem(const FS::Item& source, const FS::path& relative, State& state) = 0;
    virtual std::int64_t removeItem(const FS::Item& source, const FS::path& relative, State& state);
    virtual std::list<BackupItem> items() = 0;
    // What the store holds for one source root (at its place): the
    // store's whole content unless a store keeps roots apart.
    virtual std::list<BackupItem> rootItems(const State& state)
    {
        (void)state;
        return items();
    }
    virtual std::list<BackupComputer> computers() = 0;
    // Before and after the synchronisation of a source root; a refusal
    // puts its reason in `error`.
    virtual bool acceptSource(const FS::Item& source, const State& state, std::shared_ptr<Error>& error);
    virtual bool finishSource(const FS::Item& source, const State& state);
    virtual bool acceptsSource(const FS::Item& item);
    virtual bool acceptsName(const kestrune::u8string& name);

    // A type already registered keeps its first factory.
    static void registerFactory(const char* type, factory make);
    // With a type: that type's factory only. Without: each factory in turn
    // until one takes the location. Null (and a trace record) when none
    // does.
    static std::unique_ptr<Store> make(const BackupLocation& location, const std::string& type);

    struct Registrar {
        Registrar(const char* type, factory make) { registerFactory(type, std::move(make)); }
    };

    BackupLocation location;
};

inline constexpr char null_store_type[] = "NULLNULL";
// The null store: takes any location, supports no copying.
std::unique_ptr<Store> make_null_store(const BackupLocation& location, Store::make_kind kind);

inline constexpr char BackupStoreWillBeginNotification[] = "BackupStoreWillBeginNotification";
inline constexpr char BackupStoreWillCompleteNotification[] = "BackupStoreWillCompleteNotification";

}  // namespace backup

// The synchronisation engine of one target; owns its store.
class BackupStore {
public:
    // The store made for the location (null type: chosen by probing);
    // std::runtime_error "NULL @ 132!" when no factory takes it.
    BackupStore(const BackupLocation& location, const char* type);
    explicit BackupStore(std::unique_ptr<backup::Store>&& store);
    ~BackupStore();
    BackupStore(const BackupStore&) = delete;
    BackupStore& operator=(const BackupStore&) = delete;

    const BackupLocation& location() const { return store->location; }

    struct queued_item {
        FS::Item item;
        std::string target;
        FS::path place;  // State::place of the root
        // The root's own item filter (empty: the run's).
        std::function<bool(const FS::Item&)> filter;
    };

    std::mutex mutex;
    std::deque<queued_item> queue;
    std::unique_ptr<backup::Store> store;
    BackupComputer computer;
    std::list<std::function<void()>> callbacks;
    std::function<void()> function;
};

}  // namespace KT
