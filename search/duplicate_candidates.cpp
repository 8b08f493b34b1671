#include "search/duplicate_candidates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/crc64.h"
#include "search/item_search_controller.h"
#include "search/url_state.h"

namespace {

// A master keeps at most this many chunk checksums (128 MiB of its
// beginning, 128 KiB of memory).
constexpr std::size_t kMaxKeptChunks = 16384;
constexpr ns::Date kDistantPast{-63113904000.0};

struct GroupEntry {
    ns::Dict item;           // the master's result item, dates as met
    std::string path;
    VLItemValues values;     // as met
    bool inTrash = false;
    std::uint64_t crc = 0;   // of the first chunk; 0 until computed
    std::vector<std::uint64_t> chunks; // checksums of the chunks read so far
};

using Group = std::vector<std::shared_ptr<GroupEntry>>;

} // namespace

struct VLDuplicateGroups {
    std::unordered_map<std::uint64_t, Group> bySize;
};

std::shared_ptr<VLDuplicateGroups> VLMakeDuplicateGroups() { return std::make_shared<VLDuplicateGroups>(); }

std::uint64_t VLChunkChecksum(const void* data, std::size_t length) { return ~KT::crc64_ecma182(data, length); }

namespace {

using Buffer = std::array<char, vl_duplicate_chunk>;

bool sameFile(const struct stat& st, const VLItemValues& v)
{
    return static_cast<std::uint64_t>(st.st_dev) == v.device && static_cast<std::uint64_t>(st.st_ino) == v.inode &&
           static_cast<std::uint64_t>(st.st_size) == v.size && st.st_mtim.tv_sec == v.mtimeSeconds &&
           st.st_mtim.tv_nsec == v.mtimeNanoseconds;
}

// Opens a file read-only without following a link and checks that it is
// the one met; -1 with errno otherwise. The user's own files are read
// without changing their access times.
int openChecked(int folder, const char* name, const VLItemValues& values)
{
    const int base = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    int fd = -1;
    if (values.owner == ::geteuid()) {
        fd = ::openat(folder, name, base | O_NOATIME);
        if (fd < 0 && errno == EPERM) fd = ::openat(folder, name, base);
    } else {
        fd = ::openat(folder, name, base);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !sameFile(st, values)) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

void closeDropping(int fd)
{
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Reads up to one chunk at the chunk's offset; the count, -1 on an error.
ssize_t readChunk(int fd, std::size_t index, Buffer& buffer)
{
    std::size_t done = 0;
    const off_t offset = static_cast<off_t>(index * vl_duplicate_chunk);
    while (done < buffer.size()) {
        const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The user's extended attributes and the access lists of a file.
std::map<std::string, std::string> keptAttributes(int fd)
{
    std::map<std::string, std::string> out;
    std::vector<char> names(1024);
    ssize_t n = 0;
    for (;;) {
        n = ::flistxattr(fd, names.data(), names.size());
        if (n >= 0) break;
        if (errno != ERANGE) return out;
        const ssize_t need = ::flistxattr(fd, nullptr, 0);
        if (need < 0) return out;
        names.resize(static_cast<std::size_t>(need) + 64);
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (name.rfind("user.", 0) != 0 && name != "system.posix_acl_access" && name != "system.posix_acl_default")
            continue;
        std::string value;
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size > 0) {
            value.resize(static_cast<std::size_t>(size));
            const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
            value.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        out.emplace(name, std::move(value));
    }
    return out;
}

// The file under test, read lazily chunk by chunk.
class Candidate {
public:
    explicit Candidate(int fd) : fd_(fd) {}
    // The checksum of chunk i (reading the chunks before it as needed);
    // false on a read error or when the file has no such chunk.
    bool checksum(std::size_t i, std::uint64_t& out)
    {
        while (chunks_.size() <= i) {
            const ssize_t n = readChunk(fd_, chunks_.size(), buffer_);
            if (n <= 0) return false;
            chunks_.push_back(VLChunkChecksum(buffer_.data(), static_cast<std::size_t>(n)));
        }
        out = chunks_[i];
        return true;
    }
    void note(std::size_t i, std::uint64_t sum)
    {
        if (chunks_.size() == i && i < kMaxKeptChunks) chunks_.push_back(sum);
    }
    int fd() const { return fd_; }
    std::vector<std::uint64_t>& chunks() { return chunks_; }

private:
    int fd_;
    Buffer buffer_{};
    std::vector<std::uint64_t> chunks_;
};

enum class Verdict { different, equal };

// Compares the candidate with a master of its size, chunk by chunk.
Verdict compareWith(Candidate& file, GroupEntry& master, std::uint64_t firstChecksum)
{
    const int fd = openChecked(AT_FDCWD, master.path.c_str(), master.values);
    if (fd < 0) {
        vl_search_trace(0, 2, "dup compare: Failed to open '%s' with error %d", master.path,
                        static_cast<std::int64_t>(errno));
        return Verdict::different;
    }
    struct Closer {
        int fd;
        ~Closer() { closeDropping(fd); }
    } closer{fd};

    // What is known of the master's chunks decides without reading it.
    const std::size_t known = master.chunks.size();
    for (std::size_t i = 0; i < known; ++i) {
        std::uint64_t sum = 0;
        if (!file.checksum(i, sum) || sum != master.chunks[i]) return Verdict::different;
    }

    static thread_local Buffer ours;
    static thread_local Buffer theirs;
    // Past what is known: both read chunk by chunk until both end.
    for (std::size_t i = known;; ++i) {
        const ssize_t a = readChunk(file.fd(), i, ours);
        const ssize_t b = readChunk(fd, i, theirs);
        if (b > 0 && i < kMaxKeptChunks && master.chunks.size() == i) {
            const std::uint64_t sum = VLChunkChecksum(theirs.data(), static_cast<std::size_t>(b));
            master.chunks.push_back(sum);
            if (i == 0) {
                master.crc = sum;
                if (sum != firstChecksum) return Verdict::different;
            }
        }
        if (a > 0) file.note(i, VLChunkChecksum(ours.data(), static_cast<std::size_t>(a)));
        if (a < 0 || b < 0 || a != b) return Verdict::different;
        if (a == 0) break;
        if (std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(a)) != 0) return Verdict::different;
    }
    // Equal checksums are not equal bytes: the beginning is compared too.
    for (std::size_t i = 0; i < known; ++i) {
        const ssize_t a = readChunk(file.fd(), i, ours);
        const ssize_t b = readChunk(fd, i, theirs);
        if (a < 0 || b < 0 || a != b || std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(a)) != 0)
            return Verdict::different;
    }
    return keptAttributes(file.fd()) == keptAttributes(fd) ? Verdict::equal : Verdict::different;
}

ns::Date dateOr(const std::optional<ns::Date>& d, ns::Date fallback) { return d ? *d : fallback; }

} // namespace

bool compareDuplicateCandidates(const VLEntry& entry, VLURLState& state)
{
    const VLItemValues& values = *entry.values;
    if (!values.readable || values.size == 0) return false;
    if (values.size <= state.minimumSize) return false;
    if (!state.searchState) return false;
    Group& group = state.searchState->bySize[values.size];

    auto makeEntry = [&](std::uint64_t crc) {
        auto e = std::make_shared<GroupEntry>();
        ns::Dict none;
        std::swap(none, state.secondaryMatchInfo);
        e->item = VLSearchResultItemForURL(entry.path, values, state);
        std::swap(none, state.secondaryMatchInfo);
        e->path = entry.path;
        e->values = values;
        e->inTrash = state.rules.isInTrash(entry.path);
        e->crc = crc;
        return e;
    };
    if (group.empty()) {
        group.push_back(makeEntry(0));
        return false;
    }

    const int fd = openChecked(entry.folder, entry.name.c_str(), values);
    if (fd < 0) {
        vl_search_trace(0, 2, "dup compare: Failed to open '%s' with error %d", entry.path,
                        static_cast<std::int64_t>(errno));
        return false;
    }
    Candidate file(fd);
    std::uint64_t key = 0;
    if (!file.checksum(0, key)) {
        closeDropping(fd);
        return false;
    }

    std::shared_ptr<GroupEntry> equal;
    for (const auto& master : group) {
        if (master->crc != 0 && master->crc != key) continue;
        if (compareWith(file, *master, key) == Verdict::equal) {
            equal = master;
            break;
        }
    }
    closeDropping(fd);

    if (!equal) {
        auto e = makeEntry(key);
        e->chunks = std::move(file.chunks());
        group.push_back(std::move(e));
        return false;
    }

    const bool inTrash = state.rules.isInTrash(entry.path);
    bool takesOver = false;
    if (equal->inTrash != inTrash) {
        // A copy outside the Trash is always the one kept.
        takesOver = equal->inTrash;
    } else {
        const ns::Date mineAccess = dateOr(values.accessDate, kDistantPast);
        const ns::Date mineChange = dateOr(values.modificationDate, kDistantPast);
        const ns::Date theirAccess = equal->item.get(VLFileAccessDateKey).date().value_or(kDistantPast);
        const ns::Date theirChange = equal->item.get(NSFileModificationDate).date().value_or(kDistantPast);
        takesOver = mineAccess > theirAccess || mineChange > theirChange;
    }

    if (!takesOver) {
        state.secondaryMatchInfo.set(VLDuplicateOfKey, equal->path);
        state.secondaryMatchInfo.set(VLDuplicateOfIdentityKey, VLIdentityOfValues(equal->values));
        return true;
    }

    auto successor = makeEntry(key);
    successor->chunks = file.chunks().size() >= equal->chunks.size() ? std::move(file.chunks()) : equal->chunks;
    std::replace(group.begin(), group.end(), equal, successor);
    auto search = state.search.lock();
    if (search) search->postReplacedDuplicateMaster(equal->path, entry.path);
    ns::Dict former = equal->item;
    former.set(VLDuplicateOfKey, entry.path);
    former.set(VLDuplicateOfIdentityKey, VLIdentityOfValues(values));
    if (search) search->addResults({former});
    return false;
}
