// The file searches against the tools a Linux user would run instead, on
// the same trees, in one run:
//   - the duplicate search (the engine and its results controller, as the
//     page runs them) against `jdupes -r` and `rmlint`;
//   - the large-file search against `find ROOT -xdev -type f -size +Nc
//     ! -newerat @CUTOFF` with the search's skip rules as prunes;
//   - the results controller placing 100,000 and 1,000,000 results in its
//     tree on its worker: the time should grow with the count (ratio ~10).
//
// How to run (from a configured build folder):
//   cmake --build . --target search_bench
//   ./bench/search_bench [scratch folder, default $TMPDIR or /tmp] [small files, default 200000]
//
// The trees: small files of 1 to 4 KiB in folders of 200, every fifth a
// copy of the one before it (20 % duplicates); and 200 files of 4 MiB that
// share their first 3 MiB, every tenth a copy of the one before it. Each
// run counts its best of three; as root the page cache is dropped before
// every run (sync, drop_caches), else all runs see a warm cache, which the
// output says. Figures: seconds, and each peer's time divided by ours
// (above 1: the search is faster).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/run_loop.h"
#include "search/item_search_controller.h"
#include "search/search_controller.h"
#include "search/search_run.h"
#include "testing/files.h"

namespace {

namespace fs = std::filesystem;

bool g_root = false;

void dropCaches()
{
    if (!g_root) return;
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

double secondsOf(const std::function<bool()>& run)
{
    dropCaches();
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double bestOfThree(const std::function<bool()>& run)
{
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        const double t = secondsOf(run);
        if (t < 0) return t;
        if (best < 0 || t < best) best = t;
    }
    return best;
}

std::string bytesOf(std::size_t size, unsigned seed) { return velmora_test::pseudoRandomBytes(size, seed); }

void write(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void makeTrees(const std::string& root, int smallFiles)
{
    std::string previous;
    for (int i = 0; i < smallFiles; ++i) {
        const std::string folder = root + "/small/d" + std::to_string(i / 200);
        if (i % 200 == 0) fs::create_directories(folder);
        const std::string bytes =
            i % 5 == 4 ? previous : bytesOf(1024 + static_cast<std::size_t>(i) * 131 % 3072, static_cast<unsigned>(i));
        write(folder + "/f" + std::to_string(i), bytes);
        previous = bytes;
    }
    fs::create_directories(root + "/large");
    const std::string prefix = bytesOf(3 << 20, 1u << 30);
    std::string previousLarge;
    for (int i = 0; i < 200; ++i) {
        const std::string bytes = i % 10 == 9 ? previousLarge : prefix + bytesOf(1 << 20, 7000u + i);
        write(root + "/large/l" + std::to_string(i), bytes);
        previousLarge = bytes;
    }
}

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Runs the search and its results controller to the end.
bool ourSearch(const std::string& root, const VLSearchRun::Options& options, std::size_t* results = nullptr)
{
    auto run = VLSearchRun::start(root, options);
    if (!run->wait(std::chrono::hours(1)) || run->failed()) return false;
    if (results) *results = run->results()->numberOfSearchResults();
    return true;
}

void duplicates(const std::string& root)
{
    VLSearchRun::Options options;
    options.duplicates = true;
    options.bytes = 1023;
    std::size_t found = 0;
    const double ours = bestOfThree([&] { return ourSearch(root, options, &found); });
    const double jdupes = bestOfThree([&] { return shell("jdupes -r -X size+=:1024 '" + root + "'"); });
    // rmlint replaces the file it writes its report to (never /dev/null),
    // keeping the former one beside it under a dated name: the reports go
    // to a folder of their own, removed afterwards.
    const std::string reports = root + ".rmlint";
    fs::create_directories(reports);
    const std::string report = reports + "/report.json";
    const double rmlint = bestOfThree(
        [&] { return shell("rmlint -T df -x --size 1024 -o json:'" + report + "' '" + root + "'"); });
    fs::remove_all(reports);
    std::printf("duplicates   search %.3f s (%zu duplicates)   jdupes -r %.3f s (ratio %.2f)   rmlint %.3f s (ratio %.2f)\n",
                ours, found, jdupes, ours > 0 ? jdupes / ours : 0.0, rmlint, ours > 0 ? rmlint / ours : 0.0);
}

void largeFiles(const std::string& root)
{
    const std::time_t cutoff = std::time(nullptr) + 86400;
    VLSearchRun::Options options;
    options.duplicates = false;
    options.bytes = 1000000;
    options.unusedSince = ns::Date::fromUnixTime(static_cast<double>(cutoff));
    std::size_t found = 0;
    const double ours = bestOfThree([&] { return ourSearch(root, options, &found); });
    const std::string find = "find '" + root +
                             "' -xdev \\( -name '*.lproj' -o -name '.*' -o -type d \\( -iname '*.app'"
                             " -o -iname '*.framework' -o -path '*/.git/*' \\) \\) -prune -o -type f -size +1000000c"
                             " ! -newerat @" + std::to_string(cutoff) + " -print";
    const double peer = bestOfThree([&] { return shell(find); });
    std::printf("large files  search %.3f s (%zu files)   find %.3f s (ratio %.2f)\n", ours, found, peer,
                ours > 0 ? peer / ours : 0.0);
}

double placement(std::size_t count)
{
    std::vector<std::vector<ns::Dict>> batches;
    std::vector<ns::Dict> batch;
    for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(ns::Dict{{"path", "/src/d" + std::to_string(i % 1000) + "/e" + std::to_string(i % 17) + "/f" +
                                              std::to_string(i)},
                                 {"NSFileSize", ns::Value(static_cast<std::uint64_t>(i % 100000 + 1))},
                                 {"NSFileType", "NSFileTypeRegular"}});
        if (batch.size() == 1000) batches.push_back(std::move(batch)), batch.clear();
    }
    if (!batch.empty()) batches.push_back(std::move(batch));
    struct Done : QNSearchControllerDelegate {
        bool finished = false;
        void searchControllerDidFinishWorking(QNSearchController&) override { finished = true; }
    };
    auto done = std::make_shared<Done>();
    auto controller = QNSearchController::initWithToolID(std::string("bench"));
    controller->setDelegate(done);
    controller->setSourcePath("/src");
    const auto start = std::chrono::steady_clock::now();
    controller->beginSearch();
    for (const auto& b : batches) controller->addSearchResults(b);
    controller->endSearch();
    auto loop = ns::RunLoop::main();
    while (!done->finished) loop->runOnce(std::chrono::milliseconds(10));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = argc > 1 ? argv[1] : (tmp ? tmp : "/tmp");
    const int smallFiles = argc > 2 ? std::atoi(argv[2]) : 200000;
    g_root = ::geteuid() == 0;
    const std::string scratch = base + "/search-bench";
    fs::remove_all(scratch);
    makeTrees(scratch, smallFiles);
    std::printf("%d small files, 200 large ones; page cache %s\n", smallFiles,
                g_root ? "dropped before every run" : "warm (not root)");
    duplicates(scratch);
    largeFiles(scratch);
    fs::remove_all(scratch);
    double small = -1, large = -1;
    for (int i = 0; i < 3; ++i) {
        const double a = placement(100000), b = placement(1000000);
        if (small < 0 || a < small) small = a;
        if (large < 0 || b < large) large = b;
    }
    std::printf("tree placement  100000 results %.3f s   1000000 results %.3f s (ratio %.2f)\n", small, large,
                small > 0 ? large / small : 0.0);
    return 0;
}
