#include "helper/sm_job_server.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "appframework/ipc_connection.h"
#include "appframework/ipc_message.h"
#include "appframework/trusted_installer.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "platform/ipc/channel.h"
#include "platform/launchd/service_management.h"

#ifndef VELMORA_APP_BUNDLE_PATH
#define VELMORA_APP_BUNDLE_PATH "/opt/kestrune/Velmora.app"
#endif
// More programs allowed to ask, ':' between paths (a build setting).
#ifndef VELMORA_HELPER_EXTRA_PEERS
#define VELMORA_HELPER_EXTRA_PEERS ""
#endif

namespace {

// The out-of-band key under which the tag block marks a packet whose tag it
// verified.
constexpr char kTagMarkName[] = "KTtagMark";

std::string randomMark()
{
    unsigned char bytes[16];
    kt_random_bytes(bytes, sizeof bytes);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

std::string peerRefusalText(KTPeerDecision decision, const std::optional<ipc::PeerCredentials>& peer)
{
    std::string text = KTPeerDecisionText(decision);
    if (peer) {
        text += " (pid " + std::to_string(peer->pid) + ", uid " + std::to_string(peer->uid) + ", " +
                peer->executablePath + ")";
    }
    return text;
}

[[noreturn]] void refuseStep(int step)
{
    throw std::invalid_argument("nil @ " + std::to_string(step) + "!");
}

std::vector<std::string> splitPaths(const std::string& list)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto end = list.find(':', start);
        const std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!item.empty()) {
            out.push_back(item);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

// The tag block of the service: the suite's service tag, and on receipt a
// mark that tells dispatch the tag was there and verified (an envelope
// without a tag never reaches the block). Out-of-band keys a peer wrote
// into its packet are dropped on the way.
KTIPCContext::TagBlock markingTagBlock(const std::string& serviceName, const std::string& mark)
{
    auto serviceTag = KTIPCServiceTagBlock(serviceName);
    return [serviceTag, mark](const ns::Data& packet, std::optional<ns::Data>& tag) -> std::optional<ns::Data> {
        if (!tag) {
            return serviceTag(packet, tag);
        }
        auto accepted = serviceTag(packet, tag);
        if (!accepted) {
            return std::nullopt;
        }
        const ns::Value parsed = ns::propertyListFromData(*accepted);
        const ns::Dict* dict = parsed.dictPtr();
        if (!dict) {
            return accepted; // the message will carry its own EINVAL
        }
        ns::Dict marked;
        for (const auto& [key, value] : *dict) {
            if (!KTIPCIsOutOfBandKey(key)) {
                marked.set(key, value);
            }
        }
        marked.set(KTIPCOutOfBandKey(kTagMarkName), mark);
        return ns::dataFromPropertyList(marked, ns::PropertyListFormat::Binary);
    };
}

} // namespace

KTSMJobServerSettings KTSMJobServer::builtInSettings(const std::string& serviceName)
{
    KTSMJobServerSettings settings;
    settings.serviceName = serviceName;
    settings.installedBundlePath = VELMORA_APP_BUNDLE_PATH;
    settings.peerPolicy.allowedExecutables = {settings.installedBundlePath + "/Contents/MacOS/Velmora"};
    for (const auto& extra : splitPaths(VELMORA_HELPER_EXTRA_PEERS)) {
        settings.peerPolicy.allowedExecutables.push_back(extra);
    }
    return settings;
}

std::shared_ptr<KTSMJobServer> KTSMJobServer::server()
{
    return std::dynamic_pointer_cast<KTSMJobServer>(KTApplication::sharedApplication());
}

KTSMJobServer::KTSMJobServer(KTSMJobServerSettings settings)
    : settings_(std::move(settings)), serviceName_(settings_.serviceName), tagMark_(randomMark())
{
#ifndef VELMORA_HELPER_TESTING
    // Only the helper built for tests takes install roots.
    settings_.acceptsInstallRoot = false;
#endif
    handlers_.reserve(2);
    idleExit_ = std::make_unique<KTHelperIdleExit>(loop(), [this] { terminate(); });

    // The install handlers arrive with will-finish-launching, once.
    auto& center = ns::NotificationCenter::defaultCenter();
    willFinishObserver_ =
        center.addObserver(NSApplicationWillFinishLaunchingNotification, nullptr, nullptr, [this](const ns::Notification&) {
            setHandler([this](const std::shared_ptr<KTIPCMessage>& m) { installMessage(m); }, KTSMJobInstallMessageType);
            setHandler([this](const std::shared_ptr<KTIPCMessage>& m) { uninstallMessage(m); },
                       KTSMJobUninstallMessageType);
            std::lock_guard lock(stateMutex_);
            ns::NotificationCenter::defaultCenter().removeObserver(willFinishObserver_);
            willFinishObserver_ = {};
        });
}

KTSMJobServer::~KTSMJobServer()
{
    auto& center = ns::NotificationCenter::defaultCenter();
    std::shared_ptr<KTIPCConnection> service;
    {
        std::lock_guard lock(stateMutex_);
        center.removeObserver(willFinishObserver_);
        center.removeObserver(willStartObserver_);
        center.removeObserver(diedObserver_);
        service = std::move(service_);
    }
    idleExit_.reset();
    if (service) {
        service->close();
    }
}

std::shared_ptr<ns::RunLoop> KTSMJobServer::loop() const
{
    return settings_.loop ? settings_.loop : ns::RunLoop::main();
}

void KTSMJobServer::setHandler(MessageHandler handler, const std::string& type)
{
    std::unique_lock lock(handlersLock_);
    if (handler) {
        handlers_[type] = std::move(handler);
    } else {
        handlers_.erase(type);
    }
}

KTSMJobServer::MessageHandler KTSMJobServer::handlerForMessageType(const std::string& type) const
{
    std::shared_lock lock(handlersLock_);
    const auto it = handlers_.find(type);
    return it == handlers_.end() ? MessageHandler() : it->second;
}

std::optional<ns::Dict> KTSMJobServer::jobDictionary() const
{
    return launchd::JobCopyDictionary(geteuid() == 0 ? launchd::JobDomain::System : launchd::JobDomain::User,
                                      serviceName_);
}

std::shared_ptr<KTIPCConnection> KTSMJobServer::serviceConnection() const
{
    std::lock_guard lock(stateMutex_);
    return service_;
}

void KTSMJobServer::applicationDidFinishLaunching(const ns::Notification* notification)
{
    KTApplication::applicationDidFinishLaunching(notification);
    // The helper verifies signatures even when the machine runs a rescue boot.
    KTTrustedInstaller::setVerifiesInMinimalSystem(true);
    idleExit_->noteMessage();

    auto& center = ns::NotificationCenter::defaultCenter();
    const auto tagBlock = markingTagBlock(serviceName_, tagMark_);
    {
        std::lock_guard lock(stateMutex_);
        willStartObserver_ = center.addObserver(
            KTIPCServiceConnectionWillStartNotification, nullptr, nullptr,
            [this, tagBlock](const ns::Notification& n) {
                if (n.userInfo().string(KTIPCServiceNameKey) != serviceName_) {
                    return;
                }
                if (auto connection = n.objectAs<KTIPCConnection>()) {
                    connection->setAerrorHandler(tagBlock);
                    std::weak_ptr<const KTSMJobServer> server =
                        std::static_pointer_cast<const KTSMJobServer>(shared_from_this());
                    connection->setPeerPolicy([server](const std::optional<ipc::PeerCredentials>& peer) {
                        if (auto self = server.lock()) return self->decideOnPeer(peer);
                        return KTIPCPeerVerdict{}; // the helper is going: nobody is served
                    });
                }
                std::lock_guard lock(stateMutex_);
                ns::NotificationCenter::defaultCenter().removeObserver(willStartObserver_);
                willStartObserver_ = {};
            });
    }

    if (auto dispatcher = ipc::Dispatcher::shared()) {
        dispatcher->setMaxFrameLength(KTSMJobMaxRequestLength);
    }
    std::weak_ptr<KTSMJobServer> weak = std::static_pointer_cast<KTSMJobServer>(shared_from_this());
    auto service = KTIPCConnection::serviceConnectionWithXPCName(
        serviceName_, nullptr, [weak](std::shared_ptr<KTIPCMessage> message) {
            if (auto self = weak.lock()) {
                self->dispatch(message);
            }
        });
    if (!service) {
        KTLogError("%s: no service connection, ending", serviceName_.c_str());
        terminate();
        return;
    }
    // Already set through the start notification; setting it again keeps a
    // service that started without one from ever serving untagged.
    service->setAerrorHandler(tagBlock);
    {
        std::lock_guard lock(stateMutex_);
        service_ = service;
        // Without its service the helper has nothing to do.
        diedObserver_ = center.addObserver(KTIPCConnectionDiedNotification, service.get(), &ns::mainQueue(),
                                           [weak](const ns::Notification&) {
                                               if (auto self = weak.lock()) {
                                                   KTLogError("the service connection died, ending");
                                                   self->terminate();
                                               }
                                           });
    }

    setHandler([this](const std::shared_ptr<KTIPCMessage>& m) { removeSelfMessage(m); }, KTSMJobRemoveSelfMessageType);

    if (const auto idle = KTHelperIdleExit::idleSecondsForJob(jobDictionary())) {
        idleExit_->start(*idle);
    }
}

void KTSMJobServer::sendReply(const std::shared_ptr<KTIPCMessage>& request,
                              const std::shared_ptr<KTIPCMessage>& reply) const
{
    if (auto connection = request->connection().lock()) {
        connection->sendMessage(reply);
    }
}

void KTSMJobServer::refuse(const std::shared_ptr<KTIPCMessage>& request, int code, const std::string& reason) const
{
    KTLogWarning("%s: request refused: %s", serviceName_.c_str(), reason.c_str());
    if (!request->messageContext()) {
        return; // no reply asked for
    }
    auto reply = KTIPCMessage::replyToMessage(*request, KTSMJobResponseMessageType);
    reply->setError(ns::Error::posix(code, ns::Dict{{ns::NSLocalizedFailureReasonErrorKey, reason}}));
    sendReply(request, reply);
}

KTIPCPeerVerdict KTSMJobServer::decideOnPeer(const std::optional<ipc::PeerCredentials>& peer) const
{
    KTIPCPeerVerdict verdict;
    const KTPeerDecision decision = KTCheckPeer(settings_.peerPolicy, peer);
    if (decision == KTPeerDecision::allowed) {
        verdict.accepted = true;
        return verdict;
    }
    const std::string reason = peerRefusalText(decision, peer);
    KTLogWarning("%s: peer refused at connection: %s", serviceName_.c_str(), reason.c_str());
    verdict.refusalReply = KTIPCMessage::messageWithType(KTSMJobResponseMessageType);
    verdict.refusalReply->setError(ns::Error::posix(EPERM, ns::Dict{{ns::NSLocalizedFailureReasonErrorKey, reason}}));
    return verdict;
}

void KTSMJobServer::dispatch(const std::shared_ptr<KTIPCMessage>& message)
{
    if (!message) {
        return; // an envelope that did not decode: nothing to answer
    }
    idleExit_->noteMessage();

    const auto connection = message->connection().lock();
    const auto peer = connection ? connection->peerCredentials() : std::nullopt;
    // Decided at accept already; asked again for each request, since the
    // process behind a peer number may have gone since.
    const KTPeerDecision decision = KTCheckPeer(settings_.peerPolicy, peer);
    if (decision != KTPeerDecision::allowed) {
        refuse(message, EPERM, peerRefusalText(decision, peer));
        return;
    }

    const std::string markKey = KTIPCOutOfBandKey(kTagMarkName);
    const std::any mark = message->anyObjectForKey(markKey);
    const auto* markValue = std::any_cast<ns::Value>(&mark);
    const bool tagged = markValue && markValue->stringPtr() && *markValue->stringPtr() == tagMark_;
    message->setAnyObject({}, markKey);
    if (!tagged) {
        refuse(message, EINVAL, "the message carries no valid tag");
        return;
    }

    const auto type = message->type();
    if (!type || message->error()) {
        refuse(message, EINVAL, "the message is malformed");
        return;
    }
    const MessageHandler handler = handlerForMessageType(*type);
    if (!handler) {
        return; // unknown types are dropped without a reply
    }
    try {
        handler(message);
    } catch (const KTHelperRefusal& refusal) {
        refuse(message, refusal.code(), refusal.what());
    } catch (const std::invalid_argument& refusal) {
        refuse(message, EINVAL, refusal.what());
    } catch (const std::exception& failure) {
        KTLogError("%s: %s failed: %s", serviceName_.c_str(), type->c_str(), failure.what());
        refuse(message, EIO, failure.what());
    } catch (...) {
        KTLogError("%s: %s failed", serviceName_.c_str(), type->c_str());
        refuse(message, EIO, "internal failure");
    }
}

std::string KTSMJobServer::bundlePathOf(const KTIPCMessage& message, int urlStep) const
{
    const auto url = message.objectForKey(KTSMJobURLKey);
    const std::string* text = url ? url->stringPtr() : nullptr;
    const auto path = text ? KTPathFromFileURLString(*text) : std::nullopt;
    if (!path) {
        refuseStep(urlStep);
    }
    std::string reason;
    std::string installed;
    if (!KTIsInstalledBundle(*path, settings_.installedBundlePath, &reason, &installed)) {
        throw KTHelperRefusal(EPERM, reason);
    }
    // The checked place itself: the request's path may pass through a link
    // that its owner can point elsewhere once the check is done.
    return installed;
}

void KTSMJobServer::applyInstallRoot(const KTIPCMessage& message, KTTrustedInstaller& installer) const
{
    const auto root = message.objectForKey(KTSMJobRootKey);
    if (!root) {
        return;
    }
    if (!settings_.acceptsInstallRoot) {
        throw KTHelperRefusal(EPERM, "install roots are not accepted");
    }
    const auto rootPath = root->stringPtr() ? KTPathFromFileURLString(*root->stringPtr()) : std::nullopt;
    if (!rootPath) {
        throw KTHelperRefusal(EINVAL, "unusable install root");
    }
    installer.setInstallRoot(*rootPath);
}

std::shared_ptr<KTTrustedInstaller> KTSMJobServer::installerFor(const KTIPCMessage& message,
                                                                const std::string& bundlePath, int bundleStep,
                                                                int installerStep) const
{
    auto bundle = ns::Bundle::bundleWithPath(bundlePath);
    if (!bundle) {
        refuseStep(bundleStep);
    }
    auto installer = KTTrustedInstaller::installerWithBundle(bundle);
    if (!installer) {
        refuseStep(installerStep);
    }
    applyInstallRoot(message, *installer);
    return installer;
}

void KTSMJobServer::installMessage(const std::shared_ptr<KTIPCMessage>& message)
{
    auto reply = KTIPCMessage::replyToMessage(*message, KTSMJobResponseMessageType);
    const std::string path = bundlePathOf(*message, 21);
    const std::string url = message->objectForKey(KTSMJobURLKey)->stringValue();
    auto installer = installerFor(*message, path, 24, 31);

    idleExit_->beginOperation();
    std::weak_ptr<KTSMJobServer> weak = std::static_pointer_cast<KTSMJobServer>(shared_from_this());
    installer->install([weak, installer, message, reply, url](std::optional<ns::Error> error) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        try {
            if (error) {
                reply->setError(*error);
            } else {
                ns::NotificationCenter::defaultCenter().post(KTInstallDidInstallNotification,
                                                             ns::Dict{{KTSMJobURLKey, url}});
            }
            self->sendReply(message, reply);
        } catch (const std::exception& failure) {
            KTLogError("install completion failed: %s", failure.what());
        }
        self->idleExit_->endOperation();
    });
}

void KTSMJobServer::uninstallMessage(const std::shared_ptr<KTIPCMessage>& message)
{
    auto reply = KTIPCMessage::replyToMessage(*message, KTSMJobResponseMessageType);
    const std::string path = bundlePathOf(*message, 69);
    auto installer = installerFor(*message, path, 72, 80);
    const auto host = message->objectForKey(KTSMJobUninstallHostKey);
    const bool moveHost = host && host->boolValue(false);

    idleExit_->beginOperation();
    std::weak_ptr<KTSMJobServer> weak = std::static_pointer_cast<KTSMJobServer>(shared_from_this());
    installer->uninstall([weak, installer, message, reply, path, moveHost](std::optional<ns::Error> error) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        try {
            if (error) {
                reply->setError(*error);
            } else if (moveHost) {
                self->moveToTrash(path);
            }
            self->sendReply(message, reply);
        } catch (const std::exception& failure) {
            KTLogError("uninstall completion failed: %s", failure.what());
        }
        self->idleExit_->endOperation();
    });
}

void KTSMJobServer::moveToTrash(const std::string& bundlePath) const
{
    // The bundle goes to the Trash of the user at the console; with nobody
    // there it stays where it is.
    const std::optional<uid_t> uid = settings_.consoleUser ? settings_.consoleUser() : KTConsoleUserID();
    if (!uid) {
        KTLogInfo("left %s in place: nobody is at the console", bundlePath.c_str());
        return;
    }
    const auto account = settings_.account ? settings_.account(*uid) : KTAccountForUser(*uid);
    if (!account) {
        return;
    }
    const auto result = KTMoveToTrash(bundlePath, *account, loop()->clock()->wallNow());
    if (result.outcome == KTTrashOutcome::moved) {
        KTLogInfo("moved %s to %s", bundlePath.c_str(), result.destination.c_str());
    } else {
        KTLogInfo("left %s in place (%d)", bundlePath.c_str(), static_cast<int>(result.outcome));
    }
}

void KTSMJobServer::removeSelfMessage(const std::shared_ptr<KTIPCMessage>&)
{
    const auto job = jobDictionary();
    const auto arguments = job ? job->array(launchd::kJobProgramArgumentsKey) : std::nullopt;
    const std::string* program = arguments && !arguments->empty() ? (*arguments)[0].stringPtr() : nullptr;
    if (program && !program->empty()) {
        // unlink removes the name itself (a link included) and never reaches
        // through it; a failure is not reported.
        ::unlink(program->c_str());
    } else {
        KTLogError("%s", KTSMJobRemoveSelfFailedText);
    }
    terminate();
}
