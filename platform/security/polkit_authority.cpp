// polkit's CheckAuthorization over D-Bus, for a peer process named by its
// pidfd, pid, start time and uid.
#include "platform/security/authorization.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/dbus/bus.h"
#include "platform/ipc/peer_credentials.h"

namespace security {

namespace {

constexpr char kAuthority[] = "org.freedesktop.PolicyKit1";
constexpr char kAuthorityPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kAuthorityInterface[] = "org.freedesktop.PolicyKit1.Authority";
constexpr std::uint32_t kAllowUserInteraction = 1;
// A person may take as long as they like at the agent's dialog.
constexpr std::chrono::hours kNoTimeLimit{24};

// Errors that mean polkit is not there (rather than that it failed).
bool polkitAbsent(const std::string& error)
{
    return error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           error == "org.freedesktop.DBus.Error.NameHasNoOwner" || error == dbus::kErrorDisconnected;
}

class PidFd {
public:
    explicit PidFd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~PidFd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;

private:
    int fd_;
};

} // namespace

PolkitQuery polkitOverDBus()
{
    return [](const PeerIdentity& peer, const std::string& actionID, bool allowUserInteraction) {
        PolkitAnswer answer;
        auto bus = dbus::Connection::shared(dbus::BusKind::system);
        if (!bus) {
            answer.text = "polkit not available: no system bus";
            return answer;
        }
        // The pidfd holds the process: once it is open, the start time read
        // afterwards is that of the process it names, and a pid that names
        // another process by now is never asked about.
        PidFd pidfd(peer.pid);
        const auto started = ipc::processStartTime(peer.pid);
        if (!started || *started != peer.startTime) {
            answer.answered = true;
            answer.text = "the peer process " + std::to_string(peer.pid) + " is gone";
            return answer;
        }
        dbus::VariantDictionary subject;
        subject.entries.push_back({"pid", std::uint32_t(peer.pid)});
        subject.entries.push_back({"start-time", std::uint64_t(peer.startTime)});
        subject.entries.push_back({"uid", std::int32_t(peer.uid)});
        if (pidfd.get() >= 0) subject.entries.push_back({"pidfd", dbus::UnixFd{pidfd.get()}});
        dbus::MethodCall call{kAuthority,
                              kAuthorityPath,
                              kAuthorityInterface,
                              "CheckAuthorization",
                              {dbus::TaggedDictionary{"unix-process", subject}, actionID, dbus::StringDictionary{},
                               std::uint32_t(allowUserInteraction ? kAllowUserInteraction : 0), std::string()},
                              std::chrono::duration_cast<std::chrono::milliseconds>(kNoTimeLimit)};
        const dbus::Reply reply = bus->call(std::move(call));
        if (!reply.ok()) {
            answer.text = (polkitAbsent(reply.error->name) ? "polkit not available: " : "polkit could not decide: ") +
                          reply.error->name + " " + reply.error->message;
            return answer;
        }
        const auto& result = reply.arguments.empty() ? dbus::Value() : reply.arguments[0].unwrapped();
        if (result.members().size() != 3) {
            answer.text = "polkit could not decide: an answer of another shape";
            return answer;
        }
        answer.answered = true;
        answer.authorized = result.members()[0].asBool().value_or(false);
        answer.challenge = result.members()[1].asBool().value_or(false);
        for (const auto& entry : result.members()[2].members())
            if (entry.members().size() == 2 && entry.members()[0].asString() == "polkit.dismissed")
                answer.dismissed = entry.members()[1].asString().value_or("") == "true";
        if (answer.authorized) answer.dismissed = false;
        return answer;
    };
}

} // namespace security
