#include "platform/volumes/mount_table.h"
#include "platform/volumes/libmount_entries.h"
#include "platform/volumes/real_path.h"
#include "platform/foundation/errno_code.h"

#include <libmount/libmount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>

namespace volumes {
namespace {

using ns::errno_code;

struct table_deleter {
    void operator()(libmnt_table* t) const noexcept { mnt_unref_table(t); }
};
struct iter_deleter {
    void operator()(libmnt_iter* i) const noexcept { mnt_free_iter(i); }
};

// A line that does not parse is left out; the rest of the file still counts
// (a value > 0 tells libmount to skip the line and go on).
int skip_bad_line(libmnt_table*, const char*, int) { return 1; }

std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

using detail::real_path;

// The absolute path of the item named by `p`: the folders resolved, the
// last element kept when it is a symbolic link. Empty with errno on failure.
std::string resolve_item_path(const std::string& p, bool is_link) {
    if (!is_link)
        return real_path(p);
    std::string text = p;
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const auto slash = text.rfind('/');
    std::string folder;
    std::string name;
    if (slash == std::string::npos) {
        folder = ".";
        name = text;
    } else {
        folder = slash == 0 ? std::string("/") : text.substr(0, slash);
        name = text.substr(slash + 1);
    }
    std::string resolved = real_path(folder);
    if (resolved.empty())
        return {};
    if (resolved.back() != '/')
        resolved += '/';
    return resolved + name;
}

}  // namespace

bool path_has_prefix(const std::string& path, const std::string& prefix) noexcept {
    if (prefix.empty() || path.empty())
        return false;
    if (prefix == "/")
        return path.front() == '/';
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix.back() == '/';
}

namespace detail {

void each_entry(const std::string& file, int (*parse)(libmnt_table*, const char*), std::error_code& ec,
                const std::function<void(libmnt_fs*)>& entry) {
    ec.clear();
    std::unique_ptr<libmnt_table, table_deleter> table(mnt_new_table());
    if (!table) {
        ec = errno_code(ENOMEM);
        return;
    }
    mnt_table_set_parser_errcb(table.get(), skip_bad_line);
    // libmount answers a negative errno; reading a file it cannot open
    // leaves the cause in errno as well.
    errno = 0;
    const int rc = parse(table.get(), file.c_str());
    if (rc != 0) {
        const int e = rc < 0 ? -rc : (errno ? errno : EINVAL);
        ec = errno_code(e);
        return;
    }
    std::unique_ptr<libmnt_iter, iter_deleter> it(mnt_new_iter(MNT_ITER_FORWARD));
    if (!it) {
        ec = errno_code(ENOMEM);
        return;
    }
    libmnt_fs* fs = nullptr;
    while (mnt_table_next_fs(table.get(), it.get(), &fs) == 0)
        entry(fs);
}

}  // namespace detail

using detail::each_entry;

mount_table mount_table::read(const std::string& mountinfo, std::error_code& ec) {
    std::vector<mount_record> records;
    each_entry(mountinfo, mnt_table_parse_file, ec, [&](libmnt_fs* fs) {
        mount_record r;
        r.id = mnt_fs_get_id(fs);
        r.parent_id = mnt_fs_get_parent_id(fs);
        const dev_t devno = mnt_fs_get_devno(fs);
        r.major = ::major(devno);
        r.minor = ::minor(devno);
        r.root = text_or_empty(mnt_fs_get_root(fs));
        r.mount_point = text_or_empty(mnt_fs_get_target(fs));
        r.fs_type = text_or_empty(mnt_fs_get_fstype(fs));
        r.source = text_or_empty(mnt_fs_get_source(fs));
        r.fs_options = text_or_empty(mnt_fs_get_fs_options(fs));
        r.mount_options = text_or_empty(mnt_fs_get_vfs_options(fs));
        // A record without a place to be found at serves no lookup.
        if (r.mount_point.empty() || r.mount_point.front() != '/')
            return;
        records.push_back(std::move(r));
    });
    if (ec)
        return {};
    return mount_table(std::move(records));
}

std::vector<swap_record> read_swaps(const std::string& swaps, std::error_code& ec) {
    std::vector<swap_record> out;
    each_entry(swaps, mnt_table_parse_swaps, ec, [&](libmnt_fs* fs) {
        swap_record r;
        r.source = text_or_empty(mnt_fs_get_source(fs));
        r.file = text_or_empty(mnt_fs_get_swaptype(fs)) == "file";
        if (!r.source.empty())
            out.push_back(std::move(r));
    });
    if (ec)
        return {};
    return out;
}

std::vector<mount_record> mount_table::whole_volume_mounts(unsigned major, unsigned minor) const {
    std::vector<mount_record> out;
    for (const auto& record : records_)
        if (record.whole_volume() && record.major == major && record.minor == minor)
            out.push_back(record);
    return out;
}

std::optional<mount_location> mount_table::locate(const std::string& path, std::error_code& ec) const {
    ec.clear();
    if (path.empty()) {
        ec = errno_code(EINVAL);
        return std::nullopt;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ec = errno_code(errno);
        return std::nullopt;
    }
    std::string resolved = resolve_item_path(path, S_ISLNK(st.st_mode));
    if (resolved.empty()) {
        ec = errno_code(errno ? errno : ENOENT);
        return std::nullopt;
    }
    const unsigned dev_major = ::major(st.st_dev);
    const unsigned dev_minor = ::minor(st.st_dev);

    // Later records win ties: they were mounted on top of the earlier ones.
    const mount_record* best = nullptr;
    for (const auto& r : records_) {
        if (r.major != dev_major || r.minor != dev_minor || !path_has_prefix(resolved, r.mount_point))
            continue;
        if (!best || r.mount_point.size() >= best->mount_point.size())
            best = &r;
    }
    if (!best) {
        for (const auto& r : records_) {
            if (!path_has_prefix(resolved, r.mount_point))
                continue;
            if (!best || r.mount_point.size() >= best->mount_point.size())
                best = &r;
        }
    }
    if (!best) {
        ec = errno_code(ENOENT);
        return std::nullopt;
    }
    return mount_location{*best, std::move(resolved)};
}

}  // namespace volumes
