#include "platform/diskarbitration/session.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace diskarb {

namespace {

constexpr unsigned kKernelUeventGroup = 1;  // udevd re-sends on group 2; the kernel sends on 1
constexpr int kReceiveBuffer = 4 << 20;     // a burst of partitions must not overflow it
constexpr std::size_t kMessageMax = 8192;   // the kernel's uevent buffer is 2048 bytes of keys

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

std::string_view next_string(const char*& at, const char* end) {
    const char* nul = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
    const char* stop = nul ? nul : end;
    std::string_view s(at, static_cast<std::size_t>(stop - at));
    at = nul ? nul + 1 : end;
    return s;
}

// A kernel name that can be looked up in sysfs as it is.
bool plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::optional<uevent> parse_uevent(const char* data, std::size_t length) {
    const char* at = data;
    const char* end = data + length;
    const std::string_view header = next_string(at, end);
    const auto sign = header.find('@');
    if (sign == std::string_view::npos || sign == 0)
        return std::nullopt;
    uevent ev;
    ev.action = std::string(header.substr(0, sign));
    ev.devpath = std::string(header.substr(sign + 1));
    while (at < end) {
        const std::string_view entry = next_string(at, end);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = entry.substr(0, eq);
        const std::string value(entry.substr(eq + 1));
        if (key == "ACTION")
            ev.action = value;
        else if (key == "DEVPATH")
            ev.devpath = value;
        else if (key == "SUBSYSTEM")
            ev.subsystem = value;
        else if (key == "DEVNAME")
            ev.devname = value;
        else if (key == "DEVTYPE")
            ev.devtype = value;
    }
    // DEVNAME is relative to /dev; the kernel name is its last element
    // (block devices live straight in /dev, or in a subfolder for some).
    if (const auto slash = ev.devname.rfind('/'); slash != std::string::npos)
        ev.devname = ev.devname.substr(slash + 1);
    return ev;
}

struct session::state : std::enable_shared_from_this<session::state> {
    explicit state(session_options o)
        : options(std::move(o)), registry(options.sysfs_root, options.probe) {}

    session_options options;
    iokit::registry registry;

    // Callbacks, and the table that copy_description reads.
    mutable std::mutex mutex;
    std::vector<disk_callback> appeared;
    std::vector<disk_callback> disappeared;
    std::vector<std::pair<changed_callback, std::vector<std::string>>> changed;
    std::vector<std::function<void()>> mounts_changed;
    disk_table table;

    // The event thread's own.
    volumes::mount_table mounts;
    std::thread thread;
    // The watched device nodes: watch descriptor → kernel name, and back.
    std::map<int, std::string> watched;
    std::map<std::string, int> watches;
    int wake_fd = -1;
    int uevent_fd = -1;
    int mount_fd = -1;
    int node_fd = -1;  // inotify on the device nodes; -1: none watched
    bool own_uevent_fd = false;
    bool own_mount_fd = false;
    bool netlink = false;
    bool running = false;  // start/stop callers only

    // Delivery: held while a callback runs; a block runs only while its
    // generation is current (stop() moves it on).
    std::mutex delivery;
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::thread::id> delivering{};
    ns::Queue* queue = nullptr;

    void post(std::vector<disk_event> events);
    void deliver(const disk_event& event);
    void rescan_all();
    void rescan_family(const std::string& devname);
    void read_uevents();
    void read_node_events();
    void watch_nodes();
    void reread_mounts();
    void run();
    void close_sources();
};

void session::state::post(std::vector<disk_event> events) {
    if (events.empty())
        return;
    const std::uint64_t gen = generation.load();
    std::weak_ptr<state> weak = weak_from_this();
    for (auto& e : events) {
        queue->async([weak, gen, event = std::move(e)] {
            auto self = weak.lock();
            if (!self)
                return;
            std::lock_guard lock(self->delivery);
            if (self->generation.load() != gen)
                return;
            self->delivering = std::this_thread::get_id();
            struct reset {
                state* s;
                ~reset() { s->delivering = std::thread::id(); }
            } guard{self.get()};
            self->deliver(event);
        });
    }
}

void session::state::deliver(const disk_event& event) {
    std::vector<disk_callback> disk_callbacks;
    std::vector<std::pair<changed_callback, std::vector<std::string>>> changed_callbacks;
    if (event.kind == event_kind::mounts_changed) {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex);
            callbacks = mounts_changed;
        }
        for (const auto& cb : callbacks)
            cb();
        return;
    }
    {
        std::lock_guard lock(mutex);
        if (event.kind == event_kind::appeared)
            disk_callbacks = appeared;
        else if (event.kind == event_kind::disappeared)
            disk_callbacks = disappeared;
        else
            changed_callbacks = changed;
    }
    for (const auto& cb : disk_callbacks)
        cb(event.description);
    for (const auto& entry : changed_callbacks) {
        const auto& cb = entry.first;
        const auto& watch = entry.second;
        const bool wanted =
            watch.empty() || std::any_of(event.changed_keys.begin(), event.changed_keys.end(), [&](const ns::Value& k) {
                return std::find(watch.begin(), watch.end(), k.string().value_or("")) != watch.end();
            });
        if (wanted)
            cb(event.description, event.changed_keys);
    }
}

void session::state::rescan_all() {
    std::vector<fresh_description> fresh;
    std::vector<std::string> present = registry.bsd_names();
    for (const auto& name : present) {
        const std::string whole = registry.whole_disk(name);
        fresh.push_back({name, whole, describe(registry, name, mounts), registry.backing_file(whole)});
    }
    std::vector<std::string> known;
    {
        std::lock_guard lock(mutex);
        known = table.names();
    }
    for (const auto& name : known) {
        if (std::find(present.begin(), present.end(), name) == present.end())
            fresh.push_back({name, {}, std::nullopt});
    }
    std::vector<disk_event> events;
    {
        std::lock_guard lock(mutex);
        events = table.update(fresh);
    }
    watch_nodes();
    post(std::move(events));
}

void session::state::rescan_family(const std::string& devname) {
    std::string whole = registry.whole_disk(devname);
    std::vector<std::string> known_family;
    {
        std::lock_guard lock(mutex);
        if (whole.empty()) {
            // Gone from sysfs: its disk is the one the table knew it on.
            whole = table.whole_of(devname).value_or(devname);
        }
        known_family = table.family(whole);
        if (table.description(devname) && std::find(known_family.begin(), known_family.end(), devname) == known_family.end())
            known_family.push_back(devname);
    }
    std::vector<std::string> list = registry.family(whole);
    for (const auto& n : known_family) {
        if (std::find(list.begin(), list.end(), n) == list.end())
            list.push_back(n);
    }
    // Partitions in the order of their numbers, whichever of them sysfs
    // still showed: one that is being taken away can be listed by its disk
    // while its attributes are already gone.
    std::sort(list.begin(), list.end(), [&](const std::string& a, const std::string& b) {
        if ((a == whole) != (b == whole))
            return a == whole;
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    const std::string backing_file = registry.backing_file(whole);
    std::vector<fresh_description> fresh;
    for (const auto& n : list)
        fresh.push_back({n, whole, describe(registry, n, mounts), backing_file});
    std::vector<disk_event> events;
    {
        std::lock_guard lock(mutex);
        events = table.update(fresh);
    }
    watch_nodes();
    post(std::move(events));
}

// Each leaf the table knows without a file system has its node watched
// for a close after writing; a disk that went (or got a file system) has
// its watch taken away. A node that is not
// there yet is tried again at the next reading.
void session::state::watch_nodes() {
    if (node_fd < 0)
        return;
    // Only a leaf that holds no file system is watched: the new file
    // system is what the kernel never announces, while a volume's own
    // changes (a resize in progress) are its tools' business.
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex);
        for (const auto& name : table.names()) {
            const auto d = table.description(name);
            if (d && (*d)[kDADiskDescriptionMediaLeafKey].boolValue(false) &&
                !d->contains(kDADiskDescriptionVolumeKindKey))
                names.push_back(name);
        }
    }
    for (auto it = watches.begin(); it != watches.end();) {
        if (std::find(names.begin(), names.end(), it->first) == names.end()) {
            ::inotify_rm_watch(node_fd, it->second);
            watched.erase(it->second);
            it = watches.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& name : names) {
        if (watches.count(name) || !plain_name(name))
            continue;
        const std::string node = *options.dev_root + "/" + name;
        const int wd = ::inotify_add_watch(node_fd, node.c_str(), IN_CLOSE_WRITE);
        if (wd < 0)
            continue;
        watches[name] = wd;
        watched[wd] = name;
    }
}

// A program closed a disk it had open for writing: what it wrote (a file
// system, a table) is read from the disk's family.
void session::state::read_node_events() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(node_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // EAGAIN: all read
        std::vector<std::string> written;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            const auto it = watched.find(ev->wd);
            if (it == watched.end())
                continue;
            if (ev->mask & IN_IGNORED) {
                // The node went (its disk was taken away): watched anew
                // when a disk of that name comes back.
                if (const auto back = watches.find(it->second); back != watches.end() && back->second == ev->wd)
                    watches.erase(back);
                watched.erase(it);
                continue;
            }
            if ((ev->mask & IN_CLOSE_WRITE) &&
                std::find(written.begin(), written.end(), it->second) == written.end())
                written.push_back(it->second);
        }
        for (const auto& name : written)
            rescan_family(name);
    }
}

void session::state::read_uevents() {
    char buffer[kMessageMax];
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buffer, sizeof buffer};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(uevent_fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                // Messages were lost: what they said is read from sysfs.
                rescan_all();
                continue;
            }
            return;  // EAGAIN: all read
        }
        // Only the kernel (port 0) speaks for the devices; a process that
        // sends on the group is not believed.
        if (netlink && (msg.msg_namelen != sizeof from || from.nl_pid != 0))
            continue;
        auto ev = parse_uevent(buffer, static_cast<std::size_t>(n));
        if (!ev || ev->subsystem != "block" || !plain_name(ev->devname))
            continue;
        rescan_family(ev->devname);
    }
}

void session::state::reread_mounts() {
    std::error_code ec;
    auto fresh = volumes::mount_table::read(options.mountinfo, ec);
    if (ec)
        return;  // a table that cannot be read now keeps the last one
    mounts = std::move(fresh);
    std::vector<disk_event> events;
    {
        std::lock_guard lock(mutex);
        events = table.remount(mounts);
    }
    events.push_back({event_kind::mounts_changed, {}, {}});
    post(std::move(events));
}

void session::state::run() {
    for (;;) {
        pollfd fds[4] = {{wake_fd, POLLIN, 0},
                         {uevent_fd, POLLIN, 0},
                         {mount_fd, static_cast<short>(own_mount_fd ? POLLPRI : POLLIN), 0},
                         {node_fd, POLLIN, 0}};
        const int n = ::poll(fds, 4, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        if (fds[1].revents)
            read_uevents();
        if (fds[2].revents) {
            if (!own_mount_fd) {
                char drain[256];
                if (::read(mount_fd, drain, sizeof drain) == 0)
                    mount_fd = -1;  // the writer has gone: no more mount changes
            }
            reread_mounts();
        }
        if (fds[3].revents)
            read_node_events();
    }
}

void session::state::close_sources() {
    if (wake_fd >= 0)
        ::close(wake_fd);
    if (own_uevent_fd && uevent_fd >= 0)
        ::close(uevent_fd);
    if (own_mount_fd && mount_fd >= 0)
        ::close(mount_fd);
    if (node_fd >= 0)
        ::close(node_fd);
    watched.clear();
    watches.clear();
    wake_fd = uevent_fd = mount_fd = node_fd = -1;
    own_uevent_fd = own_mount_fd = false;
}

session::session(session_options options) : state_(std::make_shared<state>(std::move(options))) {}

session::~session() { stop(); }

void session::register_disk_appeared(disk_callback callback) {
    std::lock_guard lock(state_->mutex);
    state_->appeared.push_back(std::move(callback));
}

void session::register_disk_disappeared(disk_callback callback) {
    std::lock_guard lock(state_->mutex);
    state_->disappeared.push_back(std::move(callback));
}

void session::register_description_changed(changed_callback callback, std::vector<std::string> watch_keys) {
    std::lock_guard lock(state_->mutex);
    state_->changed.emplace_back(std::move(callback), std::move(watch_keys));
}

void session::register_mounts_changed(std::function<void()> callback) {
    std::lock_guard lock(state_->mutex);
    state_->mounts_changed.push_back(std::move(callback));
}

std::error_code session::start(ns::Queue& queue) {
    state& s = *state_;
    if (s.running)
        return errno_code(EALREADY);
    auto fail = [&](int e) {
        s.close_sources();
        return errno_code(e);
    };

    s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wake_fd < 0)
        return fail(errno);

    if (s.options.uevent_fd >= 0) {
        if (::fcntl(s.options.uevent_fd, F_GETFD) < 0)
            return fail(EBADF);
        s.uevent_fd = s.options.uevent_fd;
        s.netlink = false;
    } else {
        s.uevent_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        if (s.uevent_fd < 0)
            return fail(errno);
        s.own_uevent_fd = true;
        s.netlink = true;
        // Root may raise the buffer past the system's limit; others get
        // what the limit allows.
        if (::setsockopt(s.uevent_fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
            ::setsockopt(s.uevent_fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = kKernelUeventGroup;
        if (::bind(s.uevent_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return fail(errno);
    }

    if (s.options.mount_change_fd >= 0) {
        if (::fcntl(s.options.mount_change_fd, F_GETFD) < 0)
            return fail(EBADF);
        s.mount_fd = s.options.mount_change_fd;
    } else {
        s.mount_fd = ::open(s.options.mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
        if (s.mount_fd < 0)
            return fail(errno);
        s.own_mount_fd = true;
    }
    if (!s.options.dev_root && s.netlink)
        s.options.dev_root = "/dev";
    if (s.options.dev_root) {
        // Without it the session still follows the kernel's events; only
        // writes through the nodes go unnoticed.
        s.node_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    }
    std::error_code ec;
    s.mounts = volumes::mount_table::read(s.options.mountinfo, ec);
    if (ec) {
        s.close_sources();
        return ec;
    }

    // The sources are open before the first reading, so nothing that
    // happens from here on is missed.
    s.queue = &queue;
    s.generation.fetch_add(1);
    {
        // A session started again hears of every disk again.
        std::lock_guard lock(s.mutex);
        s.table = disk_table();
    }
    s.rescan_all();
    try {
        s.thread = std::thread([st = state_] { st->run(); });
    } catch (const std::system_error& e) {
        s.close_sources();
        s.generation.fetch_add(1);
        return e.code();
    }
    s.running = true;
    return {};
}

void session::stop() {
    state& s = *state_;
    if (s.running) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(s.wake_fd, &one, sizeof one);
        s.thread.join();
        s.close_sources();
        s.running = false;
    }
    // Blocks still queued see another generation and do nothing (the move
    // comes first, so that none of them slips in while a callback in
    // progress is waited for); that callback is waited for, unless it is
    // the caller.
    s.generation.fetch_add(1);
    if (s.delivering.load() == std::this_thread::get_id())
        return;
    std::lock_guard lock(s.delivery);
}

std::optional<ns::Dict> session::copy_description(const std::string& bsd_name) const {
    std::lock_guard lock(state_->mutex);
    return state_->table.description(bsd_name);
}

}  // namespace diskarb
