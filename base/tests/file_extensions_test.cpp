// Folder counts and sizes, volume names and limits, free names, folder
// equality and file digests.
#include "base/file_extensions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/command_output.h"
#include "base/tests/fs_test_support.h"
#include "base/text_log.h"
#include "platform/crypto/digest.h"

namespace {

using kt_test::command_output;
using kt_test::scratch_tree;
using kt_test::shell_quote;

std::uint64_t number_output(const std::string& command)
{
    int status = 0;
    const std::string out = command_output(command, &status);
    EXPECT_EQ(status, 0) << command;
    return std::stoull(out.empty() ? "0" : out);
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Collects the library's text messages while it lives.
class message_capture {
public:
    message_capture()
    {
        auto l = std::make_shared<capture_logger>();
        logger_ = l;
        KT::log::set_logger(l);
    }
    ~message_capture() { KT::log::remove_logger(); }
    std::vector<std::string> messages() const { return logger_->stream.str().empty() ? std::vector<std::string>{} : split(); }

private:
    struct capture_logger : KT::log::console_logger {
        capture_logger() : KT::log::console_logger(stream) {}
        std::ostringstream stream;
    };
    std::vector<std::string> split() const
    {
        std::vector<std::string> out;
        std::istringstream in(logger_->stream.str());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    std::shared_ptr<capture_logger> logger_;
};

TEST(ItemCount, CountsEntriesAsFindDoes)
{
    scratch_tree tree("count");
    tree.dir("d");
    tree.file("d/a");
    tree.file("d/.hidden");
    tree.dir("d/sub");
    tree.file("d/sub/deeper");
    tree.link("a", "d/link");
    tree.link("nowhere", "d/dangling");
    tree.fifo("d/pipe");
    tree.dir("empty");
    for (const char* dir : {"d", "d/sub", "empty"}) {
        SCOPED_TRACE(dir);
        const std::uint64_t expected =
            number_output("find " + shell_quote(tree.at(dir)) + " -mindepth 1 -maxdepth 1 | wc -l");
        EXPECT_EQ(NSFileManager::itemCountForDirectory(tree.at(dir)), expected);
    }
    EXPECT_EQ(NSFileManager::itemCountForDirectory(tree.at("missing")), 0u);
    EXPECT_EQ(NSFileManager::itemCountForDirectory(tree.at("d/a")), 0u);
}

TEST(DirectorySizes, LogicalAndPhysicalSumsOfTheFiles)
{
    scratch_tree tree("sizes");
    tree.dir("t");
    tree.dir("t/s");
    tree.file("t/one", std::string(1, 'x'));
    tree.file("t/s/big", std::string(70000, 'y'));
    tree.file("t/s/empty", "");
    // Directories add nothing of their own, so the oracle sums files only.
    const std::string root = shell_quote(tree.at("t"));
    const std::uint64_t logical =
        number_output("find " + root + " -type f -printf '%s\\n' | awk '{s+=$1} END {printf \"%d\", s}'");
    const std::uint64_t physical =
        number_output("find " + root + " -type f -printf '%b\\n' | awk '{s+=$1*512} END {printf \"%d\", s}'");
    EXPECT_EQ(NSFileManager::logicalSizeOfDirectory(tree.at("t")), logical);
    EXPECT_EQ(logical, 70001u);
    EXPECT_EQ(NSFileManager::physicalSizeOfDirectory(tree.at("t")), physical);
    EXPECT_EQ(NSFileManager::logicalSizeOfDirectory(tree.at("missing")), 0u);
}

TEST(LargeFiles, FourGigabytesLessOneIsNotLarge)
{
    struct Case {
        long bits;
        std::optional<std::uint64_t> maximum;
        bool large;
    };
    const Case cases[] = {
        {-1, std::nullopt, false},
        {0, std::nullopt, false},
        {31, 2147483647u, false},
        {32, 4294967295u, false},
        {33, 8589934591u, true},
        {64, 9223372036854775807u, true},
        {80, 9223372036854775807u, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(KT::detail::maximum_file_size(c.bits), c.maximum);
        EXPECT_EQ(KT::detail::supports_large_files(c.maximum), c.large);
    }
}

TEST(LargeFiles, TheTemporaryFolderAsGetconfSeesIt)
{
    scratch_tree tree("large");
    const std::uint64_t bits = number_output("getconf FILESIZEBITS " + shell_quote(tree.root()));
    EXPECT_EQ(NSFileManager::volumeSupportsLargeFiles(tree.root()), bits > 32);
    EXPECT_FALSE(NSFileManager::volumeSupportsLargeFiles(tree.at("missing/x")));
}

TEST(VolumeName, LabelElseTheMountPointsName)
{
    scratch_tree tree("volname");
    tree.dir("dev");
    const std::string device = tree.file("dev/sdz1", "");
    tree.file("dev/sdz2", "");
    tree.dir("by-label");
    // udev escapes a space in a label as \x20.
    tree.link("../dev/sdz1", "by-label/My\\x20Disk");
    const std::string labelled = tree.dir("mnt-labelled");
    tree.dir("mnt-labelled/inner");
    const std::string unlabelled = tree.dir("USB STICK");
    const std::string ram = tree.dir("ram");
    std::ofstream(tree.at("mountinfo"))
        << "1 0 8:1 / / rw - ext4 /dev/none rw\n"
        << "2 1 8:2 / " << labelled << " rw - ext4 " << device << " rw\n"
        // mountinfo writes a space in a path as \040.
        << "3 1 8:3 / " << tree.at("USB\\040STICK") << " rw - vfat "
        << tree.at("dev/sdz2") << " rw\n"
        << "4 1 0:40 / " << ram << " rw - tmpfs tmpfs rw\n";
    const std::string mountinfo = tree.at("mountinfo");
    const std::string labels = tree.at("by-label");
    struct Case {
        std::string path;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {labelled, "My Disk"},
        {labelled + "/inner", "My Disk"},
        {unlabelled, "USB STICK"},
        {ram, "ram"},
        {tree.root(), std::nullopt},  // on the unlabelled root volume
        {tree.at("missing"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(KT::detail::volume_name(c.path, mountinfo, labels), c.name);
    }
    EXPECT_EQ(KT::detail::volume_name(labelled, tree.at("no-mountinfo"), labels), std::nullopt);
}

TEST(UniqueNames, NumbersTheWholeLastElement)
{
    scratch_tree tree("unique");
    const std::string a = tree.at("a.txt");
    EXPECT_EQ(NSFileManager::makePathUnique(a), a);
    tree.file("a.txt");
    EXPECT_EQ(NSFileManager::makePathUnique(a), a + " 1");
    tree.file("a.txt 1");
    EXPECT_EQ(NSFileManager::makePathUnique(a), a + " 2");
    // A dangling link is something: writing through it would make its target.
    tree.link(tree.at("elsewhere"), "a.txt 2");
    EXPECT_EQ(NSFileManager::makePathUnique(a), a + " 3");
    tree.dir("folder");
    EXPECT_EQ(NSFileManager::makePathUnique(tree.at("folder")), tree.at("folder 1"));
    EXPECT_EQ(NSFileManager::makePathUnique(tree.at("folder") + "/"), tree.at("folder 1"));
}

TEST(UniqueNames, ConcurrentCreatorsNeverShareOrClobber)
{
    scratch_tree tree("uniqueconc");
    const std::string base = tree.file("Report.txt", "original");
    constexpr int kThreads = 8;
    constexpr int kEach = 6;
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::string> errors;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string created;
                std::error_code ec;
                const int fd = KT::create_unique_file(base, 0644, created, ec);
                const std::string token = std::to_string(t) + ":" + std::to_string(i);
                std::lock_guard lock(mutex);
                if (fd < 0) {
                    errors.push_back(ec.message());
                    continue;
                }
                if (::write(fd, token.data(), token.size()) != static_cast<ssize_t>(token.size()))
                    errors.push_back("short write");
                ::close(fd);
                names.push_back(created + "\n" + token);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> paths;
    for (const auto& entry : names) {
        const std::string path = entry.substr(0, entry.find('\n'));
        const std::string token = entry.substr(entry.find('\n') + 1);
        paths.insert(path);
        EXPECT_EQ(read_all(path), token) << path << " was written by two creators";
    }
    EXPECT_EQ(paths.size(), names.size());
    EXPECT_EQ(read_all(base), "original");
    // The names are exactly the series "Report.txt 1" ... with no gap.
    for (int n = 1; n <= kThreads * kEach; ++n)
        EXPECT_EQ(paths.count(base + " " + std::to_string(n)), 1u) << n;
}

TEST(UniqueNames, FoldersAndRefusals)
{
    scratch_tree tree("uniquedir");
    tree.dir("Backup");
    std::string created;
    std::error_code ec;
    ASSERT_TRUE(KT::create_unique_directory(tree.at("Backup"), 0700, created, ec));
    EXPECT_EQ(created, tree.at("Backup 1"));
    struct stat st{};
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    tree.link(tree.at("target-outside"), "x");
    const int fd = KT::create_unique_file(tree.at("x"), 0600, created, ec);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(created, tree.at("x 1"));
    EXPECT_NE(::lstat(tree.at("target-outside").c_str(), &st), 0) << "the link was followed";

    EXPECT_LT(KT::create_unique_file(tree.at("no/such/folder/f"), 0600, created, ec), 0);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(KT::create_unique_directory(tree.at("no/such/d"), 0700, created, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

class FolderEquality : public ::testing::Test {
protected:
    scratch_tree tree{"dirsame"};

    // Two trees made by the same steps, then changed by `change` in b.
    void make_pair(const std::string& name, const std::function<void(const std::string& root)>& change)
    {
        for (const char* side : {"a", "b"}) {
            const std::string root = name + "/" + side;
            tree.dir(name);
            tree.dir(root);
            tree.dir(root + "/docs");
            tree.dir(root + "/docs/old");
            tree.file(root + "/docs/one.txt", "first file");
            tree.file(root + "/docs/old/two.bin", std::string(10000, 'z'));
            tree.file(root + "/top", "t");
            if (std::string(side) == "b" && change)
                change(root);
        }
    }

    bool diff_says_equal(const std::string& name)
    {
        int status = 0;
        command_output("diff -r -q " + shell_quote(tree.at(name + "/a")) + " " + shell_quote(tree.at(name + "/b")) +
                           " >/dev/null 2>&1",
                       &status);
        return status == 0;
    }
};

TEST_F(FolderEquality, AgreesWithDiffRecursive)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const std::vector<Case> cases = {
        {"same", nullptr},
        {"content", [this](const std::string& r) { tree.file(r + "/docs/one.txt", "first fil3"); }},
        {"size", [this](const std::string& r) { tree.file(r + "/docs/one.txt", "first file!"); }},
        {"extra", [this](const std::string& r) { tree.file(r + "/docs/old/three", ""); }},
        {"missing", [this](const std::string& r) { std::remove(tree.at(r + "/top").c_str()); }},
        {"renamed", [this](const std::string& r) {
             std::rename(tree.at(r + "/top").c_str(), tree.at(r + "/tap").c_str());
         }},
        {"kind", [this](const std::string& r) {
             std::remove(tree.at(r + "/top").c_str());
             tree.dir(r + "/top");
         }},
        {"emptydir", [this](const std::string& r) { tree.dir(r + "/docs/new"); }},
        {"late", [this](const std::string& r) {
             std::string data(10000, 'z');
             data[9999] = 'y';
             tree.file(r + "/docs/old/two.bin", data);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_pair(c.name, c.change);
        const std::string a = tree.at(std::string(c.name) + "/a");
        const std::string b = tree.at(std::string(c.name) + "/b");
        EXPECT_EQ(NSFileManager::isDirectory(a, b), diff_says_equal(c.name));
        EXPECT_EQ(NSFileManager::isDirectory(b, a), diff_says_equal(c.name));
    }
    EXPECT_TRUE(diff_says_equal("same"));
}

TEST_F(FolderEquality, EdgeCases)
{
    tree.dir("e1");
    tree.dir("e2");
    EXPECT_TRUE(NSFileManager::isDirectory(tree.at("e1"), tree.at("e2")));
    EXPECT_TRUE(NSFileManager::isDirectory(tree.at("e1"), tree.at("e1")));
    tree.file("f", "x");
    EXPECT_FALSE(NSFileManager::isDirectory(tree.at("f"), tree.at("f")));
    EXPECT_FALSE(NSFileManager::isDirectory(tree.at("e1"), tree.at("nothing")));

    // Pipes are never opened (that would block); they make the trees differ.
    tree.dir("p1");
    tree.dir("p2");
    tree.fifo("p1/pipe");
    tree.fifo("p2/pipe");
    EXPECT_FALSE(NSFileManager::isDirectory(tree.at("p1"), tree.at("p2")));

    // Links are compared as what they lead to.
    tree.dir("l1");
    tree.dir("l2");
    tree.file("l1/data", "same");
    tree.file("target", "same");
    tree.link(tree.at("target"), "l2/data");
    EXPECT_TRUE(NSFileManager::isDirectory(tree.at("l1"), tree.at("l2")));
    tree.link(tree.at("gone"), "l1/broken");
    tree.link(tree.at("gone"), "l2/broken");
    EXPECT_FALSE(NSFileManager::isDirectory(tree.at("l1"), tree.at("l2")));
}

TEST(FileDigest, MatchesSha256sum)
{
    scratch_tree tree("digest");
    std::mt19937 gen(7);
    std::string random(100000, '\0');
    for (char& c : random)
        c = static_cast<char>(gen());
    const std::pair<const char*, std::string> files[] = {
        {"empty", ""},
        {"abc", "abc"},
        {"page", std::string(8192, 'p')},
        {"page+1", std::string(8193, 'q')},
        {"random", random},
    };
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        const std::string path = tree.file(name, content);
        int status = 0;
        const std::string sum = command_output("sha256sum " + shell_quote(path) + " | cut -c1-64", &status);
        ASSERT_EQ(status, 0);
        const auto digest = NSData::SHA256DigestWithContentsOfURL(path);
        ASSERT_TRUE(digest);
        ASSERT_EQ(digest->length(), 32u);
        EXPECT_EQ(crypto::to_hex(digest->bytes(), digest->length()) + "\n", sum);
    }
}

TEST(FileDigest, FailuresGiveNothingAndAMessage)
{
    scratch_tree tree("digestfail");
    tree.dir("folder");
    message_capture capture;
    EXPECT_EQ(NSData::SHA256DigestWithContentsOfURL(tree.at("folder")), std::nullopt);
    EXPECT_EQ(NSData::SHA256DigestWithContentsOfURL(tree.at("missing")), std::nullopt);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("digest failed for " + tree.at("folder") + ": -1 -- Is a directory"),
              std::string::npos)
        << messages[0];
    EXPECT_NE(messages[1].find("digest failed for " + tree.at("missing") + ": -1 -- No such file or directory"),
              std::string::npos)
        << messages[1];
}

} // namespace

// A name made from outside text is one element of a path, at most 255
// bytes, whole UTF-8 characters, its extension kept.
TEST(SafeFileName, OutsideTextBecomesOneSafeElement)
{
    struct Case {
        std::string name, extension, expected;
    } cases[] = {
        {"Backup Velmora Details", "txt", "Backup Velmora Details.txt"},
        {"a/b/../c", "txt", "a-b-..-c.txt"},
        {std::string("nul\0here", 8), "", "nul-here"},
        {"..hidden", "txt", "hidden.txt"},
        {"...", "txt", "_.txt"},
        {"", "", "_"},
        {"plain", "", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(NSFileManager::safeFileName(c.name, c.extension), c.expected) << c.name;

    // 300 two-byte characters: cut between characters, the extension whole.
    std::string long_name;
    for (int i = 0; i < 300; ++i) long_name += "\xc3\xa9";
    const std::string cut = NSFileManager::safeFileName(long_name, "txt");
    EXPECT_LE(cut.size(), 255u);
    EXPECT_TRUE(cut.ends_with("\xc3\xa9.txt")) << cut.substr(cut.size() - 8);
    EXPECT_EQ(cut.size(), 4u + 2u * ((255u - 4u) / 2u));
}
