// KTPromotion: the maker's offers. Once a day the agent asks the promotion
// service whether there is an offer for this installation and, when there
// is one the user has not opted out of, shows it in a small window: the
// offer's page and a checkbox that opts out of this offer for good, or of
// all offers for thirty days.
//
//   KTPromotion::sharedPromo()->setDisablePolicy(1);   // the agent's policy
//   KTPromotion::scheduledRequestWithData("", 0);      // daily from now on
//
// What leaves the machine, and when:
//   - nothing while the build names no promotion service
//     (VELMORA_PROMO_SERVICE_URL, KTServiceAddress("promo"), empty by
//     default), and nothing before the user stored the usage-data consent
//     ("AAEnabled" true in the agent's own settings);
//   - a request is a multipart POST to "/api/promo/api.php" on the service's
//     host, 10 seconds, no cache, no redirect followed, at most 64 KiB of
//     answer; it carries only the product's name ("app", lower case), its
//     version and build ("version", "build") and, for an alert or a test,
//     the request identifier ("rqid") and its parameters ("rqparams"): no
//     machine identifier, serial number, system version or language.
//
// A reply is an HTTP 200 body holding a JSON object with "title", "url",
// "width", "height" and "key" (and optionally "checkboxLabel",
// "disableCheckbox", "force"); its page must be https on the service's own
// host and port, or nothing is shown. The page is fetched by the agent and
// shown without scripts, forms, style sheets or images (ns::AlertWebPageView);
// a link followed in it opens in the user's browser, the page stays.
//
// Only one offer window exists at a time, and no request starts while one
// is on screen or another request is still in flight.
//
// Opt-outs live in the agent's settings: "KTPromo_<key>" YES for one offer,
// and under KTPromoOptOutKey() a 24-byte record (start and duration in
// microseconds since 1970 and their FNV-1a 64 check, little-endian) for all
// offers; "KTPromoIgnoreAll" switches every offer that is not forced off.
// Main thread, but for the request's transfer.
#pragma once

#include <QCheckBox>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appframework/app_analytics.h"
#include "base/http.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"
#include "platform/qt/alert_accessories.h"

class QWidget;

namespace ns {
class Timer;
class UserDefaults;
}

inline constexpr char KTPromoLastCheckKey[] = "KTPromoLastCheck";
inline constexpr char KTPromoIgnoreAllKey[] = "KTPromoIgnoreAll";
inline constexpr char KTPromoDisabledKeyPrefix[] = "KTPromo_";
// The usage-data consent the requests wait for ("AAEnabled").
inline constexpr const char* KTPromoConsentKey = KT::Analytics::kEnabledDefaultsKey;
inline constexpr char KTPromoServicePath[] = "/api/promo/api.php";
inline constexpr char KTPromoTestPagePath[] = "/api/promo/promotest.htm";
inline constexpr std::int64_t KTPromoThirtyDaysMicroseconds = 2'592'000'000'000;
inline constexpr double KTPromoRequestTimeout = 10;
inline constexpr std::int64_t KTPromoMaximumReplyBytes = 64 * 1024;

// The data of the daily request.
struct KTPromoData {
    std::uint32_t features = 0;
    std::string string;
};

// A parsed reply.
struct KTPromoOffer {
    std::string title;
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string key;
    std::string checkboxLabel;
    bool disableCheckbox = false;
    bool force = false;
};

struct KTPromoParseResult {
    enum class Status {
        ok,
        emptyOrError,  // empty, "error…", not an object, a member of the wrong type
        exception,     // not JSON, or a required member missing
        invalid,       // no "://" in the url, or width 0
    };
    Status status = Status::emptyOrError;
    KTPromoOffer offer;
    std::string detail; // the JSON library's words for an exception
    bool ok() const { return status == Status::ok; }
};

// Parses a reply body (and writes the trace record of a failure).
KTPromoParseResult KTPromoParseResponse(std::string_view body);

// The service's endpoint: the origin of the https address serviceAddress and
// KTPromoServicePath; "" when the address is empty or not https with a host.
std::string KTPromoServiceURL(const std::string& serviceAddress);
// The configured address (KTServiceAddress("promo")).
std::string KTPromoConfiguredServiceAddress();
// The service's request: a POST to the endpoint, 10 seconds, no cache, no
// redirect followed, at most KTPromoMaximumReplyBytes of answer.
KT::net::request KTPromoServiceRequest(const std::string& serviceAddress);
// How requests are sent unless a test gives its own: KT::net::post_async.
using KTPromoPoster = std::function<void(const KT::net::request&, const KT::net::form_fields&, KT::net::completion)>;
KTPromoPoster KTPromoDefaultPoster();
// Whether a reply's page may be shown: https, on the host and port of
// serviceAddress, without user or password.
bool KTPromoReplyURLAcceptable(const std::string& url, const std::string& serviceAddress);
// Whether anything may be asked: an address and the stored consent.
bool KTPromoRequestsAllowed(const ns::UserDefaults& defaults, const std::string& serviceAddress);

// The form fields of a request (see the top); with a request identifier
// also "rqid" and "rqparams" (rqparams: "{}" when empty).
KT::net::form_fields KTPromoRequestFields(const std::string& requestID = {}, const std::string& rqparams = {});

// The thirty-day record and whether one is in force at nowMicroseconds.
ns::Data KTPromoOptOutRecord(std::int64_t startMicroseconds, std::int64_t durationMicroseconds);
bool KTPromoOptOutRecordInForce(const std::optional<ns::Data>& record, std::int64_t nowMicroseconds);
// The key the record is stored under: a hash of the machine identifier, in
// lower-case hexadecimal.
std::string KTPromoOptOutKey();

// The window size for an offer on a visible frame: each side the smaller of
// the offer's and the frame's less 20 points; empty without a frame.
QSize KTPromoWindowSize(std::uint32_t width, std::uint32_t height, const QRect& visibleFrame);
// "Vigilor: <title> (<host of the service>)".
std::string KTPromoWindowTitle(const std::string& offerTitle, const std::string& serviceAddress);

class KTPromotion : public std::enable_shared_from_this<KTPromotion> {
public:
    struct Environment {
        // The agent's settings (default: the standard defaults).
        std::shared_ptr<ns::UserDefaults> defaults;
        // The service's https address (default: the build's).
        std::optional<std::string> serviceAddress;
        // The clock (default: the system's).
        std::function<ns::Date()> now;
        // Sends a form (default: KTPromoDefaultPoster()).
        KTPromoPoster post;
        // Adds an analytics event with {"key": key} (default: the agent's client).
        std::function<void(const std::string& event, const std::string& key)> analytics;
        // The visible frame offers are sized to (default: the primary screen's).
        std::function<std::optional<QRect>()> visibleFrame;
        // Opens a followed link (default: ns::openURL).
        std::function<void(const QUrl&)> openURL;
    };

    // The shared object, made on first use with the standard environment.
    static std::shared_ptr<KTPromotion> sharedPromo();
    // The shared object, made with environment when there is none yet.
    static std::shared_ptr<KTPromotion> sharedPromo(Environment environment);
    static std::shared_ptr<KTPromotion> create(Environment environment = {});
    ~KTPromotion();
    KTPromotion(const KTPromotion&) = delete;
    KTPromotion& operator=(const KTPromotion&) = delete;

    // Starts or restarts the daily schedule on the shared object.
    static void scheduledRequestWithData(const std::string& data, std::uint32_t features = 0);
    // The same on this object.
    void scheduleWithData(const std::string& data, std::uint32_t features = 0);
    // One run of the schedule: asks when the last answer is a day old (or
    // none, or in the future) and sets the timer for the next run.
    void doScheduledRequest(const std::shared_ptr<KTPromoData>& data);
    // Seconds until the pending run (the delay, the extra second included);
    // none when nothing is pending.
    std::optional<double> pendingDelay() const;

    // Sends one request unless a window is on screen, a request is in
    // flight, or asking is not allowed. The data text and features are the
    // schedule's and are not sent. True when it was sent.
    bool requestUsingData(const std::optional<std::string>& data, std::uint32_t features,
                          const std::optional<std::string>& requestID);
    bool requestUsingData(const std::optional<std::string>& data, std::uint32_t features = 0)
    {
        return requestUsingData(data, features, std::nullopt);
    }
    bool requestUsingTestID(const std::string& requestID) { return requestUsingData(std::nullopt, 0, requestID); }
    bool requestInFlight() const { return inFlight_; }

    // Parses a reply and shows its offer (main thread). True when shown.
    bool processResponseData(std::string_view body);
    // Shows an offer from a reply text when no window is on screen.
    bool displayTest(const std::string& reply);
    // The built-in test offer on the service's test page.
    bool displayTest();

    void disableOne(const std::string& key);
    void disableAll();
    void updateState();
    void windowWillClose();
    // A link followed in the offer's page: opened in the browser, counted.
    void linkClicked(const QUrl& url);

    std::int32_t disablePolicy() const { return disablePolicy_; }
    void setDisablePolicy(std::int32_t policy) { disablePolicy_ = policy; }
    std::int32_t effectiveDisablePolicy() const { return effectiveDisablePolicy_; }
    QWidget* window() const { return window_.data(); }
    const std::string& key() const { return key_; }
    QCheckBox* checkbox() const { return checkbox_.data(); }
    ns::AlertWebPageView* webView() const { return webView_.data(); }

    // The thirty-day opt-out is in force now.
    bool allOffersDisabled() const;

private:
    explicit KTPromotion(Environment environment);
    void trace(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));
    std::int64_t nowMicroseconds() const;
    void cancelPending();
    void performAfter(const std::shared_ptr<KTPromoData>& data, double seconds);
    void event(const char* name, const std::string& key) const;

    Environment env_;
    std::string serviceAddress_;
    std::int32_t disablePolicy_ = 0;
    std::int32_t effectiveDisablePolicy_ = 0;
    QPointer<QWidget> window_;
    std::string key_;
    QPointer<QCheckBox> checkbox_;
    QPointer<ns::AlertWebPageView> webView_;
    bool inFlight_ = false;

    std::shared_ptr<KTPromoData> current_;
    std::shared_ptr<ns::Timer> pending_;
    double pendingDelay_ = 0;
    bool observingWake_ = false;
    ns::NotificationCenter::ObserverToken wake_;
};
