// DEFRAG on fragmented volumes written by the independent checker: the
// checker and sleuthkit judge the result, the files' bytes are read back
// through both, and the volume is stopped at every one of its writes (in a
// child process killed there) or given a device whose writes fail, after
// which every file must still read the same.
#include "testing/command.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/loop_device.h"
#include "vldefrag/HFSPlus/hfsplus_volume.h"
#include "vldefrag/Tasks/compact_task.h"
#include "vldefrag/Tasks/defragment_task.h"
#include "vldefrag/tests/support/defrag_fixtures.h"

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

constexpr std::uint64_t kMiB = 1u << 20;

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
        // One copy line per source extent, each ending with the allocated
        // block count the volume had at the start.
        int copies = 0;
        for (const std::string& line : lines) {
            if (line.rfind("DEFRAG,PROGRESS,", 0) != 0) continue;
            const std::vector<std::string> f = fields_of(line);
            ASSERT_EQ(f.size(), 7u) << line;
            EXPECT_EQ(f[6], allocated) << line;
            ++copies;
        }
        EXPECT_EQ(copies, 12) << out;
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

// A fork that no free run can hold whole stays where it is and keeps its
// bytes; the others are moved, a fork with records in the extents overflow
// file too: its blocks become one run while each of its records keeps its
// key, one extent a record.
TEST(DefragmentTask, ForksThatNoFreeRunHoldsStayAsTheyAre)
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
    EXPECT_EQ(counts.at("large"), 4);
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
        {"DEFRAG -p boot,app", "DEFRAG,ERROR,Profiles are not supported."},
    };
    for (const auto& [command, error] : rows) {
        const std::vector<std::string> lines = lines_of(run_vldefrag(dir, {image}, command + "\nQUIT\n"));
        EXPECT_EQ(lines, (std::vector<std::string>{"READY", "DEFRAG,START", error, "DEFRAG,DONE"})) << command;
        EXPECT_TRUE(read_all(image) == pristine) << command;
    }
}

namespace {

// Runs the defragmentation in a child process that is killed with SIGKILL
// just before its write number `stop_at` (0: never). The number of writes
// a whole run makes comes back when the child was not stopped.
int defragment_in_child(const std::string& image, int stop_at, bool compact = false)
{
    int link[2];
    if (pipe(link) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(link[0]);
        vldefrag::defrag_error error;
        auto volume = hfsplus::volume::open(image, false, &error);
        if (!volume) _exit(2);
        int writes = 0;
        volume->set_write_observer([&](std::uint64_t, std::uint64_t) {
            if (++writes == stop_at) raise(SIGKILL);
        });
        bool ok = false;
        if (compact) {
            vldefrag::compact_task task(volume.get(), {"COMPACT", "-q"}, 1000);
            ok = task.compact(&error);
        } else {
            vldefrag::defragment_task task(volume.get(), {"DEFRAG", "-q"}, 1000);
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
        ASSERT_GT(defragment_in_child(pristine, 0), 0);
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
    vldefrag::defrag_error error;
    auto volume = hfsplus::volume::open(loop->device(), false, &error);
    ASSERT_TRUE(volume) << error.text;
    ASSERT_TRUE(volume->is_writable());
    const int second = ::open(loop->device().c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(errno, EBUSY);
    if (second >= 0) ::close(second);
    vldefrag::defragment_task task(volume.get(), {"DEFRAG", "-q"}, 1000);
    EXPECT_TRUE(task.defragment(&error)) << error.text;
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
        ASSERT_NE(run_vldefrag(dir, {image}, "DEFRAG -q\n").find("DEFRAG,DONE"), std::string::npos);
        std::vector<std::string> names = kNames;
        if (overflow) {
            // Written above the holes, so that its extents, the overflow
            // record's among them, have to move down.
            add_files(image, 8, {host_file(dir, "many", 40000)});
            add_overflow_extents(image, "many", 3);
            names.push_back("many");
        }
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
        if (std::string(command) == "COMPACT") run_and_kill(pristine, "DEFRAG -q", std::chrono::microseconds(-1));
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
