// ns::UserDefaults: a program's settings, one domain per program (its bundle
// identifier), kept as a binary property list per domain in
// `<folder>/<domain>.plist`.
//
// A read looks through three layers, the first that has the key wins:
//   1. the argument domain (set by the program from its command line; never
//      stored),
//   2. the persistent domain (the file; changes made here wait in memory
//      until synchronize() writes them),
//   3. the registered defaults (registerDefaults; never stored).
//
// The folder is $XDG_CONFIG_HOME/kestrune, else ~/.config/kestrune. Tests
// and tools may name another: the `folder` argument of create(), or the
// environment variable VELMORA_DEFAULTS_DIR, which is ignored in a program
// running with other real and effective ids (set-uid), as are
// XDG_CONFIG_HOME and HOME there.
//
// Changes by other objects or processes: a read notices that the file was
// replaced and reads it again, keeping this object's unsynchronised changes
// on top. synchronize() reads the file afresh, applies this object's
// changes and writes the result atomically under an exclusive lock on the
// folder, so two processes that change different keys keep both changes.
//
// Every change made through an object posts NSUserDefaultsDidChangeNotification
// on the default notification centre, with the object as its object, on the
// thread that made the change. With observeExternalChanges(), a replacement
// of the file by anybody else that changes the stored values posts it too,
// on the run loop's thread. All operations are safe from any thread.
#pragma once

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace ns {

inline constexpr char NSUserDefaultsDidChangeNotification[] = "NSUserDefaultsDidChangeNotification";
inline constexpr char kUserDefaultsFolderVariable[] = "VELMORA_DEFAULTS_DIR";

class FdSource;
class RunLoop;

class UserDefaults : public std::enable_shared_from_this<UserDefaults> {
public:
    // The running program's defaults: the domain is the main bundle's
    // identifier, or the executable's file name when it has none. Made on
    // first use, never destroyed; unsaved changes are written at exit.
    static std::shared_ptr<UserDefaults> standardUserDefaults();

    // A new object for domain in folder (empty: defaultsFolder()). Raises
    // std::invalid_argument for a domain that cannot be a file name (empty,
    // ".", "..", with '/' or NUL, longer than 200 bytes).
    static std::shared_ptr<UserDefaults> create(std::string domain, std::string folder = {});

    static std::string defaultsFolder();
    static bool isValidDomainName(std::string_view domain);

    ~UserDefaults(); // writes unsaved changes (errors are dropped)
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& domain() const { return domain_; }
    const std::string& folder() const { return folder_; }
    std::string filePath() const;

    // ---- reads (all layers) ----
    Value objectForKey(std::string_view key) const;
    // Lenient reads: numbers, booleans and number-like strings convert (as
    // ns::Value's boolValue/int64Value/doubleValue); absent gives the fallback.
    bool boolForKey(std::string_view key, bool fallback = false) const;
    std::int64_t integerForKey(std::string_view key, std::int64_t fallback = 0) const;
    double doubleForKey(std::string_view key, double fallback = 0) const;
    // Exact reads: nullopt when absent or of another kind.
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::optional<Array> arrayForKey(std::string_view key) const;
    std::optional<Dict> dictionaryForKey(std::string_view key) const;
    std::optional<Data> dataForKey(std::string_view key) const;
    std::optional<Date> dateForKey(std::string_view key) const;
    // Every key of every layer with the value a read would give.
    Dict dictionaryRepresentation() const;

    // ---- the persistent domain ----
    // A null value removes the key.
    void setObject(std::string_view key, Value value);
    void removeObjectForKey(std::string_view key);
    // The persistent layer as it stands (file plus unsaved changes).
    Dict persistentDomain() const;
    // Replaces the whole persistent layer; removePersistentDomain empties it
    // and makes synchronize() delete the file.
    void setPersistentDomain(Dict domain);
    void removePersistentDomain();
    // Whether the file exists (or will, once unsaved changes are written).
    bool persistentDomainExists() const;

    // Writes unsaved changes, or only re-reads the file when there are none.
    // False (and the error) when the folder or file cannot be written, or
    // when the file exists but cannot be read (it is then left alone rather
    // than overwritten); the changes stay pending for a later attempt.
    [[nodiscard]] bool synchronize(Error* error = nullptr);
    bool hasUnsavedChanges() const;

    // Watches the folder (inotify, served by loop) for the file being written,
    // replaced or removed by another object or process; when that changes the
    // stored values, they are read again and the change notification is
    // posted on loop's thread. Makes the folder when it is missing. Calling
    // it again moves the watch to the new loop.
    [[nodiscard]] bool observeExternalChanges(const std::shared_ptr<RunLoop>& loop, Error* error = nullptr);
    void stopObservingExternalChanges();

    // ---- volatile layers ----
    // Merged into the registered defaults (same keys: the new value wins).
    void registerDefaults(const Dict& defaults);
    Dict registeredDefaults() const;
    void setArgumentDomain(Dict arguments);
    Dict argumentDomain() const;

private:
    struct FileStamp {
        unsigned long long device = 0, inode = 0;
        long long size = -1, mtimeNs = 0, ctimeNs = 0;
        bool exists = false;
        bool operator==(const FileStamp&) const = default;
    };

    UserDefaults(std::string domain, std::string folder);

    static FileStamp stampOf(const struct stat& st);
    FileStamp currentStamp() const;

    // Re-reads the file when its stamp changed. Caller holds mutex_.
    void refreshLocked() const;
    // The file's contents; nullopt with error when it exists but cannot be
    // read. A file that is not a valid dictionary reads as empty.
    std::optional<Dict> readFileLocked(FileStamp& stamp, Error* error) const;
    Dict persistentLocked() const;
    void postChange();

    void externalEventsReady();

    const std::string domain_;
    const std::string folder_;

    mutable std::mutex mutex_;
    mutable Dict stored_;       // the file as last read or written
    mutable FileStamp stamp_;   // of that file
    // Unsaved changes: key -> new value, or nullopt for a removal.
    std::map<std::string, std::optional<Value>, std::less<>> pending_;
    // setPersistentDomain/removePersistentDomain: the stored layer is
    // replaced by replacement_ (empty and removeFile_ for a removal).
    bool replaced_ = false;
    bool removeFile_ = false;
    Dict replacement_;
    Dict registered_;
    Dict arguments_;

    std::mutex observeMutex_; // one observeExternalChanges at a time
    std::mutex watchMutex_;   // guards the two below
    int inotifyFd_ = -1;
    std::shared_ptr<FdSource> watch_;
};

} // namespace ns
