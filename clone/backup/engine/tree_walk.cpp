#include "clone/backup/engine/tree_walk.h"

#include "base/exception.h"
#include "base/filesystem.h"
#include "base/u8string.h"
#include "clone/backup/engine/copy_queue.h"
#include "clone/backup/engine/root_sync.h"
#include "clone/backup/output_line.h"
#include "clone/backup/sync_records.h"
#include "clone/backup/trace_record.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace KT::backup {

namespace fsv = kestrune::filesystem::v1;

namespace {

constexpr int site_item = 1121;
constexpr int site_folder = 1122;
constexpr int site_walk = 1123;

// Items of one folder handed out together, and how many folders may be
// held open at once before the threads finish folders rather than list new
// ones (each held folder keeps two descriptors).
constexpr std::size_t batch_size = 128;
constexpr int held_folder_limit = 256;
// Items listed and waiting beyond which the threads copy before the
// listing has ended (the completion then stays unknown a while longer).
constexpr std::uint64_t waiting_limit = 1u << 20;

constexpr unsigned entry_mask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_MTIME |
                                STATX_CTIME | STATX_INO | STATX_SIZE | STATX_BLOCKS;

struct entry {
    std::string name;
    struct statx sx {};
    bool known = false;  // statx answered
    std::uint64_t size = 0;  // as the summary counts it
};

// A folder of the walk: while anything in it is still to do, it holds its
// source and target folders open, and its parent stays open too.
struct folder {
    std::shared_ptr<folder> parent;
    std::string relative;  // below the root; empty for the root
    FS::Item item;         // the source folder, as reports name it
    // The held folders; once the folder is listed they may be let go (too
    // many held) and are opened again beneath the roots when its items are
    // copied. Guarded by `open`.
    std::mutex open;
    ns::FileDescriptor source, target;
    bool targetInherits = true;
    bool letGo = false;
    std::uint32_t devMajor = 0, devMinor = 0;
    bool inPackage = false;      // lies inside a package
    bool packageItems = false;   // its direct items are a package's
    // Its listing, its batches and its subfolders until they are finished.
    std::atomic<int> pending{1};
};
using folder_ptr = std::shared_ptr<folder>;

// A subfolder to begin: made in the target, then listed (or, for a mount
// point, only finished).
struct folder_task {
    folder_ptr parent;
    std::string name;
    bool mountPoint = false;
    std::uint32_t devMajor = 0, devMinor = 0;  // the device it lies on
};

struct batch_task {
    folder_ptr owner;
    std::vector<entry> entries;
};

// The completion as the copy thread gives it: -1 until the listing ends.
double completion(bool listed, std::uint64_t done, std::uint64_t total)
{
    if (!listed)
        return -1.0;
    const double r = total ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
    return r < 1.0 ? r * 100.0 : 100.0;
}

bool utf8_name(const std::string& name) { return kestrune::is_valid_utf8(name.c_str()); }

// The size of an item as the summary counts it: its data and the values of
// its extended attributes.
std::uint64_t counted_size(int folderFd, const std::string& name, const struct statx& sx, std::atomic<bool>& attributes)
{
    std::uint64_t total = sx.stx_size;
    if (!attributes.load(std::memory_order_relaxed))
        return total;
    const std::string p = ns::pathInHeldFolder(folderFd, name);
    char small[1024];
    ssize_t n = ::llistxattr(p.c_str(), small, sizeof small);
    std::vector<char> big;
    if (n < 0 && errno == ERANGE) {
        const ssize_t want = ::llistxattr(p.c_str(), nullptr, 0);
        if (want > 0) {
            big.resize(static_cast<std::size_t>(want));
            n = ::llistxattr(p.c_str(), big.data(), big.size());
        }
    } else if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
        attributes = false;  // the volume keeps none at all
        return total;
    }
    if (n <= 0)
        return total;
    const char* names = big.empty() ? small : big.data();
    for (ssize_t at = 0; at < n;) {
        const char* attribute = names + at;
        const ssize_t value = ::lgetxattr(p.c_str(), attribute, nullptr, 0);
        if (value > 0)
            total += static_cast<std::uint64_t>(value);
        at += static_cast<ssize_t>(std::strlen(attribute)) + 1;
    }
    return total;
}

class walker {
public:
    explicit walker(tree_walk& walk)
        : walk_(walk), rootText_(with_slash(walk.working.root.path().c_str()))
    {
    }

    tree_walk_result run()
    {
        auto root = std::make_shared<folder>();
        root->item = walk_.working.root;
        root->source = FSBackupStore::heldSourceRoot(walk_.working);
        if (!root->source) {
            warn_listing(root->item.path(), errno);
            return result_;
        }
        root->target = walk_.store.heldPlace(walk_.working);
        if (root->target)
            root->targetInherits = folder_passes_on(root->target.get());
        struct statx self {};
        if (::statx(root->source.get(), "", AT_EMPTY_PATH, STATX_INO, &self) == 0) {
            root->devMajor = self.stx_dev_major;
            root->devMinor = self.stx_dev_minor;
        }
        std::error_code ec;
        root->packageItems = fsv::is_package(root->item.path(), ec);
        root->inPackage = false;
        root_ = root;
        ++listing_;  // the root's own listing
        ++held_;

        const unsigned count = walk_.threads ? walk_.threads : default_walk_threads();
        std::vector<std::thread> threads;
        threads.reserve(count);
        // The root is listed here; the threads join in as work appears.
        // Where the process can make no more threads, the walk goes on with
        // those it has (or on this one alone).
        for (unsigned i = 0; i < count; ++i) {
            try {
                threads.emplace_back([this] { work(); });
            } catch (const std::system_error& e) {
                trace_record(general_channel, 1, "walk thread not made: %s", e.what());
                break;
            }
        }
        guarded_list(root);
        listed(root, nullptr);
        if (threads.empty())
            work();
        for (auto& t : threads)
            t.join();
        result_.items = items_;
        result_.accepted = accepted_;
        result_.bytes = bytesTotal_;
        result_.failed = failed_;
        result_.stopped = stop_;
        return result_;
    }

private:
    static std::string with_slash(std::string p)
    {
        if (p.empty() || p.back() != '/')
            p.push_back('/');
        return p;
    }

    FS::Item source_item(const std::string& relative) const { return FS::Item::make(FS::path(rootText_ + relative)); }

    // Lists a folder, printing what the listing throws: an exception breaks
    // the walk as it breaks the walk of one item at a time.
    void guarded_list(const folder_ptr& node)
    {
        try {
            list(node);
        } catch (const std::exception& e) {
            print_exception(e, site_walk);
            trace_record(general_channel, 1, "walk exception at '%s': %s", node->item.path().c_str(), e.what());
            result_.broken = true;
            request_stop();
        }
    }

    void warn_listing(const FS::path& p, int error)
    {
        const Error e(system_error_domain, error, kestrune::u8string(std::strerror(error)));
        write_line(listing_warning(p, e));
    }

    // Ends the walk early: nothing more is begun, and every thread that
    // waits for work leaves.
    void request_stop()
    {
        stop_ = true;
        { std::lock_guard lock(mutex_); }
        wake_.notify_all();
    }

    // A stop asked through the relay (plain progress at -100 is a question
    // only).
    bool asked_to_stop()
    {
        bool answer = true;
        try {
            answer = walk_.relay(FS::Item(), nullptr, -100.0);
        } catch (const std::exception& e) {
            print_exception(e, site_walk);
        }
        if (!answer)
            request_stop();
        return stop_;
    }

    // --- the work queue ----------------------------------------------------

    void work()
    {
        ::pthread_setname_np(::pthread_self(), "BackupStore::tw");
        State mine = walk_.working;
        double percent = -1.0;
        mine.progress = failure_relay(walk_.relay, walk_.destinationFull, [&percent] { return percent; });
        for (;;) {
            folder_task f;
            batch_task b;
            bool isFolder = false;
            {
                std::unique_lock lock(mutex_);
                // The listing comes first, as the walk of one item at a time
                // runs ahead of its copy: the completion is known for most
                // of the copy. Items are copied meanwhile only when very
                // many wait.
                const auto copying = [&] { return !batches_.empty() && (listed_ || waiting_ > waiting_limit); };
                wake_.wait(lock, [&] { return finished_ || stop_ || !folders_.empty() || copying(); });
                if (finished_ || stop_)
                    break;
                if (!folders_.empty() && !(waiting_ > waiting_limit && !batches_.empty())) {
                    f = std::move(folders_.back());
                    folders_.pop_back();
                    isFolder = true;
                } else {
                    b = std::move(batches_.front());
                    batches_.pop_front();
                    waiting_ -= b.entries.size();
                }
            }
            if (isFolder) {
                begin_folder(std::move(f), mine, percent);
            } else {
                copy_batch(b, mine, percent);
                done_with(b.owner, &mine);
            }
        }
        // Woken threads leave; the one that ended the walk woke them all.
        wake_.notify_all();
    }

    // A folder to begin; the walk's listing lasts until it is listed too.
    void push_folder(folder_task task)
    {
        ++listing_;
        {
            std::lock_guard lock(mutex_);
            folders_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

    void push_batch(batch_task task)
    {
        {
            std::lock_guard lock(mutex_);
            waiting_ += task.entries.size();
            batches_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

    // The folder's held source and target as descriptors of the caller's
    // own (the folder may let go of its own meanwhile): opened again
    // beneath the held roots, never through a link, when it let go of them.
    held_folders hold(folder& node, ns::FileDescriptor& source, ns::FileDescriptor& target)
    {
        std::lock_guard lock(node.open);
        if (node.letGo && !node.source) {
            node.source.reset(ns::openFolderBeneath(root_->source.get(), node.relative, O_RDONLY));
            if (root_->target)
                node.target.reset(ns::openFolderBeneath(root_->target.get(), node.relative, O_PATH));
            if (node.source)
                ++held_;
            node.letGo = false;
        }
        source.reset(node.source ? ::fcntl(node.source.get(), F_DUPFD_CLOEXEC, 0) : -1);
        target.reset(node.target ? ::fcntl(node.target.get(), F_DUPFD_CLOEXEC, 0) : -1);
        return {source.get(), target.get(), node.targetInherits};
    }

    // Lets go of a folder's descriptors; `again`: a later batch opens them
    // anew.
    void let_go(folder& node, bool again)
    {
        std::lock_guard lock(node.open);
        if (node.source)
            --held_;
        node.source.reset();
        node.target.reset();
        node.letGo = again;
    }

    // A subfolder of `parent` opened without following a link: through the
    // parent's descriptor while it holds one, else beneath the root.
    int open_child(folder& parent, const std::string& name, const std::string& relative, bool targetSide)
    {
        std::lock_guard lock(parent.open);
        const int flags = targetSide ? O_PATH : O_RDONLY;
        const ns::FileDescriptor& held = targetSide ? parent.target : parent.source;
        if (held)
            return ::openat(held.get(), name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const ns::FileDescriptor& root = targetSide ? root_->target : root_->source;
        if (!root) {
            errno = ENOENT;
            return -1;
        }
        return ns::openFolderBeneath(root.get(), relative, flags);
    }

    // --- folders -----------------------------------------------------------

    // A subfolder: made in the target (as the first visit of a folder does),
    // then listed; a mount point is finished at once.
    void begin_folder(folder_task task, State& mine, double& percent)
    {
        const folder_ptr& parent = task.parent;
        auto node = std::make_shared<folder>();
        node->parent = parent;
        node->relative = parent->relative.empty() ? task.name : parent->relative + "/" + task.name;
        node->item = source_item(node->relative);
        node->inPackage = parent->inPackage || parent->packageItems;
        node->devMajor = task.devMajor;
        node->devMinor = task.devMinor;
        if (!stop_) {
            mine.percent = percent;
            handle(node->item, mine, percent, [&] {
                return walk_.store.syncItem(node->item, FS::path(node->relative), mine);
            });
        }
        if (task.mountPoint || stop_) {
            // Another volume's root: made and finished, never walked.
            listed(node, &mine);
            return;
        }
        node->source.reset(open_child(*parent, task.name, node->relative, false));
        if (!node->source) {
            warn_listing(node->item.path(), errno);
            listed(node, &mine);
            return;
        }
        node->target.reset(open_child(*parent, task.name, node->relative, true));
        if (node->target)
            node->targetInherits = folder_passes_on(node->target.get());
        if (!node->inPackage) {
            std::error_code ec;
            node->packageItems = fsv::is_package(node->item.path(), ec);
        }
        ++held_;
        guarded_list(node);
        // Listed: with many folders held, this one lets go until its items
        // are copied.
        if (held_ > held_folder_limit)
            let_go(*node, true);
        listed(node, &mine);
    }

    // Lists a held source folder: every item looked at once (statx), taken
    // or left as the walk's rules say, in batches; subfolders as tasks.
    void list(const folder_ptr& node)
    {
        trace_record(general_channel, 7, "walk list '%s'", node->item.path().c_str());
        if (asked_to_stop())
            return;
        const int fd = ::openat(node->source.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!dir) {
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            warn_listing(node->item.path(), error);
            return;
        }
        // The names first, then each item in the order of its inode number:
        // the inodes, and mostly the data, are then read from the volume in
        // its own order rather than the listing's.
        std::vector<std::pair<ino_t, std::string>> names;
        for (;;) {
            errno = 0;
            const dirent* d = ::readdir(dir);
            if (!d) {
                if (errno != 0 && errno != ENOENT)
                    warn_listing(node->item.path(), errno);
                break;
            }
            std::string name = d->d_name;
            if (name == "." || name == ".." || !utf8_name(name))
                continue;  // names in bytes are copied when the folder is finished
            names.emplace_back(d->d_ino, std::move(name));
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        const bool inPackage = node->inPackage || node->packageItems;
        std::vector<entry> batch;
        for (auto& [inode, name] : names) {
            if (stop_)
                break;
            entry e;
            e.name = std::move(name);
            e.known = ::statx(node->source.get(), e.name.c_str(), AT_SYMLINK_NOFOLLOW, entry_mask, &e.sx) == 0;
            const bool isFolder = e.known && S_ISDIR(e.sx.stx_mode);
            const std::string relative = node->relative.empty() ? e.name : node->relative + "/" + e.name;
            bool take = false;
            bool mountPoint = false;
            if (inPackage) {
                if (node->packageItems && !node->inPackage)
                    ++items_;
                take = true;
            } else if (isFolder && mount_point(*node, e.sx)) {
                ++accepted_;
                take = mountPoint = true;
            } else if (accepts(relative)) {
                ++accepted_;
                if (!isFolder)
                    ++items_;
                take = true;
            }
            if (!take)
                continue;
            if (isFolder) {
                ++node->pending;
                push_folder({node, e.name, mountPoint, e.sx.stx_dev_major, e.sx.stx_dev_minor});
                continue;
            }
            if (e.known)
                e.size = counted_size(node->source.get(), e.name, e.sx, attributes_);
            bytesTotal_ += e.size;
            batch.push_back(std::move(e));
            if (batch.size() >= batch_size) {
                ++node->pending;
                push_batch({node, std::move(batch)});
                batch.clear();
                if (asked_to_stop())
                    break;
            }
        }
        if (!batch.empty() && !stop_) {
            ++node->pending;
            push_batch({node, std::move(batch)});
        }
    }

    // The root of another volume: the kernel says so, or (older kernels) it
    // lies on another device than its folder; an automount point too.
    static bool mount_point(const folder& parent, const struct statx& sx)
    {
        if (sx.stx_attributes & STATX_ATTR_AUTOMOUNT)
            return true;
        if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
            return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        return sx.stx_dev_major != parent.devMajor || sx.stx_dev_minor != parent.devMinor;
    }

    bool accepts(const std::string& relative)
    {
        if (!walk_.filter)
            return true;
        const FS::Item asked = FS::Item::make(FS::path("/" + relative));
        std::lock_guard lock(filterMutex_);
        return walk_.filter(asked);
    }

    // A folder's listing is over: once nothing is pending any more, the
    // walk's listing may be complete too.
    void listed(const folder_ptr& node, State* mine)
    {
        if (--listing_ == 0)
            listing_complete();
        done_with(node, mine);
    }

    void listing_complete()
    {
        {
            std::lock_guard lock(mutex_);
            listed_ = true;
        }
        wake_.notify_all();
        trace_record(general_channel, 6, "walk listing end");
        if ((items_ || accepted_) && !stop_) {
            char text[96];
            std::snprintf(text, sizeof text, "ITEMS=%llu;BYTES=%llu", static_cast<unsigned long long>(items_.load()),
                          static_cast<unsigned long long>(bytesTotal_.load()));
            bool answer = true;
            try {
                answer = walk_.relay(FS::Item(), std::make_shared<Error>(error_domain, info_code, kestrune::u8string(text)),
                                     -100.0);
            } catch (const std::exception& e) {
                print_exception(e, site_walk);
            }
            if (!answer)
                request_stop();
        }
    }

    // One of the folder's tasks is done; the last one finishes the folder
    // (not the root: the store finishes the root with the source) and lets
    // go of its descriptors.
    void done_with(folder_ptr node, State* mine)
    {
        while (node && --node->pending == 0) {
            const folder_ptr parent = node->parent;
            if (!parent) {
                end_walk();
                return;
            }
            if (!stop_) {
                State local = walk_.working;
                State& state = mine ? *mine : local;
                try {
                    (void)walk_.store.postSyncItem(node->item, FS::path(node->relative), state);
                } catch (const std::exception& e) {
                    print_exception(e, site_folder);
                }
            }
            let_go(*node, false);
            node = parent;
        }
    }

    void end_walk()
    {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        wake_.notify_all();
    }

    // --- items -------------------------------------------------------------

    void copy_batch(batch_task& task, State& mine, double& percent)
    {
        folder& owner = *task.owner;
        ns::FileDescriptor source, target;
        const held_folders where = hold(owner, source, target);
        for (auto& e : task.entries) {
            if (stop_)
                return;
            const std::string relative = owner.relative.empty() ? e.name : owner.relative + "/" + e.name;
            const FS::Item item = source_item(relative);
            bytesDone_ += e.size;
            handle(item, mine, percent, [&]() -> std::int64_t {
                if (!e.known)
                    return walk_.store.syncItem(item, FS::path(relative), mine);
                return walk_.store.syncEntry(where, e.name, e.sx, item, FS::path(relative), mine);
            });
        }
        (void)asked_to_stop();
    }

    // One item through the store, with what the copy thread does with the
    // outcome: a written item reported, a failure remembered, a full
    // destination or (when asked) a hardware error stopping the walk.
    template <class Sync>
    void handle(const FS::Item& item, State& mine, double& percent, Sync sync)
    {
        std::int64_t result = result_written;
        try {
            result = sync();
        } catch (const std::exception& e) {
            print_exception(e, site_item);
            try {
                (void)walk_.relay(item, make_error(error_domain, exception_code, "Internal copy error."), 0.0);
            } catch (const std::exception& inner) {
                print_exception(inner, site_item);
            }
            trace_record(general_channel, 1, "%s copy exception: %s", item.path().c_str(), e.what());
            result = result_failed;
        }
        const copy_context context{mine, walk_.relay, walk_.destinationFull, rootText_, walk_.store};
        if (result_handled(result)) {
            percent = completion(listed_, bytesDone_, bytesTotal_);
            mine.percent = percent;
            if (result == result_written) {
                try {
                    if (!walk_.relay(item, nullptr, percent))
                        request_stop();
                } catch (const std::exception& e) {
                    print_exception(e, site_item);
                }
            }
            if (walk_.destinationFull)
                stop_copy(stop_, stopReported_, context, ENOSPC, "The destination has no more available storage space.",
                          "%s sync destination full");
            if (stop_)
                request_stop();
            return;
        }
        failed_ = true;
        const auto& options = walk_.working.options;
        if (result == EIO && options && options->hardErrorStop)
            stop_copy(stop_, stopReported_, context, EIO, "A critical hardware error was encountered. Copy stopped.",
                      "%s sync critical error");
        else if (walk_.destinationFull)
            stop_copy(stop_, stopReported_, context, ENOSPC, "The destination has no more available storage space.",
                      "%s sync destination full");
        if (stop_)
            request_stop();
    }

    tree_walk& walk_;
    const std::string rootText_;
    folder_ptr root_;
    tree_walk_result result_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<folder_task> folders_;  // taken from the back: deepest first
    std::deque<batch_task> batches_;   // taken from the front
    bool finished_ = false;            // guarded by mutex_
    std::uint64_t waiting_ = 0;        // items in batches_, guarded by mutex_

    std::mutex filterMutex_;
    std::atomic<bool> stop_{false}, stopReported_{false}, failed_{false}, listed_{false};
    std::atomic<bool> attributes_{true};
    std::atomic<int> listing_{0}, held_{0};
    std::atomic<std::uint64_t> items_{0}, accepted_{0}, bytesTotal_{0}, bytesDone_{0};
};

}  // namespace

unsigned default_walk_threads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 4u, 8u);
}

tree_walk_result walkTree(tree_walk& walk)
{
    walker w(walk);
    return w.run();
}

}  // namespace KT::backup
