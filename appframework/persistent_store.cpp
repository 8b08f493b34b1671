/*
 * Keeps key-value pairs in a folder of property lists, with an optional in-memory cache on top. A
 * key's hash picks a bucket, which has a file, a queue and a memory slot of its own. Reads that
 * find the slot filled take a shared lock; other reads and the writes go through the bucket's
 * queue, where the slot is also filled and cleared. A timer started by a load or write leads to
 * the manager queue, which decides on saving and on dropping the slot. The cache keeps values in
 * order of use and can archive them to bytes before storing.
 */
#include "appframework/persistent_store.h"

#include "appframework/peer_policy.h"
#include "base/filesystem.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/error.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

constexpr char kConfigFile[] = "config.plist";
constexpr char kMetadataFile[] = "dbmd.plist";

std::mutex& defaultLoopMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<ns::RunLoop>& installedTimerLoop()
{
    static std::shared_ptr<ns::RunLoop> loop;
    return loop;
}

// The stores' own timer thread: one run loop for the process, made on first
// use and never ended.
std::shared_ptr<ns::RunLoop> ownTimerLoop()
{
    static std::shared_ptr<ns::RunLoop> loop = [] {
        auto made = ns::RunLoop::create(ns::Clock::system());
        std::thread([made] {
            // run() is entered again after an exception, so one throwing callback does not end the
            // timers of the other stores.
            for (;;) {
                try {
                    made->run();
                } catch (const std::exception& e) {
                    KTLogError("persistent store timer: %s", e.what());
                } catch (...) {
                    KTLogError("persistent store timer: unknown exception");
                }
            }
        }).detach();
        return made;
    }();
    return loop;
}

std::shared_ptr<ns::RunLoop> defaultTimerLoop()
{
    {
        std::lock_guard lock(defaultLoopMutex());
        if (installedTimerLoop()) return installedTimerLoop();
    }
    return ownTimerLoop();
}

// Runs work on q and waits for it. A queue that refuses work (it is being
// destroyed) leaves the task with us: it runs here.
void runSync(KT::async::queue& q, std::function<void()> work)
{
    std::packaged_task<void()> task(std::move(work));
    auto done = task.get_future();
    q.async(std::move(task));
    if (task.valid()) task();
    // Rethrows here what work threw. Called from a task already running on q, this would wait for
    // itself if q runs one task at a time.
    done.get();
}

void runAsync(KT::async::queue& q, std::function<void()> work)
{
    std::packaged_task<void()> task([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            KTLogError("persistent store: %s", e.what());
        }
    });
    q.async(std::move(task));
}

std::string lastComponent(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The path a URL names: an absolute path as it is, a file URL's decoded
// path; nullopt for anything else.
std::optional<std::string> pathOfURL(const std::string& url)
{
    if (url.rfind("file:", 0) == 0) return KTPathFromFileURLString(url);
    // A plain path is taken literally: percent signs are not decoded and a trailing slash stays,
    // unlike in the file URL case.
    if (!url.empty() && url.front() == '/' && url.find('\0') == std::string::npos) return url;
    return std::nullopt;
}

std::string errnoText(int code) { return std::error_code(code, std::generic_category()).message(); }

} // namespace

// An empty token for the constructor; persistentStoreWithURL makes one, and hands the store out
// after createStore has succeeded.
struct KTPersistentStore::Private {};

// The hash is 32-bit FNV-1a over unsigned bytes, where overflow wraps. It decides which file holds
// a key, so after a change to it or to kBucketCount, entries already on disk would be looked for
// in the wrong bucket.
std::uint32_t KTPersistentStore::bucketForKey(std::string_view key)
{
    std::uint32_t hash = 0x811C9DC5u;
    for (unsigned char byte : key) {
        hash ^= byte;
        hash *= 0x01000193u;
    }
    return hash % kBucketCount;
}

std::string KTPersistentStore::bucketFileName(std::size_t bucket)
{
    char name[32];
    // Lower-case hexadecimal without padding: bucket 10 is "a.plist" and bucket 31 is "1f.plist".
    std::snprintf(name, sizeof name, "%lx.plist", static_cast<unsigned long>(bucket));
    return name;
}

// Affects stores created afterwards, as a store keeps the loop it was given. A null loop brings
// back the stores' own timer thread.
void KTPersistentStore::setDefaultTimerLoop(std::shared_ptr<ns::RunLoop> loop)
{
    std::lock_guard lock(defaultLoopMutex());
    installedTimerLoop() = std::move(loop);
}

std::shared_ptr<KTPersistentStore> KTPersistentStore::persistentStoreWithURL(const std::string& folder,
                                                                             std::shared_ptr<ns::RunLoop> timers)
{
    auto path = pathOfURL(folder);
    if (!path || path->empty()) return nullptr;
    if (!timers) timers = defaultTimerLoop();
    auto store = std::make_shared<KTPersistentStore>(Private{}, *path, std::move(timers));
    if (!store->createStore()) return nullptr;
    return store;
}

std::shared_ptr<KTPersistentStore> KTPersistentStore::persistentStoreWithName(const std::string& name,
                                                                              int directory)
{
    namespace fs = kestrune::filesystem::v1;
    std::error_code ec;
    const fs::path base = fs::special_directory_path(fs::search_domain::user, directory, false, ec);
    if (ec || base.empty()) {
        KTLogError("failed to create persistent store at %s: %s", name.c_str(), ec.message().c_str());
        return nullptr;
    }
    std::string folder = std::string(base.c_str());
    if (auto bundle = ns::Bundle::mainBundle()) {
        if (auto identifier = bundle->bundleIdentifier(); identifier && !identifier->empty())
            folder += "/" + *identifier;
    }
    folder += "/" + name;
    return persistentStoreWithURL(folder);
}

std::shared_ptr<KTPersistentStore> KTPersistentStore::persistentCacheWithName(const std::string& name)
{
    return persistentStoreWithName(name, kestrune::filesystem::v1::search_directory::caches);
}

// name_ is computed from the member path_, because the parameter has been moved from by then;
// path_ must therefore be declared before name_ in the class.
KTPersistentStore::KTPersistentStore(const Private&, std::string path, std::shared_ptr<ns::RunLoop> timers)
    : path_(std::move(path)),
      name_(lastComponent(path_)),
      timers_(std::move(timers)),
      managerQ_("com.kestrunelabs.persistentstore", true, KT::async::priority_low)
{
    bucketQs_.reserve(kBucketCount);
    for (std::size_t b = 0; b < kBucketCount; ++b)
        bucketQs_.emplace_back("com.kestrunelabs.persistentstore.bucket", true, KT::async::priority_low);
}

KTPersistentStore::~KTPersistentStore() = default;

bool KTPersistentStore::createStore()
{
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    // The second test catches a path that exists but is not a folder; ec can be empty then, so the
    // next line supplies an error for the log.
    if (ec || !std::filesystem::is_directory(path_, ec)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        KTLogError("failed to create persistent store at %s: %s", path_.c_str(), ec.message().c_str());
        return false;
    }
    const std::string config = path_ + "/" + kConfigFile;
    // Written when missing, so creationDate survives a reopening. The write runs later on another
    // queue with its own copies, and its failure is logged without failing the store's creation.
    if (::access(config.c_str(), F_OK) != 0) {
        std::packaged_task<void()> write([config, name = name_] {
            ns::Dict contents{{"bucketCount", std::uint64_t{kBucketCount}},
                              {"creationDate", ns::Date::now()},
                              {"version", 1}};
            ns::Error error;
            if (!ns::writePropertyListToFile(contents, config, ns::PropertyListFormat::Binary, &error))
                KTLogError("%s store: failed to write config: %s", name.c_str(), error.description().c_str());
        });
        KT::async::default_queue().async(std::move(write));
    }
    return true;
}

std::string KTPersistentStore::bucketPath(std::size_t bucket) const { return path_ + "/" + bucketFileName(bucket); }

std::optional<ns::Dict> KTPersistentStore::loadBucketWithID(std::size_t bucket)
{
    const std::string file = bucketPath(bucket);
    ns::Error error;
    ns::Value contents = ns::propertyListFromFile(file, &error);
    if (contents.isNull()) {
        // A missing file is the normal state of a bucket that has not been saved yet, so nothing
        // is logged.
        if (error.is(ns::NSPOSIXErrorDomain, ENOENT)) return std::nullopt;
        if (error.domain() == ns::NSCocoaErrorDomain) {
            // Not a property list: keep it for whoever wants to look, out of
            // the way of the next save.
            const std::string aside = file + ".unreadable";
            // rename replaces an earlier file of that name, so one set-aside copy per bucket is
            // kept, the latest.
            if (::rename(file.c_str(), aside.c_str()) == 0)
                KTLogError("%s store: bucket %ld is not a property list, set aside as %s", name_.c_str(),
                           static_cast<long>(bucket), aside.c_str());
            else
                KTLogError("%s store: bucket %ld is not a property list and cannot be set aside: %s",
                           name_.c_str(), static_cast<long>(bucket), errnoText(errno).c_str());
            return std::nullopt;
        }
        KTLogError("%s store: failed to read bucket %ld: %s", name_.c_str(), static_cast<long>(bucket),
                   error.description().c_str());
        return std::nullopt;
    }
    if (auto dict = contents.dict()) return dict;
    const std::string aside = file + ".unreadable";
    if (::rename(file.c_str(), aside.c_str()) == 0)
        KTLogError("%s store: bucket %ld is not a dictionary, set aside as %s", name_.c_str(),
                   static_cast<long>(bucket), aside.c_str());
    return std::nullopt;
}

void KTPersistentStore::saveBucket(const ns::Dict& entries, std::size_t bucket)
{
    ns::Error error;
    auto data = ns::dataFromPropertyList(entries, ns::PropertyListFormat::Binary, &error);
    if (!data) {
        KTLogError("%s store: failed to create bucket %ld: %s", name_.c_str(), static_cast<long>(bucket),
                   error.description().c_str());
        return;
    }
    if (!ns::writeFileAtomically(bucketPath(bucket), data->view(), &error))
        KTLogError("%s store: failed to write bucket %ld: %s", name_.c_str(), static_cast<long>(bucket),
                   error.description().c_str());
}

// The caller holds bucketLock_ exclusively. A load or write raises the generation and starts its
// own timer; older timers are not cancelled but recognise by their number that they are out of
// date. Reads served from memory do not come here and so do not prolong the bucket's stay.
void KTPersistentStore::setCachedBucketLocked(std::size_t bucket, bool modified)
{
    const std::uint64_t generation = ++buckets_[bucket].generation;
    // The decision holds the store, so a store released within the five
    // seconds still saves what it was given.
    auto self = shared_from_this();
    ns::performAfterDelay(*timers_, std::chrono::seconds(kResidenceSeconds), [self, bucket, generation, modified] {
        runAsync(self->managerQ_, [self, bucket, generation, modified] {
            self->decideBucket(bucket, generation, modified);
        });
    });
}

void KTPersistentStore::decideBucket(std::size_t bucket, std::uint64_t generation, bool modified)
{
    std::unique_lock lock(bucketLock_);
    Bucket& slot = buckets_[bucket];
    if (!slot.entries) return;
    auto self = shared_from_this();
    // With nothing saved before, take writes 1 and 2 at 0 and 3 seconds and a residence of five.
    // At 5 the decision for 1 saves both writes and sets savedGeneration to 2, but the bucket
    // stays because its generation is 2. At 8 the decision for 2 has nothing to save and lets the
    // bucket go.
    if (modified && slot.savedGeneration < slot.generation) {
        slot.savedGeneration = slot.generation;
        // The entries are copied under the lock, so saveBucket can write its snapshot without
        // holding up readers.
        runAsync(bucketQs_[bucket], [self, bucket, entries = *slot.entries] { self->saveBucket(entries, bucket); });
    }
    // The bucket leaves memory on its own queue, after every save queued
    // for it: a load or write queued before this decision still finds it in
    // memory, and one that finds it gone reads the file those saves wrote.
    if (slot.generation == generation) {
        runAsync(bucketQs_[bucket], [self, bucket, generation] {
            std::unique_lock lock(self->bucketLock_);
            Bucket& slot = self->buckets_[bucket];
            // Compared again, since a write that ran between the decision and this task has raised
            // the generation, and its entries may not be saved yet.
            if (slot.generation == generation) slot.entries.reset();
        });
    }
}

// A hit answers from memory under the shared lock. A miss waits on the bucket's queue, behind
// writes already queued there.
ns::Value KTPersistentStore::objectForKey(const std::string& key)
{
    const std::size_t b = bucketForKey(key);
    {
        std::shared_lock lock(bucketLock_);
        if (const auto& entries = buckets_[b].entries) return entries->get(key);
    }
    return slowObjectForKey(key, b);
}

ns::Value KTPersistentStore::slowObjectForKey(const std::string& key, std::size_t b)
{
    ns::Value answer;
    runSync(bucketQs_[b], [&] {
        {
            std::shared_lock lock(bucketLock_);
            // Looked up again, because a task ahead of this one may have filled the slot since
            // objectForKey looked.
            if (const auto& entries = buckets_[b].entries) {
                answer = entries->get(key);
                return;
            }
        }
        // Only this queue fills slot b, so it is still empty here.
        ns::Dict loaded = loadBucketWithID(b).value_or(ns::Dict{});
        answer = loaded.get(key);
        // Taken after the file has been read, so that disk access does not block the other
        // buckets. A missing file is kept as an empty dictionary, which spares later lookups the
        // disk while the bucket stays in memory.
        std::unique_lock lock(bucketLock_);
        buckets_[b].entries = std::move(loaded);
        setCachedBucketLocked(b, false);
    });
    return answer;
}

void KTPersistentStore::setObject(ns::Value value, const std::string& key)
{
    const std::size_t b = bucketForKey(key);
    auto self = shared_from_this();
    runAsync(bucketQs_[b], [self, b, key, value = std::move(value)] {
        std::unique_lock lock(self->bucketLock_);
        Bucket& slot = self->buckets_[b];
        if (slot.entries) {
            slot.entries->set(key, value);
        } else {
            // Loaded here, on the bucket's queue, before anyone can see the
            // bucket in memory: a reader meanwhile waits on this queue, and
            // only this queue fills the slot.
            lock.unlock();
            ns::Dict loaded = self->loadBucketWithID(b).value_or(ns::Dict{});
            loaded.set(key, value);
            lock.lock();
            slot.entries = std::move(loaded);
        }
        self->setCachedBucketLocked(b, true);
    });
}

// A removal is queued as a write of a null value, so it keeps its place among earlier and later
// writes to the same key and is saved by the same path.
void KTPersistentStore::removeObjectForKey(const std::string& key) { setObject(ns::Value{}, key); }

std::set<std::string> KTPersistentStore::allKeys() const
{
    std::set<std::string> keys;
    for (std::size_t b = 0; b < kBucketCount; ++b) {
        // Reads the files and not the slots in memory, so a change shows up after its bucket has
        // been saved. A missing file yields no dictionary and adds no keys.
        ns::Value contents = ns::propertyListFromFile(bucketPath(b));
        if (const ns::Dict* dict = contents.dictPtr())
            for (const auto& [key, value] : *dict) keys.insert(key);
    }
    return keys;
}

ns::Dict KTPersistentStore::metadata() const
{
    return ns::propertyListFromFile(path_ + "/" + kMetadataFile).dict().value_or(ns::Dict{});
}

void KTPersistentStore::setMetadata(const ns::Dict& metadata)
{
    // Encoded on the caller's thread, so metadata that cannot be encoded raises an exception here;
    // a failed write later is just logged.
    auto data = ns::dataFromPropertyList(metadata, ns::PropertyListFormat::Binary);
    if (!data) throw std::invalid_argument("");
    runAsync(managerQ_, [file = path_ + "/" + kMetadataFile, folder = path_, bytes = std::move(*data)] {
        ns::Error error;
        if (!ns::writeFileAtomically(file, bytes.view(), &error))
            KTLogError("%s store: failed to write metadata: %s", folder.c_str(), error.description().c_str());
    });
}

std::optional<std::string> KTPersistentStore::URLForKey(const std::string& key)
{
    ns::Value value = objectForKey(key);
    if (value.isNull()) return std::nullopt;
    if (const std::string* text = value.stringPtr(); text && !text->empty() && text->front() == '/') return *text;
    KTLogError("failed to decode URL from persistent store with key %s: %s", key.c_str(),
               "the stored value is not a path");
    return std::nullopt;
}

void KTPersistentStore::setURL(const std::string& url, const std::string& key)
{
    auto path = pathOfURL(url);
    if (!path || path->empty()) {
        KTLogError("failed to encode %s for persistent store: %s", url.c_str(), "not a file path");
        return;
    }
    setObject(*path, key);
}

std::string KTPersistentStore::keyForURL(const std::string& url)
{
    if (url.rfind("file:", 0) == 0) {
        if (auto path = KTPathFromFileURLString(url)) return *path;
    }
    return url;
}

ns::Value KTPersistentStore::objectForURL(const std::string& url) { return objectForKey(keyForURL(url)); }

void KTPersistentStore::setObjectForURL(ns::Value value, const std::string& url)
{
    setObject(std::move(value), keyForURL(url));
}

void KTPersistentStore::removeObjectForURL(const std::string& url) { removeObjectForKey(keyForURL(url)); }

void KTPersistentStore::waitForPendingWork()
{
    // The order matters: queued bucket work finishes first, then the manager's decisions, which
    // put saves and removals from memory on the bucket queues, hence the second round. Timers that
    // have not fired yet are not waited for.
    for (auto& q : bucketQs_) q.wait();
    managerQ_.wait();
    for (auto& q : bucketQs_) q.wait();
}

bool KTPersistentStore::isBucketLoaded(std::size_t bucket) const
{
    std::shared_lock lock(bucketLock_);
    return bucket < kBucketCount && buckets_[bucket].entries.has_value();
}

// --- KTPersistentCache --------------------------------------------------------

namespace {

// The prefixes let keys and URLs share one index without meeting: key "/a" becomes "k/a" and URL
// "/a" becomes "u/a".
std::string keyEntry(const std::string& key) { return "k" + key; }
std::string urlEntry(const std::string& url) { return "u" + url; }

} // namespace

std::shared_ptr<KTPersistentCache> KTPersistentCache::cacheWithPersistentStore(std::shared_ptr<KTPersistentStore> store,
                                                                               bool archivedObjects)
{
    if (!store) return nullptr;
    return std::make_shared<KTPersistentCache>(std::move(store), archivedObjects);
}

KTPersistentCache::KTPersistentCache(std::shared_ptr<KTPersistentStore> store, bool archivedObjects)
    : store_(std::move(store)), archivedObjects_(archivedObjects)
{
}

std::optional<ns::Value> KTPersistentCache::cached(const std::string& cacheKey)
{
    std::lock_guard lock(mutex_);
    auto found = index_.find(cacheKey);
    if (found == index_.end()) return std::nullopt;
    // Moves the entry to the front, the most recently used end. splice keeps list iterators valid,
    // so index_ needs no change.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
}

void KTPersistentCache::cache(const std::string& cacheKey, ns::Value value)
{
    std::lock_guard lock(mutex_);
    if (auto found = index_.find(cacheKey); found != index_.end()) {
        found->second->second = std::move(value);
        order_.splice(order_.begin(), order_, found->second);
    } else {
        order_.emplace_front(cacheKey, std::move(value));
        index_.emplace(cacheKey, order_.begin());
    }
    // A limit of 0 means no limit. With a limit of 2, adding a, b and c drops a, the back of the
    // list. The index entry goes first, as its key is read from the list node about to be freed.
    while (countLimit_ > 0 && order_.size() > countLimit_) {
        index_.erase(order_.back().first);
        order_.pop_back();
    }
}

void KTPersistentCache::uncache(const std::string& cacheKey)
{
    std::lock_guard lock(mutex_);
    if (auto found = index_.find(cacheKey); found != index_.end()) {
        order_.erase(found->second);
        index_.erase(found);
    }
}

// Looks without reordering, so a query does not save an entry from eviction; values cached by URL
// are not considered.
bool KTPersistentCache::isCached(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    return index_.count(keyEntry(key)) > 0;
}

ns::Value KTPersistentCache::encode(const ns::Value& value) const
{
    if (!archivedObjects_ || value.isNull()) return value;
    ns::Error error;
    auto data = ns::dataFromPropertyList(value, ns::PropertyListFormat::Binary, &error);
    if (!data) {
        KTLogError("%s store: failed to archive a value: %s", store_->path().c_str(), error.description().c_str());
        return ns::Value{};
    }
    return *data;
}

ns::Value KTPersistentCache::decode(const ns::Value& stored) const
{
    if (!archivedObjects_ || stored.isNull()) return stored;
    const ns::Data* data = stored.dataPtr();
    // With archiving on, a stored value that is not data was not written by encode and counts as
    // absent.
    if (!data) return ns::Value{};
    return ns::propertyListFromData(*data);
}

ns::Value KTPersistentCache::objectForKey(const std::string& key)
{
    if (auto hit = cached(keyEntry(key))) return *hit;
    ns::Value value = decode(store_->objectForKey(key));
    // Absent keys are not cached, so asking for one again goes to the store again.
    if (!value.isNull()) cache(keyEntry(key), value);
    return value;
}

void KTPersistentCache::setObject(ns::Value value, const std::string& key)
{
    // Null has to branch off here: encode passes it through, and the test below would take it for
    // a failed archive and leave the old value in place.
    if (value.isNull()) {
        removeObjectForKey(key);
        return;
    }
    ns::Value stored = encode(value);
    if (stored.isNull()) return;
    store_->setObject(std::move(stored), key);
    cache(keyEntry(key), std::move(value));
}

void KTPersistentCache::removeObjectForKey(const std::string& key)
{
    store_->removeObjectForKey(key);
    uncache(keyEntry(key));
}

std::optional<std::string> KTPersistentCache::URLForKey(const std::string& key)
{
    if (auto hit = cached(keyEntry(key)); hit && hit->isString()) return hit->string();
    // Paths are stored as plain strings even with archiving on, so they are read through the
    // store's URLForKey and not through decode.
    auto path = store_->URLForKey(key);
    if (path) cache(keyEntry(key), *path);
    return path;
}

void KTPersistentCache::setURL(const std::string& url, const std::string& key)
{
    store_->setURL(url, key);
    // Checked here as well because the store reports a rejected URL in the log alone; the cache
    // must not hold a path the store refused.
    if (auto path = pathOfURL(url); path && !path->empty())
        cache(keyEntry(key), *path);
}

ns::Value KTPersistentCache::objectForURL(const std::string& url)
{
    if (auto hit = cached(urlEntry(url))) return *hit;
    ns::Value value = decode(store_->objectForURL(url));
    if (!value.isNull()) cache(urlEntry(url), value);
    return value;
}

void KTPersistentCache::setObjectForURL(ns::Value value, const std::string& url)
{
    if (value.isNull()) {
        removeObjectForURL(url);
        return;
    }
    // A value that cannot be archived leaves both the stored and the cached one as they were.
    ns::Value stored = encode(value);
    if (stored.isNull()) return;
    store_->setObjectForURL(std::move(stored), url);
    cache(urlEntry(url), std::move(value));
}

void KTPersistentCache::removeObjectForURL(const std::string& url)
{
    store_->removeObjectForURL(url);
    uncache(urlEntry(url));
}

std::string KTPersistentCache::name() const
{
    std::lock_guard lock(mutex_);
    return name_;
}

void KTPersistentCache::setName(std::string name)
{
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

std::size_t KTPersistentCache::countLimit() const
{
    std::lock_guard lock(mutex_);
    return countLimit_;
}

void KTPersistentCache::setCountLimit(std::size_t limit)
{
    std::lock_guard lock(mutex_);
    // Lowering the limit evicts at once: with five entries and a new limit of 3, the two least
    // recently used go.
    countLimit_ = limit;
    while (countLimit_ > 0 && order_.size() > countLimit_) {
        index_.erase(order_.back().first);
        order_.pop_back();
    }
}
