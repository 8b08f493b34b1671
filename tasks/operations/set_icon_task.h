// The icon tasks. A volume's custom icon (".VolumeIcon.icns" at its root)
// is set or removed through velmorad, which has the rights to write there;
// the icon file is read here, with the user's own rights, and only its
// bytes go to the daemon. The custom icons of files and folders are the
// desktop's per-user metadata, set here with the user's own rights; the
// picture is kept as a copy in the user's data folder
// ($XDG_DATA_HOME/Velmora/Icons), so that the icon stays when the original
// is moved or deleted.
//
//   auto task = VLSetIconTask::taskWithMedia(volume, "/home/jane/disk.icns"); // nullopt removes
//   auto items = VLSetIconTask::taskWithPaths({"/home/jane/Notes"}, "/home/jane/star.png");
//   controller->addTaskAndRunNext(task);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tasks/task_group.h"

class QImage;
class QImageReader;

inline constexpr char VLIconmereToolID[] = "060F59D2-2F3C-44FC-A250-313A696DF2A2";

class VLSetIconTask {
public:
    // A block task, run off the main thread, named "Set Volume Icon". Made
    // on the main thread: the icon file is read, when the task is made, as
    // workspace::load_image reads it (no link, a regular
    // file of a bounded size); its bytes go to velmorad with a PNG of its
    // largest picture, which the desktop's file managers show (left out,
    // with a log line, when no picture can be read). It fails with
    // code 30 when the volume is not mounted or not writable, 22 when the
    // icon file cannot be read or holds no picture, 45 when velmorad refused.
    static std::shared_ptr<VLBlockTask> taskWithMedia(const std::shared_ptr<KTMedia>& media,
                                                      std::optional<std::string> icnsPath);
    // The same with the icon's bytes, read beforehand (an empty string fails
    // with code 22): no file is read when it runs.
    static std::shared_ptr<VLBlockTask> taskWithMediaIconData(const std::shared_ptr<KTMedia>& media,
                                                              std::string icnsBytes);
    // A block task, run on the main queue, named "Set Item Icon" for the
    // item "Item". With an image, the image is loaded first: one that
    // cannot be read or holds no picture fails with code 22 before any item
    // is touched. Then each path in order gets the image as its custom icon
    // (nullopt removes it); the first that is refused stops the run and
    // fails with code 45. The reason follows the message in both.
    static std::shared_ptr<VLBlockTask> taskWithPaths(std::vector<std::string> paths,
                                                      std::optional<std::string> imagePath);
    // The largest picture of an icon file's bytes (an icns holds several, or
    // any other format Qt reads) as PNG bytes, decoded within a memory
    // limit and halved until the PNG is within KTVolumeIconWriteLimit;
    // nullopt when no picture can be read.
    static std::optional<std::string> pngOfLargestImage(const std::string& iconBytes);
    // Every picture the reader's file holds (an icns one per size), each
    // decoded within the same memory limit; the reader is set up for it.
    static std::vector<QImage> iconPictures(QImageReader& reader);
};
