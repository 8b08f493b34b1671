#include "clone/backup/run/volume_role.h"

#include "clone/backup/trace_record.h"
#include "media/fs_types.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/value.h"
#include "platform/volumes/volume_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <optional>
#include <sstream>

namespace KT {

namespace apfs {

namespace {

// Object types and layout of the container format.
constexpr std::uint32_t type_mask = 0x0000ffff;
constexpr std::uint32_t type_nx_superblock = 0x01;
constexpr std::uint32_t type_btree = 0x02;
constexpr std::uint32_t type_btree_node = 0x03;
constexpr std::uint32_t type_omap = 0x0b;
constexpr std::uint32_t type_fs = 0x0d;
constexpr char nx_magic[] = "NXSB";
constexpr char fs_magic[] = "APSB";
constexpr std::size_t max_volumes = 100;
constexpr std::uint64_t checkpoint_tree_bit = 1ull << 63;
constexpr std::uint16_t node_root = 1;
constexpr std::uint16_t node_leaf = 2;
constexpr std::uint16_t node_fixed = 4;
constexpr std::size_t node_header = 56;
constexpr std::size_t tree_info = 40;
constexpr std::uint32_t omap_deleted = 1;
constexpr std::size_t role_offset = 964;
constexpr int max_depth = 16;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

struct object {
    std::vector<std::uint8_t> bytes;
    std::uint64_t xid() const { return le64(bytes.data() + 16); }
    std::uint32_t type() const { return le32(bytes.data() + 24) & type_mask; }
};

class container {
public:
    container(int fd, std::uint32_t block_size) : fd_(fd), block_size_(block_size) {}

    // The block at `address` when it is a sound object of type `type`.
    std::optional<object> read(std::uint64_t address, std::uint32_t type, std::error_code& ec) const
    {
        object o;
        o.bytes.resize(block_size_);
        if (address > UINT64_MAX / block_size_ || !read_at(address * block_size_, o.bytes, ec))
            return fail(ec);
        if (object_checksum(o.bytes.data(), o.bytes.size()) != le64(o.bytes.data()) || o.type() != type)
            return fail(ec);
        return o;
    }

    bool read_at(std::uint64_t offset, std::vector<std::uint8_t>& into, std::error_code& ec) const
    {
        const ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
        if (n < 0) {
            ec.assign(errno, std::generic_category());
            return false;
        }
        if (static_cast<std::size_t>(n) != into.size()) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        return true;
    }

    // The physical address of the virtual object `oid` as of transaction
    // `xid`, from the object map whose tree root is at `root`.
    std::optional<std::uint64_t> lookup(std::uint64_t root, std::uint64_t oid, std::uint64_t xid,
                                        std::error_code& ec) const
    {
        std::uint64_t at = root;
        for (int depth = 0; depth < max_depth; ++depth) {
            auto node = read(at, depth == 0 ? type_btree : type_btree_node, ec);
            if (!node)
                return std::nullopt;
            const std::uint8_t* b = node->bytes.data();
            const std::uint16_t flags = le16(b + 32);
            const std::uint32_t keys = le32(b + 36);
            const std::size_t toc = node_header + le16(b + 40);
            const std::size_t key_area = toc + le16(b + 42);
            const std::size_t value_end = block_size_ - ((flags & node_root) ? tree_info : 0);
            const bool leaf = flags & node_leaf;
            if (!(flags & node_fixed) || key_area > value_end || toc + std::size_t{4} * keys > key_area)
                return fail(ec);
            // The last entry whose (oid, xid) key is not above the one sought.
            std::optional<std::size_t> found;
            for (std::uint32_t i = 0; i < keys; ++i) {
                const std::size_t k = key_area + le16(b + toc + 4 * i);
                if (k + 16 > value_end)
                    return fail(ec);
                const std::uint64_t koid = le64(b + k);
                const std::uint64_t kxid = le64(b + k + 8);
                if (koid > oid || (koid == oid && kxid > xid))
                    break;
                found = i;
            }
            if (!found)
                return not_found(ec);
            const std::size_t k = key_area + le16(b + toc + 4 * *found);
            const std::size_t v = le16(b + toc + 4 * *found + 2);
            const std::size_t value_size = leaf ? 16 : 8;
            if (v > value_end || value_end - v < key_area || value_end - v + value_size > value_end)
                return fail(ec);
            const std::uint8_t* value = b + value_end - v;
            if (!leaf) {
                at = le64(value);
                continue;
            }
            if (le64(b + k) != oid || (le32(value) & omap_deleted))
                return not_found(ec);
            return le64(value + 8);
        }
        return fail(ec);
    }

    static std::nullopt_t fail(std::error_code& ec)
    {
        if (!ec)
            ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    static std::nullopt_t not_found(std::error_code& ec)
    {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }

private:
    int fd_;
    std::uint32_t block_size_;
};

bool is_superblock(const object& o)
{
    return o.type() == type_nx_superblock && std::memcmp(o.bytes.data() + 32, nx_magic, 4) == 0;
}

}  // namespace

std::uint64_t object_checksum(const std::uint8_t* object, std::size_t size)
{
    constexpr std::uint64_t mod = 0xffffffff;
    std::uint64_t sum1 = 0;
    std::uint64_t sum2 = 0;
    for (std::size_t i = 8; i + 4 <= size; i += 4) {
        sum1 = (sum1 + le32(object + i)) % mod;
        sum2 = (sum2 + sum1) % mod;
    }
    const std::uint64_t c1 = mod - ((sum1 + sum2) % mod);
    const std::uint64_t c2 = mod - ((sum1 + c1) % mod);
    return c2 << 32 | c1;
}

std::uint16_t volume_role_field(const std::string& device, unsigned index, std::error_code& ec)
{
    ec.clear();
    if (index >= max_volumes) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return 0;
    }
    const ns::FileDescriptor fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        ec.assign(errno, std::generic_category());
        return 0;
    }
    // Block 0 holds a copy of the container superblock, which gives the
    // block size and where the checkpoints are.
    std::vector<std::uint8_t> head(4096);
    if (!container(fd.get(), 4096).read_at(0, head, ec))
        return 0;
    const std::uint32_t block_size = le32(head.data() + 36);
    if (std::memcmp(head.data() + 32, nx_magic, 4) != 0 || block_size < 4096 || block_size > 65536 ||
        (block_size & (block_size - 1)) != 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return 0;
    }
    const container nx(fd.get(), block_size);
    auto super = nx.read(0, type_nx_superblock, ec);
    if (!super || !is_superblock(*super))
        return container::fail(ec), 0;
    // The latest sound superblock of the checkpoint area is the current
    // state; block 0 may be older.
    const std::uint64_t desc_base = le64(super->bytes.data() + 112);
    const std::uint32_t desc_blocks = le32(super->bytes.data() + 104) & 0x7fffffff;
    if (!(desc_base & checkpoint_tree_bit)) {
        for (std::uint32_t i = 0; i < desc_blocks; ++i) {
            std::error_code ignored;
            auto candidate = nx.read(desc_base + i, type_nx_superblock, ignored);
            if (candidate && is_superblock(*candidate) && candidate->xid() > super->xid())
                super = std::move(candidate);
        }
    }
    const std::uint8_t* s = super->bytes.data();
    if (index >= std::min<std::uint32_t>(le32(s + 180), max_volumes) || le64(s + 184 + 8 * index) == 0) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return 0;
    }
    auto omap = nx.read(le64(s + 160), type_omap, ec);
    if (!omap)
        return 0;
    const auto address = nx.lookup(le64(omap->bytes.data() + 48), le64(s + 184 + 8 * index), super->xid(), ec);
    if (!address)
        return 0;
    auto volume = nx.read(*address, type_fs, ec);
    if (!volume)
        return 0;
    if (std::memcmp(volume->bytes.data() + 32, fs_magic, 4) != 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return 0;
    }
    return le16(volume->bytes.data() + role_offset);
}

std::vector<std::string> role_names(std::uint16_t field)
{
    // The low six bits are flags of the first roles; the bits above them
    // number the later ones.
    static constexpr const char* flags[] = {"System", "User", "Recovery", "VM", "PreBoot", "Installer"};
    static constexpr const char* numbered[] = {nullptr,    "Data",   "Baseband", "Update", "xART",
                                               "Hardware", "Backup", nullptr,    nullptr,  "Enterprise",
                                               nullptr,    "Prelogin"};
    std::vector<std::string> names;
    for (unsigned bit = 0; bit < 6; ++bit)
        if (field & (1u << bit))
            names.emplace_back(flags[bit]);
    const unsigned number = field >> 6;
    if (number != 0) {
        if (number < std::size(numbered) && numbered[number]) {
            names.emplace_back(numbered[number]);
        } else {
            char text[32];
            std::snprintf(text, sizeof text, "Role 0x%x", number << 6);
            names.emplace_back(text);
        }
    }
    return names;
}

}  // namespace apfs

namespace {

// The volume index a mount's options name ("vol=N"); 0 when none does.
unsigned volume_index(const std::string& options)
{
    std::istringstream in(options);
    std::string option;
    while (std::getline(in, option, ','))
        if (option.rfind("vol=", 0) == 0) {
            try {
                return static_cast<unsigned>(std::stoul(option.substr(4)));
            } catch (const std::exception&) {
                return 0;
            }
        }
    return 0;
}

}  // namespace

std::uint32_t volume_apfs_role(const kestrune::filesystem::v1::path& path)
{
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) {
        backup::trace_record(backup::general_channel, 2, "failed to statfs '%s': %d", path.c_str(), errno);
        return 0;
    }
    std::error_code ec;
    const auto table = volumes::read_mount_table(ec);
    const auto at = table.locate(path.c_str(), ec);
    if (!at)
        return 0;
    const std::string device = kestrune::filesystem::v1::path(at->mount.source).filename().c_str();
    if (device.empty())
        return 0;
    // Only APFS volumes have roles; every other file system has none.
    if (at->mount.fs_type != "apfs")
        return 0;
    const std::uint16_t field =
        apfs::volume_role_field(at->mount.source, volume_index(at->mount.fs_options), ec);
    if (ec) {
        backup::trace_record(backup::general_channel, 2, "failed to get IOService for '%s' using device '%s'",
                             path.c_str(), device.c_str());
        return 0;
    }
    ns::Array roles;
    for (const auto& name : apfs::role_names(field))
        roles.push_back(ns::Value(name));
    return KTMediaAPFSRolesFromArray(roles);
}

}  // namespace KT
