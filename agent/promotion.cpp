/*
 * Runs a daily question-and-answer loop on the main run loop and turns an acceptable JSON answer
 * into a Qt window. Control goes from scheduleWithData to doScheduledRequest, which may post a
 * form through requestUsingData and then sets the next timer; the completion hops to the main
 * queue and ends in processResponseData. Closing the window leads back through windowWillClose,
 * which stores any opt-out before the window's state is cleared. The window on screen and the
 * count of open requests are shared by all promotions in the process, so one object's window or
 * request holds back the others. Timers, replies and window handlers keep just weak references, so
 * a promotion can go away while any of them is outstanding.
 */
#include "agent/promotion.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QBoxLayout>
#include <QWidget>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/analytics_controller.h"
#include "appframework/build_info.h"
#include "appframework/ipc_message.h"
#include "appframework/power.h"
#include "base/machine_id.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert_accessories.h"
#include "platform/qt/desktop_services.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

// Hashed after the machine identifier into the opt-out record's key, and
// the identifier's stand-in when it cannot be had. Never change them: the
// key would move and the user's opt-out be lost.
constexpr std::uint8_t kOptOutKeySalt[16] = {0x56, 0x69, 0x67, 0x69, 0x6c, 0x6f, 0x72, 0x2d,
                                             0x70, 0x72, 0x6f, 0x6d, 0x6f, 0x2d, 0x6b, 0x31};
constexpr std::uint8_t kOptOutKeyFiller[20] = {0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c, 0x15, 0xf3, 0x9c,
                                               0xc0, 0x60, 0x5c, 0xed, 0xc8, 0x34, 0x10, 0x82, 0x27, 0x6b};

// The address is put in as it stands, without JSON escaping, so displayTest hands over a fully
// encoded URL.
constexpr char kPromoTestOffer[] = R"({"title":"Promo Test","url":"%s","width":600,"height":300,"key":"PromoTest","force":true})";

// The text is formatted here, cut at 1023 bytes, and handed on as a "%s" argument, so a percent
// sign in a reply or an error message is not read as a format a second time.
void promoTraceV(int level, const char* format, va_list args)
{
    auto log = KT::trace::global_logger();
    if (!log) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    log->write(KT::trace::subsystems::promo, 0, static_cast<std::uint8_t>(level), "%s", text);
}

void promoTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void promoTrace(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    promoTraceV(level, format, args);
    va_end(args);
}

// Shifting instead of copying memory gives the same bytes on every host: 0x0102 is stored as 02 01
// and six zero bytes.
void promoPutLittle64(std::uint8_t* at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t promoGetLittle64(const std::uint8_t* at)
{
    std::uint64_t value = 0;
    // The cast must come before the shift: a byte is otherwise promoted to int, which cannot be
    // shifted by 32 or more.
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return value;
}

// Strict mode makes a malformed address invalid, where Qt's tolerant default would try to repair
// it.
QUrl promoStrictURL(const std::string& text) { return QUrl(QString::fromStdString(text), QUrl::StrictMode); }

// User information is refused because text before an "@" can look like the host while the real
// host follows it. QUrl keeps the scheme in lower case, so the plain comparison is enough.
bool promoHttpsWithHost(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() && url.userInfo().isEmpty();
}

// The offer window: tells its promotion when it is about to close.
class KTPromoOfferWindow : public QWidget {
public:
    std::function<void()> willClose;

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // The handler is taken out before it is called, so a second close event that arrives
        // before the deferred deletion cannot report the closing twice.
        if (auto handler = std::exchange(willClose, nullptr)) handler();
        event->accept();
        // Deletion waits for the event loop, as Qt is still working on this widget when the close
        // event returns.
        deleteLater();
    }
};

// The offer window on screen, whichever promotion shows it: there is only
// ever one.
QPointer<QWidget>& offerWindowOnScreen()
{
    // A QPointer turns null when its widget is destroyed, so a window deleted without a close
    // event does not block later offers.
    static QPointer<QWidget> window;
    return window;
}

// Requests of any promotion not answered yet (main thread).
int& promoRequestsInFlight()
{
    // Equals the number of promotions whose inFlight_ is set: requestUsingData raises both, and
    // the main-queue step of the reply or the destructor lowers the count once.
    static int count = 0;
    return count;
}

} // namespace

// --- the reply ---------------------------------------------------------------

KTPromoParseResult KTPromoParseResponse(std::string_view body)
{
    KTPromoParseResult result;
    // Matches a body that starts with "error" and also one cut short: "err" is compared with the
    // first three letters. "errata" gives "errat", does not match, and goes on to the JSON parser.
    const std::string_view head = body.substr(0, std::min<std::size_t>(body.size(), 5));
    if (body.empty() || std::string_view("error").substr(0, head.size()) == head) {
        promoTrace(6, "error/empty response");
        return result;
    }
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(body);
    } catch (const std::exception& e) {
        result.status = KTPromoParseResult::Status::exception;
        result.detail = e.what();
        promoTrace(2, "exception %s", e.what());
        return result;
    }
    // An array or a bare number is valid JSON, but at() would throw on it; returning here reports
    // emptyOrError instead of exception.
    if (!json.is_object()) {
        promoTrace(6, "error/empty response");
        return result;
    }
    try {
        // at() throws for a missing member, which ends in the exception status below, while a
        // member that is there with the wrong type ends in emptyOrError.
        const auto& title = json.at("title");
        const auto& url = json.at("url");
        const auto& width = json.at("width");
        const auto& height = json.at("height");
        const auto& key = json.at("key");
        // A size that no window can have is as unusable as a word.
        const auto size = [](const nlohmann::json& v) {
            // The type is tested first because get<double>() throws on a string. The bounds keep
            // the later casts to 32 bits defined.
            return v.is_number() && !(v.is_number_float() && !std::isfinite(v.get<double>())) && v.get<double>() >= 0 &&
                   v.get<double>() <= 0xFFFFFFFFu;
        };
        if (!title.is_string() || !url.is_string() || !key.is_string() || !size(width) || !size(height)) {
            promoTrace(6, "error/empty response");
            return result;
        }
        KTPromoOffer& offer = result.offer;
        offer.title = title.get<std::string>();
        offer.url = url.get<std::string>();
        // The cast drops a fraction: 600.9 becomes 600, and 0.5 becomes 0, which the width test
        // further down rejects.
        offer.width = static_cast<std::uint32_t>(width.get<double>());
        offer.height = static_cast<std::uint32_t>(height.get<double>());
        offer.key = key.get<std::string>();
    } catch (const std::exception& e) {
        result.status = KTPromoParseResult::Status::exception;
        result.detail = e.what();
        promoTrace(2, "exception %s", e.what());
        return result;
    }
    KTPromoOffer& offer = result.offer;
    // An optional member of the wrong type is ignored and the default kept; it does not spoil the
    // offer.
    if (auto it = json.find("checkboxLabel"); it != json.end() && it->is_string()) offer.checkboxLabel = it->get<std::string>();
    if (auto it = json.find("disableCheckbox"); it != json.end() && it->is_boolean()) offer.disableCheckbox = it->get<bool>();
    if (auto it = json.find("force"); it != json.end() && it->is_boolean()) offer.force = it->get<bool>();
    // The offer stays filled in when the status is invalid, so a caller must look at ok() before
    // using it.
    if (offer.url.find("://") == std::string::npos || offer.width == 0) {
        result.status = KTPromoParseResult::Status::invalid;
        promoTrace(6, "invalid response");
        return result;
    }
    result.status = KTPromoParseResult::Status::ok;
    return result;
}

// --- addresses, consent and fields ----------------------------------------------

std::string KTPromoServiceURL(const std::string& serviceAddress)
{
    if (serviceAddress.empty()) return {};
    const QUrl base = promoStrictURL(serviceAddress);
    if (!promoHttpsWithHost(base)) return {};
    QUrl endpoint;
    // Just scheme, host and port are taken over; a path, query or fragment in the configured
    // address is dropped. Without an explicit port, port() is -1, and setPort(-1) leaves the port
    // out again.
    endpoint.setScheme(base.scheme());
    endpoint.setHost(base.host());
    endpoint.setPort(base.port());
    endpoint.setPath(QString::fromLatin1(KTPromoServicePath));
    return endpoint.toString(QUrl::FullyEncoded).toStdString();
}

KT::net::request KTPromoServiceRequest(const std::string& serviceAddress)
{
    KT::net::request request;
    // The URL is empty for an unusable address. requestUsingData asks KTPromoRequestsAllowed
    // first, which applies the same address test, so it does not post such a request.
    request.url = KTPromoServiceURL(serviceAddress);
    request.timeout = static_cast<std::int64_t>(KTPromoRequestTimeout);
    request.cache = 0;
    request.follow_redirects = false;
    request.max_body = KTPromoMaximumReplyBytes;
    return request;
}

KTPromoPoster KTPromoDefaultPoster()
{
    return [](const KT::net::request& r, const KT::net::form_fields& f, KT::net::completion done) {
        KT::net::post_async(r, f, std::move(done));
    };
}

std::string KTPromoConfiguredServiceAddress() { return KTServiceAddress("promo"); }

bool KTPromoReplyURLAcceptable(const std::string& url, const std::string& serviceAddress)
{
    const QUrl base = promoStrictURL(serviceAddress);
    const QUrl page = promoStrictURL(url);
    if (!promoHttpsWithHost(base) || !promoHttpsWithHost(page)) return false;
    // The host must match in full, so a subdomain of the service's host is refused. port(443)
    // fills in the https default: an address without a port equals one with 443, but not one with
    // 8443.
    return page.host().compare(base.host(), Qt::CaseInsensitive) == 0 && page.port(443) == base.port(443);
}

bool KTPromoRequestsAllowed(const ns::UserDefaults& defaults, const std::string& serviceAddress)
{
    if (KTPromoServiceURL(serviceAddress).empty()) return false;
    // Only what the user stored counts: a registered value is no consent.
    const ns::Value* consent = defaults.persistentDomain().find(KTPromoConsentKey);
    // The stored value must be a boolean; a number or a string does not count as consent, whatever
    // it says.
    return consent && consent->isBoolean() && consent->boolValue();
}

KT::net::form_fields KTPromoRequestFields(const std::string& requestID, const std::string& rqparams)
{
    // The agent's own product name, in lower case.
    KT::net::form_fields fields{{"app", "vigilor"}, {"version", KTAppVersion()}, {"build", KTAppBuildNumber()}};
    // Parameters without a request identifier are left out. requestUsingData passes no parameters,
    // so its requests carry "{}" whenever they have an identifier.
    if (!requestID.empty()) {
        fields["rqid"] = requestID;
        fields["rqparams"] = rqparams.empty() ? std::string("{}") : rqparams;
    }
    return fields;
}

// --- opt-outs ------------------------------------------------------------------

ns::Data KTPromoOptOutRecord(std::int64_t startMicroseconds, std::int64_t durationMicroseconds)
{
    std::uint8_t bytes[24];
    promoPutLittle64(bytes, static_cast<std::uint64_t>(startMicroseconds));
    promoPutLittle64(bytes + 8, static_cast<std::uint64_t>(durationMicroseconds));
    // The check covers the sixteen bytes just written, so it has to be computed after both fields
    // are in place.
    promoPutLittle64(bytes + 16, KTIPCFNV1a64(bytes, 16));
    return ns::Data(bytes, sizeof bytes);
}

bool KTPromoOptOutRecordInForce(const std::optional<ns::Data>& record, std::int64_t now)
{
    // A missing record, one of another length or one whose check does not match counts as no
    // opt-out.
    if (!record || record->length() != 24) return false;
    const std::uint8_t* bytes = record->bytes();
    if (promoGetLittle64(bytes + 16) != KTIPCFNV1a64(bytes, 16)) return false;
    const auto start = static_cast<std::int64_t>(promoGetLittle64(bytes));
    const auto duration = static_cast<std::int64_t>(promoGetLittle64(bytes + 8));
    // A start in the future is not in force, so after the clock is set back the opt-out rests
    // until the clock passes its start again.
    if (duration <= 0 || start > now) return false;
    // now < start + duration, without overflowing the sum.
    return now - start < duration;
}

std::string KTPromoOptOutKey()
{
    // Twenty bytes of identifier or filler, then sixteen of salt; disableAll and allOffersDisabled
    // both come here, so they use the same key.
    std::uint8_t bytes[36];
    KTAnonymousMachineIDBytes id{};
    if (KTCachedAnonymousMachineIDBytes(&id, 1) == 1)
        std::memcpy(bytes, id.digest, 20);
    else
        std::memcpy(bytes, kOptOutKeyFiller, 20);
    std::memcpy(bytes + 20, kOptOutKeySalt, 16);
    char text[17];
    // Sixteen hexadecimal digits and the terminator fill the buffer at most. Leading zeros are not
    // written, and padding them would change the key of some installations.
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(KTIPCFNV1a64(bytes, sizeof bytes)));
    return text;
}

// --- the window ----------------------------------------------------------------

QSize KTPromoWindowSize(std::uint32_t width, std::uint32_t height, const QRect& frame)
{
    // The default QSize has sides of -1, so isEmpty() is true for it and processResponseData shows
    // nothing.
    if (frame.width() <= 20 || frame.height() <= 20) return {};
    const auto side = [](std::uint32_t wanted, int visible) {
        // Compared in 64 bits because an offer's side can be as large as 4294967295, which an int
        // cannot hold. On a visible width of 1440, an offer of 600 stays 600 and one of 2000
        // becomes 1420.
        return static_cast<int>(std::min<std::int64_t>(wanted, visible - 20));
    };
    return {side(width, frame.width()), side(height, frame.height())};
}

std::string KTPromoWindowTitle(const std::string& offerTitle, const std::string& serviceAddress)
{
    std::string title = "Vigilor: " + offerTitle;
    const QUrl base = promoStrictURL(serviceAddress);
    // The host shown comes from the configured address, not from the reply; without a usable
    // address the title ends after the offer's own.
    if (promoHttpsWithHost(base)) title += " (" + base.host().toStdString() + ")";
    return title;
}

// --- KTPromotion ---------------------------------------------------------------

std::shared_ptr<KTPromotion> KTPromotion::sharedPromo() { return sharedPromo(Environment{}); }

std::shared_ptr<KTPromotion> KTPromotion::sharedPromo(Environment environment)
{
    // The first caller's environment makes the object; one given in a later call is dropped.
    static std::once_flag once;
    static std::shared_ptr<KTPromotion>* shared = nullptr;
    // Never destroyed: its timer and window belong to the main thread to the end.
    std::call_once(once, [&] { shared = new std::shared_ptr<KTPromotion>(create(std::move(environment))); });
    return *shared;
}

std::shared_ptr<KTPromotion> KTPromotion::create(Environment environment)
{
    // The constructor is private, so make_shared cannot reach it. The object must be owned by a
    // shared_ptr, or weak_from_this would give the timer and the handlers nothing to lock.
    return std::shared_ptr<KTPromotion>(new KTPromotion(std::move(environment)));
}

KTPromotion::KTPromotion(Environment environment) : env_(std::move(environment))
{
    if (!env_.defaults) env_.defaults = ns::UserDefaults::standardUserDefaults();
    // An address given in the environment wins even when it is empty; just an unset one falls back
    // to the configured address. It is read once, so a later change of the configuration is not
    // seen by this object.
    serviceAddress_ = env_.serviceAddress ? *env_.serviceAddress : KTPromoConfiguredServiceAddress();
    if (!env_.now) env_.now = [] { return ns::Date::now(); };
    if (!env_.post) env_.post = KTPromoDefaultPoster();
    if (!env_.analytics)
        env_.analytics = [](const std::string& name, const std::string& key) {
            velmora::VLAnalyticsController::addEvent(name, ns::Dict{{"key", key}});
        };
    if (!env_.visibleFrame)
        env_.visibleFrame = []() -> std::optional<QRect> {
            QScreen* screen = QGuiApplication::primaryScreen();
            if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
            if (!screen) return std::nullopt;
            return screen->availableGeometry();
        };
    if (!env_.openURL) env_.openURL = [](const QUrl& url) { ns::openURL(url); };
}

KTPromotion::~KTPromotion()
{
    // A reply that arrives later finds its weak reference dead and leaves the count alone, so the
    // count is given back here, or other promotions would stay blocked.
    if (inFlight_) --promoRequestsInFlight();
    cancelPending();
    if (observingWake_) ns::NotificationCenter::defaultCenter().removeObserver(wake_);
    // Deleting the window sends no close event, and the weak reference in its handler can no
    // longer be locked, so a ticked checkbox stores nothing here.
    if (window_) {
        window_->hide();
        delete window_.data();
    }
}

void KTPromotion::trace(int level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    promoTraceV(level, format, args);
    va_end(args);
}

std::int64_t KTPromotion::nowMicroseconds() const
{
    // Rounding instead of truncating keeps a product that falls just below a whole microsecond
    // from losing one.
    return static_cast<std::int64_t>(std::llround(env_.now().timeIntervalSince1970() * 1e6));
}

void KTPromotion::event(const char* name, const std::string& key) const
{
    if (env_.analytics) env_.analytics(name, key);
}

void KTPromotion::scheduledRequestWithData(const std::string& data, std::uint32_t features)
{
    sharedPromo()->scheduleWithData(data, features);
}

void KTPromotion::scheduleWithData(const std::string& data, std::uint32_t features)
{
    if (current_) {
        // The same data and features leave the running timer as it is, so repeated calls neither
        // ask again nor push the next run back.
        if (current_->string == data && current_->features == features) {
            trace(7, "data not changed");
            return;
        }
        cancelPending();
    }
    current_ = std::make_shared<KTPromoData>(KTPromoData{features, data});
    // The observer is added once for the object's life. It reads current_ when the wake arrives,
    // so it uses the newest data and not the data of the call that added it.
    if (!observingWake_) {
        observingWake_ = true;
        std::weak_ptr<KTPromotion> weak = weak_from_this();
        wake_ = ns::NotificationCenter::defaultCenter().addObserver(
            KTPowerDidWakeNotification, nullptr, &ns::mainQueue(), [weak](const ns::Notification&) {
                const auto self = weak.lock();
                if (!self || !self->current_) return;
                self->trace(7, "wake");
                // The pending delay was worked out before the sleep; it is dropped, and the run
                // works it out anew from the stored time and the clock.
                self->cancelPending();
                self->doScheduledRequest(self->current_);
            });
    }
    doScheduledRequest(current_);
}

void KTPromotion::doScheduledRequest(const std::shared_ptr<KTPromoData>& data)
{
    if (!data) return;
    const ns::Date now = env_.now();
    std::optional<ns::Date> last = env_.defaults->dateForKey(KTPromoLastCheckKey);
    trace(7, "last: %.0f", last ? last->timeIntervalSince1970() : 0.0);
    // Just the local copy is reset: the request is made now, and the stored time is replaced when
    // a good answer arrives. Without this a clock once set ahead would hold requests back until
    // that time.
    if (last && *last > now) {
        trace(7, "last future reset");
        last.reset();
    }
    double delay = 86400;
    const double since = last ? now.timeIntervalSince1970() - last->timeIntervalSince1970() : 0;
    // The result is not looked at. A refused or failed request leaves the stored time alone, and
    // the next timer is still a full day away, but a wake or changed data before then asks again
    // at once.
    if (!last || since >= 86400)
        requestUsingData(data->string, data->features, std::nullopt);
    else
        delay = 86400 - since;
    trace(7, "next fetch in %.0fs", delay);
    // The extra second makes sure the full day has passed when the timer fires. With an answer
    // 80000 seconds old, delay is 6400 and the timer is set to 6401.
    performAfter(data, delay + 1);
}

void KTPromotion::performAfter(const std::shared_ptr<KTPromoData>& data, double seconds)
{
    // Dropping the old timer first keeps at most one run pending for each promotion.
    cancelPending();
    pendingDelay_ = seconds;
    std::weak_ptr<KTPromotion> weak = weak_from_this();
    pending_ = ns::Timer::scheduled(*ns::RunLoop::main(),
                                    std::chrono::duration_cast<ns::Clock::duration>(std::chrono::duration<double>(seconds)),
                                    false, [weak, data](ns::Timer&) {
                                        if (const auto self = weak.lock()) {
                                            // The fired timer is let go before the run, which ends
                                            // by setting a new one through performAfter.
                                            self->pending_.reset();
                                            self->doScheduledRequest(data);
                                        }
                                    });
}

void KTPromotion::cancelPending()
{
    if (pending_) pending_->invalidate();
    pending_.reset();
}

std::optional<double> KTPromotion::pendingDelay() const
{
    if (!pending_ || !pending_->isValid()) return std::nullopt;
    // This is the whole span the timer was set to, not what is left of it.
    return pendingDelay_;
}

bool KTPromotion::requestUsingData(const std::optional<std::string>&, std::uint32_t,
                                   const std::optional<std::string>& requestID)
{
    if (window_ || offerWindowOnScreen()) {
        trace(6, "window showing; abort");
        return false;
    }
    // The member covers this object, the shared count every other promotion in the process.
    if (inFlight_ || promoRequestsInFlight() > 0) {
        trace(6, "request in flight; abort");
        return false;
    }
    if (!KTPromoRequestsAllowed(*env_.defaults, serviceAddress_)) {
        trace(7, "no service address or no consent; nothing asked");
        return false;
    }
    const KT::net::request request = KTPromoServiceRequest(serviceAddress_);
    // Both are raised together, so the destructor and the reply can use inFlight_ to tell whether
    // this object still owes the shared count one.
    inFlight_ = true;
    ++promoRequestsInFlight();
    std::weak_ptr<KTPromotion> weak = weak_from_this();
    env_.post(request, KTPromoRequestFields(requestID.value_or(std::string())),
              [weak](const KT::net::http::http_completion_response& response, const std::error_code& error) {
                  // The object may be gone by now, so the completion traces through the free
                  // function and touches the promotion just on the main queue.
                  if (error) promoTrace(2, "error: %s", error.message().c_str());
                  const int status = response.status();
                  // The body is copied because the response is a reference that the main-queue
                  // step, which runs later, could not rely on.
                  std::string body(response.body_text());
                  ns::mainQueue().async([weak, status, body = std::move(body), failed = bool(error)] {
                      // A promotion gone meanwhile gave its request up already.
                      const auto self = weak.lock();
                      if (!self || !self->inFlight_) return;
                      self->inFlight_ = false;
                      --promoRequestsInFlight();
                      if (!failed && status == 200 && !body.empty()) {
                          // The time is stored before the reply is looked at, so an answer that
                          // cannot be parsed or is not shown still counts as the day's answer. A
                          // redirect, not being followed, is no 200 and leaves the time unchanged.
                          self->env_.defaults->setObject(KTPromoLastCheckKey, self->env_.now());
                          self->processResponseData(body);
                      } else {
                          self->trace(6, "empty response: %d", status);
                      }
                  });
              });
    return true;
}

bool KTPromotion::allOffersDisabled() const
{
    return KTPromoOptOutRecordInForce(env_.defaults->dataForKey(KTPromoOptOutKey()), nowMicroseconds());
}

bool KTPromotion::processResponseData(std::string_view body)
{
    // Checked again because a window may have opened, through displayTest or another promotion,
    // while the request was under way.
    if (window_ || offerWindowOnScreen()) {
        trace(6, "window showing; abort");
        return false;
    }
    const KTPromoParseResult parsed = KTPromoParseResponse(body);
    if (!parsed.ok()) return false;
    const KTPromoOffer& offer = parsed.offer;
    // This has to pass before anything is loaded, since the page address comes from the reply.
    if (!KTPromoReplyURLAcceptable(offer.url, serviceAddress_)) {
        trace(6, "invalid response: not https on the service's host");
        return false;
    }
    // The policy is copied for this window, so setDisablePolicy called while it is open does not
    // change what its checkbox means on closing.
    effectiveDisablePolicy_ = disablePolicy_;
    // A forced offer passes the general switch and the thirty-day record, and its checkbox opts
    // out of this offer alone. The test of its own key below still applies to it.
    if (offer.force) {
        effectiveDisablePolicy_ = 0;
        trace(7, "force: %s", offer.key.c_str());
    } else if (env_.defaults->boolForKey(KTPromoIgnoreAllKey, false)) {
        event("promo_noshow", offer.key);
        trace(7, "disabled: %s (local)", offer.key.c_str());
        return false;
    } else if (allOffersDisabled()) {
        event("promo_noshow", offer.key);
        trace(7, "disabled: %s (all)", offer.key.c_str());
        return false;
    }
    if (env_.defaults->objectForKey(KTPromoDisabledKeyPrefix + offer.key)) {
        event("promo_noshow", offer.key);
        trace(7, "disabled: %s", offer.key.c_str());
        return false;
    }
    const std::optional<QRect> frame = env_.visibleFrame();
    // A missing frame and a side of zero both make the size empty; an offer of height 0, which the
    // parser lets through, ends here.
    const QSize size = frame ? KTPromoWindowSize(offer.width, offer.height, *frame) : QSize();
    if (size.isEmpty()) {
        // Without a screen there is nowhere to show it: it waits for the next day.
        trace(6, "no screen; offer %s not shown", offer.key.c_str());
        return false;
    }
    trace(6, "window: %dx%d; requested: %ux%u", size.width(), size.height(), offer.width, offer.height);

    // The window has no parent: it deletes itself after closing, or the promotion's destructor
    // does. The widgets and layouts made below belong to it.
    auto* window = new KTPromoOfferWindow;
    window->setObjectName("promotionWindow");
    window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMinMaxButtonsHint);
    window->setWindowTitle(QString::fromStdString(KTPromoWindowTitle(offer.title, serviceAddress_)));
    window->setAccessibleName(QString::fromStdString(offer.title));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 8);
    auto* page = new ns::AlertWebPageView(window);
    page->setObjectName("promotionPage");
    page->setAccessibleName(QString::fromStdString(offer.title));
    std::weak_ptr<KTPromotion> weak = weak_from_this();
    page->setLinkClickHandler([weak](const QUrl& url) {
        if (const auto self = weak.lock()) self->linkClicked(url);
    });
    layout->addWidget(page, 1);
    auto* box = new QCheckBox(window);
    box->setObjectName("promotionOptOut");
    if (effectiveDisablePolicy_ == 1) {
        box->setText(QStringLiteral("Do not show any offers for thirty days"));
        box->setChecked(allOffersDisabled());
    } else {
        box->setText(offer.checkboxLabel.empty() ? QStringLiteral("Do not show this again")
                                                 : QString::fromStdString(offer.checkboxLabel));
        // A box that cannot be ticked stays unchecked, so closing stores no opt-out.
        // disableCheckbox has no effect under policy 1.
        box->setEnabled(!offer.disableCheckbox);
    }
    auto* row = new QHBoxLayout;
    row->setContentsMargins(8, 0, 8, 0);
    row->addWidget(box);
    row->addStretch(1);
    layout->addLayout(row);
    window->resize(size);
    // Centred on the visible frame: for 1440x900 at the origin, Qt's centre is (719, 449), so a
    // 600x300 window goes to (419, 299).
    if (frame) window->move(frame->center() - QPoint(size.width() / 2, size.height() / 2));
    window->willClose = [weak] {
        if (const auto self = weak.lock()) self->windowWillClose();
    };

    // From here on both this object and every other promotion refuse a further offer. key_ is kept
    // because the close and click handlers need it after the parsed reply is gone.
    window_ = window;
    offerWindowOnScreen() = window;
    checkbox_ = box;
    webView_ = page;
    key_ = offer.key;
    page->load(offer.url);
    window->show();
    window->raise();
    window->activateWindow();
    event("promo_show", key_);
    return true;
}

bool KTPromotion::displayTest(const std::string& reply)
{
    if (window_ || offerWindowOnScreen()) return false;
    return processResponseData(reply);
}

bool KTPromotion::displayTest()
{
    const std::string endpoint = KTPromoServiceURL(serviceAddress_);
    if (endpoint.empty()) {
        trace(6, "no service address: no test offer");
        return false;
    }
    // Replacing just the path keeps the service's host and port, which KTPromoReplyURLAcceptable
    // demands of a test offer too.
    QUrl page = promoStrictURL(endpoint);
    page.setPath(QString::fromLatin1(KTPromoTestPagePath));
    const std::string url = page.toString(QUrl::FullyEncoded).toStdString();
    // The template's size counts the "%s" and the terminator, so the buffer holds the whole text;
    // snprintf returns the length without the terminator, and the string is cut to that.
    std::string reply(sizeof kPromoTestOffer + url.size(), '\0');
    reply.resize(static_cast<std::size_t>(std::snprintf(reply.data(), reply.size(), kPromoTestOffer, url.c_str())));
    return displayTest(reply);
}

void KTPromotion::disableOne(const std::string& key)
{
    // Stored under the prefix and key that processResponseData looks up; nothing here removes it
    // again.
    env_.defaults->setObject(KTPromoDisabledKeyPrefix + key, ns::Value(true));
    event("promo_disabled", key);
}

void KTPromotion::disableAll()
{
    // The span is counted from now: 2592000000000 microseconds are 2592000 seconds, or 30 days of
    // 86400. A new record replaces an earlier one under the same key.
    env_.defaults->setObject(KTPromoOptOutKey(), KTPromoOptOutRecord(nowMicroseconds(), KTPromoThirtyDaysMicroseconds));
    event("promo_disabled", "ALL");
}

void KTPromotion::updateState()
{
    // An unticked box stores nothing and takes no earlier opt-out back; a policy other than 0 or 1
    // stores nothing either.
    if (!checkbox_ || !checkbox_->isChecked()) return;
    if (effectiveDisablePolicy_ == 0)
        disableOne(key_);
    else if (effectiveDisablePolicy_ == 1)
        disableAll();
}

void KTPromotion::windowWillClose()
{
    // The shared pointer is released just when it is this object's window. updateState needs the
    // checkbox and the key, and the close event needs the key, so the members are cleared last.
    if (offerWindowOnScreen() == window_) offerWindowOnScreen().clear();
    updateState();
    event("promo_close", key_);
    key_.clear();
    checkbox_.clear();
    webView_.clear();
    window_.clear();
}

void KTPromotion::linkClicked(const QUrl& url)
{
    env_.openURL(url);
    // After the window has closed the key is empty: a late click still opens its link but is not
    // counted.
    if (!key_.empty()) event("promo_click", key_);
}
