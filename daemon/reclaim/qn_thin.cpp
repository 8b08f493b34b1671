// Thinning of universal (fat) Mach-O binaries: a big-endian header (magic
// 0xCAFEBABE, slice count) and 20-byte slice entries (CPU type, subtype,
// offset, size, alignment exponent), the slices after them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "daemon/reclaim/qn_engine.h"
#include "daemon/reclaim/qn_paths.h"

namespace {

// Cuts a universal binary down to the slices of one CPU family, and of one width where both are
// there, by writing a new file beside it and renaming that over the original.
// qn_thin_universal_binary opens the parent folder, and thinAt works relative to it: it checks the
// header and table, chooses slices, copies them, sets owner and mode, then renames. The original
// is only read until the rename, so a failure before that leaves its bytes as they were. The
// result is 0, an errno value or a qn_ code.
constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
constexpr std::uint32_t kCpuAbi64 = 0x01000000;
constexpr std::uint32_t kCpuTypeX86 = 7;
constexpr std::uint32_t kCpuTypePowerPC = 18;
constexpr std::size_t kBufferSize = 128 * 1024;
constexpr std::size_t kEntrySize = 20;

struct Slice {
    std::uint32_t cputype, cpusubtype, offset, size, align;
};

std::uint32_t be32(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void putBe32(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Whole reads and writes at an offset, EINTR retried; false on an error or
// a short transfer.
bool readAt(int fd, void* buffer, std::size_t size, off_t offset)
{
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        // pread returns 0 at the end of the file without setting errno, so callers report a code
        // of their own instead of reading errno after a false.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool writeAt(int fd, const void* buffer, std::size_t size, off_t offset)
{
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool copyRange(int from, off_t fromOffset, int to, off_t toOffset, std::uint64_t size)
{
    std::vector<unsigned char> buffer(kBufferSize);
    while (size > 0) {
        // At most 128 KiB pass through memory at a time, whatever the slice's size; a size of 0
        // copies nothing and succeeds.
        const std::size_t chunk = size < kBufferSize ? static_cast<std::size_t>(size) : kBufferSize;
        if (!readAt(from, buffer.data(), chunk, fromOffset) || !writeAt(to, buffer.data(), chunk, toOffset))
            return false;
        fromOffset += static_cast<off_t>(chunk);
        toOffset += static_cast<off_t>(chunk);
        size -= chunk;
    }
    return true;
}

int thinAt(int folder, const std::string& name, const std::string& path, int family, int width)
{
    std::uint32_t wanted;
    if (family == 1)
        wanted = kCpuTypeX86;
    else if (family == 2)
        wanted = kCpuTypePowerPC;
    else
        return EINVAL;
    const int in = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return qn_not_universal;
    }
    ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Closes the input on each later return. The argument is evaluated before the call, so
    // done(errno) passes the value from before close can change it.
    auto done = [&](int result) {
        ::close(in);
        return result;
    };
    unsigned char header[8];
    if (!readAt(in, header, sizeof header, 0) || be32(header) != kFatMagic) return done(qn_not_universal);
    const std::uint32_t count = be32(header + 4);
    // The table buffer below holds eight entries, so a larger count must stop here. Java class
    // files begin with the same magic; their next four bytes hold a version of 45 or more, which
    // this check turns away.
    if (count < 1 || count > 8) return done(qn_not_universal);
    if (count == 1) return done(qn_nothing_to_thin);
    unsigned char table[8 * kEntrySize];
    if (!readAt(in, table, count * kEntrySize, sizeof header)) return done(ERANGE);
    std::vector<Slice> slices;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* e = table + i * kEntrySize;
        slices.push_back({be32(e), be32(e + 4), be32(e + 8), be32(e + 12), be32(e + 16)});
    }
    // The top byte carries the 64-bit flag, so it is masked off before comparing: 0x01000007 and 7
    // both match the x86 family.
    auto inFamily = [&](const Slice& s) { return (s.cputype & 0x00ffffffu) == wanted; };
    bool has32 = false, has64 = false;
    for (const auto& s : slices)
        if (inFamily(s)) (s.cputype & kCpuAbi64 ? has64 : has32) = true;
    std::vector<Slice> kept;
    for (const auto& s : slices) {
        if (!inFamily(s)) continue;
        const bool is64 = (s.cputype & kCpuAbi64) != 0;
        // Width 15 drops the 64-bit slices and 32 drops the 32-bit ones, but only if the family
        // has both. A file with x86_64 as its one Intel slice keeps it even with width 15, so the
        // width never empties the selection.
        if (has32 && has64 && ((width == 15 && is64) || (width == 32 && !is64))) continue;
        kept.push_back(s);
    }
    if (kept.size() == slices.size()) return done(qn_nothing_to_thin);
    if (kept.empty()) return done(qn_family_missing);
    // Only slices to be copied are checked. The sum is taken in 64 bits because offset plus size
    // can pass 32 bits, and the exponent is limited before it is used as a shift below.
    for (const auto& s : kept)
        if (s.align > 30 || std::uint64_t(s.offset) + s.size > static_cast<std::uint64_t>(st.st_size))
            return done(qn_not_universal);

    const std::string temp = name + "_temp";
    // The five characters are those of "_temp", so a path of 1019 still passes.
    if (path.size() + 5 > 1024) return done(ENAMETOOLONG);
    // A new name made exclusively and never through a link: whatever lies
    // there already stays untouched and the thinning fails.
    const int out = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0) return done(errno);
    int result = 0;
    // Sets the mode regardless of the umask; the copy stays private to its owner until it is
    // complete.
    if (::fchmod(out, 0600) != 0) result = errno;
    // A single slice becomes a plain thin file: its bytes start at offset 0, with no header or
    // table.
    if (result == 0 && kept.size() == 1) {
        if (!copyRange(in, kept[0].offset, out, 0, kept[0].size)) result = ERANGE;
    } else if (result == 0) {
        unsigned char newHeader[8];
        putBe32(newHeader, kFatMagic);
        putBe32(newHeader + 4, static_cast<std::uint32_t>(kept.size()));
        if (!writeAt(out, newHeader, sizeof newHeader, 0)) result = errno != 0 ? errno : ERANGE;
        std::uint64_t position = sizeof newHeader + kept.size() * kEntrySize;
        std::vector<unsigned char> entries(kept.size() * kEntrySize);
        for (std::size_t i = 0; result == 0 && i < kept.size(); ++i) {
            const std::uint64_t alignment = std::uint64_t(1) << kept[i].align;
            // Rounds up to the next multiple of the alignment. Two slices start from 8 + 40 = 48,
            // so with exponent 12 the first lands at 4096; if it is 3001 bytes long it ends at
            // 7097, and a second with exponent 14 lands at 16384. The gaps are never written and
            // read as zeros.
            position = (position + alignment - 1) / alignment * alignment;
            // The table stores offsets in 32 bits, so a larger position cannot be recorded.
            if (position > 0xffffffffu || !copyRange(in, kept[i].offset, out, static_cast<off_t>(position), kept[i].size)) {
                result = ERANGE;
                break;
            }
            unsigned char* e = entries.data() + i * kEntrySize;
            putBe32(e, kept[i].cputype);
            putBe32(e + 4, kept[i].cpusubtype);
            putBe32(e + 8, static_cast<std::uint32_t>(position));
            putBe32(e + 12, kept[i].size);
            putBe32(e + 16, kept[i].align);
            position += kept[i].size;
        }
        if (result == 0 && !writeAt(out, entries.data(), entries.size(), sizeof newHeader)) result = ERANGE;
    }
    // The owner is set before the mode because changing it can clear the set-id bits, which fchmod
    // then puts back. EPERM from fchown is tolerated.
    if (result == 0 && ((::fchown(out, st.st_uid, st.st_gid) != 0 && errno != EPERM) ||
                        ::fchmod(out, st.st_mode & 07777) != 0))
        result = errno;
    if (::close(out) != 0 && result == 0) result = errno;
    // The file must still be the one that was read when it is replaced.
    struct stat now {};
    // Device and inode are compared without following a link, so a name that now leads to another
    // file or to a link gives ESTALE.
    if (result == 0 && (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
                        now.st_ino != st.st_ino))
        result = ESTALE;
    if (result == 0 && ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) result = errno;
    // Reached only after the exclusive create succeeded, so the name removed is the one made here
    // and not an older file that caused EEXIST.
    if (result != 0) ::unlinkat(folder, temp.c_str(), 0);
    return done(result);
}

} // namespace

int qn_thin_universal_binary(const std::string& path, int family, int width)
{
    // An unknown family is refused before the path is touched.
    if (family != 1 && family != 2) return EINVAL;
    std::string name;
    const int folder = qn_open_parent(path, &name);
    if (folder < 0) return errno;
    const int result = thinAt(folder, name, path, family, width);
    ::close(folder);
    return result;
}
