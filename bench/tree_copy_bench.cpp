// The copy engine's tree copy (KT::FS::Copy with data, attributes,
// security, recursion, overwrite: what the system-recovery creator asks
// for) against `cp -a` and `rsync -a` on the same trees, in one run.
//
// How to run (from a configured build folder):
//   cmake --build . --target tree_copy_bench
//   ./bench/tree_copy_bench [scratch folder, default $TMPDIR or /tmp] [small files, default 20000]
//
// Two trees: many small files (1 to 8 KiB in folders of 200) and a few
// large ones (4 of 64 MiB). Each copy goes to a fresh target, the best of
// three runs counts, all with a warm page cache. Figures: seconds, and each
// peer's time divided by ours (above 1: the copy engine is faster).
#include "backupconfig/copy/item_copy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

double seconds_of(const std::function<bool()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best_of_three(const std::string& target, const std::function<bool()>& run)
{
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        fs::remove_all(target);
        const double t = seconds_of(run);
        if (t < 0) return t;
        if (best < 0 || t < best) best = t;
    }
    fs::remove_all(target);
    return best;
}

void make_small_tree(const std::string& root, int files)
{
    std::string bytes(8192, 'x');
    for (int i = 0; i < files; ++i) {
        const std::string folder = root + "/d" + std::to_string(i / 200);
        if (i % 200 == 0) fs::create_directories(folder);
        for (std::size_t j = 0; j < bytes.size(); j += 97) bytes[j] = static_cast<char>('a' + (i + j) % 26);
        std::ofstream(folder + "/f" + std::to_string(i), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(1024 + (i * 131) % 7168));
    }
}

void make_large_tree(const std::string& root)
{
    fs::create_directories(root);
    std::string block(1 << 20, '\0');
    for (int f = 0; f < 4; ++f) {
        std::ofstream out(root + "/large" + std::to_string(f), std::ios::binary);
        for (int mb = 0; mb < 64; ++mb) {
            for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(f * 64 + mb + j);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
}

void compare(const char* label, const std::string& source, const std::string& target)
{
    const double ours = best_of_three(target, [&] {
        std::shared_ptr<KT::Error> error;
        return KT::FS::Copy(KT::FS::Item::make(source), KT::FS::Item::make(target), 63, &error);
    });
    const std::string quoted_from = "'" + source + "'", quoted_to = "'" + target + "'";
    const double cp = best_of_three(target, [&] { return std::system(("cp -a " + quoted_from + " " + quoted_to).c_str()) == 0; });
    const double rsync = best_of_three(
        target, [&] { return std::system(("rsync -a " + quoted_from + "/ " + quoted_to + "/").c_str()) == 0; });
    std::printf("%-12s copy engine %.3f s   cp -a %.3f s (ratio %.2f)   rsync -a %.3f s (ratio %.2f)\n", label, ours,
                cp, ours > 0 ? cp / ours : 0.0, rsync, ours > 0 ? rsync / ours : 0.0);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = argc > 1 ? argv[1] : (tmp ? tmp : "/tmp");
    const int small_files = argc > 2 ? std::atoi(argv[2]) : 20000;
    const std::string scratch = base + "/tree-copy-bench";
    fs::remove_all(scratch);
    make_small_tree(scratch + "/small", small_files);
    make_large_tree(scratch + "/large");
    compare("small files", scratch + "/small", scratch + "/copy");
    compare("large files", scratch + "/large", scratch + "/copy");
    fs::remove_all(scratch);
    return 0;
}
