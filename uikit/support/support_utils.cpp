/*
 * Collects the raw material of a support log: journal extracts, a description of the machine, and
 * the paths of crash reports. Command-line tools are run through one helper, and a tool that is
 * missing gives empty text, so the rest is still collected. Process names tie the parts together:
 * they are gathered from the running program and its bundle, pick the journal lines and core
 * dumps, and then filter the report files found on disk. Looking for crash reports can also write
 * files, since a matching core dump is first turned into a text report in the first crash folder.
 * The only shared state is a pair of folder overrides behind one mutex.
 */
#include "uikit/support/support_utils.h"

#include "appframework/install_plan.h"
#include "appframework/system_information.h"
#include "base/crash_handler.h"
#include "base/process.h"
#include "base/run_tool.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

// Running the tools through env leaves the PATH search to it, so callers pass bare names such as
// "lsblk".
constexpr char kEnv[] = "/usr/bin/env";
// The kernel keeps 15 bytes of a command name (TASK_COMM_LEN less its NUL).
constexpr std::size_t kCommandNameBytes = 15;

// Guards the two overrides below. Both are copied out under the lock, so no tool runs and no
// folder is walked while it is held.
std::mutex seamMutex;
// When unset, journalctl picks the journal itself; when set, the folder is passed to it with "-D".
std::optional<std::string> journalFolder;
// Empty means the default folders, so an override cannot ask for no folders at all.
std::vector<std::string> crashFolders;

std::optional<std::string> currentJournalFolder()
{
    std::lock_guard lock(seamMutex);
    return journalFolder;
}

struct ToolRun {
    // Stays false, with output empty, when the program could not be started. A tool that ran and
    // failed still counts as found.
    bool found = false; // the program exists and ran
    std::string output;
};

// The tools run with the caller's own environment (its PATH decides which
// tool runs), unless the process runs with ids it was not started with
// (set-uid or set-gid): then the environment is its launcher's and the
// fixed minimal one is taken instead. A process started by root itself is
// not set-uid and keeps its own, as any other user's.
std::vector<std::string> toolEnvironment()
{
    const bool setId = ::getuid() != ::geteuid() || ::getgid() != ::getegid();
    return setId ? KT::minimal_environment() : KT::inherited_environment();
}

ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments, bool ignoreErrorOutput)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    KT::tool_options options;
    options.environment = toolEnvironment();
    ns::Data out, err;
    const KT::tool_result result = KT::run_tool(kEnv, argv, ns::Data(), &out, &err, options);
    ToolRun run;
    // Only the two statuses for a missing or non-executable program are taken as not found. Any
    // other exit status keeps the output, because a tool may print useful text and still fail.
    run.found = result.ran() && result.status != KTRunToolNotFound && result.status != KTRunToolNotExecutable;
    if (run.found) {
        run.output.assign(out.vector().begin(), out.vector().end());
        // The error text follows the whole of the standard output, so the two are not in the order
        // in which they were printed.
        if (!ignoreErrorOutput)
            run.output.append(err.vector().begin(), err.vector().end());
    }
    return run;
}

// Empties the text only when that line is all there is, apart from trailing white space. Any other
// text comes back unchanged, its trailing newline included.
std::string withoutNoEntries(std::string text)
{
    // journalctl says so on standard output when nothing matched.
    std::string trimmed = text;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.pop_back();
    if (trimmed == "-- No entries --")
        return {};
    return text;
}

std::vector<std::string> journalArguments(std::vector<std::string> arguments)
{
    std::vector<std::string> all = {"--no-pager", "-o", "short-iso"};
    if (auto folder = currentJournalFolder()) {
        all.push_back("-D");
        all.push_back(*folder);
    }
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

// Trailing slashes are dropped first: "/opt/Velmora.app/" gives "Velmora.app". The root "/" gives
// an empty string, and a name without a slash comes back as it is.
std::string lastComponent(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Cuts at the last dot only: "Velmora.app" becomes "Velmora" and "a.b.c" becomes "a.b". A leading
// dot is not taken as an extension, so ".profile" stays whole.
std::string withoutExtension(const std::string& name)
{
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The name begins with the program's, compared without regard to case, and
// the program's name ends there: "velmorad_…" is velmorad's report, not
// Velmora's.
bool namesProgram(const std::string& name, const std::string& program)
{
    // An empty program name would be a prefix of every report, so it matches none.
    if (program.empty() || program.size() > name.size())
        return false;
    for (std::size_t i = 0; i < program.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(program[i])))
            return false;
    return name.size() == program.size() || !std::isalnum(static_cast<unsigned char>(name[program.size()]));
}

bool isReportName(const std::string& name)
{
    return name.ends_with(".crash") || name.ends_with(".ips");
}

// The Part's walk of one crash folder: entries whose path below the folder
// begins with "." are skipped; report names are taken when they are
// regular files and never descended into; other folders are walked.
void walkCrashFolder(int fd, const std::string& path, int depth, std::vector<std::string>& found)
{
    // The stream takes over fd, and closedir closes it at the end. Only when fdopendir fails does
    // fd still have to be closed here, so the caller must not close it in either case.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    // readdir gives no fixed order; sorting makes the result the same from run to run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (name.starts_with("."))
            continue;
        // Links are examined themselves, not their targets, so a linked report or folder is
        // neither regular file nor directory below and is left out.
        struct stat st {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::string child = path + "/" + name;
        if (isReportName(name)) {
            if (S_ISREG(st.st_mode) && ::faccessat(::dirfd(dir), name.c_str(), R_OK, 0) == 0)
                found.push_back(child);
            continue;
        }
        // The starting folder is depth 0, so folders down to depth 16 are read. Each level keeps
        // its descriptor open during the recursion, at most 17 at once. O_NOFOLLOW covers an entry
        // replaced by a link after the check above.
        if (S_ISDIR(st.st_mode) && depth < 16) {
            const int sub = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                walkCrashFolder(sub, child, depth + 1, found);
        }
    }
    ::closedir(dir);
}

std::string utcStamp(long long seconds)
{
    // The crash handler's name, without its program and extension.
    std::string name = KT::crash_report_name("x", seconds);
    // Two bytes go for "x" and the separator after it, six for ".crash". Both counts depend on the
    // form of the name that the crash handler builds.
    return name.substr(2, name.size() - 2 - std::strlen(".crash"));
}

// Writes the text report of one core dump once; its path, or "".
std::string keepCoredumpReport(const std::string& folder, const std::string& program, long long pid,
                               long long microseconds)
{
    const long long seconds = microseconds / 1000000;
    // Program, second and pid make the name, so the same core dump leads to the same file on every
    // run.
    const std::string name = program + "_" + utcStamp(seconds) + "_coredump-" + std::to_string(pid) + ".crash";
    const std::string path = folder + "/" + name;
    struct stat st {};
    // A report kept earlier is reused without running coredumpctl again. Anything else at that
    // path, such as a link or a folder, gives "" and is left alone.
    if (::lstat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode) ? path : std::string();
    // The pid alone may match older dumps, since pids are reused. The time was cut to whole
    // seconds, so a window of one second holds the dump: 1700000000900000 microseconds gives since
    // 1700000000 until 1700000001.
    ToolRun info = runTool("coredumpctl", {"info", "--no-pager", "--since=@" + std::to_string(seconds),
                                           "--until=@" + std::to_string(seconds + 1), std::to_string(pid)},
                           true);
    if (!info.found || info.output.empty())
        return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // O_EXCL makes this fail when something has appeared at the path since the lstat, so an
    // existing file is never overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return {};
    FILE* file = ::fdopen(fd, "w");
    if (!file) {
        ::close(fd);
        return {};
    }
    // fwrite may only fill the buffer; the flush brings out a write error such as a full disk. It
    // must also come before futimens, or the later write would set the modification time anew.
    const bool written = std::fwrite(info.output.data(), 1, info.output.size(), file) == info.output.size() &&
                         std::fflush(file) == 0;
    // The report is dated with the crash, as the suite's own reports are.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::futimens(::fileno(file), times);
    std::fclose(file);
    // A partial file must not stay: the next run would find it with lstat and return it as a
    // complete report.
    if (!written) {
        ::unlink(path.c_str());
        return {};
    }
    return path;
}

// Takes the dumps whose executable has one of the given names, compared exactly and with regard to
// case. An entry that is malformed or cannot be kept is passed over, and the others go on.
std::vector<std::string> coredumpReports(const std::set<std::string>& programs, const std::string& folder)
{
    std::vector<std::string> reports;
    ToolRun list = runTool("coredumpctl", {"--json=short", "--no-pager"}, true);
    if (!list.found || list.output.empty())
        return reports;
    // With exceptions turned off, unreadable JSON gives a discarded value, which is not an array
    // and so ends the search here.
    nlohmann::json entries = nlohmann::json::parse(list.output, nullptr, false);
    if (!entries.is_array())
        return reports;
    for (const auto& entry : entries) {
        if (!entry.is_object())
            continue;
        const auto exe = entry.find("exe");
        const auto pid = entry.find("pid");
        const auto time = entry.find("time");
        // The types are checked first because get would throw on a value of another type.
        if (exe == entry.end() || !exe->is_string() || pid == entry.end() || !pid->is_number_integer() ||
            time == entry.end() || !time->is_number_integer())
            continue;
        const std::string program = lastComponent(exe->get<std::string>());
        if (program.empty() || !programs.count(program))
            continue;
        std::string path = keepCoredumpReport(folder, program, pid->get<long long>(), time->get<long long>());
        if (!path.empty())
            reports.push_back(std::move(path));
    }
    return reports;
}

// A file that is missing or cannot be read gives an empty string, which systemProfile then leaves
// out.
std::string readSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A directory with one of these endings, compared with regard to case. stat follows links, so a
// link to such a directory counts when its own name has the ending.
bool isPackage(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    for (const char* extension : {".app", ".bundle", ".plugin", ".framework", ".xpc"})
        if (path.ends_with(extension))
            return true;
    return false;
}

// The test for a regular file is needed because directories usually carry the execute bit as well.
bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

namespace KTSupportUtils {

void setJournalFolder(std::optional<std::string> folder)
{
    std::lock_guard lock(seamMutex);
    journalFolder = std::move(folder);
}

// Replaces the default list as a whole; an empty list brings the defaults back.
void setCrashReportFolders(std::vector<std::string> folders)
{
    std::lock_guard lock(seamMutex);
    crashFolders = std::move(folders);
}

// The order matters: crashReportPaths writes new core dump reports into the first folder. That is
// the user's own one by default, or the machine-wide one when no own folder can be named.
std::vector<std::string> crashReportFolders()
{
    {
        std::lock_guard lock(seamMutex);
        if (!crashFolders.empty())
            return crashFolders;
    }
    std::vector<std::string> folders;
    std::error_code ec;
    const std::string own = KT::crash_reports_folder(ec);
    if (!own.empty())
        folders.push_back(own);
    const std::string machine = "/var/log/velmora/Crashes";
    if (std::find(folders.begin(), folders.end(), machine) == folders.end())
        folders.push_back(machine);
    return folders;
}

std::string systemLogForProcesses(const std::set<std::string>& names, const std::string& since)
{
    std::set<std::string> commands;
    // The names are cut as the kernel cuts them, or "_COMM" would not match: "velmora-installer"
    // becomes "velmora-install". Names alike in their first 15 bytes merge into one match.
    for (const auto& name : names)
        if (!name.empty())
            commands.insert(name.substr(0, kCommandNameBytes));
    // Without any "_COMM" match journalctl would return the lines of every process, so no names
    // must mean no text.
    if (commands.empty())
        return {};
    std::vector<std::string> matches = {"--since=" + since};
    // journalctl joins several matches on the same field with "or", so one run covers all the
    // commands.
    for (const auto& command : commands)
        matches.push_back("_COMM=" + command);
    std::string text = withoutNoEntries(runTool("journalctl", journalArguments(matches), false).output);

    std::vector<std::string> unit = {"--since=" + since};
    // A given folder is searched by the journal field itself; otherwise journalctl is asked for
    // the user's journal and the unit by its options.
    if (currentJournalFolder()) {
        unit.push_back(std::string("_SYSTEMD_USER_UNIT=") + KTSupportAgentUserUnit);
    } else {
        unit.insert(unit.begin(), "--user");
        unit.push_back(std::string("--user-unit=") + KTSupportAgentUserUnit);
    }
    std::string agent = withoutNoEntries(runTool("journalctl", journalArguments(unit), false).output);
    if (!agent.empty()) {
        // The first part may lack a final newline; adding it keeps the blank line before the
        // agent's heading.
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        text += std::string("\n") + KTSupportAgentUserUnit + ":\n" + agent;
    }
    return text;
}

std::string wholeSystemLog()
{
    return withoutNoEntries(runTool("journalctl", journalArguments({"-b"}), false).output);
}

std::string systemProfile(bool shortForm)
{
    std::string text;
    // Adds one titled block followed by a blank line. An empty body adds no title either, so a
    // missing tool or file leaves no trace in the text.
    auto section = [&](const std::string& title, const std::string& body) {
        if (body.empty())
            return;
        text += "== " + title + "\n" + body;
        if (text.back() != '\n')
            text += '\n';
        text += '\n';
    };
    section("/etc/os-release", readSmallFile("/etc/os-release"));
    section("uname -srvm", runTool("uname", {"-srvm"}, true).output);

    auto info = KTSystemInformation::systemInformation();
    ns::Dict profile = info->systemProfile();
    std::ostringstream machine;
    machine << "Model: " << info->machineDescription() << "\n"
            << "Processor: " << profile.string(KTSystemProfileCPUTypeKey).value_or("") << "\n"
            << "Processor speed: " << profile.string(KTSystemProfileProcessorSpeedKey).value_or("") << "\n"
            << "Cores: " << info->physicalCPUCount() << "\n"
            << "Logical processors: " << info->availableCPUCount() << " (" << info->activeCPUCount()
            << " online)\n"
            << "MemTotal: " << info->physicalMemory() << " bytes\n";
    section("machine", machine.str());
    section("lsblk", runTool("lsblk", {"-J", "-o", "NAME,SIZE,TYPE,FSTYPE,MOUNTPOINT,TRAN,MODEL"}, true).output);
    // The short form leaves out the PCI and USB lists; everything above is in both forms.
    if (!shortForm) {
        ToolRun pci = runTool("lspci", {"-mm"}, true);
        if (pci.found)
            section("lspci -mm", pci.output);
        ToolRun usb = runTool("lsusb", {}, true);
        if (usb.found)
            section("lsusb", usb.output);
    }
    return text;
}

std::optional<std::string> sampleProcess(const std::string&)
{
    return std::nullopt;
}

std::vector<std::string> crashReportPaths()
{
    return crashReportPaths(allProcessNames());
}

// The names choose only which core dumps are turned into reports. Report files found by the walk
// are returned whatever program they belong to; crashReportsForProcesses does the filtering.
std::vector<std::string> crashReportPaths(const std::set<std::string>& programs)
{
    std::vector<std::string> found;
    const auto folders = crashReportFolders();
    for (const auto& folder : folders) {
        // A folder that is missing or cannot be opened is passed over. The descriptor then belongs
        // to walkCrashFolder.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            walkCrashFolder(fd, folder, 0, found);
    }
    // The dumps come after the walk, so a report kept by an earlier run is in found already and
    // comes back here a second time. Both sides build the path as folder, "/" and name, so
    // comparing the strings is enough to drop it.
    if (!folders.empty()) {
        for (auto& path : coredumpReports(programs, folders.front()))
            if (std::find(found.begin(), found.end(), path) == found.end())
                found.push_back(std::move(path));
    }
    return found;
}

bool crashReportPathMatchesAnyProcessName(const std::string& path, const std::set<std::string>& names)
{
    const std::string name = lastComponent(path);
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& process) { return namesProgram(name, process); });
}

std::vector<std::string> crashReportPathsMatchingAnyProcessName(const std::vector<std::string>& paths,
                                                               const std::set<std::string>& names)
{
    std::vector<std::string> matching;
    for (const auto& path : paths)
        if (crashReportPathMatchesAnyProcessName(path, names))
            matching.push_back(path);
    return matching;
}

// Gives nullopt, never an empty list, when no report matches.
std::optional<std::vector<std::string>> crashReportsForProcesses(const std::set<std::string>& names)
{
    auto matching = crashReportPathsMatchingAnyProcessName(crashReportPaths(names), names);
    if (matching.empty())
        return std::nullopt;
    return matching;
}

// Lists the sources in the bundle's install plan that are executable files or packages. No plan,
// an unreadable plan and a plan without such a source all give nullopt.
std::optional<std::vector<std::string>> installerExecutablesAndBundles(const ns::Bundle& bundle)
{
    if (!KTInstallBOM::BOMURLForBundle(bundle))
        return std::nullopt;
    std::vector<std::string> paths;
    try {
        auto plan = KTInstallBOM::BOMInfoWithBundle(bundle);
        if (!plan)
            return std::nullopt;
        for (const auto& resource : plan->installResources()) {
            // A resource need not name a source, and from() must hold a value before it is
            // dereferenced.
            if (!resource || !resource->from())
                continue;
            const std::string& from = *resource->from();
            if (isExecutableFile(from) || isPackage(from))
                paths.push_back(from);
        }
    } catch (const std::exception& e) {
        KTLogError("support log: the install plan cannot be read: %s", e.what());
        return std::nullopt;
    }
    if (paths.empty())
        return std::nullopt;
    return paths;
}

// The running program's own name is always in the set, even without a bundle. To it come the names
// from the install plan and the executables in the bundle's LaunchServices folder, without
// extension; the set merges duplicates.
std::set<std::string> allProcessNames(const std::shared_ptr<ns::Bundle>& given)
{
    std::set<std::string> names;
    names.insert(program_invocation_short_name);
    const std::shared_ptr<ns::Bundle> bundle = given ? given : ns::Bundle::mainBundle();
    if (!bundle)
        return names;
    if (auto paths = installerExecutablesAndBundles(*bundle))
        for (const auto& path : *paths)
            names.insert(withoutExtension(lastComponent(path)));
    const std::string services = bundle->contentsPath() + "/Library/LaunchServices";
    if (DIR* dir = ::opendir(services.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.starts_with("."))
                continue;
            if (isExecutableFile(services + "/" + name))
                names.insert(withoutExtension(name));
        }
        ::closedir(dir);
    }
    return names;
}

std::optional<std::string> userEmail()
{
    return std::nullopt;
}

} // namespace KTSupportUtils
