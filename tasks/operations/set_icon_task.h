// The volume icon task: sets or removes a mounted volume's custom icon
// (".VolumeIcon.icns" at its root) through velmorad, which has the rights
// to write there. The icon file is read here, with the user's own rights,
// and only its bytes go to the daemon.
//
//   auto task = VLSetIconTask::taskWithMedia(volume, "/home/jane/disk.icns"); // nullopt removes
//   controller->addTaskAndRunNext(task);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tasks/task_group.h"

inline constexpr char VLIconmereToolID[] = "060F59D2-2F3C-44FC-A250-313A696DF2A2";

class VLSetIconTask {
public:
    // A block task, run off the main thread, named "Set Volume Icon". It
    // fails with code 30 when the volume is not mounted or not writable,
    // 22 when the icon file cannot be read, 45 when velmorad refused.
    static std::shared_ptr<VLBlockTask> taskWithMedia(const std::shared_ptr<KTMedia>& media,
                                                      std::optional<std::string> icnsPath);
};
