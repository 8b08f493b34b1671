/*
 * Unmounts what is mounted on and below a root device, one volume at a time. start() lists the
 * mounted volumes, deepest first, and posts the first step to the run loop. unmountMedia starts
 * one unmount; the notification of its end takes the volume off mounts_ and posts the next step.
 * The run ends in unmountAllDidComplete when the list is empty, the delegate declines, an unmount
 * cannot be started or reports an error, or the timer expires. Steps, observers and timer all
 * check completed_, so the delegate is told of the end once.
 */
#include "media/unmount_all_controller.h"

#include <algorithm>

#include "base/system_checks.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "media/media_trace.h"
#include "platform/foundation/timer.h"

namespace {

// Goes depth first and adds an item after everything below it, because a volume that holds another
// mounted one is busy. With sdk1 mounted and sdk1n mounted inside it, out receives sdk1n and then
// sdk1. The media passed in is not added itself.
void addChildren(const KTMediaRef& media, KTMediaList& out)
{
    KTMediaList items = media->children();
    // Logical volumes need not be children of the device they lie on, so both lists are walked. A
    // volume found in both is added twice; volUnmount erases all equal entries together.
    for (const auto& volume : media->logicalVolumes())
        items.push_back(volume);
    for (const auto& item : items) {
        addChildren(item, out);
        if (item->isMounted())
            out.push_back(item);
    }
}

int unmountThroughTheMediaController(const KTMediaRef& media)
{
    auto controller = KTMediaController::mediaController();
    // Any result other than zero means that the unmount was not started, so the run ends failed at
    // once instead of waiting for a notification.
    if (!controller)
        return ENOTSUP;
    return controller->unmount(media, KTIsBootedFromRecoveryMedia(), false);
}

} // namespace

KTMediaList KTUnmountAllController::mountedVolumesUsingMedia(const KTMediaRef& root)
{
    KTMediaList out;
    addChildren(root, out);
    if (root->isMounted())
        out.push_back(root);
    return out;
}

std::shared_ptr<KTUnmountAllController> KTUnmountAllController::unmountAllWithMedia(
    const KTMediaRef& root, std::shared_ptr<KTUnmountAllDelegate> delegate, KTUnmountAllOptions options)
{
    // A shared_ptr has to own the object before start() runs, because weak_from_this gives an
    // empty pointer until then and the observers and steps would do nothing.
    std::shared_ptr<KTUnmountAllController> controller(
        new KTUnmountAllController(root, std::move(delegate), std::move(options)));
    // The object holds itself until unmountAllDidComplete lets go, so the caller may drop the
    // returned pointer while the run goes on.
    controller->strongSelf_ = controller;
    controller->start();
    return controller;
}

namespace {

class SyncDelegate final : public KTUnmountAllDelegate {
public:
    void unmountAllDidCompleteFor(const KTMediaRef&, bool failed) override
    {
        success = !failed;
        done = true;
    }
    bool success = false;
    bool done = false;
};

} // namespace

bool KTUnmountAllController::unmountAllWithMedia(const KTMediaRef& root, KTUnmountAllOptions options)
{
    auto delegate = std::make_shared<SyncDelegate>();
    // Taken before options is moved away, and chosen as the constructor chooses it: the steps and
    // the timer run on this loop, so turning another one would never set done.
    auto loop = options.loop ? options.loop : ns::RunLoop::current();
    unmountAllWithMedia(root, delegate, std::move(options));
    while (!delegate->done)
        loop->runOnce(std::chrono::milliseconds(250));
    return delegate->success;
}

KTUnmountAllController::KTUnmountAllController(KTMediaRef root, std::shared_ptr<KTUnmountAllDelegate> delegate,
                                               KTUnmountAllOptions options)
    : delegate_(std::move(delegate)), root_(std::move(root)), options_(std::move(options)),
      loop_(options_.loop ? options_.loop : ns::RunLoop::current())
{
    if (!options_.unmount)
        options_.unmount = unmountThroughTheMediaController;
    if (!options_.center)
        options_.center = &ns::NotificationCenter::defaultCenter();
}

KTUnmountAllController::~KTUnmountAllController()
{
    removeObservers();
}

void KTUnmountAllController::start()
{
    mounts_ = mountedVolumesUsingMedia(root_);
    // The observers hold a weak pointer, so the notification center does not keep the controller
    // alive.
    std::weak_ptr<KTUnmountAllController> weak = weak_from_this();
    auto observe = [&](const char* name, void (KTUnmountAllController::*handler)(const KTMediaRef&)) {
        observers_.push_back(options_.center->addObserver(name, nullptr, nullptr, [weak, handler](const ns::Notification& n) {
            auto media = n.objectAs<KTMedia>();
            auto self = weak.lock();
            if (self && media)
                ((*self).*handler)(media);
        }));
    };
    observe(kKTMediaNotificationUnmounted, &KTUnmountAllController::volUnmount);
    observe(kKTMediaNotificationChildChange, &KTUnmountAllController::childChanged);
    observe(kKTMediaNotificationOpFailure, &KTUnmountAllController::mediaError);
    observe(kKTMediaNotificationDisappeared, &KTUnmountAllController::mediaError);
    // One run-loop turn later: the caller has the controller first.
    schedule([](KTUnmountAllController& self) {
        if (self.mounts_.empty())
            self.unmountAllDidComplete();
        else
            self.unmountMedia(self.mounts_.front());
    });
}

void KTUnmountAllController::schedule(std::function<void(KTUnmountAllController&)> step)
{
    std::weak_ptr<KTUnmountAllController> weak = weak_from_this();
    loop_->post([weak, step = std::move(step)] {
        auto self = weak.lock();
        // A step can still be queued when the run ends, for instance after a timeout; it is
        // dropped here.
        if (self && !self->completed_)
            step(*self);
    });
}

bool KTUnmountAllController::listed(const KTMediaRef& media) const
{
    return std::any_of(mounts_.begin(), mounts_.end(), [&](const KTMediaRef& m) { return m->isEqual(*media); });
}

void KTUnmountAllController::unmountMedia(const KTMediaRef& media)
{
    // The delegate is asked before each unmount. Declining empties the list and leaves failed_
    // unset, so a stop by choice is reported as no failure.
    if (delegate_ && !delegate_->unmountAllShouldContinueFor(root_)) {
        mounts_.clear();
        unmountAllDidComplete();
        return;
    }
    if (options_.unmount(media) != 0) {
        KTMediaTrace(2, "unmount all: the unmount of %@ could not be started", media->bsdName());
        failed_ = true;
        unmountAllDidComplete();
        return;
    }
    // Every unmount reports its end, or the run ends failed.
    if (timer_)
        timer_->invalidate();
    std::weak_ptr<KTUnmountAllController> weak = weak_from_this();
    // The limit applies to one unmount, not to the whole run: with 60 seconds and three volumes,
    // each gets its own 60. A timer whose volume has already left the list does nothing.
    timer_ = ns::Timer::scheduled(*loop_, options_.timeLimit, false, [weak, media](ns::Timer&) {
        auto self = weak.lock();
        if (!self || self->completed_ || !self->listed(media))
            return;
        KTMediaTrace(2, "unmount all: no end heard of the unmount of %@", media->bsdName());
        self->failed_ = true;
        self->unmountAllDidComplete();
    });
}

void KTUnmountAllController::volUnmount(const KTMediaRef& media)
{
    if (completed_ || !listed(media))
        return;
    mounts_.erase(std::remove_if(mounts_.begin(), mounts_.end(), [&](const KTMediaRef& m) { return m->isEqual(*media); }),
                  mounts_.end());
    // The next unmount starts in a later turn of the loop, not from within the delivery of this
    // notification.
    schedule([](KTUnmountAllController& self) {
        if (self.mounts_.empty())
            self.unmountAllDidComplete();
        else
            self.unmountMedia(self.mounts_.front());
    });
}

void KTUnmountAllController::mediaError(const KTMediaRef& media)
{
    if (completed_ || !listed(media))
        return;
    // Set at once, because unmountAllDidComplete ends a run with volumes still listed only if it
    // has failed.
    failed_ = true;
    schedule([](KTUnmountAllController& self) { self.unmountAllDidComplete(); });
}

void KTUnmountAllController::childChanged(const KTMediaRef& media)
{
    if (completed_ || !media->isEqual(*root_))
        return;
    root_ = media;
    mounts_ = mountedVolumesUsingMedia(root_);
}

void KTUnmountAllController::unmountAllDidComplete()
{
    if (completed_ || (!mounts_.empty() && !failed_))
        return;
    // Set before the delegate is called, so whatever the delegate sets off cannot end the run a
    // second time.
    completed_ = true;
    if (timer_)
        timer_->invalidate();
    timer_.reset();
    removeObservers();
    if (delegate_)
        delegate_->unmountAllDidCompleteFor(root_, failed_);
    // The last reference may be this one.
    auto keep = std::move(strongSelf_);
}

void KTUnmountAllController::removeObservers()
{
    for (const auto& token : observers_)
        options_.center->removeObserver(token);
    // With the list cleared, the destructor's call finds nothing left to remove after a finished
    // run.
    observers_.clear();
}
