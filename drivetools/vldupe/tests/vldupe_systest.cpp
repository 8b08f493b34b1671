// vldupe against devices: a source with unreadable blocks and a destination
// whose writes fail (the faulty FUSE disk), and copies onto loop devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drivetools/vldupe/tests/vldupe_program.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/loop_device.h"

namespace {

using hfs_test::run;
using hfs_test::run_result;
using hfs_test::scratch_dir;

using vldupe_test::vldupe_program;

// Runs vldupe with `input` waiting on its standard input.
run_result vldupe_with_input(const std::string& input, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{"sh", "-c", "printf '%s' \"$0\" | \"$@\"", input, vldupe_program()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

std::vector<std::string> prompts(const std::string& out)
{
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("PROMPT,", 0) == 0) found.push_back(line);
    return found;
}

bool same_bytes(const std::string& a, const std::string& b) { return run({"cmp", a, b}).status == 0; }

std::uint32_t io_block_size(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::uint32_t>(st.st_blksize);
}

constexpr std::uint64_t kImageSize = 3u << 20;

struct bad_block_case {
    const char* name;
    std::vector<std::string> options;
    std::string answer;
    int status;            // 0: the copy completes with the bad block zeroed
    bool prompted;
    const char* error;     // the ERROR text with %llu for the offset, when it fails
    int code;
};

void PrintTo(const bad_block_case& c, std::ostream* os) { *os << c.name; }

class VLDupeBadBlocks : public ::testing::TestWithParam<bad_block_case> {};

TEST_P(VLDupeBadBlocks, PromptAndAnswer)
{
    const bad_block_case& c = GetParam();
    scratch_dir dir;
    std::string image = hfs_test::make_random_image(dir, "source.img", kImageSize);
    std::string why;
    auto device = FaultyDevice::start(image, why);
    if (!device) GTEST_SKIP() << why;
    // One source block, inside the second chunk, that never reads.
    const std::uint32_t block = io_block_size(device->disk_path());
    const std::uint64_t bad = (1u << 20) + 5 * std::uint64_t{block};
    ASSERT_TRUE(device->command("fail " + std::to_string(bad) + " " + std::to_string(block)));

    std::string copy = dir.file("copy.img");
    std::vector<std::string> arguments = c.options;
    arguments.push_back(device->disk_path());
    arguments.push_back(copy);
    run_result r = vldupe_with_input(c.answer, arguments);

    std::vector<std::string> expected_prompts;
    if (c.prompted) expected_prompts.push_back("PROMPT,BADBLK," + std::to_string(bad));
    EXPECT_EQ(prompts(r.out), expected_prompts);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
        EXPECT_EQ(r.err, "");
        // The expected copy: the source with the bad block as zeros.
        std::string expected = dir.file("expected.img");
        ASSERT_EQ(run({"cp", image, expected}).status, 0);
        hfs_test::write_bytes(expected, bad, std::vector<std::uint8_t>(block, 0));
        EXPECT_TRUE(same_bytes(expected, copy));
    } else {
        char text[256];
        std::snprintf(text, sizeof text, c.error, static_cast<unsigned long long>(bad));
        EXPECT_EQ(r.err, "ERROR," + std::to_string(c.code) + "," + text + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, VLDupeBadBlocks,
    ::testing::Values(
        bad_block_case{"skip_all", {"-y"}, "", 0, true, nullptr, 0},
        bad_block_case{"skip_all_verified", {"-y", "-v"}, "", 0, true, nullptr, 0},
        bad_block_case{"answer_upper_y", {"-i"}, "Y", 0, true, nullptr, 0},
        // Whatever else waits on the input after the answer is discarded.
        bad_block_case{"answer_y_with_more", {"-i"}, "yes\n", 0, true, nullptr, 0},
        bad_block_case{"answer_n", {"-i"}, "n", 5, true, "A source read error occurred at offset %llu.", 0x2000005},
        bad_block_case{"end_of_input", {"-i"}, "", 5, true, "A source read error occurred at offset %llu.", 0x2000005},
        bad_block_case{"not_interactive", {}, "y", 5, false,
                       "A secondary source read error occurred at offset %llu.", 0x2000000 | EIO}),
    [](const auto& info) { return std::string(info.param.name); });

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The source loses its end while the copy runs: what is missing is an
// error, not a warning after which the run ends as a success.
TEST(VLDupeShortSource, EndBeforeTheTotalIsAnError)
{
    scratch_dir dir;
    std::string image = hfs_test::make_random_image(dir, "source.img", kImageSize);
    std::string why;
    auto device = FaultyDevice::start(image, why);
    if (!device) GTEST_SKIP() << why;
    // The first read of the source waits until it is released.
    ASSERT_TRUE(device->command("slow 0 4096 600000"));

    std::string copy = dir.file("copy.img");
    std::string out = dir.file("out.txt"), err = dir.file("err.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = vldupe_program();
    std::string source = device->disk_path();
    char* argv[] = {program.data(), source.data(), copy.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Once a read has arrived, the tool has taken the source's size.
    for (int i = 0; i < 3000 && device->counter("reads") == 0; ++i) ::usleep(10000);
    const bool arrived = device->counter("reads") > 0;
    ASSERT_EQ(::truncate(image.c_str(), 1u << 20), 0);
    ASSERT_TRUE(device->command("release"));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(arrived) << "the tool never read its source";

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(err), "ERROR," + std::to_string(0x2000000 | EIO) +
                              ",The source end was encountered with 2097152 bytes remaining to copy.\n");
}

// A source file whose preferred I/O block is larger than the 1 MiB chunk
// (tmpfs with huge pages answers 2 MiB) is read a block at a time.
TEST(VLDupeLargeBlocks, SourceBlockAboveOneMebibyteIsCopied)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    scratch_dir dir;
    std::string folder = dir.file("huge");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "huge=always,size=32m") != 0)
        GTEST_SKIP() << "tmpfs with huge pages refused: " << std::strerror(errno);
    const std::uint64_t size = (5u << 20) + 3 * 4096 + 100;
    std::string source = hfs_test::make_random_image(dir, "huge/source.img", size);
    const std::uint32_t block = io_block_size(source);
    std::string copy = dir.file("copy.img");
    run_result r;
    if (block > (1u << 20)) r = vldupe_with_input("", {"-v", source, copy});
    const bool same = block > (1u << 20) && same_bytes(source, copy);
    ::umount2(folder.c_str(), MNT_DETACH);
    if (block <= (1u << 20)) GTEST_SKIP() << "this kernel's tmpfs answers an I/O block of " << block << " bytes";
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same);
    EXPECT_NE(r.out.find("PROGRESS," + std::to_string(block) + "," + std::to_string(block) + ","), std::string::npos)
        << "one block per piece: " << r.out;
}

// --- loop devices ---------------------------------------------------------------------------


#define REQUIRE_LOOP(loop, image)                                                \
    std::string loop##_why;                                                      \
    auto loop = velmora_test::loop_device::attach(image, loop##_why);            \
    if (!loop) GTEST_SKIP() << "no loop device: " << loop##_why

// The faulty disk is a fixed-size file; a loop device on it makes it the
// block device a destination drive is, with the disk's faults: writes that
// fail (retried once, then fatal), and reads that give back other bytes
// than were written (the copy lands as written; only a verified run
// notices, and fails).
TEST(VLDupeFaultyDestination, WriteAndReadBackFaults)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    const std::string write_error =
        "ERROR," + std::to_string(0x4000000 | EIO) + ",A destination write error occurred at offset 2097152.\n";
    // The corrupt bytes lie in the third chunk, the piece at 2 MiB.
    const std::string corrupt = "corrupt " + std::to_string((2u << 20) + 8192) + " 512";
    const std::string verify_error =
        "ERROR," + std::to_string(0x4000016) + ",Destination verification failed at offset 2097152.\n";
    struct fault_case {
        const char* name;
        std::string faults;
        std::vector<std::string> options;
        int status;
        std::string err;
        bool landed;         // the target holds the source afterwards
        bool counted_fault;  // the disk counted a failed request
    } cases[] = {
        {"write_heals_on_retry", "failwrite 2097152 4096 1", {}, 0, "", true, true},
        {"write_keeps_failing", "failwrite 2097152 4096 -1", {}, 5, write_error, false, true},
        {"reads_back_differently_unverified", corrupt, {}, 0, "", true, false},
        {"reads_back_differently_verified", corrupt, {"-v"}, 0x16, verify_error, true, false},
        {"reads_back_differently_both_verifications", corrupt, {"-v", "-v"}, 0x16, verify_error, true, false},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string source = hfs_test::make_random_image(dir, "source.img", kImageSize);
        std::string target = hfs_test::make_random_image(dir, "target.img", kImageSize);
        std::string why;
        auto device = FaultyDevice::start(target, why);
        if (!device) GTEST_SKIP() << why;
        run_result r;
        {
            REQUIRE_LOOP(loop, device->disk_path());
            ASSERT_TRUE(device->command(c.faults));
            std::vector<std::string> arguments = c.options;
            arguments.push_back(source);
            arguments.push_back(loop->device());
            r = vldupe_with_input("", arguments);
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_EQ(r.out.find("PROGRESS,1048576,3145728,"), std::string::npos) << "no progress past the fault";
        }
        if (c.landed) {
            EXPECT_TRUE(same_bytes(source, target));
        }
        if (c.counted_fault) {
            EXPECT_GE(device->counter("failed"), 1u) << "the write error did happen";
        }
    }
}

TEST(VLDupeLoopDevice, FileOntoLargerDeviceZeroesItsEnd)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    scratch_dir dir;
    std::string source = hfs_test::make_random_image(dir, "source.img", 2u << 20);
    std::string target = hfs_test::make_random_image(dir, "target.img", 4u << 20);
    REQUIRE_LOOP(loop, target);
    run_result r = vldupe_with_input("", {"-v", source, loop->device()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The source at the start, compared through the device.
    EXPECT_EQ(run({"cmp", "-n", std::to_string(2u << 20), source, loop->device()}).status, 0);
    // The last 64 device blocks are zeros; before them the old bytes stay.
    run_result size = run({"blockdev", "--getss", loop->device()});
    const std::uint64_t sector = std::stoull(size.out);
    const std::uint64_t zeroed = 64 * sector;
    EXPECT_EQ(run({"cmp", "-n", std::to_string(zeroed), "-i", std::to_string((4u << 20) - zeroed) + ":0",
                   loop->device(), "/dev/zero"})
                  .status,
              0);
    std::vector<std::uint8_t> before = hfs_test::read_bytes(target, (4u << 20) - zeroed - sector, sector);
    EXPECT_NE(before, std::vector<std::uint8_t>(sector, 0)) << "only the last 64 blocks are cleared";
}

TEST(VLDupeLoopDevice, HFSCopyGetsItsHeadersRewritten)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    scratch_dir dir;
    newfs_hfs::format_options options;
    std::string source = hfs_test::make_hfs_image(dir, "source.img", 8u << 20, options);
    ASSERT_FALSE(source.empty());
    std::string target = hfs_test::make_random_image(dir, "target.img", 12u << 20);
    {
        REQUIRE_LOOP(loop, target);
        run_result r = vldupe_with_input("", {source, loop->device()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    auto info = hfs_test::checker_info(target);
    EXPECT_EQ(info["lastMountedVersion"], "Vlmr");
    // The alternate header 1024 bytes before the end of the larger device.
    std::vector<std::uint8_t> alternate = hfs_test::read_bytes(target, (12u << 20) - 1024, 2);
    EXPECT_EQ(alternate, (std::vector<std::uint8_t>{'H', '+'}));
    EXPECT_EQ(run({hfs_test::hfsplus_check(), "same-used", source, target}).status, 0);
}

TEST(VLDupeLoopDevice, DeviceToImageWithBothVerifications)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    scratch_dir dir;
    std::string image = hfs_test::make_random_image(dir, "disk.img", (2u << 20) + 512 * 7);
    REQUIRE_LOOP(loop, image);
    std::string copy = dir.file("copy.img");
    run_result r = vldupe_with_input("", {"-v", "-v", loop->device(), copy});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(image, copy));
    EXPECT_NE(r.out.find("VPROGRESS,"), std::string::npos);
}

TEST(VLDupeLoopDevice, RefusesAWritablyMountedDrive)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
    scratch_dir dir;
    std::string image = dir.file("fs.img");
    ASSERT_EQ(run({"truncate", "-s", "8M", image}).status, 0);
    run_result mkfs = run({"mkfs.ext4", "-q", "-F", image});
    if (mkfs.status != 0) GTEST_SKIP() << "mkfs.ext4 failed: " << mkfs.err;
    REQUIRE_LOOP(loop, image);
    std::string folder = dir.file("mnt");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    if (::mount(loop->device().c_str(), folder.c_str(), "ext4", 0, nullptr) != 0)
        GTEST_SKIP() << "mount refused: " << std::strerror(errno);
    std::string other = hfs_test::make_random_image(dir, "other.img", 8u << 20);
    std::string other_why;
    auto other_loop = velmora_test::loop_device::attach(other, other_why);
    run_result as_source = vldupe_with_input("", {loop->device(), dir.file("copy.img")});
    run_result as_destination;
    if (other_loop)
        as_destination = vldupe_with_input("", {other_loop->device(), loop->device()});
    // Read-only, the same file system is a source like any other.
    ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
    run_result read_only = vldupe_with_input("", {loop->device(), dir.file("copy2.img")});
    ::umount2(folder.c_str(), MNT_DETACH);

    EXPECT_EQ(as_source.status, 0x10);
    EXPECT_EQ(as_source.err, "ERROR," + std::to_string(0x2000010) + ",The source drive is mounted.\n");
    if (other_loop) {
        EXPECT_EQ(as_destination.status, 0x10);
        EXPECT_EQ(as_destination.err,
                  "ERROR," + std::to_string(0x4000010) + ",The destination drive is mounted.\n");
    }
    EXPECT_EQ(read_only.status, 0) << read_only.err;
    EXPECT_TRUE(same_bytes(image, dir.file("copy2.img")));
}

TEST(VLDupeLoopDevice, RefusesTheSourceDeviceUnderAnotherName)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    scratch_dir dir;
    std::string image = hfs_test::make_random_image(dir, "disk.img", 2u << 20);
    std::string before = run({"sha256sum", image}).out.substr(0, 64);
    REQUIRE_LOOP(loop, image);
    std::string alias = dir.file("alias");
    ASSERT_EQ(::symlink(loop->device().c_str(), alias.c_str()), 0);
    run_result r = vldupe_with_input("", {loop->device(), alias});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR,1,The source and the destination are the same drive.\n");
    EXPECT_EQ(run({"sha256sum", image}).out.substr(0, 64), before);
}

TEST(VLDupeLoopDevice, RefusesASmallerDestination)
{
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    scratch_dir dir;
    std::string source = hfs_test::make_random_image(dir, "source.img", 4u << 20);
    std::string target = hfs_test::make_random_image(dir, "target.img", 2u << 20);
    std::string before = run({"sha256sum", target}).out.substr(0, 64);
    REQUIRE_LOOP(loop, target);
    run_result r = vldupe_with_input("", {source, loop->device()});
    EXPECT_EQ(r.status, 27);
    EXPECT_EQ(r.err, "ERROR,27,The destination drive is smaller than the source drive.\n");
    EXPECT_EQ(run({"sha256sum", target}).out.substr(0, 64), before);
}

// The next source read is in flight while a piece is written: the copy is
// still the source with exactly the unreadable blocks zeroed, the prompts
// name exactly those blocks, and the source sees exactly the reads of a
// copy that reads one piece at a time (each piece once, a failed piece
// block by block, besides the reads of the file-system probe).
TEST(VLDupeReadAhead, CopyAndReadsMatchOnePieceAtATime)
{
    struct fault {
        std::uint64_t block;  // in source blocks
        int count;            // failing reads, -1: always
    };
    struct read_ahead_case {
        const char* name;
        std::vector<fault> faults;
    } cases[] = {
        {"healthy", {}},
        {"bad block in the first piece", {{7, -1}}},
        {"bad block in the last piece", {{767, -1}}},
        {"piece fails once, its blocks read", {{300, 1}}},
        {"bad blocks in two pieces", {{10, -1}, {600, -1}}},
    };
    std::uint64_t probe_reads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string image = hfs_test::make_random_image(dir, "source.img", kImageSize);
        std::string why;
        auto device = FaultyDevice::start(image, why);
        if (!device) GTEST_SKIP() << why;
        const std::uint64_t block = io_block_size(device->disk_path());
        const std::uint64_t piece = (1u << 20) - (1u << 20) % block;
        std::string expected = dir.file("expected.img");
        ASSERT_EQ(run({"cp", image, expected}).status, 0);
        std::vector<std::string> expected_prompts;
        std::set<std::uint64_t> failed_pieces;
        for (const fault& f : c.faults) {
            const std::uint64_t at = f.block * block;
            ASSERT_TRUE(device->command("fail " + std::to_string(at) + " " + std::to_string(block) +
                                        (f.count > 0 ? " " + std::to_string(f.count) : "")));
            failed_pieces.insert(at / piece);
            if (f.count < 0) {
                expected_prompts.push_back("PROMPT,BADBLK," + std::to_string(at));
                hfs_test::write_bytes(expected, at, std::vector<std::uint8_t>(block, 0));
            }
        }
        const std::uint64_t reads_before = device->counter("reads");
        std::string copy = dir.file("copy.img");
        run_result r = vldupe_with_input("", {"-y", device->disk_path(), copy});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(prompts(r.out), expected_prompts);
        EXPECT_TRUE(same_bytes(expected, copy));
        // The reads beside the pieces (the probe for an HFS+ volume) are
        // those of the healthy copy, the first case.
        const std::uint64_t pieces = (kImageSize + piece - 1) / piece;
        const std::uint64_t reads = device->counter("reads") - reads_before;
        if (failed_pieces.empty()) {
            ASSERT_GE(reads, pieces);
            probe_reads = reads - pieces;
        }
        EXPECT_EQ(reads, pieces + probe_reads + failed_pieces.size() * (piece / block));
    }
}

}  // namespace
