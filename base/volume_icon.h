// A volume's custom icon, and the mark of the suite's recovery volumes.
//
// The icon is the file ".VolumeIcon.icns" at the volume's root. Whether a
// folder shows its custom icon is bit 10 of its Finder flags; Linux file
// systems have no Finder information, so the flags live in the extended
// attribute "user.kestrune.finderflags" of the item: two bytes, the 16-bit
// flags word most significant byte first (no attribute: all flags clear).
//
//   NSFileManager::setCustomIconWithICNSResource(iconPath, "/media/jane/Backup"); // set
//   NSFileManager::setCustomIconWithICNSResource(std::nullopt, "/media/jane/Backup"); // remove
//   bool shown = NSFileManager::itemHasCustomIcon("/media/jane/Backup");
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

inline constexpr char KTVolumeIconFileName[] = ".VolumeIcon.icns";
// The desktop's form of the same icon: a PNG beside the icns, named by the
// freedesktop volume-info file ("[Volume Info]" with "Icon=.VolumeIcon.png")
// that Linux file managers read at a volume's root.
inline constexpr char KTVolumeIconPNGFileName[] = ".VolumeIcon.png";
inline constexpr char KTVolumeInfoFileName[] = ".xdg-volume-info";
inline constexpr char KTFinderFlagsAttribute[] = "user.kestrune.finderflags";
inline constexpr std::uint16_t KTFinderFlagHasCustomIcon = 0x0400;
inline constexpr char KTRecoveryVolumeMarkerFileName[] = ".com.kestrunelabs.recoverydisk";
// The largest icon (and the largest PNG beside it) velmorad writes to a
// volume: what readCustomVolumeIcon takes back, and both fit in one request.
inline constexpr std::size_t KTVolumeIconWriteLimit = std::size_t{1} << 20;
// The largest custom icon NSFileManager::readCustomVolumeIcon takes.
inline constexpr std::size_t KTVolumeIconReadLimit = 1 << 20;

namespace NSFileManager {

// Whether the item shows a custom icon: its custom-icon flag is set (a
// symbolic link is followed), or the desktop's metadata gives it one (GIO's
// "metadata::custom-icon", which workspace::set_icon writes). False for no
// item or when neither can be read.
bool itemHasCustomIcon(const std::optional<std::string>& path);

// With an icon file: replaces the volume's ".VolumeIcon.icns" by a copy of
// it and sets the root folder's custom-icon flag; with a PNG of the same
// picture beside it, also writes ".VolumeIcon.png" and the volume-info file
// ".xdg-volume-info" naming it, unless a volume-info file with other keys
// (the user's own) is there, which is kept. Without an icon file: removes
// the icns, the PNG and the volume-info file the writer made, and clears
// the flag. Any PNG of an earlier icon goes when the icon is replaced. True
// when all of it was done. Stops with
// false, changing nothing more, when the root folder's flags cannot be read
// (a file system without user extended attributes), an existing icon
// cannot be removed or the copy fails. A process running as root gives the
// copy the owner and group of the root folder, no access control list and
// mode 0644; others keep the source's permission bits.
bool setCustomIconWithICNSResource(const std::optional<std::string>& iconPath, const std::string& volumeRoot,
                                   const std::optional<std::string>& pngPath = std::nullopt);

// The bytes of the volume's ".VolumeIcon.icns", read with the process's own
// rights: the file is opened beneath the root folder's descriptor without
// following a link, and taken only when it is a regular file of at most
// KTVolumeIconReadLimit bytes that holds an icns or PNG image (by its
// signature). None otherwise, with why (when given) saying what refused it.
std::optional<std::string> readCustomVolumeIcon(const std::string& volumeRoot, std::string* why = nullptr);

// True when the marker file ".com.kestrunelabs.recoverydisk" and the
// folder "System/Library/CoreServices" can both be reached under the
// volume's root.
bool isKestruneRecoveryVolumeAtMountedURL(const std::string& volumeRoot);

} // namespace NSFileManager

namespace KT::detail {

// setCustomIconWithICNSResource with the question "running as root?"
// answered by the caller.
bool set_custom_icon(const std::optional<std::string>& iconPath, const std::string& volumeRoot, bool asRoot,
                     const std::optional<std::string>& pngPath = std::nullopt);

} // namespace KT::detail
