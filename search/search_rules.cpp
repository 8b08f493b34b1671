/*
 * Decides which items a search leaves alone and whether names in a folder compare with regard to
 * case. forRoot reads the swap list, the folder locations and the mount table once and stores what
 * it finds; the query methods look only at that stored state, so a swap file or mount added later
 * goes unnoticed. The Trash and system folder tests split paths into components and compare whole
 * components, so a name that merely begins alike does not match. A source that cannot be read
 * leaves its rule empty or at its default, without an error to the caller.
 */
#include "search/search_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/filesystem.h"
#include "platform/volumes/mount_table.h"

namespace fs = kestrune::filesystem::v1;

bool VLNamesAreCaseSensitive(std::uint64_t fsType, bool hfsx, unsigned folderFlags)
{
    switch (fsType) {
    case vl_fs_vfat:
    case vl_fs_exfat:
    case vl_fs_ntfs3:
    case vl_fs_ntfs:
        return false;
    case vl_fs_hfsplus:
        return hfsx;
    default:
        break;
    }
    // Flags count only for types not named above. An ext4 folder with flags 0 compares byte by
    // byte; with 0x40000000 set it does not. Flags passed as 0 because they were unreadable
    // therefore mean case-sensitive.
    return (folderFlags & vl_casefold_flag) == 0;
}

bool VLFileSystemMayFoldCase(std::uint64_t fsType)
{
    return fsType == vl_fs_ext4 || fsType == vl_fs_f2fs || fsType == vl_fs_tmpfs;
}

const std::vector<std::string>& vl_volume_root_names()
{
    static const std::vector<std::string> names = {
        ".fseventsd",        "mach_kernel", "mach_kernel.ctfsys", ".hotfiles.btree", ".vol", ".Spotlight-V100",
        ".com.apple.timemachine.supported", ".Trashes", "Backups.backupdb", ".MobileBackups",
        ".DocumentRevisions-V100", "lost+found"};
    return names;
}

const std::vector<std::string>& vl_system_root_names()
{
    static const std::vector<std::string> names = {
        "Applications", "Library", "System", "bin", "sbin", "usr", "Previous Systems.localized", "Developer",
        "boot", "dev", "etc", "lib", "lib32", "lib64", "libx32", "proc", "run", "snap", "srv", "sys", "var"};
    return names;
}

const std::vector<std::string>& vl_system_folder_paths()
{
    // Built on first use and kept until the program ends, so isSystemFolder can hold string views
    // into these paths.
    static const std::vector<std::string> paths = {"/etc",          "/run",       "/var/lib/dpkg",
                                                   "/var/lib/apt",  "/var/spool", "/var/cache/apt"};
    return paths;
}

const std::vector<std::string>& vl_version_control_names()
{
    static const std::vector<std::string> names = {".git", ".svn", ".hg"};
    return names;
}

// The returned views point into the caller's text, which must outlive them; passing a temporary
// string would leave them dangling.
std::vector<std::string_view> vl_path_components(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        // An empty stretch between slashes yields no component: "//a//b/" gives "a" and "b", and
        // "/" gives an empty list.
        if (end > at) parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

bool vl_names_equal(std::string_view a, std::string_view b, bool caseSensitive)
{
    // Folding works byte for byte and never changes a length, so names of different length cannot
    // be equal in either mode.
    if (a.size() != b.size()) return false;
    if (caseSensitive) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool VLIsTrashFolderName(std::string_view name)
{
    if (name == ".Trash") return true;
    constexpr std::string_view prefix = ".Trash-";
    // A bare ".Trash-" is refused here, since all_of would accept an empty rest. ".Trash-1000"
    // passes with the rest "1000"; ".Trash-old" fails on its letters.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// Whether `prefix` (components) leads `parts`, whole components compared.
bool leads(const std::vector<std::string_view>& prefix, const std::vector<std::string_view>& parts,
           bool caseSensitive)
{
    // An empty prefix leads every path, which is what the components of "/" amount to. Equal lists
    // count as leading too, so a caller that wants only items below the prefix must compare the
    // sizes itself.
    if (prefix.size() > parts.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!vl_names_equal(prefix[i], parts[i], caseSensitive)) return false;
    return true;
}

// Returns an empty string when the lookup fails; forRoot tests for that before appending a name,
// as it would otherwise build a path such as "/Trash" at the root.
std::string userDataFolder()
{
    std::error_code ec;
    const fs::path data = fs::special_directory_path(fs::search_domain::user,
                                                     fs::search_directory::application_support, false, ec);
    return ec ? std::string() : data.string().str();
}

std::string sharedDataFolder()
{
    std::error_code ec;
    const fs::path data = fs::special_directory_path(fs::search_domain::shared,
                                                     fs::search_directory::application_support, false, ec);
    return ec ? std::string() : data.string().str();
}

// Leaves a lone "/" as it is. Stored folders go through here because isSupportFolder compares
// whole strings, where a trailing slash would prevent a match.
std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

} // namespace

bool VLPathIsInTrash(const std::string& path, const std::string& userTrash)
{
    const auto parts = vl_path_components(path);
    // The last component is the item itself: it lies in a Trash folder when
    // one of the folders above it is one.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (VLIsTrashFolderName(parts[i])) return true;
    if (userTrash.empty()) return false;
    const auto trash = vl_path_components(userTrash);
    // The strict size test keeps the Trash folder itself out: only paths with at least one more
    // component lie in it. Case always counts here, whatever the volume.
    return trash.size() < parts.size() && leads(trash, parts, true);
}

std::vector<std::string> VLSearchRules::swapFilesOf(const std::string& text)
{
    std::vector<std::string> files;
    std::istringstream lines(text);
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (header) {
            header = false;
            continue;
        }
        // The name is the first field; the kernel writes blanks, tabs,
        // line breaks and backslashes in it as octal escapes.
        const std::size_t end = line.find_first_of(" \t");
        // With no blank or tab on the line, end is npos and the whole line is taken as the name.
        const std::string field = line.substr(0, end);
        if (field.empty()) continue;
        std::string name;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size() &&
                std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
                std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
                std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
                // The three digits are read as octal: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a
                // space. The index then moves on by 3 and the loop adds the fourth step, past the
                // whole escape.
                name += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
                i += 3;
            } else {
                name += field[i];
            }
        }
        files.push_back(name);
    }
    return files;
}

VLSearchRules VLSearchRules::forRoot(const std::string& root, unsigned options, const VLSearchRuleSources& sources)
{
    VLSearchRules rules;
    for (const auto& name : vl_volume_root_names()) rules.ignored_.insert(name);
    if (options & vl_search_skip_system)
        for (const auto& name : vl_system_root_names()) rules.ignored_.insert(name);

    std::ifstream swaps(sources.swaps);
    if (swaps) {
        std::stringstream text;
        text << swaps.rdbuf();
        for (const auto& file : swapFilesOf(text.str())) {
            struct stat st {};
            // Swap files are kept by device and inode, so one is recognised by whatever path the
            // walk reaches it. An entry that cannot be examined is left out.
            if (::lstat(file.c_str(), &st) == 0)
                rules.swaps_.insert({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
        }
    }

    // A list that is given replaces the defaults even when it has no entries, so a caller can
    // switch this rule off; only an absent one falls back to the user and shared folders.
    if (sources.supportFolders) {
        rules.supportFolders_ = *sources.supportFolders;
    } else {
        for (const std::string& base : {userDataFolder(), sharedDataFolder()})
            if (!base.empty()) rules.supportFolders_.push_back(withoutTrailingSlash(base) + "/Velmora");
    }
    for (auto& folder : rules.supportFolders_) folder = withoutTrailingSlash(folder);

    if (sources.userTrash) {
        rules.userTrash_ = withoutTrailingSlash(*sources.userTrash);
    } else if (const std::string data = userDataFolder(); !data.empty()) {
        rules.userTrash_ = withoutTrailingSlash(data) + "/Trash";
    }

    // If the table cannot be read or the root is not located, the volume root stays "/" and access
    // times count as kept.
    std::error_code ec;
    const auto table = volumes::mount_table::read(sources.mountinfo, ec);
    if (!ec) {
        if (auto at = table.locate(root, ec)) {
            rules.volumeRoot_ = at->mount.mount_point;
            // Commas at both ends let the first and last option match as whole words too:
            // "rw,noatime" becomes ",rw,noatime,".
            const std::string mountOptions = "," + at->mount.mount_options + ",";
            rules.noAtime_ = mountOptions.find(",noatime,") != std::string::npos;
        }
    }
    return rules;
}

bool VLSearchRules::ignoredBelowVolumeRoot(std::string_view name) const
{
    // The set's transparent std::less<> lets a string_view be looked up without building a string.
    // Names compare byte by byte, so "library" does not match "Library".
    return ignored_.find(name) != ignored_.end();
}

bool VLSearchRules::isSwapFile(std::uint64_t device, std::uint64_t inode) const
{
    return !swaps_.empty() && swaps_.count({device, inode}) != 0;
}

bool VLSearchRules::isSupportFolder(const std::string& path, bool caseSensitive) const
{
    // Only the folder itself matches, not what lies below it, and the path must come without a
    // trailing slash.
    for (const auto& folder : supportFolders_)
        if (vl_names_equal(folder, path, caseSensitive)) return true;
    return false;
}

bool VLSearchRules::isSystemFolder(const std::string& path, bool caseSensitive) const
{
    const auto parts = vl_path_components(path);
    // Inside a version-control folder: any folder below one of them.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        for (const auto& name : vl_version_control_names())
            if (vl_names_equal(parts[i], name, caseSensitive)) return true;

    // For a volume at /media/disk, the folder /media/disk/etc/ssl leaves "etc", "ssl" in onVolume
    // and so matches /etc. A path outside the volume leaves onVolume empty, which no system folder
    // can lead.
    const auto rootParts = vl_path_components(volumeRoot_);
    std::vector<std::string_view> onVolume;
    if (leads(rootParts, parts, true)) onVolume.assign(parts.begin() + static_cast<std::ptrdiff_t>(rootParts.size()),
                                                      parts.end());
    for (const auto& system : vl_system_folder_paths()) {
        const auto systemParts = vl_path_components(system);
        if (leads(systemParts, parts, caseSensitive)) return true;
        // With the volume root at "/", onVolume equals parts and this test would only repeat the
        // one before it.
        if (!rootParts.empty() && leads(systemParts, onVolume, caseSensitive)) return true;
    }
    return false;
}
