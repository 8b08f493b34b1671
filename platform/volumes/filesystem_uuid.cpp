#include "platform/volumes/filesystem_uuid.h"
#include "platform/volumes/real_path.h"
#include "platform/foundation/errno_code.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace volumes {
namespace {

using ns::errno_code;

using detail::real_path;

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// udev writes bytes that cannot stand in a file name as "\xHH".
std::string unescape_link_name(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            const int hi = hex_value(name[i + 2]);
            const int lo = hex_value(name[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        out += name[i];
    }
    return out;
}

std::string linked_uuid(const std::string& folder, const std::string& device) {
    const std::string target = real_path(device);
    if (target.empty())
        return {};
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return {};
    std::string found;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (real_path(folder + "/" + name) == target) {
            found = unescape_link_name(name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool has_option(const std::string& options, const std::string& wanted) {
    std::size_t start = 0;
    while (start <= options.size()) {
        const std::size_t comma = options.find(',', start);
        const std::size_t end = comma == std::string::npos ? options.size() : comma;
        if (options.compare(start, end - start, wanted) == 0)
            return true;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return false;
}

// A FUSE source that only its unprivileged user vouches for.
bool untrusted_source(const mount_record& mount) {
    const bool fuse = mount.fs_type == "fuse" || mount.fs_type.rfind("fuse.", 0) == 0;
    return fuse && !has_option(mount.fs_options, "user_id=0");
}

// The device or image file to probe for a mount: its source when that is
// one, else the block device of its device number.
std::string probe_target(const mount_record& mount) {
    if (untrusted_source(mount))
        return {};
    if (!mount.source.empty() && mount.source.front() == '/') {
        struct stat st {};
        if (::stat(mount.source.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode)))
            return mount.source;
    }
    // Major 0 is the kernel's anonymous devices (tmpfs, proc, overlay,
    // network and FUSE file systems): nothing to probe.
    if (mount.major == 0)
        return {};
    std::string out;
    if (char* name = blkid_devno_to_devname(makedev(mount.major, mount.minor))) {
        out = name;
        std::free(name);
    }
    return out;
}

class blkid_source final : public uuid_source {
public:
    explicit blkid_source(std::string folder) : folder_(std::move(folder)) {}

    std::string filesystem_uuid(const mount_record& mount, std::error_code& ec) override {
        ec.clear();
        const std::string device = probe_target(mount);
        if (device.empty())
            return {};
        std::string uuid = probe_filesystem_uuid(device, ec);
        if (!ec)
            return uuid;
        if (!folder_.empty()) {
            std::string linked = linked_uuid(folder_, device);
            if (!linked.empty()) {
                ec.clear();
                return volume_uuid_text(linked);
            }
        }
        return {};
    }

private:
    std::string folder_;
};

struct probe_deleter {
    void operator()(blkid_struct_probe* p) const noexcept { blkid_free_probe(p); }
};

}  // namespace

uuid_source::~uuid_source() = default;

std::shared_ptr<uuid_source> make_blkid_uuid_source(std::string by_uuid_folder) {
    return std::make_shared<blkid_source>(std::move(by_uuid_folder));
}

std::string probe_filesystem_uuid(const std::string& device, std::error_code& ec) {
    ec.clear();
    errno = 0;
    std::unique_ptr<blkid_struct_probe, probe_deleter> probe(blkid_new_probe_from_filename(device.c_str()));
    if (!probe) {
        ec = errno_code(errno ? errno : EIO);
        return {};
    }
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    blkid_probe_enable_partitions(probe.get(), 0);
    errno = 0;
    // 0: found; 1: nothing recognised; -2: two file systems claim the
    // device (no UUID can be trusted then); -1: a read failed.
    const int rc = blkid_do_safeprobe(probe.get());
    if (rc == -1) {
        ec = errno_code(errno ? errno : EIO);
        return {};
    }
    if (rc != 0)
        return {};
    const char* value = nullptr;
    std::size_t length = 0;
    if (blkid_probe_lookup_value(probe.get(), "UUID", &value, &length) != 0 || !value)
        return {};
    return volume_uuid_text(std::string_view(value, ::strnlen(value, length)));
}

std::string linked_filesystem_uuid(const std::string& by_uuid_folder, const std::string& device) {
    return linked_uuid(by_uuid_folder, device);
}

std::string volume_uuid_text(std::string_view id) {
    std::string out(id);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace volumes
