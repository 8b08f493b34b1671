/*
 * Delivers media notifications on one run loop, whichever thread asks for them. A request wraps a
 * name, an object and optional info, and is queued to the loop, where postNotification sends it on
 * at once or, for info updates, holds it for a short delay so that equal ones merge. Just before
 * delivery, a request about a named media is checked against the media table. Requests made
 * through postUnfiltered skip both the delay and the check. The free functions at the end go
 * through one shared poster, which needs setTable before its table check can succeed.
 */
#include "media/media_notifications.h"

#include <future>
#include <mutex>

#include "media/media.h"
#include "media/media_provider.h"
#include "platform/foundation/main_queue.h"

// A null media sets no maker, so notification() then builds a notification without an object.
KTMediaNotificationObject::KTMediaNotificationObject(std::shared_ptr<KTMedia> media)
{
    if (!media)
        return;
    mediaName_ = media->bsdName();
    // The raw address serves only for comparison; the media captured by the maker below keeps it
    // from being reused while this object exists.
    identity_ = media.get();
    makeNotification_ = [media](std::string name, ns::Dict info) {
        return ns::Notification(std::move(name), media, std::move(info));
    };
}

KTMediaNotificationObject::KTMediaNotificationObject(std::string text)
{
    // The shared copy must be made before text is moved into text_ below.
    auto shared = std::make_shared<const std::string>(text);
    identity_ = shared.get();
    text_ = std::move(text);
    makeNotification_ = [shared](std::string name, ns::Dict info) {
        return ns::Notification(std::move(name), shared, std::move(info));
    };
}

ns::Notification KTMediaNotificationObject::notification(std::string name, ns::Dict userInfo) const
{
    if (!makeNotification_)
        return ns::Notification(std::move(name), std::move(userInfo));
    return makeNotification_(std::move(name), std::move(userInfo));
}

// The comparison goes from strongest key to weakest: BSD name, then text, then address. Two
// different KTMedia instances with the same BSD name are therefore equal, and a media never equals
// a text.
bool KTMediaNotificationObject::equals(const KTMediaNotificationObject& other) const
{
    if (empty() || other.empty())
        return empty() == other.empty();
    if (mediaName_ || other.mediaName_)
        return mediaName_ == other.mediaName_;
    if (text_ || other.text_)
        return text_ == other.text_;
    return identity_ == other.identity_;
}

bool KTMediaNotificationPoster::Request::equals(const Request& other) const
{
    // Missing info and an empty dictionary count as different here, although both are delivered as
    // an empty dictionary.
    return name == other.name && object.equals(other.object) && userInfo == other.userInfo;
}

std::shared_ptr<KTMediaNotificationPoster> KTMediaNotificationPoster::create(std::shared_ptr<ns::RunLoop> loop,
                                                                             ns::NotificationCenter& center,
                                                                             std::weak_ptr<KTMediaProvider> table)
{
    return std::make_shared<KTMediaNotificationPoster>(std::move(loop), center, std::move(table));
}

KTMediaNotificationPoster::KTMediaNotificationPoster(std::shared_ptr<ns::RunLoop> loop, ns::NotificationCenter& center,
                                                     std::weak_ptr<KTMediaProvider> table)
    : loop_(std::move(loop)), center_(center), table_(std::move(table))
{
}

// The loop can outlive the poster, so timers still waiting are cancelled and their updates are
// never delivered.
KTMediaNotificationPoster::~KTMediaNotificationPoster()
{
    for (Pending& p : pending_)
        p.timer->invalidate();
}

namespace {
std::mutex g_sharedMutex;

// The disk-event threads post through it until the process is gone, also
// while the exit handlers run: it is never destroyed.
std::shared_ptr<KTMediaNotificationPoster>& sharedSlot()
{
    static auto* slot = new std::shared_ptr<KTMediaNotificationPoster>;
    return *slot;
}
}  // namespace

std::shared_ptr<KTMediaNotificationPoster> KTMediaNotificationPoster::shared()
{
    // Held across the creation too, so that two first callers get the same poster.
    std::lock_guard guard(g_sharedMutex);
    auto& slot = sharedSlot();
    if (!slot)
        slot = create(ns::RunLoop::main(), ns::NotificationCenter::defaultCenter(), {});
    return slot;
}

void KTMediaNotificationPoster::setShared(std::shared_ptr<KTMediaNotificationPoster> poster)
{
    std::lock_guard guard(g_sharedMutex);
    sharedSlot() = std::move(poster);
}

void KTMediaNotificationPoster::setTable(std::weak_ptr<KTMediaProvider> table)
{
    // The table may be replaced from one thread while the loop's thread reads it in
    // postDelayedNotification.
    std::lock_guard guard(tableMutex_);
    table_ = std::move(table);
}

void KTMediaNotificationPoster::post(std::string name, KTMediaNotificationObject object,
                                     std::optional<ns::Dict> userInfo)
{
    Request request{std::move(name), std::move(object), std::move(userInfo)};
    // A queued block doesn't keep the poster alive; if the poster is gone, the request is dropped.
    // This relies on the poster being owned by a shared_ptr, as create() arranges: otherwise the
    // weak pointer is empty and nothing is posted.
    std::weak_ptr<KTMediaNotificationPoster> weak = weak_from_this();
    loop_->post([weak, request = std::move(request)]() mutable {
        if (auto self = weak.lock())
            self->postNotification(std::move(request));
    });
}

// Returns once the loop has handled or discarded the request. For an info update that means its
// timer is set, not that observers have been called.
void KTMediaNotificationPoster::postAndWait(std::string name, KTMediaNotificationObject object,
                                            std::optional<ns::Dict> userInfo)
{
    Request request{std::move(name), std::move(object), std::move(userInfo)};
    // Waiting on the loop's own thread would deadlock, since the block could never run; such calls
    // are handled in place.
    const bool onLoopThread =
        loop_->runsOnCurrentThread() || (ns::isMainThread() && loop_ == ns::RunLoop::main());
    if (onLoopThread) {
        postNotification(std::move(request));
        return;
    }
    // Released when the block has run, or when the loop destroys it unrun.
    struct Release {
        std::promise<void> done;
        ~Release() { done.set_value(); }
    };
    auto release = std::make_shared<Release>();
    // The future is taken before release moves into the block. No reference may stay behind in
    // this frame, or the promise would never be fulfilled and the wait would not end.
    auto handedOn = release->done.get_future();
    std::weak_ptr<KTMediaNotificationPoster> weak = weak_from_this();
    loop_->post([weak, request = std::move(request), release = std::move(release)]() mutable {
        if (auto self = weak.lock())
            self->postNotification(std::move(request));
    });
    handedOn.wait();
}

void KTMediaNotificationPoster::postUnfiltered(std::string name, KTMediaNotificationObject object, ns::Dict userInfo)
{
    std::weak_ptr<KTMediaNotificationPoster> weak = weak_from_this();
    loop_->post([weak, name = std::move(name), object = std::move(object), userInfo = std::move(userInfo)]() mutable {
        if (auto self = weak.lock())
            self->center_.post(object.notification(std::move(name), std::move(userInfo)));
    });
}

void KTMediaNotificationPoster::postNotification(Request request)
{
    if (request.name != kKTMediaNotificationUpdatedInfo) {
        postDelayedNotification(request);
        return;
    }
    // An equal update that is still waiting is replaced, which restarts the delay: three equal
    // updates in quick succession give one notification, a full delay after the third. Updates
    // with different info wait separately.
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->request.equals(request)) {
            it->timer->invalidate();
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    // The entry goes in without a timer because the timer's block needs its iterator. That
    // iterator must stay valid while other entries are added and erased.
    pending_.push_back(Pending{std::move(request), nullptr});
    auto entry = std::prev(pending_.end());
    std::weak_ptr<KTMediaNotificationPoster> weak = weak_from_this();
    // The entry's timer is invalidated before the entry is erased, so the
    // block never sees an erased entry.
    entry->timer = ns::performAfterDelay(*loop_, kCoalescingDelay, [weak, entry] {
        auto self = weak.lock();
        if (!self)
            return;
        // The request is moved out before the erase destroys it, and the entry is gone before
        // observers run, so an equal update they post starts a fresh delay.
        Request due = std::move(entry->request);
        self->pending_.erase(entry);
        self->postDelayedNotification(due);
    });
}

// The table is consulted at delivery time, so an update whose media vanished during the delay is
// dropped. Disappearance notices are exempt, as their media may already have left the table. With
// no table set, other notifications about a named media are dropped too.
void KTMediaNotificationPoster::postDelayedNotification(const Request& request)
{
    if (const auto& name = request.object.mediaName(); name && request.name != kKTMediaNotificationDisappeared) {
        std::shared_ptr<KTMediaProvider> table;
        {
            // The lock covers only the copy of the pointer, not the lookup or the observers' code.
            std::lock_guard guard(tableMutex_);
            table = table_.lock();
        }
        if (!table || !table->mediaWithBSDName(*name))
            return;
    }
    center_.post(request.object.notification(request.name, request.userInfo.value_or(ns::Dict{})));
}

void KTPostMediaNotification(std::string name, KTMediaNotificationObject object, std::optional<ns::Dict> userInfo)
{
    KTMediaNotificationPoster::shared()->post(std::move(name), std::move(object), std::move(userInfo));
}

void KTPostMediaNotificationAndWait(std::string name, KTMediaNotificationObject object,
                                    std::optional<ns::Dict> userInfo)
{
    // The temporary shared pointer keeps this poster alive through the wait, even if setShared
    // replaces it meanwhile.
    KTMediaNotificationPoster::shared()->postAndWait(std::move(name), std::move(object), std::move(userInfo));
}
