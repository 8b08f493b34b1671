// The media controller's disk requests: mount, unmount and eject, rename,
// exclusive claims, and the pending lists and failure reports that follow
// their outcome.
//
// A request is accepted only when neither a mount nor an unmount of the same
// media is pending; the test and the insertion are one exclusive section, so
// two racing requests cannot both be accepted. Completions arrive on the
// request client's thread: failures are reported from there, successes are
// queued on the processor so that they are ordered with the disk events.
#include "media/media_controller.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "media/media_notifications.h"
#include "media/media_trace.h"
#include "media/name_tables.h"

namespace {

// For the pending lists the caller must hold pendingLock_, at least shared.
bool contains(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

// A name that is not in the list is no error, which lets removePending() clear both lists without
// knowing which one holds the name.
void erase(std::vector<std::string>& list, const std::string& name)
{
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
}

// The first whole disk at or above a media.
KTMediaRef wholeDiskOf(const KTMediaRef& media)
{
    for (auto m = media->parent(); m; m = m->parent())
        if (m->isWholeDisk())
            return m;
    // With no whole disk above, the media stands for itself: sda1 gives sda, and sda without a
    // parent gives sda.
    return media;
}

}  // namespace

// Ends the request and tells the listeners why. Without a controller, or for a name the table no
// longer holds, it does nothing, so the pending entry then stays; failAllPending() clears such
// entries itself.
void KTReportDiskArbFailure(const std::shared_ptr<KTMediaController>& controller, const std::string& bsdName,
                            std::int32_t operation, std::uint32_t status, const std::string& reason)
{
    if (!controller)
        return;
    KTMediaRef media = controller->mediaWithBSDName(bsdName);
    if (!media)
        return;
    // Comes before the switch so that the request ends even when the mount case below returns
    // without a report. It takes pendingLock_, so callers must not hold that lock.
    controller->removePending(media);
    const ns::Dict& strings = KTDiskArbitrationStrings();
    const char* entry = kDAUnknownStringsKey;
    const char* failureId = "";
    bool withMessage = false;
    switch (operation) {
    case kKTDiskArbOpEject:
    case kKTDiskArbOpEjectNoCaller:
        entry = kDAEjectStringsKey;
        // A failed eject is reported under the same ID as a failed unmount, but with its own texts
        // and no message.
        failureId = kKTMediaNotificationUnmounted;
        break;
    case kKTDiskArbOpUnmount:
        entry = kKTMediaNotificationUnmounted;
        failureId = kKTMediaNotificationUnmounted;
        withMessage = true;
        break;
    case kKTDiskArbOpChangeRequest:
        entry = kDAChangeRequestStringsKey;
        break;
    case kKTDiskArbOpMount:
        // A mount refused late, when the volume is mounted after all, is no failure.
        if (media->isMounted())
            return;
        entry = kKTMediaNotificationMounted;
        failureId = kKTMediaNotificationMounted;
        withMessage = true;
        break;
    case kKTDiskArbOpRename:
        entry = kKTMediaNotificationRenamed;
        failureId = kKTMediaNotificationRenamed;
        break;
    default:
        break;
    }
    // Missing texts give empty strings, so the report goes out in any case.
    const ns::Dict texts = strings.dict(entry).value_or(ns::Dict{});
    // The status is stored as a signed number: 0xFFFFFFFF becomes -1, while ETIMEDOUT stays
    // positive.
    ns::Dict info{
        {kExtMediaKeyOpFailureID, std::string(failureId)},
        {kExtMediaKeyOpFailureType, texts.string(kDAOpTitleKey).value_or("")},
        {kExtMediaKeyOpFailureBSDName, bsdName},
        {kExtMediaKeyOpFailureError, static_cast<std::int64_t>(static_cast<std::int32_t>(status))},
        {kExtMediaKeyOpFailureErrorString, KTDiskArbitrationStatusText(status)},
    };
    if (withMessage)
        info.set(kExtMediaKeyOpFailureMsgString, texts.string(kDAOpMessageKey).value_or(""));
    if (!reason.empty())
        info.set(kExtMediaKeyOpFailureReason, reason);
    KTPostMediaNotification(kKTMediaNotificationOpFailure, media, std::move(info));
    KTMediaTrace(2, "DiskArb failure for device '%s', with type %d and status 0x%X", bsdName, operation, status);
}

// --- mount ------------------------------------------------------------------------------

int KTMediaController::mount(const KTMediaRef& media, const std::optional<std::string>& path, std::uint64_t options)
{
    // An answer of 0 means that the request was accepted, not that the volume is mounted; the
    // outcome follows through notifications. Any other answer is a refusal on the spot, for which
    // only the pending entry is taken back.
    if (!media)
        return ENOENT;
    const std::string name = media->bsdName();
    {
        std::unique_lock lock(pendingLock_);
        if (contains(pendingMounts_, name) || contains(pendingUnmounts_, name)) {
            // Released first so that the trace is written without the lock.
            lock.unlock();
            KTMediaTrace(6, "Can't mount '%@'. Operation is already in progress.", name);
            return EINPROGRESS;
        }
        // Entered before the request goes out, so that a completion that comes at once finds the
        // entry to remove.
        pendingMounts_.push_back(name);
    }
    int result = 0;
    if (media->isEncrypted()) {
        result = unlockMount(media, options);
    } else if (options_.requests) {
        result = diskArbMount(media, path, options);
    } else {
        result = ENOTSUP;
    }
    if (result != 0) {
        std::unique_lock lock(pendingLock_);
        erase(pendingMounts_, name);
        return result;
    }
    // An unlock may wait for the user: no time-out for it.
    if (media->isEncrypted())
        return 0;
    // The delayed call holds only a weak reference and a name, so it neither keeps the controller
    // alive nor holds on to a media that has left the table.
    std::weak_ptr<KTMediaController> weak = weak_from_this();
    afterDelay(options_.mountTimeout, [weak, name] {
        if (auto self = weak.lock())
            self->mountDidTimeOut(name);
    });
    return 0;
}

// Expects options_.requests to be set; mount() tests it. The will-mount notification is posted
// only for a name the client knows, and before the request is sent.
int KTMediaController::diskArbMount(const KTMediaRef& media, const std::optional<std::string>& path,
                                    std::uint64_t options)
{
    const std::string name = media->bsdName();
    if (!options_.requests->knows(name))
        return ENOENT;
    KTPostMediaNotification(kKTMediaNotificationApplicationWillMount, media);
    std::vector<std::string> args;
    if (options & kMountPrivate)
        args.emplace_back("nobrowse");
    if (options & kMountReadOnly)
        args.emplace_back("rdonly");
    std::weak_ptr<KTMediaController> weak = weak_from_this();
    options_.requests->mount(name, path, args, [weak, name](const diskarb::dissent& d) {
        auto self = weak.lock();
        if (!self)
            return;
        // This runs on the client's thread. Failures are reported right here, while a success only
        // queues a new reading of the mount table on the processor.
        if (d.status != 0) {
            KTReportDiskArbFailure(self, name, kKTDiskArbOpMount, d.status, d.text);
            return;
        }
        self->queueOnProcessor([weak] {
            if (auto s = weak.lock())
                s->updateMountStatus();
        });
    });
    return 0;
}

// Works in two steps that may each take long: the passphrase is asked for, then the client unlocks
// the volume. Both outcomes go to handleUnlockMount(). An answer of ENOTSUP means nothing was
// asked, and mount() then removes the pending entry.
int KTMediaController::unlockMount(const KTMediaRef& media, std::uint64_t options)
{
    const std::string name = media->bsdName();
    // Without a UUID there is nothing to unlock by.
    if (media->uuidString().empty()) {
        KTMediaTrace(2, "Unlock volume: %@ does not have a UUID", name);
        return ENOTSUP;
    }
    if (!options_.requests || !options_.passphraseFor)
        return ENOTSUP;
    std::weak_ptr<KTMediaController> weak = weak_from_this();
    auto requests = options_.requests;
    options_.passphraseFor(media, [weak, requests, name, options](std::optional<diskarb::secret> passphrase) {
        auto self = weak.lock();
        if (!self)
            return;
        // No passphrase is handled as a cancelled unlock, so it takes the same way out as a
        // cancellation reported by the client.
        if (!passphrase) {
            self->handleUnlockMount(name, options, diskarb::dissent{diskarb::unix_status(ECANCELED), {}}, {});
            return;
        }
        requests->unlock(name, std::move(*passphrase),
                         [weak, name, options](const diskarb::dissent& d, const std::string& unlocked) {
                             if (auto s = weak.lock())
                                 s->handleUnlockMount(name, options, d, unlocked);
                         });
    });
    return 0;
}

// Three outcomes: a cancellation ends the request quietly, a failure is reported on the encrypted
// volume, and a success leads to a mount of the unlocked volume if nothing else has mounted it.
void KTMediaController::handleUnlockMount(const std::string& bsdName, std::uint64_t options, const diskarb::dissent& d,
                                          const std::string& unlocked)
{
    auto self = shared_from_this();
    // Only the pending entry is removed; no failure notification is posted for a cancellation.
    if (d.status == diskarb::unix_status(ECANCELED)) {
        KTMediaTrace(5, "Unlock volume %@ canceled", bsdName);
        if (auto media = mediaWithBSDName(bsdName))
            removePending(media);
        return;
    }
    if (d.status != 0) {
        // Turns the wrapped errno values into disk arbitration statuses, so that the report
        // carries a fitting text. EPERM becomes kNotPermittedStatus, for example, and a value not
        // listed here becomes kErrorStatus.
        const std::uint32_t status = d.status == diskarb::unix_status(EPERM)    ? diskarb::kNotPermittedStatus
                                     : d.status == diskarb::unix_status(EINVAL) ? diskarb::kBadArgumentStatus
                                     : d.status == diskarb::unix_status(EACCES) ? diskarb::kNotPrivilegedStatus
                                                                                : diskarb::kErrorStatus;
        KTReportDiskArbFailure(self, bsdName, kKTDiskArbOpMount, status, d.text);
        return;
    }
    // Unlocked: the file system is on the unlocked volume (the encrypted one
    // itself is never mounted). The request for the encrypted volume ends
    // here; a refused mount is reported on it.
    if (auto media = mediaWithBSDName(bsdName))
        removePending(media);
    // A success that names no unlocked volume leaves nothing to mount, so it is reported as a
    // failure. The entry is already gone by then, and removing it again does no harm.
    if (unlocked.empty()) {
        KTReportDiskArbFailure(self, bsdName, kKTDiskArbOpMount, diskarb::kErrorStatus);
        return;
    }
    // In order with the disk events: the mount table is read again first,
    // and only an unlocked volume that nothing has mounted by then (a
    // desktop may mount one as soon as it appears) is mounted here.
    std::weak_ptr<KTMediaController> weak = self;
    queueOnProcessor([weak, bsdName, unlocked, options] {
        auto s = weak.lock();
        if (!s)
            return;
        s->updateMountStatus();
        if (s->isMountedNow(unlocked))
            return;
        KTMediaTrace(3, "Unlock volume %@ succeeded but it is not mounted. Trying a normal mount.", bsdName);
        std::vector<std::string> args;
        if (options & kMountPrivate)
            args.emplace_back("nobrowse");
        if (options & kMountReadOnly)
            args.emplace_back("rdonly");
        // Goes straight to the client instead of through mount(), so this second step has no
        // pending entry and no time-out. The mount is asked for under the unlocked name, but a
        // failure is reported under the encrypted one, which is the media the caller asked for.
        s->options_.requests->mount(unlocked, std::nullopt, args, [weak, bsdName](const diskarb::dissent& m) {
            auto c = weak.lock();
            if (!c)
                return;
            if (m.status != 0) {
                KTReportDiskArbFailure(c, bsdName, kKTDiskArbOpMount, m.status, m.text);
                return;
            }
            c->queueOnProcessor([weak] {
                if (auto d = weak.lock())
                    d->updateMountStatus();
            });
        });
    });
}

// The delayed call is not cancelled when a mount ends, so it comes for successful mounts too.
void KTMediaController::mountDidTimeOut(const std::string& bsdName)
{
    // A name that is no longer pending belongs to a request that has ended, and there is nothing
    // to report.
    if (!isPendingMount(bsdName))
        return;
    // ETIMEDOUT as it is, not wrapped: its status text is "Device not ready".
    KTReportDiskArbFailure(shared_from_this(), bsdName, kKTDiskArbOpMount, ETIMEDOUT);
}

// --- unmount and eject ------------------------------------------------------------------

int KTMediaController::unmount(const KTMediaRef& media, bool force, bool eject)
{
    // As with mount(), 0 means accepted. Asking to eject a media that is not ejectable is treated
    // as a plain unmount.
    if (!media)
        return ENOENT;
    std::uint32_t flags = force ? diskarb::kUnmountForce : 0;
    const bool ejecting = eject && media->isEjectable();
    KTMediaRef target = media;
    // An eject acts on the whole disk: for sda1 the target becomes sda, and both the pending test
    // and the pending entry below use that name.
    if (ejecting) {
        target = wholeDiskOf(media);
        flags |= diskarb::kUnmountWhole;
    }
    const std::string name = target->bsdName();
    {
        std::unique_lock lock(pendingLock_);
        if (contains(pendingMounts_, name) || contains(pendingUnmounts_, name)) {
            lock.unlock();
            KTMediaTrace(6, "Can't unmount '%@'. Operation is already in progress.", name);
            return EINPROGRESS;
        }
        pendingUnmounts_.push_back(name);
    }
    // For a refusal on the spot no report is posted; the caller gets the error and the entry is
    // taken back.
    const int result = options_.requests ? diskArbUnmount(target, flags, ejecting) : ENOTSUP;
    if (result != 0)
        removePending(target);
    return result;
}

// Expects options_.requests to be set; unmount() tests it. With something mounted it unmounts and
// then, if asked, ejects; with nothing mounted it ejects at once.
int KTMediaController::diskArbUnmount(const KTMediaRef& media, std::uint32_t flags, bool eject)
{
    const std::string name = media->bsdName();
    if (!options_.requests->knows(name))
        return ENOENT;
    // Something to unmount: the media itself, or (for a whole-disk request)
    // any volume below it, however deep.
    std::function<bool(const KTMediaRef&)> anyMounted = [&](const KTMediaRef& m) {
        if (m->isMounted())
            return true;
        if (!(flags & diskarb::kUnmountWhole) && m != media)
            return false;
        const auto children = m->children();
        // The function calls itself through a std::function captured by reference. That holds
        // because it is used only inside this call and is not handed to a completion.
        return std::any_of(children.begin(), children.end(), anyMounted);
    };
    const bool ejectNow = eject && media->isEjectable();
    std::weak_ptr<KTMediaController> weak = weak_from_this();
    // Shared by both routes to an eject, the one that follows an unmount and the direct one.
    auto ejectDone = [weak, name](const diskarb::dissent& d) {
        auto self = weak.lock();
        if (!self)
            return;
        if (d.status != 0) {
            KTReportDiskArbFailure(self, name, kKTDiskArbOpEject, d.status, d.text);
            return;
        }
        // The disk and every volume on it are gone or going; their removal
        // comes as disk events. Until then the request is done.
        self->queueOnProcessor([weak, name] {
            if (auto s = weak.lock()) {
                // After a direct eject the unmount entry is still there; volumeDidUnmount() clears
                // it and answers true. After an unmount, recordUnmountOfTree() may have cleared it
                // already, and removePending() then finds nothing to erase.
                if (!s->volumeDidUnmount(name))
                    if (auto m = s->mediaWithBSDName(name))
                        s->removePending(m);
            }
        });
    };
    if (anyMounted(media)) {
        // Goes out before the request, while the volume is still mounted.
        KTPostMediaNotificationAndWait(kKTMediaNotificationApplicationWillUnmount, media);
        auto requests = options_.requests;
        requests->unmount(name, flags, [weak, name, ejectNow, requests, ejectDone](const diskarb::dissent& d) {
            auto self = weak.lock();
            if (!self)
                return;
            // A failed unmount ends the whole request: the report clears the entry and the eject
            // below is not sent.
            if (d.status != 0) {
                KTReportDiskArbFailure(self, name, kKTDiskArbOpUnmount, d.status, d.text);
                return;
            }
            self->queueOnProcessor([weak, name] {
                if (auto s = weak.lock())
                    s->recordUnmountOfTree(name);
            });
            // Sent from the unmount's completion, because the disk can go only once its volumes
            // are unmounted. The record queued above may not have run yet.
            if (ejectNow)
                requests->eject(name, ejectDone);
        });
        return 0;
    }
    if (ejectNow) {
        options_.requests->eject(name, ejectDone);
        return 0;
    }
    // Nothing is mounted and no eject applies, so there is nothing to do; unmount() passes this on
    // and removes the entry.
    return EINVAL;
}

void KTMediaController::recordUnmountOfTree(const std::string& bsdName)
{
    // The volumes below a whole disk are recorded unmounted as the mount
    // table changes (the disk-event session follows it); the request itself
    // ends here.
    volumeDidUnmount(bsdName);
    // volumeDidUnmount() clears only the unmount entry, whereas this clears an entry in either
    // list.
    if (auto media = mediaWithBSDName(bsdName))
        removePending(media);
}

// Answers true when the media was mounted or had an unmount pending, in which case it is now
// recorded as unmounted. Otherwise it only writes a trace and answers false, which ejectDone uses
// to decide whether to clear the entry itself.
bool KTMediaController::volumeDidUnmount(const std::string& bsdName)
{
    KTMediaRef media = mediaWithBSDName(bsdName);
    bool wasPending = false;
    {
        std::unique_lock lock(pendingLock_);
        // Test and erase share one exclusive section, so two reports of the same unmount cannot
        // both find the entry.
        if (media && (media->isMounted() || contains(pendingUnmounts_, bsdName))) {
            wasPending = true;
            erase(pendingUnmounts_, bsdName);
        }
    }
    if (wasPending) {
        // wasPending implies that media is not null. The media is changed after pendingLock_ is
        // released, so nothing called from here meets that lock held by this thread.
        media->setIsMounted(std::nullopt);
        return true;
    }
    if (media)
        KTMediaTrace(6, "Oops! Received unmount for a device that is already unmounted: '%@'", bsdName);
    else
        KTMediaTrace(6, "Oops! Received unmount for an unknown device: '%@'", bsdName);
    return false;
}

// --- rename -----------------------------------------------------------------------------

bool KTMediaController::renameMedia(const KTMediaRef& media, const std::string& name)
{
    // True means that the request was sent, not that the volume has its new name. False means that
    // there is no media, no client, or no such name at the client.
    if (!media || !options_.requests || !options_.requests->knows(media->bsdName()))
        return false;
    const std::string bsdName = media->bsdName();
    std::weak_ptr<KTMediaController> weak = weak_from_this();
    options_.requests->rename(bsdName, name, [weak, bsdName, name](const diskarb::dissent& d) {
        auto self = weak.lock();
        if (!self)
            return;
        if (d.status != 0) {
            KTReportDiskArbFailure(self, bsdName, kKTDiskArbOpRename, d.status, d.text);
            return;
        }
        // The new name is recorded only after the client reports success, and on the processor, in
        // order with the disk events.
        self->queueOnProcessor([weak, bsdName, name] {
            if (auto s = weak.lock())
                s->nameOfDevice(bsdName, name);
        });
    });
    return true;
}

// --- claims -----------------------------------------------------------------------------

void KTMediaController::claimMedia(const KTMediaRef& media)
{
    if (!media)
        return;
    const std::string name = media->bsdName();
    std::weak_ptr<KTMediaController> weak = weak_from_this();
    // The three ways a claim can end all go through this, so a listener gets the same notification
    // whichever one it was.
    auto answer = [weak, name](std::uint32_t status) {
        if (auto self = weak.lock())
            self->claimDidCompleteWithDevice(name, static_cast<std::int32_t>(status));
    };
    // Without a client there is nobody to ask, so the claim is granted at once, on the calling
    // thread.
    if (!options_.requests) {
        answer(0);
        return;
    }
    if (!options_.requests->knows(name)) {
        answer(diskarb::kNotFoundStatus);
        return;
    }
    options_.requests->claim(name, [answer](const diskarb::dissent& d) { answer(d.status); });
}

// A granted and a denied claim both post the notification, told apart by the status in it (0 is
// granted). A media that left the table while the claim was under way gets neither the claim nor
// the notification.
void KTMediaController::claimDidCompleteWithDevice(const std::string& bsdName, std::int32_t status)
{
    KTMediaRef media = mediaWithBSDName(bsdName);
    if (!media)
        return;
    // Set before the notification goes out, so a listener that asks the media finds the claim in
    // place.
    if (status == 0)
        media->setClaimedExclusive(true);
    KTMediaTrace(6, "exclusive claim of '%@' %s", bsdName, status == 0 ? "granted" : "denied");
    KTPostMediaNotification(kKTMediaNotificationClaimRequestDidComplete, media,
                            ns::Dict{{kExtMediaKeyOpFailureError, static_cast<std::int64_t>(status)}});
}

// Changes nothing: it answers whether the claim may go. A claim held by this application is kept
// (false); a media without one, or an unknown name, gives true.
bool KTMediaController::releaseClaimForDevice(const std::string& bsdName)
{
    KTMediaRef media = mediaWithBSDName(bsdName);
    if (!media)
        return true;
    const bool held = media->claimedByApplication();
    KTMediaTrace(6, "exclusive claim of '%@' %s", bsdName, held ? "retained" : "released");
    return !held;
}

void KTMediaController::releaseClaimOnMedia(const KTMediaRef& media)
{
    if (!media)
        return;
    // Without a client the flag is simply cleared, with no notification.
    if (!options_.requests) {
        media->setClaimedExclusive(false);
        return;
    }
    if (!media->claimedByApplication())
        return;
    // Cleared before the client is told, so that releaseClaimForDevice(), if asked meanwhile,
    // answers true.
    media->setClaimedExclusive(false);
    KTMediaTrace(6, "exclusive claim of '%@' released (by self)", media->bsdName());
    options_.requests->unclaim(media->bsdName());
    KTPostMediaNotification(kKTMediaNotificationDidReleaseClaim, media);
}

// --- pending lists ----------------------------------------------------------------------

void KTMediaController::removePending(const KTMediaRef& media)
{
    if (!media)
        return;
    KTMediaTrace(6, "Attempting to remove %@ from pending states", media->bsdName());
    // One exclusive section covers both lists, so no other request sees the name gone from one and
    // still present in the other. The lock is not recursive: a caller that already holds it would
    // block here.
    std::unique_lock lock(pendingLock_);
    erase(pendingMounts_, media->bsdName());
    erase(pendingUnmounts_, media->bsdName());
}

// The answer can be out of date as soon as the lock is released. That is why mount() and unmount()
// do not rely on it and repeat the test under the exclusive lock.
bool KTMediaController::isPendingMount(const std::string& bsdName) const
{
    std::shared_lock lock(pendingLock_);
    return contains(pendingMounts_, bsdName);
}

bool KTMediaController::isPendingUnmount(const std::string& bsdName) const
{
    std::shared_lock lock(pendingLock_);
    return contains(pendingUnmounts_, bsdName);
}

// Reports every pending request as failed with the same status, mounts first.
void KTMediaController::failAllPending(std::uint32_t status)
{
    std::vector<std::string> mounts;
    std::vector<std::string> unmounts;
    {
        // The lists are copied because each report calls removePending(), which takes this lock
        // exclusively and changes the lists; looping over them directly would block or break the
        // loop.
        std::shared_lock lock(pendingLock_);
        mounts = pendingMounts_;
        unmounts = pendingUnmounts_;
    }
    auto self = shared_from_this();
    for (const auto& name : mounts)
        KTReportDiskArbFailure(self, name, kKTDiskArbOpMount, status);
    for (const auto& name : unmounts)
        KTReportDiskArbFailure(self, name, kKTDiskArbOpUnmount, status);
    // A name the table no longer holds is no report, but leaves no entry.
    std::unique_lock lock(pendingLock_);
    // Only the copied names are erased, so a request for another name accepted during the reports
    // keeps its entry.
    for (const auto& name : mounts)
        erase(pendingMounts_, name);
    for (const auto& name : unmounts)
        erase(pendingUnmounts_, name);
}
