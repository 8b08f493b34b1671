/*
 * Turns task messages into mails and keeps them under a limit that slides with the clock. The
 * observer filters each message and passes it to sendEmailWithSubject, which either sends at once
 * or keeps the subject in held_. One timer, guarded by summaryPending_, later turns all held
 * subjects into a single mail that takes a place in sent_ like the others. Time, timer, sending
 * and reporting go through env_, whose empty members the constructor fills before it starts
 * observing.
 */
#include "agent/agent_email_notifications.h"

#include <QTimer>

#include <algorithm>

#include "agent/agent_alert_notification_controller.h"
#include "agent/event_log.h"
#include "app/email_notification_controller.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"

namespace vigilor {

namespace {

constexpr std::chrono::hours kWindow{1};
// How many held messages the summary names one by one.
constexpr std::size_t kSummaryLines = 50;

std::string describe(const ns::Dict& info)
{
    std::string text;
    for (const auto& [key, value] : info) {
        if (!text.empty()) text += ", ";
        text += key + " = " + value.description();
    }
    return "{" + text + "}";
}

} // namespace

VLEmailNotificationController& VLEmailNotificationController::emailNotificationController()
{
    // Never destroyed: messages may still arrive while the process ends.
    static auto* shared = new VLEmailNotificationController();
    return *shared;
}

VLEmailNotificationController::VLEmailNotificationController(Environment environment) : env_(std::move(environment))
{
    // Without a sender of its own, the shared controller is looked up at each mail, not when this
    // object is made.
    if (!env_.send)
        env_.send = [sender = env_.sender](const std::string& subject, const std::string& body,
                                           std::function<void(bool, const std::string&)> done) {
            auto& mail = sender ? *sender : velmora::VLEmailNotificationController::emailNotificationController();
            mail.sendEmailWithSubject(
                subject, body, [done](const std::vector<velmora::VLMailOutcome>& outcomes) {
                    // The first recipient that failed ends the loop, so done is called once
                    // however many failed.
                    for (const auto& o : outcomes)
                        if (!o.result.sent) return done(false, o.result.detail);
                    done(true, {});
                });
        };
    if (!env_.now) env_.now = [] { return std::chrono::steady_clock::now(); };
    if (!env_.after)
        env_.after = [](std::chrono::milliseconds delay, std::function<void()> block) {
            QTimer::singleShot(delay, std::move(block));
        };
    if (!env_.reportFailure)
        env_.reportFailure = [](const std::string& subject, const std::string& detail) {
            VLLog(1, "The e-mail \"%s\" could not be sent: %s", subject.c_str(), detail.c_str());
            VLEventLog::eventLog()->logMessage(
                VLFormat(VLLocalized("The e-mail \"%@\" could not be sent: %@"), {subject, detail}), 3);
            // Each failure overwrites the one before, so the key holds the latest only.
            ns::UserDefaults::standardUserDefaults()->setObject(kVLEmailLastFailureKey,
                                                                  ns::Dict{{"subject", subject}, {"detail", detail}});
        };
    if (!env_.title)
        env_.title = [](const VLTask* task, int level) {
            return VLAgentAlertNotificationController::alertNotificationController()->suggestedTitleForTask(task, level);
        };
    messages_ = ns::NotificationCenter::defaultCenter().addObserver(
        VLTaskMessageNotification, nullptr, nullptr, [this](const ns::Notification& n) { taskMessage(n); });
}

// Clearing the flag turns a summary timer that is still running into a no-op; the observer must go
// too, as its block captures this.
VLEmailNotificationController::~VLEmailNotificationController()
{
    *alive_ = false;
    ns::NotificationCenter::defaultCenter().removeObserver(messages_);
}

bool VLEmailNotificationController::shouldMail(const ns::Dict& info)
{
    // A missing level reads as 0 and is dropped.
    if (info.get(VLTaskMessageLevelKey).int64Value(0) < 3) return false;
    // The key's presence decides, whatever its value.
    if (info.find(kVLTaskMessageSynthesizedKey)) return false;
    // A message without a weight passes, while a weight of 0.0 drops even a level 3 message.
    if (const ns::Value* weight = info.find(VLTaskMessageSystemHealthWeightKey))
        if (weight->doubleValue(0) < 0.001) return false;
    return true;
}

void VLEmailNotificationController::taskMessage(const ns::Notification& notification)
{
    const ns::Dict& info = notification.userInfo();
    if (!shouldMail(info)) {
        VLLog(16, "Email: dropped benign task message: %s", describe(info).c_str());
        return;
    }
    const auto task = notification.objectAs<VLTask>();
    const int level = static_cast<int>(info.get(VLTaskMessageLevelKey).int64Value(0));
    sendEmailWithSubject(env_.title(task.get(), level).value_or(""), info.get(VLTaskMessageKey).stringValue());
}

void VLEmailNotificationController::expire()
{
    // Times are appended in order, so the oldest is in front and the loop can stop at the first
    // one younger than an hour. A mail exactly one hour old no longer counts.
    const auto now = env_.now();
    while (!sent_.empty() && now - sent_.front() >= kWindow) sent_.pop_front();
}

void VLEmailNotificationController::sendEmailWithSubject(const std::string& subject, const std::string& body)
{
    expire();
    // Once something is held, later messages join it even if a place has come free, so they cannot
    // overtake the summary. With ten mails sent from 0:00 on, a message at 0:20 is held and the
    // timer set for 40 minutes.
    if (sent_.size() < kMessagesPerHour && held_.empty()) {
        sendNow(subject, body);
        return;
    }
    // Only the subject is kept; the body of a held message is not mailed.
    held_.push_back(subject);
    if (summaryPending_) return;
    summaryPending_ = true;
    const auto wait = sent_.empty() ? std::chrono::steady_clock::duration::zero()
                                    : sent_.front() + kWindow - env_.now();
    // The cast cuts fractions of a millisecond, so the timer may fire just before the place is
    // free; sendSummary checks again and waits anew.
    env_.after(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wait), std::chrono::milliseconds(0)),
               [this, alive = std::weak_ptr<bool>(alive_)] {
                   if (auto a = alive.lock(); a && *a) sendSummary();
               });
}

void VLEmailNotificationController::sendNow(const std::string& subject, const std::string& body)
{
    // Counted before the outcome is known: a mail that fails uses up its place as well.
    sent_.push_back(env_.now());
    // The block holds copies and not this, so an outcome may arrive after the controller is gone.
    env_.send(subject, body, [report = env_.reportFailure, subject](bool sent, const std::string& detail) {
        if (!sent) report(subject, detail);
    });
}

void VLEmailNotificationController::sendSummary()
{
    summaryPending_ = false;
    if (held_.empty()) return;
    expire();
    if (sent_.size() >= kMessagesPerHour) {
        // Still no room: wait for the oldest mail's hour to end.
        summaryPending_ = true;
        env_.after(std::chrono::duration_cast<std::chrono::milliseconds>(sent_.front() + kWindow - env_.now()),
                   [this, alive = std::weak_ptr<bool>(alive_)] {
                       if (auto a = alive.lock(); a && *a) sendSummary();
                   });
        return;
    }
    const std::size_t count = held_.size();
    std::string body = VLFormat(VLLocalized("Vigilor held back %@ more messages this hour:"), {std::to_string(count)});
    // With 60 held messages the text says 60, names the first 50 and ends with the ellipsis.
    for (std::size_t i = 0; i < count && i < kSummaryLines; ++i) body += "\n- " + held_[i];
    if (count > kSummaryLines) body += "\n…";
    held_.clear();
    sendNow(VLFormat(VLLocalized("Vigilor: %@ more messages"), {std::to_string(count)}), body);
}

} // namespace vigilor
