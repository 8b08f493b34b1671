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
    explicit Deliveries(QNEngine::Progress progress) : progress_(std::move(progress)) {}

    void deliver(std::optional<ns::Dict> report)
    {
        {
            std::lock_guard lock(mutex_);
            ++pending_;
        }
        auto self = self_.lock();
        ns::RunLoop::main()->post([self, report = std::move(report)] {
            const bool stop = self->progress_(report ? &*report : nullptr);
            if (stop) self->stop_.store(true);
            std::lock_guard lock(self->mutex_);
            if (--self->pending_ == 0) self->drained_.notify_all();
        });
    }
    void waitForAll()
    {
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [&] { return pending_ == 0; });
    }
    bool stopping() const { return stop_.load(); }
    // The stop poll of archive copies.
    bool poll()
    {
        if (stop_.load()) return true;
        deliver(ns::Dict{});
        return false;
    }

    static std::shared_ptr<Deliveries> make(QNEngine::Progress progress)
    {
        auto d = std::make_shared<Deliveries>(std::move(progress));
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

std::vector<std::string> stringsOf(const ns::Value& value)
{
    std::vector<std::string> out;
    if (const ns::Array* array = value.arrayPtr())
        for (const auto& v : *array)
            if (v.isString()) out.push_back(v.stringValue());
    return out;
}

std::optional<QNItemIdentity> identityOf(const ns::Value& value)
{
    const ns::Dict* d = value.dictPtr();
    if (!d) return std::nullopt;
    auto device = d->uint64("device");
    auto inode = d->uint64("inode");
    auto size = d->int64("size");
    auto mtime = d->int64("mtime");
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

void QNEngine::refuse(const Progress& progress)
{
    if (!progress) return;
    const ns::Dict error = argumentError();
    progress(&error);
    progress(nullptr);
}

std::optional<ns::Dict> QNEngine::unpackPlist(const ns::Dict& params)
{
    const ns::Value& plist = params.get("plist");
    ns::Value root;
    if (const ns::Data* data = plist.dataPtr())
        root = ns::propertyListFromData(*data);
    else if (plist.isString())
        root = ns::propertyListFromData(plist.stringValue());
    const ns::Dict* dict = root.dictPtr();
    if (!dict || stringsOf(dict->get(qn_files_key)).empty()) return std::nullopt;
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
    std::map<std::string, QNItemIdentity> identities;
    if (const ns::Dict* d = plist->get(qn_identities_key).dictPtr())
        for (const auto& [path, value] : *d)
            if (auto id = identityOf(value)) identities[path] = *id;
    removeFiles(stringsOf(plist->get(qn_files_key)), aliases, identities, params.string("archivePath"), client,
                std::move(progress));
}

void QNEngine::removeFiles(const std::vector<std::string>& paths, const std::map<std::string, std::string>& aliases,
                           const std::map<std::string, QNItemIdentity>& identities,
                           const std::optional<std::string>& archivePath, const QNClient& client, Progress progress)
{
    if (!progress) return;
    if (paths.empty()) return refuse(progress);
    Operation remove = [aliases, identities, client](const std::string& path, ns::Dict& done) {
        auto found = identities.find(path);
        int error = 0;
        client.runAs([&] {
            error = qn_remove_item(path, found == identities.end() ? nullptr : &found->second, client.uid);
            if (error != 0) {
                KTLogError("Thinmoor: failed to remove item %s with error: %s", path.c_str(), std::strerror(error));
                return;
            }
            auto alias = aliases.find(path);
            if (alias == aliases.end()) return;
            std::string name;
            const int folder = qn_open_parent(path, &name);
            if (folder < 0 || ::symlinkat(alias->second.c_str(), folder, name.c_str()) != 0)
                KTLogError("Thinmoor: failed to create alias from %s to %s with error %d", alias->second.c_str(),
                           path.c_str(), errno);
            if (folder >= 0) ::close(folder);
        });
        done.set("removed", ns::Value(error == 0));
        return error;
    };
    runItems(paths, archivePath, client, std::move(remove), std::move(progress));
}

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
    slimBinaries(stringsOf(plist->get(qn_files_key)), *word, params.string("archivePath"), client,
                 std::move(progress));
}

void QNEngine::slimBinaries(const std::vector<std::string>& paths, std::uint32_t arch,
                            const std::optional<std::string>& archivePath, const QNClient& client, Progress progress)
{
    if (!progress) return;
    const std::uint32_t family = arch & 3;
    const std::uint32_t width = (arch >> 28) & 3;
    if (paths.empty() || family == 0 || family == 3 || width == 3) return refuse(progress);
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
                archiveFd = qn_open_folder(*archivePath);
                if (archiveFd < 0) return;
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
            deliveries->deliver(ns::Dict{{"max", static_cast<std::int64_t>(count)},
                                         {"current", static_cast<std::int64_t>(i + 1)},
                                         {"fspath", path}});
            bool archived = false;
            if (archivePath) {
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
                error = EIO;
            }
            done.set("itemError", ns::Value(static_cast<std::int64_t>(error)));
            deliveries->deliver(std::move(done));
        }
        if (archiveFd >= 0) ::close(archiveFd);
        deliveries->deliver(std::nullopt);
        deliveries->waitForAll();
    }).detach();
}

// --- archiving ---------------------------------------------------------------

int qn_archive_item(int archiveFd, const std::string& path, const std::function<bool()>& stop)
{
    const auto parts = qn_path_components(path);
    if (!parts) return EINVAL;
    int source = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int mirror = ::dup(archiveFd);
    auto closeBoth = [&] {
        if (source >= 0) ::close(source);
        if (mirror >= 0) ::close(mirror);
    };
    if (source < 0 || mirror < 0) {
        const int error = errno;
        closeBoth();
        return error;
    }
    for (std::size_t i = 0; i < parts->size(); ++i) {
        const std::string& name = (*parts)[i];
        const bool last = i + 1 == parts->size();
        struct stat st {};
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
                        error = qn_aborted;
                        return copyfile::answer_quit;
                    }
                    if (stage == copyfile::stage_error) {
                        error = errno;
                        qn_trace(7, "archive: copy error for %s (%d)", item, static_cast<std::int64_t>(error));
                        return copyfile::answer_quit;
                    }
                    return copyfile::answer_continue;
                });
            if (status != 0 && error == 0) error = errno != 0 ? errno : EIO;
            if (status != 0) {
                // A busy file is as much a failure as any other: without its
                // copy the item must stay.
                KTLogError("archive: failed to copy %s with error: %d", from.c_str(), error);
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

bool sameItem(const struct stat& st, const QNItemIdentity& id)
{
    return static_cast<std::uint64_t>(st.st_dev) == id.device && static_cast<std::uint64_t>(st.st_ino) == id.inode &&
           st.st_size == id.size && st.st_mtim.tv_sec == id.mtime &&
           (!id.mtimeNanoseconds || st.st_mtim.tv_nsec == *id.mtimeNanoseconds);
}

std::atomic<unsigned> g_aside_counter{0};

} // namespace

int qn_remove_item(const std::string& path, const QNItemIdentity* identity, uid_t uid)
{
    if (!identity) return EINVAL;
    std::string name;
    const int folder = qn_open_parent(path, &name);
    if (folder < 0) return errno != 0 ? errno : EINVAL;
    auto fail = [&](int error) {
        ::close(folder);
        return error;
    };
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    if (uid != 0 && st.st_uid != uid) return fail(EPERM);
    if (!sameItem(st, *identity)) return fail(ESTALE);
    // Renamed aside first: what is checked under the new name is what will
    // be removed, whatever appears under the old one meanwhile.
    const std::string aside =
        ".vl-removing-" + std::to_string(::getpid()) + "-" + std::to_string(g_aside_counter.fetch_add(1));
    if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) != 0) return fail(errno);
    if (::fstatat(folder, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || (uid != 0 && st.st_uid != uid) ||
        !sameItem(st, *identity)) {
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
    if (error != 0) ::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    return fail(error);
}
