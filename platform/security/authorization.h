// Is the process at the other end of a connection an administrator?
//
// The privileged helper serves only administrators. The answer, in order:
// 1. uid 0: yes.
// 2. polkit, where it runs. Either its D-Bus interface
//    (org.freedesktop.PolicyKit1.Authority.CheckAuthorization on the system
//    bus, Options::polkit = polkitOverDBus(): the subject is the peer's
//    pidfd with its pid, start time and uid, for a polkit that does not read
//    pidfds), or `pkcheck --action-id <action> --process
//    <pid>,<start time>,<uid> [--allow-user-interaction]` (an argument
//    vector, no shell, a fixed environment). Authorised: yes; refused, a
//    challenge without an agent, or dismissed by the user: no, and that is
//    final (a dismissal is marked as one). Anything else is no decision
//    (polkit not on the bus, pkcheck missing or failing to start, its exit
//    127 for "an error occurred while checking", 126 when polkit is
//    installed but not running, a signal): go on.
// 3. Membership of the peer user in an administrator group ("sudo",
//    "admin", "wheel"): the groups of the user's account (getpwuid_r, then
//    getgrouplist with the account's primary group), not the peer's
//    effective gid, which a set-gid program could lend it.
//
// The pid plus the process start time (field 22 of /proc/<pid>/stat, in
// clock ticks since boot) name the process without the race of a reused
// pid; polkit checks both.
//
//   // start time as the IPC layer read it with the peer (ipc::PeerCredentials)
//   security::PeerIdentity peer{pid, startTime, uid, gid};
//   auto decision = security::Authorization().check(peer);
//   if (!decision.authorized) refuse(decision.reason);
//
// Tests replace the polkit runner and the group source so that every branch
// runs without a polkit daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace security {

inline constexpr char kInstallActionID[] = "com.kestrunelabs.velmora.install";
inline constexpr char kPkcheckPath[] = "/usr/bin/pkcheck";

// The account groups that make a user an administrator.
inline constexpr const char* kAdministratorGroups[] = {"sudo", "admin", "wheel"};

struct PeerIdentity {
    pid_t pid = 0;
    std::uint64_t startTime = 0; // clock ticks since boot, as in /proc/<pid>/stat
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// What running a program gave: its exit status, or that it could not be run
// (not installed, failed to start) or ended by a signal.
struct ProgramOutcome {
    bool ran = false;       // started and exited normally
    int exitStatus = -1;    // when ran
    std::string output;     // the first few KiB of its stdout and stderr, for the reason
};

// Runs argv (argv[0] is the program path, used as it stands) and waits for it.
using ProgramRunner = std::function<ProgramOutcome(const std::vector<std::string>& argv)>;
// The names of the groups the account of uid belongs to; nullopt when the
// account is unknown.
using GroupSource = std::function<std::optional<std::vector<std::string>>(uid_t uid)>;

// The real ones: fork/exec with stdin from /dev/null, a minimal fixed
// environment and no inherited descriptors beyond 0-2; the account database.
ProgramOutcome runProgram(const std::vector<std::string>& argv);
std::optional<std::vector<std::string>> accountGroups(uid_t uid);

enum class AuthorizationMethod { root, polkit, group, none };

struct AuthorizationDecision {
    bool authorized = false;
    // polkit's agent was dismissed by the user (not a refusal of the user).
    bool dismissed = false;
    AuthorizationMethod method = AuthorizationMethod::none; // what gave the answer
    std::string reason;                                     // for logs
};

// What polkit said about one check.
struct PolkitAnswer {
    bool answered = false;   // false: no decision (polkit absent or failing)
    bool authorized = false;
    bool challenge = false;  // it would ask, but no agent or no interaction
    bool dismissed = false;  // the user dismissed the agent's dialog
    std::string text;        // for the reason
};
// Asks polkit whether peer may take action, letting it ask the user when
// interaction is allowed.
using PolkitQuery =
    std::function<PolkitAnswer(const PeerIdentity& peer, const std::string& actionID, bool allowUserInteraction)>;

// The query over polkit's D-Bus interface on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket). It waits as long as
// polkit takes (a person at the agent's dialog): call it off any thread
// that must stay responsive. Before asking, the peer's pidfd is opened and
// the process it names is checked to have the peer's start time, so that a
// reused pid is never asked about.
PolkitQuery polkitOverDBus();

class Authorization {
public:
    struct Options {
        std::string actionID = kInstallActionID;
        std::string pkcheckPath = kPkcheckPath;
        // Let polkit ask the user's authentication agent (the policy asks
        // for an administrator's password, kept for a while).
        bool allowUserInteraction = true;
        ProgramRunner runner;     // empty: runProgram
        GroupSource groups;       // empty: accountGroups
        // Set: polkit is asked through it instead of pkcheck.
        PolkitQuery polkit;
    };

    Authorization();
    explicit Authorization(Options options);

    // Blocks while polkit asks the user.
    AuthorizationDecision check(const PeerIdentity& peer) const;

    // The answer pkcheck's outcome stands for.
    static PolkitAnswer pkcheckAnswer(const ProgramOutcome& outcome);

    // The pkcheck argument vector check() runs for peer.
    std::vector<std::string> pkcheckArguments(const PeerIdentity& peer) const;

private:
    Options options_;
};

// Authorization().check(peer).authorized
bool isAdministrator(const PeerIdentity& peer);

// Whether uid is root or its account belongs to an administrator group:
// the quick part of the check, without polkit, for decisions that cannot
// wait for it (which peers a server keeps places for).
bool isRootOrInAdministratorGroup(uid_t uid);

} // namespace security
