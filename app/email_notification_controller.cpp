/*
 * Turns finished tool runs and explicit requests into one mail per recipient. A finished run
 * arrives on the main queue, becomes a subject and body, and passes the recipient, idle-time and
 * server checks before reaching send(); test mails and mails to given addresses go straight to
 * send(). There the server settings are read on the caller's thread, while the password lookup and
 * the submissions run on the environment's mail queue. Outcomes come back through the completion
 * queue, also when no server is set. The queued work holds copies of what it needs instead of the
 * controller, so it can finish after the controller is gone.
 */
#include "app/email_notification_controller.h"

#include <unistd.h>

#include <climits>

#include "app/application.h"
#include "app/tool_operation_notifications.h"
#include "app/velmora_controller.h"
#include "base/system_idle.h"
#include "media/media_controller.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/mail_password.h"
#include "platform/net/operation_queue.h"
#include "tasks/operations/user_notifications.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"

namespace velmora {

namespace {

// Line breaks are kept, unlike in trimmedWhitespace, so an address containing one reaches
// isPlainMailAddress unchanged. For "  ab " first is 2 and the last kept index is 3, which gives a
// length of 2.
std::string trimmedSpacesAndTabs(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string trimmedWhitespace(const std::string& s)
{
    const char* space = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::string machineHostName()
{
    // The zeroed buffer and the size of one less keep the name terminated even when gethostname
    // cuts it short.
    char name[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

// The name a tool run's item goes by: a drive's display name, else the
// text the page gave (a path).
std::string itemName(const ns::Dict& info)
{
    const auto item = info.string(VLToolOperationItemKey);
    if (!item) return {};
    // Text with a slash is taken as a path and returned as it is. Other text is looked up as a
    // device name and stays unchanged when there is no media controller or no such media.
    if (item->find('/') == std::string::npos)
        if (auto controller = KTMediaController::mediaController())
            if (auto media = controller->mediaWithBSDName(*item)) return media->displayName();
    return *item;
}

} // namespace

// The first call also starts the observation of tool runs, so results are not mailed by this
// controller until something has asked for it.
VLEmailNotificationController& VLEmailNotificationController::emailNotificationController()
{
    // Never destroyed: its queue may still send while the process exits.
    static auto* shared = new std::shared_ptr<VLEmailNotificationController>(create({}));
    return **shared;
}

// Fills in whatever the caller left unset, then registers the observer. The footer's three texts
// are fixed here and not read again for each mail. A controller constructed directly skips both
// steps: it has no environment and observes nothing.
std::shared_ptr<VLEmailNotificationController> VLEmailNotificationController::create(Environment e)
{
    if (!e.defaults) e.defaults = ns::UserDefaults::standardUserDefaults();
    if (!e.hasSystemBeenIdleFor) e.hasSystemBeenIdleFor = [](double s) { return KTSystemIdle::hasSystemBeenIdleFor(s); };
    if (!e.password) e.password = [](const ns::MailServer& server) { return ns::mailPassword(server); };
    if (!e.submit) e.submit = &ns::submitMail;
    if (!e.reportFailure)
        e.reportFailure = [](const std::string& title, const std::string& text) {
            VLUserNotificationController::defaultPassiveNotificationController().postNotificationWithTitle(title, text,
                                                                                                          true);
        };
    if (!e.hostName) e.hostName = machineHostName();
    if (!e.systemName) e.systemName = VLSystemDescription();
    if (!e.applicationDescription) {
        auto app = VelmoraController::shared();
        e.applicationDescription = app ? app->description() : std::string("Velmora");
    }
    // A width of one keeps the mails in order, one at a time.
    if (!e.queue) e.queue = ns::OperationQueue::create("vlemailq", 1);
    // Held as a plain pointer that queued mails copy, so a queue passed in must outlive them.
    if (!e.completionQueue) e.completionQueue = &ns::mainQueue();

    auto controller = std::make_shared<VLEmailNotificationController>();
    controller->environment_ = std::move(e);
    // The observer holds a weak pointer; a shared one would keep the controller alive for as long
    // as it is registered, and the destructor that removes it would not run.
    std::weak_ptr<VLEmailNotificationController> weak = controller;
    controller->toolDidFinish_ = ns::NotificationCenter::defaultCenter().addObserver(
        VLToolOperationDidFinishNotification, nullptr, &ns::mainQueue(), [weak](const ns::Notification& n) {
            if (auto self = weak.lock()) self->toolDidFinish(n);
        });
    return controller;
}

VLEmailNotificationController::~VLEmailNotificationController()
{
    if (toolDidFinish_) ns::NotificationCenter::defaultCenter().removeObserver(toolDidFinish_);
}

// Builds the text for one finished run. A missing cancelled flag counts as not cancelled, and
// missing texts become empty strings.
void VLEmailNotificationController::toolDidFinish(const ns::Notification& notification)
{
    const ns::Dict& info = notification.userInfo();
    if (info.boolean(VLToolOperationCancelledKey).value_or(false)) return;
    const auto operation = info.string(VLToolOperationNameKey);
    std::string body = VLLocalized("%@ finished on \"%@\"\n%@");
    const std::string parts[] = {operation.value_or(""), itemName(info),
                                 info.string(VLToolOperationMessageKey).value_or("")};
    // Placeholders are filled from left to right, so a translation must keep the order operation,
    // item, message. The search resumes behind the inserted text: after "Verify" replaces the
    // first one at 0, it goes on from 6, and a "%@" inside a name is left alone.
    std::size_t at = 0;
    for (const auto& part : parts) {
        at = body.find("%@", at);
        if (at == std::string::npos) break;
        body.replace(at, 2, part);
        at += part.size();
    }
    sendEmailWithSubject(operation, body);
}

// With a period of 300 the user must have been idle for 300 seconds; 0 or a negative value skips
// the idle check.
bool VLEmailNotificationController::emailEnabled() const
{
    const std::int64_t period = environment_.defaults->integerForKey("monitorSystemIdlePeriod");
    if (period <= 0) return true;
    return environment_.hasSystemBeenIdleFor(static_cast<double>(period));
}

// Entries of the recipient list that are not text are skipped. The completion is not called when
// one of the checks below ends the method early.
void VLEmailNotificationController::sendEmailWithSubject(const std::optional<std::string>& subject,
                                                         const std::optional<std::string>& body, Completion completion)
{
    VLLog(16, "sendEmail: %s", subject.value_or("(null)").c_str());
    std::vector<std::string> recipients;
    if (auto list = environment_.defaults->arrayForKey(kVLEmailToKey))
        for (const auto& v : *list)
            if (auto text = v.string()) recipients.push_back(*text);
    if (recipients.empty() || !body || !emailEnabled()) return;
    std::string why;
    // send() would handle a missing server too, but as a failure with a desktop notification.
    // Checking here first leaves just a log line after each run on a machine without mail set up.
    if (!emailServer(&why)) {
        VLLog(16, "sendEmail: %s", why.c_str());
        return;
    }
    send(recipients, "Velmora: " + subject.value_or(""), *body + footer(), true, std::move(completion));
}

void VLEmailNotificationController::sendTestEmailTo(const std::vector<std::string>& addresses, Completion completion)
{
    // The footer is the whole body here, so its leading blank lines are trimmed. Failures go to
    // the completion and raise no notification.
    send(addresses, "Velmora Test", trimmedWhitespace(footer()), false, std::move(completion));
}

void VLEmailNotificationController::sendEmailWithAddresses(const std::vector<std::string>& addresses,
                                                           const std::string& subject, const std::string& body,
                                                           Completion completion)
{
    send(addresses, subject, body, false, std::move(completion));
}

// Reads the settings afresh on each call, so changed defaults apply to the next mail. On success
// why is left untouched.
std::optional<ns::MailServer> VLEmailNotificationController::emailServer(std::string* why) const
{
    const auto& d = *environment_.defaults;
    ns::MailServer server;
    server.host = trimmedWhitespace(d.stringForKey(kVLEmailServerKey).value_or(""));
    if (server.host.empty()) {
        if (why) *why = VLLocalized("No mail server is set: e-mail alerts are off.");
        return std::nullopt;
    }
    if (!ns::isMailServerHost(server.host)) {
        if (why) *why = VLLocalized("The mail server's name is not valid: e-mail alerts are off.");
        return std::nullopt;
    }
    const std::int64_t port = d.integerForKey(kVLEmailPortKey, 0);
    const std::string security = d.stringForKey(kVLEmailSecurityKey).value_or("");
    // An explicit setting wins; the port decides when none is stored. "starttls" together with
    // kMailImplicitTLSPort therefore stays without implicit TLS.
    server.implicitTLS = security == kVLEmailSecurityTLS || (security.empty() && port == ns::kMailImplicitTLSPort);
    // Falls back on the usual port of the chosen security: 70000 with "tls" gives
    // kMailImplicitTLSPort. It has to follow the line that sets implicitTLS.
    server.port = port > 0 && port <= 65535 ? static_cast<int>(port)
                                            : (server.implicitTLS ? ns::kMailImplicitTLSPort : ns::kMailSubmissionPort);
    server.user = trimmedWhitespace(d.stringForKey(kVLEmailUserKey).value_or(""));
    return server;
}

std::string VLEmailNotificationController::footer() const
{
    return "\n\n" + environment_.hostName.value_or("") + "\n" + environment_.systemName.value_or("") + "\n" +
           environment_.applicationDescription.value_or("");
}

// Must be called where the defaults may be read, since the server is resolved before anything is
// queued. Each address gets its own outcome, in the order given.
void VLEmailNotificationController::send(const std::vector<std::string>& addresses, const std::string& subject,
                                         const std::string& body, bool reportFailures, Completion completion)
{
    std::string why;
    auto server = emailServer(&why);
    std::vector<std::string> trimmed;
    for (const auto& a : addresses) trimmed.push_back(trimmedSpacesAndTabs(a));
    // Shared by both ways out of send(), so callers get their outcomes asynchronously in either
    // case. The report function is empty unless failures are to be shown to the user.
    auto finish = [queue = environment_.completionQueue, completion = std::move(completion),
                   report = reportFailures ? environment_.reportFailure : nullptr](std::vector<VLMailOutcome> outcomes) {
        std::string failures;
        for (const auto& o : outcomes)
            if (!o.result.sent) {
                VLLog(1, "send email error: %s", o.result.detail.c_str());
                // Each failure is logged, but the first detail alone goes into the notification:
                // two failures among three recipients give two log lines and one notification.
                if (failures.empty()) failures = o.result.detail;
            }
        queue->async([completion, report, failures, outcomes = std::move(outcomes)] {
            if (report && !failures.empty()) report(VLLocalized("The e-mail alert could not be sent"), failures);
            if (completion) completion(outcomes);
        });
    };
    if (!server) {
        std::vector<VLMailOutcome> outcomes;
        for (const auto& a : trimmed) outcomes.push_back({a, ns::MailResult{false, 0, why}});
        finish(std::move(outcomes));
        return;
    }
    environment_.queue->async([server = *server, trimmed, subject, body, finish,
                               password = environment_.password, submit = environment_.submit]() mutable {
        // Looked up on the mail queue, so a slow keyring does not hold up the caller, and once for
        // the whole batch. Without a user name no password is asked for; one that is not found is
        // sent on as empty.
        if (!server.user.empty()) server.password = password(server).value_or("");
        std::vector<VLMailOutcome> outcomes;
        for (const auto& address : trimmed) {
            ns::MailResult r;
            if (!ns::isPlainMailAddress(address)) {
                r.detail = VLLocalized("The address is not valid.");
            } else {
                // The user name serves as sender when it is itself a plain address. With a bare
                // login name or none, the mail is sent in the recipient's own name.
                const std::string from = ns::isPlainMailAddress(server.user) ? server.user : address;
                r = submit(server, ns::MailMessage{from, address, subject, body});
            }
            outcomes.push_back({address, std::move(r)});
        }
        // Overwrites the password in this copy of the server once the last recipient is done and
        // before the outcomes are passed on.
        std::fill(server.password.begin(), server.password.end(), '\0');
        finish(std::move(outcomes));
    });
}

} // namespace velmora
