/*
 * Fills a support log with the application's files, a report on each drive and volume, controller
 * diagnostics, open descriptor counts and the system log. The sources are functions in an
 * environment; its standard form binds them to the running application. Set-up fixes the list of
 * paths at once and installs a handler, and the other sources are asked when that handler runs.
 * The handler also reads the log's identifier choice, which decides whether identifying words are
 * replaced in the media reports and the diagnostics.
 */
#include "app/support_log_contents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "app/app_defaults.h"
#include "app/media_identifiers.h"
#include "app/single_instance.h"
#include "appframework/application.h"
#include "base/filesystem.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_provider.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/media_information_report.h"
#include "trace/log_folders.h"
#include "uikit/support/support_log.h"
#include "uikit/support/support_utils.h"

namespace velmora {

namespace {

constexpr char kSeparator[] = "++=====================================================++\n";
constexpr char kNotIncluded[] = "(not included)";
constexpr std::size_t kMostProcesses = 20;

// Compares text by whole path components: "/a/b/c" and "/a/b" itself are inside "/a/b", but
// "/a/bc" is not, because the character after the prefix must be a slash. Links and ".." are not
// followed here. An empty folder contains nothing.
bool inside(const std::string& path, const std::string& folder)
{
    if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/';
}

// Falls back to the path as given when realpath fails, for example because nothing exists there
// yet. The buffer realpath allocates is copied before it is freed.
std::string resolved(const std::string& path)
{
    if (path.empty()) return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string out = real;
    std::free(real);
    return out;
}

// Opens relative to the already open process folder. A process can end at any moment during the
// scan, so each failure yields "?" and the row is kept.
std::string commandName(int procFolder, const char* pid)
{
    const std::string file = std::string(pid) + "/comm";
    ns::FileDescriptor fd(::openat(procFolder, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return "?";
    char buffer[64];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return "?";
    // read() adds no terminating null, so the length has to come from n.
    std::string name(buffer, static_cast<std::size_t>(n));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name.empty() ? "?" : name;
}

// Entries of <pid>/fd; -1 when the folder cannot be read (another user's,
// or gone).
long descriptorCount(int procFolder, const char* pid)
{
    const std::string folder = std::string(pid) + "/fd";
    const int fd = ::openat(procFolder, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // On success the stream owns fd and closedir() closes it; only the failure path may close it
    // directly.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return -1;
    }
    long count = 0;
    // Skips "." and "..". For the calling process the count includes the descriptors this scan
    // itself holds open.
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

// Media without a parent count as drives, the others as volumes, so the two calls with true and
// false split the provider's list without overlap.
KTMediaList sortedMedia(bool drives)
{
    auto provider = KTMediaController::mediaProvider();
    if (!provider) return {};
    KTMediaList out;
    for (const auto& m : provider->media())
        if (m && (m->parent() == nullptr) == drives) out.push_back(m);
    std::sort(out.begin(), out.end(), KTMediaDisplayOrder{});
    return out;
}

} // namespace

VLSupportLogEnvironment VLSupportLogEnvironment::standard(bool limitedSystem)
{
    VLSupportLogEnvironment environment;
    environment.limitedSystem = limitedSystem;
    const DefaultsDomains domains = DefaultsDomains::standard();
    if (domains.application) environment.paths.push_back(domains.application->filePath());
    if (domains.agent) environment.paths.push_back(domains.agent->filePath());
    if (auto app = KTApplication::sharedApplication()) environment.paths.push_back(resolved(app->applicationSupportPath()));
    // Receives the errors of both folder lookups and is never examined; an empty path is what
    // leaves the entry out.
    std::error_code ec;
    const auto traceFolder = KT::trace::logs_directory(kestrune::u8string("Velmora"), ec);
    if (!traceFolder.empty()) environment.paths.push_back(traceFolder.native().bytes());
    if (limitedSystem) {
        namespace fs = kestrune::filesystem::v1;
        const auto state = fs::special_directory_path(fs::search_domain::user, fs::search_directory::library, false, ec);
        auto bundle = ns::Bundle::mainBundle();
        const std::string identifier =
            bundle ? bundle->bundleIdentifier().value_or(kVLApplicationBusName) : std::string(kVLApplicationBusName);
        if (!state.empty()) environment.paths.push_back(state.native().bytes() + "/" + identifier + ".log");
    }
    environment.devices = [] { return sortedMedia(true); };
    environment.volumes = [] { return sortedMedia(false); };
    // The disk model is main-thread state: the report is made there.
    environment.report = [](const std::shared_ptr<KTMedia>& media) {
        std::string text;
        ns::syncOnMain([&] { text = VLMediaInformationReport(media, KTMediaController::mediaController()).text; });
        return text;
    };
    environment.diagnostics = [] {
        auto controller = KTMediaController::mediaController();
        return controller ? controller->diagnosticInformation() : std::string();
    };
    environment.systemLog = [] {
        return KTSupportUtils::systemLogForProcesses(KTSupportUtils::allProcessNames(), "-4h");
    };
    return environment;
}

// Keeps the given order and drops empty paths, repeats and anything inside an earlier path. Order
// matters: "/a" then "/a/b" leaves only "/a", while "/a/b" then "/a" keeps both.
std::vector<std::string> VLSupportLogPaths(const VLSupportLogEnvironment& environment)
{
    std::vector<std::string> out;
    for (const auto& path : environment.paths) {
        if (path.empty()) continue;
        if (std::any_of(out.begin(), out.end(), [&](const std::string& earlier) { return inside(path, earlier); }))
            continue;
        out.push_back(path);
    }
    return out;
}

std::string VLOpenDescriptorCounts(const std::string& procRoot, unsigned uid)
{
    ns::FileDescriptor proc(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid()) return {};
    // closedir() closes the descriptor its stream was given, so the stream gets a duplicate and
    // proc stays usable as the base for the lookups in the loop. If dup() fails, fdopendir() fails
    // on -1 and the result is empty.
    DIR* dir = ::fdopendir(::dup(proc.get()));
    if (!dir) return {};
    struct Row {
        long count;
        int pid;
        std::string name;
    };
    std::vector<Row> rows;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Only names made up entirely of digits are processes; this passes over entries such as
        // "self" and "..".
        if (!*name || std::any_of(name, name + std::char_traits<char>::length(name), [](char c) { return c < '0' || c > '9'; }))
            continue;
        struct stat st {};
        // Another user's process is skipped, as is one that ended since its name was listed.
        if (::fstatat(proc.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != uid) continue;
        const long count = descriptorCount(proc.get(), name);
        if (count < 0) continue;
        rows.push_back({count, std::atoi(name), commandName(proc.get(), name)});
    }
    ::closedir(dir);
    if (rows.empty()) return {};
    // Highest count first; equal counts go by process number, so the order does not depend on how
    // the folder was read.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.count != b.count ? a.count > b.count : a.pid < b.pid;
    });
    // Must follow the sort, so that the rows cut off are those with the lowest counts.
    if (rows.size() > kMostProcesses) rows.resize(kMostProcesses);
    std::string text = "open fd count:\n";
    for (const auto& row : rows) {
        char line[128];
        // The count is right-aligned in seven columns: 12 descriptors held by process 345 named
        // "x" give five spaces, then "12 x[345]". A name has at most 63 bytes, so the line fits
        // the buffer.
        std::snprintf(line, sizeof line, "%7ld %s[%d]\n", row.count, row.name.c_str(), row.pid);
        text += line;
    }
    return text;
}

std::string VLVolumeInformationText(const std::vector<std::shared_ptr<KTMedia>>& media,
                                    const std::function<std::string(const std::shared_ptr<KTMedia>&)>& report,
                                    bool includeIdentifiers)
{
    // Collected from all media before the loop, so a report that mentions another drive's
    // identifying words has those replaced too.
    const std::vector<std::string> identifiers =
        includeIdentifiers ? std::vector<std::string>{} : VLMediaIdentifyingWords(media, false);
    std::string text;
    for (const auto& m : media) {
        if (!m) continue;
        std::string block = report ? report(m) : std::string();
        if (includeIdentifiers) {
            // The hardware line is left out when the serial number is empty, whereas the
            // persistent ID line is written for every medium.
            if (const std::string serial = m->valueForKey(kKTMediaSerialNumberKey).stringValue(); !serial.empty())
                block += "\nHardware ID: " + serial + "\n";
            block += "\nPersistent ID: " + m->persistentID() + "\n";
        } else {
            block = VLRedactWords(std::move(block), identifiers, kNotIncluded);
        }
        text += block;
        text += kSeparator;
    }
    return text;
}

void VLSetupSupportLog(KTSupportLog& log, bool /*forCrashReporter*/, VLSupportLogEnvironment environment)
{
    log.setUseFullSystemProfile(true);
    log.setUseFullSystemLog(true);
    // Has to be computed before the environment is moved into the handler below.
    const std::vector<std::string> paths = VLSupportLogPaths(environment);
    // The log keeps the handler, so a strong pointer in it would be a cycle that keeps the log
    // alive for good.
    std::weak_ptr<KTSupportLog> weak = log.weak_from_this();
    log.setHandler([paths, environment = std::move(environment), weak](KTSupportLogStore& store) {
        auto owner = weak.lock();
        // Read when the handler runs, so a choice made after set-up still counts. If the log is
        // gone, or was never owned by a shared_ptr, this is false and identifiers are left out.
        const bool identifiers = owner && owner->includeDriveIdentifiers();
        for (const auto& path : paths) store.addPath(path);

        // Drives come first, then volumes. The combined list also supplies the words replaced in
        // the diagnostics below.
        KTMediaList media = environment.devices ? environment.devices() : KTMediaList{};
        if (environment.volumes) {
            const KTMediaList volumes = environment.volumes();
            media.insert(media.end(), volumes.begin(), volumes.end());
        }
        store.addText(VLVolumeInformationText(media, environment.report, identifiers), "VL Vol Info.txt");

        std::string diagnostics = environment.diagnostics ? environment.diagnostics() : std::string();
        if (!identifiers) diagnostics = VLRedactWords(std::move(diagnostics), VLMediaIdentifyingWords(media, false), kNotIncluded);
        store.addText(diagnostics, "KTMedia-Diag.txt");

        // Limited to processes of the current user. Unlike the two texts above, which are added
        // even when empty, the counts and the system log are added only when they have content.
        if (const std::string counts = VLOpenDescriptorCounts(environment.procRoot, ::getuid()); !counts.empty())
            store.addText(counts, "extra.txt");
        if (environment.systemLog)
            if (const std::string journal = environment.systemLog(); !journal.empty())
                store.addText(journal, "system_oslog.log");
    });
}

} // namespace velmora
