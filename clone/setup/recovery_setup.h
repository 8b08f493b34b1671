// The set-up of a recovery volume: a minimal copy of the running Linux
// system that starts the suite's application at login and that the disk
// model recognises as the suite's recovery volume. Two observers of the
// store engine's notifications, whose payload is the source's root item and
// the target's root path (std::tuple<KT::FS::Item, kestrune::u8string>):
//
//     pre  ("BackupStoreWillBeginNotification"): when the source is a
//          system volume, the target exists and is not "/": the system
//          pre set-up;
//     post ("BackupStoreWillCompleteNotification"): when the copy
//          succeeded and the target now holds a system and is not "/": the
//          system post set-up (boot loader, tables), the recovery marker at
//          the target's root, and the application: its bundle copied onto
//          the target and an XDG autostart entry that starts it with
//          -KestruneRecovery at every login.
//
// A payload of another type raises std::bad_any_cast (the notification
// centre catches it).
#pragma once

#include "base/u8string.h"

#include <any>
#include <functional>
#include <string>

namespace KT {

// The file at a volume's root by which the suite knows its recovery volume.
inline constexpr char recovery_marker_name[] = ".com.kestrunelabs.recoverydisk";
// Where the application bundle goes on the target, and the folder of the
// autostart entries, both relative to the target's root.
inline constexpr char recovery_app_folder[] = "opt/kestrune";
inline constexpr char autostart_folder[] = "etc/xdg/autostart";

void recovery_pre_setup(const std::any& value);

// `copy_succeeded` answers whether the copy that just ended completed
// without a failure; a copy that failed (or whose outcome is unknown: an
// empty function) gets no set-up, so that a half-copied volume is never
// marked and offered as a recovery volume.
void recovery_post_setup(const std::any& value, const kestrune::u8string& recoveryApp,
    const std::function<bool()>& copy_succeeded);

// Copies the application bundle (a folder Name.app with Contents/Info.plist
// naming its identifier and executable) to target/opt/kestrune/Name.app
// and writes its autostart entry: 0, else the failure's code (a WARN line
// says which step failed).
int install_recovery_app(const std::string& target, const std::string& recoveryApp);

// The autostart entry that starts `executable` (an absolute path on the
// recovery system) with -KestruneRecovery; empty when the path cannot be
// written in an entry (a control character in it).
std::string recovery_autostart_entry(const std::string& name, const std::string& executable);

}  // namespace KT
