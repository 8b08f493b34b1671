// The trace logger against an spdlog asynchronous logger writing the same
// messages to a file in the same folder, in one run.
//
// Figures: the cost of one record at the call site (time per iteration) and
// records per second, from 1 and 4 writing threads. At the end the run
// prints, per thread count, spdlog's time per record divided by ours and our
// records per second divided by spdlog's (above 1: the trace logger is
// faster).
//
// The trace logger never blocks its caller: when both of its buffers are
// full, a record is dropped. Only records that got a place count as
// processed for it (the "dropped" counter shows the others). spdlog runs
// with its default policy, which blocks the caller while its queue is full,
// so every spdlog call counts.
#include "trace/logger.h"
#include "trace/writer.h"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

std::shared_ptr<KT::trace::logger> g_trace;
std::shared_ptr<spdlog::logger> g_spdlog;
std::atomic<std::int64_t> g_dropped{0};

const std::string k_name = "/Volumes/Data/Users/someone/Documents/report-2024.pdf";

void BM_trace_logger(benchmark::State& state) {
    std::int64_t taken = 0, dropped = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        if (g_trace->write(1000, 1, 3, "copied %s: %lld bytes in %f s (%d)", k_name, 1048576LL + n, 0.25, 7))
            ++taken;
        else
            ++dropped;
        ++n;
    }
    state.SetItemsProcessed(taken);
    g_dropped += dropped;
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgThreads);
}

void BM_spdlog_async(benchmark::State& state) {
    std::int64_t n = 0;
    for (auto _ : state) {
        g_spdlog->info("copied {}: {} bytes in {} s ({})", k_name, 1048576LL + n, 0.25, 7);
        ++n;
    }
    state.SetItemsProcessed(n);
}

BENCHMARK(BM_trace_logger)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_spdlog_async)->Threads(1)->Threads(4)->UseRealTime();

// Keeps the figures of each run for the ratios at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    struct figures {
        double ns_per_record = 0;
        double records_per_second = 0;
    };
    std::map<std::string, figures> runs;

    void ReportRuns(const std::vector<Run>& reports) override {
        for (const Run& r : reports) {
            figures f;
            f.ns_per_record = r.GetAdjustedRealTime();
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end())
                f.records_per_second = it->second.value;
            runs[r.benchmark_name()] = f;
        }
        ConsoleReporter::ReportRuns(reports);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    std::string folder = (std::filesystem::temp_directory_path() / "trace-bench-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    g_trace = KT::trace::open_logger(folder + "/trace.tlg", 2 << 20, 5);
    KT::trace::writer::instance().add(g_trace);
    spdlog::init_thread_pool(8192, 1);
    g_spdlog = spdlog::basic_logger_mt<spdlog::async_factory>("bench", folder + "/spdlog.log", true);

    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nspdlog time per record / trace logger time per record, and trace logger records/s / spdlog "
                "records/s:\n");
    for (const char* threads : {"threads:1", "threads:4"}) {
        const auto ours = reporter.runs.find(std::string("BM_trace_logger/real_time/") + threads);
        const auto theirs = reporter.runs.find(std::string("BM_spdlog_async/real_time/") + threads);
        if (ours == reporter.runs.end() || theirs == reporter.runs.end())
            continue;
        std::printf("  %-10s call site %.2fx   throughput %.2fx\n", threads,
                    theirs->second.ns_per_record / ours->second.ns_per_record,
                    ours->second.records_per_second / theirs->second.records_per_second);
    }
    std::printf("  trace logger records dropped for want of buffer room: %lld\n",
                static_cast<long long>(g_dropped.load()));

    KT::trace::writer::instance().remove(g_trace.get());
    KT::trace::logger::flush(g_trace.get(), 1);
    spdlog::shutdown();
    std::filesystem::remove_all(folder);
    benchmark::Shutdown();
    return 0;
}
