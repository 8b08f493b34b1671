// Blessing, reading and removing the jobs of the suite's helpers.
//
// Blessing a job installs its program, owned by root, in the helper folder
// and writes two systemd units beside each other in the unit folder:
//
//   <label>.socket   ListenStream=<socket folder>/<label>.sock, SocketMode=0666
//   <label>.service  ExecStart=<helper folder>/<label>, User=root, Group=root
//
// and, where a systemd manager runs, reloads it and enables the socket, so
// that the first connection starts the program as root (socket activation).
// Where none runs (containers, CI) the files are installed all the same and
// JobStartDirect() starts the program, which then binds its socket itself.
//
// The job dictionary that clients and the helper read is made from the
// installed units (JobCopyDictionary), in the form of a launchd job:
//
//   { Label, ProgramArguments, MachServices = { <label> = true }, UserName,
//     GroupName, TimeOut (when the unit sets X-Velmora-TimeOut), KeepAlive =
//     false, RunAtLoad = false, EnvironmentVariables = {}, Sockets = {
//     Listeners = { SockPathName } } }
//
// Privilege: only root writes the system domain. A process that is not
// root obtains an Authorization and blesses through pkexec, which runs the
// helper of the installed application bundle as root with "--bless
// <bundle>"; that mode checks the bundle's signature and its place before
// it calls JobBless itself. pkexec's own dialog is the prompt; a dismissed
// or refused prompt (status 126 or 127) is kJobErrorAuthorizationFailure.
// Removal by a non-root process runs the installed helper with "--remove
// <label>" the same way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/launchd/job_places.h"

namespace launchd {

// Errors of blessing and removal: this domain, one of the codes below.
inline constexpr char kJobErrorDomain[] = "CFErrorDomainLaunchd";
inline constexpr std::int64_t kJobErrorInternalFailure = 2;    // a file or systemctl step failed
inline constexpr std::int64_t kJobErrorInvalidSignature = 3;   // the bundle did not verify (--bless)
inline constexpr std::int64_t kJobErrorAuthorizationFailure = 4; // no right, prompt dismissed or refused
inline constexpr std::int64_t kJobErrorToolNotValid = 5;       // no helper program in the bundle, or a bad label
inline constexpr std::int64_t kJobErrorJobNotFound = 6;        // removal of a job that is not installed
inline constexpr std::int64_t kJobErrorJobMustBeEnabled = 9;   // systemd refused to enable the socket

// Keys of the job dictionary.
inline constexpr char kJobLabelKey[] = "Label";
inline constexpr char kJobProgramArgumentsKey[] = "ProgramArguments";
inline constexpr char kJobMachServicesKey[] = "MachServices";
inline constexpr char kJobUserNameKey[] = "UserName";
inline constexpr char kJobGroupNameKey[] = "GroupName";
inline constexpr char kJobTimeOutKey[] = "TimeOut";
inline constexpr char kJobKeepAliveKey[] = "KeepAlive";
inline constexpr char kJobRunAtLoadKey[] = "RunAtLoad";
inline constexpr char kJobEnvironmentVariablesKey[] = "EnvironmentVariables";
inline constexpr char kJobSocketsKey[] = "Sockets";

// The rights that blessing and removal ask for.
inline constexpr char kJobBlessRight[] = "com.kestrunelabs.velmora.blesshelper";
inline constexpr char kJobModifyRight[] = "com.kestrunelabs.velmora.daemons.modify";

// The file name of the polkit action file inside a bundle's resources;
// blessing installs it when the bundle has one.
inline constexpr char kPolkitPolicyFileName[] = "com.kestrunelabs.velmora.policy";

// The command-line modes of a helper program that blessing and removal run
// through pkexec.
inline constexpr char kBlessOption[] = "--bless";
inline constexpr char kRemoveOption[] = "--remove";

// A stand-in for an authorization reference. Root holds every right in the
// process; any other caller holds the promise that the privileged step will
// run through pkexec, where the user authenticates.
class Authorization {
public:
    // nullopt when the right cannot be had at all: not root and pkexec is
    // missing.
    static std::optional<Authorization> withRight(std::string right, std::string prompt);

    const std::string& right() const { return right_; }
    const std::string& prompt() const { return prompt_; }
    // True when the process itself is root and acts directly.
    bool inProcess() const { return inProcess_; }

private:
    Authorization(std::string right, std::string prompt, bool inProcess)
        : right_(std::move(right)), prompt_(std::move(prompt)), inProcess_(inProcess)
    {
    }

    std::string right_;
    std::string prompt_;
    bool inProcess_ = false;
};

// Installs the job label from bundlePath (its program is
// <bundle>/Contents/Library/LaunchServices/<label>). The program's embedded
// job definition (kLaunchdPlistSection), when it has one, must name the same
// Label and may give TimeOut. With an authorization that is not in-process
// (or none, in a process that is not root) the system domain is blessed
// through pkexec as described above.
[[nodiscard]] bool JobBless(JobDomain domain, const std::string& label, const std::string& bundlePath,
                            ns::Error* error = nullptr);
[[nodiscard]] bool JobBless(JobDomain domain, const std::string& label, const std::string& bundlePath,
                            const std::optional<Authorization>& authorization, ns::Error* error = nullptr);

// The job dictionary of the installed units, or nullopt when the service
// unit is missing.
std::optional<ns::Dict> JobCopyDictionary(JobDomain domain, const std::string& label);

// Stops and disables the units where systemd runs, then removes both unit
// files and the installed program. A job with neither unit is
// kJobErrorJobNotFound.
[[nodiscard]] bool JobRemove(JobDomain domain, const std::string& label, ns::Error* error = nullptr);
[[nodiscard]] bool JobRemove(JobDomain domain, const std::string& label,
                             const std::optional<Authorization>& authorization, ns::Error* error = nullptr);

// The direct launch, where no systemd manager runs: starts the job's
// ProgramArguments in a new session with a minimal environment and
// standard streams on /dev/null, with the caller's credentials (so only
// root starts a system job). Returns the child's pid; the caller reaps it.
std::optional<pid_t> JobStartDirect(JobDomain domain, const std::string& label, ns::Error* error = nullptr);

// Runs program with arguments (an argument vector, never a shell) and a
// minimal environment; the exit status, 128 + a signal, or 127 when it
// could not be started. Standard output and error go to output when given.
int runJobTool(const std::string& program, const std::vector<std::string>& arguments,
               std::string* output = nullptr);

} // namespace launchd
