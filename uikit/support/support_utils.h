// KTSupportUtils: the single diagnostics a support log gathers.
//
// System log: the systemd journal, read with journalctl (through
// /usr/bin/env, so the PATH decides which one):
//   filtered   journalctl --no-pager -o short-iso --since=-24h _COMM=<name>…
//              (or another --since the caller gives)
//              one match per process name, cut to the kernel's 15 bytes of
//              a command name; then the agent's user unit,
//              journalctl --user --no-pager -o short-iso --since=-24h
//              --user-unit=com.kestrunelabs.VLMonitor.service, appended
//              under a heading when it gives anything;
//   whole      journalctl --no-pager -o short-iso -b (the current boot).
// With a journal folder set (setJournalFolder), every run reads that folder
// instead (-D <folder>; the user unit by its _SYSTEMD_USER_UNIT field), so
// tests read fixture journals. journalctl's "-- No entries --" is no text.
//
// System profile (no serial number, UUID or address of any device):
//   short      /etc/os-release, `uname -srvm`, the processor's model and
//              counts and MemTotal (KTSystemInformation), and `lsblk -J -o
//              NAME,SIZE,TYPE,FSTYPE,MOUNTPOINT,TRAN,MODEL`;
//   full       the same, then `lspci -mm` and `lsusb` where installed.
//
// Crash reports: the suite's own reports (*.crash and *.ips files, see
// base/crash_handler.h) in the crash folders (the user's and the
// machine's), and, where systemd-coredump is installed, the entries of
// `coredumpctl --json=short` whose executable is one of the suite's
// programs: each is kept as a text report of its `coredumpctl info` (never
// the core) in the user's crash folder, named "<program>_<time>_coredump-
// <pid>.crash" and dated with the crash's time. Only reports the user can
// read are listed.
//
// Not built, with the reason: process samples (Yama's ptrace scope keeps a
// user from reading another process's stacks; a crash report carries the
// stack instead) and the user's e-mail from an address book (the user
// types it): both answer nullopt.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ns {
class Bundle;
}

// The agent's systemd user unit.
inline constexpr char KTSupportAgentUserUnit[] = "com.kestrunelabs.VLMonitor.service";

namespace KTSupportUtils {

// journalctl's folder for every run; nullopt: the system's journal.
void setJournalFolder(std::optional<std::string> folder);
// The crash folders walked; empty list: the default pair (the user's, then
// the machine's crash folder).
void setCrashReportFolders(std::vector<std::string> folders);
std::vector<std::string> crashReportFolders();

// since: journalctl's --since value ("-24h" for the last 24 hours).
std::string systemLogForProcesses(const std::set<std::string>& names, const std::string& since = "-24h");
std::string wholeSystemLog();

// The short or the full profile, as above.
std::string systemProfile(bool shortForm);

std::optional<std::string> sampleProcess(const std::string& name);

std::vector<std::string> crashReportPaths();
// The same, with the core dumps of these programs (crashReportPaths: of
// allProcessNames()).
std::vector<std::string> crashReportPaths(const std::set<std::string>& programs);
// The file name begins with one of the names, compared without regard to
// case, followed by a character that is no letter or digit (or nothing):
// "velmorad_…" is no report of Velmora's.
bool crashReportPathMatchesAnyProcessName(const std::string& path, const std::set<std::string>& names);
std::vector<std::string> crashReportPathsMatchingAnyProcessName(const std::vector<std::string>& paths,
                                                               const std::set<std::string>& names);
// The matching crash reports; nullopt when there is none.
std::optional<std::vector<std::string>> crashReportsForProcesses(const std::set<std::string>& names);

// The paths of the install plan's executables and bundles; nullopt when the
// bundle has no plan (or none can be read) or the plan lists none.
std::optional<std::vector<std::string>> installerExecutablesAndBundles(const ns::Bundle& bundle);
// The suite's process names: the current process's, the install plan's
// executables and bundles (last component without extension), and the
// executables directly in the bundle's Contents/Library/LaunchServices.
// The main bundle's when none is given.
std::set<std::string> allProcessNames(const std::shared_ptr<ns::Bundle>& bundle = nullptr);

std::optional<std::string> userEmail();

} // namespace KTSupportUtils
