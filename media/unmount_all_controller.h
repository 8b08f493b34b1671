// KTUnmountAllController: unmounts every volume mounted at and below a root
// media, one after the other, nested volumes before the volumes that hold
// them, and tells its delegate at the end whether anything failed.
//
//   auto run = KTUnmountAllController::unmountAllWithMedia(disk, delegate);   // main thread
//   bool ok = KTUnmountAllController::unmountAllWithMedia(disk);             // waits, turning the run loop
//
// Each unmount is asked of the media controller and ends with the media
// notification that reports it: "KTMediaNotificationUnmounted" goes on with
// the next volume; "KTMediaNotificationOpFailure" or
// "KTMediaNotificationDisappeared" of a listed volume ends the run failed.
// An unmount that reports nothing within the time limit also ends the run
// failed, so that a lost request never leaves the caller waiting for good.
// The steps run on the run loop of the thread that made the controller,
// never inside a notification handler; the controller keeps itself alive
// until it has completed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "media/media_provider.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"

namespace ns {
class Timer;
}

class KTUnmountAllDelegate {
public:
    virtual ~KTUnmountAllDelegate() = default;
    // Before each unmount; false ends the run without failure, the rest
    // staying mounted.
    virtual bool unmountAllShouldContinueFor(const KTMediaRef&) { return true; }
    // Once, at the end.
    virtual void unmountAllDidCompleteFor(const KTMediaRef&, bool /*failed*/) {}
};

struct KTUnmountAllOptions {
    // Starts the unmount of a volume (0: started, its end comes as a
    // notification). None: the process's media controller, forced when the
    // system runs from rescue media, without eject.
    std::function<int(const KTMediaRef&)> unmount;
    // Where the media notifications arrive; none: the default centre.
    ns::NotificationCenter* center = nullptr;
    // Where the steps run; none: the run loop of the thread that makes the
    // controller.
    std::shared_ptr<ns::RunLoop> loop;
    // How long one unmount may stay unreported.
    std::chrono::milliseconds timeLimit{std::chrono::seconds(60)};
};

class KTUnmountAllController : public std::enable_shared_from_this<KTUnmountAllController> {
public:
    static std::shared_ptr<KTUnmountAllController> unmountAllWithMedia(const KTMediaRef& root,
                                                                       std::shared_ptr<KTUnmountAllDelegate> delegate,
                                                                       KTUnmountAllOptions options = {});
    // Synchronous: true when the run completed without failure.
    static bool unmountAllWithMedia(const KTMediaRef& root, KTUnmountAllOptions options = {});

    // The mounted volumes at and below a media in the order they are
    // unmounted: below a media (its children, then the logical volumes that
    // rest on it) before the media itself.
    static KTMediaList mountedVolumesUsingMedia(const KTMediaRef& root);

    ~KTUnmountAllController();
    // The volumes still to unmount; the first is the one being unmounted.
    const KTMediaList& mounts() const { return mounts_; }

private:
    KTUnmountAllController(KTMediaRef root, std::shared_ptr<KTUnmountAllDelegate> delegate,
                           KTUnmountAllOptions options);
    void start();
    void unmountMedia(const KTMediaRef& media);
    void volUnmount(const KTMediaRef& media);
    void mediaError(const KTMediaRef& media);
    void childChanged(const KTMediaRef& media);
    void unmountAllDidComplete();
    void schedule(std::function<void(KTUnmountAllController&)> step);
    bool listed(const KTMediaRef& media) const;
    void removeObservers();

    std::shared_ptr<KTUnmountAllController> strongSelf_;
    std::shared_ptr<KTUnmountAllDelegate> delegate_;
    KTMediaRef root_;
    KTMediaList mounts_;
    bool failed_ = false;
    bool completed_ = false;
    KTUnmountAllOptions options_;
    std::shared_ptr<ns::RunLoop> loop_;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
    std::shared_ptr<ns::Timer> timer_;
};
