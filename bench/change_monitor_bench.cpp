// The file-system change monitor against `inotifywait -m -r` (inotify-tools)
// on the same trees, in one run:
//   - start-up: the time until a recursive watch of a tree of folders is in
//     place (our start returns then; inotifywait says "Watches
//     established."), both watching for every kind of event;
//   - delivery: events per second while a burst of file creations is made
//     in a watched folder, from the first creation until the last one has
//     reached the client (our callback; inotifywait's output line).
//
// How to run (from a configured build folder):
//   cmake --build . --target change_monitor_bench
//   ./bench/change_monitor_bench [scratch folder, default $TMPDIR or /tmp] [folders, default 50000]
//                                [files, default 100000]
//
// Best of three runs each. Figures: seconds, events per second, and the
// ratios (inotifywait's time divided by ours, our rate divided by
// inotifywait's: above 1, the monitor is faster). The user's inotify watch
// limit is printed; the run stops when the tree needs more watches than it
// allows. The kernel's event queue (max_queued_events) can overflow during
// the burst: a run in which either side lost events is reported as such.
#include "base/change_monitor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
namespace kfs = kestrune::filesystem::v1;
using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

long proc_value(const char* file)
{
    std::ifstream in(file);
    long v = -1;
    in >> v;
    return v;
}

void make_folders(const std::string& root, int folders)
{
    // 50 folders of up to 1000 each: a wide and a deep level.
    for (int i = 0; i < folders; ++i) {
        const std::string folder = root + "/g" + std::to_string(i / 1000) + "/d" + std::to_string(i % 1000);
        stdfs::create_directories(folder);
    }
}

// inotifywait with its standard output and error on pipes.
struct peer {
    pid_t pid = -1;
    FILE* out = nullptr;
    FILE* err = nullptr;

    explicit peer(const std::vector<std::string>& args)
    {
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out = ::fdopen(out_pipe[0], "r");
        err = ::fdopen(err_pipe[0], "r");
    }
    ~peer()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (out) std::fclose(out);
        if (err) std::fclose(err);
    }
    // Reads standard error until a line holds `text`; false at its end.
    bool wait_error_line(const char* text)
    {
        char line[4096];
        while (err && std::fgets(line, sizeof line, err))
            if (std::strstr(line, text)) return true;
        return false;
    }
};

double peer_startup_time(const std::string& root)
{
    const auto start = clock_type::now();
    peer p({"inotifywait", "-m", "-r", root});
    if (p.pid < 0 || !p.wait_error_line("Watches established.")) return -1;
    return since(start);
}

double our_startup_time(const std::string& root)
{
    const auto start = clock_type::now();
    std::error_code ec;
    auto registration = kfs::start_platform_monitor(kfs::path(root), {}, [](kfs::change_batch&&) {}, ec);
    const double t = since(start);
    if (ec) {
        std::fprintf(stderr, "monitor start failed: %s\n", ec.message().c_str());
        return -1;
    }
    kfs::remove_change_registration(registration, ec);
    return t;
}

void create_files(const std::string& folder, int files)
{
    for (int i = 0; i < files; ++i) {
        const std::string name = folder + "/f" + std::to_string(i);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
}

// Seconds from the first creation until the last was delivered; -1 when
// events were lost.
double our_burst(const std::string& folder, int files)
{
    std::mutex m;
    std::condition_variable cv;
    long created = 0;
    bool lost = false;
    std::error_code ec;
    auto registration = kfs::start_platform_monitor(
        kfs::path(folder), {},
        [&](kfs::change_batch&& batch) {
            std::lock_guard lock(m);
            for (const auto& n : batch) {
                if (n.change_flags & kfs::change_rescan) lost = true;
                if (n.change_flags & kfs::change_created) ++created;
            }
            cv.notify_all();
        },
        ec);
    if (ec) return -1;
    const auto start = clock_type::now();
    create_files(folder, files);
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return lost || created >= files; });
    const double t = since(start);
    const bool ok = !lost && created >= files;
    lock.unlock();
    kfs::remove_change_registration(registration, ec);
    return ok ? t : -1;
}

double peer_burst(const std::string& folder, int files)
{
    // Every kind of event, as the monitor watches for: the same kernel work.
    peer p({"inotifywait", "-m", "--format", "%e %f", folder});
    if (p.pid < 0 || !p.wait_error_line("Watches established.")) return -1;
    const auto start = clock_type::now();
    std::thread maker([&] { create_files(folder, files); });
    long seen = 0;
    char line[4096];
    while (seen < files && std::fgets(line, sizeof line, p.out)) {
        if (std::strstr(line, "Q_OVERFLOW")) break;
        if (std::strncmp(line, "CREATE ", 7) == 0) ++seen;
    }
    const double t = since(start);
    maker.join();
    return seen >= files ? t : -1;
}

double best_of_three(const std::function<double()>& run, const std::function<void()>& between = {})
{
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        if (between) between();
        const double t = run();
        if (t < 0) return -1;
        if (best < 0 || t < best) best = t;
    }
    return best;
}

void print_ratio(const char* what, double ours, double theirs, bool rate)
{
    if (ours < 0 || theirs < 0) {
        std::printf("%-34s %s\n", what, ours < 0 ? "our run failed or lost events" : "peer failed or lost events");
        return;
    }
    std::printf("%-34s ours %.3f s, inotifywait %.3f s, ratio %.2f%s\n", what, ours, theirs, theirs / ours,
                rate ? " (events per second: ours / peer's)" : " (peer's time / ours)");
}

} // namespace

int main(int argc, char** argv)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string scratch_base = argc > 1 ? argv[1] : (tmp ? tmp : "/tmp");
    const int folders = argc > 2 ? std::atoi(argv[2]) : 50000;
    const int files = argc > 3 ? std::atoi(argv[3]) : 100000;
    if (std::system("command -v inotifywait >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "inotifywait is not installed (Debian: inotify-tools)\n");
        return 2;
    }
    const long watches = proc_value("/proc/sys/fs/inotify/max_user_watches");
    const long queued = proc_value("/proc/sys/fs/inotify/max_queued_events");
    std::printf("inotify: max_user_watches %ld, max_queued_events %ld\n", watches, queued);
    if (watches >= 0 && folders + 60 > watches) {
        std::fprintf(stderr,
                     "the tree of %d folders needs more inotify watches than the user may have (%ld); raise "
                     "fs.inotify.max_user_watches or give fewer folders\n",
                     folders, watches);
        return 3;
    }
    std::string scratch = scratch_base + "/change-monitor-bench-XXXXXX";
    if (!::mkdtemp(scratch.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string tree = scratch + "/tree";
    make_folders(tree, folders);
    std::printf("tree of %d folders made\n", folders);
    const double our_start = best_of_three([&] { return our_startup_time(tree); });
    const double peer_start = best_of_three([&] { return peer_startup_time(tree); });
    print_ratio(("start-up, " + std::to_string(folders) + " folders").c_str(), our_start, peer_start, false);

    const std::string burst = scratch + "/burst";
    const auto fresh = [&] {
        stdfs::remove_all(burst);
        stdfs::create_directories(burst);
    };
    const double our_time = best_of_three([&] { return our_burst(burst, files); }, fresh);
    const double peer_time = best_of_three([&] { return peer_burst(burst, files); }, fresh);
    if (our_time > 0) std::printf("ours: %.0f events per second\n", files / our_time);
    if (peer_time > 0) std::printf("inotifywait: %.0f events per second\n", files / peer_time);
    print_ratio(("burst of " + std::to_string(files) + " creations").c_str(), our_time, peer_time, true);
    stdfs::remove_all(scratch);
    return 0;
}
