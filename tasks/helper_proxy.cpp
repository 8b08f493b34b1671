/*
 * Sends requests over one daemon connection and routes the reports that come back to the delegates
 * whose commands caused them. startCommand files a delegate under its identifier and tags the
 * request with it; the handlers that arm installs move to the main thread, where progressReport
 * and endCommand look that identifier up again. An end report takes its delegate out of the table,
 * and dropConnection empties the whole table when the daemon dies or falls silent. mutex_ guards
 * the connection, the table and the handlers, and is released before a delegate, a handler or the
 * connection is called. A call without a usable reply turns into a plain value such as -1, false
 * or a dictionary with "error".
 */
#include "tasks/helper_proxy.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "daemon/protocol/daemon_protocol.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "tasks/daemon_connection.h"

namespace {

// Guards only the pointer g_shared. The proxy's own state has its own mutex_, and the two are not
// held together, so no lock order has to be kept.
std::mutex g_shared_mutex;
std::shared_ptr<VLHelperProxy> g_shared;

// Leading blanks, an optional sign, the digits up to the first non-digit;
// 0 when there are none.
long leadingInteger(const std::string& text)
{
    return std::strtol(text.c_str(), nullptr, 10);
}

// On the main thread the block runs before onMain returns, elsewhere it is queued. Callers must
// therefore not hold mutex_, because the block may take it.
void onMain(std::function<void()> block)
{
    if (ns::isMainThread())
        block();
    else
        ns::mainQueue().async(std::move(block));
}

} // namespace

// Example: with "error" set, an "info" of "ERROR,12,Disk busy,retry" becomes "Disk busy,retry
// (12)" and "errCode" becomes 12. Without a positive code only the marker and what precedes it go:
// "ERROR,Disk full" becomes "Disk full" and "errCode" is not set.
ns::Dict VLStandardizedHelperResults(const ns::Dict& results)
{
    const std::string error = results.get("error").stringValue();
    const std::string info = results.get("info").stringValue();
    // Both entries are needed, so the "info" of a report without an error stays as it is even if
    // it contains the marker.
    if (error.empty() || info.empty()) return results;
    const auto marker = info.find("ERROR,");
    if (marker == std::string::npos) return results;
    // 6 is the length of "ERROR,".
    std::string rest = info.substr(marker + 6);
    ns::Dict out = results;
    std::vector<std::string> pieces;
    // The last piece is pushed before the loop ends, so pieces is not empty even when nothing
    // follows the marker, and a trailing comma yields an empty last piece.
    for (std::size_t start = 0;;) {
        const auto comma = rest.find(',', start);
        pieces.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // A number counts as a code only when a message follows it: "ERROR,5" has one piece, gives 0
    // and leaves "5" as the text.
    const long code = pieces.size() >= 2 ? leadingInteger(pieces[0]) : 0;
    if (code > 0) {
        out.set("errCode", ns::Value(static_cast<std::int64_t>(code)));
        std::string joined;
        // The message may hold commas of its own; they were split off above and are put back here.
        for (std::size_t i = 1; i < pieces.size(); ++i) joined += (i > 1 ? "," : "") + pieces[i];
        rest = joined + " (" + std::to_string(code) + ")";
    }
    out.set("info", ns::Value(rest));
    return out;
}

// A second call reuses the same object: path, default controller and connection are replaced,
// while the delegate table and the reconnect and time-out handlers stay.
std::shared_ptr<VLHelperProxy> VLHelperProxy::initWithPath(const std::string& helperPath,
                                                           std::shared_ptr<VLUiDelegate> defaultController,
                                                           std::shared_ptr<VLDaemonConnection> connection)
{
    std::shared_ptr<VLHelperProxy> proxy;
    {
        std::lock_guard lock(g_shared_mutex);
        if (!g_shared) g_shared.reset(new VLHelperProxy());
        proxy = g_shared;
    }
    {
        std::lock_guard lock(proxy->mutex_);
        proxy->helperPath_ = helperPath;
        proxy->defaultController_ = std::move(defaultController);
    }
    // arm takes mutex_ itself and std::mutex is not recursive, so this has to come after the block
    // that held it.
    proxy->arm(std::move(connection));
    return proxy;
}

std::shared_ptr<VLHelperProxy> VLHelperProxy::shared()
{
    std::lock_guard lock(g_shared_mutex);
    return g_shared;
}

// Swaps the pointer only. Unlike arm it installs no report, death or time-out handler on the new
// connection, and it does nothing before initWithPath has made the shared proxy.
void VLHelperProxy::setHelperProxy(std::shared_ptr<VLDaemonConnection> connection)
{
    if (auto proxy = shared()) {
        std::lock_guard lock(proxy->mutex_);
        proxy->connection_ = std::move(connection);
    }
}

void VLHelperProxy::arm(std::shared_ptr<VLDaemonConnection> connection)
{
    {
        std::lock_guard lock(mutex_);
        connection_ = connection;
    }
    if (!connection) return;
    // The proxy owns the connection and the connection's handlers refer to both. Strong captures
    // would form a cycle that keeps the two alive.
    std::weak_ptr<VLHelperProxy> weak = weak_from_this();
    std::weak_ptr<VLDaemonConnection> weakConnection = connection;
    connection->setReportHandler([weak](const vld::Message& report) {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<VLUiDelegate> target;
        // A report meant for a delegate goes to the proxy itself, which finds the receiver by
        // "$uid$". The others go straight to the default controller, read under the lock because
        // initWithPath may replace it.
        if (report.reportTo == vld::kReportToDelegate) {
            target = self;
        } else {
            std::lock_guard lock(self->mutex_);
            target = self->defaultController_;
        }
        if (!target) return;
        // Taken out of the report because the block may run after this handler has returned. A
        // selector that matches none of the three names below is dropped.
        const ns::Dict argument = report.reportArgument;
        const std::string selector = report.selector;
        onMain([target, argument, selector] {
            if (selector == vld::kProgressReport)
                target->progressReport(argument);
            else if (selector == vld::kEndAsyncCommand)
                target->endAsyncCommand(argument);
            else if (selector == vld::kCommandDidCancel)
                target->commandDidCancel(argument);
        });
    });
    connection->setDeathHandler([weak, weakConnection] {
        auto self = weak.lock();
        auto dead = weakConnection.lock();
        // The block holds the connection strongly while it waits in the queue. Its address can't
        // be reused meanwhile, so the pointer comparison in dropConnection is reliable.
        if (self && dead) onMain([self, dead] { self->daemonDied(dead); });
    });
    connection->setTimeoutHandler([weak, weakConnection] {
        auto self = weak.lock();
        auto silent = weakConnection.lock();
        if (self && silent) onMain([self, silent] { self->daemonTimedOut(silent); });
    });
}

void VLHelperProxy::setTimeoutHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    timedOut_ = std::move(handler);
}

void VLHelperProxy::setReconnectHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    reconnect_ = std::move(handler);
}

// Hands out its own reference, so a caller can wait for a reply without holding mutex_, and the
// connection outlives the call even if dropConnection clears the member meanwhile.
std::shared_ptr<VLDaemonConnection> VLHelperProxy::connection() const
{
    std::lock_guard lock(mutex_);
    return connection_;
}

std::size_t VLHelperProxy::delegateCount() const
{
    std::lock_guard lock(mutex_);
    return delegates_.size();
}

void VLHelperProxy::scheduleNotStarted(const ns::Dict& request, std::shared_ptr<VLUiDelegate> target)
{
    ns::Dict report{{"error", "not_started"}, {"info", vl_not_started_text}};
    // When the target is the proxy, endCommand needs this identifier to find the delegate and take
    // it out of the table.
    if (const auto* uid = request.find("$uid$")) report.set("$uid$", *uid);
    // After the caller has its serial, on the caller's run loop.
    ns::Timer::scheduled(*ns::RunLoop::current(), std::chrono::milliseconds(100), false,
                         [target, report](ns::Timer&) {
                             if (target) target->endAsyncCommand(report);
                         });
}

std::int32_t VLHelperProxy::startCommand(const std::string& selector, const ns::Dict& request,
                                         std::shared_ptr<VLUiDelegate> delegate)
{
    ns::Dict sent = request;
    // An entry set by the caller must not reach the daemon; "delegate" is sent only when the
    // branch below has registered one.
    sent.remove("delegate");
    std::shared_ptr<VLUiDelegate> target;
    std::shared_ptr<VLUiDelegate> application;
    {
        std::lock_guard lock(mutex_);
        application = defaultController_;
    }
    std::optional<std::string> identifier = delegate ? delegate->delegateID() : std::nullopt;
    // A delegate without an identifier can't be routed, and the default controller gets its
    // reports directly, so neither enters the table.
    if (delegate && identifier && delegate != application) {
        {
            std::lock_guard lock(mutex_);
            // Registered before the call, because a report may arrive before the reply with the
            // serial does. A second command under the same identifier replaces the first one's
            // delegate.
            delegates_[*identifier] = delegate;
        }
        sent.set("delegate", ns::Value(true));
        sent.set("$uid$", ns::Value(*identifier));
        target = shared_from_this();
    } else {
        target = delegate ? delegate : application;
    }
    std::int32_t serial = -1;
    const vld::RequestSpec* spec = vld::findRequest(selector);
    auto conn = connection();
    // A selector known to answer something other than a serial is not sent and ends as not
    // started. One missing from the request table is sent anyway.
    if (conn && (!spec || spec->answer == vld::Answer::serial)) {
        auto reply = conn->call(selector, ns::Array{ns::Value(sent)});
        if (reply.ok && reply.result.int64()) serial = static_cast<std::int32_t>(*reply.result.int64());
    }
    // Zero and below are never a started command.
    if (serial <= 0) {
        // 0 is turned into -1, while a negative answer such as -5 is returned as it came. Both
        // lead to the not-started report.
        if (serial == 0) serial = -1;
        scheduleNotStarted(sent, target);
    }
    return serial;
}

ns::Dict VLHelperProxy::callDictionary(const std::string& selector, const ns::Dict& request)
{
    auto conn = connection();
    if (!conn) return ns::Dict{{"error", "failed"}, {"info", "velmorad: not connected"}};
    auto reply = conn->call(selector, ns::Array{ns::Value(request)});
    if (reply.ok && reply.result.dictPtr()) return *reply.result.dictPtr();
    // Covers two cases: a successful reply that holds no dictionary ("no answer") and a failed
    // call, whose error text is passed on.
    return ns::Dict{{"error", "failed"}, {"info", "velmorad: " + (reply.ok ? std::string("no answer") : reply.error)}};
}

namespace {

// A null connection and a failed call both give an empty value, which the callers turn into their
// own default: -1 where they expect a number, false where they expect a yes or no.
ns::Value callValue(const std::shared_ptr<VLDaemonConnection>& conn, const char* selector, const ns::Array& args)
{
    if (!conn) return {};
    auto reply = conn->call(selector, args);
    return reply.ok ? reply.result : ns::Value();
}

} // namespace

std::int32_t VLHelperProxy::openDevice(const ns::Dict& request)
{
    auto v = callValue(connection(), "openDevice:", {ns::Value(request)});
    return v.int64() ? static_cast<std::int32_t>(*v.int64()) : -1;
}

ns::Dict VLHelperProxy::closeDevice(std::int32_t reference)
{
    auto conn = connection();
    if (!conn) return ns::Dict{{"error", "failed"}, {"info", "velmorad: not connected"}};
    auto reply = conn->call("closeDevice:", {ns::Value(reference)});
    if (reply.ok && reply.result.dictPtr()) return *reply.result.dictPtr();
    return ns::Dict{{"error", "failed"}, {"info", "velmorad: " + reply.error}};
}

std::int32_t VLHelperProxy::getPID()
{
    auto v = callValue(connection(), "getPID", {});
    return v.int64() ? static_cast<std::int32_t>(*v.int64()) : -1;
}

bool VLHelperProxy::isProcessRunning(const std::string& name)
{
    return callValue(connection(), "isProcessRunning:", {ns::Value(name)}).boolValue(false);
}

bool VLHelperProxy::keepDiskAwake(const std::string& bsdName)
{
    return callValue(connection(), "keepDiskAwake:", {ns::Value(ns::Dict{{"dev", bsdName}})}).boolValue(false);
}

bool VLHelperProxy::setCustomIconWithICNSResource(const ns::Dict& request)
{
    return callValue(connection(), "setCustomIconWithICNSResource:", {ns::Value(request)}).boolValue(false);
}

bool VLHelperProxy::installBackgroundMonitor()
{
    return callValue(connection(), "installBackgroundMonitor", {}).boolValue(false);
}

bool VLHelperProxy::setupMinimalSystemEnvironment()
{
    return callValue(connection(), "setupMinimalSystemEnvironment", {}).boolValue(false);
}

void VLHelperProxy::abortAsyncCommand(const ns::Dict& request)
{
    // The reply is not looked at, so a caller can't tell from here whether the daemon accepted the
    // request.
    callValue(connection(), "abortAsyncCommand:", {ns::Value(request)});
}

void VLHelperProxy::respondToPrompt(const ns::Dict& request)
{
    callValue(connection(), "respondToPrompt:", {ns::Value(request)});
}

void VLHelperProxy::logWithLevel(std::int32_t level, const std::string& message)
{
    if (auto conn = connection()) conn->send("logWithLevel:msg:", {ns::Value(level), ns::Value(message)});
}

void VLHelperProxy::uninstallBackgroundMonitor()
{
    if (auto conn = connection()) conn->send("uninstallBackgroundMonitor", {});
}

void VLHelperProxy::teardownMinimalSystemEnvironment()
{
    if (auto conn = connection()) conn->send("teardownMinimalSystemEnvironment", {});
}

void VLHelperProxy::setPreferences(const ns::Dict& prefs)
{
    ns::Dict sent = prefs;
    // These entries describe this process and replace any the caller put in. HOME comes from the
    // user database rather than the environment, and the caller's value stays when there is no
    // entry.
    sent.set("UID", ns::Value(static_cast<std::uint64_t>(::getuid())));
    sent.set("EUID", ns::Value(static_cast<std::uint64_t>(::geteuid())));
    if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) sent.set("HOME", ns::Value(pw->pw_dir));
    if (auto conn = connection()) conn->send("setPreferences:", {ns::Value(sent)});
}

std::int64_t VLHelperProxy::authorize()
{
    auto conn = connection();
    if (!conn) return -1;
    // The reply may wait for a person to answer a dialogue, hence a limit of a day.
    const auto reply = conn->call(vld::kAuthorizeRequest, {}, std::chrono::hours(24));
    if (reply.ok) return 0;
    // 0 means granted, so a failure that carries no code of its own must become -1.
    return reply.errorCode != 0 ? reply.errorCode : -1;
}

void VLHelperProxy::setAllowsUserInteraction(bool allowed)
{
    if (auto conn = connection()) conn->setAllowsUserInteraction(allowed);
}

// The connection and the table stay in place. With the death handler gone, the daemon's end
// neither fails the waiting delegates nor runs the reconnect handler.
void VLHelperProxy::quit()
{
    auto conn = connection();
    if (!conn) return;
    // The daemon's end after this is no failure to recover from.
    conn->setDeathHandler({});
    conn->send("quit", {});
}

void VLHelperProxy::resetBootVolume()
{
    throw std::invalid_argument("");
}

void VLHelperProxy::setUIProxy(const std::string&)
{
    throw std::invalid_argument("");
}

bool VLCompareInstalledFiles(const std::shared_ptr<VLDaemonConnection>& connection, const ns::Array& names,
                             const std::string& dir1, const std::string& dir2)
{
    return callValue(connection, "compareFiles:directory1:directory2:",
                     {ns::Value(names), ns::Value(dir1), ns::Value(dir2)})
        .boolValue(false);
}

bool VLHelperProxy::compareFiles(const ns::Array& names, const std::string& dir1, const std::string& dir2)
{
    return VLCompareInstalledFiles(connection(), names, dir1, dir2);
}

void VLHelperProxy::progressReport(const ns::Dict& report)
{
    if (!ns::isMainThread()) {
        auto self = shared_from_this();
        ns::mainQueue().async([self, report] { self->progressReport(report); });
        return;
    }
    const auto identifier = report.string("$uid$");
    if (!identifier) return;
    std::shared_ptr<VLUiDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        auto found = delegates_.find(*identifier);
        // Progress that arrives after the command's end finds no entry and is dropped.
        if (found == delegates_.end()) return;
        delegate = found->second;
    }
    // Called without the lock, since a delegate may start another command from here and
    // startCommand takes mutex_.
    delegate->progressReport(VLStandardizedHelperResults(report));
}

void VLHelperProxy::endAsyncCommand(const ns::Dict& report)
{
    endCommand(report, false);
}

void VLHelperProxy::commandDidCancel(const ns::Dict& report)
{
    endCommand(report, true);
}

void VLHelperProxy::endCommand(const ns::Dict& report, bool cancelled)
{
    if (!ns::isMainThread()) {
        auto self = shared_from_this();
        ns::mainQueue().async([self, report, cancelled] { self->endCommand(report, cancelled); });
        return;
    }
    const auto identifier = report.string("$uid$");
    if (!identifier) return;
    std::shared_ptr<VLUiDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        auto found = delegates_.find(*identifier);
        if (found == delegates_.end()) return;
        delegate = found->second;
        // Removed before the delegate is told: a repeated end report is then ignored, and the
        // delegate may start a new command under the same identifier from within its end method.
        delegates_.erase(found);
    }
    if (report.contains("$defaultHandler$")) return; // relayed: only unregisters
    if (cancelled)
        delegate->commandDidCancel(VLStandardizedHelperResults(report));
    else
        delegate->endAsyncCommand(VLStandardizedHelperResults(report));
}

bool VLHelperProxy::dropConnection(const std::shared_ptr<VLDaemonConnection>& connection, const char* why)
{
    std::map<std::string, std::shared_ptr<VLUiDelegate>> outstanding;
    {
        std::lock_guard lock(mutex_);
        // A late death or time-out of a replaced connection must not fail commands that run on the
        // current one.
        if (connection_ != connection) return false; // an older connection
        connection_.reset();
        // The swap leaves an empty table. Commands started from the end methods below register
        // there without disturbing the loop, and a late end report for an old one finds nothing.
        outstanding.swap(delegates_);
    }
    // No end will ever come for these: they failed.
    for (const auto& [identifier, delegate] : outstanding)
        delegate->endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", why}, {"$uid$", identifier}});
    return true;
}

void VLHelperProxy::daemonDied(const std::shared_ptr<VLDaemonConnection>& connection)
{
    if (!dropConnection(connection, vl_daemon_lost_text)) return;
    std::function<void()> reconnect;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it runs without the lock; a handler that calls initWithPath would
        // otherwise block on mutex_.
        reconnect = reconnect_;
    }
    if (reconnect) reconnect();
}

void VLHelperProxy::daemonTimedOut(const std::shared_ptr<VLDaemonConnection>& connection)
{
    // Comes before the close, so a death block already waiting in the main queue is turned away by
    // the comparison in dropConnection.
    if (!dropConnection(connection, vl_daemon_timeout_text)) return;
    // Closing the socket makes the daemon abort this client's commands; the
    // death that follows is of a connection the proxy no longer holds.
    connection->setDeathHandler({});
    connection->close();
    std::function<void()> timedOut;
    {
        std::lock_guard lock(mutex_);
        timedOut = timedOut_;
    }
    if (timedOut) timedOut();
}
