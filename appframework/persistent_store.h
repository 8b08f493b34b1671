// KTPersistentStore: a small key-value store on disk; KTPersistentCache: an
// in-memory object cache with a count limit in front of one.
//
//   auto store = KTPersistentStore::persistentStoreWithURL(supportFolder + "/LoginItemsStore");
//   if (!store) return false;                   // the folder could not be made (logged)
//   store->setObject(ns::Dict{{"a", 1}}, "/etc/cron.d");  // asynchronous
//   ns::Value v = store->objectForKey("/etc/cron.d");     // any thread
//
// The store is a folder:
//   config.plist      {"bucketCount": 8, "creationDate": <date>, "version": 1},
//                     written once, when the store is opened and it is missing;
//   dbmd.plist        the owner's metadata dictionary (setMetadata);
//   0.plist … 7.plist one dictionary per bucket, key to value.
// Every file is a binary property list. A key's bucket is the FNV-1a 32-bit
// hash of its UTF-8 bytes modulo 8 (bucketForKey); a missing bucket file is
// an empty bucket. Values are property-list values (ns::Value); a value
// that cannot be written as a property list (a string that is not UTF-8, a
// date out of range) makes its bucket's save fail, which is logged.
//
// Buckets are loaded on first use and stay in memory until five seconds
// have passed without a load or a write; a changed bucket is written within
// about five seconds of its first unsaved change (several changes in that
// time give one write, atomically: a reader of the folder sees the old file
// or the new one). Writes are asynchronous. A read of a bucket in memory
// answers at once from memory and may miss a write still queued; a read of
// a bucket not in memory waits on the bucket's queue and so sees every
// write issued before it. A write to a bucket that is not in memory loads
// it first, on the bucket's queue, so no reader ever finds a stored key
// missing.
//
// A bucket file that is not a property list is set aside as
// "<n>.plist.unreadable" (logged) and the bucket starts empty; the other
// buckets are not affected. Failed writes are logged and otherwise
// ignored.
//
// The five-second decisions run on a run loop: the store's own timer
// thread, or one a test gives (persistentStoreWithURL's second argument,
// or setDefaultTimerLoop) on an ns::ManualClock, so that a test moves time
// by hand and fires the due timers itself (runOnce), then calls
// waitForPendingWork().
//
// Any thread may call every operation. A store lives until its last
// reference is gone and its pending five-second decisions have run (they
// hold it), so a released store still writes what it was given.
//
// URLs: a URL is a path ("/var/x") or a file URL ("file:///var/x",
// percent-escaped); setURL keeps the path as text, the form in which a
// Linux program refers to a file.
#pragma once

#include "base/async_queue.h"
#include "platform/foundation/value.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <list>
#include <unordered_map>
#include <vector>

namespace ns {
class RunLoop;
}

class KTPersistentStore : public std::enable_shared_from_this<KTPersistentStore> {
public:
    static constexpr std::size_t kBucketCount = 8;
    // How long a bucket stays in memory after its last load or write, and
    // how long a change waits before it is written.
    static constexpr int kResidenceSeconds = 5;

    // The store in `folder` (a path or a file URL), made with its parents
    // when missing; null for an empty or relative folder or when the folder
    // cannot be made ("failed to create persistent store at %s: %s" is
    // logged). `timers` is where the five-second decisions run; none: the
    // default timer loop.
    static std::shared_ptr<KTPersistentStore> persistentStoreWithURL(const std::string& folder,
                                                                     std::shared_ptr<ns::RunLoop> timers = {});
    // The store at <user folder of that kind>/<main bundle identifier, when
    // the program has one>/<name>. `directory` is one of
    // kestrune::filesystem::v1::search_directory (application_support:
    // $XDG_DATA_HOME, caches: $XDG_CACHE_HOME, library: $XDG_STATE_HOME).
    static std::shared_ptr<KTPersistentStore> persistentStoreWithName(const std::string& name, int directory);
    // persistentStoreWithName in the caches folder (a store, not a
    // KTPersistentCache).
    static std::shared_ptr<KTPersistentStore> persistentCacheWithName(const std::string& name);

    // Where stores made afterwards run their five-second decisions; null
    // goes back to the store's own timer thread. For tests.
    static void setDefaultTimerLoop(std::shared_ptr<ns::RunLoop> loop);

    // The bucket of a key: FNV-1a 32-bit of its bytes, modulo 8.
    static std::uint32_t bucketForKey(std::string_view key);
    // "<bucket in lower-case hexadecimal>.plist".
    static std::string bucketFileName(std::size_t bucket);

    // The store's folder.
    const std::string& path() const { return path_; }

    // The value under key, or null.
    ns::Value objectForKey(const std::string& key);
    // Asynchronous; a null value removes the key.
    void setObject(ns::Value value, const std::string& key);
    void removeObjectForKey(const std::string& key);

    // Every key in the eight bucket files on disk now (changes not yet
    // written are not included).
    std::set<std::string> allKeys() const;

    // The dictionary in dbmd.plist; empty when it is missing, empty or not a
    // property list.
    ns::Dict metadata() const;
    // Encodes the dictionary at once, raising std::invalid_argument (with an
    // empty text) when it is not a property list, and writes it in the
    // background ("%s store: failed to write metadata: %s" on failure).
    void setMetadata(const ns::Dict& metadata);

    // The path stored under key by setURL; nullopt when there is none or
    // the value is not a path ("failed to decode URL from persistent store
    // with key %s: %s" is logged for a value of another kind).
    std::optional<std::string> URLForKey(const std::string& key);
    // Stores the URL's path under key; a URL that is neither an absolute
    // path nor a file URL is logged ("failed to encode %s for persistent
    // store: %s") and nothing is stored.
    void setURL(const std::string& url, const std::string& key);

    // The key operations with the URL as key (a file URL as its path).
    ns::Value objectForURL(const std::string& url);
    void setObjectForURL(ns::Value value, const std::string& url);
    void removeObjectForURL(const std::string& url);
    // The key a URL is stored under: a file URL's path, else the text.
    static std::string keyForURL(const std::string& url);

    // Returns once the work queued before the call has run: the writes
    // asked for, the five-second decisions already taken and the saves they
    // queued, and a metadata write. Not from the store's own queues.
    void waitForPendingWork();

    // Whether the bucket is in memory now (for tests and diagnostics).
    bool isBucketLoaded(std::size_t bucket) const;

    struct Private;
    KTPersistentStore(const Private&, std::string path, std::shared_ptr<ns::RunLoop> timers);
    ~KTPersistentStore();
    KTPersistentStore(const KTPersistentStore&) = delete;
    KTPersistentStore& operator=(const KTPersistentStore&) = delete;

private:
    struct Bucket {
        std::optional<ns::Dict> entries; // nullopt: on disk only
        std::uint64_t generation = 0;    // raised on every caching of the bucket
        std::uint64_t savedGeneration = 0;
    };

    bool createStore();
    std::string bucketPath(std::size_t bucket) const;
    // The bucket's dictionary from disk; nullopt when the file is missing,
    // unreadable or set aside.
    std::optional<ns::Dict> loadBucketWithID(std::size_t bucket);
    void saveBucket(const ns::Dict& entries, std::size_t bucket);
    // With the write lock held, after bucket b's dictionary was put in
    // memory or changed: raises its generation and schedules the
    // five-second decision.
    void setCachedBucketLocked(std::size_t bucket, bool modified);
    void decideBucket(std::size_t bucket, std::uint64_t generation, bool modified);
    ns::Value slowObjectForKey(const std::string& key, std::size_t bucket);

    std::string path_;
    std::string name_; // the folder's last component, for messages
    std::shared_ptr<ns::RunLoop> timers_;
    mutable std::shared_mutex bucketLock_; // over buckets_
    std::array<Bucket, kBucketCount> buckets_;
    std::vector<KT::async::queue> bucketQs_;
    KT::async::queue managerQ_;
};

// A count-limited cache of values in front of a store. With archived
// objects, values are kept in the store as the binary property-list data
// of the value and decoded when read from it (so a value of any shape,
// nested arrays and dictionaries included, travels as one opaque datum).
class KTPersistentCache {
public:
    static std::shared_ptr<KTPersistentCache> cacheWithPersistentStore(std::shared_ptr<KTPersistentStore> store,
                                                                       bool archivedObjects = false);

    // The cached value; on a miss the store's (decoded when archiving),
    // which is then cached. Null is never cached.
    ns::Value objectForKey(const std::string& key);
    // The value goes to the store (encoded when archiving) and into the
    // cache; a null value removes the key.
    void setObject(ns::Value value, const std::string& key);
    void removeObjectForKey(const std::string& key);

    std::optional<std::string> URLForKey(const std::string& key);
    void setURL(const std::string& url, const std::string& key);

    ns::Value objectForURL(const std::string& url);
    void setObjectForURL(ns::Value value, const std::string& url);
    void removeObjectForURL(const std::string& url);

    std::string name() const;
    void setName(std::string name);
    // At most this many values are kept in memory (the least recently used
    // goes first); 0: no limit.
    std::size_t countLimit() const;
    void setCountLimit(std::size_t limit);

    const std::shared_ptr<KTPersistentStore>& store() const { return store_; }
    bool archivedObjects() const { return archivedObjects_; }
    // Whether a value is held in memory under key now (for tests).
    bool isCached(const std::string& key) const;

    KTPersistentCache(std::shared_ptr<KTPersistentStore> store, bool archivedObjects);

private:
    std::optional<ns::Value> cached(const std::string& cacheKey);
    void cache(const std::string& cacheKey, ns::Value value);
    void uncache(const std::string& cacheKey);
    ns::Value encode(const ns::Value& value) const;
    ns::Value decode(const ns::Value& stored) const;

    std::shared_ptr<KTPersistentStore> store_;
    bool archivedObjects_ = false;

    mutable std::mutex mutex_; // over the fields below
    std::string name_;
    std::size_t countLimit_ = 0;
    std::list<std::pair<std::string, ns::Value>> order_; // most recently used first
    std::unordered_map<std::string, std::list<std::pair<std::string, ns::Value>>::iterator> index_;
};
