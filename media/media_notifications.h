// Media notifications: their names, and the one route by which they are
// posted (KTPostMediaNotification).
//
//   KTPostMediaNotification(kKTMediaNotificationMounted, media);
//   ns::NotificationCenter::defaultCenter().addObserver(kKTMediaNotificationMounted, nullptr, nullptr,
//       [](const ns::Notification& n) { refresh(n.objectAs<KTMedia>()); });
//
// A post may come from any thread; the notification reaches the centre on
// the main run loop, in the order the posts were made. Observers read a
// media object with objectAs<KTMedia>(), a text object (the BSD name of
// "KTMediaNotificationCreationFailed") with objectAs<const std::string>().
//
// "KTMediaNotificationUpdatedInfo" is coalesced: a request equal to one
// still waiting (same name, an equal object, an equal user info) cancels
// it, and the new one is delivered 0.2 s later, so a burst of refreshes
// gives one notification 0.2 s after the last. When it is delivered, a
// notification about a media that has left the media table is dropped,
// except "KTMediaNotificationDisappeared".
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/value.h"

class KTMedia;
class KTMediaProvider;

inline constexpr char kKTMediaNotificationInitialDiscoveryCompleted[] = "KTMediaNotificationInitialDiscoveryCompleted";
inline constexpr char kKTMediaNotificationAppeared[] = "KTMediaNotificationAppeared";
inline constexpr char kKTMediaNotificationDisappeared[] = "KTMediaNotificationDisappeared";
inline constexpr char kKTMediaNotificationCreationFailed[] = "KTMediaNotificationCreationFailed";
inline constexpr char kKTMediaNotificationUpdatedInfo[] = "KTMediaNotificationUpdatedInfo";
inline constexpr char kKTMediaNotificationChildChange[] = "KTMediaNotificationChildChange";
inline constexpr char kKTMediaNotificationProbed[] = "KTMediaNotificationProbed";
inline constexpr char kKTMediaNotificationMounted[] = "KTMediaNotificationMounted";
inline constexpr char kKTMediaNotificationUnmounted[] = "KTMediaNotificationUnmounted";
inline constexpr char kKTMediaNotificationRenamed[] = "KTMediaNotificationRenamed";
inline constexpr char kKTMediaNotificationOpFailure[] = "KTMediaNotificationOpFailure";
inline constexpr char kKTMediaNotificationClaimRequestDidComplete[] = "KTMediaNotificationClaimRequestDidComplete";
inline constexpr char kKTMediaNotificationDidReleaseClaim[] = "KTMediaNotificationDidReleaseClaim";
inline constexpr char kKTMediaNotificationApplicationWillMount[] = "KTMediaNotificationApplicationWillMount";
inline constexpr char kKTMediaNotificationApplicationWillUnmount[] = "KTMediaNotificationApplicationWillUnmount";
inline constexpr char kKTMediaNotificationSMARTStatus[] = "KTMediaNotificationSMARTStatus";

// User-info keys.
inline constexpr char kKTMediaChildChangeAddKey[] = "add";
inline constexpr char kKTMediaChildChangeRemoveKey[] = "remove";
inline constexpr char kExtMediaKeyOpFailureID[] = "ExtMediaKeyOpFailureID";
inline constexpr char kExtMediaKeyOpFailureType[] = "ExtMediaKeyOpFailureType";
inline constexpr char kExtMediaKeyOpFailureBSDName[] = "ExtMediaKeyOpFailureBSDName";
inline constexpr char kExtMediaKeyOpFailureError[] = "ExtMediaKeyOpFailureError";
inline constexpr char kExtMediaKeyOpFailureErrorString[] = "ExtMediaKeyOpFailureErrorString";
inline constexpr char kExtMediaKeyOpFailureMsgString[] = "ExtMediaKeyOpFailureMsgString";
// Why the side that did the request (velmorad, or this process) refused it,
// in its own words; present only when it gave a reason.
inline constexpr char kExtMediaKeyOpFailureReason[] = "ExtMediaKeyOpFailureReason";
inline constexpr char kKTMediaKeySMARTStatus[] = "KTMediaKeySMARTStatus";
inline constexpr char kKTMediaKeySMARTStatusSeverity[] = "KTMediaKeySMARTStatusSeverity";
inline constexpr char kKTMediaKeySMARTStatusDescription[] = "KTMediaKeySMARTStatusDescription";
inline constexpr char kKTMediaKeySMARTStatusSeverityDescription[] = "KTMediaKeySMARTStatusSeverityDescription";

// The object of a post request: none, a media, a text, or any other object
// (the controller, a volume group). An object that stands for a media
// (a volume group whose representative is one) gives that media's name as
// mediaName: it is compared and filtered as that media.
class KTMediaNotificationObject {
public:
    KTMediaNotificationObject() = default;
    KTMediaNotificationObject(std::shared_ptr<KTMedia> media);
    KTMediaNotificationObject(std::string text);
    KTMediaNotificationObject(const char* text) : KTMediaNotificationObject(std::string(text)) {}
    template <class T>
    static KTMediaNotificationObject other(std::shared_ptr<T> object,
                                           std::optional<std::string> mediaName = std::nullopt)
    {
        KTMediaNotificationObject o;
        o.makeNotification_ = [object](std::string name, ns::Dict info) {
            return ns::Notification(std::move(name), object, std::move(info));
        };
        o.identity_ = object.get();
        o.mediaName_ = std::move(mediaName);
        return o;
    }

    bool empty() const { return !makeNotification_; }
    // The BSD name when the object is (or stands for) a media.
    const std::optional<std::string>& mediaName() const { return mediaName_; }
    ns::Notification notification(std::string name, ns::Dict userInfo) const;
    // Media by BSD name, texts by content, other objects by identity.
    bool equals(const KTMediaNotificationObject& other) const;

private:
    std::function<ns::Notification(std::string, ns::Dict)> makeNotification_;
    const void* identity_ = nullptr;
    std::optional<std::string> text_;
    std::optional<std::string> mediaName_;
};

class KTMediaNotificationPoster : public std::enable_shared_from_this<KTMediaNotificationPoster> {
public:
    // loop: the main run loop (its clock times the coalescing); center: where
    // notifications go; table: what decides whether a media is still there.
    static std::shared_ptr<KTMediaNotificationPoster> create(std::shared_ptr<ns::RunLoop> loop,
                                                             ns::NotificationCenter& center,
                                                             std::weak_ptr<KTMediaProvider> table);

    // The process's poster: the main run loop and the default centre. It has
    // no table until the controller sets one; until then every notification
    // about a media but "KTMediaNotificationDisappeared" is dropped.
    static std::shared_ptr<KTMediaNotificationPoster> shared();
    // Replaces the process's poster (the controller's, or a test's); null
    // brings back the default one.
    static void setShared(std::shared_ptr<KTMediaNotificationPoster> poster);

    void setTable(std::weak_ptr<KTMediaProvider> table);

    // Any thread: hands the request to the main loop.
    void post(std::string name, KTMediaNotificationObject object = {}, std::optional<ns::Dict> userInfo = {});
    // As post, but returns only once the request has been handed on
    // (coalesced or delivered) on the main loop; on the loop's own thread it
    // is handed on at once. A request the loop drops unrun (the loop went
    // away) releases the caller too.
    void postAndWait(std::string name, KTMediaNotificationObject object = {}, std::optional<ns::Dict> userInfo = {});
    // Any thread: delivers on the main loop without coalescing or filtering
    // (a media's own "KTMediaNotificationChildChange").
    void postUnfiltered(std::string name, KTMediaNotificationObject object, ns::Dict userInfo);

    // How long "KTMediaNotificationUpdatedInfo" waits: 0.2 s.
    static constexpr ns::Clock::duration kCoalescingDelay = std::chrono::milliseconds(200);

    KTMediaNotificationPoster(std::shared_ptr<ns::RunLoop> loop, ns::NotificationCenter& center,
                              std::weak_ptr<KTMediaProvider> table);  // use create()
    ~KTMediaNotificationPoster();

private:
    struct Request {
        std::string name;
        KTMediaNotificationObject object;
        std::optional<ns::Dict> userInfo;
        bool equals(const Request& other) const;
    };
    struct Pending {
        Request request;
        std::shared_ptr<ns::Timer> timer;
    };

    void postNotification(Request request);          // main loop
    void postDelayedNotification(const Request& r);  // main loop

    std::shared_ptr<ns::RunLoop> loop_;
    ns::NotificationCenter& center_;
    mutable std::mutex tableMutex_;
    std::weak_ptr<KTMediaProvider> table_;
    std::list<Pending> pending_;  // touched on the main loop only
};

// The one route of media notifications: KTMediaNotificationPoster::shared().
void KTPostMediaNotification(std::string name, KTMediaNotificationObject object = {},
                             std::optional<ns::Dict> userInfo = {});
// The same route, waiting until the main loop has handed the request on, so
// that the observers of a notification that is not coalesced have run when
// it returns (before an unmount request goes out, say).
void KTPostMediaNotificationAndWait(std::string name, KTMediaNotificationObject object = {},
                                    std::optional<ns::Dict> userInfo = {});
