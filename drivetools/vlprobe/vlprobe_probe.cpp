#include "drivetools/vlprobe/vlprobe_probe.h"

#include "drivetools/vlprobe/vlprobe_buffer.h"
#include "hfsvolume/hfs_volume.h"
#include "platform/crypto/digest.h"
#include "platform/foundation/plist.h"

#include <utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace vlprobe {
namespace {

// --- byte decoding ---------------------------------------------------------------

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32; }
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

std::string uuid_text(const std::uint8_t b[16])
{
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string serial_text(std::uint32_t serial)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    return text;
}

// A text field of at most `length` bytes, ending at the first zero byte;
// none when it is not UTF-8 or holds control characters (it goes into a
// property list and onto a screen).
std::optional<std::string> text_field(const std::uint8_t* p, std::size_t length)
{
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(p, 0, length));
    std::string text(reinterpret_cast<const char*>(p), end != nullptr ? static_cast<std::size_t>(end - p) : length);
    if (!utf8::is_valid(text.begin(), text.end())) return std::nullopt;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    }
    return text;
}

// Reads exactly `length` bytes at `offset`, inside the device.
bool read_exact(const device& dev, std::uint64_t offset, std::uint8_t* buffer, std::size_t length)
{
    if (offset > dev.size || length > dev.size - offset) return false;
    errno = 0;
    return hfs_pread(dev.fd, buffer, length, offset) == static_cast<ssize_t>(length);
}

void set_generated(probe_result* r, const std::uint8_t* head, std::size_t length)
{
    r->identifier = generated_identifier(head, length);
    r->generated_identifier = true;
}

// --- Apple RAID ---------------------------------------------------------------------

bool probe_apple_raid(const device& dev, probe_result* r)
{
    if (dev.size < 4096) return false;
    probe_buffer block(4096);
    if (!block || !read_exact(dev, (dev.size - 4096) & ~std::uint64_t{4095}, block.get(), 4096)) return false;
    static constexpr char kMagic[] = "AppleRAIDHeader";
    if (std::memcmp(block.get(), kMagic, sizeof kMagic - 1) != 0) return false;
    r->fstype = kFSTypeAppleRAID;
    r->identifier = text_field(block.get() + 80, 64);
    if (auto set = text_field(block.get() + 16, 64)) r->extra.set(kProbeRAIDUUIDKey, *set);
    return true;
}

// --- the HFS family --------------------------------------------------------------------

bool valid_hfs_block_size(std::uint32_t b) { return b >= 512 && (b & (b - 1)) == 0; }

// The volume name from the catalog of the HFS+ volume whose header is `h`
// and which starts `volume_start` bytes into the device.
std::optional<std::string> hfs_catalog_name(const device& dev, const hfs_plus_volume_header& h,
                                            std::uint64_t volume_start)
{
    if (!valid_hfs_block_size(h.blockSize.get())) return std::nullopt;
    hfs_volume volume{};
    volume.header = h;
    volume.embed_offset = volume_start;
    volume.device_size = dev.size;
    volume.device_block_size = dev.block_size;
    volume.descriptor = dev.fd;
    volume.block_size = h.blockSize.get();
    volume.total_blocks = h.totalBlocks.get();
    hfs_catalog* reader = nullptr;
    if (hfs_catalog_open(&volume, &reader) != 0) return std::nullopt;
    std::optional<std::string> name;
    if (hfs_catalog_check_header(reader, nullptr) == 0) {
        char buffer[512];
        hfs_catalog_volume_name(reader, buffer, sizeof buffer);
        name = buffer;
    }
    hfs_catalog_free(reader);
    return name;
}

// `block` holds at least 1536 bytes of the volume that starts at
// `volume_start`, its header at 1024. Fills a fresh result on success; an
// HFS wrapper is followed into its embedded volume once.
bool probe_hfs(const device& dev, const std::uint8_t* block, std::uint64_t volume_start, int depth,
               probe_result* out, std::uint32_t* wrapper_block_size)
{
    probe_result r;
    const std::uint8_t* header = block + kHFSVolumeHeaderOffset;
    std::uint16_t signature = be16(header);
    if (signature == kHFSSigWord) {
        hfs_master_directory_block mdb;
        std::memcpy(&mdb, header, sizeof mdb);
        if (mdb.drEmbedSigWord.get() != 0) {
            if (depth > 0) return false;  // a wrapper inside a wrapper is no volume
            std::uint64_t offset = std::uint64_t{mdb.drAlBlSt.get()} * 512 +
                                   std::uint64_t{mdb.drEmbedExtent.startBlock.get()} * mdb.drAlBlkSiz.get();
            probe_buffer embedded(4096);
            if (!embedded || !read_exact(dev, volume_start + offset, embedded.get(), 4096)) return false;
            if (!probe_hfs(dev, embedded.get(), volume_start + offset, depth + 1, &r, nullptr)) return false;
            r.embedded = r.fstype != kFSTypeHFS;
            r.embed_offset = volume_start + offset;
            if (wrapper_block_size != nullptr) *wrapper_block_size = mdb.drAlBlkSiz.get();
            *out = std::move(r);
            return true;
        }
        r.fstype = kFSTypeHFS;
        r.fs_block_count = mdb.drNmAlBlks.get();
        r.fs_block_size = mdb.drAlBlkSiz.get();
        std::uint8_t identifier[8];
        std::memcpy(identifier, header + offsetof(hfs_master_directory_block, drFndrInfo) + 4 * kHFSFinderInfoVolumeIDHigh, 8);
        r.identifier = hfs_family_uuid(identifier);
        *out = std::move(r);
        return true;
    }
    if (signature != kHFSPlusSigWord && signature != kHFSXSigWord) return false;

    hfs_plus_volume_header h;
    std::memcpy(&h, header, sizeof h);
    std::uint32_t attributes = h.attributes.get();
    r.journaled = (attributes & kHFSVolumeJournaledBit) != 0;
    if (signature == kHFSXSigWord) {
        r.fstype = kFSTypeCaseSensitiveHFSPlus;
    } else {
        r.fstype = r.journaled ? kFSTypeJournaledHFSPlus : kFSTypeHFSPlus;
    }
    std::uint8_t identifier[8];
    std::memcpy(identifier, header + offsetof(hfs_plus_volume_header, finderInfo) + 4 * kHFSFinderInfoVolumeIDHigh, 8);
    r.identifier = hfs_family_uuid(identifier);
    r.fs_block_size = h.blockSize.get();
    r.fs_block_count = h.totalBlocks.get();
    r.blessed = h.finderInfo[kHFSFinderInfoBlessedFolder].get() != 0;
    r.hardware_locked = (attributes & kHFSVolumeHardwareLockBit) != 0;
    r.software_locked = (attributes & kHFSVolumeSoftwareLockBit) != 0;
    r.extra.set(kProbeFreeBlockCountKey, h.freeBlocks.get());
    r.embed_offset = volume_start;
    r.name = hfs_catalog_name(dev, h, volume_start);
    *out = std::move(r);
    return true;
}

// An HFS+ volume whose primary header is gone: its alternate header, 1024
// bytes before the end of the device, taken when the volume it describes
// ends at the device's end.
bool probe_hfs_alternate(const device& dev, probe_result* out)
{
    if (dev.size < 4096) return false;
    probe_buffer tail(4096);
    if (!tail || !read_exact(dev, dev.size - 4096, tail.get(), 4096)) return false;
    probe_result r;
    std::uint32_t wrapper_block_size = 0;
    // The header is at 3072 of the tail; probe_hfs wants it 1024 into its block.
    if (!probe_hfs(dev, tail.get() + 2048, 0, 0, &r, &wrapper_block_size)) return false;
    std::uint64_t volume_bytes = r.fs_block_count * r.fs_block_size;
    if (volume_bytes > dev.size) return false;
    std::uint64_t beyond = dev.size - volume_bytes;
    bool ends_here = r.embedded ? (beyond >= r.embed_offset && beyond - r.embed_offset <= wrapper_block_size)
                                : beyond < std::max<std::uint64_t>(r.fs_block_size, 1);
    if (!ends_here) return false;
    *out = std::move(r);
    return true;
}

// --- other formats ----------------------------------------------------------------------

bool probe_apfs(const std::uint8_t* head, probe_result* r)
{
    if (std::memcmp(head + 32, "NXSB", 4) != 0 || le16(head + 24) != 1) return false;
    r->fstype = kFSTypeAPFSContainer;
    r->fs_block_size = le32(head + 36);
    r->fs_block_count = le64(head + 40);
    r->identifier = uuid_text(head + 72);
    return true;
}

bool probe_gpt(const device& dev, const std::uint8_t* head, probe_result* r)
{
    if (dev.block_size == 0 || dev.block_size + 72 > kProbeHeadSize) return false;
    const std::uint8_t* gpt = head + dev.block_size;
    if (std::memcmp(gpt, "EFI PART", 8) != 0 || gpt[8] != 0) return false;
    // The GUID's first three fields are little-endian on disk.
    const std::uint8_t* g = gpt + 56;
    const std::uint8_t guid[16] = {g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6],
                                   g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]};
    r->fstype = kFSTypeUnknown;
    r->identifier = uuid_text(guid);
    r->generated_identifier = true;
    return true;
}

std::optional<std::string> trimmed_label(const std::uint8_t* p, std::size_t length)
{
    std::size_t end = length;
    while (end > 0 && (p[end - 1] == ' ' || p[end - 1] == 0)) --end;
    if (end == 0) return std::nullopt;
    for (std::size_t i = 0; i < end; ++i) {
        if (p[i] < 0x20 || p[i] >= 0x7F) return std::nullopt;  // read as ASCII
    }
    return std::string(reinterpret_cast<const char*>(p), end);
}

// FAT12/16/32 boot sector. False also when it has no sectors: then it may
// still be NTFS.
bool probe_fat(const std::uint8_t* head, probe_result* r)
{
    auto extended = [](std::uint8_t b) { return b == 0x28 || b == 0x29; };
    if (!extended(head[38]) && !extended(head[66])) return false;
    std::uint32_t sectors = le16(head + 19);
    if (sectors == 0) sectors = le32(head + 32);
    std::uint8_t per_cluster = head[13];
    if (per_cluster == 0 || sectors == 0) return false;
    r->fstype = kFSTypeFAT;
    r->fs_block_count = sectors / per_cluster;
    r->fs_block_size = std::uint32_t{le16(head + 11)} * per_cluster;
    bool fixed_root = le16(head + 17) != 0;  // FAT12/16; FAT32 has no fixed root folder
    r->name = trimmed_label(head + (fixed_root ? 43 : 71), 11);
    std::uint32_t serial = le32(head + (fixed_root ? 39 : 67));
    if (serial != 0) {
        r->identifier = serial_text(serial);
    } else {
        set_generated(r, head, 512);
    }
    return true;
}

bool probe_ntfs(const std::uint8_t* head, probe_result* r)
{
    if (std::memcmp(head + 3, "NTFS    ", 8) != 0) return false;
    r->fstype = kFSTypeNTFS;
    // Sectors per cluster; above 128 the byte is a negative power of two
    // (256 - byte is the exponent). A cluster that does not fit 32 bits
    // (exponent 32 or more, or too many bytes) is a damaged field: the volume
    // is still NTFS, its block size and count are left unknown (0).
    const unsigned shift = head[13] <= 0x80 ? 0u : 256u - head[13];
    const std::uint64_t per_cluster = head[13] <= 0x80 ? head[13] : shift < 32 ? std::uint64_t{1} << shift : 0;
    const std::uint64_t cluster_bytes = std::uint64_t{le16(head + 11)} * per_cluster;
    if (per_cluster != 0 && cluster_bytes <= UINT32_MAX) {
        r->fs_block_count = le64(head + 40) / per_cluster;
        r->fs_block_size = static_cast<std::uint32_t>(cluster_bytes);
    } else {
        r->fs_block_count = 0;
        r->fs_block_size = 0;
    }
    std::uint64_t serial = le64(head + 72);
    if (serial != 0) {
        char text[24];
        std::snprintf(text, sizeof text, "%04X-%04X-%04X-%04X", static_cast<unsigned>(serial >> 48),
                      static_cast<unsigned>(serial >> 32 & 0xFFFF), static_cast<unsigned>(serial >> 16 & 0xFFFF),
                      static_cast<unsigned>(serial & 0xFFFF));
        r->identifier = text;
    } else {
        set_generated(r, head, 1024);
    }
    return true;
}

std::optional<std::string> exfat_label(const device& dev, const std::uint8_t* head)
{
    std::uint32_t sector_shift = head[108];
    std::uint32_t cluster_shift = head[109];
    std::uint32_t root_cluster = le32(head + 96);
    std::uint64_t heap = le32(head + 88);
    if (sector_shift < 9 || sector_shift > 12 || cluster_shift > 25 || root_cluster < 2) return std::nullopt;
    std::uint64_t sector = (std::uint64_t{root_cluster - 2} << cluster_shift) + heap;
    std::size_t length = std::max<std::uint32_t>(dev.block_size, 512);
    probe_buffer block(length);
    if (!block || sector > dev.size >> sector_shift || !read_exact(dev, sector << sector_shift, block.get(), length))
        return std::nullopt;
    const std::uint8_t* entry = block.get();
    if ((entry[0] & 0x83) != 0x83) return std::nullopt;
    std::u16string units;
    for (int i = 0; i < 14; ++i) {
        char16_t c = le16(entry + 2 + 2 * i);
        if (c == 0) break;
        units += c;
    }
    std::string text;
    try {
        utf8::utf16to8(units.begin(), units.end(), std::back_inserter(text));
    } catch (const utf8::exception&) {
        return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    return text;
}

bool probe_exfat(const device& dev, const std::uint8_t* head, probe_result* r)
{
    if (std::memcmp(head + 3, "EXFAT   ", 8) != 0) return false;
    r->fstype = kFSTypeExFAT;
    r->fs_block_count = le64(head + 72);
    r->fs_block_size = head[108] < 32 ? 1u << head[108] : 0;
    r->name = exfat_label(dev, head);
    std::uint32_t serial = le32(head + 100);
    if (serial != 0) {
        r->identifier = serial_text(serial);
    } else {
        set_generated(r, head, 512);
    }
    return true;
}

void probe_mbr(const std::uint8_t* head, probe_result* r)
{
    r->fstype = kFSTypeUnknown;
    std::uint32_t signature = le32(head + 440);
    if (signature != 0) {
        char text[12];
        std::snprintf(text, sizeof text, "%08X", signature);
        r->identifier = text;
    } else {
        set_generated(r, head, 1024);
    }
}

bool probe_ufs(const std::uint8_t* head, probe_result* r)
{
    constexpr std::size_t kSuper = 8192;
    if (be32(head + kSuper + 1372) != 0x011954) return false;
    r->fstype = kFSTypeUFS;
    r->fs_block_count = be32(head + kSuper + 36);
    r->fs_block_size = be32(head + kSuper + 48);
    if (std::memcmp(head + 7168, "LABL", 4) == 0) {
        char text[24];
        std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(be64(head + 7696)));
        r->identifier = text;
    }
    return true;
}

bool probe_ext(const std::uint8_t* head, probe_result* r)
{
    constexpr std::size_t kSuper = 1024;
    if (le16(head + kSuper + 56) != 0xEF53) return false;
    r->journaled = (head[kSuper + 92] & 0x4) != 0;  // has_journal
    r->fstype = r->journaled ? kFSTypeExt3 : kFSTypeExt2;
    r->fs_block_count = le32(head + kSuper + 4);
    std::uint64_t block_size = std::uint64_t{1024} << (head[kSuper + 24] & 31);
    r->fs_block_size = block_size <= UINT32_MAX ? static_cast<std::uint32_t>(block_size) : 0;
    r->identifier = uuid_text(head + kSuper + 104);
    return true;
}

}  // namespace

std::string generated_identifier(const std::uint8_t* head, std::size_t length)
{
    std::vector<std::uint8_t> sum = crypto::digest(crypto::Algorithm::sha1, head, length);
    std::string text;
    char hex[3];
    for (std::uint8_t b : sum) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text;
}

std::string hfs_family_uuid(const std::uint8_t identifier[8])
{
    static constexpr std::uint8_t kNamespace[16] = {0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6,
                                                    0x97, 0xA4, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
    crypto::Digest md5(crypto::Algorithm::md5);
    md5.update(kNamespace, sizeof kNamespace);
    md5.update(identifier, 8);
    std::uint8_t uuid[crypto::kMD5Length];
    md5.final(uuid);
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x30);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    return uuid_text(uuid);
}

void probe_device(const device& dev, const std::uint8_t* head, probe_result* result)
{
    probe_result r;
    r.device_block_count = dev.block_count();
    r.device_block_size = dev.block_size;
    auto finish = [&](probe_result&& found) {
        found.device_block_count = r.device_block_count;
        found.device_block_size = r.device_block_size;
        *result = std::move(found);
    };

    {
        probe_result found;
        if (probe_apple_raid(dev, &found) || probe_hfs(dev, head, 0, 0, &found, nullptr) ||
            probe_apfs(head, &found) || probe_gpt(dev, head, &found))
            return finish(std::move(found));
    }
    if (head[510] == 0x55 && head[511] == 0xAA) {
        probe_result found;
        if (probe_fat(head, &found)) return finish(std::move(found));
        if (!(head[38] == 0x28 || head[38] == 0x29 || head[66] == 0x28 || head[66] == 0x29)) {
            probe_result other;
            if (probe_ntfs(head, &other) || probe_exfat(dev, head, &other)) return finish(std::move(other));
            probe_mbr(head, &other);
            return finish(std::move(other));
        }
    }
    {
        probe_result found;
        if (probe_ntfs(head, &found) || probe_ufs(head, &found) || probe_ext(head, &found))
            return finish(std::move(found));
    }
    if (head[0] == 'E' && head[1] == 'R') {
        probe_result found;
        set_generated(&found, head, 2048);
        return finish(std::move(found));
    }
    {
        probe_result found;
        if (probe_hfs_alternate(dev, &found)) return finish(std::move(found));
    }
    set_generated(&r, head, 2048);
    *result = std::move(r);
}

ns::Dict result_dictionary(const probe_result& r)
{
    ns::Dict d;
    if (r.name) d.set(kProbeNameKey, *r.name);
    if (r.identifier) d.set(r.generated_identifier ? kProbeGeneratedUUIDKey : kProbeUUIDKey, *r.identifier);
    d.set(kProbeJournaledKey, r.journaled);
    d.set(kProbeFSBlockSizeKey, r.fs_block_size);
    d.set(kProbeFSBlockCountKey, r.fs_block_count);
    d.set(kProbeBlessedKey, r.blessed);
    d.set(kProbeHardwareLockedKey, r.hardware_locked);
    d.set(kProbeSoftwareLockedKey, r.software_locked);
    d.set(kProbeEmbeddedKey, r.embedded);
    d.set(kProbeFSTypeKey, r.fstype);
    for (const auto& [key, value] : r.extra) d.set(key, value);
    return d;
}

std::string result_plist(const probe_result& r)
{
    std::optional<ns::Data> data = ns::dataFromPropertyList(ns::Value(result_dictionary(r)), ns::PropertyListFormat::XML);
    return data ? std::string(data->view()) : std::string();
}

}  // namespace vlprobe
