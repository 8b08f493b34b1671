// Administrator authorisation of a peer process: root, polkit, or an
// administrator group of the peer's account.
#include "platform/security/authorization.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace security {

namespace {

// The most of a child's output kept for the reason text.
constexpr std::size_t kMaxKeptOutput = 4096;

// pkcheck's exit statuses.
constexpr int kPkcheckAuthorized = 0;
constexpr int kPkcheckNotAuthorized = 1;
constexpr int kPkcheckChallenge = 2; // no authentication agent, or interaction not allowed
constexpr int kPkcheckDismissed = 3;

// Accepts -1, so the callers need not test a descriptor whose open failed, such as that of
// /dev/null.
void closeQuietly(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Strips only the end of the text: " denied \r\n" becomes " denied". Text made of these characters
// alone becomes empty, which pkcheckAnswer uses to leave out its colon.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

// The outcome starts as "did not run" and ran is set only after a normal exit, so every early
// return already reports failure. Two pipes come back from the child: one with its mixed stdout
// and stderr, one that tells a failed exec from a program that started.
ProgramOutcome runProgram(const std::vector<std::string>& argv)
{
    ProgramOutcome outcome;
    if (argv.empty())
        return outcome;
    // Everything the child needs is made before fork: between fork and exec
    // only async-signal-safe calls are allowed.
    std::vector<char*> args;
    // The pointers refer to the strings of argv, which must stay unchanged until the child has
    // called execve.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The caller's environment is not passed on. LC_ALL=C keeps the program's messages in one
    // language for the reason text. PATH serves only the program itself, since execve does not
    // search it for argv[0].
    static const char* const environment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

    int output[2];
    int status[2]; // carries errno of a failed exec; closes on a successful one
    if (::pipe2(output, O_CLOEXEC) != 0)
        return outcome;
    if (::pipe2(status, O_CLOEXEC) != 0) {
        closeQuietly(output[0]);
        closeQuietly(output[1]);
        return outcome;
    }
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_t child = ::fork();
    if (child == 0) {
        // Move the three descriptors above 2 first, so that none of them is
        // overwritten by the dup2 calls when the parent had 0-2 closed.
        int in = devnull >= 0 ? ::fcntl(devnull, F_DUPFD_CLOEXEC, 3) : -1;
        int out = ::fcntl(output[1], F_DUPFD_CLOEXEC, 3);
        // The copy must be close-on-exec as well: its closing at a successful exec is what gives
        // the parent end of file on this pipe. The dup2 copies on 0-2 lose that mark, so they
        // survive the exec.
        int statusFd = ::fcntl(status[1], F_DUPFD_CLOEXEC, 3);
        if (out < 0 || statusFd < 0)
            ::_exit(127);
        if (in >= 0)
            ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // Nothing of ours beyond 0-2 reaches the program; the status pipe
        // stays until exec closes it.
        if (statusFd > 3)
            ::close_range(3, static_cast<unsigned>(statusFd - 1), 0);
        ::close_range(static_cast<unsigned>(statusFd + 1), ~0U, 0);
        // A program base that takes signals through signalfd blocks them;
        // the child starts with none blocked and default SIGPIPE.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &action, nullptr);
        ::execve(args[0], args.data(), const_cast<char* const*>(environment));
        // Reached only when execve failed. An int is far below PIPE_BUF, so the write is atomic
        // and the parent reads the whole value or nothing.
        int e = errno;
        [[maybe_unused]] ssize_t w = ::write(statusFd, &e, sizeof e);
        ::_exit(127);
    }
    // Saved at once, because the close calls below may overwrite errno before the message is
    // built.
    int forkErrno = errno;
    closeQuietly(devnull);
    // The parent has to give up its own write ends. While it held one, the reads below would never
    // see end of file and would wait forever.
    closeQuietly(output[1]);
    closeQuietly(status[1]);
    if (child < 0) {
        closeQuietly(output[0]);
        closeQuietly(status[0]);
        outcome.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(forkErrno);
        return outcome;
    }

    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Output past the limit is still read but dropped, because a child writing into a full
        // pipe would block and never exit. With 4000 bytes kept, room is 96, so a read of 1024
        // adds 96 and later reads add 0.
        std::size_t room = kMaxKeptOutput - std::min(kMaxKeptOutput, outcome.output.size());
        outcome.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    closeQuietly(output[0]);
    int execErrno = 0;
    ssize_t got;
    do {
        // Returns 0 bytes when exec succeeded and closed the pipe, and a full int when it failed.
        got = ::read(status[0], &execErrno, sizeof execErrno);
    } while (got < 0 && errno == EINTR);
    closeQuietly(status[0]);

    int waitStatus = 0;
    pid_t reaped;
    // The child is reaped even after a failed exec, since it would otherwise stay behind as a
    // zombie.
    do {
        reaped = ::waitpid(child, &waitStatus, 0);
    } while (reaped < 0 && errno == EINTR);

    if (got == static_cast<ssize_t>(sizeof execErrno)) {
        outcome.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(execErrno);
        return outcome;
    }
    // A program ended by a signal keeps ran false although it did start, so callers treat it as
    // having given no exit status.
    if (reaped == child && WIFEXITED(waitStatus)) {
        outcome.ran = true;
        outcome.exitStatus = WEXITSTATUS(waitStatus);
    } else if (reaped == child && WIFSIGNALED(waitStatus)) {
        outcome.output += std::string(argv[0]) + " ended by signal " + std::to_string(WTERMSIG(waitStatus));
    }
    return outcome;
}

std::optional<std::vector<std::string>> accountGroups(uid_t uid)
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    passwd entry;
    passwd* found = nullptr;
    int rc;
    // ERANGE means the buffer was too small, so it is doubled and the lookup repeated. Growth
    // stops at about 1 MiB; an entry that still does not fit is treated like an unknown account.
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found)
        return std::nullopt;
    std::string name = entry.pw_name;
    gid_t primary = entry.pw_gid;

    std::vector<gid_t> gids(32);
    for (;;) {
        int count = static_cast<int>(gids.size());
        // A negative result means the array was too small, and count then holds the number needed.
        // An account in 40 groups fails with 32 places and succeeds on the second round with 40.
        if (::getgrouplist(name.c_str(), primary, gids.data(), &count) >= 0) {
            gids.resize(static_cast<std::size_t>(count));
            break;
        }
        // If the call failed without asking for more room, a retry would loop forever, so the
        // lookup gives up. The upper bound limits how much a strange answer can make this
        // allocate.
        if (count <= static_cast<int>(gids.size()) || count > 65536)
            return std::nullopt;
        gids.resize(static_cast<std::size_t>(count));
    }

    std::vector<std::string> names;
    long groupSuggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> groupBuffer(groupSuggested > 0 ? static_cast<std::size_t>(groupSuggested) : 4096);
    for (gid_t gid : gids) {
        group g;
        group* result = nullptr;
        while ((rc = ::getgrgid_r(gid, &g, groupBuffer.data(), groupBuffer.size(), &result)) == ERANGE &&
               groupBuffer.size() < (1u << 24))
            groupBuffer.resize(groupBuffer.size() * 2);
        // A gid without a group entry has no name to compare and is left out; it does not make the
        // whole lookup fail.
        if (rc == 0 && result)
            names.emplace_back(g.gr_name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

Authorization::Authorization() : Authorization(Options{}) {}

// Empty functions are filled in here once, so check() can call runner and groups without testing
// them. An empty polkit stays empty, because that is how check() knows to use pkcheck.
Authorization::Authorization(Options options) : options_(std::move(options))
{
    if (!options_.runner)
        options_.runner = runProgram;
    if (!options_.groups)
        options_.groups = accountGroups;
}

std::vector<std::string> Authorization::pkcheckArguments(const PeerIdentity& peer) const
{
    // Pid, start time and uid travel as one argument: pid 4242 started at tick 98100 for uid 1000
    // becomes "4242,98100,1000".
    std::vector<std::string> argv = {
        options_.pkcheckPath, "--action-id", options_.actionID, "--process",
        std::to_string(peer.pid) + "," + std::to_string(peer.startTime) + "," + std::to_string(peer.uid)};
    if (options_.allowUserInteraction)
        argv.emplace_back("--allow-user-interaction");
    return argv;
}

// The steps run from the cheapest and surest to the last resort, and the first one that decides
// returns. The decision starts as unauthorised with method none, so a path that only sets a reason
// is a refusal.
AuthorizationDecision Authorization::check(const PeerIdentity& peer) const
{
    AuthorizationDecision decision;
    if (peer.uid == 0) {
        decision.authorized = true;
        decision.method = AuthorizationMethod::root;
        decision.reason = "the peer runs as root";
        return decision;
    }
    // These are the values of a PeerIdentity nobody filled in. They are refused before polkit or
    // the account database is asked about them.
    if (peer.uid == static_cast<uid_t>(-1) || peer.pid <= 0) {
        decision.reason = "the peer's identity is unknown";
        return decision;
    }

    const PolkitAnswer answer = options_.polkit
                                    ? options_.polkit(peer, options_.actionID, options_.allowUserInteraction)
                                    : pkcheckAnswer(options_.runner(pkcheckArguments(peer)));
    std::string polkitNote;
    // An answer from polkit is final in both directions. A refused member of "sudo" must not get
    // in through the group step below, so this block always returns.
    if (answer.answered) {
        decision.method = AuthorizationMethod::polkit;
        if (answer.authorized) {
            decision.authorized = true;
            decision.reason = "polkit authorised " + options_.actionID;
            return decision;
        }
        decision.dismissed = answer.dismissed;
        // A dismissed pkcheck dialog without output reads "polkit refused <action> (dismissed):
        // pkcheck exit 3".
        decision.reason = "polkit refused " + options_.actionID + " (" +
                          (answer.dismissed ? "dismissed" : answer.challenge ? "challenge" : "not authorised") +
                          (answer.text.empty() ? ")" : "): " + answer.text);
        return decision;
    }
    polkitNote = answer.text;

    auto groups = options_.groups(peer.uid);
    if (!groups) {
        decision.reason = polkitNote + "; uid " + std::to_string(peer.uid) + " has no account";
        return decision;
    }
    // The order of the array decides which group is named: a user in both "sudo" and "wheel" is
    // reported as being in "sudo".
    for (const char* admin : kAdministratorGroups) {
        if (std::find(groups->begin(), groups->end(), admin) != groups->end()) {
            decision.authorized = true;
            decision.method = AuthorizationMethod::group;
            decision.reason = polkitNote + "; uid " + std::to_string(peer.uid) + " is in the group " + admin;
            return decision;
        }
    }
    decision.reason = polkitNote + "; uid " + std::to_string(peer.uid) + " is in no administrator group";
    return decision;
}

// Turns an exit status into an answer without running anything. Only statuses 0 to 3 set answered,
// and that flag is what keeps check() from going on to the groups.
PolkitAnswer Authorization::pkcheckAnswer(const ProgramOutcome& outcome)
{
    PolkitAnswer answer;
    if (!outcome.ran) {
        answer.text = "polkit not available: " + trimmed(outcome.output);
        return answer;
    }
    switch (outcome.exitStatus) {
    case kPkcheckAuthorized:
    case kPkcheckNotAuthorized:
    case kPkcheckChallenge:
    case kPkcheckDismissed:
        answer.answered = true;
        answer.authorized = outcome.exitStatus == kPkcheckAuthorized;
        answer.challenge = outcome.exitStatus == kPkcheckChallenge;
        answer.dismissed = outcome.exitStatus == kPkcheckDismissed;
        answer.text = "pkcheck exit " + std::to_string(outcome.exitStatus) +
                      (trimmed(outcome.output).empty() ? "" : ": " + trimmed(outcome.output));
        return answer;
    default:
        // Every other status (127: an error, 126: polkit could not be
        // reached, a signal) is no decision: polkit could not decide, and
        // the administrator groups answer as they do without polkit.
        answer.text = "polkit could not decide (pkcheck exit " + std::to_string(outcome.exitStatus) +
                      "): " + trimmed(outcome.output);
        return answer;
    }
}

bool isAdministrator(const PeerIdentity& peer)
{
    return Authorization().check(peer).authorized;
}

// Reads the account database directly, so Options and its replacements have no effect here. It can
// also say yes to a user whom polkit would refuse in check(), so it is no substitute for that
// call.
bool isRootOrInAdministratorGroup(uid_t uid)
{
    if (uid == 0) return true;
    const auto groups = accountGroups(uid);
    if (!groups) return false;
    for (const char* admin : kAdministratorGroups)
        if (std::find(groups->begin(), groups->end(), admin) != groups->end()) return true;
    return false;
}

} // namespace security
