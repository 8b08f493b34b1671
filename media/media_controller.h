// KTMediaController: the one owner of the process's media. It discovers the
// machine's disks through the disk-event session, keeps one KTMedia per
// kernel name in its media table, and turns every disk event into work on
// one serial queue, so that the table changes in the order events arrived.
//
//   std::error_code ec;
//   auto mc = KTMediaController::mediaController(&ec);   // null, with ec, when discovery cannot start
//   center.addObserver(kKTMediaNotificationAppeared, nullptr, nullptr, ...);
//   auto sda1 = mc->mediaWithBSDName("sda1");
//
// Threads:
// - "kt.dm.diskeventmonitor" (the kernel keeps 15 bytes of a thread name:
//   "kt.dm.diskevent"): runs the session's callbacks on its run loop. They
//   only gather (the registry properties of a disk that appeared, the names
//   of disks that went) and queue work; nothing there touches a media.
// - the serial queue "kt.dm.diskeventprocessor": every change of the media
//   table (appearance batches, removal batches, mount-state records, volume
//   renames, the initial-discovery notice), in arrival order.
// - the shared queues of default and low priority: backing-store discovery
//   and volume probes of the media of a batch (hooks below).
// Notifications reach observers on the main run loop (KTPostMediaNotification).
//
// Batches: disks that appear one after another (the disks present at start,
// a disk with its partitions) travel as one appearance batch; disks that go
// as one removal batch. A batch ends when an event of another kind arrives
// or when the monitor thread has nothing more queued.
//
// The controller is published only once it is fully built and its event
// source runs; a source that cannot be opened is the caller's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "media/media.h"
#include "media/media_provider.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/value.h"
#include "platform/diskarbitration/request_client.h"
#include "platform/iokit/content.h"

// The optional delegate (the agent sets its application controller). Both
// members have defaults that answer as when the delegate does not answer.
class KTVolumeGroupTable;

class KTMediaControllerDelegate {
public:
    virtual ~KTMediaControllerDelegate() = default;
    // Whether media may be mounted: asked by mount approval.
    virtual bool allowMediaToMount(const KTMediaRef& /*media*/) { return true; }
    // Whether the drive-health poll should run now.
    virtual bool shouldProbeSMARTStatus() const { return true; }
};

// Work of facilities outside discovery that discovery calls at fixed points
// (volume groups, backing stores, volume probes, private mounts, exclusive
// claims, pending mount requests). An unset hook does nothing (the probe
// and the volume-group hooks excepted): those facilities are not part of
// the controller yet.
struct KTMediaControllerHooks {
    // On the processor, for the media of each entry of an appearance batch,
    // once the whole batch is in the table. Unset: the controller's own
    // volume groups (volumeGroups()).
    std::function<void(const KTMediaRef&)> discoverVolumeGroup;
    // On the shared default-priority queue, for each media of a batch.
    std::function<void(const KTMediaRef&)> discoverBackingStore;
    // On the shared low-priority queue, one media after the other in BSD
    // name text order: at once, or 0.5 s later when the batch refreshed a
    // media that existed already. Unset: the media's own probe
    // (KTMedia::probe, which runs vlprobe).
    std::function<void(const KTMediaRef&)> probe;
    // On the processor: a disk with a volume path appeared, or went; the
    // disk's description.
    std::function<void(const KTMediaRef&, const ns::Dict& description)> setPrivateWithDisk;
    // On the processor, while a media leaves the table: its volume groups
    // and pending requests are dropped, then its exclusive claim is given
    // up before "KTMediaNotificationDisappeared" is posted.
    // Unset removeAPFSVolumeGroups: the controller's own volume groups.
    std::function<void(const KTMediaRef&)> removeAPFSVolumeGroups;
    std::function<void(const KTMediaRef&)> removePending;
    std::function<void(const KTMediaRef&)> releaseExclusiveClaim;
};

struct KTMediaControllerOptions {
    std::string sysfsRoot = "/sys";
    std::string mountinfo = "/proc/self/mountinfo";
    // The kernel command line: a single-user (rescue) boot follows disks
    // without their mount and volume-name changes.
    std::string cmdline = "/proc/cmdline";
    // The kernel's list of swap areas in use (a volume that holds one
    // cannot be unmounted).
    std::string swaps = volumes::default_swaps;
    iokit::content_probe probe;  // none: libblkid on /dev/<name>
    // Stand-ins for the kernel's event sources (see diskarb::session_options);
    // -1 opens the kernel's.
    int ueventFd = -1;
    int mountChangeFd = -1;
    // What the probe delay is measured on; none: the process default.
    std::shared_ptr<ns::Clock> clock;
    KTMediaControllerHooks hooks;
    // Whether volume groups are formed from the first discovery on (the
    // applications want them; tools that list disks one by one do not).
    bool useVolumeGroups = false;
    // Where mount, unmount, eject, rename and claim requests go; none: the
    // process has no disk-request service (a single-user boot), so mounts and
    // unmounts answer ENOTSUP, renames fail and claims are granted at once.
    std::shared_ptr<diskarb::request_client> requests;
    // How long a mount may stay unanswered before it is reported failed.
    std::chrono::seconds mountTimeout{30};
    // Asks for the passphrase of an encrypted volume that is to be mounted;
    // the answer (none: the user cancelled) may come later, on any thread.
    // None set: encrypted volumes are not mounted (ENOTSUP).
    std::function<void(const KTMediaRef&, std::function<void(std::optional<diskarb::secret>)>)> passphraseFor;
    // Reads the S.M.A.R.T. status of a whole disk by its kernel name; none:
    // the S.M.A.R.T. service (dmservice), waited for at most
    // smartQueryTimeLimit.
    std::function<std::int32_t(const std::string& bsdName)> smartQuery;
    std::chrono::milliseconds smartQueryTimeLimit{std::chrono::seconds(90)};
    // The bundle that holds the disk model's resources (drive icons, texts);
    // none: the bundle of the running program.
    std::shared_ptr<ns::Bundle> bundle;
};

class KTMediaController final : public KTMediaProvider, public std::enable_shared_from_this<KTMediaController> {
public:
    // --- the process's controller ------------------------------------------------
    // The singleton, built and started on the first call (from any thread;
    // a concurrent first call waits and answers the same object). When its
    // event source cannot be started there is none: null, the error in
    // *error, and the next call tries again.
    static std::shared_ptr<KTMediaController> mediaController(std::error_code* error = nullptr);
    // The provider that answers media queries: the controller (volume groups
    // are not formed yet).
    static std::shared_ptr<KTMediaProvider> mediaProvider(std::error_code* error = nullptr);
    // The options of the singleton; false, changing nothing, once it exists.
    static bool setSharedOptions(KTMediaControllerOptions options);

    // A controller of its own (tests, tools): built and started, or null with
    // ec. The process's notification poster asks its table, from then on,
    // whether a media is still there. It stops following events when the
    // last reference goes.
    static std::shared_ptr<KTMediaController> create(KTMediaControllerOptions options, std::error_code& ec);

    ~KTMediaController() override;
    KTMediaController(const KTMediaController&) = delete;
    KTMediaController& operator=(const KTMediaController&) = delete;

    // --- queries (any thread) ------------------------------------------------------
    KTMediaList media() const override;
    KTMediaRef mediaWithBSDName(std::string_view bsdName) const override;
    KTMediaRef mediaMountedAtPath(std::string_view path) const override;
    std::size_t mediaCount() const;
    KTMediaList rootMedia() const;
    KTMediaList mediaWithFSType(std::int32_t fsType) const;
    KTMediaList mediaWithIOTransportBus(std::uint32_t bus) const;
    const std::shared_ptr<KTMediaTable>& table() const { return table_; }
    std::string diagnosticInformation() const;
    // Writes diagnosticInformation into the application's log at the info
    // level.
    void dumpState() const;

    // The identifier of the bundle of the disk model's resources, fixed when
    // the controller is made; empty when that bundle has none.
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    // The path of the resource of that file name (with its extension) in
    // that bundle; none when there is no such resource, or when the bundle
    // cannot be found (traced).
    std::optional<std::string> pathForResource(std::string_view fileName) const;

    // The properties of the registry entry that counts the media's I/O: the
    // nearest driver entry above it.
    std::optional<ns::Dict> statisticsProviderProperties(std::string_view bsdName) const override;

    // Calls block with each media (all of them when media is none) and each
    // registry entry of class className that lies below it, nearest first,
    // without descending into another media; with the entries above a media
    // for enumerateParentsOfMedia. The walk ends when block answers false.
    using ServiceBlock = std::function<bool(const KTMediaRef&, const KTMediaServiceEntry&)>;
    void enumerateMedia(const std::optional<KTMediaList>& media, std::string_view className,
                        const ServiceBlock& block) const;
    void enumerateParentsOfMedia(const KTMediaRef& media, const ServiceBlock& block) const;

    // The registry entry of a media and the entries above it; none when the
    // registry no longer has it.
    std::optional<KTMediaServicePath> servicePath(std::string_view bsdName) const;

    // --- delegate -------------------------------------------------------------------
    std::shared_ptr<KTMediaControllerDelegate> delegate() const;
    void setDelegate(std::shared_ptr<KTMediaControllerDelegate> delegate);

    // --- mount approval ---------------------------------------------------------------
    // Linux lets any program with the right to mount do so; nothing asks
    // another program first. So there is no approval session: this answers
    // ENOTSUP, and approveMount is never called by the system.
    static std::error_code mountApprovalSupport() { return std::make_error_code(std::errc::not_supported); }
    // The decision an approval would take: a name without text is allowed;
    // a name whose count in the denied-mount set, or its whole disk's, is 1
    // or more is refused; otherwise allowMount decides.
    bool approveMount(std::string_view bsdName);
    // The delegate's answer for the media of the name (a new media of that
    // name when the table has none); yes without a delegate.
    bool allowMount(std::string_view bsdName);

    // --- event work (on the processor queue) ------------------------------------------
    void updateMedia(const std::vector<ns::Dict>& batch);
    void removeMedia(const std::vector<ns::Dict>& batch);
    void removeDevice(const std::string& bsdName);
    // Makes the media of a registry entry, enters it in the table and posts
    // "KTMediaNotificationAppeared"; null when it cannot be made.
    KTMediaRef createMediaWithService(const KTMediaServicePath& path, const ns::Dict& properties);
    // Records every mount of a table media found in the mount table, and
    // the unmount of every media recorded mounted that the table no longer
    // shows.
    void updateMountStatus();
    // Records the unmount of the volume of the name; false when the table
    // holds no such media or it was not mounted.
    bool volumeDidUnmount(const std::string& bsdName);
    // The volume of the name has a new name: "KTMediaNotificationRenamed".
    void nameOfDevice(const std::string& bsdName, const std::string& newName);

    bool singleUserBoot() const;

    // --- disk requests (media_requests.cpp) ----------------------------------------------
    // Mount options: 0x1 read-only, 0x2 private (not browsable).
    static constexpr std::uint64_t kMountReadOnly = 0x1;
    static constexpr std::uint64_t kMountPrivate = 0x2;
    // Each request answers at once: 0 handed on (the outcome comes as a
    // notification: "KTMediaNotificationMounted"/"Unmounted" or
    // "KTMediaNotificationOpFailure"), ENOENT no such disk, EINVAL nothing to
    // unmount, EINPROGRESS a request for the media is pending, ENOTSUP no
    // request service (or an encrypted volume without a UUID).
    int mount(const KTMediaRef& media, const std::optional<std::string>& path, std::uint64_t options);
    // With eject (of an ejectable media) the request is for the whole disk:
    // every volume on it is unmounted, then the disk is ejected.
    int unmount(const KTMediaRef& media, bool force, bool eject);
    // False when no request can be made; the outcome comes as
    // "KTMediaNotificationRenamed" or a failure.
    bool renameMedia(const KTMediaRef& media, const std::string& name);
    // The answer comes as "KTMediaNotificationClaimRequestDidComplete" with
    // the status under "ExtMediaKeyOpFailureError".
    void claimMedia(const KTMediaRef& media);
    void claimDidCompleteWithDevice(const std::string& bsdName, std::int32_t status);
    // Whether this process would give its claim up: yes unless it holds one.
    bool releaseClaimForDevice(const std::string& bsdName);
    void releaseClaimOnMedia(const KTMediaRef& media);
    // Another process gave its claim of the disk up: the disk and its
    // children are probed again (low priority, in name order).
    void claimWasReleased(const std::string& bsdName);
    // Takes the media out of both pending lists.
    void removePending(const KTMediaRef& media);
    bool isPendingMount(const std::string& bsdName) const;
    bool isPendingUnmount(const std::string& bsdName) const;
    // Every pending request ends with a failure report (the request service
    // went away: its answers will never come).
    void failAllPending(std::uint32_t status);

    // --- backing stores (backing_store.cpp) ---------------------------------------------------
    // Finds and keeps the physical media behind a logical one (dm and md
    // devices through their members, a loop device through its backing
    // file's volume; a device holding an APFS container rests on itself and
    // names itself the container it backs); true when a store was kept now.
    // Nothing is kept while any media on the way is missing from the table.
    // Then runs the card-reader and iPod discoveries; unless a store was
    // kept before and neither ran, posts "KTMediaNotificationUpdatedInfo"
    // and marks a root volume whose device this process may not read
    // restricted with all it rests on. Runs for each media of a batch
    // unless the hooks name another search.
    bool discoverBackingStore(const KTMediaRef& media);
    // Once per internal whole disk: when an entry above it describes a
    // memory card ("Card Characteristics"), the disk and its children get
    // the transport of an internal card reader (Secure Digital). False when
    // it does not run.
    bool performCardReaderDiscovery(const KTMediaRef& media);
    // Once per external whole disk: the nearest entry above it with a USB
    // product name marks the disk an iPod when that name is "iPod" (any
    // case). False when it does not run.
    bool performiPodDiscovery(const KTMediaRef& media);

    // --- S.M.A.R.T. status (media_smart.cpp) -----------------------------------------------
    // Status codes: -8999 a query of the device runs already, -2 not
    // supported, -1 the query failed, 0 verified, 1..25 (the service's).
    static constexpr std::int32_t kSMARTQueryRunning = -8999;
    // The status of the media's device, asked of the S.M.A.R.T. service now;
    // blocks until it answers (or its time limit passes: -1). A disk that
    // answers -2 is marked not S.M.A.R.T.-capable.
    std::int32_t SMARTStatusForMedia(const KTMediaRef& media);
    // The registry entry, at or above the media's, that keeps the disk's
    // S.M.A.R.T. data; none when the registry names none.
    std::optional<KTMediaServiceEntry> copySMARTIOService(const KTMediaRef& media) const;
    // {"KTMediaKeySMARTStatus", "KTMediaKeySMARTStatusSeverity",
    //  "KTMediaKeySMARTStatusSeverityDescription", "KTMediaKeySMARTStatusDescription"
    //  (absent for a code without text)}.
    static ns::Dict SMARTStatusDescription(std::int32_t status);
    // The media's status stored after asking now (-8999 answers 1 and
    // stores nothing); asked only when the poll interval has passed since
    // the last reading (else -8999); the whole disk's status for a partition.
    std::int32_t SMART(const KTMediaRef& media);
    std::int32_t conditionalSMART(const KTMediaRef& media);
    std::int32_t SMARTStatus(const KTMediaRef& media);
    // Polls every S.M.A.R.T.-capable whole disk once per interval and posts
    // "KTMediaNotificationSMARTStatus" for a status that needs attention
    // (flag 0x1: for "verified" too). False for interval 0 or while polling.
    // Stopping wakes the polling thread and waits for its end, so polling can
    // be started again at once.
    bool monitorSMARTStatusWithPollInterval(std::uint64_t milliseconds, std::uint32_t flags);
    void monitorSMARTStatusStop();
    bool SMARTMonitorActive() const;

    // Returns once every event already handed to the processor queue has
    // been worked on (not those the session has not delivered yet).
    void waitForProcessor();

    // The process's volume groups (volume_group.h), formed once they are
    // in use (setInUse): the volumes of each appearance batch join their
    // groups after the whole batch is in the table, and a volume that goes
    // leaves its group. Unset hooks of that name use this table.
    std::shared_ptr<KTVolumeGroupTable> volumeGroups() const { return volumeGroups_; }

    struct Engine;  // the event machinery (media_controller.cpp)
    explicit KTMediaController(KTMediaControllerOptions options);  // use create()

private:
    std::error_code start();
    void stop();
    bool findBackingStore(const KTMediaRef& media);

    KTMediaControllerOptions options_;
    std::shared_ptr<ns::Bundle> bundle_;
    std::string bundleIdentifier_;
    std::shared_ptr<KTMediaTable> table_;
    std::shared_ptr<KTVolumeGroupTable> volumeGroups_;
    mutable std::shared_mutex delegateLock_;
    std::shared_ptr<KTMediaControllerDelegate> delegate_;
    std::unique_ptr<Engine> engine_;

    struct SMARTMonitor;
    static std::shared_ptr<SMARTMonitor> makeSMARTMonitor();
    // Made with the controller and never replaced: read by the processor
    // (disks that appear wake the polling) while callers start and stop it.
    const std::shared_ptr<SMARTMonitor> smart_;
    std::int64_t nowSeconds() const;
    void wakeSMARTMonitor(const KTMediaRef& appeared);

    // Pending mounts and unmounts by BSD name; a media is in one at most.
    mutable std::shared_mutex pendingLock_;
    std::vector<std::string> pendingMounts_;
    std::vector<std::string> pendingUnmounts_;
    int diskArbMount(const KTMediaRef& media, const std::optional<std::string>& path, std::uint64_t options);
    int diskArbUnmount(const KTMediaRef& media, std::uint32_t flags, bool eject);
    void mountDidTimeOut(const std::string& bsdName);
    int unlockMount(const KTMediaRef& media, std::uint64_t options);
    void handleUnlockMount(const std::string& bsdName, std::uint64_t options, const diskarb::dissent& d,
                           const std::string& unlocked);
    void recordUnmountOfTree(const std::string& bsdName);
    // Whether the mount table shows the volume of a kernel name mounted now
    // (whether or not the media table knows it yet).
    bool isMountedNow(const std::string& bsdName) const;
    // Work on the processor queue, in order with the disk events.
    void queueOnProcessor(std::function<void()> work);
    // Work on the monitor thread's run loop after a delay of its clock.
    void afterDelay(std::chrono::nanoseconds delay, std::function<void()> work);
};

// Operation codes of failure reports.
inline constexpr std::int32_t kKTDiskArbOpEject = 1;
inline constexpr std::int32_t kKTDiskArbOpUnmount = 2;
inline constexpr std::int32_t kKTDiskArbOpEjectNoCaller = 3;
inline constexpr std::int32_t kKTDiskArbOpChangeRequest = 4;
inline constexpr std::int32_t kKTDiskArbOpMount = 5;
inline constexpr std::int32_t kKTDiskArbOpRename = 6;

// A refused request of the media of bsdName: takes it out of the pending
// lists and posts "KTMediaNotificationOpFailure" with the operation's texts,
// and with the refusing side's own reason (kExtMediaKeyOpFailureReason)
// when it gave one. Nothing for a name the controller does not know, nor
// for a mount failure of a media that is mounted by now. Any thread.
void KTReportDiskArbFailure(const std::shared_ptr<KTMediaController>& controller, const std::string& bsdName,
                            std::int32_t operation, std::uint32_t status, const std::string& reason = {});
