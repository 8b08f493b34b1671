/*
 * Installs, describes, removes and starts helper jobs that are kept as a program file plus a
 * systemd socket and service unit. A public call checks the label, then either works in this
 * process (user domain, or already root) or runs the helper program through pkexec, which does the
 * work as root and reports back by its exit status. Files are put in place by writing a temporary
 * file and renaming it, and systemctl is called just when a manager runs the domain. No job state
 * is held in memory: the unit files on disk are the record that JobCopyDictionary and
 * JobStartDirect read back.
 */
#include "platform/launchd/service_management.h"
#include "platform/foundation/file_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/launchd/embedded_plist.h"
#include "platform/launchd/unit_file.h"

extern char** environ;

namespace launchd {
namespace {

constexpr char kServiceSection[] = "Service";
constexpr char kSocketSection[] = "Socket";
// systemd ignores unit keys that begin with "X-", so these two can carry the label and the
// time-out from blessing to JobCopyDictionary without affecting the service.
constexpr char kLabelKey[] = "X-Velmora-Label";
constexpr char kTimeOutKey[] = "X-Velmora-TimeOut";
constexpr std::size_t kMaxUnitFileBytes = 64 * 1024;

// Fills error with the reason and, when posixCode is not 0, the system error beneath it. The
// result is passed on by bool callers as their own failure. Callers hand over errno as an
// argument, so it is captured before anything in here can change it.
bool failWith(ns::Error* error, std::int64_t code, const std::string& reason, int posixCode = 0)
{
    ns::Dict info;
    info.set(ns::NSLocalizedFailureReasonErrorKey, reason);
    if (posixCode != 0) {
        info.set(ns::NSUnderlyingErrorKey, ns::Error::posix(posixCode).dictionaryRepresentation());
    }
    return ns::fail(error, ns::Error(kJobErrorDomain, code, info));
}

using Fd = ns::FileDescriptor;

// Builds the child's environment from nothing instead of passing on the caller's, so a tool run
// for the system domain sees just a fixed PATH and locale. The user's variables are added only for
// the user domain and only while the real and effective ids agree.
std::vector<std::string> childEnvironment(JobDomain domain)
{
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "LANG=C.UTF-8"};
    if (domain == JobDomain::User && getuid() == geteuid()) {
        // A user manager is found through these.
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
            if (const char* value = std::getenv(name)) {
                env.push_back(std::string(name) + "=" + value);
            }
        }
    }
    return env;
}

// The pointers lead into the given strings, which must therefore outlive the result and stay
// unchanged. The null at the end is what exec-style calls need to find the end of the list.
std::vector<char*> cStrings(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Spawns argv with env; stdin /dev/null, stdout and stderr to outFd (or
// /dev/null), every other descriptor closed.
int spawnProgram(std::vector<std::string> argv, std::vector<std::string> env, int outFd, bool newSession,
                 pid_t* pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // This has to follow the dup2 actions: the actions run in order, and outFd itself is normally
    // 3 or higher and would already be closed. The copies at 1 and 2 do not inherit close-on-exec,
    // so they reach the new program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // A blocked or ignored signal is passed on through exec. Clearing the mask and restoring the
    // default handling lets the child be stopped by signals whatever this process has set up.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attributes, flags);
    auto args = cStrings(argv);
    auto envp = cStrings(env);
    // posix_spawn does not search PATH, so argv must not be empty and its first word must be a
    // path. It returns the error number itself, which callers use in place of errno.
    const int rc = posix_spawn(pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc;
}

// Runs program to its end and folds the outcome into one number: the exit status, 128 plus the
// signal number (signal 9 gives 137), or 127 when the pipe, the start or the wait fails. Output is
// appended to what the string already holds. With a null output no pipe is made and the child
// writes to /dev/null.
int runTool(JobDomain domain, const std::string& program, const std::vector<std::string>& arguments,
            std::string* output)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int pipeFds[2] = {-1, -1};
    if (output && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return 127;
    }
    Fd readEnd(pipeFds[0]);
    Fd writeEnd(pipeFds[1]);
    pid_t pid = -1;
    if (spawnProgram(argv, childEnvironment(domain), writeEnd.get(), false, &pid) != 0) {
        return 127;
    }
    // The parent's copy of the write end must go before reading starts; while it is open, read
    // would never report the end of the output and the loop would hang.
    writeEnd.reset();
    if (output) {
        std::array<char, 4096> buffer{};
        while (true) {
            const ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            // About 1 MiB is kept. Beyond that the loop still reads and discards, because a child
            // writing into a full pipe would block and the wait below would not return.
            if (output->size() < (1u << 20)) {
                output->append(buffer.data(), static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    // Waiting also reaps the child, so no zombie remains. A signal that interrupts the wait just
    // starts it again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 127;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 127;
}

std::vector<std::string> systemctlArguments(JobDomain domain, std::vector<std::string> arguments)
{
    if (domain == JobDomain::User) {
        arguments.insert(arguments.begin(), "--user");
    }
    return arguments;
}

// The folder at path, made with its missing parents (mode 0755), opened as a
// descriptor without following a link at its last component. A folder of
// the system domain must belong to the caller and be writable by no one
// else, or a local user could swap what is written into it.
Fd openFolder(const std::string& path, bool strict, ns::Error* error)
{
    if (path.empty() || path.front() != '/') {
        failWith(error, kJobErrorInternalFailure, "not an absolute folder: " + path, EINVAL);
        return Fd();
    }
    // Walks the path one slash at a time, so "/a/b" makes "/a" and then "/a/b". EEXIST is accepted
    // for whatever already has the name; if the last component turns out not to be a directory,
    // the open below refuses it.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            failWith(error, kJobErrorInternalFailure, "cannot create " + prefix, errno);
            return Fd();
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        failWith(error, kJobErrorInternalFailure, "cannot open " + path, errno);
        return Fd();
    }
    struct stat st {};
    // Owner and mode are read from the open descriptor, not from the path, so they describe the
    // very folder the caller goes on to write in, even if the path is renamed meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        failWith(error, kJobErrorInternalFailure, "cannot examine " + path, errno);
        return Fd();
    }
    if (strict && (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        failWith(error, kJobErrorInternalFailure, "folder not owned by us or writable by others: " + path, EPERM);
        return Fd();
    }
    return fd;
}

// write may take fewer bytes than asked, so the loop moves on by what was accepted. On false,
// errno tells the caller why when write itself failed.
bool writeAll(int fd, const char* p, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes name in the folder dirFd: a new temporary file (O_EXCL, O_NOFOLLOW)
// filled from source (a descriptor, read to its end) or from bytes, given
// the owner (root for the system domain) and mode, flushed, then renamed
// over name, so that a reader sees the old file or the new one.
bool replaceFileAt(int dirFd, const std::string& folder, const std::string& name, int sourceFd, std::string_view bytes,
                   mode_t mode, bool rootOwned, ns::Error* error)
{
    std::string temp;
    Fd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        // The six bytes become six characters; 256 is a multiple of 32, so each character is
        // equally likely. If /dev/urandom cannot be read the bytes stay zero, and the attempt
        // number still makes the names differ: label "x" then gives ".x.0000000", ".x.0000001" and
        // so on.
        std::array<unsigned char, 6> random{};
        if (const int urandom = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); urandom >= 0) {
            [[maybe_unused]] auto n = ::read(urandom, random.data(), random.size());
            ::close(urandom);
        }
        temp = "." + name + ".";
        for (const unsigned char c : random) {
            temp.push_back("0123456789abcdefghijklmnopqrstuv"[c % 32]);
        }
        temp += std::to_string(attempt);
        // Mode 0600 keeps the unfinished file closed to other users until its final mode is set.
        // Only a name that is already taken is worth another attempt; other errors end the call at
        // once.
        fd.reset(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) {
            return failWith(error, kJobErrorInternalFailure, "cannot create a file in " + folder, errno);
        }
    }
    if (!fd) {
        return failWith(error, kJobErrorInternalFailure, "cannot create a file in " + folder, EEXIST);
    }
    // Common way out once the temporary file exists: it is closed and unlinked so that no partial
    // file stays behind. The errno value arrives as a parameter because the unlink may overwrite
    // errno.
    auto abandon = [&](const std::string& what, int code) {
        fd.reset();
        ::unlinkat(dirFd, temp.c_str(), 0);
        return failWith(error, kJobErrorInternalFailure, what + " " + folder + "/" + name, code);
    };
    // A source descriptor is read from its current offset, so it must still stand at the start of
    // the file. A negative sourceFd selects bytes instead, which may be empty.
    if (sourceFd >= 0) {
        std::array<char, 65536> buffer{};
        while (true) {
            const ssize_t n = ::read(sourceFd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return abandon("cannot read the source of", errno);
            }
            if (n == 0) {
                break;
            }
            if (!writeAll(fd.get(), buffer.data(), static_cast<std::size_t>(n))) {
                return abandon("cannot write", errno);
            }
        }
    } else if (!writeAll(fd.get(), bytes.data(), bytes.size())) {
        return abandon("cannot write", errno);
    }
    // The owner changes while the file is still 0600, so the wider mode is given only to a file
    // that already belongs to root.
    if (rootOwned && ::fchown(fd.get(), 0, 0) != 0) {
        return abandon("cannot give root", errno);
    }
    if (::fchmod(fd.get(), mode) != 0) {
        return abandon("cannot set the mode of", errno);
    }
    // The contents must reach the disk before the rename does, or a crash could leave the final
    // name on an empty or partial file.
    if (::fsync(fd.get()) != 0) {
        return abandon("cannot flush", errno);
    }
    // Closed before the rename because Linux refuses to execute a file that is open for writing
    // (ETXTBSY), and the new file may be a program that is started right away.
    fd.reset();
    // Both names are in the same folder, so the rename is a single atomic step. A process still
    // running the old program keeps its old file.
    if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(dirFd, temp.c_str(), 0);
        return failWith(error, kJobErrorInternalFailure, "cannot put in place " + folder + "/" + name, code);
    }
    ::fsync(dirFd);
    return true;
}

std::optional<std::string> readSmallFile(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting when a FIFO has this name; the S_ISREG test then
    // turns it away. A link at the last component is refused by O_NOFOLLOW.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxUnitFileBytes) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> buffer{};
    // The size was checked above, but the file may grow while it is read, so the loop has a bound
    // of its own.
    while (text.size() <= kMaxUnitFileBytes) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return text;
}

// Accept=no makes systemd hand the listening socket itself to one service instead of starting an
// instance per connection. The WantedBy line is what "systemctl enable" turns into a link, so the
// socket also comes up at boot or login. socketPath goes in unquoted and must already have been
// checked.
std::string socketUnitText(const std::string& label, const std::string& socketPath)
{
    std::string text;
    text += "# Written by Velmora when it installed its privileged helper.\n";
    text += "[Unit]\nDescription=Velmora helper socket (" + label + ")\n\n";
    text += "[Socket]\nListenStream=" + socketPath + "\nSocketMode=0666\nAccept=no\n\n";
    text += "[Install]\nWantedBy=sockets.target\n";
    return text;
}

// execLine must already be quoted for systemd, as composeExecLine returns it. User and Group are
// written just for the system domain, since a user manager runs its services as its own user. An
// absent timeOut leaves its key out altogether, which is different from writing 0.
std::string serviceUnitText(JobDomain domain, const std::string& label, const std::string& execLine,
                            const std::optional<std::int64_t>& timeOut)
{
    std::string text;
    text += "# Written by Velmora when it installed its privileged helper.\n";
    text += "[Unit]\nDescription=Velmora helper (" + label + ")\nRequires=" + label + ".socket\n\n";
    text += "[Service]\nType=simple\nExecStart=" + execLine + "\n";
    if (domain == JobDomain::System) {
        text += "User=root\nGroup=root\n";
    }
    text += std::string(kLabelKey) + "=" + label + "\n";
    if (timeOut) {
        text += std::string(kTimeOutKey) + "=" + std::to_string(*timeOut) + "\n";
    }
    return text;
}

bool isRegularFileWithoutLink(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Does the installation with the rights this process already has: check the program, place it,
// write both units, add the polkit file, then tell systemd. The caller must have validated label.
// A failure part of the way leaves the earlier files in place, and a repeated call replaces them.
bool blessInProcess(JobDomain domain, const std::string& label, const std::string& bundlePath, ns::Error* error)
{
    const JobPlaces places = jobPlaces(domain);
    const bool system = domain == JobDomain::System;
    const bool strict = system;
    const std::string source = bundlePath + "/Contents/Library/LaunchServices/" + label;
    // The program is opened once, and this descriptor serves for the type check, the embedded
    // property list and the copy. Replacing the path in between therefore cannot put a different
    // file in place of the one examined.
    Fd sourceFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!sourceFd || ::fstat(sourceFd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return failWith(error, kJobErrorToolNotValid, "no helper program at " + source, sourceFd ? EINVAL : errno);
    }
    std::optional<std::int64_t> timeOut;
    // The section is read with pread, which leaves the file offset at 0 for the copy below. The
    // time-out is taken from the job definition when it has one, and otherwise no time-out key is
    // written.
    if (const auto job = copyEmbeddedPropertyList(sourceFd.get(), kLaunchdPlistSection)) {
        if (job->string(kJobLabelKey) != label) {
            return failWith(error, kJobErrorToolNotValid, "the helper program is not " + label);
        }
        if (const auto* value = job->find(kJobTimeOutKey)) {
            timeOut = value->int64Value();
        }
    }

    const std::string program = places.helperFolder + "/" + label;
    // The paths are checked before anything is written, so a folder name that a unit cannot
    // express fails without leaving files behind.
    const auto execLine = composeExecLine({program});
    const std::string socketPath = places.socketFolder + "/" + label + ".sock";
    // systemd refuses to run a command whose name holds quotes or
    // backslashes, and takes a socket path as it stands (no quoting).
    if (!execLine || program.find_first_of("\\\"'") != std::string::npos || !quoteExecWord(socketPath) ||
        socketPath.find_first_of(" \t\\\"'%") != std::string::npos) {
        return failWith(error, kJobErrorInternalFailure, "a job folder cannot be written into a unit", EINVAL);
    }

    // The program goes in ahead of the units, so a new unit does not name a program that is not
    // there yet.
    Fd helperFolder = openFolder(places.helperFolder, strict, error);
    if (!helperFolder) {
        return false;
    }
    if (!replaceFileAt(helperFolder.get(), places.helperFolder, label, sourceFd.get(), {}, 0755, system, error)) {
        return false;
    }

    Fd unitFolder = openFolder(places.unitFolder, strict, error);
    if (!unitFolder) {
        return false;
    }
    if (!replaceFileAt(unitFolder.get(), places.unitFolder, label + ".socket", -1, socketUnitText(label, socketPath),
                       0644, system, error) ||
        !replaceFileAt(unitFolder.get(), places.unitFolder, label + ".service", -1,
                       serviceUnitText(domain, label, *execLine, timeOut), 0644, system, error)) {
        return false;
    }

    // polkit reads the suite's actions from the system folder; the bundle
    // carries the file among its resources.
    const std::string policy = bundlePath + "/Contents/Resources/" + kPolkitPolicyFileName;
    // A bundle without the policy file is no error; the step is skipped, as it is for the user
    // domain.
    if (system && !places.polkitActionsFolder.empty() && isRegularFileWithoutLink(policy)) {
        Fd policyFd(::open(policy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        Fd actions = openFolder(places.polkitActionsFolder, strict, error);
        if (!policyFd || !actions ||
            !replaceFileAt(actions.get(), places.polkitActionsFolder, kPolkitPolicyFileName, policyFd.get(), {}, 0644,
                           true, error)) {
            // When the policy file did open, openFolder or replaceFileAt has already filled error,
            // so only a failed open still needs a message.
            return policyFd ? false : failWith(error, kJobErrorInternalFailure, "cannot read " + policy, errno);
        }
    }

    // With no manager the files alone count as success, and the program can be started with
    // JobStartDirect. Otherwise the reload comes first so that systemd knows the new units, and
    // "enable --now" then both links the socket and starts listening. The service itself waits for
    // the first connection.
    if (systemdManagesDomain(domain)) {
        std::string output;
        if (runTool(domain, places.systemctl, systemctlArguments(domain, {"daemon-reload"}), &output) != 0) {
            return failWith(error, kJobErrorInternalFailure, "systemctl daemon-reload failed: " + output);
        }
        output.clear();
        if (runTool(domain, places.systemctl, systemctlArguments(domain, {"enable", "--now", label + ".socket"}),
                    &output) != 0) {
            return failWith(error, kJobErrorJobMustBeEnabled, "systemctl enable failed: " + output);
        }
    }
    return true;
}

// The privileged step through pkexec: program runs as root with mode and
// its argument. The program's own exit status is a kJobError code.
bool runPrivileged(const JobPlaces& places, const std::string& program, const std::string& mode,
                   const std::string& argument, ns::Error* error)
{
    std::string output;
    const int status = runTool(JobDomain::System, places.pkexec, {program, mode, argument}, &output);
    if (status == 0) {
        return true;
    }
    // pkexec exits with 126 when the user dismisses the dialog and with 127 when authorization
    // fails; runTool also gives 127 if pkexec could not be started.
    if (status == 126 || status == 127) {
        return failWith(error, kJobErrorAuthorizationFailure, "not authorized: " + output);
    }
    // Known codes are passed through as the error code, with the program's output as the reason.
    // Anything else becomes an internal failure that quotes the number, for example 139 for a
    // program ended by signal 11.
    switch (status) {
    case kJobErrorInvalidSignature:
    case kJobErrorAuthorizationFailure:
    case kJobErrorToolNotValid:
    case kJobErrorJobNotFound:
    case kJobErrorJobMustBeEnabled:
        return failWith(error, status, output);
    default:
        return failWith(error, kJobErrorInternalFailure, "the privileged step failed (" + std::to_string(status) +
                                                             "): " + output);
    }
}

// Resolves links and ".." to one absolute path, or gives the empty string when the path does not
// exist or cannot be resolved. Callers must test for empty before comparing two results.
std::string canonical(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        return {};
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

} // namespace

std::optional<Authorization> Authorization::withRight(std::string right, std::string prompt)
{
    // No user is asked for anything here; a dialog can appear only later, when pkexec runs. Root
    // gets an authorization marked as in-process, and others get one only if pkexec is present and
    // executable.
    if (geteuid() == 0) {
        return Authorization(std::move(right), std::move(prompt), true);
    }
    const std::string pkexec = jobPlaces(JobDomain::System).pkexec;
    if (pkexec.empty() || ::access(pkexec.c_str(), X_OK) != 0) {
        return std::nullopt;
    }
    return Authorization(std::move(right), std::move(prompt), false);
}

bool JobBless(JobDomain domain, const std::string& label, const std::string& bundlePath, ns::Error* error)
{
    if (domain == JobDomain::User || geteuid() == 0) {
        return JobBless(domain, label, bundlePath, std::nullopt, error);
    }
    // If pkexec is missing, withRight gives nullopt, and the overload below turns that into an
    // authorization failure.
    return JobBless(domain, label, bundlePath, Authorization::withRight(kJobBlessRight, {}), error);
}

bool JobBless(JobDomain domain, const std::string& label, const std::string& bundlePath,
              const std::optional<Authorization>& authorization, ns::Error* error)
{
    // Checked ahead of everything else because the label becomes part of file names, unit text and
    // command arguments further on.
    if (!isValidJobLabel(label)) {
        return failWith(error, kJobErrorToolNotValid, "not a job label: " + label, EINVAL);
    }
    if (domain == JobDomain::User || geteuid() == 0) {
        return blessInProcess(domain, label, bundlePath, error);
    }
    // An in-process authorization is of use only to root. One that was made as root and is used
    // after the process gave up that identity is refused here.
    if (!authorization || authorization->inProcess()) {
        return failWith(error, kJobErrorAuthorizationFailure, "blessing needs root or pkexec", EPERM);
    }
    // Only the installed bundle's own helper is trusted to run as root, and
    // it blesses only from that bundle: ask for nothing that it will refuse.
    const JobPlaces places = jobPlaces(domain);
    const std::string installed = canonical(places.applicationBundle);
    // Both sides are resolved, so a link to the installed bundle is accepted. The empty test comes
    // first because two unresolvable paths would otherwise compare equal.
    if (installed.empty() || canonical(bundlePath) != installed) {
        return failWith(error, kJobErrorToolNotValid, "only the installed application bundle can be blessed: " +
                                                          places.applicationBundle);
    }
    return runPrivileged(places, installed + "/Contents/Library/LaunchServices/" + label, kBlessOption, installed,
                         error);
}

// Rebuilds the job dictionary from the unit files and does not ask systemd, so it describes what
// is installed, not what is running. A missing service unit means there is no job, while a missing
// socket unit merely leaves out the sockets entry.
std::optional<ns::Dict> JobCopyDictionary(JobDomain domain, const std::string& label)
{
    if (!isValidJobLabel(label)) {
        return std::nullopt;
    }
    const JobPlaces places = jobPlaces(domain);
    const auto serviceText = readSmallFile(places.unitFolder + "/" + label + ".service");
    if (!serviceText) {
        return std::nullopt;
    }
    const UnitSections service = parseUnitFile(*serviceText);

    ns::Dict job;
    job.set(kJobLabelKey, unitValue(service, kServiceSection, kLabelKey).value_or(label));
    if (const auto exec = unitValue(service, kServiceSection, "ExecStart")) {
        // Undoes the quoting that blessing applied, giving back separate arguments. A line that
        // cannot be split leaves the arguments key out, and JobStartDirect then reports that there
        // is no job.
        if (const auto words = splitExecLine(*exec); words && !words->empty()) {
            ns::Array arguments;
            for (const auto& word : *words) {
                arguments.push_back(word);
            }
            job.set(kJobProgramArgumentsKey, arguments);
        }
    }
    job.set(kJobMachServicesKey, ns::Dict{{label, true}});
    if (const auto user = unitValue(service, kServiceSection, "User")) {
        job.set(kJobUserNameKey, *user);
    }
    if (const auto group = unitValue(service, kServiceSection, "Group")) {
        job.set(kJobGroupNameKey, *group);
    }
    if (const auto timeOut = unitValue(service, kServiceSection, kTimeOutKey)) {
        // A whole number is stored as one; anything else as the text, whose
        // integer value (0) switches the idle exit off as an unusable
        // number would.
        char* end = nullptr;
        // strtoll reports overflow through errno and never clears it, so it is zeroed first. "30"
        // is stored as the number 30; "30s" stops at the 's' and "99999999999999999999" overflows,
        // so both are kept as text. The empty string needs its own test because end then points at
        // the terminator as well.
        errno = 0;
        const long long number = std::strtoll(timeOut->c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0' && !timeOut->empty()) {
            job.set(kJobTimeOutKey, static_cast<std::int64_t>(number));
        } else {
            job.set(kJobTimeOutKey, *timeOut);
        }
    }
    // Fixed answers: the units written by blessing contain no restart, run-at-load or environment
    // setting that could be read back.
    job.set(kJobKeepAliveKey, false);
    job.set(kJobRunAtLoadKey, false);
    job.set(kJobEnvironmentVariablesKey, ns::Dict{});
    if (const auto socketText = readSmallFile(places.unitFolder + "/" + label + ".socket")) {
        if (const auto listen = unitValue(parseUnitFile(*socketText), kSocketSection, "ListenStream")) {
            job.set(kJobSocketsKey, ns::Dict{{"Listeners", ns::Dict{{"SockPathName", *listen}}}});
        }
    }
    return job;
}

bool JobRemove(JobDomain domain, const std::string& label, ns::Error* error)
{
    if (domain == JobDomain::User || geteuid() == 0) {
        return JobRemove(domain, label, std::nullopt, error);
    }
    return JobRemove(domain, label, Authorization::withRight(kJobModifyRight, {}), error);
}

bool JobRemove(JobDomain domain, const std::string& label, const std::optional<Authorization>& authorization,
               ns::Error* error)
{
    if (!isValidJobLabel(label)) {
        return failWith(error, kJobErrorToolNotValid, "not a job label: " + label, EINVAL);
    }
    const JobPlaces places = jobPlaces(domain);
    if (domain == JobDomain::System && geteuid() != 0) {
        // As in JobBless, an in-process authorization does not help a caller that is not root.
        if (!authorization || authorization->inProcess()) {
            return failWith(error, kJobErrorAuthorizationFailure, "removal needs root or pkexec", EPERM);
        }
        // The installed program removes its own job; without one, the copy
        // in the installed bundle does.
        std::string program = places.helperFolder + "/" + label;
        if (!isRegularFileWithoutLink(program)) {
            program = places.applicationBundle + "/Contents/Library/LaunchServices/" + label;
        }
        return runPrivileged(places, program, kRemoveOption, label, error);
    }

    // Decided once, so the stop before the files go and the reload afterwards are either both done
    // or both skipped. The socket is stopped ahead of the service, since a connection to a live
    // socket would start the service again.
    const bool managed = systemdManagesDomain(domain);
    if (managed) {
        // A unit that is not loaded makes these fail; removal goes on.
        runTool(domain, places.systemctl,
                systemctlArguments(domain, {"disable", "--now", label + ".socket"}), nullptr);
        runTool(domain, places.systemctl, systemctlArguments(domain, {"stop", label + ".service"}), nullptr);
    }

    bool found = false;
    bool ok = true;
    ns::Error firstError;
    // Removes one name and carries on after a failure, so that one stubborn file does not keep the
    // others in place; the first error is the one reported. With counts false the result does not
    // affect found: a program file left without units is removed, yet the call still reports that
    // there is no job.
    auto removeAt = [&](const std::string& folder, const std::string& name, bool counts) {
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            return;
        }
        // unlinkat removes the name itself, a symbolic link included; it never
        // reaches through one.
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) {
            found = found || counts;
        } else if (errno != ENOENT) {
            if (ok) {
                failWith(&firstError, kJobErrorInternalFailure, "cannot remove " + folder + "/" + name, errno);
            }
            ok = false;
            found = found || counts;
        }
    };
    removeAt(places.unitFolder, label + ".socket", true);
    removeAt(places.unitFolder, label + ".service", true);
    removeAt(places.helperFolder, label, false);

    // The reload follows the removal so that systemd drops the units whose files are gone.
    if (managed) {
        runTool(domain, places.systemctl, systemctlArguments(domain, {"daemon-reload"}), nullptr);
    }
    // A failed removal outranks "not found", because files of the job may still be there.
    if (!ok) {
        return ns::fail(error, firstError);
    }
    if (!found) {
        return failWith(error, kJobErrorJobNotFound, "no job " + label);
    }
    return true;
}

// Starts the program named by the installed service unit without going through systemd. It runs
// with the caller's own user and group, whatever the unit says, in a new session with its standard
// streams on /dev/null. The process is a child of the caller and nothing here waits for it, so
// reaping it is left to the caller.
std::optional<pid_t> JobStartDirect(JobDomain domain, const std::string& label, ns::Error* error)
{
    const auto job = JobCopyDictionary(domain, label);
    const auto arguments = job ? job->array(kJobProgramArgumentsKey) : std::nullopt;
    if (!arguments || arguments->empty()) {
        failWith(error, kJobErrorJobNotFound, "no job " + label);
        return std::nullopt;
    }
    std::vector<std::string> argv;
    for (const auto& value : *arguments) {
        argv.push_back(value.stringValue());
    }
    pid_t pid = -1;
    if (const int rc = spawnProgram(argv, childEnvironment(domain), -1, true, &pid); rc != 0) {
        failWith(error, kJobErrorInternalFailure, "cannot start " + argv.front(), rc);
        return std::nullopt;
    }
    return pid;
}

// Uses the system domain's environment whoever calls, so the tool sees just the fixed PATH and
// locale. Results follow runTool: 127 may mean that the program never started.
int runJobTool(const std::string& program, const std::vector<std::string>& arguments, std::string* output)
{
    return runTool(JobDomain::System, program, arguments, output);
}

} // namespace launchd
