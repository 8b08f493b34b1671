// The recovery context file: the tool selection that crosses a restart into
// an Ignivane drive, kept in a folder of the volume that only root owns and
// only root may write. velmorad writes it for the application on the normal
// system (its writeRecoveryContext: request); the application started on
// the Ignivane system takes it (recovery_context.h).
//
//   std::string why;
//   VLWriteRecoveryContext("/media/root/Ignivane", {{"ID", toolID}, {"autoRun", false}}, &why);
//   auto context = VLTakeRecoveryContext("/");
//
// Every folder on the way is opened without following a link and must be
// root's and writable by no one else; the file itself must be a regular
// file of root's. A context that does not pass is neither read nor deleted.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/value.h"

// Relative to the root of the volume (the Ignivane volume's mount point
// when writing, "/" on the Ignivane system when reading).
inline constexpr char VLRecoveryContextFolder[] = "var/lib/velmora";
inline constexpr char VLRecoveryContextFileName[] = "RecoveryContext.plist";

// Keys of a tool selection.
inline constexpr char VLToolSelectionIDKey[] = "ID";
inline constexpr char VLToolSelectionAutoRunKey[] = "autoRun";
inline constexpr char VLToolSelectionDevKey[] = "dev";
inline constexpr char VLToolSelectionDeviceIDKey[] = "deviceID";
inline constexpr char VLToolSelectionPathKey[] = "path";
inline constexpr char VLToolSelectionLastBootMediaIDKey[] = "LastBootMediaID";

// Writes selection as an XML property list, atomically, creating the
// folder (root's, 0755) where it is missing. False, with the reason in why,
// when the folder is not root's alone, a link lies on the way, or the
// write fails.
bool VLWriteRecoveryContext(const std::string& volumeRoot, const ns::Dict& selection, std::string* why = nullptr);

// Reads the context under systemRoot and deletes the file, whether or not
// it held a tool selection (a delete that fails is ignored). Nothing when
// there is none, it is larger than a context can be, it is no tool
// selection (VLIsToolSelection), or the folder or the file fails the
// ownership rules above (then the file is neither read nor deleted). Only
// root can delete from the folder: the application asks velmorad
// (takeRecoveryContext:).
std::optional<ns::Dict> VLTakeRecoveryContext(const std::string& systemRoot = "/");

// The same, under the system root open as systemRoot (a folder descriptor;
// rootName names it in the reason given in why when nothing is taken).
std::optional<ns::Dict> VLTakeRecoveryContextAt(int systemRoot, const std::string& rootName,
                                                std::string* why = nullptr);

// The same, under the volume root open as volumeRoot (a folder descriptor;
// rootName names it in the reason).
bool VLWriteRecoveryContextAt(int volumeRoot, const std::string& rootName, const ns::Dict& selection,
                              std::string* why = nullptr);

// Whether selection is a tool selection, and nothing more: the keys above
// with their types ("ID" a string and present, "autoRun" a boolean, "dev",
// "deviceID", "path" strings, "LastBootMediaID" anything), and small.
bool VLIsToolSelection(const ns::Dict& selection);
