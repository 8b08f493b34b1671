#include "base/change_monitor.h"
#include "platform/foundation/errno_code.h"

#include "base/async_queue.h"
#include "base/exception.h"
#include "base/text_utils.h"
#include "base/volume_uuid_path.h"
#include "platform/crypto/digest.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <optional>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace kestrune::filesystem::v1 {
namespace {

using ns::errno_code;

// What every folder of a tree is watched for. Links are never followed, and
// events of names already unlinked are not wanted.
constexpr std::uint32_t watch_mask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Event ids of all monitors of the process.
std::atomic<std::uint64_t> next_event_id{1};

// Delivery sites for reports of exceptions on standard output.
constexpr int site_delivery = 201;
constexpr int site_build = 351;

std::optional<path> as_path(const std::string& text) {
    try {
        return path(text);
    } catch (...) {
        return std::nullopt;  // not UTF-8: the library cannot name it
    }
}

std::string join(const std::string& folder, const std::string& name) {
    if (name.empty())
        return folder;
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::int32_t kind_of(const std::string& item) {
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0)
        return item_unknown;
    if (S_ISREG(st.st_mode))
        return item_file;
    if (S_ISDIR(st.st_mode))
        return item_directory;
    if (S_ISLNK(st.st_mode))
        return item_symlink;
    return item_unknown;
}

bool exists_now(const std::string& item) {
    struct stat st {};
    return ::lstat(item.c_str(), &st) == 0;
}

// The monitor thread: one run loop that serves the inotify descriptors of
// every monitor of the process. Made on the first start, never ended.
struct monitor_thread {
    std::shared_ptr<ns::RunLoop> loop;
    std::thread::id id;
};

monitor_thread& monitor() {
    static monitor_thread* m = [] {
        auto* out = new monitor_thread;
        // The real clock: nothing of the loop waits for time, and a test's
        // manual process clock must not stall it.
        out->loop = ns::RunLoop::create(ns::Clock::system());
        std::promise<std::thread::id> started;
        auto id = started.get_future();
        std::thread([loop = out->loop, started = std::move(started)]() mutable {
            // The kernel keeps 15 characters of a thread name: "fsevents_monito".
            ::prctl(PR_SET_NAME, "fsevents_monitor", 0, 0, 0);
            started.set_value(std::this_thread::get_id());
            for (;;) {
                try {
                    loop->run();
                } catch (const std::exception& e) {
                    KT::print_exception(e, site_build);
                } catch (...) {
                    KT::print_unknown_exception(site_build);
                }
            }
        }).detach();
        out->id = id.get();
        return out;
    }();
    return *m;
}

// One serial queue delivers every batch of the process.
KT::async::queue& delivery_queue() {
    static auto* q = new KT::async::queue("kt_fse_root", true, KT::async::priority_default);
    return *q;
}

struct raw_event {
    int wd;
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string name;
};

}  // namespace

namespace detail {

// One watched tree. The stream fields are touched on the monitor thread
// only; the delivery fields under delivery_mutex on the delivery queue.
class platform_state final : public change_state, public std::enable_shared_from_this<platform_state> {
public:
    ~platform_state() override {
        if (inotify_fd >= 0)
            ::close(inotify_fd);
    }

    std::uint64_t event_id() const override { return last_event_id.load(); }
    std::string serialize() const override { return serialize(event_id()); }
    std::string serialize(std::uint64_t id) const override {
        if (id == 0 || uuid_text.empty())
            return {};
        return nlohmann::json{{"uuid", uuid_text}, {"evid", id}}.dump();
    }

    // Monitor thread: watches the tree and starts serving its descriptor.
    std::error_code start_stream();
    // Monitor thread: stops for good; nothing is read afterwards.
    void stop_stream();

    change_callback callback;
    std::string root;
    bool root_is_directory = false;
    int inotify_fd = -1;
    std::atomic<std::uint64_t> last_event_id{~std::uint64_t{0}};  // "since now" until a batch arrives
    // The event-stream UUID: its text, and whether the text is a UUID.
    std::string uuid_text;
    bool has_uuid = false;
    // 0 live; -1 in a loaded state: a replay is asked for.
    std::int64_t replay_end = 0;

    std::mutex delivery_mutex;
    std::atomic<std::thread::id> delivering{};
    bool ended = false;  // guarded by delivery_mutex

private:
    void on_readable();
    void translate(const std::vector<raw_event>& events, change_batch& batch, bool& stop);
    void push(change_batch& batch, const std::string& item, std::uint32_t flags, std::int32_t kind,
              const std::string& new_item = {});
    // Folds a write or attribute change of the item into the batch's last
    // notification when that is about the same item, as push would; false
    // when a notification of its own is needed.
    bool merge_into_last(change_batch& batch, const std::string& item, std::uint32_t flags);
    // The final notification for a root that changed; `moved_to` is its new
    // place when known.
    void push_root_changed(change_batch& batch, const std::string& moved_to, bool moved);
    // Watches `folder` and every folder below it. Items found in a folder
    // that appeared after the start go into `found` as created, since their
    // own events came before the watch.
    std::error_code watch_tree(const std::string& folder, change_batch* found);
    void rename_watches(const std::string& from, const std::string& to);
    void drop_watches(const std::string& folder);
    void deliver(change_batch&& batch);

    int root_wd = -1;
    // The folder that holds the root, watched for the root's own name only:
    // its removal and renames show there. (A descriptor held on the root
    // would tell its new place but would keep its file system from being
    // unmounted, and would hold back the kernel's removal event.)
    int parent_wd = -1;
    std::string parent;
    std::string root_name;
    std::unordered_map<int, std::string> watches;  // descriptor -> folder
    std::shared_ptr<ns::FdSource> source;
    bool live = false;
};

std::error_code platform_state::watch_tree(const std::string& top, change_batch* found) {
    std::vector<std::string> pending{top};
    bool first = true;
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), watch_mask | IN_ONLYDIR);
        if (wd < 0) {
            const int e = errno;
            // Without watches to spare the tree cannot be followed; a folder
            // that went away or cannot be read is simply not watched.
            if (e == ENOSPC || e == ENOMEM || first)
                return errno_code(e);
            continue;
        }
        first = false;
        // The same folder reached twice (a bind mount inside the tree):
        // already watched, and descending again would not end.
        if (!watches.emplace(wd, folder).second)
            continue;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            continue;
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string item = join(folder, name);
            bool is_dir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN)
                is_dir = kind_of(item) == item_directory;
            if (found)
                push(*found, item, change_created, is_dir ? item_directory : kind_of(item));
            if (is_dir)
                pending.push_back(item);
        }
        ::closedir(dir);
    }
    return {};
}

std::error_code platform_state::start_stream() {
    std::string text = root;
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const auto slash = text.rfind('/');
    parent = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : text.substr(0, slash);
    root_name = slash == std::string::npos ? text : text.substr(slash + 1);
    struct stat root_st {}, parent_st {};
    const bool same = ::stat(root.c_str(), &root_st) == 0 && ::stat(parent.c_str(), &parent_st) == 0 &&
                      root_st.st_dev == parent_st.st_dev && root_st.st_ino == parent_st.st_ino;
    if (!same && !root_name.empty() && root_name != "." && root_name != "..") {
        // Best effort: without it a removal of the root is still seen once
        // the kernel lets go of the folder.
        parent_wd = ::inotify_add_watch(inotify_fd, parent.c_str(),
                                        IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
    }
    if (root_is_directory) {
        if (auto e = watch_tree(root, nullptr))
            return e;
        for (const auto& [wd, folder] : watches)
            if (folder == root)
                root_wd = wd;
    } else {
        root_wd = ::inotify_add_watch(inotify_fd, root.c_str(), watch_mask);
        if (root_wd < 0)
            return errno_code(errno);
        watches.emplace(root_wd, root);
    }
    std::weak_ptr<platform_state> self = weak_from_this();
    try {
        source = monitor().loop->addSource(inotify_fd, ns::FdEvents::Readable, [self](ns::FdEvents) {
            if (auto s = self.lock())
                s->on_readable();
        });
    } catch (const std::system_error& e) {
        return e.code();
    }
    live = true;
    return {};
}

void platform_state::stop_stream() {
    live = false;
    if (source) {
        source->invalidate();
        source.reset();
    }
    if (inotify_fd >= 0) {
        ::close(inotify_fd);  // drops every watch
        inotify_fd = -1;
    }
    watches.clear();
}

void platform_state::on_readable() {
    if (!live)
        return;
    std::vector<raw_event> events;
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;  // EAGAIN: all read
        }
        for (const char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(p);
            raw_event r{e->wd, e->mask, e->cookie, {}};
            if (e->len > 0)
                r.name.assign(e->name, ::strnlen(e->name, e->len));
            events.push_back(std::move(r));
            p += sizeof(struct inotify_event) + e->len;
        }
    }
    change_batch batch;
    bool stop = false;
    try {
        translate(events, batch, stop);
    } catch (...) {
        KT::print_unknown_exception(site_build);
        batch.clear();
    }
    if (stop)
        stop_stream();
    if (!batch.empty())
        deliver(std::move(batch));
}

void platform_state::push(change_batch& batch, const std::string& item, std::uint32_t flags, std::int32_t kind,
                          const std::string& new_item) {
    const auto p = as_path(item);
    if (!p)
        return;
    std::optional<path> q;
    if (!new_item.empty()) {
        q = as_path(new_item);
        if (!q)
            return;
    }
    const std::uint64_t id = next_event_id.fetch_add(1);
    // Repeated writes and attribute changes of one item while nothing else
    // happened to it become one notification, as a coalescing stream would
    // report them.
    constexpr std::uint32_t mergeable = change_created | change_modified | change_attributes;
    if (!batch.empty() && !q && (flags & ~mergeable) == 0) {
        change_notification& last = batch.back();
        if (last.new_path.empty() && (last.change_flags & ~mergeable) == 0 &&
            last.item_path.native() == p->native()) {
            last.change_flags |= flags;
            last.event_id = id;
            if (last.item_kind == item_unknown)
                last.item_kind = kind;
            return;
        }
    }
    change_notification n;
    n.item_path = *p;
    if (q)
        n.new_path = *q;
    n.source_monitor = this;
    n.event_id = id;
    n.change_flags = flags;
    n.item_kind = kind;
    batch.push_back(std::move(n));
}

void platform_state::push_root_changed(change_batch& batch, const std::string& moved_to, bool moved) {
    if (exists_now(root))
        push(batch, root, change_stopped | change_rescan, item_directory);
    else if (!moved_to.empty() && exists_now(moved_to))
        push(batch, root, change_stopped | change_renamed, item_directory, moved_to);
    else if (moved)
        push(batch, root, change_stopped | change_renamed, item_directory);  // moved out of sight
    else
        push(batch, root, change_stopped | change_rescan | change_removed, item_directory);
}

void platform_state::rename_watches(const std::string& from, const std::string& to) {
    for (auto& [wd, folder] : watches) {
        if (folder == from)
            folder = to;
        else if (folder.size() > from.size() && folder.compare(0, from.size(), from) == 0 && folder[from.size()] == '/')
            folder = to + folder.substr(from.size());
    }
}

void platform_state::drop_watches(const std::string& gone) {
    for (auto it = watches.begin(); it != watches.end();) {
        const std::string& folder = it->second;
        if (folder == gone ||
            (folder.size() > gone.size() && folder.compare(0, gone.size(), gone) == 0 && folder[gone.size()] == '/')) {
            ::inotify_rm_watch(inotify_fd, it->first);
            it = watches.erase(it);
        } else {
            ++it;
        }
    }
}

void platform_state::translate(const std::vector<raw_event>& events, change_batch& batch, bool& stop) {
    std::vector<bool> taken(events.size(), false);
    for (std::size_t i = 0; i < events.size() && !stop; ++i) {
        if (taken[i])
            continue;
        const raw_event& ev = events[i];
        if (ev.mask & IN_Q_OVERFLOW) {
            // Events were lost: only a new scan can tell what changed.
            push(batch, root, change_stopped | change_rescan, item_directory);
            stop = true;
            break;
        }
        if (ev.wd == parent_wd && ev.wd != root_wd) {
            if (ev.name != root_name || (ev.mask & IN_IGNORED))
                continue;
            if (ev.mask & IN_DELETE) {
                push_root_changed(batch, {}, false);
                stop = true;
            } else if (ev.mask & IN_MOVED_FROM) {
                // Renamed within its folder: the other half names the new place.
                std::string to;
                for (std::size_t j = i + 1; j < events.size(); ++j)
                    if ((events[j].mask & IN_MOVED_TO) && events[j].cookie == ev.cookie && events[j].wd == parent_wd) {
                        to = join(parent, events[j].name);
                        break;
                    }
                push_root_changed(batch, to, true);
                stop = true;
            }
            continue;
        }
        const auto w = watches.find(ev.wd);
        if (w == watches.end())
            continue;  // a watch already given up
        const std::string folder = w->second;
        const std::string item = join(folder, ev.name);
        const bool about_root = ev.wd == root_wd && ev.name.empty();

        if (ev.mask & IN_IGNORED) {
            watches.erase(ev.wd);
            if (ev.wd == root_wd) {
                push_root_changed(batch, {}, false);
                stop = true;
            }
            continue;
        }
        if (about_root && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
            push_root_changed(batch, {}, (ev.mask & IN_MOVE_SELF) != 0);
            stop = true;
            break;
        }
        if (ev.mask & IN_UNMOUNT) {
            push(batch, folder, change_rescan, item_directory);
            continue;
        }
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))
            continue;  // a folder below the root: its parent reports it
        const bool is_dir = (ev.mask & IN_ISDIR) != 0;
        // Looked up only when a notification is made for the item: a write
        // that merges into the item's previous notification needs none.
        const auto kind = [&] { return is_dir ? item_directory : kind_of(item); };

        if (ev.mask & IN_MOVED_FROM) {
            std::size_t j = i + 1;
            while (j < events.size() && !((events[j].mask & IN_MOVED_TO) && events[j].cookie == ev.cookie))
                ++j;
            const bool paired = j < events.size() && watches.count(events[j].wd) != 0;
            if (paired) {
                taken[j] = true;
                const std::string to = join(watches[events[j].wd], events[j].name);
                push(batch, item, change_renamed, is_dir ? item_directory : kind_of(to), to);
                if (is_dir)
                    rename_watches(item, to);
            } else {
                // Moved out of the tree.
                push(batch, item, change_renamed, kind());
                if (is_dir)
                    drop_watches(item);
            }
            continue;
        }
        if (ev.mask & IN_MOVED_TO) {
            // Moved in from outside the tree.
            push(batch, item, change_renamed, kind());
            if (is_dir)
                watch_tree(item, nullptr);
            continue;
        }
        if (ev.mask & IN_CREATE) {
            push(batch, item, change_created, kind());
            if (is_dir)
                watch_tree(item, &batch);
            continue;
        }
        std::uint32_t flags = 0;
        if (ev.mask & IN_DELETE)
            flags |= change_removed;
        if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE))
            flags |= change_modified;
        if (ev.mask & IN_ATTRIB)
            flags |= change_attributes;
        if (flags & change_removed)
            push(batch, item, flags, is_dir ? item_directory : item_unknown);
        else if (flags && !merge_into_last(batch, item, flags))
            push(batch, item, flags, kind());
    }
}

bool platform_state::merge_into_last(change_batch& batch, const std::string& item, std::uint32_t flags) {
    constexpr std::uint32_t mergeable = change_created | change_modified | change_attributes;
    if (batch.empty() || (flags & ~mergeable) != 0)
        return false;
    change_notification& last = batch.back();
    if (!last.new_path.empty() || (last.change_flags & ~mergeable) != 0 || last.item_kind == item_unknown ||
        last.item_path.native().bytes() != item)
        return false;
    last.change_flags |= flags;
    last.event_id = next_event_id.fetch_add(1);
    return true;
}

void platform_state::deliver(change_batch&& batch) {
    std::uint64_t last = 0;
    for (const auto& n : batch)
        last = std::max(last, n.event_id);
    std::weak_ptr<platform_state> self = weak_from_this();
    std::packaged_task<void()> task([self, last, batch = std::move(batch)]() mutable {
        auto s = self.lock();
        // A monitor taken out of the registry gets nothing more.
        if (!s || find_registration(s.get(), false) != s)
            return;
        std::lock_guard<std::mutex> lock(s->delivery_mutex);
        if (s->ended)
            return;
        if (last != 0)
            s->last_event_id.store(last);
        s->delivering.store(std::this_thread::get_id());
        try {
            s->callback(std::move(batch));
        } catch (const std::exception& e) {
            KT::print_exception(e, site_delivery);
        } catch (...) {
            KT::print_unknown_exception(site_delivery);
        }
        s->delivering.store(std::thread::id());
    });
    delivery_queue().async(std::move(task));
}

run_loop_registry& run_loop_registry::instance() {
    static auto* r = new run_loop_registry;
    return *r;
}

std::shared_ptr<platform_state> run_loop_registry::find(const change_state* state, bool erase) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = states_.begin(); it != states_.end(); ++it) {
        if (static_cast<const change_state*>(it->get()) != state)
            continue;
        std::shared_ptr<platform_state> out = *it;
        if (erase)
            states_.erase(it);
        return out;
    }
    return {};
}

void run_loop_registry::add(std::shared_ptr<platform_state> state) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(std::move(state));
}

std::size_t run_loop_registry::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_.size();
}

std::shared_ptr<platform_state> find_registration(const change_state* state, bool erase) {
    return run_loop_registry::instance().find(state, erase);
}

void remove_platform_state(change_state* state, std::error_code& ec) {
    if (!state || !dynamic_cast<platform_state*>(state))
        throw std::bad_cast();
    std::shared_ptr<platform_state> s = find_registration(state, true);
    if (!s) {
        ec = errno_code(ENOENT);
        return;
    }
    ec.clear();
    monitor_thread& m = monitor();
    if (std::this_thread::get_id() == m.id) {
        s->stop_stream();  // waiting for the loop from the loop would never end
    } else {
        // The promise is shared with the block so that it outlives the
        // block's set_value even after this thread has woken up.
        auto stopped = std::make_shared<std::promise<void>>();
        auto done = stopped->get_future();
        m.loop->post([s, stopped]() mutable {
            s->stop_stream();
            s.reset();  // the caller's reference is to be the last one
            stopped->set_value();
        });
        done.wait();
    }
    // A batch being delivered right now finishes first; queued ones are
    // dropped. A callback that ends its own monitor already holds the lock.
    if (s->delivering.load() == std::this_thread::get_id()) {
        s->ended = true;
    } else {
        std::lock_guard<std::mutex> lock(s->delivery_mutex);
        s->ended = true;
    }
}

const change_state* monitor_state(const platform_state* source) noexcept { return source; }

void wait_for_deliveries() { delivery_queue().wait(); }

void perform_on_monitor_thread(const std::function<void()>& work) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    monitor().loop->post([&work, ran] {
        try {
            work();
        } catch (...) {
            KT::print_unknown_exception(site_build);
        }
        ran->set_value();
    });
    done.wait();
}

}  // namespace detail

namespace {

class platform_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "Platform filesystem monitor"; }
    std::string message(int code) const override {
        switch (code) {
        case 0:
            return {};
        case 1:
            return "Could not convert path to native type.";
        case 2:
            return "Could not create filesystem event monitor.";
        case 3:
            return "Could not start filesystem event monitor.";
        case 4:
            return "Could not restore filesystem event monitor.";
        case 5:
            return "Could not replay filesystem event monitor as the event stream is in the past.";
        case 6:
            return "Unsupported filesystem event monitor option.";
        default:
            return "Unknown filesystem event monitor error";
        }
    }
};

// 8-4-4-4-12 hexadecimal digits of either case.
bool is_uuid_text(const std::string& text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : KT::hex_digit_value(text[i]) < 0)
            return false;
    }
    return true;
}

std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// Drawn once per process: no other process can have this monitor's events.
const std::array<std::uint8_t, 16>& process_nonce() {
    static const std::array<std::uint8_t, 16> nonce = [] {
        std::array<std::uint8_t, 16> out{};
        std::random_device random;
        for (auto& byte : out)
            byte = static_cast<std::uint8_t>(random());
        return out;
    }();
    return nonce;
}

}  // namespace

const std::error_category& platform_error_category() noexcept {
    static const platform_category* category = new platform_category;
    return *category;
}

std::error_code make_error_code(platform_errc e) noexcept {
    return {static_cast<int>(e), platform_error_category()};
}

std::string event_stream_uuid(const path& item) {
    std::error_code ec;
    const kestrune::u8string volume = make_uuid_path(item, ec);
    if (volume.empty())
        return {};
    std::string material = volume.str();
    material += '\n';
    material += boot_id();
    material += '\n';
    const auto& nonce = process_nonce();
    material.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    auto digest = crypto::sha256(material.data(), material.size());
    // A name-based UUID of our own kind: version 8, RFC 4122 variant.
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x80);
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
    const std::string hex = crypto::to_hex(digest.data(), 16, true);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

std::unique_ptr<change_state> load_platform_state(const std::string& text, int flags) {
    auto state = std::make_unique<detail::platform_state>();
    const nlohmann::json value = text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    if (!value.is_object())
        return state;
    if (auto uuid = value.find("uuid"); uuid != value.end()) {
        const std::string uuid_text = uuid->get<std::string>();
        const bool ascii = std::all_of(uuid_text.begin(), uuid_text.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) {
            state->uuid_text = uuid_text;
            state->has_uuid = is_uuid_text(uuid_text);
        }
    }
    if (auto evid = value.find("evid"); evid != value.end()) {
        state->last_event_id.store(evid->get<std::uint64_t>());
        if (flags & load_state_replay)
            state->replay_end = -1;
    }
    return state;
}

change_state::~change_state() = default;
std::uint64_t change_state::event_id() const { return 0; }
std::string change_state::serialize() const { return serialize(event_id()); }
std::string change_state::serialize(std::uint64_t) const { return {}; }

void remove_change_registration(const change_registration& registration, std::error_code& ec) {
    const std::shared_ptr<void> owner = registration.owner.lock();
    if (!owner || !registration.state) {
        ec = errno_code(EINVAL);
        return;
    }
    ec.clear();
    detail::remove_platform_state(registration.state, ec);
}

change_registration start_platform_monitor(const path& root, const platform_monitor_settings& settings,
                                           change_callback callback, std::error_code& ec) {
    ec.clear();
    if (root.empty() || settings.latency_ms < 0 || settings.event_mask == 0 || settings.monitor_options != 0 ||
        !callback) {
        ec = errno_code(EINVAL);
        return {};
    }
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        ec = errno_code(errno);
        return {};
    }
    // inotify keeps no history: a saved position can be neither resumed nor
    // replayed, and saying so lets the caller rescan instead of missing
    // what changed meanwhile.
    if (const auto* saved = dynamic_cast<const detail::platform_state*>(settings.saved_state)) {
        if (saved->has_uuid) {
            ec = make_error_code(platform_errc::restore_monitor);
            return {};
        }
        if (saved->replay_end == -1) {
            ec = make_error_code(platform_errc::replay_in_past);
            return {};
        }
    }
    auto state = std::make_shared<detail::platform_state>();
    state->uuid_text = event_stream_uuid(root);
    state->has_uuid = !state->uuid_text.empty();
    state->root = root.native().bytes();
    state->root_is_directory = S_ISDIR(st.st_mode);
    state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify_fd < 0) {
        ec = errno_code(errno);
        return {};
    }
    state->callback = std::move(callback);

    monitor_thread& m = monitor();
    detail::run_loop_registry::instance().add(state);
    const change_state* key = state.get();
    std::error_code started;
    auto start = [key, &started] {
        auto s = detail::find_registration(key, false);
        try {
            started = s ? s->start_stream() : errno_code(ENOENT);
        } catch (...) {
            started = errno_code(ENOMEM);
        }
        if (started && s)
            s->stop_stream();
    };
    if (std::this_thread::get_id() == m.id) {
        start();
    } else {
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        m.loop->post([&start, ran] {
            start();
            ran->set_value();
        });
        done.wait();
    }
    if (started) {
        detail::find_registration(key, true);
        ec = started;
        return {};
    }
    return change_registration{state.get(), state};
}

}  // namespace kestrune::filesystem::v1
