// Where jobs live: the folders and programs that blessing, the job
// dictionary and removal work with, per domain.
//
// A job of the system domain is a root-owned program in the helper folder
// and two systemd system units in the unit folder: <label>.socket, which
// listens on <socket folder>/<label>.sock, and <label>.service, which runs
// the program when the socket is first used. A job of the user domain is the
// same with user units (~/.config/systemd/user) and files owned by the user.
//
// Every place is a build setting. A test points them at a temporary root
// with setJobPlacesOverride(); the override is refused (and the built-in
// places kept) when the process's real and effective user ids differ, so a
// program run with borrowed privileges can never be redirected.
#pragma once

#include <optional>
#include <string>

namespace launchd {

enum class JobDomain {
    System, // systemd system manager, run as root
    User,   // the calling user's systemd manager
};

struct JobPlaces {
    std::string unitFolder;   // <label>.socket and <label>.service
    std::string helperFolder; // the installed programs, one per label
    std::string socketFolder; // <label>.sock
    // Present while a systemd manager runs the domain (/run/systemd/system
    // for the system manager); without it blessing installs the files and
    // leaves starting the program to the direct launch.
    std::string systemdRuntimeFolder;
    std::string systemctl;
    std::string pkexec;
    // The application bundle as installed (root-owned): the only bundle
    // whose helper a non-root caller may have blessed through pkexec.
    std::string applicationBundle;
    // Where polkit reads action files (system domain only).
    std::string polkitActionsFolder;
};

// The places of a domain: the override when one is set, else the built-in
// ones. User-domain places follow the caller's HOME and XDG_RUNTIME_DIR.
JobPlaces jobPlaces(JobDomain domain);

// The built-in places, ignoring any override.
JobPlaces builtInJobPlaces(JobDomain domain);

// The system layout below root (root/etc/systemd/system, root/run/velmora,
// root/bin/systemctl, root/opt/kestrune/Velmora.app, ...): the places a test
// hands to setJobPlacesOverride. Systemd counts as running there when
// root/run/systemd/system exists; systemctl and pkexec are whatever the test
// puts in root/bin.
JobPlaces jobPlacesUnder(const std::string& root);

// Replaces the places of a domain for this process (tests). Returns false
// and changes nothing when the real and effective user ids differ.
bool setJobPlacesOverride(JobDomain domain, const JobPlaces& places);
void clearJobPlacesOverride(JobDomain domain);

// True while a systemd manager runs the domain.
bool systemdManagesDomain(JobDomain domain);

// <socket folder>/<label>.sock
std::string jobSocketPath(JobDomain domain, const std::string& label);
// <helper folder>/<label>
std::string jobProgramPath(JobDomain domain, const std::string& label);

// A label names files and units: 1 to 200 characters of letters, digits,
// '.', '_' and '-', not starting with '.' or '-'.
bool isValidJobLabel(const std::string& label);

} // namespace launchd
