/*
 * Describes the machine and the running application in text, finds the installed bundle, and
 * reads, saves and plays action playlists. The description texts come from free functions that
 * read files under a root folder; the class passes them either the facts set on it or freshly read
 * ones. The search for the installed bundle tries the configured path, then a sibling of the
 * running bundle, then the desktop entries. Its first success is kept and also decides which
 * folder the external-resources file is read from. Reports about asynchronous commands are marked
 * and passed on to the shared helper proxy.
 */
#include "app/application.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "app/external_resources.h"
#include "app/single_instance.h"
#include "appframework/system_information.h"
#include "base/foundation_extensions.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist.h"
#include "trace/app_log.h"
#include "uikit/recovery_applications_menu.h"

#ifndef VELMORA_APP_BUNDLE_PATH
// Used only when the build does not define the path itself.
#define VELMORA_APP_BUNDLE_PATH "/opt/kestrune/Velmora.app"
#endif

namespace velmora {

namespace {

// Returns at most the first 1 MiB (1u << 20 = 1048576 bytes) of the file. A file that cannot be
// opened gives nullopt, while an empty one gives an empty string, so callers can tell the two
// apart.
std::optional<std::string> readSmallFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    std::string text = out.str();
    if (text.size() > (1u << 20)) text.resize(1u << 20);
    return text;
}

// Drops one trailing slash of root, because absolute brings its own: "/tmp/r/" and
// "/etc/os-release" give "/tmp/r/etc/os-release". An empty root means the real one.
std::string joinRoot(const std::string& root, const char* absolute)
{
    if (root.empty() || root == "/") return absolute;
    return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + absolute;
}

// The value of an os-release line, its quotes and escapes taken away.
std::string osReleaseValue(std::string value)
{
    // Quotes go only as a matching pair, so a lone quote stays part of the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        // Backslash escapes count only inside double quotes; single-quoted text is taken
        // literally. The text A \"B\" becomes A "B", and a backslash in last place is kept because
        // nothing follows it.
        if (quote == '"') {
            std::string plain;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                plain += value[i];
            }
            value = plain;
        }
    }
    return value;
}

// Uses lstat, so a link to a folder does not count as a folder.
bool isRealFolder(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/opt/kestrune/Velmora.app" gives "/opt/kestrune", "/x" gives "/", and a name without a slash
// gives ".".
std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

std::string VLSystemDescription(const std::string& root)
{
    // The second file is also tried when the first can be read but holds no PRETTY_NAME line.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        const auto text = readSmallFile(joinRoot(root, file));
        if (!text) continue;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("PRETTY_NAME=", 0) == 0) return osReleaseValue(line.substr(12));
    }
    return "Linux";
}

unsigned VLProcessorMegahertz(const std::string& root)
{
    if (const auto khz = readSmallFile(joinRoot(root, "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))) {
        // The file holds kHz, so 3600000 becomes 3600. Text that is no number parses as 0 and
        // falls through to /proc/cpuinfo.
        const unsigned long long value = std::strtoull(khz->c_str(), nullptr, 10);
        if (value > 0) return static_cast<unsigned>(value / 1000);
    }
    if (const auto cpuinfo = readSmallFile(joinRoot(root, "/proc/cpuinfo"))) {
        std::istringstream lines(*cpuinfo);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("cpu MHz", 0) != 0) continue;
            const auto colon = line.find(':');
            // Parsing starts after the colon and the fraction is cut off, not rounded: "cpu MHz :
            // 2894.561" gives 2894.
            if (colon != std::string::npos) return static_cast<unsigned>(std::strtod(line.c_str() + colon + 1, nullptr));
        }
    }
    VLLogLevel(2, "cpufreq: the processor's clock could not be read");
    return 0;
}

std::string VLHardwareDescription(const VLMachineFacts& facts)
{
    // With 4 physical and 8 available processors this reads "4 (8)"; with 8 and 8 it reads "8".
    const std::string cpus = facts.physicalCPUCount < facts.availableCPUCount
                                 ? std::to_string(facts.physicalCPUCount) + " (" +
                                       std::to_string(facts.availableCPUCount) + ")"
                                 : std::to_string(facts.physicalCPUCount);
    // Shifting by 20 turns bytes into MiB: 17179869184 becomes 16384.
    return "Memory: " + std::to_string(facts.physicalMemory >> 20) + "MB, CPU: " + cpus + " @ " +
           std::to_string(VLProcessorMegahertz(facts.root)) + " Mhz";
}

// Leaves root at "/", so the clock is read from the running system. The architecture stays empty
// if uname fails.
VLMachineFacts VLRunningMachineFacts()
{
    VLMachineFacts facts;
    auto info = KTSystemInformation::systemInformation();
    facts.physicalMemory = info->physicalMemory();
    facts.physicalCPUCount = info->physicalCPUCount();
    facts.availableCPUCount = info->availableCPUCount();
    struct utsname name {};
    if (::uname(&name) == 0) facts.architecture = name.machine;
    return facts;
}

VLApplication::VLApplication() : installedBundlePath_(VELMORA_APP_BUNDLE_PATH) {}

// The mark is set on a copy, as the caller's reply is const. Without a shared proxy the report is
// dropped.
void VLApplication::endAsyncCommand(const ns::Dict& reply)
{
    ns::Dict relayed = reply;
    relayed.set("$defaultHandler$", ns::Value(true));
    if (auto proxy = VLHelperProxy::shared()) proxy->endAsyncCommand(relayed);
}

void VLApplication::commandDidCancel(const ns::Dict& reply)
{
    ns::Dict relayed = reply;
    relayed.set("$defaultHandler$", ns::Value(true));
    if (auto proxy = VLHelperProxy::shared()) proxy->commandDidCancel(relayed);
}

std::string VLApplication::systemDescription() const
{
    return VLSystemDescription(facts_ ? facts_->root : "/");
}

std::string VLApplication::hardwareDescription() const
{
    return VLHardwareDescription(facts_ ? *facts_ : VLRunningMachineFacts());
}

// A missing bundle or key leaves its place empty but keeps the separators, so an absent build
// identifier yields a text ending in "/".
std::string VLApplication::description() const
{
    auto bundle = velmoraBundle();
    const ns::Dict info = bundle ? bundle->infoDictionary() : ns::Dict{};
    const std::string architecture = facts_ ? facts_->architecture : VLRunningMachineFacts().architecture;
    return info.string("CFBundleName").value_or("") + " (" + architecture + ") " +
           info.string("CFBundleShortVersionString").value_or("") + "/" + info.string("CFBundleVersion").value_or("") +
           "/" + info.string("KTBuildIdentifier").value_or("");
}

std::optional<std::string> VLApplication::bundleOfDesktopEntry(const std::vector<std::string>& applicationFolders)
{
    const std::string identifier = kVLApplicationBusName;
    static constexpr std::string_view kProgram = "/Contents/MacOS/Velmora";
    for (const std::string& folder : applicationFolders) {
        const std::string entry = folder + "/" + identifier + ".desktop";
        if (const auto found = KTRecoveryDiskApplicationsMenu::applicationOfEntry(entry)) {
            if (found->arguments.empty()) continue;
            const std::string& program = found->arguments.front();
            // The length test comes first because the subtraction below it would wrap for a
            // shorter text. Using <= also refuses a program that is exactly the suffix, which
            // would leave an empty bundle path.
            if (program.size() <= kProgram.size() || program.front() != '/' ||
                program.compare(program.size() - kProgram.size(), kProgram.size(), kProgram) != 0)
                continue;
            // "/opt/kestrune/Velmora.app/Contents/MacOS/Velmora" loses its 23-character suffix and
            // leaves "/opt/kestrune/Velmora.app".
            const std::string bundle = program.substr(0, program.size() - kProgram.size());
            struct stat st {};
            // Each level is tested by itself, since lstat refuses a link only in the last
            // component of a path. An entry that fails any test does not end the search; the next
            // folder is tried.
            if (!isRealFolder(bundle) || !isRealFolder(bundle + "/Contents") || !isRealFolder(bundle + "/Contents/MacOS") ||
                ::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
                continue;
            return bundle;
        }
    }
    return std::nullopt;
}

// The order is the preference: configured path, sibling, desktop entry. Setting an empty
// configured path skips the first step.
std::optional<std::string> VLApplication::resolveVelmoraAlias() const
{
    if (!installedBundlePath_.empty() && isRealFolder(installedBundlePath_)) {
        VLLogInfo("Resolved VL link from the installed path. %s", installedBundlePath_.c_str());
        return installedBundlePath_;
    }
    auto bundle = velmoraBundle();
    // Without a running bundle there is no folder to look for a sibling in, so only the desktop
    // entries remain.
    if (!bundle) return bundleOfDesktopEntry(KT::detail::application_folders());
    // A sibling is taken only as the folder it is: a link there could point
    // anywhere.
    const std::string sibling = folderOf(bundle->bundlePath()) + "/Velmora.app";
    if (isRealFolder(sibling)) {
        VLLogInfo("Resolved VL link from %s. %s", "sibling", sibling.c_str());
        return sibling;
    }
    if (auto installed = bundleOfDesktopEntry(KT::detail::application_folders())) {
        VLLogInfo("Resolved VL link from %s. %s", "desktop entry", installed->c_str());
        return installed;
    }
    return std::nullopt;
}

// Only a success is kept; after a failure the next call searches again. Once a path is kept, a
// later setInstalledBundlePath no longer changes the answer.
std::optional<std::string> VLApplication::velmoraPath() const
{
    if (!velmoraPath_) velmoraPath_ = resolveVelmoraAlias();
    return velmoraPath_;
}

std::string VLApplication::velmoraID()
{
    auto bundle = velmoraBundle();
    return bundle ? bundle->bundleIdentifier().value_or("") : std::string();
}

// This is the bundle of the running program, which need not be the installed one that velmoraPath
// finds.
std::shared_ptr<ns::Bundle> VLApplication::velmoraBundle()
{
    return ns::Bundle::mainBundle();
}

std::optional<std::string> VLApplication::pathForResource(const std::string& name, const std::string& type,
                                                          const std::string& directory) const
{
    auto bundle = velmoraBundle();
    if (!bundle) return std::nullopt;
    std::string path = bundle->bundlePath() + "/Contents/Resources/";
    if (!directory.empty()) path += directory + "/";
    // An empty type adds no dot, so the name is used as given.
    path += type.empty() ? name : name + "." + type;
    struct stat st {};
    // The path is returned only if something exists there; stat follows links, so a linked
    // resource counts.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

std::optional<ns::Dict> VLApplication::externalResources() const
{
    const auto installed = velmoraPath();
    const std::string identifier = velmoraID();
    if (!installed || identifier.empty()) return std::nullopt;
    // The folder comes from the installed bundle but the file name from the running one:
    // "/opt/kestrune/Velmora.app" and the identifier "com.kestrunelabs.Velmora2" give
    // "/opt/kestrune/com.kestrunelabs.Velmora2.plist".
    return VLReadExternalResources(folderOf(*installed) + "/" + identifier + ".plist", ::getuid());
}

ns::Dict VLApplication::pruneResources(const ns::Dict& resources)
{
    return VLPruneResources(resources);
}

ns::Dict VLApplication::stripResources(const ns::Dict& resources)
{
    return VLStripResources(resources);
}

// A property list whose root is not a dictionary gives nullopt, just like a null value.
std::optional<ns::Dict> VLApplication::loadActionPlaylist(const std::string& path)
{
    const ns::Value value = ns::propertyListFromFile(path);
    if (const ns::Dict* dict = value.dictPtr()) return *dict;
    return std::nullopt;
}

bool VLApplication::saveActionPlaylist(const ns::Dict& playlist, const std::string& path)
{
    // "description" is taken out of a copy, so it stays out of the file while the caller's
    // playlist keeps it.
    ns::Dict copy = playlist;
    copy.remove("description");
    return ns::writePropertyListToFile(ns::Value(copy), path, ns::PropertyListFormat::XML);
}

bool VLApplication::playbackActionPlaylist(const ns::Dict& playlist)
{
    const ns::Array* actions = playlist.get("actions").arrayPtr();
    const ns::Value& pid = playlist.get("pid");
    if (!actions || pid.isNull()) return false;
    // The key under which each action carries the whole playlist: the
    // playlist's identifier as text.
    const std::string pidKey = pid.isString() ? pid.stringValue() : pid.description();
    // A dictionary is used as it is, a plain text becomes a dictionary with that text under
    // "action", and any other element is skipped.
    for (const ns::Value& element : *actions) {
        ns::Dict action;
        if (const ns::Dict* dict = element.dictPtr())
            action = *dict;
        else if (element.isString())
            action.set("action", element);
        else
            continue;
        // Set after the element is copied, so the playlist's "pid" replaces one the action may
        // carry.
        action.set("pid", pid);
        action.set(pidKey, ns::Value(playlist));
        try {
            actionHandler(action);
        } catch (const std::exception& e) {
            VLLog(1, "%s::%u Exception: %s Backtrace: %s", "playbackActionPlaylist", 1u, e.what(), "");
        }
    }
    // True means that the playlist was well formed, even if it was empty or an action threw.
    return true;
}

std::optional<ns::Dict> VLApplication::toolSelectionWithID(const std::optional<std::string>& tool,
                                                           const VLSelectionResource& resource, bool autoRun)
{
    return VLToolSelectionWithID(tool, resource, autoRun);
}

void VLApplication::sendToolSelection(const ns::Dict& selection)
{
    ns::NotificationCenter::defaultCenter().post(kVLSelectToolNotification, selection);
}

void VLApplication::logWithLevelv(int level, const char* format, va_list arguments)
{
    VLLogv(level, format, arguments);
}

void VLApplication::writeError(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char text[4096];
    // Longer text is cut to 4095 characters and the closing null.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // The finished text goes through "%s" so that percent signs in it are not read as a format
    // again.
    VLLogConsole(1, "%s", text);
}

void VLApplication::applicationWillFinishLaunching(const ns::Notification* notification)
{
    // Seeding comes before the base's step, so code run from that step already finds the generator
    // seeded.
    std::random_device device;
    ::srandom(device());
    KTGUIApplication::applicationWillFinishLaunching(notification);
}

} // namespace velmora
