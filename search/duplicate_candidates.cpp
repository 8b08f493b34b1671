#include "search/duplicate_candidates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/async_queue.h"
#include "base/crc64.h"
#include "search/item_search_controller.h"
#include "search/url_state.h"

namespace {

// A master keeps at most this many chunk checksums (128 MiB of its
// beginning, 128 KiB of memory).
constexpr std::size_t kMaxKeptChunks = 16384;
constexpr ns::Date kDistantPast{-63113904000.0};

struct GroupEntry {
    std::string path;
    VLItemValues values;     // as met: its result item is made of them when it becomes a result
    std::uint64_t crc = 0;   // of the first chunk; 0 until computed
    std::vector<std::uint64_t> chunks; // checksums of the chunks read so far
};

// The masters of one size; their first-chunk checksums are kept apart as
// well, side by side, so that looking for a candidate's reads no entry
// that cannot match.
struct Group {
    std::vector<std::uint64_t> crcs;
    std::vector<std::shared_ptr<GroupEntry>> entries;

    bool empty() const { return entries.empty(); }
    void add(std::shared_ptr<GroupEntry> entry)
    {
        crcs.push_back(entry->crc);
        entries.push_back(std::move(entry));
    }
};

} // namespace

namespace {

// What was read of a file of the run being tested before its test: its
// descriptor (open and checked, or -1 with the error) and the digests of
// the chunks read.
struct Prepared {
    int fd = -1;
    int error = 0;
    std::vector<std::uint64_t> chunks;
};

} // namespace

struct VLDuplicateGroups {
    std::unordered_map<std::uint64_t, Group> bySize;
    // The files of the run being tested that were read ahead, by path.
    std::unordered_map<std::string, Prepared> prepared;
    // The pages of masters stay cached while the search may compare them
    // again; the search drops them when it ends.
    ~VLDuplicateGroups();

    // Runs work(i) for every i below count on the reading threads and this
    // one, and returns when all have run.
    void forEach(std::size_t count, const std::function<void(std::size_t)>& work);
    // Closes what is left of the last run (a cancelled walk tests no more).
    void closePrepared();

private:
    std::unique_ptr<KT::async::queue> readers_;
};

std::shared_ptr<VLDuplicateGroups> VLMakeDuplicateGroups() { return std::make_shared<VLDuplicateGroups>(); }

namespace {

// Reads go to the disk on this many threads at once: a solid-state disk
// answers many requests as fast as one.
std::size_t readerCount()
{
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16);
}

} // namespace

void VLDuplicateGroups::forEach(std::size_t count, const std::function<void(std::size_t)>& work)
{
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::future<void>> helpers;
    const std::size_t extra = std::min(count, readerCount()) - 1;
    if (extra > 0 && !readers_)
        readers_ = std::make_unique<KT::async::queue>("vl.qn.read", false, KT::async::priority_default);
    for (std::size_t i = 0; i < extra; ++i) {
        std::packaged_task<void()> task(drain);
        auto done = task.get_future();
        readers_->async(std::move(task));
        // A queue that refused the task left it here: this thread does its part.
        if (!task.valid()) helpers.push_back(std::move(done));
    }
    drain();
    for (auto& done : helpers) done.get();
}

void VLDuplicateGroups::closePrepared()
{
    for (auto& [path, p] : prepared)
        if (p.fd >= 0) ::close(p.fd);
    prepared.clear();
}

namespace {

// Drops the cached pages of a file the search read.
void dropPages(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

} // namespace

VLDuplicateGroups::~VLDuplicateGroups()
{
    closePrepared();
    std::vector<const std::string*> read;
    for (const auto& [size, group] : bySize)
        for (const auto& entry : group.entries)
            if (!entry->chunks.empty()) read.push_back(&entry->path);
    forEach(read.size(), [&](std::size_t i) { dropPages(*read[i]); });
}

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
    static const uid_t self = ::geteuid();
    if (values.owner == self) {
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
    // Read-ahead matters only to files of more than one chunk.
    if (values.size > vl_duplicate_chunk) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

void closeDropping(int fd)
{
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Reads up to one chunk at the chunk's offset; the count, -1 on an error.
// size: the file's size as it was met, which says how long the chunk is (a
// chunk past it is read as far as the file goes now).
ssize_t readChunk(int fd, std::size_t index, Buffer& buffer, std::uint64_t size)
{
    std::size_t done = 0;
    const std::uint64_t start = static_cast<std::uint64_t>(index) * vl_duplicate_chunk;
    const std::size_t wanted =
        start < size ? static_cast<std::size_t>(std::min<std::uint64_t>(vl_duplicate_chunk, size - start))
                     : buffer.size();
    const off_t offset = static_cast<off_t>(start);
    while (done < wanted) {
        const ssize_t n = ::pread(fd, buffer.data() + done, wanted - done, offset + static_cast<off_t>(done));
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

// What is kept of a chunk: for the first one its CRC-64/WE (the checksum
// that filters the masters of a group); for the others a quicker digest.
// A digest only ever tells chunks apart: equal digests are followed by a
// comparison of the bytes.
std::uint64_t chunkDigest(std::size_t index, const char* bytes, std::size_t length)
{
    if (index == 0) return VLChunkChecksum(bytes, length);
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    for (; i < length; ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001B3ull;
    return h ^ (h >> 33);
}

// The file under test, read lazily chunk by chunk.
class Candidate {
public:
    Candidate(int fd, std::uint64_t size, std::vector<std::uint64_t> chunks = {})
        : fd_(fd), size_(size), chunks_(std::move(chunks))
    {
    }
    // The checksum of chunk i (reading the chunks before it as needed);
    // false on a read error or when the file has no such chunk.
    bool checksum(std::size_t i, std::uint64_t& out)
    {
        while (chunks_.size() <= i) {
            const ssize_t n = readChunk(fd_, chunks_.size(), buffer_, size_);
            if (n <= 0) return false;
            chunks_.push_back(chunkDigest(chunks_.size(), buffer_.data(), static_cast<std::size_t>(n)));
        }
        out = chunks_[i];
        return true;
    }
    // Keeps the checksum of chunk i when it is the next one to keep.
    void note(std::size_t i, const char* bytes, std::size_t length)
    {
        if (chunks_.size() == i && i < kMaxKeptChunks) chunks_.push_back(chunkDigest(i, bytes, length));
    }
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    std::vector<std::uint64_t>& chunks() { return chunks_; }

private:
    int fd_;
    std::uint64_t size_;
    Buffer buffer_;
    std::vector<std::uint64_t> chunks_;
};

enum class Verdict { different, equal };

// Compares the candidate with a master of its size, chunk by chunk.
Verdict compareWith(Candidate& file, GroupEntry& master, std::uint64_t firstChecksum)
{
    // What is known of the master's chunks tells most of them apart
    // without opening it.
    const std::size_t known = master.chunks.size();
    for (std::size_t i = 0; i < known; ++i) {
        std::uint64_t sum = 0;
        if (!file.checksum(i, sum) || sum != master.chunks[i]) return Verdict::different;
    }

    const int fd = openChecked(AT_FDCWD, master.path.c_str(), master.values);
    if (fd < 0) {
        vl_search_trace(0, 2, "dup compare: Failed to open '%s' with error %d", master.path,
                        static_cast<std::int64_t>(errno));
        return Verdict::different;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    static thread_local Buffer ours;
    static thread_local Buffer theirs;
    // Past what is known: both read chunk by chunk until both end.
    for (std::size_t i = known;; ++i) {
        const ssize_t a = readChunk(file.fd(), i, ours, file.size());
        const ssize_t b = readChunk(fd, i, theirs, master.values.size);
        if (b > 0 && i < kMaxKeptChunks && master.chunks.size() == i) {
            const std::uint64_t sum = chunkDigest(i, theirs.data(), static_cast<std::size_t>(b));
            master.chunks.push_back(sum);
            if (i == 0) {
                master.crc = sum;
                if (sum != firstChecksum) return Verdict::different;
            }
        }
        if (a > 0) file.note(i, ours.data(), static_cast<std::size_t>(a));
        if (a < 0 || b < 0 || a != b) return Verdict::different;
        if (a == 0) break;
        if (std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(a)) != 0) return Verdict::different;
    }
    // Equal checksums are not equal bytes: the beginning is compared too.
    for (std::size_t i = 0; i < known; ++i) {
        const ssize_t a = readChunk(file.fd(), i, ours, file.size());
        const ssize_t b = readChunk(fd, i, theirs, master.values.size);
        if (a < 0 || b < 0 || a != b || std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(a)) != 0)
            return Verdict::different;
    }
    return keptAttributes(file.fd()) == keptAttributes(fd) ? Verdict::equal : Verdict::different;
}

ns::Date dateOr(const std::optional<ns::Date>& d, ns::Date fallback) { return d ? *d : fallback; }

// How many chunks of a file of this size a master keeps.
std::size_t keptChunksOf(std::uint64_t size)
{
    return static_cast<std::size_t>(
        std::min<std::uint64_t>((size + vl_duplicate_chunk - 1) / vl_duplicate_chunk, kMaxKeptChunks));
}

// Digests the chunks of the file from the first one not in chunks up to
// count; stops at the end of the file or an error.
void readDigests(int fd, std::uint64_t size, std::size_t count, std::vector<std::uint64_t>& chunks)
{
    static thread_local Buffer buffer;
    while (chunks.size() < count) {
        const ssize_t n = readChunk(fd, chunks.size(), buffer, size);
        if (n <= 0) return;
        chunks.push_back(chunkDigest(chunks.size(), buffer.data(), static_cast<std::size_t>(n)));
    }
}

bool testedBySize(const VLItemValues& values, const VLURLState& state)
{
    return values.readable && values.size != 0 && values.size > state.minimumSize;
}

} // namespace

void prepareDuplicateCandidates(const std::vector<VLEntry>& entries, VLURLState& state)
{
    if (!state.searchState) return;
    VLDuplicateGroups& groups = *state.searchState;
    groups.closePrepared();

    // A file is read when another of its size was met before it or comes
    // with it; so are the masters of its size not read yet.
    std::unordered_map<std::uint64_t, std::size_t> sizes;
    for (const VLEntry& e : entries)
        if (testedBySize(*e.values, state)) ++sizes[e.values->size];
    std::vector<const VLEntry*> files;
    for (const VLEntry& e : entries) {
        if (!testedBySize(*e.values, state)) continue;
        const auto group = groups.bySize.find(e.values->size);
        const std::size_t known = group == groups.bySize.end() ? 0 : group->second.entries.size();
        if (known + sizes[e.values->size] >= 2) files.push_back(&e);
    }
    if (files.empty()) return;
    struct MasterRead {
        Group* group;
        std::size_t at;
        std::vector<std::uint64_t> chunks;
    };
    std::vector<MasterRead> masters;
    for (const auto& [size, count] : sizes) {
        const auto group = groups.bySize.find(size);
        if (group == groups.bySize.end()) continue;
        for (std::size_t i = 0; i < group->second.entries.size(); ++i)
            if (group->second.entries[i]->chunks.empty()) masters.push_back({&group->second, i, {}});
    }

    // The first chunks, all at once.
    std::vector<Prepared> read(files.size());
    groups.forEach(files.size() + masters.size(), [&](std::size_t i) {
        if (i < files.size()) {
            const VLEntry& e = *files[i];
            Prepared& p = read[i];
            p.fd = openChecked(e.folder, e.name.c_str(), *e.values);
            if (p.fd < 0)
                p.error = errno;
            else
                readDigests(p.fd, e.values->size, 1, p.chunks);
            return;
        }
        MasterRead& m = masters[i - files.size()];
        const GroupEntry& master = *m.group->entries[m.at];
        const int fd = openChecked(AT_FDCWD, master.path.c_str(), master.values);
        if (fd < 0) return;
        readDigests(fd, master.values.size, 1, m.chunks);
        ::close(fd);
    });
    for (MasterRead& m : masters) {
        if (m.chunks.empty()) continue;
        GroupEntry& master = *m.group->entries[m.at];
        master.chunks = std::move(m.chunks);
        master.crc = master.chunks[0];
        m.group->crcs[m.at] = master.crc;
    }

    // Past the first chunk, files of one size that begin alike are read
    // side by side, a growing stretch at a time, as long as another file
    // of their size still begins like them; their comparison then mostly
    // looks at digests. A file left behind is read when it is compared.
    std::unordered_map<std::uint64_t, std::unordered_set<std::uint64_t>> firsts; // by size
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!read[i].chunks.empty()) firsts[files[i]->values->size].insert(read[i].chunks[0]);
    struct Deep {
        std::uint64_t size;
        std::vector<std::uint64_t>* chunks;
        int fd;                  // a candidate's; -1: a master, opened for each stretch
        MasterRead* master;
    };
    std::vector<MasterRead> deepMasters;
    std::vector<const GroupEntry*> others; // the masters of those sizes read no further
    for (const auto& [size, seen] : firsts) {
        if (size <= vl_duplicate_chunk) continue;
        const auto found = groups.bySize.find(size);
        if (found == groups.bySize.end()) continue;
        Group& group = found->second;
        for (std::size_t i = 0; i < group.entries.size(); ++i) {
            const GroupEntry& master = *group.entries[i];
            if (master.chunks.empty() || !seen.count(master.crc)) continue;
            if (master.chunks.size() >= keptChunksOf(size))
                others.push_back(&master);
            else
                deepMasters.push_back({&group, i, master.chunks});
        }
    }
    std::vector<Deep> deep;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (files[i]->values->size > vl_duplicate_chunk && read[i].chunks.size() == 1)
            deep.push_back({files[i]->values->size, &read[i].chunks, read[i].fd, nullptr});
    for (MasterRead& m : deepMasters) deep.push_back({m.group->entries[m.at]->values.size, &m.chunks, -1, &m});

    // A digest of the first n digests, or nothing when fewer are known.
    auto beginning = [](const std::vector<std::uint64_t>& chunks, std::size_t n) -> std::optional<std::uint64_t> {
        if (chunks.size() < n) return std::nullopt;
        std::uint64_t h = 0xCBF29CE484222325ull;
        for (std::size_t i = 0; i < n; ++i) h = (h ^ chunks[i]) * 0x100000001B3ull ^ (h >> 31);
        return h;
    };
    std::size_t known = 1;
    for (std::size_t reach = 16; !deep.empty(); reach *= 8) {
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> alike; // (size, beginning) -> files
        for (const Deep& d : deep)
            if (auto b = beginning(*d.chunks, std::min(known, keptChunksOf(d.size)))) ++alike[{d.size, *b}];
        for (const GroupEntry* o : others)
            if (auto b = beginning(o->chunks, std::min(known, keptChunksOf(o->values.size))))
                ++alike[{o->values.size, *b}];
        std::vector<Deep> next;
        for (const Deep& d : deep) {
            const std::size_t n = std::min(known, keptChunksOf(d.size));
            const auto b = beginning(*d.chunks, n);
            if (b && alike[{d.size, *b}] > 1 && d.chunks->size() < keptChunksOf(d.size)) next.push_back(d);
        }
        deep = std::move(next);
        groups.forEach(deep.size(), [&](std::size_t i) {
            Deep& d = deep[i];
            const std::size_t upTo = std::min(reach, keptChunksOf(d.size));
            if (d.fd >= 0) {
                readDigests(d.fd, d.size, upTo, *d.chunks);
                return;
            }
            const GroupEntry& master = *d.master->group->entries[d.master->at];
            const int fd = openChecked(AT_FDCWD, master.path.c_str(), master.values);
            if (fd < 0) return;
            readDigests(fd, d.size, upTo, *d.chunks);
            ::close(fd);
        });
        known = reach;
    }
    for (MasterRead& m : deepMasters) {
        GroupEntry& master = *m.group->entries[m.at];
        // Digests of the same bytes: the longer list holds the shorter one.
        if (m.chunks.size() > master.chunks.size() && m.chunks[0] == master.crc) master.chunks = std::move(m.chunks);
    }

    for (std::size_t i = 0; i < files.size(); ++i) groups.prepared.emplace(files[i]->path, std::move(read[i]));
}

bool compareDuplicateCandidates(const VLEntry& entry, VLURLState& state)
{
    const VLItemValues& values = *entry.values;
    if (!values.readable || values.size == 0) return false;
    if (values.size <= state.minimumSize) return false;
    if (!state.searchState) return false;
    Group& group = state.searchState->bySize[values.size];

    auto makeEntry = [&](std::uint64_t crc) {
        auto e = std::make_shared<GroupEntry>();
        e->path = entry.path;
        e->values = values;
        e->crc = crc;
        return e;
    };
    // What was read of it with the files around it, if anything.
    std::optional<Prepared> ahead;
    if (auto p = state.searchState->prepared.find(entry.path); p != state.searchState->prepared.end()) {
        ahead = std::move(p->second);
        state.searchState->prepared.erase(p);
    }
    if (group.empty()) {
        if (ahead && ahead->fd >= 0 && !ahead->chunks.empty()) {
            ::close(ahead->fd);
            auto e = makeEntry(ahead->chunks[0]);
            e->chunks = std::move(ahead->chunks);
            group.add(std::move(e));
            return false;
        }
        if (ahead && ahead->fd >= 0) closeDropping(ahead->fd);
        group.add(makeEntry(0));
        return false;
    }

    const int fd = ahead ? ahead->fd : openChecked(entry.folder, entry.name.c_str(), values);
    if (fd < 0) {
        vl_search_trace(0, 2, "dup compare: Failed to open '%s' with error %d", entry.path,
                        static_cast<std::int64_t>(ahead ? ahead->error : errno));
        return false;
    }
    Candidate file(fd, values.size, ahead ? std::move(ahead->chunks) : std::vector<std::uint64_t>{});
    std::uint64_t key = 0;
    if (!file.checksum(0, key)) {
        closeDropping(fd);
        return false;
    }

    std::shared_ptr<GroupEntry> equal;
    std::size_t equalAt = 0;
    for (std::size_t i = 0; i < group.crcs.size(); ++i) {
        if (group.crcs[i] != 0 && group.crcs[i] != key) continue;
        GroupEntry& master = *group.entries[i];
        const Verdict verdict = compareWith(file, master, key);
        group.crcs[i] = master.crc;
        if (verdict == Verdict::equal) {
            equal = group.entries[i];
            equalAt = i;
            break;
        }
    }
    if (!equal) {
        ::close(fd);
        auto e = makeEntry(key);
        e->chunks = std::move(file.chunks());
        group.add(std::move(e));
        return false;
    }
    closeDropping(fd);

    const bool inTrash = state.rules.isInTrash(entry.path);
    const bool masterInTrash = state.rules.isInTrash(equal->path);
    bool takesOver = false;
    if (masterInTrash != inTrash) {
        // A copy outside the Trash is always the one kept.
        takesOver = masterInTrash;
    } else {
        const ns::Date mineAccess = dateOr(values.accessDate, kDistantPast);
        const ns::Date mineChange = dateOr(values.modificationDate, kDistantPast);
        // The master's dates as its result item gives them (the reference
        // date when missing).
        const ns::Date theirAccess = equal->values.accessDate.value_or(ns::Date(0));
        const ns::Date theirChange = equal->values.modificationDate.value_or(ns::Date(0));
        takesOver = mineAccess > theirAccess || mineChange > theirChange;
    }

    if (!takesOver) {
        state.secondaryMatchInfo.set(VLDuplicateOfKey, equal->path);
        state.secondaryMatchInfo.set(VLDuplicateOfIdentityKey, VLIdentityOfValues(equal->values));
        return true;
    }

    auto successor = makeEntry(key);
    successor->chunks = file.chunks().size() >= equal->chunks.size() ? std::move(file.chunks()) : equal->chunks;
    group.crcs[equalAt] = successor->crc;
    group.entries[equalAt] = successor;
    dropPages(equal->path);
    auto search = state.search.lock();
    // Results met before (duplicates of the former master among them) reach
    // the delegate before the replacement that moves them to the new one.
    if (search && state.pendingResults) {
        search->addResults(std::move(*state.pendingResults));
        state.pendingResults->clear();
    }
    if (search) search->postReplacedDuplicateMaster(equal->path, entry.path);
    ns::Dict pending;
    std::swap(pending, state.secondaryMatchInfo);
    ns::Dict former = VLSearchResultItemForURL(equal->path, equal->values, state);
    std::swap(pending, state.secondaryMatchInfo);
    former.set(VLDuplicateOfKey, entry.path);
    former.set(VLDuplicateOfIdentityKey, VLIdentityOfValues(values));
    if (search) search->addResults({former});
    return false;
}
