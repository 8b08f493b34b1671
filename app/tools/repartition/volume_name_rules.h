// Whether a new name fits the file system of the volume it is meant for.
// velmorad cuts a name its labelling tool cannot hold, so the rename pane
// refuses such a name before anything is sent:
//   FAT      11 characters, upper case, Windows-1252 only, none of . : \ / * ? < > | or tab
//   exFAT    11 characters (UTF-16 units), none of those characters
//   ext2/3/4 16 bytes of UTF-8
//   HFS+     255 UTF-16 units (plain HFS 31)
//
//   if (auto refusal = VLRepartValidateVolumeName(text, kKTMediaFSTypeExFAT))
//       show(refusal->message), field.setText(refusal->suggestedName);
#pragma once

#include <optional>
#include <string>

#include "tasks/operations/initialize_tasks.h"

using VLVolumeNameRefusal = VLInitializeVolumeTask::NameRefusal;

// nullopt when name suits a volume of fsType (a KTMediaFSType); otherwise the
// code (22 invalid characters, 45 not encodable, 63 too long or lower case),
// the message and a name that passes.
std::optional<VLVolumeNameRefusal> VLRepartValidateVolumeName(const std::string& name, int fsType);
