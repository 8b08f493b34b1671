#include "platform/workspace/process_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dbus/bus.h"
#include "platform/foundation/queue.h"

namespace workspace {

namespace {

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

std::string read_small(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return {};
    std::string text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

} // namespace

struct process_watcher::state : std::enable_shared_from_this<process_watcher::state> {
    std::shared_ptr<dbus::Connection> bus;
    std::shared_ptr<ns::Queue> queue;
    std::string proc_root;
    std::mutex mutex;
    int wake = -1;
    bool stopping = false;
    std::thread thread;
    std::atomic<std::size_t> scans{0};
    std::uint64_t next_id = 1;
    struct pid_watch {
        int fd;
        std::shared_ptr<handler> on_end;
    };
    std::map<std::uint64_t, pid_watch> pids;
    struct name_watch {
        std::string name;
        std::shared_ptr<handler> on_last_end;
        std::size_t running = 0;
    };
    std::map<std::uint64_t, name_watch> names;

    void deliver(const std::shared_ptr<handler>& h)
    {
        // A handler whose watch went meanwhile is emptied, never run.
        auto run = [h] {
            if (h && *h) (*h)();
        };
        if (queue)
            queue->async(run);
        else
            run();
    }

    void poke()
    {
        const std::uint64_t one = 1;
        if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    }

    void scan()
    {
        std::vector<std::pair<std::uint64_t, std::string>> wanted;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, w] : names) wanted.emplace_back(id, w.name);
        }
        if (wanted.empty()) return;
        ++scans;
        // One pass over proc_root for every name watched.
        std::map<std::string, std::size_t> counts;
        for (const auto& [id, name] : wanted) counts[name] = 0;
        for (const auto& p : process_watcher::running_processes(proc_root))
            if (const auto it = counts.find(p.name); it != counts.end()) ++it->second;
        std::vector<std::shared_ptr<handler>> fire;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, w] : names) {
                const std::size_t now = counts.count(w.name) ? counts[w.name] : w.running;
                if (w.running > 0 && now == 0) fire.push_back(w.on_last_end);
                w.running = now;
            }
        }
        for (const auto& h : fire) deliver(h);
    }

    void run()
    {
        auto last_scan = std::chrono::steady_clock::now();
        for (;;) {
            std::vector<pollfd> fds;
            std::vector<std::uint64_t> ids;
            bool scanning = false;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                fds.push_back({wake, POLLIN, 0});
                ids.push_back(0);
                for (const auto& [id, w] : pids) {
                    fds.push_back({w.fd, POLLIN, 0});
                    ids.push_back(id);
                }
                scanning = !names.empty();
            }
            int timeout = -1;
            if (scanning) {
                const auto since = std::chrono::steady_clock::now() - last_scan;
                const auto left = std::chrono::milliseconds(1000) -
                                  std::chrono::duration_cast<std::chrono::milliseconds>(since);
                timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            }
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wake, &count, sizeof count);
            }
            std::vector<std::shared_ptr<handler>> fire;
            {
                std::lock_guard lock(mutex);
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    auto found = pids.find(ids[i]);
                    if (found == pids.end()) continue;
                    fire.push_back(found->second.on_end);
                    ::close(found->second.fd);
                    found->second.fd = -1;
                    pids.erase(found);
                }
            }
            for (const auto& h : fire) deliver(h);
            if (scanning && std::chrono::steady_clock::now() - last_scan >= std::chrono::milliseconds(1000)) {
                scan();
                last_scan = std::chrono::steady_clock::now();
            }
        }
    }
};

namespace {

class pid_token : public process_watcher::watch {
public:
    pid_token(std::weak_ptr<process_watcher::state> s, std::uint64_t id, std::shared_ptr<process_watcher::handler> h)
        : state_(std::move(s)), id_(id), handler_(std::move(h))
    {
    }
    ~pid_token() override
    {
        *handler_ = nullptr;
        if (auto s = state_.lock()) {
            std::lock_guard lock(s->mutex);
            if (auto found = s->pids.find(id_); found != s->pids.end()) {
                if (found->second.fd >= 0) ::close(found->second.fd);
                s->pids.erase(found);
            }
            s->poke();
        }
    }

private:
    std::weak_ptr<process_watcher::state> state_;
    std::uint64_t id_;
    std::shared_ptr<process_watcher::handler> handler_;
};

class name_token : public process_watcher::watch {
public:
    name_token(std::weak_ptr<process_watcher::state> s, std::uint64_t id, std::shared_ptr<process_watcher::handler> h)
        : state_(std::move(s)), id_(id), handler_(std::move(h))
    {
    }
    ~name_token() override
    {
        *handler_ = nullptr;
        if (auto s = state_.lock()) {
            std::lock_guard lock(s->mutex);
            s->names.erase(id_);
            s->poke();
        }
    }

private:
    std::weak_ptr<process_watcher::state> state_;
    std::uint64_t id_;
    std::shared_ptr<process_watcher::handler> handler_;
};

class bus_token : public process_watcher::watch {
public:
    bus_token(std::unique_ptr<dbus::Connection::Match> match, std::shared_ptr<process_watcher::handler> h)
        : match_(std::move(match)), handler_(std::move(h))
    {
    }
    ~bus_token() override
    {
        *handler_ = nullptr;
        match_.reset();
    }

private:
    std::unique_ptr<dbus::Connection::Match> match_;
    std::shared_ptr<process_watcher::handler> handler_;
};

} // namespace

process_watcher::process_watcher(std::shared_ptr<dbus::Connection> bus, std::shared_ptr<ns::Queue> queue,
                                 std::string proc_root)
    : state_(std::make_shared<state>())
{
    state_->bus = std::move(bus);
    state_->queue = std::move(queue);
    state_->proc_root = std::move(proc_root);
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_->thread = std::thread([s = state_.get()] { s->run(); });
}

process_watcher::~process_watcher()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->poke();
    if (state_->thread.joinable()) state_->thread.join();
    std::lock_guard lock(state_->mutex);
    for (auto& [id, w] : state_->pids)
        if (w.fd >= 0) ::close(w.fd);
    state_->pids.clear();
    if (state_->wake >= 0) ::close(state_->wake);
    state_->wake = -1;
}

std::unique_ptr<process_watcher::watch> process_watcher::watch_bus_name(const std::string& name, handler on_gone)
{
    if (!state_->bus) return nullptr;
    auto h = std::make_shared<handler>(std::move(on_gone));
    dbus::MatchRule rule;
    rule.sender = "org.freedesktop.DBus";
    rule.interface = "org.freedesktop.DBus";
    rule.member = "NameOwnerChanged";
    rule.arg0 = name;
    std::weak_ptr<state> weak = state_;
    auto match = state_->bus->addMatch(rule, [weak, h, name](const dbus::Signal& signal) {
        if (signal.arguments.size() != 3 || signal.arguments[0].asString().value_or("") != name) return;
        if (!signal.arguments[2].asString().value_or("x").empty()) return;
        if (auto s = weak.lock()) s->deliver(h);
    });
    if (!match) return nullptr;
    return std::make_unique<bus_token>(std::move(match), h);
}

std::unique_ptr<process_watcher::watch> process_watcher::watch_pid(pid_t pid, handler on_end)
{
    const int fd = open_pidfd(pid);
    if (fd < 0) return nullptr;
    auto h = std::make_shared<handler>(std::move(on_end));
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->next_id++;
        state_->pids[id] = {fd, h};
    }
    state_->poke();
    return std::make_unique<pid_token>(state_, id, h);
}

std::unique_ptr<process_watcher::watch> process_watcher::watch_program(const std::string& name, handler on_last_end)
{
    auto h = std::make_shared<handler>(std::move(on_last_end));
    const std::size_t running = processes_named(name, state_->proc_root).size();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->next_id++;
        state_->names[id] = {name, h, running};
    }
    state_->poke();
    return std::make_unique<name_token>(state_, id, h);
}

std::size_t process_watcher::scans() const { return state_->scans.load(); }

std::vector<process_watcher::process> process_watcher::running_processes(const std::string& proc_root)
{
    std::vector<process> found;
    DIR* dir = ::opendir(proc_root.c_str());
    if (!dir) return found;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || !end || *end) continue;
        const std::string base = proc_root + "/" + entry->d_name;
        process p;
        p.pid = static_cast<pid_t>(pid);
        char link[4096];
        const ssize_t n = ::readlink((base + "/exe").c_str(), link, sizeof link - 1);
        if (n > 0) {
            std::string target(link, static_cast<std::size_t>(n));
            constexpr char deleted[] = " (deleted)";
            if (target.size() > sizeof deleted - 1 &&
                target.compare(target.size() - (sizeof deleted - 1), sizeof deleted - 1, deleted) == 0)
                target.resize(target.size() - (sizeof deleted - 1));
            p.name = target.substr(target.find_last_of('/') + 1);
            p.executable = std::move(target);
        } else {
            p.name = read_small(base + "/comm");
        }
        found.push_back(std::move(p));
    }
    ::closedir(dir);
    return found;
}

std::vector<pid_t> process_watcher::processes_named(const std::string& name, const std::string& proc_root)
{
    std::vector<pid_t> found;
    for (const auto& p : running_processes(proc_root))
        if (p.name == name) found.push_back(p.pid);
    return found;
}

} // namespace workspace
