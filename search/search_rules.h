// What the item search asks of Linux beyond a folder listing: whether names
// compare with regard to case, which items it leaves alone, and what the
// mount of the searched folder says about access times.
//
//   VLSearchRules rules = VLSearchRules::forRoot("/home/jane", options, {});
//   if (rules.isSystemFolder(path, caseSensitive)) skip(path);
//   bool noAtime = rules.mountKeepsNoAccessTimes();
//
// Case: names are compared without regard to case on FAT, exFAT and NTFS
// volumes, on HFS+ volumes that are not HFSX (the disk model tells the two
// apart by their signature), and in ext4 or F2FS folders that carry the
// casefold flag; everywhere else they are compared byte by byte.
//
// Skipped items (the walk applies them in its own order):
// - below the root of a volume, the names of vl_volume_root_names(), with
//   option bit 1 also vl_system_root_names();
// - swap files: those /proc/swaps lists, by device and inode;
// - the suite's own support folders: $XDG_DATA_HOME/Velmora and the shared
//   one (/opt/kestrune/Velmora);
// - system folders: a folder whose path, counted from "/" or from the root
//   of the searched volume, begins with one of vl_system_folder_paths()
//   (whole components: "/etc" leaves "/etc-notes" alone);
// - folders inside a version-control folder (".git", ".svn", ".hg"
//   anywhere): such a folder is entered, its own files can be found, its
//   subfolders are not.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Option bits of a search (VLItemSearchController).
inline constexpr unsigned vl_search_skip_system = 1;  // also the system names below a volume root
inline constexpr unsigned vl_search_skip_hidden = 2;  // leave out items whose names begin with "."
inline constexpr unsigned vl_search_enter_trash = 4;  // with bit 2: still enter ".Trash" and ".Trash-<uid>"

// statfs(2) f_type values that the case rule knows.
inline constexpr std::uint64_t vl_fs_vfat = 0x4d44;
inline constexpr std::uint64_t vl_fs_exfat = 0x2011BAB0;
inline constexpr std::uint64_t vl_fs_ntfs3 = 0x7366746e;
inline constexpr std::uint64_t vl_fs_ntfs = 0x5346544e;
inline constexpr std::uint64_t vl_fs_hfsplus = 0x482b;
inline constexpr std::uint64_t vl_fs_ext4 = 0xEF53;
inline constexpr std::uint64_t vl_fs_f2fs = 0xF2F52010;
inline constexpr std::uint64_t vl_fs_tmpfs = 0x01021994;
// The inode flag of a case-folded folder (FS_CASEFOLD_FL).
inline constexpr unsigned vl_casefold_flag = 0x40000000;

// Whether names in a folder compare byte by byte. fsType: the folder's
// statfs f_type; hfsx: an HFS+ volume whose signature says HFSX (ignored
// for other types); folderFlags: the folder's inode flags (FS_IOC_GETFLAGS),
// 0 when they cannot be read.
bool VLNamesAreCaseSensitive(std::uint64_t fsType, bool hfsx, unsigned folderFlags);

// Whether the file system can carry the casefold flag, so that asking a
// folder for its flags is worth a call.
bool VLFileSystemMayFoldCase(std::uint64_t fsType);

// The names left alone directly below a volume root.
const std::vector<std::string>& vl_volume_root_names();
const std::vector<std::string>& vl_system_root_names();
// The system folders, as absolute paths.
const std::vector<std::string>& vl_system_folder_paths();
// The version-control folders.
const std::vector<std::string>& vl_version_control_names();

// Whether the name is one of the Trash folders that option bit 4 enters:
// ".Trash", or ".Trash-" followed by a user id.
bool VLIsTrashFolderName(std::string_view name);
// Whether the path lies in a Trash folder: below a component ".Trash" or
// ".Trash-<uid>", or below the user's own Trash ($XDG_DATA_HOME/Trash).
bool VLPathIsInTrash(const std::string& path, const std::string& userTrash);

// Where the rules read the machine's state; tests name fixtures.
struct VLSearchRuleSources {
    std::string swaps = "/proc/swaps";
    std::string mountinfo = "/proc/self/mountinfo";
    // Empty: $XDG_DATA_HOME/Velmora and the shared support folder.
    std::optional<std::vector<std::string>> supportFolders;
    // Empty: $XDG_DATA_HOME/Trash.
    std::optional<std::string> userTrash;
};

class VLSearchRules {
public:
    // The rules of one search of the folder at root with the options.
    static VLSearchRules forRoot(const std::string& root, unsigned options, const VLSearchRuleSources& sources);

    bool ignoredBelowVolumeRoot(std::string_view name) const;
    bool isSwapFile(std::uint64_t device, std::uint64_t inode) const;
    bool isSupportFolder(const std::string& path, bool caseSensitive) const;
    // path: the folder's absolute path.
    bool isSystemFolder(const std::string& path, bool caseSensitive) const;
    bool isInTrash(const std::string& path) const { return VLPathIsInTrash(path, userTrash_); }

    // The mount that holds the root: its mount point, and whether it keeps
    // no access times (noatime), so that no last-used date can be told.
    const std::string& volumeRoot() const { return volumeRoot_; }
    bool mountKeepsNoAccessTimes() const { return noAtime_; }

    // The swap files of a /proc/swaps text, unescaped ("\040" is a space).
    static std::vector<std::string> swapFilesOf(const std::string& text);

private:
    std::set<std::string, std::less<>> ignored_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> swaps_;
    std::vector<std::string> supportFolders_;
    std::string userTrash_;
    std::string volumeRoot_ = "/";
    bool noAtime_ = false;
};

// The components of an absolute path ("/a/b" -> "a", "b").
std::vector<std::string_view> vl_path_components(std::string_view path);
// Names equal, byte by byte or, without case, ASCII letters folded.
bool vl_names_equal(std::string_view a, std::string_view b, bool caseSensitive);
