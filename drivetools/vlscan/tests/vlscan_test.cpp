// vlscan on image files: chunking, ranges, records and the command line.
#include "drivetools/vlscan/vlscan_scan.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct chunk_case {
    std::uint32_t block;
    std::uint64_t max_read;
    std::uint64_t expected;
};

TEST(VlscanChunk, WholeBlocksUpToOneMiB) {
    const chunk_case cases[] = {
        {512, 131072, 131072},       // 256 blocks
        {512, 4194304, 1048576},     // cut to 1 MiB
        {4096, 1000000, 999424},     // whole blocks only
        {3000, 1048576 + 5000, 1047000},
        {4096, 2048, 131072},        // largest read below one block
        {262144, 1000, 524288},      // 2 blocks of 256 KiB
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vlscan::chunk_size(c.block, c.max_read), c.expected) << c.block << " " << c.max_read;
    }
}

TEST(VlscanMinimal, ThreePlacesEndingAtLastBlock) {
    using seg = vlscan::segment;
    EXPECT_EQ(vlscan::minimal_segments(1000, 512, 0), (std::vector<seg>{{0, 6}, {503, 6}, {992, 8}}));
    // A first block moves the first segment; the last still ends at the end.
    auto s = vlscan::minimal_segments(100000, 512, 50000);
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s.front().start, 50000u);
    EXPECT_EQ(s.back().start + s.back().count, 100000u);
    std::uint64_t total = 0;
    for (auto& x : s) total += x.count;
    EXPECT_EQ(total, 2000u);
    // Tiny ranges still scan something and stay on the device.
    for (std::uint64_t n : {1, 30, 100, 174}) {
        auto t = vlscan::minimal_segments(n, 512, 0);
        ASSERT_FALSE(t.empty());
        for (auto& x : t) EXPECT_LE(x.start + x.count, n);
        EXPECT_GT(t.front().count, 0u);
    }
}

struct run_result {
    int status = -1;
    std::vector<std::string> out;
    std::string err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class VlscanRun : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/vlscan_test.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    std::string make_image(std::size_t blocks) {
        std::string path = dir_ + "/image";
        std::string cmd = "dd if=/dev/urandom of=" + path + " bs=512 count=" + std::to_string(blocks) + " status=none";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return path;
    }

    run_result run(const std::string& args) {
        std::string cmd = std::string(VLSCAN_PATH) + " " + args + " >" + dir_ + "/out 2>" + dir_ + "/err";
        run_result r;
        int raw = std::system(cmd.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        std::istringstream lines(slurp(dir_ + "/out"));
        for (std::string l; std::getline(lines, l);) r.out.push_back(l);
        r.err = slurp(dir_ + "/err");
        return r;
    }
    std::string dir_;
};

TEST_F(VlscanRun, CleanImageRecordsEveryChunk) {
    std::string image = make_image(1000);
    auto r = run(image);
    EXPECT_EQ(r.status, 0);
    // 128 KiB chunks (the default largest read) of 512-byte blocks.
    std::vector<std::string> expected = {"PROGRESS,INFO,512,1000", "PROGRESS,256,256,0", "PROGRESS,512,256,131072",
                                         "PROGRESS,768,256,262144", "PROGRESS,1000,232,393216",
                                         "PROGRESS,FIN,1000,0,0"};
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST_F(VlscanRun, FirstBlockAndMinimalRanges) {
    std::string image = make_image(1000);
    auto r = run("-b 900 " + image);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.back(), "PROGRESS,FIN,100,0,0");
    EXPECT_EQ(r.out[1], "PROGRESS,1000,100,460800");
    r = run("-m " + image);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.back(), "PROGRESS,FIN,20,0,0");
    // -m wins over -z and -r.
    r = run("-rzm " + image);
    EXPECT_EQ(r.out.back(), "PROGRESS,FIN,20,0,0");
    // A boot zone larger than the device scans all of it.
    r = run("-z " + image);
    EXPECT_EQ(r.out.back(), "PROGRESS,FIN,1000,0,0");
}

TEST_F(VlscanRun, WriteVerifyLeavesDataUnchanged) {
    std::string image = make_image(600);
    ASSERT_EQ(std::system(("cp " + image + " " + dir_ + "/copy").c_str()), 0);
    auto r = run("-e " + image);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.back(), "PROGRESS,FIN,600,0,0");
    for (auto& l : r.out) EXPECT_EQ(l.rfind("PROGRESS,WARN", 0), std::string::npos) << l;
    EXPECT_EQ(std::system(("cmp -s " + image + " " + dir_ + "/copy").c_str()), 0);
}

struct cli_case {
    const char* args;
    int status;
    const char* err;
};

TEST_F(VlscanRun, CommandLineErrors) {
    make_image(8);
    std::string missing = dir_ + "/missing";
    const cli_case cases[] = {
        {"-q IMAGE", 255, "Option 'q' is not recognized.\n"},
        {"-t", 255, "Option 't' requires an argument.\n"},
        {"", 22, "ERROR,22,Drive path not supplied.\n"},
        {"IMAGE IMAGE", 22, "ERROR,22,Drive path not supplied.\n"},
        {"MISSING", 2, "ERROR,2,Failed to open the drive.\n"},
        {"DIR", 22, "ERROR,22,Failed to open the drive.\n"},
    };
    for (const auto& c : cases) {
        std::string args = c.args;
        for (auto [key, value] : {std::pair<std::string, std::string>{"IMAGE", dir_ + "/image"},
                                  {"MISSING", missing}, {"DIR", dir_}}) {
            for (auto p = args.find(key); p != std::string::npos; p = args.find(key)) args.replace(p, key.size(), value);
        }
        auto r = run(args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_TRUE(r.out.empty()) << c.args;
    }
}

}  // namespace
