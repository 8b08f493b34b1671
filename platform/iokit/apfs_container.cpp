/*
 * Walks an APFS container from block 0 to its volume superblocks and keeps nothing between calls.
 * read_container takes the block size from the first 4096 bytes, checks it against the device and
 * builds a reader that refuses blocks outside the container. It then settles on the superblock
 * with the highest transaction number, loads the object map at the first slot in use and resolves
 * each volume's number through lookup. That transaction number limits which versions lookup and
 * the volume checks accept, so the superblock must be chosen before a volume is read. A failure
 * outside the checkpoint search returns an empty container with ec set.
 */
#include "platform/iokit/apfs_container.h"

#include "platform/foundation/file_descriptor.h"
#include "platform/iokit/uuid_text.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <cstring>
#include <iterator>
#include <optional>

namespace iokit::apfs {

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
constexpr std::uint32_t max_volumes = 100;
// A checkpoint descriptor area is a few blocks to a few thousand; one
// claiming more is not searched block by block.
constexpr std::uint32_t max_checkpoint_blocks = 1u << 16;
constexpr std::uint32_t checkpoint_tree_bit = 1u << 31;
constexpr std::uint16_t node_root = 1;
constexpr std::uint16_t node_leaf = 2;
constexpr std::uint16_t node_fixed = 4;
constexpr std::size_t node_header = 56;
constexpr std::size_t tree_info = 40;
constexpr std::size_t omap_key_size = 16;
constexpr std::uint32_t omap_deleted = 1;
constexpr int max_depth = 16;

// Container superblock fields.
constexpr std::size_t nx_block_size = 36;
constexpr std::size_t nx_block_count = 40;
constexpr std::size_t nx_uuid = 72;
constexpr std::size_t nx_xp_desc_blocks = 104;
constexpr std::size_t nx_xp_desc_base = 112;
constexpr std::size_t nx_omap_oid = 160;
constexpr std::size_t nx_max_file_systems = 180;
constexpr std::size_t nx_fs_oid = 184;

// Volume superblock fields.
constexpr std::size_t fs_uuid = 240;
constexpr std::size_t fs_volname = 704;
constexpr std::size_t fs_volname_size = 256;
constexpr std::size_t fs_role = 964;
constexpr std::size_t fs_group = 1008;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Widening the high half before the shift keeps it unsigned; as an int, a half of 0x8000 would be
// shifted into the sign bit.
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }


// Keeps an error that is already set, so a failed check can end here whatever came before: a read
// that failed with EIO stays EIO, and only a check with no system error behind it becomes EINVAL.
void invalid(std::error_code& ec)
{
    if (!ec)
        ec = std::make_error_code(std::errc::invalid_argument);
}

// One block with the fields of its common header. The accessors do not check bounds; they rely on
// blocks of at least 4096 bytes, which cover the highest fixed offset used here, fs_group at 1008.
struct object {
    std::vector<std::uint8_t> bytes;
    const std::uint8_t* at(std::size_t offset) const { return bytes.data() + offset; }
    std::uint64_t oid() const { return le64(at(8)); }
    std::uint64_t xid() const { return le64(at(16)); }
    // The upper half of the word is dropped before comparing, so 0x40000002 still counts as
    // type_btree.
    std::uint32_t type() const { return le32(at(24)) & type_mask; }
};

// Borrows fd and never closes it; pread also leaves the descriptor's file position alone. The size
// and count must be validated beforehand, because read multiplies an address by the block size
// without an overflow test of its own.
class reader {
public:
    reader(int fd, std::uint32_t block_size, std::uint64_t block_count)
        : fd_(fd), block_size_(block_size), block_count_(block_count)
    {
    }

    bool read_at(std::uint64_t offset, std::vector<std::uint8_t>& into, std::error_code& ec) const
    {
        std::size_t done = 0;
        while (done < into.size()) {
            // A pread may return fewer bytes than asked for, so each round requests the remainder
            // at offset + done until the buffer is full.
            const ssize_t n = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ec.assign(errno, std::generic_category());
                return false;
            }
            if (n == 0) {  // the container is larger than its device
                invalid(ec);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The block at `address` when it lies in the container and is a sound
    // object of type `type`.
    std::optional<object> read(std::uint64_t address, std::uint32_t type, std::error_code& ec) const
    {
        if (address >= block_count_) {
            invalid(ec);
            return std::nullopt;
        }
        object o;
        o.bytes.resize(block_size_);
        if (!read_at(address * block_size_, o.bytes, ec))
            return std::nullopt;
        if (object_checksum(o.bytes.data(), o.bytes.size()) != le64(o.at(0)) || o.type() != type) {
            invalid(ec);
            return std::nullopt;
        }
        return o;
    }

    // The physical address of the virtual object `oid` as of transaction
    // `xid`, from the object map whose tree root is at `root`; none with
    // ENOENT when the map does not hold it.
    std::optional<std::uint64_t> lookup(std::uint64_t root, std::uint64_t oid, std::uint64_t xid,
                                        std::error_code& ec) const
    {
        std::uint64_t at = root;
        // The depth limit guarantees an end: a non-root node whose child address is its own would
        // pass the checks below and be read forever.
        for (int depth = 0; depth < max_depth; ++depth) {
            auto node = read(at, depth == 0 ? type_btree : type_btree_node, ec);
            if (!node)
                return std::nullopt;
            const std::uint8_t* b = node->at(0);
            const std::uint16_t flags = le16(b + 32);
            const std::uint32_t keys = le32(b + 36);
            const bool leaf = flags & node_leaf;
            const std::size_t value_size = leaf ? 16 : 8;
            // The table of contents starts at its own offset after the header, and the keys start
            // where it ends. With offset 0 and length 448, toc is 56, key_area is 504 and at most
            // 112 four-byte entries fit.
            const std::size_t toc = node_header + le16(b + 40);
            const std::size_t key_area = toc + le16(b + 42);
            // Only the root ends with tree_info, so in a 4096-byte block the values end at 4056 in
            // the root and at 4096 in the nodes below.
            const std::size_t value_end = block_size_ - ((flags & node_root) ? tree_info : 0);
            // A root node is the tree's first node and only the first;
            // every table entry fits before the keys.
            if (!(flags & node_fixed) || ((flags & node_root) != 0) != (depth == 0) || key_area > value_end ||
                keys > (key_area - toc) / 4) {
                invalid(ec);
                return std::nullopt;
            }
            // The last entry whose (oid, xid) key is not above the one sought.
            std::optional<std::uint32_t> found;
            // Keys are sorted by oid, then xid, so the scan stops at the first one above the
            // target. Among (5,10), (5,20) and (7,3), a search for oid 5 at xid 15 keeps (5,10),
            // the newest version no later than that transaction.
            for (std::uint32_t i = 0; i < keys; ++i) {
                const std::size_t k = key_area + le16(b + toc + 4 * std::size_t{i});
                if (k > value_end || value_end - k < omap_key_size) {
                    invalid(ec);
                    return std::nullopt;
                }
                const std::uint64_t koid = le64(b + k);
                const std::uint64_t kxid = le64(b + k + 8);
                if (koid > oid || (koid == oid && kxid > xid))
                    break;
                found = i;
            }
            if (!found) {
                ec = std::make_error_code(std::errc::no_such_file_or_directory);
                return std::nullopt;
            }
            const std::size_t entry = toc + 4 * std::size_t{*found};
            const std::size_t k = key_area + le16(b + entry);
            // Value offsets count backwards from value_end: 16 in a 4096-byte root puts the value
            // at 4040. An offset smaller than value_size would make the value run past value_end.
            const std::size_t v = le16(b + entry + 2);
            // The value lies between the keys and the end of the values.
            if (v > value_end - key_area || v < value_size) {
                invalid(ec);
                return std::nullopt;
            }
            const std::uint8_t* value = b + value_end - v;
            if (!leaf) {
                at = le64(value);
                continue;
            }
            // The nearest lower key can belong to another object: seeking oid 6 among keys for 5
            // and 7 lands on 5. In a leaf that means the object is absent, just as a deleted mark
            // does.
            if (le64(b + k) != oid || (le32(value) & omap_deleted)) {
                ec = std::make_error_code(std::errc::no_such_file_or_directory);
                return std::nullopt;
            }
            // The mapped object must span exactly one block, since the caller fetches it with a
            // single read of that size.
            if (le32(value + 4) != block_size_) {
                invalid(ec);
                return std::nullopt;
            }
            return le64(value + 8);
        }
        invalid(ec);
        return std::nullopt;
    }

private:
    int fd_;
    std::uint32_t block_size_;
    std::uint64_t block_count_;
};

// Ties a superblock to the geometry the reader was built with. One that gave another size or count
// would have its addresses checked against the wrong limits.
bool is_superblock(const object& o, std::uint32_t block_size, std::uint64_t block_count)
{
    return o.type() == type_nx_superblock && std::memcmp(o.at(32), nx_magic, 4) == 0 &&
           le32(o.at(nx_block_size)) == block_size && le64(o.at(nx_block_count)) == block_count;
}

}  // namespace

// Both sums are reduced at each step, so they stay below 2^32 and cannot overflow. An all-zero
// block yields all ones, because c1 and c2 both come out as 0xffffffff; its stored zero therefore
// does not match, and a blank block is rejected.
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

container read_container(const std::string& device, std::error_code& ec)
{
    ec.clear();
    const ns::FileDescriptor fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    return read_container(fd.get(), ec);
}

container read_container(int fd, std::error_code& ec)
{
    ec.clear();
    // Block 0 holds a copy of the container superblock, which gives the
    // block size and where the checkpoints are.
    std::vector<std::uint8_t> head(4096);
    // The block size is not known yet, but 4096 is the smallest one accepted, so these bytes lie
    // within block 0 whatever the size turns out to be.
    if (!reader(fd, 4096, 1).read_at(0, head, ec))
        return {};
    const std::uint32_t block_size = le32(head.data() + nx_block_size);
    const std::uint64_t block_count = le64(head.data() + nx_block_count);
    // The upper bound on the size also caps each block buffer at 64 KiB, and the bound on the
    // count keeps every later byte offset within 64 bits.
    if (std::memcmp(head.data() + 32, nx_magic, 4) != 0 || block_size < 4096 || block_size > 65536 ||
        (block_size & (block_size - 1)) != 0 || block_count == 0 || block_count > UINT64_MAX / block_size) {
        invalid(ec);
        return {};
    }
    // A container larger than the device that holds it is not this device's:
    // every read past its end would fail, one by one.
    struct stat st {};
    std::uint64_t device_bytes = 0;
    if (::fstat(fd, &st) != 0) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    // fstat reports a size of 0 for a block device, so its length has to come from the ioctl; an
    // image file's comes from st_size.
    if (S_ISBLK(st.st_mode)) {
        if (::ioctl(fd, BLKGETSIZE64, &device_bytes) != 0) {
            ec.assign(errno, std::generic_category());
            return {};
        }
    } else {
        device_bytes = static_cast<std::uint64_t>(st.st_size);
    }
    // Dividing rounds down, so a partial block at the end does not count: 10000 bytes hold two
    // blocks of 4096, and a container claiming three is refused.
    if (block_count > device_bytes / block_size) {
        invalid(ec);
        return {};
    }
    const reader nx(fd, block_size, block_count);
    auto super = nx.read(0, type_nx_superblock, ec);
    if (!super || !is_superblock(*super, block_size, block_count)) {
        invalid(ec);
        return {};
    }
    // The latest sound superblock of the checkpoint area is the current
    // state; block 0 may be older. An area kept as a tree is not searched.
    const std::uint32_t desc_blocks = le32(super->at(nx_xp_desc_blocks));
    if (!(desc_blocks & checkpoint_tree_bit)) {
        const std::uint64_t desc_base = le64(super->at(nx_xp_desc_base));
        // The base is tested before the subtraction, which would otherwise wrap around and let a
        // huge range through.
        if (desc_blocks > max_checkpoint_blocks || desc_base >= block_count || desc_blocks > block_count - desc_base) {
            invalid(ec);
            return {};
        }
        for (std::uint32_t i = 0; i < desc_blocks; ++i) {
            // The area also holds blocks that are not superblocks. Their errors stay out of ec,
            // which would otherwise report a failure alongside a filled container.
            std::error_code ignored;
            auto candidate = nx.read(desc_base + i, type_nx_superblock, ignored);
            // With block 0 at xid 40 and candidates 39, 42 and 41, the result is 42; on a tie the
            // superblock already held stays.
            if (candidate && is_superblock(*candidate, block_size, block_count) && candidate->xid() > super->xid())
                super = std::move(candidate);
        }
    }

    // This limit also keeps the slot array inside the block: 100 entries of 8 bytes from offset
    // 184 end at 984.
    const std::uint32_t slots = le32(super->at(nx_max_file_systems));
    if (slots > max_volumes) {
        invalid(ec);
        return {};
    }
    container out;
    out.uuid = iokit::uuid_text(super->at(nx_uuid));
    out.block_size = block_size;
    out.block_count = block_count;
    std::optional<object> omap;
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        const std::uint64_t oid = le64(super->at(nx_fs_oid + 8 * std::size_t{slot}));
        if (oid == 0)
            continue;
        // The map is read once and shared by the remaining slots; a container with no slot in use
        // never needs it.
        if (!omap && !(omap = nx.read(le64(super->at(nx_omap_oid)), type_omap, ec)))
            return {};
        const auto address = nx.lookup(le64(omap->at(48)), oid, super->xid(), ec);
        if (!address) {
            // ENOENT from here would look to the caller like a device that could not be found.
            if (ec == std::errc::no_such_file_or_directory)
                ec = std::make_error_code(std::errc::invalid_argument);  // listed, but not in the map
            return {};
        }
        auto fs = nx.read(*address, type_fs, ec);
        // The block must name the very object that was looked up and must not be newer than the
        // chosen superblock, which catches a map entry leading to some other volume.
        if (!fs || std::memcmp(fs->at(32), fs_magic, 4) != 0 || fs->oid() != oid || fs->xid() > super->xid()) {
            invalid(ec);
            return {};
        }
        const auto* name = reinterpret_cast<const char*>(fs->at(fs_volname));
        const std::size_t length = ::strnlen(name, fs_volname_size);
        // A field with no terminator is refused, so the longest name accepted is 255 bytes.
        if (length == fs_volname_size) {
            invalid(ec);
            return {};
        }
        out.volumes.push_back(volume{slot, std::string(name, length), iokit::uuid_text(fs->at(fs_uuid)), le16(fs->at(fs_role)),
                                     iokit::uuid_text(fs->at(fs_group))});
    }
    return out;
}

// Both parts can contribute: 0x0041 gives "System" and "Data", since bit 0 is set and 0x0041 >> 6
// is 1. Zero gives an empty list.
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
        // Gaps in the table are handled like numbers past its end: 0x01c0 has number 7, which has
        // no name, and becomes "Role 0x1c0".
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

}  // namespace iokit::apfs
