// The product's rules about media: which task controller runs a drive's
// tasks, which partition maps and media the tools work on, what the user
// interface leaves out, the texts and lists of copy and repartition
// operations, per-operation switching off of error alerts, and a lookup
// that waits for a device to appear.
//
//   auto controller = VLMediaTaskController::controllerForMedia(volume);   // the drive's one controller
//   if (VLMediaRules::shouldSupressInUI(media)) continue;
//   auto target = VLMediaRules::partitionableMedia(volume);
//
// They run on the main thread (the task controllers live there); the media
// are read through their own locks. Records go to trace subsystem 1018 at
// level 7.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/media.h"

class KTAPFSVolumeGroup;
class VLTaskController;
class VLMediaTaskController;

namespace ns {
class UserDefaults;
}

namespace VLMediaRules {

inline constexpr char kSuppressiPodsKey[] = "SuppressiPods";
inline constexpr char kDefaultIconName[] = "com.kestrunelabs.Velmora.default";

// The process's controller of items that lie on no known media, named
// "Network Drives"; made on the first request.
std::shared_ptr<VLTaskController> networkDrivesController();
// Whether the network-drives controller has been made.
bool hasNetworkDrivesController();
// The controller of the drive holding the item at url (a file URL or a
// path); the network-drives controller when no media holds it. A URL of
// another scheme that no media holds throws std::invalid_argument.
std::shared_ptr<VLTaskController> taskControllerForItemAtURL(const std::string& url, const KTMediaProvider& provider,
                                                             const std::string& mountinfo = "/proc/self/mountinfo");
// The controllers of each media (in order, repeated for media of one
// drive), then those of the drives behind logical media, then the
// network-drives controller while it has tasks.
std::vector<std::shared_ptr<VLTaskController>> sharedItemControllersUsingKnownMedia(const KTMediaList& media);
// The controllers of the drives a logical device rests on; none for any
// other controller.
std::vector<std::shared_ptr<VLTaskController>> backingStoreControllers(const VLTaskController& controller);

// The icon name of the media: its own icon once the application has loaded
// the media icons, else the product's "ssd" or "hdd" default.
std::string vlicon(const KTMediaRef& media, bool iconsLoaded);

// Whether the user interface leaves the media out: suppressed media,
// read-only or network disk images, optical media and RAM disks, possible
// iPods while "SuppressiPods" is on, and private file systems.
bool shouldSupressInUI(const KTMediaRef& media, const std::shared_ptr<ns::UserDefaults>& defaults = nullptr);
bool shouldSupressInUI(const KTAPFSVolumeGroup& group);

// A logical volume whose first physical store is a CoreStorage member.
bool coreStorageVolume(const KTMediaRef& media);
// No volume the user sees, and children that are neither shown nor known
// reserved volumes.
bool containsPossibleUnknownUserData(const KTMediaRef& media);
// The drive to repartition for the media; none when there is none.
KTMediaRef partitionableMedia(const KTMediaRef& media);
// The media itself when it has a file system.
KTMediaRef formatableMedia(const KTMediaRef& media);
// "<drive> provides storage for <volumes>." and the texts for APFS,
// CoreStorage and RAID stores; none when nothing applies.
std::optional<std::string> deviceStorageDescription(const KTMediaRef& media);
// The EFI partition, the volume and its recovery volume (those found), then
// the APFS role volumes (PreBoot, Recovery, VM) of its container, or every
// volume of a container.
KTMediaList volumePartitionsForCopying(const KTMediaRef& media, const KTMediaProvider& provider);
// Whether the root volume's system needs a second drive: the user's home
// folder is on another media. homeFolder: the folder to look up (the
// user's home when empty).
bool volumeDependsOnSecondaryDriveForStartup(const KTMediaRef& media, const KTMediaProvider& provider,
                                             const std::string& homeFolder = {},
                                             const std::string& mountinfo = "/proc/self/mountinfo");
// The volumes of the APFS container of the media (or of the container
// itself); empty for other media.
KTMediaList apfsContainerChildren(const KTMediaRef& media);
// Some volume of that container (other than the media itself, for the
// sibling form) is mounted writable.
bool apfsContainerOpenWithWriteAccess(const KTMediaRef& media);
bool apfsContainerOpenWithSibilingWriteAccess(const KTMediaRef& media);

// The error alerts of an operation (named by its media notification) on
// the media, switched off or on again.
bool ignoreErrorsForOperation(const KTMediaRef& media, const std::string& operation);
void setIgnoreErrors(const KTMediaRef& media, bool ignore, const std::string& operation);

// Looks the name up until a media is found or timeout seconds have passed,
// sleeping a tenth of the time-out between lookups (half of it for a
// time-out under a second); a time-out of 0 or less looks up once. sleep
// stands in for the thread's sleep in tests.
KTMediaRef mediaWithBSDName(const KTMediaProvider& provider, std::string_view bsdName, double timeout,
                            const std::function<void(double seconds)>& sleep = {});

} // namespace VLMediaRules
