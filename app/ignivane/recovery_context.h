// The recovery context: the tool selection that crosses a restart into an
// Ignivane drive. On the normal system velmorad writes it onto the Ignivane
// volume for the application (boot/recovery_context_file.h); the
// application started on the Ignivane system has velmorad take it (read and
// delete it in one step: the application runs as the user and may not
// delete from the root-owned folder) and selects that tool as soon as its
// drive is found.
//
//   ...after the restart, at start-up:
//   auto loader = VLRecoveryContextLoader::start(environment);
//
// The file is a property list "RecoveryContext.plist" in the folder
// var/lib/velmora of the volume: a folder that only root owns and only root
// may write, so that no user of either system can plant or swap the
// selection (a shared temporary folder would let anyone do both). Every
// folder on the way is opened without following a link and must be root's
// and writable by no one else; the file itself must be a regular file of
// root's. A context that does not pass is neither read nor deleted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "boot/recovery_context_file.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

// The running system's context as velmorad takes it for this process
// (its takeRecoveryContext: request through the shared helper proxy):
// nothing when there is none, velmorad refused it, or there is no proxy.
std::optional<ns::Dict> VLTakeRecoveryContextFromDaemon();

// Consumes the context at start-up and sends its tool selection once the
// media it names is found.
class VLRecoveryContextLoader {
public:
    struct Environment {
        std::string systemRoot = "/";
        // Whether the running system's root is an Ignivane volume; by default
        // the marker test of the disk model.
        std::function<bool(const std::string& root)> isRecoveryVolume;
        // Reads and deletes the running system's context; by default
        // velmorad's takeRecoveryContext: through the shared helper proxy
        // (VLTakeRecoveryContextFromDaemon).
        std::function<std::optional<ns::Dict>()> takeContext;
        // The current kernel name of the media with a persistent ID, or
        // nothing while it is not known; by default the media model's.
        std::function<std::optional<std::string>(const std::string& persistentID)> bsdNameForPersistentID;
        // Where the selection goes (the application's tool selection).
        std::function<void(const ns::Dict& selection)> sendToolSelection;
        // The centre that posts the media model's probe notices; null: the
        // default centre.
        ns::NotificationCenter* center = nullptr;
    };

    // Runs the start-up read: nothing at all unless the root is an
    // Ignivane volume; then the context is taken, and when it names a
    // media ("deviceID") the loader watches the probe notices until that
    // media is found, sends the selection with "dev" set to the media's
    // name on this system and "LastBootMediaID" removed, and then does
    // nothing more. The loader keeps watching while it lives.
    static std::shared_ptr<VLRecoveryContextLoader> start(Environment environment);

    // Registers a one-time observer of the application's will-finish-
    // launching notification that starts a loader; the loader lives for the
    // rest of the process.
    static void installAtLaunch(Environment environment);

    ~VLRecoveryContextLoader();
    // Looks the remembered media up once (what a probe notice does).
    void mediaProbed();
    bool waitingForMedia() const { return !deviceID_.empty(); }

private:
    explicit VLRecoveryContextLoader(Environment environment) : env_(std::move(environment)) {}

    Environment env_;
    ns::Dict context_;
    std::string deviceID_;
    ns::NotificationCenter::ObserverToken probed_;
};
