#include "base/directory_size.h"

#include "base/tests/command_output.h"
#include "base/tests/fs_test_support.h"
#include "base/tests/trace_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using kt_test::command_output;
using kt_test::shell_quote;

namespace {

constexpr std::uint16_t kFS = 111;

std::uint64_t number_of(const std::string& command) {
    const std::string out = command_output(command);
    return out.empty() ? 0 : std::stoull(out);
}

std::uint64_t sum_of_lines(const std::string& command) {
    std::istringstream in(command_output(command));
    std::uint64_t total = 0;
    for (std::uint64_t v; in >> v;)
        total += v;
    return total;
}

// du(1) counts the folders' own sizes too; the walk counts only what they
// hold. The folders' sizes come from find(1).
std::uint64_t du_without_folders(const std::string& root, bool allocated) {
    const std::uint64_t du = number_of("du -s " + std::string(allocated ? "-B1 " : "-b ") + shell_quote(root) +
                                       " 2>/dev/null | cut -f1");
    const std::uint64_t folders =
        sum_of_lines("find " + shell_quote(root) + " -type d -printf " + (allocated ? "'%b\\n'" : "'%s\\n'") +
                     " 2>/dev/null") *
        (allocated ? 512 : 1);
    return du - folders;
}

// Mode 4 from find's sizes: each inode once, its allocation unless that is
// below its length, then the length rounded up to the volume's block size.
std::uint64_t rounded_logical_from_find(const std::string& root) {
    const std::uint64_t block = number_of("stat -f -c %s " + shell_quote(root));
    std::istringstream in(command_output("find " + shell_quote(root) + " ! -type d -printf '%D %i %s %b\\n'"));
    std::set<std::pair<std::string, std::string>> seen;
    std::uint64_t total = 0;
    for (std::string dev, ino; in >> dev >> ino;) {
        std::uint64_t size, blocks;
        in >> size >> blocks;
        if (!seen.emplace(dev, ino).second)
            continue;
        const std::uint64_t allocated = blocks * 512;
        total += allocated < size ? (size + block - 1) / block * block : allocated;
    }
    return total;
}

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Plain, sparse, hard-linked, linked and hidden items a few folders deep.
void build_sized_tree(const kt_test::scratch_tree& tree) {
    const std::string r = shell_quote(tree.root());
    tree.dir("a");
    tree.dir("a/b");
    tree.dir("a/b/c");
    tree.dir("empty");
    tree.file("zero", "");
    tree.file("one", "1");
    tree.file("a/page", std::string(4096, 'p'));
    tree.file("a/odd", std::string(4097, 'o'));
    tree.file("a/b/.hidden", std::string(123, 'h'));
    tree.file("a/b/c/big", std::string(300000, 'b'));
    tree.file("a/not_utf8_\xFF", std::string(999, 'n'));  // counted like any other name
    sh("cd " + r + " && truncate -s 10M sparse_all && truncate -s 1000001 a/b/sparse_tail"
       " && dd if=/dev/urandom of=a/b/sparse_tail bs=4096 count=2 conv=notrunc status=none"
       " && ln a/b/c/big a/big_again && ln a/b/c/big big_thrice && ln one a/b/one_again"
       " && ln -s a/b/c/big link_to_big && ln -s a link_to_dir && sync");
}

TEST(DirectorySize, TreesAgreeWithDu) {
    kt_test::scratch_tree tree;
    build_sized_tree(tree);
    struct row {
        const char* label;
        int mode;
        std::uint64_t expected;
    };
    const row rows[] = {
        {"logical, like du -b", KTSizeModeLogical, du_without_folders(tree.root(), false)},
        {"allocated, like du -B1", KTSizeModeAllocated, du_without_folders(tree.root(), true)},
        {"mode 2 is allocated too", 2, du_without_folders(tree.root(), true)},
        {"mode 5 is allocated too", 5, du_without_folders(tree.root(), true)},
        {"logical rounded up", KTSizeModeLogicalRoundedUp, rounded_logical_from_find(tree.root())},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        errno = 0;
        EXPECT_EQ(KTDirectorySize(tree.root().c_str(), r.mode), r.expected);
        EXPECT_EQ(errno, 0);
    }
    // The sparse file makes the modes differ; a sanity check on the fixture.
    EXPECT_GT(KTDirectorySize(tree.root().c_str(), 0), KTDirectorySize(tree.root().c_str(), 1));
}

TEST(DirectorySize, SubtreesAndSingleItemsAgreeWithDu) {
    kt_test::scratch_tree tree;
    build_sized_tree(tree);
    for (const char* item : {"a", "a/b", "a/b/c", "one", "sparse_all", "a/b/sparse_tail", "link_to_big",
                             "link_to_dir", "a/b/.hidden"}) {
        SCOPED_TRACE(item);
        for (bool allocated : {false, true}) {
            const std::string p = tree.at(item);
            struct stat st {};
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            // A single item (links included, not followed) is what du says of
            // it; a folder is du less its folders.
            const std::uint64_t expected =
                S_ISDIR(st.st_mode) ? du_without_folders(p, allocated)
                                    : number_of("du " + std::string(allocated ? "-B1 " : "-b ") + shell_quote(p) +
                                                " | cut -f1");
            EXPECT_EQ(KTDirectorySize(p.c_str(), allocated ? 1 : 0), expected);
        }
    }
}

TEST(DirectorySize, PartlyAllocatedFileCountsDifferentlyInEachMode) {
    kt_test::scratch_tree tree;
    const std::string f = tree.at("f");
    sh("truncate -s 10000 " + shell_quote(f) + " && dd if=/dev/urandom of=" + shell_quote(f) +
       " bs=4096 count=1 conv=notrunc status=none && sync " + shell_quote(f));
    const std::uint64_t allocated = number_of("stat -c %b " + shell_quote(f)) * 512;
    const std::uint64_t block = number_of("stat -f -c %s " + shell_quote(f));
    if (allocated != 4096 || block != 4096)
        GTEST_SKIP() << "this volume gives the file " << allocated << " bytes in blocks of " << block;
    EXPECT_EQ(KTDirectorySize(f.c_str(), 0), 10000u);
    EXPECT_EQ(KTDirectorySize(f.c_str(), 1), 4096u);
    EXPECT_EQ(KTDirectorySize(f.c_str(), 4), 12288u);
    EXPECT_EQ(KTDirectorySize(tree.root().c_str(), 4), 12288u);
}

TEST(DirectorySize, EmptyFolderIsZeroWithoutAnError) {
    kt_test::scratch_tree tree;
    tree.dir("empty");
    errno = EDOM;  // left as it is on success
    EXPECT_EQ(KTDirectorySize(tree.at("empty").c_str(), 0), 0u);
    EXPECT_EQ(errno, EDOM);
    const KTDirectorySizeResult r = KTDirectorySizeWalk(tree.at("empty").c_str(), 1);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.size, 0u);
}

TEST(DirectorySize, MissingItemsFailQuietly) {
    kt_test::scratch_tree tree;
    kt_test::trace_capture capture;
    errno = 0;
    EXPECT_EQ(KTDirectorySize(tree.at("missing").c_str(), 0), 0u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(KTDirectorySizeWalk(tree.at("missing").c_str(), 0).failed);
    EXPECT_TRUE(capture.records(kFS).empty());
}

TEST(DirectorySize, UnusablePathsFailWithARecord) {
    kt_test::trace_capture capture;
    errno = 0;
    EXPECT_EQ(KTDirectorySize("", 0), 0u);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(KTDirectorySize(nullptr, 0), 0u);
    EXPECT_EQ(errno, EINVAL);
    const auto records = capture.records(kFS);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.format, "SZ: failed to create URL from path '%s'");
        EXPECT_EQ(r.level, 1);
        EXPECT_EQ(r.event, 0);
    }
}

// What the walk reports of folders it may not read: the unprivileged user
// runs both the walk and du.
TEST(DirectorySize, UnreadablePartsAreLeftOutAndLogged) {
    kt_test::scratch_tree tree;
    tree.dir("open");
    tree.file("open/a", std::string(1000, 'a'));
    tree.dir("closed");
    tree.file("closed/hidden_from_us", std::string(5000, 'c'));
    tree.lock("closed");
    tree.dir("listable");  // names can be read, the items cannot be looked at
    tree.file("listable/x", std::string(700, 'x'));
    tree.file("listable/y", std::string(300, 'y'));
    ::chmod(tree.at("listable").c_str(), 0444);
    tree.file("top", std::string(50, 't'));
    kt_test::scratch_tree shut;
    shut.file("f", "ff");
    shut.lock("");

    const std::string answer = kt_test::run_unprivileged([&] {
        std::ostringstream out;
        kt_test::trace_capture capture;
        errno = 0;
        out << KTDirectorySize(tree.root().c_str(), 0) << " " << errno << "|";
        // du, run by the same user, sees as much.
        out << du_without_folders(tree.root(), false) << "|";
        for (const auto& r : capture.records(kFS))
            out << static_cast<int>(r.level) << " " << r.format << ";";
        out << "|";
        kt_test::trace_capture second;
        errno = 0;
        out << KTDirectorySize(shut.root().c_str(), 0) << " " << errno << "|";
        for (const auto& r : second.records(kFS))
            out << static_cast<int>(r.level) << " " << r.format << " " << (r.texts.empty() ? "" : r.texts[0]) << ";";
        return out.str();
    });
    if (kt_test::is_skip(answer))
        GTEST_SKIP() << answer;
    std::vector<std::string> parts;
    std::istringstream in(answer);
    for (std::string part; std::getline(in, part, '|');)
        parts.push_back(part);
    ASSERT_EQ(parts.size(), 5u) << answer;
    EXPECT_EQ(parts[0], parts[1] + " 0");  // success: errno untouched
    EXPECT_EQ(parts[1], "1050");
    // One warning for the folder that cannot be opened, one error for each
    // item that cannot be looked at.
    std::multiset<std::string> records;
    std::istringstream rs(parts[2]);
    for (std::string r; std::getline(rs, r, ';');)
        records.insert(r);
    EXPECT_EQ(records, (std::multiset<std::string>{"2 SZ: enum error: %s", "1 SZ: failed to get URL properties: %s",
                                                   "1 SZ: failed to get URL properties: %s"}));
    EXPECT_EQ(parts[3], "0 " + std::to_string(EINVAL));
    EXPECT_EQ(parts[4], "7 SZ: failed to create enumertor for dir: '%s' " + shut.root() + ";");
}

TEST(DirectorySize, ItemSizeFollowsTheModeRules) {
    struct row {
        const char* label;
        KTItemProperties item;
        int mode;
        std::uint64_t block;
        std::uint64_t expected;
    };
    auto props = [](std::optional<std::int64_t> size, std::optional<std::int64_t> allocated,
                    std::optional<std::int64_t> total_size = std::nullopt,
                    std::optional<std::int64_t> total_allocated = std::nullopt) {
        KTItemProperties p;
        p.is_directory = false;
        p.file_size = size;
        p.file_allocated_size = allocated;
        p.total_file_size = total_size;
        p.total_file_allocated_size = total_allocated;
        return p;
    };
    const row rows[] = {
        {"logical: the total size first", props(100, 4096, 150, 8192), 0, 0, 150},
        {"logical: the size without a total", props(100, 4096), 0, 0, 100},
        {"logical: nothing known", props(std::nullopt, 4096), 0, 0, 0},
        {"allocated: the total first", props(100, 4096, 150, 8192), 1, 0, 8192},
        {"allocated: a zero total falls back", props(100, 4096, 150, 0), 2, 0, 4096},
        {"allocated: without a total", props(100, 4096), 3, 0, 4096},
        {"allocated: nothing known", props(100, std::nullopt), 1, 0, 0},
        {"rounded: fully allocated keeps the allocation", props(5000, 8192), 4, 4096, 8192},
        {"rounded: sparse rounds the length up", props(10000, 4096), 4, 4096, 12288},
        {"rounded: sparse on a block boundary", props(12288, 4096), 4, 4096, 12288},
        {"rounded: sparse, one byte over", props(12289, 0), 4, 4096, 16384},
        {"rounded: other block sizes", props(10000, 512), 4, 8192, 16384},
        {"rounded: no block size keeps the allocation", props(10000, 4096), 4, 0, 4096},
        {"rounded: totals win over plain sizes", props(10, 0, 5000, 4096), 4, 4096, 8192},
        {"bits 0 or 1 beat bit 2", props(10000, 4096), 5, 4096, 4096},
        {"higher bits are ignored", props(10000, 4096), 8, 4096, 10000},
    };
    for (const auto& r : rows)
        EXPECT_EQ(KTItemSize(r.item, r.mode, r.block), r.expected) << r.label;
}

TEST(DirectorySize, PropertiesAgreeWithStat) {
    kt_test::scratch_tree tree;
    build_sized_tree(tree);
    for (const char* item : {"one", "a", "sparse_all", "link_to_big", "a/big_again"}) {
        SCOPED_TRACE(item);
        const auto p = KTCopyURLProperties(AT_FDCWD, std::string(), tree.at(item).c_str());
        ASSERT_TRUE(p.has_value());
        std::istringstream oracle(command_output("stat -c '%s %b %i %h %F' " + shell_quote(tree.at(item))));
        std::int64_t size, blocks;
        std::uint64_t inode, links;
        std::string kind;
        oracle >> size >> blocks >> inode >> links;
        std::getline(oracle >> std::ws, kind);
        EXPECT_EQ(p->file_size, size);
        EXPECT_EQ(p->file_allocated_size, blocks * 512);
        EXPECT_EQ(p->inode, inode);
        EXPECT_EQ(p->link_count, links);
        EXPECT_EQ(p->is_directory, kind == "directory");
        EXPECT_EQ(p->is_mount_trigger, false);
        EXPECT_FALSE(p->total_file_size.has_value());
    }
    EXPECT_FALSE(KTCopyURLProperties(AT_FDCWD, std::string(), tree.at("missing").c_str()).has_value());
}

}  // namespace
