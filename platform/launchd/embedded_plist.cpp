#include "platform/launchd/embedded_plist.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/foundation/plist.h"

namespace launchd {
namespace {

// pread of exactly size bytes at offset, or false.
bool readAt(int fd, std::uint64_t offset, void* buffer, std::size_t size)
{
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// True when [offset, offset + size) lies inside a file of fileSize bytes.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize)
{
    return offset <= fileSize && size <= fileSize - offset;
}

// The file's byte order is little-endian and so is the host's (x86-64, the
// only target), so the structures of elf.h read as they stand.
static_assert(sizeof(Elf64_Ehdr) == 64);
static_assert(sizeof(Elf64_Shdr) == 64);

} // namespace

std::optional<std::string> readElfSection(int fd, const std::string& section)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);

    Elf64_Ehdr header{};
    if (fileSize < sizeof header || !readAt(fd, 0, &header, sizeof header)) {
        return std::nullopt;
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shoff == 0 ||
        header.e_shentsize != sizeof(Elf64_Shdr)) {
        return std::nullopt;
    }

    // Section 0 holds the real count and string-table index when they do not
    // fit the header's 16-bit fields.
    auto sectionHeader = [&](std::uint64_t index, Elf64_Shdr& out) {
        const std::uint64_t offset = header.e_shoff + index * sizeof(Elf64_Shdr);
        return index < (fileSize / sizeof(Elf64_Shdr)) && fits(header.e_shoff, (index + 1) * sizeof(Elf64_Shdr), fileSize) &&
               readAt(fd, offset, &out, sizeof out);
    };
    Elf64_Shdr first{};
    if (!sectionHeader(0, first)) {
        return std::nullopt;
    }
    std::uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
    std::uint64_t namesIndex = header.e_shstrndx == SHN_XINDEX ? first.sh_link : header.e_shstrndx;
    if (count == 0 || count > fileSize / sizeof(Elf64_Shdr) || !fits(header.e_shoff, count * sizeof(Elf64_Shdr), fileSize) ||
        namesIndex >= count) {
        return std::nullopt;
    }

    Elf64_Shdr names{};
    if (!sectionHeader(namesIndex, names) || names.sh_type == SHT_NOBITS || !fits(names.sh_offset, names.sh_size, fileSize) ||
        names.sh_size > (64u << 20)) {
        return std::nullopt;
    }
    std::vector<char> nameTable(names.sh_size);
    if (!nameTable.empty() && !readAt(fd, names.sh_offset, nameTable.data(), nameTable.size())) {
        return std::nullopt;
    }

    for (std::uint64_t i = 1; i < count; ++i) {
        Elf64_Shdr sh{};
        if (!sectionHeader(i, sh)) {
            return std::nullopt;
        }
        if (sh.sh_name >= nameTable.size()) {
            continue;
        }
        const char* name = nameTable.data() + sh.sh_name;
        const std::size_t room = nameTable.size() - sh.sh_name;
        const std::size_t length = strnlen(name, room);
        if (length == room || std::string_view(name, length) != section) {
            continue; // unterminated or another name
        }
        if (sh.sh_type == SHT_NOBITS || sh.sh_size == 0 || sh.sh_size > kMaxEmbeddedPlistBytes ||
            !fits(sh.sh_offset, sh.sh_size, fileSize)) {
            return std::nullopt;
        }
        std::string bytes(sh.sh_size, '\0');
        if (!readAt(fd, sh.sh_offset, bytes.data(), bytes.size())) {
            return std::nullopt;
        }
        return bytes;
    }
    return std::nullopt;
}

std::optional<ns::Dict> copyEmbeddedPropertyList(int fd, const std::string& section)
{
    auto bytes = readElfSection(fd, section);
    if (!bytes) {
        return std::nullopt;
    }
    // A byte array made from an XML file may carry a terminating NUL; a
    // binary property list keeps every byte (its trailer may end in zeros).
    while (bytes->rfind("bplist", 0) != 0 && !bytes->empty() && bytes->back() == '\0') {
        bytes->pop_back();
    }
    return ns::propertyListFromData(std::string_view(*bytes)).dict();
}

std::optional<ns::Dict> copyEmbeddedPropertyList(const std::string& path, const std::string& section)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    auto result = copyEmbeddedPropertyList(fd, section);
    ::close(fd);
    return result;
}

std::optional<ns::Dict> copyInfoDictionaryForExecutable(const std::string& path)
{
    return copyEmbeddedPropertyList(path, kInfoPlistSection);
}

} // namespace launchd
