/*
 * Asks the promotion service for a page that suits a task message, then opens the message's alert
 * with that page or with its text. requestMessageAlert() goes straight to display() when there is
 * no identifier or requests are not allowed; otherwise it posts a form, and displayForReply()
 * reduces the answer to a small dictionary that display() gets on the main queue. In that
 * dictionary the URL key alone decides, so an error leads to the text just as an empty dictionary
 * does. The constructor fills in missing environment members, and the other methods use them
 * without a test.
 */
#include "agent/web_alert.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/promotion.h"
#include "media/media.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/logger.h"
#include "uikit/alert.h"
#include "uikit/extensions.h"

namespace vigilor {

namespace {

// The attribute lets the compiler check the arguments against the format, counting from 1: the
// format is the second parameter and the values start at the third.
void webTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void webTrace(int level, const char* format, ...)
{
    auto log = KT::trace::global_logger();
    if (!log) return;
    // A longer text is cut to 1023 characters and its terminating null; vsnprintf never writes
    // past the size it is given.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes in as an argument of "%s", so a percent sign that came from a message
    // or an address is not read as a format again.
    log->write(VL::trace_subsystems::msgsvc, 0, static_cast<std::uint8_t>(level), "%s", text);
}

ns::Dict webAlertErrorDisplay(long code, const std::string& description)
{
    return ns::Dict{{kVLWebAlertErrorKey, ns::Dict{{kVLWebAlertErrorCodeKey, ns::Value(static_cast<std::int64_t>(code))},
                                                    {kVLWebAlertErrorDescriptionKey, description}}}};
}

} // namespace

std::shared_ptr<VLWebAlert> VLWebAlert::sharedWebAlert() { return sharedWebAlert(Environment{}); }

std::shared_ptr<VLWebAlert> VLWebAlert::sharedWebAlert(Environment environment)
{
    // The first call's environment makes the object; a later call gets that object and its own
    // environment is ignored. The pointer is never freed, so the object stays valid while statics
    // are destroyed at exit.
    static std::once_flag once;
    static std::shared_ptr<VLWebAlert>* shared = nullptr;
    std::call_once(once, [&] { shared = new std::shared_ptr<VLWebAlert>(create(std::move(environment))); });
    return *shared;
}

void VLStartWebAlertsAndPromotions(std::shared_ptr<ns::UserDefaults> agentDefaults)
{
    // Has to run before any other use of sharedWebAlert(), or the agent's defaults would not reach
    // the shared object.
    VLWebAlert::Environment alerts;
    alerts.defaults = agentDefaults;
    VLWebAlert::sharedWebAlert(std::move(alerts));
    KTPromotion::Environment promotions;
    promotions.defaults = std::move(agentDefaults);
    const auto promotion = KTPromotion::sharedPromo(std::move(promotions));
    promotion->setDisablePolicy(1);
    // Nothing of this installation is sent: no data text, no features.
    KTPromotion::scheduledRequestWithData("", 0);
}

std::shared_ptr<VLWebAlert> VLWebAlert::create(Environment environment)
{
    // make_shared cannot reach the private constructor. The object has to be owned by a
    // shared_ptr, because requestMessageAlert() calls shared_from_this().
    return std::shared_ptr<VLWebAlert>(new VLWebAlert(std::move(environment)));
}

VLWebAlert::VLWebAlert(Environment environment) : env_(std::move(environment))
{
    if (!env_.defaults) env_.defaults = ns::UserDefaults::standardUserDefaults();
    // An address set in the environment is taken as it is, even when empty; only an unset one
    // falls back to the configured address.
    serviceAddress_ = env_.serviceAddress ? *env_.serviceAddress : KTPromoConfiguredServiceAddress();
    if (!env_.post) env_.post = KTPromoDefaultPoster();
    if (!env_.beginWithURL)
        env_.beginWithURL = [](const std::shared_ptr<ns::Alert>& alert, const std::string& url, double width,
                               Completion completion) {
            KTAlertBeginWithSecondaryURL(alert, url, width, std::move(completion));
        };
}

std::string VLWebAlert::requestIdentifier(const ns::Dict& info)
{
    // An identifier that is present but empty counts as missing, so the tool's identifier gets its
    // turn.
    if (auto type = info.string(kVLTaskMessageTypeIDKey); type && !type->empty()) return *type;
    if (auto tool = info.string(VLTaskMessageToolIDKey); tool && !tool->empty()) return *tool;
    return {};
}

std::string VLWebAlert::levelWord(long level)
{
    if (level >= 4) return "err";
    if (level == 3) return "warn";
    return "info";
}

// A message without a level reads as 0 and is sent as "info". Level 4 gives {"lvl":"err"}, as the
// indent of -1 keeps the JSON on one line.
KT::net::form_fields VLWebAlert::requestFields(const ns::Dict& info)
{
    // The level alone describes the message: its title, texts and drive stay here.
    const nlohmann::json params = {{"lvl", levelWord(static_cast<long>(info.get(VLTaskMessageLevelKey).int64Value(0)))}};
    return KTPromoRequestFields(requestIdentifier(info), params.dump(-1, ' ', false));
}

void VLWebAlert::requestMessageAlert(const ns::Dict& info, const std::shared_ptr<ns::Alert>& alert,
                                     Completion completion, const std::optional<std::string>& more,
                                     const std::shared_ptr<KTMedia>& media, TextPresenter beginWithText)
{
    const std::string id = requestIdentifier(info);
    if (id.empty()) {
        webTrace(2, "WA: missing request ID for message '%s'", info.get(VLTaskMessageKey).stringValue().c_str());
        display(alert, std::move(completion), more, media, beginWithText, {});
        return;
    }
    if (!KTPromoRequestsAllowed(*env_.defaults, serviceAddress_)) {
        // Nothing is asked: the alert shows its text at once.
        display(alert, std::move(completion), more, media, beginWithText, {});
        return;
    }
    webTrace(6, "WA: request %s, %s", id.c_str(), media ? media->bsdName().c_str() : "nil");
    const KT::net::request request = KTPromoServiceRequest(serviceAddress_);
    // The completion holds the display step's parts until it has run.
    auto self = shared_from_this();
    // The closure holds the object and the alert until the answer comes. It is mutable because it
    // moves the completion and the presenter onward, so it can serve one answer only.
    env_.post(request, requestFields(info),
              [self, id, alert, completion = std::move(completion), more, media,
               beginWithText = std::move(beginWithText)](const KT::net::http::http_completion_response& response,
                                                         const std::error_code& error) mutable {
                  ns::Dict shown = self->displayForReply(id, response, error);
                  // The answer may arrive on another thread, while the alert has to be opened on
                  // the main one.
                  ns::mainQueue().async([self, alert, completion = std::move(completion), more, media,
                                         beginWithText = std::move(beginWithText), shown = std::move(shown)]() mutable {
                      self->display(alert, std::move(completion), more, media, beginWithText, shown);
                  });
              });
}

ns::Dict VLWebAlert::displayForReply(const std::string& id, const KT::net::http::http_completion_response& response,
                                     const std::error_code& error) const
{
    webTrace(6, "WA: response %s", id.c_str());
    // With a transport error the response is not looked at; the error's own code goes into the
    // dictionary.
    if (error) {
        webTrace(1, "WA: response err: %d, %s", error.value(), error.message().c_str());
        return webAlertErrorDisplay(error.value(), VLLocalized("Network error."));
    }
    // An answer that is not a 200 is no offer, whatever its body says.
    if (response.status() == 200) {
        const KTPromoParseResult parsed = KTPromoParseResponse(response.body_text());
        // Both tests have to pass: an offer that parses but has an unacceptable page ends as a
        // response error below.
        if (parsed.ok() && KTPromoReplyURLAcceptable(parsed.offer.url, serviceAddress_)) {
            webTrace(6, "WA: %s URL = %s", id.c_str(), parsed.offer.url.c_str());
            return ns::Dict{{kVLWebAlertURLKey, parsed.offer.url},
                            {kVLWebAlertWidthKey, ns::Value(static_cast<std::uint64_t>(parsed.offer.width))}};
        }
    }
    webTrace(1, "WA: invalid params");
    return webAlertErrorDisplay(22, VLLocalized("Response error."));
}

void VLWebAlert::display(const std::shared_ptr<ns::Alert>& alert, Completion completion,
                         const std::optional<std::string>& more, const std::shared_ptr<KTMedia>& media,
                         const TextPresenter& beginWithText, const ns::Dict& shown) const
{
    // Whatever a presenter throws is logged here and does not escape into the main queue or the
    // caller.
    try {
        if (auto url = shown.string(kVLWebAlertURLKey)) {
            env_.beginWithURL(alert, *url, static_cast<double>(shown.get(kVLWebAlertWidthKey).int64Value(0)),
                              std::move(completion));
            return;
        }
        // The caller's presenter comes first; the general one is used without it and does not take
        // the drive.
        if (beginWithText)
            beginWithText(alert, more, media, std::move(completion));
        else
            KTAlertBeginWithSecondaryText(alert, more, std::move(completion));
    } catch (...) {
        KTLogCaughtExceptionAtLine(__LINE__, std::current_exception());
    }
}

} // namespace vigilor
