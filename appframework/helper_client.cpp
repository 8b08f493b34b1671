/*
 * Gets a privileged helper running and sends it install and uninstall requests. KTSMJobClient
 * compares the installed helper's version with the bundled one, blesses the bundled copy if they
 * differ, and wraps the connection; KTTrustedInstallClient builds the messages and turns the reply
 * into an optional error. System operations go through a replaceable Environment, copied under a
 * mutex. KTRunTrustedInstall and KTRunTrustedUninstall run this chain through the default queue
 * and block their caller until a completion delivers a number, 0 for success. The job client must
 * live until the reply, since its destructor closes the connection.
 */
#include "appframework/helper_client.h"

#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "appframework/install_plan.h"
#include "appframework/ipc_connection.h"
#include "appframework/ipc_message.h"
#include "base/async_queue.h"
#include "base/string_extensions.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "platform/launchd/embedded_plist.h"

namespace {

// The waits of the protocol, in microseconds.
constexpr std::uint64_t kBlessRetryDelay = 200'000;
constexpr std::uint64_t kConnectAfterBlessDelay = 200'000;
// One second, the same span as kRemoveSelfTimeout below, but in microseconds because it goes to
// sleep and not to setTimeout.
constexpr std::uint64_t kRemoveSelfGrace = 1'000'000;
// Seconds: what an outdated helper is given to take its "removeSelf_".
constexpr double kRemoveSelfTimeout = 1.0;

// A static inside the function is built on first use, and safely so under threads, so the order in
// which globals are initialised does not matter.
std::mutex& environmentMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to shared state: hold environmentMutex() while using it and copy out what is
// needed.
KTSMJobClient::Environment& storedEnvironment()
{
    static KTSMJobClient::Environment environment;
    return environment;
}

// Stands for a missing connection, a missing reply and an unreadable error entry alike. Its code
// is what the blocking functions return in those cases.
ns::Error noReplyError()
{
    return ns::Error::posix(static_cast<int>(KTHelperClientErrorNoReply),
                            ns::Dict{{ns::NSLocalizedDescriptionKey, KTHelperClientNoReplyText}});
}

// A dismissed or refused pkexec prompt comes back from blessing and removal
// as this error: the authorization was not obtained.
bool isAuthorizationFailure(const ns::Error& error)
{
    return error.is(launchd::kJobErrorDomain, launchd::kJobErrorAuthorizationFailure);
}

// The first "%@" of format replaced by name; nothing else of the texts is
// interpreted.
std::string fillPlaceholder(const std::string& format, const std::string& name)
{
    return NSString::stringByFillingPlaceholders(format, {name});
}

struct Prompts {
    std::string install;
    std::string uninstall;
};

// The texts are read once per bundle path and kept for the life of the process, so later changes
// to the bundle are not seen. The lock is held while the bundle is read, which makes a second
// caller wait rather than read it again.
Prompts promptsForBundle(const std::string& bundlePath)
{
    static std::mutex mutex;
    static std::map<std::string, Prompts> cache;
    std::lock_guard lock(mutex);
    if (const auto it = cache.find(bundlePath); it != cache.end()) {
        return it->second;
    }
    const auto bundle = ns::Bundle::bundleWithPath(bundlePath);
    std::string name;
    if (bundle) {
        name = bundle->localizedInfoDictionary().string(ns::kCFBundleNameKey).value_or("");
    }
    if (name.empty()) {
        // A bundle without CFBundleName is still named by its folder.
        name = bundlePath.substr(bundlePath.find_last_of('/') + 1);
        // Only a suffix at the very end is cut: "/Applications/Foo.app" gives "Foo", while
        // "Foo.app.old" stays whole. A path without a slash also works, since npos + 1 is 0 and
        // the whole string is taken.
        if (const auto dot = name.rfind(".app"); dot != std::string::npos && dot + 4 == name.size()) {
            name.erase(dot);
        }
    }
    auto prompt = [&](const char* key) {
        // Without a bundle there is nothing to look the text up in, so the key itself serves as
        // the format.
        const std::string format = bundle ? bundle->localizedString(key, "") : std::string(key);
        return fillPlaceholder(format, name) + "\n\n";
    };
    Prompts prompts{prompt(KTHelperInstallPromptKey), prompt(KTHelperUninstallPromptKey)};
    cache.emplace(bundlePath, prompts);
    return prompts;
}

// The future of the packaged task is dropped, so neither a result nor an exception reaches the
// caller this way. The work has to report through its own handler.
void onDefaultQueue(std::function<void()> work)
{
    KT::async::default_queue().async(std::packaged_task<void()>(std::move(work)));
}

} // namespace

// --- environment ------------------------------------------------------------

void KTSMJobClient::setEnvironment(Environment environment)
{
    // Replaces the whole set. An operation that has already taken its copy goes on with the old
    // functions.
    std::lock_guard lock(environmentMutex());
    storedEnvironment() = std::move(environment);
}

// Returns a copy in which each unset function has been filled with the real system operation, so a
// test can replace just one of them. The stored set stays as it was given, and the functions are
// called without the lock.
KTSMJobClient::Environment KTSMJobClient::environment()
{
    Environment e;
    {
        std::lock_guard lock(environmentMutex());
        e = storedEnvironment();
    }
    if (!e.copyJobDictionary) {
        e.copyJobDictionary = [](const std::string& label) {
            return launchd::JobCopyDictionary(launchd::JobDomain::System, label);
        };
    }
    if (!e.copyInfoDictionaryForProgram) {
        e.copyInfoDictionaryForProgram = [](const std::string& path) {
            return launchd::copyInfoDictionaryForExecutable(path);
        };
    }
    if (!e.authorize) {
        e.authorize = [](const std::string& right, const std::string& prompt, ns::Error* error) {
            auto authorization = launchd::Authorization::withRight(right, prompt);
            // The failure carries the same domain and code that isAuthorizationFailure looks for,
            // and it is written only if the caller passed an error.
            if (!authorization && error) {
                *error = ns::Error(launchd::kJobErrorDomain, launchd::kJobErrorAuthorizationFailure,
                                   ns::Dict{{ns::NSLocalizedDescriptionKey,
                                             "the right needs root or pkexec, and pkexec is missing"}});
            }
            return authorization;
        };
    }
    if (!e.bless) {
        e.bless = [](const std::string& label, const std::string& bundlePath,
                     const std::optional<launchd::Authorization>& authorization, ns::Error* error) {
            return launchd::JobBless(launchd::JobDomain::System, label, bundlePath, authorization, error);
        };
    }
    if (!e.remove) {
        e.remove = [](const std::string& label, const std::optional<launchd::Authorization>& authorization,
                      ns::Error* error) {
            return launchd::JobRemove(launchd::JobDomain::System, label, authorization, error);
        };
    }
    if (!e.connect) {
        e.connect = [](const std::string& name) { return KTIPCConnection::connectionWithXPCServiceName(name, true); };
    }
    if (!e.sleep) {
        e.sleep = [](std::uint64_t microseconds) { kt_usleep(microseconds); };
    }
    if (!e.mainBundlePath) {
        e.mainBundlePath = [] {
            const auto bundle = ns::Bundle::mainBundle();
            return bundle ? bundle->bundlePath() : std::string();
        };
    }
    // An empty function would throw when called, so the default does nothing and the callers need
    // no check.
    if (!e.activate) {
        e.activate = [] {};
    }
    return e;
}

// --- KTSMJobClient ------------------------------------------------------------

KTSMJobClient::KTSMJobClient(std::shared_ptr<KTIPCConnection> connection, std::string name)
    : name_(std::move(name)), connection_(std::move(connection))
{
}

// Closing here ties the connection to the client's lifetime: whoever waits for a reply has to hold
// the client.
KTSMJobClient::~KTSMJobClient()
{
    if (connection_) {
        connection_->close();
    }
}

// The connection may be null; a request through such a client ends in the no-reply error.
std::shared_ptr<KTSMJobClient> KTSMJobClient::jobClientWithConnection(std::shared_ptr<KTIPCConnection> connection,
                                                                      std::string name)
{
    return std::shared_ptr<KTSMJobClient>(new KTSMJobClient(std::move(connection), std::move(name)));
}

std::string KTSMJobClient::bundledHelperPath(const std::string& name)
{
    return environment().mainBundlePath() + "/Contents/Library/LaunchServices/" + name;
}

std::string KTSMJobClient::installPrompt()
{
    return promptsForBundle(environment().mainBundlePath()).install;
}

std::string KTSMJobClient::uninstallPrompt()
{
    return promptsForBundle(environment().mainBundlePath()).uninstall;
}

std::shared_ptr<KTIPCConnection> KTSMJobClient::privilegedConnection(const std::string& name)
{
    auto connection = environment().connect(name);
    if (connection) {
        // Set before the connection is handed out, so it is in place before the first message. The
        // result can be null, and callers have to check it.
        connection->setAerrorHandler(KTIPCServiceTagBlock(name));
    }
    return connection;
}

namespace {

// The installed helper when its version is the bundle's and it answers;
// otherwise the bundle's copy blessed and reached. Without a connection,
// error holds the blessing's error and authorized says whether blessing
// had an authorization (a refused or dismissed prompt leaves it false).
std::shared_ptr<KTIPCConnection> reachPrivilegedService(const std::string& name, std::optional<ns::Error>& error,
                                                        bool& authorized)
{
    authorized = true;
    std::shared_ptr<KTIPCConnection> connection;
    // More than a query: if the versions differ, this call also asks the old helper to remove
    // itself and waits for it.
    if (KTSMJobClient::isBlessedJobInstalled(name)) {
        connection = KTSMJobClient::privilegedConnection(name);
    }
    // A helper of the right version that cannot be reached falls through to blessing as well.
    if (connection) return connection;
    if (KTSMJobClient::installBlessedJobWithName(name, &error)) {
        KTSMJobClient::environment().sleep(kConnectAfterBlessDelay);
        // This can still be null after a successful blessing. The caller then sees no connection,
        // no error and authorized still true.
        return KTSMJobClient::privilegedConnection(name);
    }
    // installBlessedJobWithName fills in an error only when blessing itself failed; a refused
    // authorization returns false and leaves it untouched. The caller must therefore pass an empty
    // error, or a refusal would look like a failed blessing.
    authorized = error.has_value();
    return nullptr;
}

} // namespace

// Returns at once; the handler is called later on the default queue, with either a job or null.
// The error beside a null job may be empty, which happens after a refusal or when the blessed
// helper cannot be reached.
void KTSMJobClient::connectToPrivilegedServiceNamed(const std::string& name, ConnectHandler handler)
{
    onDefaultQueue([name, handler = std::move(handler)] {
        std::optional<ns::Error> error;
        bool authorized = true;
        auto connection = reachPrivilegedService(name, error, authorized);
        if (!connection) {
            if (handler) handler(nullptr, error);
            return;
        }
        auto job = jobClientWithConnection(std::move(connection), name);
        if (handler) handler(std::move(job), std::nullopt);
    });
}

void KTSMJobClient::connectToPrivilegedServiceNamed(const std::string& name, JobHandler handler)
{
    // The wrapper is named as a ConnectHandler so that the other overload is chosen. The error is
    // dropped, which leaves a null job as the only sign of failure.
    connectToPrivilegedServiceNamed(name, ConnectHandler([handler = std::move(handler)](
                                                             std::shared_ptr<KTSMJobClient> job,
                                                             std::optional<ns::Error>) {
                                        if (handler) handler(std::move(job));
                                    }));
}

// True only when both versions can be read and are the same string. A newer installed helper
// therefore counts as different too. Otherwise the call may block its thread for the grace period,
// so it does not belong on a thread that has to stay responsive.
bool KTSMJobClient::isBlessedJobInstalled(const std::string& name)
{
    const Environment env = environment();
    const auto job = env.copyJobDictionary(name);
    if (!job) {
        return false;
    }

    std::optional<std::string> program;
    // The program is the first of the job's arguments. If it is missing, the installed version
    // stays unknown and the helper is treated as outdated.
    if (const auto arguments = job->array(launchd::kJobProgramArgumentsKey); arguments && !arguments->empty()) {
        program = (*arguments)[0].string();
    }
    std::optional<std::string> installedVersion;
    if (program) {
        if (const auto info = env.copyInfoDictionaryForProgram(*program)) {
            installedVersion = info->string(ns::kCFBundleVersionKey);
        }
    }
    std::optional<std::string> bundledVersion;
    if (const auto info = env.copyInfoDictionaryForProgram(bundledHelperPath(name))) {
        bundledVersion = info->string(ns::kCFBundleVersionKey);
    }
    // The first test is needed because two empty optionals compare equal: without it, two
    // unreadable versions would pass as a match.
    if (installedVersion && installedVersion == bundledVersion) {
        return true;
    }

    // Another version (or one that cannot be told): a running helper is
    // asked to delete its program and leave, so that the new one can take
    // its place.
    if (auto connection = privilegedConnection(name)) {
        connection->setTimeout(kRemoveSelfTimeout);
        connection->sendMessage(KTIPCMessage::messageWithType(KTHelperRemoveSelfMessageType));
        // No reply is awaited, so this pause is what gives the helper time to act before the
        // connection is closed.
        env.sleep(kRemoveSelfGrace);
        connection->close();
    }
    return false;
}

// Returns nothing when the right is not granted. The reason goes only to the debug log, and
// callers get no error for it.
std::optional<launchd::Authorization> KTSMJobClient::authRefWithRight(const std::string& right,
                                                                      const std::string& prompt)
{
    ns::Error error;
    auto authorization = environment().authorize(right, prompt, &error);
    if (!authorization) {
        KTLogDebug(KTHelperRightFailedFormat, right.c_str(), error.description().c_str());
    }
    return authorization;
}

// Has three outcomes. True clears the error; false with an error means that both attempts failed;
// false with the error untouched means that the user did not authorize it. reachPrivilegedService
// relies on the last distinction.
bool KTSMJobClient::installBlessedJobWithName(const std::string& name, std::optional<ns::Error>* error)
{
    const Environment env = environment();
    const auto authorization = authRefWithRight(launchd::kJobBlessRight, installPrompt());
    if (!authorization) {
        return false;
    }
    const std::string bundlePath = env.mainBundlePath();

    // With pkexec the user is asked during blessing itself; a dismissed
    // prompt there is the refused authorization of authRefWithRight, and
    // the user is not asked a second time.
    auto dismissed = [&](const ns::Error& failure) {
        if (!isAuthorizationFailure(failure)) return false;
        KTLogDebug(KTHelperRightFailedFormat, launchd::kJobBlessRight, failure.description().c_str());
        // This path returns early and misses the activate at the end, so it is called here as
        // well.
        env.activate();
        return true;
    };

    ns::Error failure;
    bool blessed = env.bless(name, bundlePath, authorization, &failure);
    if (!blessed) {
        if (dismissed(failure)) return false;
        KTLogDebug(KTHelperBlessFailedFormat, failure.description().c_str());
        // A first failure that is not a refusal gets one more try after 0.2 seconds, with the same
        // authorization. It is logged only for debugging, since the second try may succeed.
        env.sleep(kBlessRetryDelay);
        // Cleared so that the second attempt cannot report the first one's error.
        failure = ns::Error();
        blessed = env.bless(name, bundlePath, authorization, &failure);
        if (!blessed) {
            if (dismissed(failure)) return false;
            KTLogError(KTHelperBlessFailedFormat, failure.description().c_str());
        }
    }
    if (error) {
        *error = blessed ? std::nullopt : std::optional<ns::Error>(failure);
    }
    env.activate();
    return blessed;
}

bool KTSMJobClient::removePrivilegedServiceNamed(const std::string& name)
{
    return uninstallSystemDaemonWithName(name);
}

// Returns false both for a refused authorization and for a failed removal; only the failed removal
// is logged as an error here.
bool KTSMJobClient::uninstallSystemDaemonWithName(const std::string& name)
{
    const Environment env = environment();
    const auto authorization = authRefWithRight(launchd::kJobModifyRight, uninstallPrompt());
    if (!authorization) {
        return false;
    }
    ns::Error failure;
    if (!env.remove(name, authorization, &failure)) {
        KTLogError(KTHelperRemoveFailedFormat, failure.description().c_str());
        return false;
    }
    env.activate();
    return true;
}

// --- KTTrustedInstallClient -----------------------------------------------------

void KTTrustedInstallClient::installUsingJob(const std::shared_ptr<KTSMJobClient>& job, Completion completion)
{
    installUsingJob(job, std::nullopt, std::move(completion));
}

void KTTrustedInstallClient::installUsingJob(const std::shared_ptr<KTSMJobClient>& job,
                                             const std::optional<std::string>& root, Completion completion)
{
    auto message = KTIPCMessage::messageWithType(KTHelperInstallMessageType);
    // Without a root the key is left out of the message altogether rather than sent empty.
    if (root) {
        message->setObject(ns::Value(KTFileURLString(*root, true)), KTHelperRootKey);
    }
    sendMessage(message, job, std::move(completion));
}

void KTTrustedInstallClient::uninstallUsingJob(const std::shared_ptr<KTSMJobClient>& job, bool movingSelfToTrash,
                                               Completion completion)
{
    uninstallUsingJob(job, movingSelfToTrash, std::nullopt, std::move(completion));
}

void KTTrustedInstallClient::uninstallUsingJob(const std::shared_ptr<KTSMJobClient>& job, bool movingSelfToTrash,
                                               const std::optional<std::string>& root, Completion completion)
{
    auto message = KTIPCMessage::messageWithType(KTHelperUninstallMessageType);
    message->setObject(ns::Value(movingSelfToTrash), KTHelperUninstallHostKey);
    if (root) {
        message->setObject(ns::Value(KTFileURLString(*root, true)), KTHelperRootKey);
    }
    // Copied now because the completion runs later. A null job gives an empty name, but
    // sendMessage then reports an error, so the removal is never asked for with it.
    const std::string name = job ? job->name() : std::string();
    sendMessage(message, job, [name, completion = std::move(completion)](std::optional<ns::Error> error) {
        if (!error) {
            // The helper is not needed once the product is gone; a failed
            // removal is logged and does not undo the uninstall.
            KTSMJobClient::removePrivilegedServiceNamed(name);
        }
        // Called after the removal, which asks for its own authorization and so can delay the
        // answer. The removal's result does not change what is reported.
        if (completion) completion(std::move(error));
    });
}

void KTTrustedInstallClient::sendMessage(const std::shared_ptr<KTIPCMessage>& message,
                                         const std::shared_ptr<KTSMJobClient>& job, Completion completion)
{
    // Added here so that install and uninstall requests both carry the bundle's location.
    message->setObject(ns::Value(KTFileURLString(KTSMJobClient::environment().mainBundlePath(), true)),
                       KTHelperURLKey);
    const auto connection = job ? job->connection() : nullptr;
    if (!connection) {
        // Even this immediate failure is delivered from the queue, so the completion does not run
        // inside the caller's own call.
        onDefaultQueue([completion = std::move(completion)] {
            if (completion) completion(noReplyError());
        });
        return;
    }
    // The reply handler keeps the job client, and so its connection, until
    // the reply is in.
    connection->sendMessage(message, [job, completion = std::move(completion)](std::shared_ptr<KTIPCMessage> reply) {
        // Success needs a reply without any error entry. A missing reply is an error, and a
        // readable error is passed on unchanged.
        std::optional<ns::Error> error;
        if (!reply) {
            error = noReplyError();
        } else if (auto carried = reply->error()) {
            error = std::move(carried);
        } else if (!reply->anyObjectForKey(KTIPCErrorKey).has_value()) {
            error = std::nullopt;
        } else {
            // An error entry that cannot be read is no success.
            error = noReplyError();
        }
        if (completion) completion(std::move(error));
    });
}

// --- KTRunTrustedInstall ----------------------------------------------------------

namespace {

// The outcome a blocking caller waits for; shared with the completions,
// which may still be unwinding when the waiting caller has returned.
class BlockingOutcome {
public:
    // The result and the flag are set together under the lock. The notification follows after
    // unlocking, so a woken waiter does not run straight into a held mutex.
    void finish(std::int64_t result)
    {
        {
            std::lock_guard lock(mutex_);
            result_ = result;
            done_ = true;
        }
        cv_.notify_all();
    }
    std::int64_t wait()
    {
        std::unique_lock lock(mutex_);
        // The condition covers both a finish() that came before the wait and a wake-up without
        // cause.
        cv_.wait(lock, [&] { return done_; });
        return result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Kept apart from the result because 0 is itself a valid outcome, namely success.
    bool done_ = false;
    std::int64_t result_ = 0;
};

} // namespace

// Blocks the calling thread until finish() is called, so every path of the queued work has to
// reach it. It uses reachPrivilegedService directly because, unlike the connect handlers, that
// function tells a refusal from a failure.
std::int64_t KTRunTrustedUninstall(bool moveToTrash, const std::function<void()>& beforeRequest)
{
    auto outcome = std::make_shared<BlockingOutcome>();
    onDefaultQueue([outcome, moveToTrash, beforeRequest] {
        std::optional<ns::Error> error;
        bool authorized = true;
        auto connection = reachPrivilegedService(KTPrivilegedHelperLabel, error, authorized);
        if (!connection) {
            // Tested first, because a refusal carries no error and would otherwise end as
            // ENOTCONN. That code is left for other blessing errors and for a blessed helper that
            // cannot be reached.
            if (!authorized) {
                outcome->finish(KTHelperClientErrorCanceled);
            } else if (error && error->is(launchd::kJobErrorDomain, launchd::kJobErrorJobMustBeEnabled)) {
                outcome->finish(KTTrustedInstallErrorBlessFailed);
            } else {
                outcome->finish(ENOTCONN);
            }
            return;
        }
        // Runs on the queue and not on the caller's thread, once the connection stands and before
        // the request is sent. It is skipped when there is no connection.
        if (beforeRequest) beforeRequest();
        auto job = KTSMJobClient::jobClientWithConnection(std::move(connection), KTPrivilegedHelperLabel);
        KTTrustedInstallClient::uninstallUsingJob(job, moveToTrash, [outcome](std::optional<ns::Error> failure) {
            outcome->finish(failure ? failure->code() : 0);
        });
    });
    return outcome->wait();
}

// Any nonzero uninstall chooses removal, and moveToTrash is ignored when installing. A refused
// authorization comes back as ENOTCONN here, because the connect handler cannot tell it from a
// missing connection.
std::int64_t KTRunTrustedInstall(int uninstall, int moveToTrash)
{
    auto outcome = std::make_shared<BlockingOutcome>();
    // Holds the outcome by shared pointer, so a completion that is still unwinding has a valid
    // object after the waiting caller has returned.
    auto finish = [outcome](std::optional<ns::Error> error) { outcome->finish(error ? error->code() : 0); };

    KTSMJobClient::connectToPrivilegedServiceNamed(
        KTPrivilegedHelperLabel,
        KTSMJobClient::ConnectHandler([finish, uninstall, moveToTrash](std::shared_ptr<KTSMJobClient> job,
                                                                       std::optional<ns::Error> error) {
            if (job) {
                if (uninstall != 0) {
                    KTTrustedInstallClient::uninstallUsingJob(job, moveToTrash != 0, finish);
                } else {
                    KTTrustedInstallClient::installUsingJob(job, finish);
                }
                return;
            }
            if (error && error->is(launchd::kJobErrorDomain, launchd::kJobErrorJobMustBeEnabled)) {
                finish(ns::Error(KTTrustedInstallErrorDomain, KTTrustedInstallErrorBlessFailed));
            } else {
                finish(ns::Error::posix(ENOTCONN));
            }
        }));
    return outcome->wait();
}
