// The trace logger against an spdlog asynchronous logger, counted by the
// records that reach the file, in one run.
//
// How to run (from a configured build folder):
//   cmake --build . --target trace_logger_bench
//   ./bench/trace_logger_bench [records per run, default: 100000, then 1000000]
//       [buffer MiB, default: the programs' size]
//       [scratch folder, default $TMPDIR or /tmp]
//
// Each run writes the same record (a path, a count, a duration and a small
// number) as fast as 1 or 4 threads can, each thread its share, into a fresh
// file in the scratch folder, and ends when every record taken is in the
// file: for the trace logger after its final flush (its writer thread
// drains the buffers meanwhile, as in a program), for spdlog once its
// worker thread has written its queue and stopped. The trace logger drops a
// record when both of its buffers are full; spdlog, with its default
// policy, makes the caller wait for room in its queue, and with the
// overrun policy drops the oldest queued record. spdlog's queue holds as
// many records as the trace logger's two buffers.
//
// Figures per run: records that reached the file, the share dropped, the
// time until the file held them, and records in the file per second; at
// the end, the trace logger's records per second divided by spdlog's (above
// 1: the trace logger gets more records to the file per second).
#include "count_lines.h"
#include "scratch_folder.h"
#include "logsift/decoder.h"
#include "trace/format.h"
#include "trace/logger.h"
#include "trace/writer.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::string k_name = "/Volumes/Data/Users/someone/Documents/report-2024.pdf";
constexpr const char* k_format = "copied %s: %lld bytes in %f s (%d)";
constexpr std::uint16_t k_subsystem = 1000;

struct figures {
    std::uint64_t attempted = 0;
    std::uint64_t in_file = 0;
    double seconds = 0;

    double per_second() const { return seconds > 0 ? static_cast<double>(in_file) / seconds : 0; }
    double dropped_share() const {
        return attempted ? 1.0 - static_cast<double>(in_file) / static_cast<double>(attempted) : 0;
    }
};

// Runs `body(thread, first, count)` on `threads` threads started together,
// the records split evenly.
template <class Body>
void run_threads(unsigned threads, std::uint64_t records, Body body) {
    std::atomic<unsigned> ready{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        const std::uint64_t first = records * t / threads;
        const std::uint64_t last = records * (t + 1) / threads;
        workers.emplace_back([&, t, first, last] {
            ++ready;
            while (ready.load() < threads) {
            }
            body(t, first, last - first);
        });
    }
    for (std::thread& w : workers)
        w.join();
}

// Records of the bench's subsystem in a trace log, counted by logsift's
// decoder.
std::uint64_t trace_records_in(const std::string& path) {
    std::uint64_t n = 0;
    std::ifstream in(path, std::ios::binary);
    const KT::trace::prologue head = KT::trace::read_prologue(in);
    KT::trace::read_context ctx(KT::trace::no_watch);
    KT::trace::decoded_entry e;
    for (;;) {
        KT::trace::next_entry(in, head, ctx, e);
        if (e.empty())
            break;
        n += e.subsystem == k_subsystem ? 1 : 0;
    }
    return n;
}

figures run_trace(const std::string& path, unsigned threads, std::uint64_t records, std::size_t buffer) {
    figures f;
    f.attempted = records;
    std::shared_ptr<KT::trace::logger> log = KT::trace::open_logger(path, buffer, 7);
    KT::trace::writer::instance().add(log);
    const auto start = std::chrono::steady_clock::now();
    run_threads(threads, records, [&](unsigned, std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t i = first; i < first + count; ++i)
            log->write(k_subsystem, 1, 3, k_format, k_name, static_cast<long long>(1048576 + i), 0.25,
                       static_cast<int>(i % 100));
    });
    KT::trace::writer::instance().remove(log.get());
    KT::trace::logger::flush(log.get(), 2);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log.reset();
    f.in_file = trace_records_in(path);
    return f;
}

figures run_spdlog(const std::string& path, unsigned threads, std::uint64_t records, std::size_t queue_records,
                   spdlog::async_overflow_policy policy) {
    figures f;
    f.attempted = records;
    auto pool = std::make_shared<spdlog::details::thread_pool>(queue_records, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    auto log = std::make_shared<spdlog::async_logger>("bench", sink, pool, policy);
    const auto start = std::chrono::steady_clock::now();
    run_threads(threads, records, [&](unsigned, std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t i = first; i < first + count; ++i)
            log->info("copied {}: {} bytes in {} s ({})", k_name, 1048576 + i, 0.25, static_cast<int>(i % 100));
    });
    log->flush();
    log.reset();
    pool.reset();  // the worker writes what is queued, then stops
    sink.reset();  // closes the file
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.in_file = bench::count_lines(path);
    return f;
}

void report(const char* what, const figures& f) {
    std::printf("  %-34s %9llu of %9llu in file  %6.2f %% dropped  %7.3f s  %11.0f records/s\n", what,
                static_cast<unsigned long long>(f.in_file), static_cast<unsigned long long>(f.attempted),
                100.0 * f.dropped_share(), f.seconds, f.per_second());
}

// One size of run at 1 and 4 threads: every side's figures, then the ratio
// line.
void run_size(const std::string& folder, std::uint64_t records, std::size_t buffer, std::size_t record_bytes,
              std::size_t queue_records) {
    std::printf("%llu records per run of %zu bytes each in the trace log; trace logger buffers 2 x %zu KiB, "
                "spdlog queue %zu records\n\n",
                static_cast<unsigned long long>(records), record_bytes, buffer >> 10, queue_records);
    double ratio[2] = {0, 0};
    int run = 0;
    for (unsigned threads : {1u, 4u}) {
        const std::string n = std::to_string(threads);
        const figures ours = run_trace(folder + "/trace-" + n + ".tlg", threads, records, buffer);
        const figures theirs = run_spdlog(folder + "/spdlog-" + n + ".log", threads, records, queue_records,
                                          spdlog::async_overflow_policy::block);
        const figures theirs_overrun = run_spdlog(folder + "/spdlog-overrun-" + n + ".log", threads, records,
                                                  queue_records, spdlog::async_overflow_policy::overrun_oldest);
        std::printf("%u thread%s:\n", threads, threads == 1 ? "" : "s");
        report("trace logger", ours);
        report("spdlog async (block)", theirs);
        report("spdlog async (overrun oldest)", theirs_overrun);
        std::printf("\n");
        ratio[run++] = theirs.per_second() > 0 ? ours.per_second() / theirs.per_second() : 0;
    }
    std::printf("trace logger / spdlog (block), records in the file per second: 1 thread %.2f, 4 threads %.2f\n\n",
                ratio[0], ratio[1]);
}

}  // namespace

int main(int argc, char** argv) {
    // Without a size: a burst of 100,000 records (what a program's buffers
    // are sized to take whole), then a million (far beyond them).
    std::vector<std::uint64_t> sizes{100'000, 1'000'000};
    if (argc > 1) sizes = {std::strtoull(argv[1], nullptr, 10)};
    const std::size_t buffer = argc > 2 ? std::strtoull(argv[2], nullptr, 10) << 20 : KT::trace::default_buffer_size;
    const std::string folder = bench::scratch_folder(argc > 3 ? argv[3] : nullptr, "trace-bench");
    if (folder.empty())
        return 1;

    namespace fmt = KT::trace::format;
    const std::size_t record_bytes =
        fmt::short_header_size + fmt::padded(std::strlen(k_format)) + fmt::text_slot(k_name.size()) + 3 * 8;
    const std::size_t queue_records = 2 * buffer / record_bytes;
    for (std::uint64_t records : sizes) run_size(folder, records, buffer, record_bytes, queue_records);

    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
