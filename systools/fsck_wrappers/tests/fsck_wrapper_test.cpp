// The checkers on image files made and damaged by the file systems' own
// tools: the verdict and the messages, and what a verify or repair leaves.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/plist.h"
#include "systools/fsck_wrappers/fsck_wrapper.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

struct Result {
    int status = -1;
    std::vector<ns::Dict> messages;
};

int shell(const std::string& command)
{
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result runChecker(const std::string& program, const std::vector<std::string>& args)
{
    std::string command = program;
    for (const auto& a : args) command += " '" + a + "'";
    Result r;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        const int status = ::pclose(pipe);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string end = "</plist>";
    for (std::size_t start = 0, at; (at = out.find(end, start)) != std::string::npos; start = at + end.size()) {
        const ns::Value v = ns::propertyListFromData(std::string_view(out).substr(start, at + end.size() - start));
        if (const ns::Dict* d = v.dictPtr()) r.messages.push_back(*d);
    }
    return r;
}

std::string patch(const std::string& image, std::size_t offset, const std::string& bytes)
{
    std::FILE* f = std::fopen(image.c_str(), "r+b");
    if (!f) return "cannot open";
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return "";
}

struct Case {
    const char* name;
    const char* program;
    const char* make;                          // shell command with %s for the image
    std::function<std::string(const std::string&)> damage; // null: a clean volume
    bool repair;
    int status;
    const char* last;   // type of the last message
    bool changes;       // the image's bytes change
};

std::string replace(std::string text, const std::string& mark, const std::string& with)
{
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
        text.replace(at, mark.size(), with);
    return text;
}

// FAT: the second copy of the table differs from the first.
std::string fatsDiffer(const std::string& image)
{
    // 4 MiB mkfs.fat: 1 reserved sector, 6 sectors a FAT.
    return patch(image, (1 + 6) * 512 + 8, "\x34\x12");
}

// exFAT: the boot region's checksum sector is overwritten.
std::string exfatChecksum(const std::string& image)
{
    return patch(image, 11 * 512, std::string(16, '\xde'));
}

// APFS: the container superblock's object is scribbled.
std::string apfsSuperblock(const std::string& image)
{
    return patch(image, 64, std::string(64, '\x5a'));
}

TEST(FsckWrappers, TheVerdictIsTheLinuxToolsVerifyAfterAnyRepair)
{
    const char* fat = "truncate -s 4M '%s' && mkfs.fat '%s'";
    const char* exfat = "truncate -s 8M '%s' && mkfs.exfat '%s'";
    const char* apfs = "truncate -s 128M '%s' && mkapfs '%s'";
    const std::vector<Case> cases = {
        {"fat clean", FSCK_MSDOS_PROGRAM, fat, nullptr, false, 0, "SUCCESS", false},
        {"fat damaged verify", FSCK_MSDOS_PROGRAM, fat, fatsDiffer, false, 8, "FAIL", false},
        {"fat damaged repair", FSCK_MSDOS_PROGRAM, fat, fatsDiffer, true, 0, "SUCCESS", true},
        {"exfat clean", FSCK_EXFAT_PROGRAM, exfat, nullptr, false, 0, "SUCCESS", false},
        {"exfat damaged verify", FSCK_EXFAT_PROGRAM, exfat, exfatChecksum, false, 8, "FAIL", false},
        {"exfat damaged repair", FSCK_EXFAT_PROGRAM, exfat, exfatChecksum, true, 0, "SUCCESS", true},
        {"apfs clean", FSCK_APFS_PROGRAM, apfs, nullptr, false, 0, "SUCCESS", false},
        {"apfs damaged verify", FSCK_APFS_PROGRAM, apfs, apfsSuperblock, false, 8, "FAIL", false},
        // Repair is not possible: never a success, and nothing is touched.
        {"apfs repair refused", FSCK_APFS_PROGRAM, apfs, nullptr, true, 8, "FAIL", false},
    };
    velmora_test::ScratchDir dir("fsckwrap");
    for (const auto& c : cases) {
        const std::string image = dir.file(std::string(c.name) + ".img");
        if (shell(replace(c.make, "%s", image)) != 0) GTEST_SKIP() << "cannot make " << c.name;
        if (c.damage) { ASSERT_EQ(c.damage(image), "") << c.name; }
        const std::string before = image + ".before";
        ASSERT_EQ(shell("cp --sparse=always '" + image + "' '" + before + "'"), 0);
        const Result r = runChecker(c.program, {c.repair ? "-y" : "-n", "-d", "-x", image});
        EXPECT_EQ(r.status, c.status) << c.name;
        ASSERT_GE(r.messages.size(), 2u) << c.name;
        EXPECT_EQ(r.messages.front().string("fsck_msg_type"), "VERIFY") << c.name;
        EXPECT_EQ(r.messages.back().string("fsck_msg_type"), c.last) << c.name;
        // Exactly one verdict.
        int verdicts = 0;
        for (const auto& m : r.messages) {
            const std::string type = m.string("fsck_msg_type").value_or("");
            verdicts += type == "SUCCESS" || type == "FAIL";
        }
        EXPECT_EQ(verdicts, 1) << c.name;
        EXPECT_EQ(shell("cmp -s '" + image + "' '" + before + "'") != 0, c.changes) << c.name;
        // A repaired volume passes the tool's own verify afterwards.
        if (c.repair && c.status == 0) {
            const auto verify = fsck_verify_command(std::string(c.program).find("msdos") != std::string::npos
                                                        ? fsck_backend::msdos
                                                        : fsck_backend::exfat,
                                                    image);
            std::string command;
            for (const auto& a : verify) command += "'" + a + "' ";
            EXPECT_EQ(shell(command), 0) << c.name;
        }
    }
}

TEST(FsckWrappers, AWrongCommandLineIsAFailure)
{
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"-n"}, {"-k", "/x"}, {"a", "b"}}) {
        const Result r = runChecker(FSCK_EXFAT_PROGRAM, args);
        EXPECT_EQ(r.status, 8) << args.size();
        EXPECT_TRUE(r.messages.empty());
    }
}

} // namespace
