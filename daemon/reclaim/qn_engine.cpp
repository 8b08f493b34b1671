/*
 * Removes files, replaces duplicates by symbolic links and thins universal binaries, on request
 * after copying each item into an archive folder. The entry points turn a request into paths and
 * an Operation for one path; runItems then works through the paths on a thread of its own,
 * archiving before it changes anything. Its reports go through one shared Deliveries to the main
 * run loop, where the callback's answer can stop the run. Archive copies, removals and links work
 * relative to open folder descriptors, and removal and linking check an item's identity again
 * after renaming it. A null report ends each run, refused ones included.
 */
#include "daemon/reclaim/qn_engine.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/filesystem.h"
#include "base/utilities.h"
#include "daemon/reclaim/qn_paths.h"
#include "platform/copyfile/copyfile.h"
#include "platform/foundation/error.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

template <class... Args>
void qn_trace(std::uint8_t level, const char* format, const Args&... args)
{
    // Does nothing without a global logger. Standard exceptions from writing the trace are
    // dropped, so that a failing log cannot break off the copy being traced.
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(0, 0, level, format, args...);
        } catch (const std::exception&) {
        }
    }
}

ns::Dict argumentError()
{
    return ns::Dict{{"error", "failed"}, {"info", "ARGUMENT"},
                    {"QNError", ns::Value(ns::Error::posix(EINVAL).dictionaryRepresentation())}};
}

// One run's deliveries to the main run loop: in order, each answer may set
// the stop flag, and the run waits at its end until every one has run.
class Deliveries {
public:
    // Objects are made with make(): deliver() relies on self_, which this constructor leaves
    // empty.
    explicit Deliveries(QNEngine::Progress progress) : progress_(std::move(progress)) {}

    // Queues one report for the main run loop and returns without waiting for the answer. The
    // report is counted before it is posted; counted afterwards, it could run first and waitForAll
    // could see zero too early. nullopt reaches the callback as a null pointer, the end of the
    // run.
    void deliver(std::optional<ns::Dict> report)
    {
        {
            std::lock_guard lock(mutex_);
            ++pending_;
        }
        auto self = self_.lock();
        // The closure shares ownership, so the object outlives the worker thread if need be. The
        // callback runs without the mutex held; a deliver() from inside it would not deadlock.
        ns::RunLoop::main()->post([self, report = std::move(report)] {
            const bool stop = self->progress_(report ? &*report : nullptr);
            // The flag is only ever set: a later report answered with false does not resume the
            // run.
            if (stop) self->stop_.store(true);
            std::lock_guard lock(self->mutex_);
            if (--self->pending_ == 0) self->drained_.notify_all();
        });
    }
    // Must not be called on the main run loop's thread, which has to be free to run the reports
    // this waits for.
    void waitForAll()
    {
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [&] { return pending_ == 0; });
    }
    bool stopping() const { return stop_.load(); }
    // The stop poll of archive copies.
    bool poll()
    {
        // The empty report gives the callback a chance to answer during a long copy. Its answer is
        // not awaited: a stop takes effect at the next poll or before the next item.
        if (stop_.load()) return true;
        deliver(ns::Dict{});
        return false;
    }

    static std::shared_ptr<Deliveries> make(QNEngine::Progress progress)
    {
        auto d = std::make_shared<Deliveries>(std::move(progress));
        // Kept as a weak pointer, since a shared one would make the object own itself and never be
        // freed.
        d->self_ = d;
        return d;
    }

private:
    QNEngine::Progress progress_;
    std::weak_ptr<Deliveries> self_;
    std::mutex mutex_;
    std::condition_variable drained_;
    int pending_ = 0;
    std::atomic<bool> stop_{false};
};

std::optional<QNItemIdentity> identityOf(const ns::Value& value)
{
    const ns::Dict* d = value.dictPtr();
    if (!d) return std::nullopt;
    auto device = d->uint64("device");
    auto inode = d->uint64("inode");
    auto size = d->int64("size");
    auto mtime = d->int64("mtime");
    // All four must be present. Only the nanoseconds are optional, and sameItem then compares
    // whole seconds.
    if (!device || !inode || !size || !mtime) return std::nullopt;
    QNItemIdentity id;
    id.device = *device;
    id.inode = *inode;
    id.size = *size;
    id.mtime = *mtime;
    id.mtimeNanoseconds = d->int64("mtimeNanoseconds");
    return id;
}

} // namespace

// Answers a request that cannot run with the same ending as a real run: the error, then null. Both
// calls happen on the caller's thread before this returns, and the callback's answers are ignored.
void QNEngine::refuse(const Progress& progress)
{
    if (!progress) return;
    const ns::Dict error = argumentError();
    progress(&error);
    progress(nullptr);
}

// Accepts the plist as data or as a string holding its text. A root that is not a dictionary, or
// one without any path under qn_files_key, gives nullopt, which the callers turn into a refusal.
// The dictionary is returned by value because root ends with this function.
std::optional<ns::Dict> QNEngine::unpackPlist(const ns::Dict& params)
{
    const ns::Value& plist = params.get("plist");
    ns::Value root;
    if (const ns::Data* data = plist.dataPtr())
        root = ns::propertyListFromData(*data);
    else if (plist.isString())
        root = ns::propertyListFromData(plist.stringValue());
    const ns::Dict* dict = root.dictPtr();
    if (!dict || ns::stringsOf(dict->get(qn_files_key)).empty()) return std::nullopt;
    return *dict;
}

void QNEngine::removeFiles(const ns::Dict& params, const QNClient& client, Progress progress)
{
    auto plist = unpackPlist(params);
    if (!plist) return refuse(progress);
    std::map<std::string, std::string> aliases;
    if (const ns::Dict* d = plist->get(qn_aliases_key).dictPtr())
        for (const auto& [path, kept] : *d)
            if (kept.isString()) aliases[path] = kept.stringValue();
    // An entry that identityOf cannot read is left out of the map. Its path stays in the list, and
    // the removal or replacement then returns EINVAL for want of an identity instead of working
    // unchecked.
    auto identitiesUnder = [&](const char* key) {
        std::map<std::string, QNItemIdentity> identities;
        if (const ns::Dict* d = plist->get(key).dictPtr())
            for (const auto& [path, value] : *d)
                if (auto id = identityOf(value)) identities[path] = *id;
        return identities;
    };
    removeFiles(ns::stringsOf(plist->get(qn_files_key)), aliases, identitiesUnder(qn_identities_key),
                identitiesUnder(qn_master_identities_key), params.string("archivePath"), client, std::move(progress));
}

void QNEngine::removeFiles(const std::vector<std::string>& paths, const std::map<std::string, std::string>& aliases,
                           const std::map<std::string, QNItemIdentity>& identities,
                           const std::map<std::string, QNItemIdentity>& masterIdentities,
                           const std::optional<std::string>& archivePath, const QNClient& client, Progress progress)
{
    if (!progress) return;
    if (paths.empty()) return refuse(progress);
    // Captures copies, because the operation runs on the worker thread after this function has
    // returned.
    Operation remove = [aliases, identities, masterIdentities, client](const std::string& path, ns::Dict& done) {
        auto found = identities.find(path);
        // No identity is passed on as null, which both functions below refuse with EINVAL.
        const QNItemIdentity* identity = found == identities.end() ? nullptr : &found->second;
        auto alias = aliases.find(path);
        int error = 0;
        client.runAs([&] {
            if (alias == aliases.end()) {
                error = qn_remove_item(path, identity, client.uid);
                if (error != 0)
                    KTLogError("Thinmoor: failed to remove item %s with error: %s", path.c_str(),
                               std::strerror(error));
                // Leaves only the function given to runAs; the result keys below are still set.
                return;
            }
            auto master = masterIdentities.find(path);
            error = qn_replace_with_link(path, identity, alias->second,
                                         master == masterIdentities.end() ? nullptr : &master->second, client.uid);
            if (error != 0)
                KTLogError("Thinmoor: failed to create alias from %s to %s with error %d", alias->second.c_str(),
                           path.c_str(), error);
        });
        done.set("removed", ns::Value(error == 0));
        // A replaced duplicate reports both "removed" and "linked"; a plain removal has no
        // "linked" key.
        if (alias != aliases.end()) done.set("linked", ns::Value(error == 0));
        return error;
    };
    runItems(paths, archivePath, client, std::move(remove), std::move(progress));
}

// Packs the family into bits 0-1 and the width into bits 28-29. "ppc" with "64" gives 0x20000001
// (family 1, width 2), "i386" with "32" gives 0x10000002. An unknown architecture leaves family 0
// and is rejected; an unknown or empty variant leaves width 0 and is accepted.
std::optional<std::uint32_t> QNEngine::archWord(const std::string& trimArch, const std::string& trimVariant)
{
    std::uint32_t word = trimArch == "ppc" ? 1 : trimArch == "i386" ? 2 : 0;
    if (trimVariant == "64")
        word |= 0x20000000;
    else if (trimVariant == "32")
        word |= 0x10000000;
    const std::uint32_t family = word & 3;
    const std::uint32_t width = (word >> 28) & 3;
    if (family == 0 || family == 3 || width == 3) return std::nullopt;
    return word;
}

void QNEngine::trimUniversalBinaries(const ns::Dict& params, const QNClient& client, Progress progress)
{
    auto plist = unpackPlist(params);
    auto word = archWord(params.get("trimArch").stringValue(), params.get("trimVariant").stringValue());
    if (!plist || !word) return refuse(progress);
    slimBinaries(ns::stringsOf(plist->get(qn_files_key)), *word, params.string("archivePath"), client,
                 std::move(progress));
}

void QNEngine::slimBinaries(const std::vector<std::string>& paths, std::uint32_t arch,
                            const std::optional<std::string>& archivePath, const QNClient& client, Progress progress)
{
    if (!progress) return;
    const std::uint32_t family = arch & 3;
    const std::uint32_t width = (arch >> 28) & 3;
    // The same limits as in archWord, checked again because a caller can pass a word of its own
    // making.
    if (paths.empty() || family == 0 || family == 3 || width == 3) return refuse(progress);
    // Translates the width bits into the code qn_thin_universal_binary is called with: 2 becomes
    // 15, 1 becomes 32, 0 stays 0. The word 0x20000001 so leads to family 1 and code 15.
    const int widthCode = width == 2 ? 15 : width == 1 ? 32 : 0;
    Operation thin = [client, family, widthCode](const std::string& path, ns::Dict&) {
        int error = 0;
        client.runAs([&] { error = qn_thin_universal_binary(path, static_cast<int>(family), widthCode); });
        if (error != 0)
            KTLogError("Thinmoor: failed to thin universal binary %s with error: %d", path.c_str(), error);
        return error;
    };
    runItems(paths, archivePath, client, std::move(thin), std::move(progress));
}

// Starts the run and returns at once; the outcome comes only through progress. For each path the
// thread announces the item, archives it if asked to, runs the operation and reports its result.
// The thread is detached, so everything it uses is captured by value or shared through deliveries.
void QNEngine::runItems(const std::vector<std::string>& paths, const std::optional<std::string>& archivePath,
                        const QNClient& client, Operation operation, Progress progress)
{
    if (!progress) return;
    if (paths.empty()) return refuse(progress);
    auto deliveries = Deliveries::make(std::move(progress));
    std::thread([paths, archivePath, client, operation = std::move(operation), deliveries] {
        int archiveFd = -1;
        if (archivePath) {
            client.runAs([&] {
                // Opened as the client, so that the client's own rights decide whether the folder
                // can be used. On failure the descriptor stays -1, and every item then fails to
                // archive.
                archiveFd = qn_open_folder(*archivePath);
                if (archiveFd < 0) return;
                // Creates the marker if it is not there. An existing one keeps its content, as
                // there is no O_TRUNC, and a link under that name is not followed. The run goes on
                // without the marker if this fails.
                const int marker = ::openat(archiveFd, qn_archive_marker,
                                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (marker >= 0) ::close(marker);
            });
        }
        const bool root = ::geteuid() == 0;
        const std::size_t count = paths.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (deliveries->stopping()) break;
            const std::string& path = paths[i];
            // Sent before the item is touched, counting from 1: of three paths the first gives
            // "current" 1 and "max" 3.
            deliveries->deliver(ns::Dict{{"max", static_cast<std::int64_t>(count)},
                                         {"current", static_cast<std::int64_t>(i + 1)},
                                         {"fspath", path}});
            bool archived = false;
            if (archivePath) {
                // Stays EBADF when the archive folder could not be opened. An item whose archive
                // copy was asked for is therefore never changed without one.
                int error = EBADF;
                try {
                    if (archiveFd >= 0)
                        client.runAs([&] {
                            error = qn_archive_item(archiveFd, path, [&] { return deliveries->poll(); });
                        });
                } catch (const std::exception& e) {
                    KTLogError("Exception @ %u: %s Backtrace: %s", static_cast<unsigned>(__LINE__), e.what(), "");
                    error = EIO;
                }
                // The callback asked to stop during the copy. That is no failure, so there is no
                // error report; only the closing null follows.
                if (error == qn_aborted) break;
                if (error != 0) {
                    // The item is left as it is: without its archive copy it
                    // must not change.
                    if (root) {
                        deliveries->deliver(
                            ns::Dict{{"error", "failed"},
                                     {"info", "ARCHIVE"},
                                     {"fspath", path},
                                     {"QNError", ns::Value(ns::Error::posix(error).dictionaryRepresentation())}});
                        break;
                    }
                    continue;
                }
                archived = true;
            }
            ns::Dict done{{"archived", archived}, {"fspath", path}};
            int error = 0;
            try {
                error = operation(path, done);
            } catch (const std::exception& e) {
                KTLogError("Exception @ %u: %s Backtrace: %s", static_cast<unsigned>(__LINE__), e.what(), "");
                // An exception counts as an error of this one item: it is reported as EIO and the
                // run continues.
                error = EIO;
            }
            done.set("itemError", ns::Value(static_cast<std::int64_t>(error)));
            deliveries->deliver(std::move(done));
        }
        if (archiveFd >= 0) ::close(archiveFd);
        // The end marker goes out on every way out of the loop: all items done, a stop, or an
        // archive failure. The thread then stays until the callback has handled every report.
        deliveries->deliver(std::nullopt);
        deliveries->waitForAll();
    }).detach();
}

// --- archiving ---------------------------------------------------------------

int qn_archive_item(int archiveFd, const std::string& path, const std::function<bool()>& stop)
{
    // Walks from "/" to the item one component at a time, with source and mirror descending in
    // step. Plain folders on the way are recreated in the archive; the first package or non-folder
    // is copied and ends the walk. For /a/B/c with B a package, a is created, B is copied whole,
    // and c needs no step of its own.
    const auto parts = qn_path_components(path);
    if (!parts) return EINVAL;
    int source = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A duplicate, because the walk closes mirror at every level; the caller's archiveFd must stay
    // open for the next item.
    int mirror = ::dup(archiveFd);
    auto closeBoth = [&] {
        if (source >= 0) ::close(source);
        if (mirror >= 0) ::close(mirror);
    };
    if (source < 0 || mirror < 0) {
        // Saved before closeBoth, since close() may change errno.
        const int error = errno;
        closeBoth();
        return error;
    }
    for (std::size_t i = 0; i < parts->size(); ++i) {
        const std::string& name = (*parts)[i];
        const bool last = i + 1 == parts->size();
        struct stat st {};
        // A symbolic link is examined as itself. It counts as a non-folder and is not walked
        // through.
        if (::fstatat(source, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            KTLogError("archive: failed to archive %s, the source does not exist (%d)", path.c_str(), error);
            closeBoth();
            return error;
        }
        struct stat mst {};
        const bool mirrored = ::fstatat(mirror, name.c_str(), &mst, AT_SYMLINK_NOFOLLOW) == 0;
        const std::string from = qn_fd_path(source, name);
        std::error_code ec;
        const bool package = S_ISDIR(st.st_mode) && kestrune::filesystem::v1::is_package(from, ec);
        if (mirrored && (last || package)) {
            // Made by an earlier item (a package holds everything below it).
            closeBoth();
            return 0;
        }
        // Going down needs a folder on both sides. A file in the archive where the source has a
        // folder, or the reverse, cannot be merged.
        if (mirrored && (!S_ISDIR(mst.st_mode) || !S_ISDIR(st.st_mode))) {
            KTLogError("archive: failed to make archive dir %s with error: %d", qn_fd_path(mirror, name).c_str(),
                       ENOTDIR);
            closeBoth();
            return ENOTDIR;
        }
        if (!mirrored && (package || !S_ISDIR(st.st_mode))) {
            const std::string to = qn_fd_path(mirror, name);
            int error = 0;
            qn_trace(7, "archive: copy started for %s", from);
            const int status = copyfile::copy(
                from, to,
                copyfile::data | copyfile::xattr | copyfile::security | copyfile::recursive | copyfile::excl |
                    copyfile::nofollow,
                [&](int, int stage, const std::string& item, const std::string&) {
                    if (stage == copyfile::stage_start && stop && stop()) {
                        // Set here so that the caller gets qn_aborted and not whatever errno the
                        // copy leaves behind. The poll happens at the start of each copied entry,
                        // so even a large folder can be stopped midway.
                        error = qn_aborted;
                        return copyfile::answer_quit;
                    }
                    if (stage == copyfile::stage_error) {
                        // Read first, before tracing can overwrite it.
                        error = errno;
                        qn_trace(7, "archive: copy error for %s (%d)", item, static_cast<std::int64_t>(error));
                        return copyfile::answer_quit;
                    }
                    return copyfile::answer_continue;
                });
            // An error noted by the callback takes precedence. EIO stands in when errno is 0, so a
            // failed copy never returns 0.
            if (status != 0 && error == 0) error = errno != 0 ? errno : EIO;
            if (status != 0) {
                // A busy file is as much a failure as any other: without its
                // copy the item must stay.
                KTLogError("archive: failed to copy %s with error: %d", from.c_str(), error);
                // The partial copy has to go: a later call would find the name in the mirror, take
                // it for a finished copy and return 0.
                if (S_ISDIR(st.st_mode)) {
                    qn_remove_tree(mirror, name);
                } else {
                    ::unlinkat(mirror, name.c_str(), 0);
                }
                closeBoth();
                return error;
            }
            qn_trace(7, "archive: copy finished for %s", from);
            closeBoth();
            return 0;
        }
        // mkdirat's mode is cut down by the umask, so fchmodat sets it again in full. A source
        // folder with mode 0555 becomes 0755 in the archive, since S_IRWXU is added. EPERM from
        // the change of owner is accepted, as an ordinary user may not give folders away.
        if (!mirrored) {
            // The mirror folder carries the source's mode, and its owner and
            // group where the client may give them; the client keeps the
            // right to write into it.
            if (::mkdirat(mirror, name.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0 ||
                (::fchownat(mirror, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 &&
                 errno != EPERM) ||
                ::fchmodat(mirror, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) != 0) {
                const int error = errno;
                KTLogError("archive: failed to make archive dir %s with error: %d", qn_fd_path(mirror, name).c_str(),
                           error);
                closeBoth();
                return error;
            }
        }
        if (last) {
            closeBoth();
            return 0;
        }
        // Both are opened relative to the current pair before that pair is closed. O_NOFOLLOW with
        // O_DIRECTORY makes the open fail if the entry has become a link since it was examined.
        const int nextSource = ::openat(source, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int nextMirror = ::openat(mirror, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        closeBoth();
        source = nextSource;
        mirror = nextMirror;
        if (source < 0 || mirror < 0) {
            const int error = errno;
            closeBoth();
            return error;
        }
    }
    closeBoth();
    return 0;
}

// --- removal -------------------------------------------------------------------

namespace {

// Compares device, inode, size and modification time. Nanoseconds count only if the identity
// carries them; without them, times within the same second match.
bool sameItem(const struct stat& st, const QNItemIdentity& id)
{
    return static_cast<std::uint64_t>(st.st_dev) == id.device && static_cast<std::uint64_t>(st.st_ino) == id.inode &&
           st.st_size == id.size && st.st_mtim.tv_sec == id.mtime &&
           (!id.mtimeNanoseconds || st.st_mtim.tv_nsec == *id.mtimeNanoseconds);
}

// Shared by removal and linking, and atomic because several runs may work at once. Together with
// the process id it gives each temporary name its own number.
std::atomic<unsigned> g_aside_counter{0};

} // namespace

// Returns 0 or an errno value. The item is checked, renamed aside, checked again and only then
// deleted; if the second check or the deletion fails, it is moved back to its own name where that
// is still free.
int qn_remove_item(const std::string& path, const QNItemIdentity* identity, uid_t uid)
{
    if (!identity) return EINVAL;
    std::string name;
    const int folder = qn_open_parent(path, &name);
    if (folder < 0) return errno != 0 ? errno : EINVAL;
    // Closes the folder on every way out, success (0) included. In fail(errno) the value is read
    // before close() can change it.
    auto fail = [&](int error) {
        ::close(folder);
        return error;
    };
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    // Root may remove anyone's item; other users only what they own, even where the folder's
    // permissions would allow more.
    if (uid != 0 && st.st_uid != uid) return fail(EPERM);
    if (!sameItem(st, *identity)) return fail(ESTALE);
    // Renamed aside first: what is checked under the new name is what will
    // be removed, whatever appears under the old one meanwhile.
    const std::string aside =
        ".vl-removing-" + std::to_string(::getpid()) + "-" + std::to_string(g_aside_counter.fetch_add(1));
    if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) != 0) return fail(errno);
    // Fills st anew, so the folder test further down looks at the item that was really moved.
    if (::fstatat(folder, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || (uid != 0 && st.st_uid != uid) ||
        !sameItem(st, *identity)) {
        // RENAME_NOREPLACE keeps the move back from overwriting something new under the old name.
        // In that case the item stays aside, and the log tells where.
        if (::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0)
            KTLogError("Thinmoor: %s was changed while it was being removed; it is kept as %s", path.c_str(),
                       aside.c_str());
        return fail(ESTALE);
    }
    int error = 0;
    if (S_ISDIR(st.st_mode))
        error = qn_remove_tree(folder, aside);
    else if (::unlinkat(folder, aside.c_str(), 0) != 0)
        error = errno;
    // The result of moving back is not looked at, so the caller gets the error that stopped the
    // deletion.
    if (error != 0) ::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    return fail(error);
}

// --- a duplicate replaced by a link --------------------------------------------

namespace {

bool inTrashFolder(const std::vector<std::string>& parts)
{
    // The folders above the item: ".Trash", ".Trash-<uid>", or a user's
    // ".local/share/Trash".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // The last component is left out by the loop's bound, so a file that is itself named
        // ".Trash" does not count.
        const std::string& p = parts[i];
        if (p == ".Trash") return true;
        // Needs at least one digit and nothing but digits after the dash: ".Trash-1000" matches,
        // ".Trash-" and ".Trash-old" do not.
        if (p.size() > 7 && p.compare(0, 7, ".Trash-") == 0 &&
            p.find_first_not_of("0123456789", 7) == std::string::npos)
            return true;
        if (p == "Trash" && i >= 2 && parts[i - 1] == "share" && parts[i - 2] == ".local") return true;
    }
    return false;
}

// Opens the regular file `name` in `folder` read-only without following a
// link (and without waiting on a FIFO put in its place); -1 with errno.
int openRegular(int folder, const std::string& name, struct stat& st)
{
    // The client's own files are read without marking them used.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Linux refuses O_NOATIME with EPERM to anyone but the file's owner or a privileged process;
    // the second attempt does without it.
    int fd = ::openat(folder, name.c_str(), flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::openat(folder, name.c_str(), flags);
    if (fd < 0) return -1;
    // Examines the opened file, not the name, so st describes exactly what the descriptor will
    // read. errno is set after close(), which could overwrite it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// 0 when both descriptors hold the same bytes from their start, else
// qn_not_a_copy, or the errno of a failed read.
int compareContents(int a, int b)
{
    // Reads 64 KiB at a time with pread, which leaves both descriptors' own positions alone.
    std::vector<char> x(1 << 16), y(1 << 16);
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(a, x.data(), x.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        std::size_t got = 0;
        // pread may return less than asked for, so b is read until it matches the n bytes of a.
        // Reaching its end first means b is shorter.
        while (got < static_cast<std::size_t>(n)) {
            const ssize_t m = ::pread(b, y.data() + got, static_cast<std::size_t>(n) - got, at + static_cast<off_t>(got));
            if (m < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (m == 0) return qn_not_a_copy;
            got += static_cast<std::size_t>(m);
        }
        // a is at its end; one more byte from b shows whether b is longer. Two empty files get
        // here at once and compare equal.
        if (n == 0) {
            char extra;
            const ssize_t m = ::pread(b, &extra, 1, at);
            return m == 0 ? 0 : m < 0 ? errno : qn_not_a_copy;
        }
        if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0) return qn_not_a_copy;
        at += n;
    }
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

} // namespace

// Returns 0, an errno value or qn_not_a_copy. The path is changed only after master and duplicate
// have matched their identities and each other byte for byte. The old file is deleted last, once
// it is known to be the one that was compared; until then the exchange can be undone.
int qn_replace_with_link(const std::string& path, const QNItemIdentity* identity, const std::string& master,
                         const QNItemIdentity* masterIdentity, uid_t uid)
{
    if (!identity || !masterIdentity) return EINVAL;
    const auto masterParts = qn_path_components(master);
    // A master in the trash is refused, because the link would dangle once the trash is emptied.
    if (!masterParts || master == path || inTrashFolder(*masterParts)) return EINVAL;

    // The master as the client reaches it now.
    std::string masterName;
    const int masterFolder = qn_open_parent(master, &masterName);
    if (masterFolder < 0) return errno != 0 ? errno : EINVAL;
    struct stat mst {};
    const int masterFd = openRegular(masterFolder, masterName, mst);
    // Kept before the folder is closed, which may change errno.
    const int masterError = errno;
    ::close(masterFolder);
    // ELOOP comes from O_NOFOLLOW: the master's name is now a symbolic link, so it is no longer
    // the file that was identified.
    if (masterFd < 0) return masterError == ELOOP ? ESTALE : masterError;
    // Closes its descriptor at each of the many returns below.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closeMaster{masterFd};
    if (!sameItem(mst, *masterIdentity)) return ESTALE;

    std::string name;
    const int folder = qn_open_parent(path, &name);
    if (folder < 0) return errno != 0 ? errno : EINVAL;
    Close closeFolder{folder};
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (uid != 0 && st.st_uid != uid) return EPERM;
    if (!sameItem(st, *identity)) return ESTALE;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    struct stat dst {};
    const int dupFd = openRegular(folder, name, dst);
    if (dupFd < 0) return ESTALE;
    Close closeDuplicate{dupFd};
    // The name was examined first and opened afterwards. Requiring the same inode makes sure that
    // the bytes compared belong to the item whose owner and identity were checked.
    if (!sameInode(dst, st) || !sameItem(dst, *identity)) return ESTALE;
    // Different sizes settle the matter without reading either file.
    if (dst.st_size != mst.st_size) return qn_not_a_copy;
    if (const int error = compareContents(dupFd, masterFd); error != 0) return error;

    // The link comes in under a name of its own and is exchanged with the
    // duplicate: the path never goes missing.
    const std::string linking =
        ".vl-linking-" + std::to_string(::getpid()) + "-" + std::to_string(g_aside_counter.fetch_add(1));
    if (::symlinkat(master.c_str(), folder, linking.c_str()) != 0) return errno;
    // The exchange is atomic: afterwards name is the link and linking is the old file. If it
    // fails, nothing was swapped and only the new link has to be removed.
    if (::renameat2(folder, linking.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        ::unlinkat(folder, linking.c_str(), 0);
        return error;
    }
    // What the exchange took out must be the duplicate that was compared.
    struct stat out {};
    // Something else may have taken the name while the contents were compared, so inode, identity
    // and owner are checked on what came out.
    const bool same = ::fstatat(folder, linking.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && sameInode(out, dst) &&
                      sameItem(out, *identity) && (uid == 0 || out.st_uid == uid);
    // Only this unlink destroys the duplicate's entry. When it succeeds, the replacement is final.
    if (same && ::unlinkat(folder, linking.c_str(), 0) == 0) return 0;
    // With same true, errno is still the one of the failed unlink.
    const int error = same ? errno : ESTALE;
    // A second exchange puts the item back under its path. If that fails too, it stays under the
    // temporary name, which the log records.
    if (::renameat2(folder, linking.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0)
        ::unlinkat(folder, linking.c_str(), 0); // the link, back under its own name
    else
        KTLogError("Thinmoor: %s was changed while it was being replaced; it is kept as %s", path.c_str(),
                   linking.c_str());
    return error;
}
