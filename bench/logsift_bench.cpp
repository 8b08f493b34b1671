// logsift decoding a large trace log, against grep reading the same records
// already in text form, in one run.
//
// How to run (from a configured build folder):
//   cmake --build . --target logsift_bench
//   ./bench/logsift_bench [megabytes of log, default 300] [scratch folder, default $TMPDIR or /tmp]
//
// The bench writes a log of that size with the suite's trace logger (mixed
// levels and argument kinds, about 2 % errors), turns it into text once with
// logsift itself, then times, each the best of three runs:
//   - `logsift --no-color log` (output to /dev/null) against `grep -c .` over
//     the text (the floor: reading and scanning the text once), and
//     `zcat text.gz | grep -c .` (how a text log is usually kept);
//   - `logsift --no-color --level e log`, which drops about 98 % of the
//     records, against `grep -c '\[E:'` over the text.
// LOGSIFT_BENCH_KEEP=1 keeps the scratch folder (log and text) for a
// profiler. LOGSIFT_BENCH_OTHER=<another logsift executable> times that one
// too on the same log, in turn with this build's (to compare two builds
// side by side on a busy machine). Figures: records per second, MB/s of input (the binary log for logsift,
// the text for grep), and grep's time divided by logsift's (above 1:
// logsift is faster).
#include "count_lines.h"
#include "scratch_folder.h"
#include "trace/logger.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef LOGSIFT_PATH
#error "LOGSIFT_PATH must name the logsift executable"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs argv with standard output to `out_path` and
// answers the wall time in seconds, or a negative value when it failed.
double timed_run(const std::vector<std::string>& args, const std::string& out_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // grep -c answers 1 when nothing matched; that is still a full scan.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return -1;
    return seconds;
}

double best_of_three(const std::vector<std::string>& args, const std::string& out_path) {
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        const double t = timed_run(args, out_path);
        if (t < 0)
            return t;
        if (best < 0 || t < best)
            best = t;
    }
    return best;
}

std::uint64_t file_size(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Records like those of a disk-maintenance run: names declared, levels
// mostly verbose and debug, a few errors.
std::uint64_t write_log(const std::string& path, std::uint64_t bytes, std::uint64_t& dropped) {
    auto log = KT::trace::open_logger(path, 8 << 20, 7);
    log->write(3, 1, 0, "%u=%s", std::uint64_t{1007}, "launch");
    log->write(3, 1, 0, "%u=%s", std::uint64_t{1101}, "scan");
    log->write(3, 2, 0, "%u=%s", std::uint64_t{1101} + std::uint64_t{1} * 0x10000 + 0x200000000ull, "block");
    const std::string file = "/home/someone/Documents/Projects/report-2024-final.pdf";
    std::uint64_t written = 0;
    for (std::uint64_t i = 0;; ++i) {
        bool ok;
        switch (i % 50) {
        case 0:
            ok = log->write(1101, 1, 1, "read error at block %llu: %s (%d)", static_cast<unsigned long long>(i * 8),
                            "Input/output error", 5);
            break;
        case 1:
        case 2:
            ok = log->write(1007, 2, 3, "launched %s with pid %d", "/usr/bin/fsck.hfsplus", static_cast<int>(i % 32768));
            break;
        default:
            if (i % 3 == 0)
                ok = log->write(1101, 1, 5, "block %llu read in %f ms", static_cast<unsigned long long>(i * 8),
                                0.125 + static_cast<double>(i % 7));
            else
                ok = log->write(1007, 3, 6, "item %s size %lld", file, static_cast<long long>(i * 4096));
            break;
        }
        if (ok)
            ++written;
        else
            ++dropped;
        if (i % 20000 == 19999) {
            KT::trace::logger::flush(log.get(), 1);
            if (file_size(path) >= bytes)
                break;
        }
    }
    KT::trace::logger::flush(log.get(), 2);
    return written;
}

void report(const char* what, double seconds, std::uint64_t records, std::uint64_t input_bytes) {
    std::printf("  %-40s %8.3f s  %12.0f records/s  %8.1f MB/s\n", what, seconds,
                static_cast<double>(records) / seconds, static_cast<double>(input_bytes) / 1e6 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    const std::string folder = bench::scratch_folder(argc > 2 ? argv[2] : nullptr, "logsift-bench");
    if (folder.empty())
        return 1;
    const std::string log = folder + "/bench.tlg";
    const std::string text = folder + "/bench.txt";
    const std::string gz = text + ".gz";
    const std::string logsift = LOGSIFT_PATH;

    std::printf("writing a %llu MB trace log with the suite's logger ...\n", static_cast<unsigned long long>(megabytes));
    std::uint64_t dropped = 0;
    const std::uint64_t written = write_log(log, megabytes * 1'000'000, dropped);
    const std::uint64_t log_bytes = file_size(log);

    // The text form, made by logsift itself (this run also warms the cache).
    if (timed_run({logsift, "--no-color", log}, text) < 0) {
        std::fprintf(stderr, "logsift failed on %s\n", log.c_str());
        return 1;
    }
    if (timed_run({"sh", "-c", "gzip -1 -c \"$0\"", text}, gz) < 0) {
        std::fprintf(stderr, "gzip failed\n");
        return 1;
    }
    const std::uint64_t text_bytes = file_size(text);
    const std::uint64_t records = bench::count_lines(text);
    timed_run({"grep", "-c", ".", text}, folder + "/out");  // warm the text in the cache

    std::printf("log: %.1f MB, %llu records written (%llu dropped for want of buffer room); text: %.1f MB, %llu lines\n\n",
                static_cast<double>(log_bytes) / 1e6, static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(dropped), static_cast<double>(text_bytes) / 1e6,
                static_cast<unsigned long long>(records));

    // grep's count goes to a file: GNU grep stops at the first match when
    // its output is /dev/null, which would time nothing. logsift's text goes
    // to /dev/null (it has no such shortcut), so neither pays for writing
    // hundreds of megabytes.
    const std::string sink = folder + "/out";
    const char* other_env = std::getenv("LOGSIFT_BENCH_OTHER");
    const std::string other = other_env ? other_env : "";
    double ours = -1, theirs = -1;
    if (other.empty()) {
        ours = best_of_three({logsift, "--no-color", log}, "/dev/null");
    } else {
        // In turn, so that both see the same load.
        for (int i = 0; i < 3; ++i) {
            const double a = timed_run({logsift, "--no-color", log}, "/dev/null");
            const double b = timed_run({other, "--no-color", log}, "/dev/null");
            if (a < 0 || b < 0) {
                std::fprintf(stderr, "a timed run failed\n");
                return 1;
            }
            ours = ours < 0 || a < ours ? a : ours;
            theirs = theirs < 0 || b < theirs ? b : theirs;
        }
    }
    const double grep_all = best_of_three({"grep", "-c", ".", text}, sink);
    const double zcat_all = best_of_three({"sh", "-c", "zcat \"$0\" | grep -c .", gz}, sink);
    const double ours_filtered = best_of_three({logsift, "--no-color", "--level", "e", log}, "/dev/null");
    const double grep_filtered = best_of_three({"grep", "-c", "\\[E:", text}, sink);
    if (ours < 0 || grep_all < 0 || zcat_all < 0 || ours_filtered < 0 || grep_filtered < 0) {
        std::fprintf(stderr, "a timed run failed\n");
        return 1;
    }

    std::printf("every record (best of three):\n");
    report("logsift --no-color (binary log)", ours, records, log_bytes);
    report("grep -c . (text)", grep_all, records, text_bytes);
    report("zcat | grep -c . (gzipped text)", zcat_all, records, file_size(gz));
    std::printf("  grep / logsift time: %.2f   zcat|grep / logsift time: %.2f\n", grep_all / ours, zcat_all / ours);
    if (!other.empty()) {
        report("other logsift --no-color (binary log)", theirs, records, log_bytes);
        std::printf("  other: %s\n  other / this logsift time: %.2f   grep / other logsift time: %.2f\n", other.c_str(),
                    theirs / ours, grep_all / theirs);
    }
    std::printf("\n");

    std::printf("--level e, about 2 %% of the records kept (best of three):\n");
    report("logsift --no-color --level e", ours_filtered, records, log_bytes);
    report("grep -c '\\[E:' (text)", grep_filtered, records, text_bytes);
    std::printf("  grep / logsift time: %.2f\n", grep_filtered / ours_filtered);

    if (const char* keep = std::getenv("LOGSIFT_BENCH_KEEP"); keep && *keep) {
        std::printf("\nkept %s\n", folder.c_str());
        return 0;
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
