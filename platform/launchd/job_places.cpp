/*
 * Works out, for one domain, the folders and tools that a job needs. The built-in set comes from
 * build-time paths for the system domain, and from the password database and XDG variables for the
 * user domain. An override kept behind one mutex takes precedence, provided the real and effective
 * user ids are equal both when it is stored and when it is read. The path helpers and the systemd
 * test go through jobPlaces(), so they follow an override too.
 */
#include "platform/launchd/job_places.h"

#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#ifndef VELMORA_APP_BUNDLE_PATH
#define VELMORA_APP_BUNDLE_PATH "/opt/kestrune/Velmora.app"
#endif
#ifndef VELMORA_HELPER_FOLDER
#define VELMORA_HELPER_FOLDER "/usr/libexec/velmora"
#endif
#ifndef VELMORA_HELPER_SOCKET_FOLDER
#define VELMORA_HELPER_SOCKET_FOLDER "/run/velmora"
#endif
#ifndef VELMORA_SYSTEMD_UNIT_FOLDER
#define VELMORA_SYSTEMD_UNIT_FOLDER "/etc/systemd/system"
#endif
#ifndef VELMORA_POLKIT_ACTIONS_FOLDER
#define VELMORA_POLKIT_ACTIONS_FOLDER "/usr/share/polkit-1/actions"
#endif

namespace launchd {
namespace {

std::mutex overrideMutex;
std::optional<JobPlaces> systemOverride;
std::optional<JobPlaces> userOverride;

// Hands out a reference to shared state, so the caller must hold overrideMutex for as long as it
// uses the result.
std::optional<JobPlaces>& overrideFor(JobDomain domain)
{
    return domain == JobDomain::System ? systemOverride : userOverride;
}

// The home of the real user from the password database: the environment of
// a process is its caller's to choose, the database is not.
std::string realUserHome()
{
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with found left null when the user has no entry, so both are tested. An
    // entry too large for the buffer gives an error code and ends in the empty string, as does a
    // home that is not absolute.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

std::string absoluteEnvironmentFolder(const char* name)
{
    // Only an unprivileged process takes folders from its environment.
    if (getuid() != geteuid() || getgid() != getegid()) {
        return {};
    }
    const char* value = std::getenv(name);
    if (value && value[0] == '/') {
        return value;
    }
    return {};
}

std::string userRuntimeFolder()
{
    std::string runtime = absoluteEnvironmentFolder("XDG_RUNTIME_DIR");
    if (runtime.empty()) {
        runtime = "/run/user/" + std::to_string(getuid());
    }
    return runtime;
}

} // namespace

JobPlaces builtInJobPlaces(JobDomain domain)
{
    JobPlaces places;
    places.systemctl = "/usr/bin/systemctl";
    places.pkexec = "/usr/bin/pkexec";
    places.applicationBundle = VELMORA_APP_BUNDLE_PATH;
    if (domain == JobDomain::System) {
        places.unitFolder = VELMORA_SYSTEMD_UNIT_FOLDER;
        places.helperFolder = VELMORA_HELPER_FOLDER;
        places.socketFolder = VELMORA_HELPER_SOCKET_FOLDER;
        places.systemdRuntimeFolder = "/run/systemd/system";
        places.polkitActionsFolder = VELMORA_POLKIT_ACTIONS_FOLDER;
        return places;
    }
    const std::string home = realUserHome();
    std::string config = absoluteEnvironmentFolder("XDG_CONFIG_HOME");
    // With neither a home nor XDG_CONFIG_HOME the unit folder stays empty, which openFolder()
    // refuses when blessing. A home of /home/u gives /home/u/.config/systemd/user.
    if (config.empty() && !home.empty()) {
        config = home + "/.config";
    }
    const std::string runtime = userRuntimeFolder();
    places.unitFolder = config.empty() ? std::string() : config + "/systemd/user";
    places.helperFolder = home.empty() ? std::string() : home + "/.local/libexec/velmora";
    places.socketFolder = runtime + "/velmora";
    places.systemdRuntimeFolder = runtime + "/systemd";
    return places;
}

JobPlaces jobPlacesUnder(const std::string& root)
{
    JobPlaces p;
    p.unitFolder = root + "/etc/systemd/system";
    p.helperFolder = root + "/usr/local/libexec/velmora";
    p.socketFolder = root + "/run/velmora";
    p.systemdRuntimeFolder = root + "/run/systemd/system";
    p.systemctl = root + "/bin/systemctl";
    p.pkexec = root + "/bin/pkexec";
    p.applicationBundle = root + "/opt/kestrune/Velmora.app";
    p.polkitActionsFolder = root + "/usr/share/polkit-1/actions";
    return p;
}

JobPlaces jobPlaces(JobDomain domain)
{
    // Checked again here: ids may have changed since the override was set.
    if (getuid() == geteuid()) {
        // The places are copied out while the lock is held, so a later set or clear cannot change
        // what the caller works with.
        std::lock_guard lock(overrideMutex);
        if (const auto& places = overrideFor(domain)) {
            return *places;
        }
    }
    return builtInJobPlaces(domain);
}

bool setJobPlacesOverride(JobDomain domain, const JobPlaces& places)
{
    if (getuid() != geteuid()) {
        return false;
    }
    std::lock_guard lock(overrideMutex);
    overrideFor(domain) = places;
    return true;
}

void clearJobPlacesOverride(JobDomain domain)
{
    std::lock_guard lock(overrideMutex);
    overrideFor(domain).reset();
}

bool systemdManagesDomain(JobDomain domain)
{
    const std::string folder = jobPlaces(domain).systemdRuntimeFolder;
    struct stat st {};
    // lstat does not follow a link, so a symbolic link in this place counts as no manager.
    return !folder.empty() && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string jobSocketPath(JobDomain domain, const std::string& label)
{
    return jobPlaces(domain).socketFolder + "/" + label + ".sock";
}

std::string jobProgramPath(JobDomain domain, const std::string& label)
{
    return jobPlaces(domain).helperFolder + "/" + label;
}

bool isValidJobLabel(const std::string& label)
{
    // 200 characters plus ".service" and the affixes of a temporary name stay below the usual
    // 255-byte limit for a file name. A leading '-' would read as an option on a command line, and
    // a leading '.' would allow "..".
    if (label.empty() || label.size() > 200 || label[0] == '.' || label[0] == '-') {
        return false;
    }
    for (const char c : label) {
        // Plain ranges do not depend on the locale. Leaving out '/' keeps a label from naming a
        // file outside its folder.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace launchd
