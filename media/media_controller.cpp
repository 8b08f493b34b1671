/*
 * Keeps the table of media in step with the disks and mounts of the system and tells observers
 * about each change. Session callbacks run on a monitor thread, where they gather registry
 * properties into batches and queue them. Work on the processor queue then creates, refreshes or
 * removes media, joins volume groups and compares the table with the mount table. Backing-store
 * discovery and probing go on to the shared queues. A controller has to be held by a shared
 * pointer before it is started, because queued work and lookups keep weak references to it. One
 * instance can be published as the process's singleton, and others can be created beside it.
 */
#include "media/media_controller.h"

#include "media/volume_group.h"

#include <pthread.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/async_queue.h"
#include "base/system_checks.h"
#include "media/disk_description.h"
#include "media/media_notifications.h"
#include "media/media_trace.h"
#include "platform/diskarbitration/session.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/iokit/registry.h"
#include "platform/volumes/mount_table.h"
#include "trace/app_log.h"

namespace {

constexpr char kMonitorThreadName[] = "kt.dm.diskeventmonitor";
constexpr char kProcessorLabel[] = "kt.dm.diskeventprocessor";
// Applies to a batch that refreshed a media already known; a batch of new media alone is probed
// without delay.
constexpr auto kProbeDelayAfterRefresh = std::chrono::milliseconds(500);

// Encloses the work of one batch in a trace group.
class TraceGroup {
public:
    explicit TraceGroup(const char* name) : name_(name)
    {
        if (auto log = KT::trace::global_logger())
            log->begin_group(name_);
    }
    ~TraceGroup()
    {
        if (auto log = KT::trace::global_logger())
            log->write(KT::trace::subsystems::group, 2, 0, "g::%s", name_);
    }
    TraceGroup(const TraceGroup&) = delete;
    TraceGroup& operator=(const TraceGroup&) = delete;

private:
    // The pointer is kept, not the text, so the name must outlive the group; the callers pass
    // string literals.
    const char* name_;
};

KTMediaServiceEntry serviceEntry(const iokit::registry_entry& e)
{
    return KTMediaServiceEntry{e.class_name, e.name, e.properties, true};
}

// A dictionary without a name gives an empty string, which the callers treat as no device.
std::string bsdNameOf(const ns::Dict& d) { return d.string(iokit::kBSDNameKey).value_or(""); }

// Runs work, reporting what it throws instead of losing it in a future.
void guarded(const std::function<void()>& work)
{
    // What derives from std::exception is traced and ends this piece of work alone; the thread
    // goes on to the next.
    try {
        work();
    } catch (const std::exception& e) {
        KTMediaTrace(1, "Exception: %s", e.what());
    }
}

// The task's future is dropped, so nobody waits for the work or learns its outcome. Guarding it
// inside the task is what makes a failure visible.
void submit(KT::async::queue& queue, std::function<void()> work)
{
    std::packaged_task<void()> task([work = std::move(work)] { guarded(work); });
    queue.async(std::move(task));
}

}  // namespace

// The event machinery: the session, the monitor thread with its run loop,
// the processor queue, and the batch being gathered on the monitor thread.
struct KTMediaController::Engine {
    // A kind other than none means that a batch is open, even one without entries: its
    // accompanying work still has to be queued in its place.
    enum class BatchKind { none, appeared, disappeared };

    explicit Engine(const KTMediaControllerOptions& o)
        : registry(o.sysfsRoot, o.probe), processor(kProcessorLabel, true, KT::async::priority_default)
    {
    }

    iokit::registry registry;
    KT::async::queue processor;
    std::shared_ptr<ns::RunLoop> loop;
    std::unique_ptr<diskarb::session> session;
    std::thread thread;
    // Written by the monitor thread itself and read by stop(), which may run on any thread and
    // must know whether it would be joining itself.
    std::atomic<std::thread::id> threadId{};
    bool singleUser = false;

    // Monitor thread only.
    BatchKind kind = BatchKind::none;
    // Full registry properties when disks appeared, just the kernel name when they disappeared.
    std::vector<ns::Dict> entries;
    std::vector<std::function<void()>> before;  // work queued ahead of the batch
    std::vector<std::function<void()>> after;   // and after it
    // True while a flush waits in the loop, so a burst of twenty events posts one flush and not
    // twenty.
    bool flushPosted = false;
};

// Builds the parts but starts nothing: start() needs weak_from_this(), which yields nothing until
// a shared pointer owns the object. The gap also lets mediaController() install observers on
// table_ before any event.
KTMediaController::KTMediaController(KTMediaControllerOptions options)
    : options_(std::move(options)),
      bundle_(options_.bundle ? options_.bundle : ns::Bundle::mainBundle()),
      bundleIdentifier_(bundle_ ? bundle_->bundleIdentifier().value_or("") : std::string()),
      table_(KTMediaTable::create(options_.mountinfo, options_.sysfsRoot)),
      volumeGroups_(std::make_shared<KTVolumeGroupTable>()),
      smart_(makeSMARTMonitor())
{
    volumeGroups_->setInUse(options_.useVolumeGroups);
}

// Queued closures use a bare this, so the monitors, the thread and the queue are ended here,
// before the members they reach are destroyed.
KTMediaController::~KTMediaController()
{
    monitorSMARTStatusStop();
    stop();
}

// --- the singleton ----------------------------------------------------------------------

namespace {

struct Shared {
    std::mutex setup;  // held while the singleton is built
    // Read once, when the singleton is built; setSharedOptions() changes it under the same lock.
    KTMediaControllerOptions options;
    // Set once, under the set-up lock, and never released; `published`
    // points to it from then on, so that readers take no lock.
    std::shared_ptr<KTMediaController> owner;
    std::atomic<KTMediaController*> published{nullptr};

    std::shared_ptr<KTMediaController> load() const
    {
        // Pairs with the release store in mediaController(): a thread that sees the pointer also
        // sees the finished controller. The owner is never released, so taking a shared pointer
        // from the bare one works at any later time.
        KTMediaController* c = published.load(std::memory_order_acquire);
        return c ? c->shared_from_this() : nullptr;
    }
};

Shared& shared()
{
    static Shared* s = new Shared;  // lives as long as the process's threads may use it
    return *s;
}

}  // namespace

std::shared_ptr<KTMediaController> KTMediaController::mediaController(std::error_code* error)
{
    Shared& s = shared();
    if (auto existing = s.load())
        return existing;
    // The second look is needed because another thread may have built the controller while this
    // one waited for the lock. Without it two controllers would be started.
    std::lock_guard guard(s.setup);
    if (auto existing = s.load())
        return existing;
    auto controller = std::make_shared<KTMediaController>(s.options);
    // Observers are in place before the first event can be posted.
    KTMediaNotificationPoster::shared()->setTable(controller->table_);
    KTMedia::observeInitialDiscoveryForBootMedia(ns::NotificationCenter::defaultCenter(), ns::RunLoop::main(),
                                                 controller->table_);
    // The lookup is installed for the whole process, so it holds the controller weakly and answers
    // with an empty string when the controller, its engine or its session is gone.
    std::weak_ptr<KTMediaController> weak = controller;
    KTMedia::setUUIDLookup([weak](std::string_view bsdName) -> std::string {
        auto mc = weak.lock();
        if (!mc || !mc->engine_ || !mc->engine_->session)
            return {};
        auto d = mc->engine_->session->copy_description(std::string(bsdName));
        return d ? d->string(diskarb::kDADiskDescriptionVolumeUUIDKey).value_or("") : std::string();
    });
    // Nothing has been published yet, so a failure leaves no singleton behind and the next call
    // tries again from the start. The lookup installed above is withdrawn with it.
    if (std::error_code ec = controller->start()) {
        KTMedia::setUUIDLookup({});
        if (error)
            *error = ec;
        return nullptr;
    }
    if (error)
        error->clear();
    // Ownership comes before publication: from the moment the pointer is visible, other threads
    // may turn it into a shared one.
    s.owner = controller;
    s.published.store(controller.get(), std::memory_order_release);
    return controller;
}

std::shared_ptr<KTMediaProvider> KTMediaController::mediaProvider(std::error_code* error)
{
    return mediaController(error);
}

// Has an effect only before the singleton exists. Afterwards it returns false, since the built
// controller took its own copy of the options.
bool KTMediaController::setSharedOptions(KTMediaControllerOptions options)
{
    Shared& s = shared();
    std::lock_guard guard(s.setup);
    if (s.load())
        return false;
    s.options = std::move(options);
    return true;
}

// Makes a controller of its own that mediaController() will not return. The shared notification
// poster is given this controller's table, but the UUID lookup and the boot media observer are
// left as they are.
std::shared_ptr<KTMediaController> KTMediaController::create(KTMediaControllerOptions options, std::error_code& ec)
{
    auto controller = std::make_shared<KTMediaController>(std::move(options));
    KTMediaNotificationPoster::shared()->setTable(controller->table_);
    ec = controller->start();
    if (ec)
        return nullptr;
    return controller;
}

// --- starting and stopping ----------------------------------------------------------------

std::error_code KTMediaController::start()
{
    // The engine comes first because registry queries and the callbacks below reach everything
    // through engine_.
    engine_ = std::make_unique<Engine>(options_);
    Engine& e = *engine_;
    // The media ask their table for the swap areas in use and for the
    // registry entry that counts their I/O.
    table_->setSwapsFile(options_.swaps);
    // The controller owns the table, so a strong reference stored in the table would keep both
    // alive for ever.
    table_->setStatisticsSource([weak = weak_from_this()](std::string_view bsdName) -> std::optional<ns::Dict> {
        if (auto self = weak.lock())
            return self->statisticsProviderProperties(bsdName);
        return std::nullopt;
    });
    e.singleUser = singleUserBoot();
    e.loop = ns::RunLoop::create(options_.clock ? options_.clock : ns::Clock::processDefault());

    diskarb::session_options so;
    so.sysfs_root = options_.sysfsRoot;
    so.mountinfo = options_.mountinfo;
    so.probe = options_.probe;
    so.uevent_fd = options_.ueventFd;
    so.mount_change_fd = options_.mountChangeFd;
    e.session = std::make_unique<diskarb::session>(std::move(so));

    // Everything below runs on the monitor thread: the callbacks only gather
    // and queue. Batches are flushed once the loop has run what was queued
    // before, or when an event of another kind comes.
    auto flush = [this] {
        Engine& e = *engine_;
        if (e.kind == Engine::BatchKind::none)
            return;
        // The batch is moved out and the state reset before anything is submitted, so the next
        // event starts a new batch. A posted flush that comes after a forced one finds the kind
        // none and does nothing.
        const Engine::BatchKind kind = e.kind;
        auto entries = std::move(e.entries);
        auto before = std::move(e.before);
        auto after = std::move(e.after);
        e.kind = Engine::BatchKind::none;
        e.entries.clear();
        e.before.clear();
        e.after.clear();
        // The order is the point of the three lists: work that needs media still in the table,
        // then the batch, then work that needs media already in it.
        for (auto& w : before)
            submit(e.processor, std::move(w));
        if (kind == Engine::BatchKind::appeared)
            submit(e.processor, [this, entries = std::move(entries)] { updateMedia(entries); });
        else
            submit(e.processor, [this, entries = std::move(entries)] { removeMedia(entries); });
        for (auto& w : after)
            submit(e.processor, std::move(w));
    };
    auto addToBatch = [this, flush](Engine::BatchKind kind, std::optional<ns::Dict> entry,
                                    std::function<void()> before, std::function<void()> after) {
        Engine& e = *engine_;
        // Batches keep the order of events. If sda and sda1 appear and then sdb disappears, the
        // first two go out as one update and the removal follows as its own batch.
        if (e.kind != kind)
            flush();
        e.kind = kind;
        if (entry)
            e.entries.push_back(std::move(*entry));
        if (before)
            e.before.push_back(std::move(before));
        if (after)
            e.after.push_back(std::move(after));
        // The flush goes behind what the loop already holds, so events queued together end up in
        // one batch.
        if (!e.flushPosted) {
            e.flushPosted = true;
            e.loop->post([this, flush] {
                engine_->flushPosted = false;
                flush();
            });
        }
    };
    // The open batch is sent first, so that work about a volume finds the media of a disk that
    // appeared just before.
    auto queueWork = [this, flush](std::function<void()> work) {
        flush();
        submit(engine_->processor, std::move(work));
    };
    // The registry properties of a disk that appeared, read now.
    auto gather = [this](const std::string& bsdName) -> std::optional<ns::Dict> {
        auto properties = engine_->registry.media_properties(bsdName);
        if (!properties) {
            KTMediaTrace(5, "IORegistryEntryCreateCFProperties failed: %X!", static_cast<unsigned>(ENOENT));
            return std::nullopt;
        }
        // An entry without a device name could not be found again in the table, so it is dropped
        // here.
        if (bsdNameOf(*properties).empty()) {
            KTMediaTrace(5, "IO service entry missing device!");
            return std::nullopt;
        }
        return properties;
    };

    const bool followVolumes = !e.singleUser;
    if (followVolumes) {
        e.session->register_description_changed(
            [this, queueWork](const ns::Dict& d, const ns::Array&) {
                const std::string bsdName = d.string(diskarb::kDADiskDescriptionMediaBSDNameKey).value_or("");
                queueWork([this, bsdName, d] {
                    // A mount is not taken from the description itself: the whole mount table is
                    // read again. An unmount goes by the device name alone.
                    if (KTDiskDescription::fromDictionary(d).isMounted())
                        updateMountStatus();
                    else
                        volumeDidUnmount(bsdName);
                });
            },
            {diskarb::kDADiskDescriptionVolumePathKey});
        // The mount table is read again after each of its changes, so that
        // a mount recorded from a reading of this controller's own is
        // followed by its unmount even when the session's descriptions
        // never showed it.
        e.session->register_mounts_changed([this, queueWork] { queueWork([this] { updateMountStatus(); }); });
    }
    e.session->register_disk_appeared([this, addToBatch, gather, followVolumes](const ns::Dict& d) {
        const std::string bsdName = d.string(diskarb::kDADiskDescriptionMediaBSDNameKey).value_or("");
        KTMediaTrace(7, "%s: %p - %s", "DiskArbCallback_AppearedNotification", static_cast<const void*>(&d),
                     bsdName.empty() ? std::string("NULL DEVICE!") : bsdName);
        std::function<void()> after;
        // A disk that is already mounted when it appears has its volume work placed after the
        // batch, because the lookup by name succeeds only once updateMedia() has added the media.
        if (followVolumes && !bsdName.empty() && d.contains(diskarb::kDADiskDescriptionVolumePathKey)) {
            after = [this, bsdName, d] {
                if (auto media = mediaWithBSDName(bsdName); media && options_.hooks.setPrivateWithDisk)
                    options_.hooks.setPrivateWithDisk(media, d);
                updateMountStatus();
            };
        }
        // A disk without a usable registry entry still opens or joins the batch with no entry, so
        // that its volume work keeps its place.
        addToBatch(Engine::BatchKind::appeared, bsdName.empty() ? std::nullopt : gather(bsdName), {},
                   std::move(after));
    });
    e.session->register_disk_disappeared([this, addToBatch, followVolumes](const ns::Dict& d) {
        const std::string bsdName = d.string(diskarb::kDADiskDescriptionMediaBSDNameKey).value_or("");
        KTMediaTrace(7, "%s: %p - %s", "DiskArbCallback_DisappearedNotification", static_cast<const void*>(&d),
                     bsdName.empty() ? std::string("NULL DEVICE!") : bsdName);
        if (bsdName.empty())
            return;
        std::function<void()> before;
        if (followVolumes && d.contains(diskarb::kDADiskDescriptionVolumePathKey)) {
            // Runs ahead of the batch because removeMedia() takes the media out of the table, and
            // the hook would then get nothing.
            before = [this, bsdName, d] {
                if (auto media = mediaWithBSDName(bsdName); media && options_.hooks.setPrivateWithDisk)
                    options_.hooks.setPrivateWithDisk(media, d);
            };
        }
        // The name is all that removeDevice() needs, so the registry is not asked about a disk
        // that is going away.
        addToBatch(Engine::BatchKind::disappeared, ns::Dict{{iokit::kBSDNameKey, bsdName}}, std::move(before), {});
    });
    if (followVolumes) {
        e.session->register_description_changed(
            [this, queueWork](const ns::Dict& d, const ns::Array&) {
                auto name = d.string(diskarb::kDADiskDescriptionVolumeNameKey);
                // A description that no longer has a volume name is no renaming.
                if (!name)
                    return;
                const std::string bsdName = d.string(diskarb::kDADiskDescriptionMediaBSDNameKey).value_or("");
                queueWork([this, bsdName, name = *name] { nameOfDevice(bsdName, name); });
            },
            {diskarb::kDADiskDescriptionVolumeNameKey});
    }
    // A change of what the disk is (its size, content, writability, the
    // kind of volume on it) is the registry entry being published anew:
    // the media is refreshed as one that appeared again.
    e.session->register_description_changed([addToBatch, gather](const ns::Dict& d, const ns::Array& keys) {
        // Path and name changes have their own callbacks above. A change of the path alone gives
        // false here, while a change of the path together with any other key refreshes the media.
        const bool mediaChanged = std::any_of(keys.begin(), keys.end(), [](const ns::Value& k) {
            const std::string key = k.string().value_or("");
            return key != diskarb::kDADiskDescriptionVolumePathKey && key != diskarb::kDADiskDescriptionVolumeNameKey;
        });
        const std::string bsdName = d.string(diskarb::kDADiskDescriptionMediaBSDNameKey).value_or("");
        if (mediaChanged && !bsdName.empty())
            addToBatch(Engine::BatchKind::appeared, gather(bsdName), {}, {});
    });

    // The thread has not been started yet, so there is nothing to join. With engine_ empty again,
    // registry queries return nothing and stop() returns at once.
    if (std::error_code ec = e.session->start(*e.loop)) {
        KTMediaTrace(1, "Failed to start the disk-event session: %s", ec.message());
        e.session.reset();
        engine_.reset();
        return ec;
    }

    // The session has queued every disk present; this block runs after
    // them: the initial discovery is one batch (queued even when empty),
    // followed by the initial-discovery notice, and only then the volume
    // work of the disks already present.
    std::weak_ptr<KTMediaController> weak = weak_from_this();
    e.loop->post([this, weak, flush] {
        Engine& e = *engine_;
        // An open batch of another kind is sent first. Setting the kind by hand then makes flush()
        // submit an update even when no disk was found, so the discovery notice always has a batch
        // ahead of it.
        if (e.kind != Engine::BatchKind::appeared)
            flush();
        e.kind = Engine::BatchKind::appeared;
        // Taken out before the flush, which would otherwise queue this work directly behind the
        // batch and ahead of the notice.
        auto after = std::move(e.after);
        e.after.clear();
        flush();
        submit(e.processor, [this, weak] {
            // The lock fails once the last owner has let go, and then no notice is posted for a
            // controller on its way out.
            if (auto self = weak.lock())
                KTPostMediaNotification(kKTMediaNotificationInitialDiscoveryCompleted,
                                        KTMediaNotificationObject::other(self));
        });
        for (auto& w : after)
            submit(e.processor, std::move(w));
    });
    if (e.singleUser)
        KTMediaTrace(5, "single-user boot: disks are followed without their volumes");

    // Started last, when the callbacks are registered and the first blocks are queued. The thread
    // holds the loop by a shared pointer of its own, so the loop outlives the engine if the thread
    // is detached.
    e.thread = std::thread([loop = e.loop, &e] {
        e.threadId = std::this_thread::get_id();
        // Linux takes at most 15 characters for a thread name and refuses longer ones, so the
        // thread shows up as "kt.dm.diskevent".
        const std::string name = std::string(kMonitorThreadName).substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        loop->run();
    });
    return {};
}

// Shuts down from the source onwards: the session that produces events, the loop that runs the
// callbacks, the thread under it, and last the queue they submit to. In any other order a callback
// could still submit to a destroyed queue.
void KTMediaController::stop()
{
    if (!engine_)
        return;
    Engine& e = *engine_;
    if (e.session)
        e.session->stop();
    if (e.loop)
        e.loop->stop();
    if (e.thread.joinable()) {
        // A thread cannot join itself, so a stop that comes from a callback detaches it and lets
        // it run out.
        if (std::this_thread::get_id() == e.threadId.load())
            e.thread.detach();
        else
            e.thread.join();
    }
    e.processor.destroy();
}

void KTMediaController::waitForProcessor()
{
    if (engine_)
        engine_->processor.wait();
}

// When the command line cannot be read, the boot counts as a normal one and volumes are followed.
bool KTMediaController::singleUserBoot() const
{
    std::ifstream in(options_.cmdline);
    if (!in) {
        KTMediaTrace(5, "sysctl:singleuser failed with %d", errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return KT::is_recovery_boot_cmdline(text.str());
}

// --- queries ------------------------------------------------------------------------------

KTMediaList KTMediaController::media() const { return table_->media(); }
KTMediaRef KTMediaController::mediaWithBSDName(std::string_view bsdName) const
{
    return table_->mediaWithBSDName(bsdName);
}
KTMediaRef KTMediaController::mediaMountedAtPath(std::string_view path) const
{
    return table_->mediaMountedAtPath(path);
}
std::size_t KTMediaController::mediaCount() const { return table_->mediaCount(); }
KTMediaList KTMediaController::rootMedia() const { return table_->rootMedia(); }
KTMediaList KTMediaController::mediaWithFSType(std::int32_t fsType) const { return table_->mediaWithFSType(fsType); }
KTMediaList KTMediaController::mediaWithIOTransportBus(std::uint32_t bus) const
{
    return table_->mediaWithIOTransportBus(bus);
}
std::string KTMediaController::diagnosticInformation() const { return table_->diagnosticInformation(); }

void KTMediaController::dumpState() const { VLLogInfo("%s", diagnosticInformation().c_str()); }

std::optional<std::string> KTMediaController::pathForResource(std::string_view fileName) const
{
    // The bundle is found by its identifier: one without identifier is not
    // found.
    if (!bundle_ || bundleIdentifier_.empty()) {
        KTMediaTrace(2, "KTMedia: Could not find bundle!");
        return std::nullopt;
    }
    return bundle_->pathForResource(fileName, "");
}

// I/O is counted by the block storage driver above the disk, so a partition gets the figures of
// the driver it shares with its whole disk.
std::optional<ns::Dict> KTMediaController::statisticsProviderProperties(std::string_view bsdName) const
{
    auto path = servicePath(bsdName);
    if (!path)
        return std::nullopt;
    // The ancestors run from the nearest upwards and the first driver decides: if its properties
    // cannot be read, the search does not go on to a higher one.
    for (const auto& entry : path->ancestors)
        if (entry.className == iokit::kIOBlockStorageDriverClass)
            return entry.propertiesReadable ? std::optional<ns::Dict>(entry.properties) : std::nullopt;
    return std::nullopt;
}

std::optional<KTMediaServicePath> KTMediaController::servicePath(std::string_view bsdName) const
{
    if (!engine_)
        return std::nullopt;
    const iokit::registry& reg = engine_->registry;
    auto entry = reg.media_entry(bsdName);
    if (!entry)
        return std::nullopt;
    // The entry itself is kept apart from its ancestors, which are listed nearest first by
    // following parents until there is none.
    KTMediaServicePath path{serviceEntry(*entry), {}};
    for (auto above = reg.parent(*entry); above; above = reg.parent(*above))
        path.ancestors.push_back(serviceEntry(*above));
    return path;
}

// No list means every media in the table, whereas an empty list means none at all. A block that
// returns false ends the whole enumeration, not just the media at hand.
void KTMediaController::enumerateMedia(const std::optional<KTMediaList>& list, std::string_view className,
                                       const ServiceBlock& block) const
{
    if (!engine_)
        return;
    const iokit::registry& reg = engine_->registry;
    // The loop runs over a copy of the list, so a block may cause media to be added or removed
    // without disturbing it.
    for (const auto& media : list ? *list : this->media()) {
        // Below a media entry lie only the media of its partitions: an entry
        // of the class is reported, another media is not descended into.
        if (!reg.media_entry(media->bsdName()))
            continue;
        for (const auto& name : reg.names().partitions(media->bsdName())) {
            auto child = reg.media_entry(name);
            if (!child || !child->conforms_to(className))
                continue;
            if (!block(media, serviceEntry(*child)))
                return;
        }
    }
}

// Goes from the nearest parent upwards until the block returns false or there is no parent left.
void KTMediaController::enumerateParentsOfMedia(const KTMediaRef& media, const ServiceBlock& block) const
{
    if (!engine_ || !media)
        return;
    const iokit::registry& reg = engine_->registry;
    auto entry = reg.media_entry(media->bsdName());
    if (!entry)
        return;
    for (auto above = reg.parent(*entry); above; above = reg.parent(*above))
        if (!block(media, serviceEntry(*above)))
            return;
}

// --- delegate and mount approval ----------------------------------------------------------------

std::shared_ptr<KTMediaControllerDelegate> KTMediaController::delegate() const
{
    // The caller gets its own reference, so the delegate stays alive through a call even if
    // setDelegate() replaces it meanwhile. The lock is not held during that call.
    std::shared_lock guard(delegateLock_);
    return delegate_;
}

void KTMediaController::setDelegate(std::shared_ptr<KTMediaControllerDelegate> delegate)
{
    std::unique_lock guard(delegateLock_);
    delegate_ = std::move(delegate);
}

// Without a delegate every mount is allowed.
bool KTMediaController::allowMount(std::string_view bsdName)
{
    auto d = delegate();
    if (!d)
        return true;
    // A mount may be asked for before the disk's batch has been processed. The delegate is then
    // given a media made from the name alone.
    KTMediaRef media = mediaWithBSDName(bsdName);
    if (!media)
        media = KTMedia::initWithDeviceName(std::string(bsdName), table_);
    return d->allowMediaToMount(media);
}

// Combines the table's denials with the delegate's answer. A denial wins and the delegate is then
// not asked; an empty name is approved because there is nothing to look up.
bool KTMediaController::approveMount(std::string_view bsdName)
{
    if (bsdName.empty())
        return true;
    // A partition is checked together with its whole disk: for sda1 on sda both names are passed,
    // for sda itself the second one is empty.
    const std::string whole = iokit::device_names(options_.sysfsRoot).whole_disk(bsdName);
    const bool denied = table_->isMountDenied(bsdName, whole == bsdName ? std::string_view() : whole);
    const bool allowed = !denied && allowMount(bsdName);
    KTMediaTrace(5, "Mount '%s' %s.", bsdName, allowed ? "allowed" : "denied");
    return allowed;
}

// --- work on the processor queue ------------------------------------------------------------------

KTMediaRef KTMediaController::createMediaWithService(const KTMediaServicePath& path, const ns::Dict& properties)
{
    // The media is filled and linked to its parent before it enters the table, so a lookup does
    // not meet it half made. A missing parent is made by a recursive call, which adds and
    // announces that parent ahead of the child.
    const std::string bsdName = bsdNameOf(properties);
    auto media = bsdName.empty() ? nullptr : KTMedia::initWithIORegProperties(properties, table_);
    if (!media) {
        // There is no media to hand over, so the notice carries the device name.
        KTPostMediaNotification(kKTMediaNotificationCreationFailed, KTMediaNotificationObject(bsdName));
        return nullptr;
    }
    media->updateProperties(properties);
    // A parent the table does not know yet is made from its own entry.
    auto makeParent = [this](const KTMediaServicePath& parentPath) {
        return createMediaWithService(parentPath, parentPath.service.properties);
    };
    if (!media->updateAttributesFromService(path, makeParent)) {
        KTMediaTrace(6, "Media %@ creation aborted", media);
        return nullptr;
    }
    // The table accepts a name once. On a clash the new object is unlinked from its parent again,
    // and the media already there is returned without a second notice.
    if (!table_->add(media)) {
        // Made meanwhile as the parent of another media: that one stands.
        if (auto parent = media->parent())
            parent->remChild(media);
        return table_->mediaWithBSDName(bsdName);
    }
    if (auto parent = media->parent())
        KTMediaTrace(6, "Media %@ created with parent %@", media, parent);
    else
        KTMediaTrace(6, "Media %@ created with parent %@", media, nullptr);
    // Posted after the addition, so an observer that looks the name up finds the media.
    KTPostMediaNotification(kKTMediaNotificationAppeared, media);
    wakeSMARTMonitor(media);
    return media;
}

// Refreshes or creates the media of one batch, then does what needs the batch to be complete:
// volume groups, mounts, backing stores and probes. Those last two run on the shared queues, so
// the processor queue is not held up by them.
void KTMediaController::updateMedia(const std::vector<ns::Dict>& batch)
{
    TraceGroup group("ktmedia.updateMedia");
    KTMediaList touched;
    KTMediaList grouping;
    bool refreshedExisting = false;
    // A disk may occur twice in a batch, for instance when it appears and then changes at once. It
    // is probed once all the same.
    auto remember = [&](const KTMediaRef& m) {
        if (std::find(touched.begin(), touched.end(), m) == touched.end())
            touched.push_back(m);
    };
    for (const ns::Dict& properties : batch) {
        const std::string bsdName = bsdNameOf(properties);
        KTMediaRef media = mediaWithBSDName(bsdName);
        if (media) {
            KTMediaTrace(6, "Existing media %@ appeared again", media);
            media->updateProperties(properties);
            auto path = servicePath(bsdName);
            auto makeParent = [this](const KTMediaServicePath& parentPath) {
                return createMediaWithService(parentPath, parentPath.service.properties);
            };
            // If this fails, the media stays in the table and is still offered to the volume
            // groups, but it gets no notice and no probe.
            if (path && media->updateAttributesFromService(*path, makeParent)) {
                KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, media);
                refreshedExisting = true;
                remember(media);
            } else {
                KTMediaTrace(6, "failed to update existing media %@!", media);
            }
        } else {
            if (auto path = servicePath(bsdName))
                media = createMediaWithService(*path, properties);
            if (media)
                remember(media);
            else
                KTMediaTrace(2, "failed to create new media %@!", bsdName);
        }
        if (media)
            grouping.push_back(media);
    }
    // Groups are joined once the whole batch is in the table: a volume may
    // come before its container in the batch (dm-0 before sda).
    for (const auto& media : grouping) {
        if (options_.hooks.discoverVolumeGroup)
            options_.hooks.discoverVolumeGroup(media);
        else
            volumeGroups_->discoverVolumeGroup(media);
    }
    // Comes after all additions, since a mount is matched to its media by name. It runs even when
    // no media was touched.
    updateMountStatus();
    if (touched.empty())
        return;

    auto& global = KT::async::standard_queues();
    // A hook replaces the controller's own discovery. Otherwise each task holds the controller
    // weakly, so waiting work does not prolong its life.
    if (auto discover = options_.hooks.discoverBackingStore) {
        for (const auto& m : touched)
            submit(global[KT::async::default_queue_index], [discover, m] { discover(m); });
    } else {
        std::weak_ptr<KTMediaController> weak = weak_from_this();
        for (const auto& m : touched)
            submit(global[KT::async::default_queue_index], [weak, m] {
                if (auto self = weak.lock())
                    self->discoverBackingStore(m);
            });
    }
    {
        // Unset: each media's own probe (vlprobe).
        std::function<void(const KTMediaRef&)> probe = options_.hooks.probe;
        if (!probe)
            probe = [](const KTMediaRef& m) { m->probe(); };
        // Text order puts a whole disk ahead of its partitions: sda, sda1, sda10, sda2.
        std::sort(touched.begin(), touched.end(),
                  [](const KTMediaRef& a, const KTMediaRef& b) { return a->bsdName() < b->bsdName(); });
        auto probeAll = [probe, touched] {
            submit(KT::async::standard_queues()[KT::async::low_queue_index], [probe, touched] {
                for (const auto& m : touched)
                    probe(m);
            });
        };
        // One refreshed media delays the probes of the whole batch, new media included. The
        // closure holds the media and the probe but not the controller, so it can run late.
        if (refreshedExisting && engine_ && engine_->loop)
            ns::performAfterDelay(*engine_->loop, kProbeDelayAfterRefresh, probeAll);
        else
            probeAll();
    }
}

// Probes the media and its direct children again, in name order and within one task on the low
// queue. Deeper descendants are not included, and an unknown name is ignored.
void KTMediaController::claimWasReleased(const std::string& bsdName)
{
    KTMediaRef media = mediaWithBSDName(bsdName);
    if (!media)
        return;
    KTMediaList again{media};
    for (const auto& child : media->children())
        again.push_back(child);
    std::sort(again.begin(), again.end(),
              [](const KTMediaRef& a, const KTMediaRef& b) { return a->bsdName() < b->bsdName(); });
    std::function<void(const KTMediaRef&)> probe = options_.hooks.probe;
    if (!probe)
        probe = [](const KTMediaRef& m) { m->probe(); };
    submit(KT::async::standard_queues()[KT::async::low_queue_index], [probe, again] {
        for (const auto& m : again)
            probe(m);
    });
}

void KTMediaController::removeMedia(const std::vector<ns::Dict>& batch)
{
    TraceGroup group("ktmedia.removeMedia");
    for (const ns::Dict& entry : batch)
        removeDevice(bsdNameOf(entry));
}

// Takes one media out of every place that refers to it. The local reference keeps the object alive
// after the table has dropped it, so the steps below and the observers can still use it. A name
// that is not in the table is passed over, so a repeated removal does nothing.
void KTMediaController::removeDevice(const std::string& bsdName)
{
    KTMediaRef media = mediaWithBSDName(bsdName);
    if (!media)
        return;
    // Its children stay: their own removals take them away.
    if (auto parent = media->parent())
        parent->remChild(media);
    table_->remove(bsdName);
    const KTMediaControllerHooks& hooks = options_.hooks;
    // This hook stands in for the volume group table, whereas the removePending hook below runs in
    // addition to the controller's own step.
    if (hooks.removeAPFSVolumeGroups)
        hooks.removeAPFSVolumeGroups(media);
    else
        volumeGroups_->removeAPFSVolumeGroups(media);
    removePending(media);
    if (hooks.removePending)
        hooks.removePending(media);
    if (media->claimedByApplication())
        releaseClaimOnMedia(media);
    if (hooks.releaseExclusiveClaim)
        hooks.releaseExclusiveClaim(media);
    // Last on purpose: when observers hear of it, the media is out of the table and its pending
    // work and claims have been dealt with.
    KTPostMediaNotification(kKTMediaNotificationDisappeared, media);
    KTMediaTrace(6, "Media '%@' removed", media);
}

namespace {

// The kernel name of what a mount record mounts: by its device number, else
// the last part of its source.
std::string mountedName(const volumes::mount_record& record, const iokit::device_names& names)
{
    // The number is preferred because the source may be an alias. Btrfs reports a device number
    // that belongs to no disk, and there the source helps: "/dev/sda1" gives "sda1". A source
    // without a slash is used whole, so "tmpfs" stays "tmpfs" and matches no disk.
    std::string bsdName = names.name_for_device_number(record.major, record.minor);
    if (bsdName.empty()) {
        const auto slash = record.source.rfind('/');
        bsdName = slash == std::string::npos ? record.source : record.source.substr(slash + 1);
    }
    return bsdName;
}

}  // namespace

// Asks the mount table itself and not the media's mounted flag, which follows only when the
// processor queue gets to it.
bool KTMediaController::isMountedNow(const std::string& bsdName) const
{
    std::error_code ec;
    const auto mounts = volumes::mount_table::read(options_.mountinfo, ec);
    const iokit::device_names names(options_.sysfsRoot);
    return std::any_of(mounts.records().begin(), mounts.records().end(), [&](const volumes::mount_record& r) {
        return r.whole_volume() && mountedName(r, names) == bsdName;
    });
}

// Brings the media in line with the mount table in two passes: each whole mount of a known disk is
// recorded, then media marked as mounted but not found are unmounted. It can be repeated freely,
// because setIsMounted() announces a mount only when the state changes.
void KTMediaController::updateMountStatus()
{
    std::error_code ec;
    const auto mounts = volumes::mount_table::read(options_.mountinfo, ec);
    // Returning here matters for the second pass: measured against a table that could not be read,
    // every mounted media would look unmounted.
    if (ec || mounts.empty())
        return;
    TraceGroup group("ktmedia.updateMountStatus");
    const iokit::device_names names(options_.sysfsRoot);
    // Serves both passes: it lets the first mount of a disk win over later ones, and it tells the
    // second pass which disks are still mounted.
    std::set<std::string> recorded;
    for (const auto& record : mounts.records()) {
        // A folder of a volume mounted elsewhere (a bind mount, a btrfs
        // subvolume) is not where the volume is: its first whole mount is.
        if (!record.whole_volume())
            continue;
        const std::string bsdName = mountedName(record, names);
        auto media = mediaWithBSDName(bsdName);
        // The media is tested first, so names without a media do not enter the set. A disk mounted
        // at two places keeps the mount point listed first.
        if (!media || !recorded.insert(bsdName).second)
            continue;
        {
            // The mount that was waited for has happened. The lock covers the list alone and is
            // released before the file system is asked.
            std::unique_lock lock(pendingLock_);
            pendingMounts_.erase(std::remove(pendingMounts_.begin(), pendingMounts_.end(), bsdName),
                                 pendingMounts_.end());
        }
        KTMediaMountRecord mount;
        mount.fsTypeName = record.fs_type;
        mount.mountPoint = record.mount_point;
        struct statvfs st {};
        // If this call fails, the mount is still recorded, with the counts left at the record's
        // defaults.
        if (::statvfs(record.mount_point.c_str(), &st) == 0) {
            // The counts from statvfs are in units of f_frsize, so that is the size to multiply
            // them by; f_bsize steps in when it is zero.
            mount.blockSize = static_cast<std::uint32_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
            mount.blocks = st.f_blocks;
            mount.blocksAvailable = st.f_bavail;
            mount.blocksFree = st.f_bfree;
            mount.readOnly = (st.f_flag & ST_RDONLY) != 0;
        }
        // Looks at the first option alone: "ro,relatime" is read-only, while
        // "rw,errors=remount-ro" is not. This also covers a mount for which statvfs failed.
        const std::string& options = record.mount_options;
        if (options == "ro" || options.rfind("ro,", 0) == 0)
            mount.readOnly = true;
        media->setIsMounted(mount);
    }
    // The table decides unmounts as well: a volume recorded mounted that it
    // no longer shows has been unmounted, even when the disk-event session
    // saw neither the mount nor the unmount (both can fall inside one burst
    // of device events while this controller recorded the mount from a
    // reading of its own).
    for (const auto& media : table_->media())
        if (media->isMounted() && !recorded.count(media->bsdName()))
            volumeDidUnmount(media->bsdName());
}

// Work handed over while there is no engine is dropped without being run.
void KTMediaController::queueOnProcessor(std::function<void()> work)
{
    if (engine_)
        submit(engine_->processor, std::move(work));
}

// The work runs once, on the monitor thread, so anything lengthy would hold up the disk events. It
// is guarded so that an exception does not unwind through the loop.
void KTMediaController::afterDelay(std::chrono::nanoseconds delay, std::function<void()> work)
{
    if (engine_ && engine_->loop)
        ns::Timer::scheduled(*engine_->loop, std::chrono::duration_cast<ns::Clock::duration>(delay), false,
                             [work = std::move(work)](ns::Timer&) { guarded(work); });
}

// The new name is not stored here: the notice carries the media, and observers ask it for its
// name. A device that is not in the table causes no notice.
void KTMediaController::nameOfDevice(const std::string& bsdName, const std::string& /*newName*/)
{
    if (auto media = mediaWithBSDName(bsdName))
        KTPostMediaNotification(kKTMediaNotificationRenamed, media);
}
