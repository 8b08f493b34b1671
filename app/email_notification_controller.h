// VLEmailNotificationController: mails the result of every tool run that
// was not cancelled to the recipients of "EmailTo", through the user's own
// mail server, while the user is away from the machine
// ("monitorSystemIdlePeriod" seconds idle; 0 or less: always); and sends
// a test mail on request, whose outcome the caller gets.
//
//   auto& mail = VLEmailNotificationController::emailNotificationController();   // observes tool runs
//   mail.sendTestEmailTo(addresses, [](const std::vector<VLMailOutcome>& outcomes) { ... });
//
// The server is the user's setting: "EmailServer", "EmailPort",
// "EmailUser" and "EmailSecurity" ("starttls" or "tls") in the defaults,
// the password in the Secret Service (platform/net/mail_password.h).
// Without a server nothing is sent and emailServer() says why. One message
// per recipient; each address, trimmed of spaces and tabs, must be one
// plain address. Mails go out on the queue "vlemailq", one after another;
// a tool-result mail that fails is logged and reported once by a desktop
// notification. Main thread, except the completions' hand-over.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/queue.h"
#include "platform/net/mail_submission.h"

namespace ns {
class UserDefaults;
}

namespace velmora {

inline constexpr char kVLEmailToKey[] = "EmailTo";
inline constexpr char kVLEmailServerKey[] = "EmailServer";
inline constexpr char kVLEmailPortKey[] = "EmailPort";
inline constexpr char kVLEmailUserKey[] = "EmailUser";
inline constexpr char kVLEmailSecurityKey[] = "EmailSecurity";
inline constexpr char kVLEmailSecuritySTARTTLS[] = "starttls";
inline constexpr char kVLEmailSecurityTLS[] = "tls";

// What became of the mail to one recipient.
struct VLMailOutcome {
    std::string address;
    ns::MailResult result;
};

class VLEmailNotificationController : public std::enable_shared_from_this<VLEmailNotificationController> {
public:
    struct Environment {
        // Default: the standard user defaults.
        std::shared_ptr<ns::UserDefaults> defaults;
        // Default: KTSystemIdle::hasSystemBeenIdleFor.
        std::function<bool(double seconds)> hasSystemBeenIdleFor;
        // Default: the Secret Service (ns::mailPassword).
        std::function<std::optional<std::string>(const ns::MailServer&)> password;
        // Default: ns::submitMail.
        std::function<ns::MailResult(const ns::MailServer&, const ns::MailMessage&)> submit;
        // A failed result mail (default: a forced desktop notification).
        std::function<void(const std::string& title, const std::string& text)> reportFailure;
        // The footer's lines: default the host name, the system's
        // PRETTY_NAME and the application's description.
        std::optional<std::string> hostName, systemName, applicationDescription;
        // Where mails go out; default a serial queue "vlemailq".
        std::shared_ptr<ns::Queue> queue;
        // Where completions run; default the main queue.
        ns::Queue* completionQueue = nullptr;
    };

    // The process's controller, made on first use.
    static VLEmailNotificationController& emailNotificationController();
    // A controller of its own; it observes "VLToolOperationDidFinishNotification"
    // on the default centre while it lives.
    static std::shared_ptr<VLEmailNotificationController> create(Environment environment);
    ~VLEmailNotificationController();

    using Completion = std::function<void(const std::vector<VLMailOutcome>&)>;

    void toolDidFinish(const ns::Notification& notification);
    // A tool result: to "EmailTo", only while emailEnabled and with a body.
    void sendEmailWithSubject(const std::optional<std::string>& subject, const std::optional<std::string>& body,
                              Completion completion = {});
    bool emailEnabled() const;
    // To the given addresses, whatever "EmailTo" and the idle time say.
    void sendTestEmailTo(const std::vector<std::string>& addresses, Completion completion = {});
    void sendEmailWithAddresses(const std::vector<std::string>& addresses, const std::string& subject,
                                const std::string& body, Completion completion = {});

    // The configured server without its password; none (with why) when
    // no usable server is set.
    std::optional<ns::MailServer> emailServer(std::string* why = nullptr) const;
    // "\n\n<host>\n<system>\n<application>".
    std::string footer() const;

    VLEmailNotificationController() = default;

private:
    void send(const std::vector<std::string>& addresses, const std::string& subject, const std::string& body,
              bool reportFailures, Completion completion);
    Environment environment_;
    ns::NotificationCenter::ObserverToken toolDidFinish_;
};

} // namespace velmora
