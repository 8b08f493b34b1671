#include "platform/volumes/mount_visibility.h"

#include <fstream>
#include <sstream>

#include "platform/volumes/libmount_entries.h"
#include "platform/volumes/volume_sources.h"

namespace volumes {

namespace {

bool names(const char* options, const char* option)
{
    return options && mnt_optstr_get_option(options, option, nullptr, nullptr) == 0;
}

// libmount's escapes in its table files: \ooo for a byte (a space is \040).
std::string unmangled(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Whether a utab entry (lines of KEY=value fields: SRC, TARGET, ROOT,
// OPTS, ...) at the mount point carries the option.
bool utab_entry_names(const std::string& file, const std::string& mount_point, const char* option)
{
    if (file.empty()) return false;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string target, options;
        for (std::string field; fields >> field;) {
            if (field.rfind("TARGET=", 0) == 0) target = unmangled(field.substr(7));
            if (field.rfind("OPTS=", 0) == 0) options = unmangled(field.substr(5));
        }
        if (target == mount_point && names(options.c_str(), option)) return true;
    }
    return false;
}

// Whether an fstab entry at the mount point carries the option.
bool fstab_entry_names(const std::string& file, const std::string& mount_point, const char* option)
{
    if (file.empty()) return false;
    bool found = false;
    std::error_code ec;  // a file that cannot be read says nothing
    detail::each_entry(file, mnt_table_parse_fstab, ec, [&](libmnt_fs* fs) {
        const char* target = mnt_fs_get_target(fs);
        if (found || !target || mount_point != target) return;
        found = names(mnt_fs_get_options(fs), option);
    });
    return found;
}

bool udev_ignores(const std::string& folder, unsigned major, unsigned minor)
{
    if (folder.empty() || major == 0) return false;  // no block device
    std::ifstream in(folder + "/b" + std::to_string(major) + ":" + std::to_string(minor));
    for (std::string line; std::getline(in, line);)
        if (line == "E:UDISKS_IGNORE=1") return true;
    return false;
}

}  // namespace

bool options_name(const std::string& options, const char* option) { return names(options.c_str(), option); }

bool hidden_from_user(const mount_record& mount, const mount_visibility_sources& sources)
{
    if (options_name(mount.mount_options, hide_mount_option) || options_name(mount.fs_options, hide_mount_option))
        return true;
    if (utab_entry_names(sources.utab, mount.mount_point, hide_mount_option)) return true;
    if (fstab_entry_names(sources.fstab, mount.mount_point, hide_mount_option)) return true;
    return udev_ignores(sources.udev_data, mount.major, mount.minor);
}

bool mount_point_hidden_from_user(const std::string& mount_point, const mount_visibility_sources& sources)
{
    std::error_code ec;
    const mount_table table = read_mount_table(ec);
    const mount_record* last = nullptr;
    for (const auto& record : table.records())
        if (record.mount_point == mount_point) last = &record;
    return last && hidden_from_user(*last, sources);
}

}  // namespace volumes
