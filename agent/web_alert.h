// VLWebAlert: before an alert window for a task message is shown, the
// agent asks the promotion service (agent/promotion.h) whether there is a
// page for this kind of message; the alert then shows that page under its
// texts, or the message's more-information text without one.
//
//   VLWebAlert::sharedWebAlert()->requestMessageAlert(userInfo, alert, completion, moreInformation, media,
//                                                     beginWithText);
//
// Nothing is asked without the service's address or before the user stored
// the usage-data consent: the alert then shows its text at once. A request
// carries only the product's name and version, the request identifier (the
// message's "VLTaskMessageTypeID", else its "VLTaskMessageToolID") and, as
// "rqparams", the message's level ({"lvl":"err"|"warn"|"info"}): never the
// message or its more-information text (they hold paths and names), the
// task's name nor the drive's description. The answer is used only when it
// is an HTTP 200 offer whose page is https on the service's own host with a
// width; anything else — no identifier, a transport error, an unusable
// answer — shows the text. The alert appears when the answer or the error
// has come back (at most about 10 seconds). Main thread; the transfer runs
// off it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/http.h"
#include "platform/foundation/value.h"

class KTMedia;
namespace ns {
class Alert;
class UserDefaults;
}

namespace vigilor {

inline constexpr char kVLTaskMessageTypeIDKey[] = "VLTaskMessageTypeID";
// Keys of the display dictionary.
inline constexpr char kVLWebAlertURLKey[] = "arkURL";
inline constexpr char kVLWebAlertWidthKey[] = "arkWIDTH";
inline constexpr char kVLWebAlertErrorKey[] = "arkERROR";
// The error's members under "arkERROR": the POSIX domain's code and the
// localised description ("Network error." with the transport's code,
// "Response error." with 22).
inline constexpr char kVLWebAlertErrorCodeKey[] = "code";
inline constexpr char kVLWebAlertErrorDescriptionKey[] = "NSLocalizedDescription";

class VLWebAlert : public std::enable_shared_from_this<VLWebAlert> {
public:
    using Completion = std::function<void(long)>;
    // Shows the alert with its more-information text (the alert
    // controller's presenter).
    using TextPresenter = std::function<void(const std::shared_ptr<ns::Alert>&, const std::optional<std::string>&,
                                             const std::shared_ptr<KTMedia>&, Completion)>;

    struct Environment {
        // Where the consent is read (default: the standard defaults).
        std::shared_ptr<ns::UserDefaults> defaults;
        // The service's https address (default: the build's).
        std::optional<std::string> serviceAddress;
        // Sends a form (default: KT::net::post_async).
        std::function<void(const KT::net::request&, const KT::net::form_fields&, KT::net::completion)> post;
        // Shows the alert with the page (default: KTAlertBeginWithSecondaryURL).
        std::function<void(const std::shared_ptr<ns::Alert>&, const std::string& url, double width, Completion)>
            beginWithURL;
    };

    static std::shared_ptr<VLWebAlert> sharedWebAlert();
    // The shared one, made with environment when there is none yet.
    static std::shared_ptr<VLWebAlert> sharedWebAlert(Environment environment);
    static std::shared_ptr<VLWebAlert> create(Environment environment = {});

    // The message's request identifier; empty when it has none.
    static std::string requestIdentifier(const ns::Dict& userInfo);
    // "err" from level 4, "warn" at 3, "info" otherwise.
    static std::string levelWord(long level);
    // The request's fields for a message with a request identifier.
    static KT::net::form_fields requestFields(const ns::Dict& userInfo);

    // Starts the request, or shows the alert at once (see the top).
    void requestMessageAlert(const ns::Dict& userInfo, const std::shared_ptr<ns::Alert>& alert, Completion completion,
                             const std::optional<std::string>& moreInformation, const std::shared_ptr<KTMedia>& media,
                             TextPresenter beginWithText);

    // The display step: the page when the dictionary holds "arkURL", else
    // the text.
    void display(const std::shared_ptr<ns::Alert>& alert, Completion completion,
                 const std::optional<std::string>& moreInformation, const std::shared_ptr<KTMedia>& media,
                 const TextPresenter& beginWithText, const ns::Dict& display) const;

    // The display dictionary of an answer (main thread or not).
    ns::Dict displayForReply(const std::string& requestID, const KT::net::http::http_completion_response& response,
                             const std::error_code& error) const;

    VLWebAlert(const VLWebAlert&) = delete;
    VLWebAlert& operator=(const VLWebAlert&) = delete;

private:
    explicit VLWebAlert(Environment environment);

    Environment env_;
    std::string serviceAddress_;
};

// The agent's start of both, on its own settings: the web alerts' shared
// object, and the shared promotion with the thirty-day opt-out policy and
// its daily schedule.
void VLStartWebAlertsAndPromotions(std::shared_ptr<ns::UserDefaults> agentDefaults);

} // namespace vigilor
