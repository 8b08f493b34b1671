// DEFRAG on fragmented volumes written by the independent checker: the
// checker and sleuthkit judge the result, the files' bytes are read back
// through both, and the volume is stopped at every one of its writes (in a
// child process killed there) or given a device whose writes fail, after
// which every file must still read the same.
#include "hfsvolume/tests/support/hfs_volume_support.h"
#include "base/byte_units.h"
#include "testing/command.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/loop_device.h"
#include "vldefrag/HFSPlus/hfsplus_volume.h"
#include "vldefrag/HFSPlus/hfsplus_application_profile.h"
#include "vldefrag/HFSPlus/hfsplus_boot_cache_profile.h"
#include "vldefrag/Tasks/compact_task.h"
#include "vldefrag/Tasks/defragment_task.h"
#include "vldefrag/tests/support/defrag_fixtures.h"
#include "vldefrag/tests/support/fork_movers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>

using namespace defrag_test;

namespace {

using KT::kMiB;

bool has_sleuthkit()
{
    return !velmora_test::command_output("command -v istat icat fls").empty();
}

// Root-folder files as the checker reads them back: name -> bytes.
std::map<std::string, std::string> contents(const std::string& image, const std::vector<std::string>& names)
{
    std::map<std::string, std::string> out;
    for (const std::string& name : names) {
        const hfs_test::run_result r = hfs_test::run({hfs_test::hfsplus_check(), "cat", image, name});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        out[name] = r.out;
    }
    return out;
}

// Every regular file as sleuthkit's icat reads it: path -> bytes.
std::map<std::string, std::string> icat_contents(const std::string& image)
{
    std::map<std::string, std::string> out;
    for (const auto& [inode, path] : fls_files(image))
        out[path] = hfs_test::run({"icat", "-f", "hfs", image, std::to_string(inode)}).out;
    return out;
}

// Every file's bytes through sleuthkit when it is installed (a C reader,
// quick enough to run after every stop), else through the checker.
std::map<std::string, std::string> file_bytes(const std::string& image, const std::vector<std::string>& names)
{
    return has_sleuthkit() ? icat_contents(image) : contents(image, names);
}

std::vector<std::string> checker_problems(const std::string& image)
{
    const hfs_test::run_result r = hfs_test::run({hfs_test::hfsplus_check(), "check", image});
    std::vector<std::string> out = lines_of(r.out);
    if (r.status != 0 && out.empty()) out.push_back("checker status " + std::to_string(r.status) + ": " + r.err);
    return out;
}

// What a stop between two writes may leave: the volume marked as not
// cleanly unmounted, and blocks marked in use that no file owns.
bool allowed_after_a_stop(const std::string& problem)
{
    return problem.rfind("header: volume not marked cleanly unmounted", 0) == 0 ||
           (problem.rfind("allocation bitmap: ", 0) == 0 &&
            (problem.find("blocks marked used belong to nothing") != std::string::npos ||
             problem.find("blocks marked used, header says") != std::string::npos));
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::vector<std::string> kNames = {"alpha", "Beta", "gamma", "single", "empty"};

// Three files in four interleaved extents each, one in one extent, one
// empty.
std::string fragmented_image(const hfs_test::scratch_dir& dir, const newfs_hfs::format_options& options,
                             std::uint64_t size = 4 * kMiB, newfs_hfs::format_layout* layout = nullptr)
{
    const std::string image = hfs_test::make_hfs_image(dir, "frag.img", size, options, layout);
    add_files(image, 4, {host_file(dir, "alpha", 25000), host_file(dir, "Beta", 45000), host_file(dir, "gamma", 65000)});
    add_files(image, 0, {host_file(dir, "single", 30000), host_file(dir, "empty", 0)});
    return image;
}

} // namespace

TEST(DefragmentTask, FragmentedFilesEndInOneExtentWithTheirBytes)
{
    struct row {
        const char* what;
        newfs_hfs::format_options options;
    };
    std::vector<row> rows(4);
    rows[0] = {"default", {}};
    rows[1] = {"journaled", {}};
    rows[1].options.journaled = true;
    rows[2] = {"HFSX", {}};
    rows[2].options.case_sensitive = true;
    rows[3] = {"512-byte blocks", {}};
    rows[3].options.block_size = 512;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        hfs_test::scratch_dir dir;
        const std::string image = fragmented_image(dir, r.options);
        const auto before = file_bytes(image, kNames);
        const auto info = hfs_test::checker_info(image);
        const std::string allocated =
            std::to_string(std::stoul(info.at("totalBlocks")) - std::stoul(info.at("freeBlocks")));
        ASSERT_EQ(checker_extent_counts(image).at("gamma"), 4);

        const std::string out = run_vldefrag(dir, {image}, "DEFRAG\nQUIT\n");
        const std::vector<std::string> lines = lines_of(out);
        ASSERT_GE(lines.size(), 3u) << out;
        EXPECT_EQ(lines[1], "DEFRAG,START");
        EXPECT_EQ(lines.back(), "DEFRAG,DONE") << out;
        // Copy lines whose percentage never drops and ends at 100, each
        // moving blocks to another place and ending with the allocated
        // block count the volume had at the start.
        int copies = 0;
        int percentage = -1;
        for (const std::string& line : lines) {
            if (line.rfind("DEFRAG,PROGRESS,", 0) != 0) continue;
            const std::vector<std::string> f = fields_of(line);
            ASSERT_EQ(f.size(), 7u) << line;
            EXPECT_EQ(f[6], allocated) << line;
            EXPECT_GE(std::stoi(f[2]), percentage) << line;
            percentage = std::stoi(f[2]);
            EXPECT_NE(f[3], f[4]) << line;
            EXPECT_GT(std::stoul(f[5]), 0u) << line;
            ++copies;
        }
        // At least one line for each of the twelve fragments.
        EXPECT_GE(copies, 12) << out;
        EXPECT_EQ(percentage, 100) << out;
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;

        EXPECT_EQ(checker_problems(image), std::vector<std::string>{});
        for (const auto& [name, count] : checker_extent_counts(image)) EXPECT_LE(count, 1) << name;
        EXPECT_EQ(file_bytes(image, kNames), before);
        if (has_sleuthkit()) {
            for (const auto& [inode, path] : fls_files(image)) {
                const auto runs = istat_runs(image, inode);
                EXPECT_LE(runs.size(), 1u) << path;
            }
        }
        // A second run finds nothing to move and writes nothing.
        const std::string moved = read_all(image);
        const std::string again = run_vldefrag(dir, {image}, "DEFRAG\nQUIT\n");
        EXPECT_EQ(lines_of(again), (std::vector<std::string>{"READY", "DEFRAG,START", "DEFRAG,DONE"}));
        EXPECT_TRUE(read_all(image) == moved);
    }
}

// A fork that no free run can hold whole is still made contiguous: the
// data in its way is moved aside, zone by zone. A fork with records in the
// extents overflow file too: its blocks become one run while each of its
// records keeps its key, one extent a record.
TEST(DefragmentTask, ForksLargerThanAnyFreeRunAreMadeContiguous)
{
    hfs_test::scratch_dir dir;
    const std::string image = hfs_test::make_hfs_image(dir, "full.img", 2 * kMiB, {});
    add_files(image, 4, {host_file(dir, "small", 9000), host_file(dir, "large", 300000)});
    add_files(image, 8, {host_file(dir, "many", 40000)});
    add_overflow_extents(image, "many", 3);
    // Fill the rest but for a few blocks: "small" still fits, "large" not.
    const auto info = hfs_test::checker_info(image);
    const std::uint64_t bs = std::stoul(info.at("blockSize"));
    const std::uint64_t free_blocks = std::stoul(info.at("freeBlocks"));
    ASSERT_GT(free_blocks, 300000 / bs + 20);
    add_files(image, 0, {host_file(dir, "filler", (free_blocks - 300000 / bs / 2) * bs)});
    const std::vector<std::string> names = {"small", "large", "many", "filler"};
    const auto before = file_bytes(image, names);
    ASSERT_EQ(checker_problems(image), std::vector<std::string>{});
    ASSERT_GT(checker_extent_counts(image).at("many"), 8);

    const std::string out = run_vldefrag(dir, {image}, "DEFRAG -q\nQUIT\n");
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(lines_of(out).back(), "DEFRAG,DONE") << out;
    EXPECT_EQ(checker_problems(image), std::vector<std::string>{});
    const auto counts = checker_extent_counts(image);
    EXPECT_EQ(counts.at("small"), 1);
    EXPECT_EQ(counts.at("large"), 1);
    EXPECT_EQ(counts.at("many"), 2);
    EXPECT_EQ(file_bytes(image, names), before);
    if (has_sleuthkit()) {
        for (const auto& [inode, path] : fls_files(image)) {
            if (path.find("many") != std::string::npos) {
                EXPECT_EQ(istat_runs(image, inode).size(), 1u) << path;
            }
        }
    }
}

TEST(DefragmentTask, OptionErrorsLeaveTheVolumeUntouched)
{
    hfs_test::scratch_dir dir;
    const std::string image = fragmented_image(dir, {});
    const std::string pristine = read_all(image);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"DEFRAG -x", "DEFRAG,ERROR,Unknown option: -x"},
        {"DEFRAG -p", "DEFRAG,ERROR,Option -p requires an argument."},
        {"DEFRAG --profile app,", "DEFRAG,ERROR,Unknown profile: "},
        {"DEFRAG -p disk", "DEFRAG,ERROR,Unknown profile: disk"},
        {"DEFRAG -p boot,app -x", "DEFRAG,ERROR,Unknown option: -x"},
    };
    for (const auto& [command, error] : rows) {
        const std::vector<std::string> lines = lines_of(run_vldefrag(dir, {image}, command + "\nQUIT\n"));
        EXPECT_EQ(lines, (std::vector<std::string>{"READY", "DEFRAG,START", error, "DEFRAG,DONE"})) << command;
        EXPECT_TRUE(read_all(image) == pristine) << command;
    }
}

namespace {

// Window entry limit and copy buffer blocks of a run (0: the program's own).
struct run_sizes {
    std::uint64_t window = 0;
    std::uint32_t buffer = 0;
};

template <typename Task>
void apply_sizes(Task& task, const run_sizes& sizes)
{
    if (sizes.window != 0) task.setWindowCapacity(sizes.window);
    if (sizes.buffer != 0) task.setCopyBufferBlocks(sizes.buffer);
}

// Runs the defragmentation in a child process that is killed with SIGKILL
// just before its write number `stop_at` (0: never). The number of writes
// a whole run makes comes back when the child was not stopped. DEFRAG
// takes `words` as its command.
int defragment_in_child(const std::string& image, int stop_at, bool compact = false, run_sizes sizes = {},
                        const std::vector<std::string>& words = {"DEFRAG", "-q"})
{
    int link[2];
    if (pipe(link) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(link[0]);
        vldefrag::VLDefragError error;
        auto volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
        if (!volume) _exit(2);
        int writes = 0;
        volume->setWriteObserver([&](std::uint64_t, std::uint64_t) {
            if (++writes == stop_at) raise(SIGKILL);
        });
        bool ok = false;
        if (compact) {
            vldefrag::compact_task task(volume.get(), {"COMPACT", "-q"}, 1000);
            apply_sizes(task, sizes);
            ok = task.compact(&error);
        } else {
            vldefrag::defragment_task task(volume.get(), words, 1000);
            apply_sizes(task, sizes);
            ok = task.defragment(&error);
        }
        volume.reset();
        (void)!write(link[1], &writes, sizeof writes);
        _exit(ok ? 0 : 3);
    }
    close(link[1]);
    int writes = -1;
    if (read(link[0], &writes, sizeof writes) != sizeof writes) writes = -1;
    close(link[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (stop_at > 0) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : -2;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? writes : -3;
}

} // namespace

// Stopped before each of its writes in turn, a run leaves a volume on
// which every file reads the bytes it had, and the checker finds nothing
// but the marks of an interrupted run. COMPACT starts from a defragmented
// volume, whose old places are holes in front of the data.
namespace {

void stop_at_every_write(bool compact, bool overflow)
{
    SCOPED_TRACE(overflow ? "with a fork in the extents overflow file" : "forks in their catalog records");
    hfs_test::scratch_dir dir;
    const std::string pristine = fragmented_image(dir, {});
    std::vector<std::string> names = kNames;
    if (overflow) {
        // Eleven extents: eight in the catalog record, three in one
        // overflow record.
        add_files(pristine, 8, {host_file(dir, "many", 40000)});
        add_overflow_extents(pristine, "many", 3);
        ASSERT_EQ(checker_extent_counts(pristine).at("many"), 11);
        names.push_back("many");
    }
    if (compact) {
        // Holes in front of the data.
        move_to_end(pristine, overflow ? std::vector<std::string>{"alpha", "gamma", "many"}
                                       : std::vector<std::string>{"alpha", "gamma"});
    }
    const auto before = file_bytes(pristine, names);
    const std::string copy = dir.file("copy.img");
    std::filesystem::copy_file(pristine, copy);
    const int writes = defragment_in_child(copy, 0, compact);
    ASSERT_GT(writes, 4);
    EXPECT_EQ(checker_problems(copy), std::vector<std::string>{});
    EXPECT_EQ(file_bytes(copy, names), before);
    if (overflow) {
        // Moved whole, its two records kept, one extent each.
        EXPECT_EQ(checker_extent_counts(copy).at("many"), 2);
    }
    for (int k = 1; k <= writes; ++k) {
        SCOPED_TRACE("stopped before write " + std::to_string(k));
        std::filesystem::copy_file(pristine, copy, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(defragment_in_child(copy, k, compact), 0);
        const std::vector<std::string> problems = checker_problems(copy);
        for (const std::string& p : problems) EXPECT_TRUE(allowed_after_a_stop(p)) << p;
        // The first write clears the clean bit: any later stop shows it.
        if (k > 1) {
            EXPECT_FALSE(problems.empty());
        }
        EXPECT_EQ(file_bytes(copy, names), before);
    }
}

} // namespace

TEST(DefragmentTask, StopAtEveryWriteLosesNoData)
{
    for (const bool overflow : {false, true}) stop_at_every_write(false, overflow);
}

TEST(CompactTask, StopAtEveryWriteLosesNoData)
{
    for (const bool overflow : {false, true}) stop_at_every_write(true, overflow);
}

// A device whose writes fail: the run reports the error, and the volume
// still holds every file's bytes; when the failure hit only data copied
// into free blocks, the volume is marked clean again and checks clean.
TEST(DefragmentTask, FailedWritesAreReportedAndLoseNoData)
{
    hfs_test::scratch_dir dir;
    newfs_hfs::format_layout layout;
    const std::string pristine = fragmented_image(dir, {}, 4 * kMiB, &layout);
    const auto before = file_bytes(pristine, kNames);
    const std::uint64_t bs = layout.block_size;
    // The largest free run, where the copies land, as sleuthkit sees it.
    std::uint64_t run_start = 0, run_length = 0;
    if (has_sleuthkit()) {
        const std::vector<bool> used = blkls_allocation(pristine);
        for (std::uint64_t b = 0; b < used.size();) {
            std::uint64_t e = b;
            while (e < used.size() && !used[e]) ++e;
            if (e - b > run_length) run_start = b, run_length = e - b;
            b = e + 1;
        }
    }
    struct row {
        const char* what;
        std::uint64_t offset, length;
        bool clean_after;  // the failure hit no record or bitmap write
    };
    std::vector<row> rows = {
        {"volume header", 1024, 512, true},
        {"allocation bitmap", std::uint64_t{layout.allocation_start} * bs, std::uint64_t{layout.allocation_blocks} * bs,
         false},
        {"catalog", std::uint64_t{layout.catalog_start} * bs, std::uint64_t{layout.catalog_blocks} * bs, false},
    };
    if (run_length > 0) rows.push_back({"free space", run_start * bs, run_length * bs, true});
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string image = dir.file("faulty.img");
        std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
        std::string why;
        auto device = FaultyDevice::start(image, why);
        if (!device) GTEST_SKIP() << why;
        ASSERT_TRUE(device->command("failwrite " + std::to_string(r.offset) + " " + std::to_string(r.length)));
        const std::string out = run_vldefrag(dir, {device->disk_path()}, "DEFRAG -q\nQUIT\n");
        EXPECT_NE(out.find("DEFRAG,ERROR,Write failed"), std::string::npos) << out;
        EXPECT_EQ(lines_of(out).back(), "DEFRAG,DONE") << out;
        device.reset();
        const std::vector<std::string> problems = checker_problems(image);
        if (r.clean_after) {
            EXPECT_EQ(problems, std::vector<std::string>{});
        } else {
            // A failed record or bitmap write leaves the volume marked for a check.
            EXPECT_NE(std::find(problems.begin(), problems.end(),
                                "header: volume not marked cleanly unmounted (attribute bit 8 clear)"),
                      problems.end());
            for (const std::string& p : problems) EXPECT_TRUE(allowed_after_a_stop(p)) << p;
        }
        EXPECT_EQ(file_bytes(image, kNames), before);
    }
}

// On a block device: a read-only one is refused before anything is read
// for the run; a writable one is claimed exclusively for the run (a second
// writer cannot open it) and defragmented like an image.
TEST(DefragmentTask, LoopDevicesReadOnlyRefusedWritableClaimed)
{
    hfs_test::scratch_dir dir;
    const std::string image = fragmented_image(dir, {});
    const auto before = file_bytes(image, kNames);
    const std::string pristine = read_all(image);
    {
        std::string why;
        velmora_test::loop_options options;
        options.read_only = true;
        auto loop = velmora_test::loop_device::attach(image, why, options);
        if (!loop) GTEST_SKIP() << why;
        EXPECT_EQ(lines_of(run_vldefrag(dir, {loop->device()}, "DEFRAG\nQUIT\n")),
                  (std::vector<std::string>{"READY", "DEFRAG,START", "DEFRAG,ERROR,Volume is read-only.", "DEFRAG,DONE"}));
    }
    EXPECT_TRUE(read_all(image) == pristine);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    vldefrag::VLDefragError error;
    auto volume = vldefrag::VLDefragVolume::initWithDevice(loop->device(), false, &error);
    ASSERT_TRUE(volume) << error.description();
    ASSERT_TRUE(volume->isWritable());
    const int second = ::open(loop->device().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(errno, EBUSY);
    if (second >= 0) ::close(second);
    vldefrag::defragment_task task(volume.get(), {"DEFRAG", "-q"}, 1000);
    EXPECT_TRUE(task.defragment(&error)) << error.description();
    volume.reset();
    loop.reset();
    EXPECT_EQ(checker_problems(image), std::vector<std::string>{});
    EXPECT_EQ(checker_extent_counts(image).at("gamma"), 1);
    EXPECT_EQ(file_bytes(image, kNames), before);
}

namespace {

// Whether no block in use follows a free one between the first data block
// and the alternate header's blocks, as sleuthkit's blkls sees the volume.
bool free_space_at_the_end(const std::string& image, std::uint32_t block_size)
{
    const std::vector<bool> used = blkls_allocation(image);
    const std::size_t tail = block_size <= 512 ? 2 : 1;
    bool seen_free = false;
    for (std::size_t b = 0; b + tail < used.size(); ++b) {
        if (!used[b]) seen_free = true;
        else if (seen_free) return false;
    }
    return seen_free;
}

} // namespace

// COMPACT on a volume with holes in front of its data: the data slides
// down, every file keeps its bytes and gains no extent, and the free space
// ends up in one run at the end; a fork with a record in the extents
// overflow file slides down too.
TEST(CompactTask, DataSlidesDownAndFreeSpaceEndsInOneRun)
{
    if (!has_sleuthkit()) GTEST_SKIP() << "sleuthkit is not installed";
    const std::vector<std::pair<std::uint32_t, bool>> rows = {{4096u, false}, {512u, false}, {4096u, true}};
    for (const auto& [block_size, overflow] : rows) {
        SCOPED_TRACE(std::to_string(block_size) + (overflow ? " with an overflow record" : ""));
        hfs_test::scratch_dir dir;
        newfs_hfs::format_options options;
        options.block_size = block_size;
        const std::string image = fragmented_image(dir, options);
        std::vector<std::string> names = kNames;
        if (overflow) {
            // Moved above the holes below, so that its extents, the
            // overflow record's among them, have to move down.
            add_files(image, 8, {host_file(dir, "many", 40000)});
            add_overflow_extents(image, "many", 3);
            names.push_back("many");
        }
        move_to_end(image, overflow ? std::vector<std::string>{"alpha", "gamma", "many"}
                                    : std::vector<std::string>{"alpha", "gamma"});
        ASSERT_FALSE(free_space_at_the_end(image, block_size));
        const auto before = file_bytes(image, names);
        const auto extents_before = checker_extent_counts(image);

        const std::string out = run_vldefrag(dir, {image}, "COMPACT\nQUIT\n");
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        EXPECT_EQ(lines_of(out).back(), "COMPACT,DONE") << out;
        EXPECT_GT(out.find("COMPACT,PROGRESS,100,"), 0u) << out;
        EXPECT_EQ(checker_problems(image), std::vector<std::string>{});
        EXPECT_EQ(file_bytes(image, names), before);
        for (const auto& [name, count] : checker_extent_counts(image)) EXPECT_LE(count, extents_before.at(name)) << name;
        EXPECT_TRUE(free_space_at_the_end(image, block_size));

        // Packed already: no copy line, nothing written.
        const std::string packed = read_all(image);
        EXPECT_EQ(lines_of(run_vldefrag(dir, {image}, "COMPACT\nQUIT\n")),
                  (std::vector<std::string>{"READY", "COMPACT,START", "COMPACT,DONE"}));
        EXPECT_TRUE(read_all(image) == packed);
    }
}

TEST(CompactTask, OptionsOtherThanQuietAreRefused)
{
    hfs_test::scratch_dir dir;
    const std::string image = fragmented_image(dir, {});
    const std::string pristine = read_all(image);
    for (const char* option : {"-p", "--profile", "-x"}) {
        EXPECT_EQ(lines_of(run_vldefrag(dir, {image}, std::string("COMPACT ") + option + " app\nQUIT\n")),
                  (std::vector<std::string>{"READY", "COMPACT,START", std::string("COMPACT,ERROR,Unknown option: ") + option,
                                            "COMPACT,DONE"}));
    }
    EXPECT_TRUE(read_all(image) == pristine);
}

namespace {

// Starts the program on `image`, gives it `command`, and kills it with
// SIGKILL after `delay` (or lets it finish when negative); the elapsed time
// until it ended.
std::chrono::microseconds run_and_kill(const std::string& image, const std::string& command,
                                       std::chrono::microseconds delay)
{
    int input[2];
    if (pipe(input) != 0) return {};
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(input[0], 0);
        close(input[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(VLDEFRAG_PATH, VLDEFRAG_PATH, image.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    const std::string text = command + "\nQUIT\n";
    (void)!write(input[1], text.data(), text.size());
    if (delay.count() >= 0) {
        std::this_thread::sleep_for(delay);
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(input[1]);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
}

} // namespace

// The program itself killed at random moments of a run: every file still
// reads the same, and the checker finds only what a stop may leave.
TEST(DefragmentTask, KilledProgramLosesNoData)
{
    std::mt19937 random(20261217);
    for (const char* command : {"DEFRAG", "COMPACT"}) {
        SCOPED_TRACE(command);
        hfs_test::scratch_dir dir;
        const std::string pristine = fragmented_image(dir, {});
        if (std::string(command) == "COMPACT") move_to_end(pristine, {"alpha", "gamma"});
        const auto before = file_bytes(pristine, kNames);
        const std::string copy = dir.file("copy.img");
        std::filesystem::copy_file(pristine, copy);
        const auto whole = run_and_kill(copy, command, std::chrono::microseconds(-1));
        for (int i = 0; i < 3; ++i) {
            std::filesystem::copy_file(pristine, copy, std::filesystem::copy_options::overwrite_existing);
            const auto delay = std::chrono::microseconds(
                std::uniform_int_distribution<long long>(0, std::max<long long>(whole.count(), 1))(random));
            SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
            run_and_kill(copy, command, delay);
            for (const std::string& p : checker_problems(copy)) EXPECT_TRUE(allowed_after_a_stop(p)) << p;
            EXPECT_EQ(file_bytes(copy, kNames), before);
        }
    }
}

namespace {

struct windowed_result {
    bool ok = false;
    std::string error;
    unsigned windows = 0;
    unsigned evictions = 0;
};

windowed_result run_windowed(const std::string& image, bool compact, run_sizes sizes)
{
    windowed_result out;
    vldefrag::VLDefragError error;
    auto volume = vldefrag::VLDefragVolume::initWithDevice(image, false, &error);
    if (!volume) {
        out.error = error.description();
        return out;
    }
    auto finish = [&](auto& task, bool ok) {
        out.ok = ok;
        out.error = error.description();
        out.windows = task.windowsBuilt();
        out.evictions = task.evictions();
    };
    if (compact) {
        vldefrag::compact_task task(volume.get(), {"COMPACT", "-q"}, 1000);
        apply_sizes(task, sizes);
        finish(task, task.compact(&error));
    } else {
        vldefrag::defragment_task task(volume.get(), {"DEFRAG", "-q"}, 1000);
        apply_sizes(task, sizes);
        finish(task, task.defragment(&error));
    }
    return out;
}

struct windowed_row {
    const char* what;
    bool compact;
    run_sizes sizes;
    std::uint32_t block_size;
    bool journaled;
};

const std::vector<windowed_row> kWindowedRows = {
    {"DEFRAG, 6-entry windows, 8-block zones", false, {6, 8}, 4096, false},
    {"DEFRAG, 512-byte blocks, 10-entry windows, 24-block zones", false, {10, 24}, 512, false},
    {"DEFRAG journaled, 4-entry windows, 3-block zones", false, {4, 3}, 4096, true},
    {"COMPACT, 6-entry windows, 8-block zones", true, {6, 8}, 4096, false},
    {"COMPACT, 512-byte blocks, 5-entry windows, 16-block zones", true, {5, 16}, 512, false},
    {"COMPACT journaled, 3-entry windows, 2-block zones", true, {3, 2}, 4096, true},
};

std::string windowed_fixture(const hfs_test::scratch_dir& dir, const windowed_row& r)
{
    newfs_hfs::format_options options;
    options.block_size = r.block_size;
    options.journaled = r.journaled;
    const std::string image = fragmented_image(dir, options);
    // COMPACT needs holes in front of the data; DEFRAG gets them too, so
    // that its zones hold data that has to be moved aside.
    move_to_end(image, {"Beta"});
    return image;
}

} // namespace

// Windows of a few entries and copy zones of a few blocks: the run goes
// window by window and cycle by cycle, moving what lies in a zone out of
// the way, and ends with what one window and one zone give: the checker
// finds the volume clean, every file reads the same, DEFRAG leaves every
// file in one extent and COMPACT the free space in one run at the end.
TEST(MovingTask, SmallWindowsAndZonesGiveTheSameResult)
{
    for (const windowed_row& r : kWindowedRows) {
        SCOPED_TRACE(r.what);
        hfs_test::scratch_dir dir;
        const std::string image = windowed_fixture(dir, r);
        const auto before = file_bytes(image, kNames);
        const windowed_result result = run_windowed(image, r.compact, r.sizes);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_GT(result.windows, 2u);
        // DEFRAG starts at the first hole, right before data that is in
        // the way of the first fork's zone.
        if (!r.compact) {
            EXPECT_GT(result.evictions, 0u);
        }
        EXPECT_EQ(checker_problems(image), std::vector<std::string>{});
        EXPECT_EQ(file_bytes(image, kNames), before);
        if (!r.compact) {
            for (const auto& [name, count] : checker_extent_counts(image)) EXPECT_LE(count, 1) << name;
        } else if (has_sleuthkit()) {
            EXPECT_TRUE(free_space_at_the_end(image, r.block_size));
        }
        // Done: a second run with the same sizes writes nothing.
        const std::string done = read_all(image);
        ASSERT_TRUE(run_windowed(image, r.compact, r.sizes).ok);
        EXPECT_TRUE(read_all(image) == done);
    }
}

// The same small windows and zones, the run stopped before one of its
// writes (spread over the whole run): every file reads the bytes it had,
// and the checker finds only what a stop may leave.
TEST(MovingTask, StopsDuringWindowedRunsLoseNoData)
{
    for (const windowed_row& r : kWindowedRows) {
        if (r.block_size != 4096) continue;
        SCOPED_TRACE(r.what);
        hfs_test::scratch_dir dir;
        const std::string pristine = windowed_fixture(dir, r);
        const auto before = file_bytes(pristine, kNames);
        const std::string copy = dir.file("copy.img");
        std::filesystem::copy_file(pristine, copy);
        const int writes = defragment_in_child(copy, 0, r.compact, r.sizes);
        ASSERT_GT(writes, 4);
        constexpr int kStops = 16;
        for (int i = 0; i < kStops; ++i) {
            const int k = 1 + static_cast<int>(static_cast<long long>(writes - 1) * i / (kStops - 1));
            SCOPED_TRACE("stopped before write " + std::to_string(k) + " of " + std::to_string(writes));
            std::filesystem::copy_file(pristine, copy, std::filesystem::copy_options::overwrite_existing);
            ASSERT_EQ(defragment_in_child(copy, k, r.compact, r.sizes), 0);
            for (const std::string& p : checker_problems(copy)) EXPECT_TRUE(allowed_after_a_stop(p)) << p;
            EXPECT_EQ(file_bytes(copy, kNames), before);
        }
    }
}

namespace {

// The first extent of a special file's fork in the volume header at
// `offset` of the image (the primary at 1024, the alternate 1024 bytes
// before the end), and its fork data's 80 bytes.
std::string header_fork(const std::string& image_bytes, std::size_t header_offset, std::size_t fork_offset)
{
    return image_bytes.substr(header_offset + fork_offset, 80);
}

std::uint32_t first_extent_start(const std::string& fork)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(fork[i])); };
    return byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19);
}

} // namespace

// The catalog and the extents overflow file, moved to the end of the
// volume so that holes lie in front of them, are moved down like other
// data: both volume headers name their new places, the checker finds the
// volume clean and every file reads the same through the moved catalog.
TEST(MovingTask, CatalogAndExtentsFilesMoveDown)
{
    struct row {
        const char* what;
        bool compact;
        run_sizes sizes;
    };
    const std::vector<row> rows = {
        {"COMPACT", true, {}},
        {"DEFRAG", false, {}},
        {"COMPACT, 4-entry windows, 3-block zones", true, {4, 3}},
        {"DEFRAG, 4-entry windows, 3-block zones", false, {4, 3}},
    };
    constexpr std::size_t kExtentsFork = 192, kCatalogFork = 272;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        hfs_test::scratch_dir dir;
        const std::string image = fragmented_image(dir, {});
        move_special_files_to_end(image, {4, 3});
        ASSERT_EQ(checker_problems(image), std::vector<std::string>{});
        const auto before = file_bytes(image, kNames);
        const std::string moved_up = read_all(image);
        const std::size_t alternate = moved_up.size() - 1024;

        const windowed_result result = run_windowed(image, r.compact, r.sizes);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(checker_problems(image), std::vector<std::string>{});
        EXPECT_EQ(file_bytes(image, kNames), before);
        const std::string after = read_all(image);
        for (const std::size_t fork : {kExtentsFork, kCatalogFork}) {
            EXPECT_LT(first_extent_start(header_fork(after, 1024, fork)),
                      first_extent_start(header_fork(moved_up, 1024, fork)));
            EXPECT_EQ(header_fork(after, alternate, fork), header_fork(after, 1024, fork));
        }
    }
}

// A run that moves the catalog and the extents overflow file, stopped
// before one of its writes: every file reads the same, and the checker
// finds only what a stop may leave (with, between the two header writes,
// an alternate header that still names the old place).
TEST(MovingTask, StopsWhileSpecialFilesMoveLoseNoData)
{
    hfs_test::scratch_dir dir;
    const std::string pristine = fragmented_image(dir, {});
    move_special_files_to_end(pristine, {4, 3});
    const auto before = file_bytes(pristine, kNames);
    const std::string copy = dir.file("copy.img");
    std::filesystem::copy_file(pristine, copy);
    const int writes = defragment_in_child(copy, 0, true);
    ASSERT_GT(writes, 4);
    for (int k = 1; k <= writes; ++k) {
        SCOPED_TRACE("stopped before write " + std::to_string(k) + " of " + std::to_string(writes));
        std::filesystem::copy_file(pristine, copy, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(defragment_in_child(copy, k, true), 0);
        for (const std::string& p : checker_problems(copy))
            EXPECT_TRUE(allowed_after_a_stop(p) || p.rfind("alternate header", 0) == 0) << p;
        EXPECT_EQ(file_bytes(copy, kNames), before);
    }
}

// Windowed runs on a device whose writes fail in a random stretch of the
// volume: a run that met a failed write reports a failure, one that met
// none succeeds and leaves the volume clean, and every file reads the same
// either way (the checker finds only what a stop may leave).
TEST(MovingTask, FailedWritesDuringWindowedRunsLoseNoData)
{
    std::mt19937 random(20261218);
    for (const windowed_row& r : kWindowedRows) {
        if (r.block_size != 4096) continue;
        SCOPED_TRACE(r.what);
        hfs_test::scratch_dir dir;
        const std::string pristine = windowed_fixture(dir, r);
        const auto before = file_bytes(pristine, kNames);
        const std::uint64_t size = std::filesystem::file_size(pristine);
        for (int i = 0; i < 6; ++i) {
            const std::uint64_t length = 4096 * std::uniform_int_distribution<std::uint64_t>(1, 64)(random);
            const std::uint64_t offset = 512 * std::uniform_int_distribution<std::uint64_t>(0, (size - length) / 512)(random);
            SCOPED_TRACE("writes failing in " + std::to_string(offset) + " + " + std::to_string(length));
            const std::string image = dir.file("faulty.img");
            std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
            std::string why;
            auto device = FaultyDevice::start(image, why);
            if (!device) GTEST_SKIP() << why;
            ASSERT_TRUE(device->command("failwrite " + std::to_string(offset) + " " + std::to_string(length)));
            const windowed_result result = run_windowed(device->disk_path(), r.compact, r.sizes);
            const bool failed = device->counter("failed") > 0;
            device.reset();
            const std::vector<std::string> problems = checker_problems(image);
            if (failed) {
                EXPECT_FALSE(result.ok);
                for (const std::string& p : problems) EXPECT_TRUE(allowed_after_a_stop(p)) << p;
            } else {
                EXPECT_TRUE(result.ok) << result.error;
                EXPECT_EQ(problems, std::vector<std::string>{});
            }
            EXPECT_EQ(file_bytes(image, kNames), before);
        }
    }
}

// --- boot and application profiles ---------------------------------------------------

namespace {

constexpr std::uint8_t kData = 0x00;
constexpr std::uint8_t kResource = 0xFF;

// A volume with a boot cache playlist and an applications folder:
//
//   /Applications: Mail, Safari, Zed and Utilities/{Disk (resource fork
//                  only), Terminal}
//   /System:       kernel, dyld, launchd
//   /private/var/db/BootCache.playlist
//   /:             other, notes, .journal (a fork that must never move)
//
// The first five files are written in three interleaved extents each, the
// rest in one. The playlist's entries: batch 1 launchd (whole) and the
// first block of dyld's second extent; batch 2 the first blocks of kernel
// and Mail; and entries that add nothing: a block inside other's first
// extent (not its first), .journal's first block, the boot blocks, and an
// offset 2^32 blocks past kernel's first block (which a 32-bit block
// number would wrap onto it) in batch 0.
struct profile_fixture {
    hfs_test::scratch_dir dir;
    std::string image;
    std::map<std::string, std::uint32_t> ids;   // path -> CNID
    std::map<std::string, std::vector<extent>> data_extents;
    // The profiles as the test expects them, in placing order.
    std::vector<std::pair<std::string, std::uint8_t>> boot, app;
};

const std::vector<std::string> kProfilePaths = {
    "Applications/Mail", "Applications/Safari", "Applications/Zed", "Applications/Utilities/Disk",
    "Applications/Utilities/Terminal", "System/kernel", "System/dyld", "System/launchd",
    "private/var/db/BootCache.playlist", "other", "notes", ".journal"};

void make_profile_fixture(profile_fixture& f, bool swapped_playlist)
{
    f.image = hfs_test::make_hfs_image(f.dir, "profile.img", 4 * kMiB, {});
    const std::uint32_t entries = 8;
    add_files(f.image, 3, {host_file(f.dir, "Safari", 30000), host_file(f.dir, "Mail", 21000),
                           host_file(f.dir, "kernel", 25000), host_file(f.dir, "dyld", 20000),
                           host_file(f.dir, "other", 40000)});
    add_files(f.image, 0, {host_file(f.dir, "launchd", 12000), host_file(f.dir, "Zed", 9000),
                           host_file(f.dir, "Terminal", 15000), host_file(f.dir, "Disk", 10000),
                           host_file(f.dir, ".journal", 16384), host_file(f.dir, "notes", 8000),
                           host_file(f.dir, "BootCache.playlist", 12 + 20 * entries)});
    catalog_leaf leaf(f.image);
    for (const char* name : {"Mail", "Safari", "Zed"}) leaf.move_file(name, "Applications");
    for (const char* name : {"Disk", "Terminal"}) leaf.move_file(name, "Applications/Utilities");
    for (const char* name : {"kernel", "dyld", "launchd"}) leaf.move_file(name, "System");
    leaf.move_file("BootCache.playlist", "private/var/db");
    leaf.swap_forks("Applications/Utilities/Disk");
    leaf.write();
    for (const std::string& path : kProfilePaths) {
        f.ids[path] = leaf.file_id(path);
        f.data_extents[path] = leaf.fork_extents(path);
    }
    const std::uint64_t bs = std::stoul(hfs_test::checker_info(f.image).at("blockSize"));
    const auto first = [&](const std::string& path, std::size_t i = 0) { return f.data_extents.at(path).at(i).start; };
    ASSERT_GE(f.data_extents.at("System/dyld").size(), 2u);
    ASSERT_GE(f.data_extents.at("other").at(0).count, 2u);

    struct entry {
        std::uint64_t offset, length;
        std::uint32_t batch;
    };
    const std::vector<entry> list = {
        {first("System/kernel") * bs, bs, 2},
        {(first("other") + 1) * bs, bs, 1},
        {first("System/launchd") * bs, 12000, 1},
        {first(".journal") * bs, bs, 1},
        {first("Applications/Mail") * bs, bs, 2},
        {first("System/dyld", 1) * bs + 10, 100, 1},
        {0, 1024, 1},
        {((std::uint64_t{1} << 32) + first("System/kernel")) * bs, bs, 0},
    };
    ASSERT_EQ(list.size(), entries);
    std::vector<std::uint8_t> bytes;
    auto put = [&](std::uint64_t v, int size) {
        for (int i = 0; i < size; ++i) {
            const int shift = swapped_playlist ? 8 * (size - 1 - i) : 8 * i;  // this host is little-endian
            bytes.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    };
    put(vldefrag::kPlaylistMagic, 4);
    put(entries, 4);
    put(0, 4);
    for (const entry& e : list) {
        put(e.offset, 8);
        put(e.length, 8);
        put(e.batch, 4);
    }
    write_fork_bytes(f.image, f.data_extents.at("private/var/db/BootCache.playlist"), static_cast<std::uint32_t>(bs),
                     bytes);

    // Batch 1 in block order, then batch 2 in block order.
    f.boot = first("System/launchd") < first("System/dyld", 1)
                 ? std::vector<std::pair<std::string, std::uint8_t>>{{"System/launchd", kData}, {"System/dyld", kData}}
                 : std::vector<std::pair<std::string, std::uint8_t>>{{"System/dyld", kData}, {"System/launchd", kData}};
    if (first("System/kernel") < first("Applications/Mail"))
        f.boot.insert(f.boot.end(), {{"System/kernel", kData}, {"Applications/Mail", kData}});
    else
        f.boot.insert(f.boot.end(), {{"Applications/Mail", kData}, {"System/kernel", kData}});
    // Catalog order, a folder's files before its subfolder's; Mail keeps its
    // boot place.
    f.app = {{"Applications/Safari", kData}, {"Applications/Zed", kData},
             {"Applications/Utilities/Disk", kResource}, {"Applications/Utilities/Terminal", kData}};
    ASSERT_EQ(checker_problems(f.image), std::vector<std::string>{});
}

// Both forks of every regular file, each as sha256sum reads icat's output
// (the playlist left out: DEFRAG empties it).
std::map<std::string, std::string> fork_digests(const std::string& image)
{
    std::map<std::string, std::string> out;
    for (const auto& [inode, path] : fls_files(image)) {
        if (path.find("BootCache.playlist") != std::string::npos) continue;
        for (const char* attribute : {"", "-4353"}) {
            out[path + attribute] = velmora_test::command_output("icat -f hfs '" + image + "' " + std::to_string(inode) +
                                                                 attribute + " 2>/dev/null | sha256sum");
        }
    }
    return out;
}

std::string fork_name(const std::pair<std::string, std::uint8_t>& fork)
{
    return fork.first + (fork.second == kResource ? " (resource)" : "");
}

} // namespace

// The profiles read from the volume: the boot profile batch by batch, each
// batch in block order, from a playlist in either byte order; the
// application profile after it, depth first, without the forks the boot
// profile holds already; entries that lie in the metadata area, beyond the
// volume or inside a fork extent without holding its first block add
// nothing.
TEST(Profiles, BootAndApplicationProfilesInTheirOrder)
{
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "playlist in the other byte order" : "playlist in this host's byte order");
        profile_fixture f;
        make_profile_fixture(f, swapped);
        vldefrag::VLDefragError error;
        auto volume = vldefrag::VLDefragVolume::initWithDevice(f.image, false, &error);
        ASSERT_TRUE(volume) << error.description();
        vldefrag::HFSPlusFileForkSet set;
        ASSERT_EQ(vldefrag::HFSPlusBootCacheProfile::initWithVolume(*volume, set, nullptr, &error),
                  vldefrag::profile_result::built)
            << error.description();
        ASSERT_EQ(vldefrag::HFSPlusApplicationProfile::initWithVolume(*volume, set, &error),
                  vldefrag::profile_result::built)
            << error.description();
        std::vector<std::pair<std::uint32_t, std::uint8_t>> expected;
        for (const auto* list : {&f.boot, &f.app})
            for (const auto& [path, fork] : *list) expected.push_back({f.ids.at(path), fork});
        // .journal is in the boot profile as read; DEFRAG leaves it out.
        std::vector<std::pair<std::uint32_t, std::uint8_t>> got;
        for (std::size_t i = 0; i < set.count(); ++i)
            if (set.file(i).first != f.ids.at(".journal")) got.push_back(set.file(i));
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(set.contains(f.ids.at(".journal"), kData));
    }
}

// DEFRAG -p boot,app: each profile fork in one run, the runs in profile
// order, before every other file's; the fork that must never move where it
// was; the checker finds the volume clean and every fork reads the same
// through icat; the playlist is empty, so that a second run asking for the
// boot profile finds none and moves nothing.
TEST(Profiles, DefragPlacesProfileForksFirstInTheirOrder)
{
    if (!has_sleuthkit()) GTEST_SKIP() << "sleuthkit (istat, icat, fls) is not installed";
    profile_fixture f;
    make_profile_fixture(f, false);
    const auto before = fork_digests(f.image);
    // The oracle reads the forks themselves: none of the profile's is empty.
    const std::string empty = velmora_test::command_output("sha256sum < /dev/null");
    for (const auto* list : {&f.boot, &f.app})
        for (const auto& [path, fork] : *list) EXPECT_NE(before.at(path + (fork == kResource ? "-4353" : "")), empty) << path;
    const auto inode = [&](const std::string& path) { return f.ids.at(path); };
    const auto journal_before = istat_runs(f.image, inode(".journal"));

    const std::string out = run_vldefrag(f.dir, {f.image}, "DEFRAG -p boot,app\nQUIT\n");
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(lines_of(out).back(), "DEFRAG,DONE") << out;
    EXPECT_EQ(checker_problems(f.image), std::vector<std::string>{});
    // Every move line ends with the blocks allocated through the moves: the
    // count once the playlist was emptied, which the moves keep.
    const auto info = hfs_test::checker_info(f.image);
    const std::string allocated =
        std::to_string(std::stoul(info.at("totalBlocks")) - std::stoul(info.at("freeBlocks")));
    int moves = 0;
    for (const std::string& line : lines_of(out)) {
        if (line.rfind("DEFRAG,PROGRESS,", 0) != 0) continue;
        const std::vector<std::string> fields = fields_of(line);
        ASSERT_EQ(fields.size(), 7u) << line;
        EXPECT_EQ(fields[6], allocated) << line;
        ++moves;
    }
    EXPECT_GT(moves, 0) << out;
    EXPECT_EQ(fork_digests(f.image), before);
    EXPECT_EQ(istat_runs(f.image, inode(".journal")), journal_before);
    EXPECT_TRUE(istat_runs(f.image, inode("private/var/db/BootCache.playlist")).empty());

    std::uint32_t last = 0;
    std::vector<std::pair<std::string, std::uint8_t>> order = f.boot;
    order.insert(order.end(), f.app.begin(), f.app.end());
    for (const auto& fork : order) {
        const auto runs = istat_runs(f.image, inode(fork.first), fork.second == kResource ? "Resource" : "Data");
        ASSERT_EQ(runs.size(), 1u) << fork_name(fork);
        EXPECT_GT(runs[0].start, last) << fork_name(fork) << " lies before the fork placed ahead of it";
        last = runs[0].start;
    }
    for (const char* other : {"other", "notes"}) {
        const auto runs = istat_runs(f.image, inode(other));
        ASSERT_FALSE(runs.empty()) << other;
        EXPECT_GT(runs[0].start, last) << other << " lies among the profile forks";
    }

    const std::string placed = read_all(f.image);
    const std::string again = run_vldefrag(f.dir, {f.image}, "DEFRAG -p boot\nQUIT\n");
    EXPECT_EQ(lines_of(again), (std::vector<std::string>{"READY", "DEFRAG,START", "DEFRAG,DONE"}));
    EXPECT_TRUE(read_all(f.image) == placed);
}

// Without a playlist or an applications folder the profiles are empty and
// DEFRAG -p does what DEFRAG does, byte for byte.
TEST(Profiles, MissingProfilesLeaveAPlainDefragment)
{
    hfs_test::scratch_dir dir;
    const std::string image = fragmented_image(dir, {});
    const std::string copy = dir.file("copy.img");
    std::filesystem::copy_file(image, copy);
    const std::string plain = run_vldefrag(dir, {image}, "DEFRAG -q\nQUIT\n");
    const std::string profiled = run_vldefrag(dir, {copy}, "DEFRAG -q -p app,boot\nQUIT\n");
    EXPECT_EQ(profiled.find("ERROR"), std::string::npos) << profiled;
    EXPECT_EQ(lines_of(profiled), lines_of(plain));
    EXPECT_TRUE(read_all(copy) == read_all(image));
}

// A damaged catalog whose folders form a loop (a subfolder of
// /Applications with the folder's own ID) ends DEFRAG -p app with an error
// instead of going round for ever, and the volume is not written.
TEST(Profiles, FolderLoopIsAnInconsistentCatalog)
{
    profile_fixture f;
    make_profile_fixture(f, false);
    {
        catalog_leaf leaf(f.image);
        const std::uint32_t applications = leaf.folder("Applications");
        leaf.set_folder_id("Applications/Utilities", applications);
        leaf.write();
    }
    const std::string pristine = read_all(f.image);
    const std::string out = run_vldefrag(f.dir, {f.image}, "DEFRAG -p app\nQUIT\n");
    EXPECT_EQ(lines_of(out), (std::vector<std::string>{"READY", "DEFRAG,START",
                                                       "DEFRAG,ERROR,Catalog file is inconsistent.", "DEFRAG,DONE"}));
    EXPECT_TRUE(read_all(f.image) == pristine);
}

// Stopped before one of its first writes (the clean bit, the playlist
// emptied, the first profile forks switched) and at a few points later in
// the profile placement: every fork reads the same, and the checker finds
// only what a stop may leave (the catalog and extents overflow files make
// room for the profile here, so between their two header writes the
// alternate header still names their old place).
TEST(Profiles, StopsDuringProfilePlacementLoseNoData)
{
    if (!has_sleuthkit()) GTEST_SKIP() << "sleuthkit (istat, icat, fls) is not installed";
    profile_fixture f;
    make_profile_fixture(f, false);
    const auto before = fork_digests(f.image);
    const std::vector<std::string> words = {"DEFRAG", "-q", "-p", "boot,app"};
    const std::string copy = f.dir.file("copy.img");
    std::filesystem::copy_file(f.image, copy);
    const int writes = defragment_in_child(copy, 0, false, {}, words);
    ASSERT_GT(writes, 12);
    std::vector<int> stops = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int k : {writes / 5, writes / 4, writes / 3}) stops.push_back(k);
    for (int k : stops) {
        SCOPED_TRACE("stopped before write " + std::to_string(k));
        std::filesystem::copy_file(f.image, copy, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(defragment_in_child(copy, k, false, {}, words), 0);
        for (const std::string& p : checker_problems(copy))
            EXPECT_TRUE(allowed_after_a_stop(p) || p.rfind("alternate header", 0) == 0) << p;
        EXPECT_EQ(fork_digests(copy), before);
    }
}

// The profile lists in any order, or split over two options that name a
// profile twice, ask for the same two profiles: the volume ends byte
// for byte as with "-p boot,app" (the boot profile always first).
TEST(Profiles, ProfileListsInAnyOrderAddUp)
{
    profile_fixture f;
    make_profile_fixture(f, false);
    const std::string pristine = read_all(f.image);
    const std::string reference = f.dir.file("reference.img");
    std::filesystem::copy_file(f.image, reference);
    const std::string first = run_vldefrag(f.dir, {reference}, "DEFRAG -q -p boot,app\nQUIT\n");
    ASSERT_EQ(first.find("ERROR"), std::string::npos) << first;
    const std::string expected = read_all(reference);
    ASSERT_FALSE(expected == pristine);
    for (const char* command : {"DEFRAG -q -p app,boot", "DEFRAG -q --profile app -p boot,app"}) {
        SCOPED_TRACE(command);
        velmora_test::writeFile(f.image, pristine);
        const std::string out = run_vldefrag(f.dir, {f.image}, std::string(command) + "\nQUIT\n");
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        EXPECT_EQ(lines_of(out).back(), "DEFRAG,DONE") << out;
        EXPECT_TRUE(read_all(f.image) == expected);
    }
}

namespace {

// Clears the allocation bits of a root-folder file's data blocks: a
// damaged bitmap that calls blocks free while a file owns them.
void clear_bitmap_bits(const std::string& image, const std::string& name)
{
    const auto vh = hfs_test::read_bytes(image, 1024, 512);
    const std::uint64_t b = hfs_volume_test::be32_at(vh, 40);
    const std::uint64_t bitmap = hfs_volume_test::be32_at(vh, 112 + 16) * b;
    for (const extent& e : catalog_leaf(image).fork_extents(name)) {
        for (std::uint32_t block = e.start; block < e.start + e.count; ++block) {
            auto byte = hfs_test::read_bytes(image, bitmap + block / 8, 1);
            byte[0] = static_cast<std::uint8_t>(byte[0] & ~(0x80u >> (block % 8)));
            hfs_test::write_bytes(image, bitmap + block / 8, byte);
        }
    }
}

} // namespace

// A file whose blocks the bitmap calls free is damage that the run must
// not build on, however small its windows: the blocks are never a
// destination, and the file keeps its bytes.
TEST(MovingTask, BlocksOwnedButMarkedFreeAreNeverWrittenWhateverTheWindow)
{
    hfs_test::scratch_dir dir;
    const std::string pristine = fragmented_image(dir, {});
    // The last file, right before the free space at the volume's end.
    add_files(pristine, 0, {host_file(dir, "victim", 40000)});
    std::vector<std::string> names = kNames;
    names.push_back("victim");
    const auto before = file_bytes(pristine, names);
    ASSERT_GE(before.size(), names.size());
    clear_bitmap_bits(pristine, "victim");
    const std::string copy = dir.file("copy.img");
    for (const run_sizes sizes : {run_sizes{}, run_sizes{6, 8}}) {
        SCOPED_TRACE("window " + std::to_string(sizes.window) + ", zone " + std::to_string(sizes.buffer));
        std::filesystem::copy_file(pristine, copy, std::filesystem::copy_options::overwrite_existing);
        const windowed_result result = run_windowed(copy, false, sizes);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "Volume is inconsistent.");
        const auto after = file_bytes(copy, names);
        for (const auto& [name, bytes] : before) EXPECT_TRUE(after.at(name) == bytes) << name << " changed";
    }
}
