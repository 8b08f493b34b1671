// vlscan on the faulty_device FUSE disk: blocks that fail, fail once, are
// spared, the bad-block limit, and a scan stopped while a read hangs.
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/loop_device.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kBlocks = 1000;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class VlscanFaulty : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/vlscan_faulty.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        image_ = dir_ + "/image";
        ASSERT_EQ(std::system(("dd if=/dev/urandom of=" + image_ + " bs=512 count=" + std::to_string(kBlocks) +
                               " status=none && cp " + image_ + " " + dir_ + "/original")
                                  .c_str()),
                  0);
        std::string why;
        dev_ = FaultyDevice::start(image_, why);
        if (!dev_) GTEST_SKIP() << why;
    }
    void TearDown() override {
        dev_.reset();
        std::system(("rm -rf " + dir_).c_str());
    }
    // Runs vlscan (behind `prefix`, e.g. a timeout) on the FUSE disk, or on
    // `device`.
    std::vector<std::string> run(const std::string& options, int& status, const std::string& prefix = "",
                                 const std::string& device = "") {
        std::string cmd = prefix + std::string(VLSCAN_PATH) + " " + options + " " +
                          (device.empty() ? dev_->disk_path() : device) + " >" + dir_ + "/out 2>" + dir_ + "/err";
        int raw = std::system(cmd.c_str());
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::vector<std::string> lines;
        std::istringstream in(slurp(dir_ + "/out"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    static std::vector<std::string> findings(const std::vector<std::string>& out) {
        std::vector<std::string> f;
        for (const auto& l : out) {
            if (l.rfind("PROGRESS,BAD", 0) == 0 || l.rfind("PROGRESS,WARN", 0) == 0 ||
                l.rfind("PROGRESS,SPARED", 0) == 0 || l.rfind("PROGRESS,FIN", 0) == 0)
                f.push_back(l);
        }
        return f;
    }
    std::string dir_, image_;
    std::unique_ptr<FaultyDevice> dev_;
};

// A read fault of the faulty device: reads overlapping [offset, offset +
// length) fail `count` times (-1: always); a read takes one use of the first
// range it overlaps.
struct model_fault {
    std::uint64_t offset, length;
    long long count;
};

// What a full scan without options prints on a device of kBlocks blocks of
// 512 bytes read in chunks of `chunk_blocks` blocks, by the rules of the
// scan: whole chunks; a failed chunk read block by block to its end; a
// failed block read once more and reported BAD or WARN. `reads` counts the
// reads made.
std::vector<std::string> model_scan(std::vector<model_fault> faults, std::uint64_t& reads,
                                    std::uint64_t chunk_blocks = 256) {
    constexpr std::uint64_t B = 512, N = kBlocks;
    const std::uint64_t chunk = chunk_blocks * B;
    auto fails = [&](std::uint64_t offset, std::uint64_t length) {
        ++reads;
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (offset >= it->offset + it->length || it->offset >= offset + length) continue;
            if (it->count > 0 && --it->count == 0) faults.erase(it);
            return true;
        }
        return false;
    };
    std::vector<std::string> out{"PROGRESS,INFO,512," + std::to_string(N)};
    std::uint64_t next = 0, bad = 0, size = chunk, window = 0;
    reads = 0;
    while (next < N) {
        const std::uint64_t length = std::min(size, (N - next) * B);
        const std::uint64_t offset = next * B;
        if (!fails(offset, length)) {
            next += length / B;
            out.push_back("PROGRESS," + std::to_string(next) + "," + std::to_string(length / B) + "," +
                          std::to_string(offset));
            if (window > 0) {
                window = window > length ? window - length : 0;
                if (window == 0) size = chunk;
            }
            continue;
        }
        if (window == 0) window = length;
        if (length > B) {
            size = B;
            continue;
        }
        const bool again = fails(offset, B);
        out.push_back(std::string(again ? "PROGRESS,BAD," : "PROGRESS,WARN,") + std::to_string(next) + "," +
                      std::to_string(offset));
        bad += again ? 1 : 0;
        ++next;
        window = window > B ? window - B : 0;
        if (window == 0) size = chunk;
    }
    out.push_back("PROGRESS,FIN," + std::to_string(N) + "," + std::to_string(bad) + ",0");
    return out;
}

// The chunks after the one being read are already in flight: every record
// is still the one a scan that reads one chunk at a time prints, in its
// order, and the device sees exactly the reads of such a scan.
TEST_F(VlscanFaulty, RecordsAndReadsMatchAScanOfOneChunkAtATime) {
    struct model_case {
        const char* name;
        const char* commands;
        std::vector<model_fault> faults;
    } cases[] = {
        {"healthy", "", {}},
        // Block 700 lies in the third chunk, read while the fourth is in flight.
        {"bad block in the middle", "fail 358400 512", {{358400, 512, -1}}},
        {"fails twice then reads", "fail 153600 512 2", {{153600, 512, 2}}},
        // The chunk fails, its blocks all read: one record per block.
        {"chunk fails once", "fail 153600 512 1", {{153600, 512, 1}}},
        {"bad blocks in neighbouring chunks", "fail 256000 512\nfail 266240 512",
         {{256000, 512, -1}, {266240, 512, -1}}},
        {"bad range across a chunk boundary", "fail 261632 1024", {{261632, 1024, -1}}},
        // Block 990 lies in the last chunk, of 232 blocks.
        {"bad block in the last, shorter chunk", "fail 506880 512", {{506880, 512, -1}}},
        {"first and last block", "fail 0 512\nfail 511488 512", {{0, 512, -1}, {511488, 512, -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dev_->command("clear\nremap off"));
        if (*c.commands) {
            ASSERT_TRUE(dev_->command(c.commands));
        }
        const std::uint64_t reads_before = dev_->counter("reads");
        int status = 0;
        auto out = run("", status);
        std::uint64_t reads = 0;
        EXPECT_EQ(out, model_scan(c.faults, reads));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(slurp(dir_ + "/err"), "");
        EXPECT_EQ(dev_->counter("reads") - reads_before, reads);
    }
}

// A chunk read that hangs past its 10-second time-out while the next ones
// are in flight counts as failed: its blocks are read one by one and the
// scan goes on; the time-out counts from when the scan waits for it.
TEST_F(VlscanFaulty, HangingChunkTimesOutAndIsReadBlockByBlock) {
    ASSERT_TRUE(dev_->command("slow 358400 512 10500 1"));
    int status = 0;
    auto out = run("", status);
    std::uint64_t reads = 0;
    EXPECT_EQ(out, model_scan({{358400, 512, 1}}, reads));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slurp(dir_ + "/err"), "");
}

// A device that takes only 8 KiB requests (a loop device over the faulty
// disk) is read in chunks of 16 blocks, with the whole device in flight at
// once. A block in the middle of those requests that fails, fails twice or
// hangs past its 10-second time-out still gets its own time-out, its
// chunk is read again block by block, and its record names its own block
// and offset. (The loop device may hand the disk one request in pieces, so
// the disk's read count is no measure here.)
TEST_F(VlscanFaulty, SmallRequestsInFlightKeepEveryBlocksOutcome) {
    std::string why;
    auto loop = velmora_test::loop_device::attach(dev_->disk_path(), why, {.read_only = true});
    if (!loop) GTEST_SKIP() << why;
    if (!loop->set_transfer_limit(8)) GTEST_SKIP() << "the kernel refused an 8 KiB request limit";
    struct small_case {
        const char* name;
        const char* commands;
        std::vector<model_fault> faults;
    } cases[] = {
        // Block 500, in the 32nd of 63 chunks.
        {"bad block", "fail 256000 512", {{256000, 512, -1}}},
        {"fails twice then reads", "fail 256000 512 2", {{256000, 512, 2}}},
        {"bad blocks in neighbouring chunks", "fail 257536 512\nfail 262144 512",
         {{257536, 512, -1}, {262144, 512, -1}}},
        // Hangs for 10.5 s once: the chunk times out, and its blocks read.
        {"hangs past the time-out", "slow 256000 512 10500 1", {{256000, 512, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dev_->command("clear\nremap off"));
        ASSERT_TRUE(dev_->command(c.commands));
        int status = 0;
        auto out = run("", status, "", loop->device());
        std::uint64_t reads = 0;
        EXPECT_EQ(out, model_scan(c.faults, reads, 16));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(slurp(dir_ + "/err"), "");
    }
}

struct fault_case {
    const char* name;
    const char* commands;
    const char* options;
    int status;
    std::vector<std::string> findings;
    const char* stderr_text;
};

TEST_F(VlscanFaulty, FindingsMatchInjectedFaults) {
    // Block 300 is bytes 153600..154111; block 700 is 358400.
    const fault_case cases[] = {
        {"bad", "fail 153600 512", "", 0, {"PROGRESS,BAD,300,153600", "PROGRESS,FIN,1000,1,0"}, ""},
        {"fails twice then reads", "fail 153600 512 2", "", 0,
         {"PROGRESS,WARN,300,153600", "PROGRESS,FIN,1000,0,0"}, ""},
        {"two bad", "fail 153600 512\nfail 358400 512", "", 0,
         {"PROGRESS,BAD,300,153600", "PROGRESS,BAD,700,358400", "PROGRESS,FIN,1000,2,0"}, ""},
        {"limit of one", "fail 153600 512\nfail 358400 512", "-t 1", 0,
         {"PROGRESS,BAD,300,153600", "PROGRESS,FIN,301,1,0"}, ""},
        {"spared by the rewrite", "remap on\nfail 153600 512", "-s", 0,
         {"PROGRESS,SPARED,300,153600", "PROGRESS,FIN,1000,0,1"}, ""},
        {"spare that does not hold", "fail 153600 512", "-s", 255, {"PROGRESS,BAD,300,153600", "PROGRESS,FIN,300,1,0"},
         "ERROR,5,Attempt to recover damaged area 300 (512 bytes) failed.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dev_->command("clear\nremap off"));
        ASSERT_EQ(std::system(("cp " + dir_ + "/original " + image_).c_str()), 0);
        ASSERT_TRUE(dev_->command(c.commands));
        int status = 0;
        auto out = run(c.options, status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(findings(out), c.findings);
        EXPECT_EQ(slurp(dir_ + "/err"), c.stderr_text);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), "PROGRESS,INFO,512,1000");
    }
}

// Write-verify on a drive whose writes fail or whose reads give back other
// bytes: the block is reported with its error number, the scan goes on, and
// a block whose writes never land keeps its data.
TEST_F(VlscanFaulty, WriteVerifyReportsBlocksThatDoNotTakeThePattern) {
    struct verify_case {
        const char* name;
        const char* commands;
        std::vector<std::string> findings;
        bool image_unchanged;
    } cases[] = {
        // The pattern write fails once; the data is put back.
        {"pattern write fails", "failwrite 153600 512 1", {"PROGRESS,WARN,300,153600,5", "PROGRESS,FIN,1000,0,0"}, true},
        // Every write of the block fails, the restoring one too.
        {"writes always fail", "failwrite 153600 512", {"PROGRESS,WARN,300,153600,5", "PROGRESS,FIN,1000,0,0"}, true},
        // The pattern reads back as other bytes (no error number: 22).
        {"read back differs", "corrupt 153600 512 2", {"PROGRESS,WARN,300,153600,22", "PROGRESS,FIN,1000,0,0"},
         false},
        {"healthy", "", {"PROGRESS,FIN,1000,0,0"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dev_->command("clear\nremap off"));
        ASSERT_EQ(std::system(("cp " + dir_ + "/original " + image_).c_str()), 0);
        if (*c.commands) {
            ASSERT_TRUE(dev_->command(c.commands));
        }
        int status = 0;
        auto out = run("-e", status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(findings(out), c.findings);
        EXPECT_EQ(slurp(dir_ + "/err"), "");
        if (c.image_unchanged) {
            EXPECT_EQ(std::system(("cmp -s " + image_ + " " + dir_ + "/original").c_str()), 0);
        }
    }
}

TEST_F(VlscanFaulty, SparedUnreadableBlockIsZeroedAndNothingElseChanges) {
    ASSERT_TRUE(dev_->command("remap on\nfail 153600 512"));
    int status = 0;
    auto out = run("-s", status);
    ASSERT_EQ(status, 0);
    // Oracle: the original image with block 300 zeroed by dd.
    ASSERT_EQ(std::system(("cp " + dir_ + "/original " + dir_ + "/expected && dd if=/dev/zero of=" + dir_ +
                           "/expected bs=512 seek=300 count=1 conv=notrunc status=none")
                              .c_str()),
              0);
    EXPECT_EQ(std::system(("cmp -s " + image_ + " " + dir_ + "/expected").c_str()), 0);
}

TEST_F(VlscanFaulty, ReadableBlockThatFailedIsSparedWithItsOwnData) {
    ASSERT_TRUE(dev_->command("fail 153600 512 2"));
    int status = 0;
    auto out = run("-s", status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(findings(out), (std::vector<std::string>{"PROGRESS,SPARED,300,153600", "PROGRESS,FIN,1000,0,1"}));
    EXPECT_EQ(std::system(("cmp -s " + image_ + " " + dir_ + "/original").c_str()), 0);
    EXPECT_GE(dev_->counter("writes"), 1u);
}

TEST_F(VlscanFaulty, StopDuringHangingReadEndsWithFin) {
    // The read of the chunk holding block 600 hangs for 3 s; SIGINT comes at 1 s.
    ASSERT_TRUE(dev_->command("slow 307200 512 3000"));
    int status = 0;
    auto out = run("", status, "timeout --preserve-status -s INT 1 ");
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(out.empty());
    const std::string& last = out.back();
    ASSERT_EQ(last.rfind("PROGRESS,FIN,", 0), 0u) << last;
    unsigned long long scanned = std::stoull(last.substr(13));
    EXPECT_LT(scanned, 1000u);
    EXPECT_EQ(scanned % 256, 0u);  // whole chunks before the hanging one
}

}  // namespace
