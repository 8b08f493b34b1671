#include "backupconfig/copy/item_copy.h"
#include "testing/shell_quote.h"

#include "testing/command.h"
#include "testing/file_tree.h"
#include "testing/files.h"
#include "testing/refused_syscall.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <any>
#include <cerrno>
#include <string>
#include <vector>

namespace {

using velmora_test::command_output;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace FS = KT::FS;

using velmora_test::shell_quote;

bool exists(const std::string& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string user_info_text(const KT::Error& e, const char* key)
{
    auto found = e.user_info.find(key);
    return found == e.user_info.end() ? "<none>" : std::any_cast<std::string>(found->second);
}

std::string suberror_text(const KT::Error& e)
{
    auto found = e.user_info.find(KT::suberror_key);
    if (found == e.user_info.end()) return "<none>";
    return std::string(std::any_cast<const KT::Error&>(found->second).message.c_str());
}

// What rsync would still change to make `to` like `from` (empty: nothing).
std::string rsync_changes(const std::string& from, const std::string& to, const std::string& extra = "")
{
    return command_output("rsync -n -a -H -A -X --checksum -i " + extra + " " + shell_quote(from + "/") + " " +
                          shell_quote(to + "/") + " 2>&1");
}

TEST(ItemCopyTree, BothEnginesCopyATreeThatRsyncFindsComplete)
{
    struct Case {
        const char* name;
        FS::CopyOptions options;
        const char* rsync_extra;  // what the engine leaves out by design
    } cases[] = {
        // The system engine: data, attributes, security, recursive, specials
        // passed over, overwrite.
        {"system", 63, ""},
        // The item engine skips FIFOs and devices and keeps times to the
        // microsecond (the property layer's unit).
        {"item", FS::copy_item_engine | 0x3F, "--exclude=/fifo --exclude=/null-device --modify-window=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir(std::string("itemcopy-tree-") + c.name);
        const auto tree = velmora_test::makeEveryKindTree(dir / "src");
        std::shared_ptr<KT::Error> error;
        FS::Item target = FS::Item::make(dir / "dst");
        ASSERT_TRUE(FS::Copy(FS::Item::make(dir / "src"), target, c.options, &error))
            << (error ? error->message.c_str() : "") << " " << (error ? error->code : 0);
        EXPECT_FALSE(exists(dir / "dst/sock"));
        // The socket is left out of rsync's view rather than removed:
        // removing it would change the source folder's time.
        EXPECT_EQ(rsync_changes(dir / "src", dir / "dst", std::string(c.rsync_extra) + " --exclude=/sock"), "");
        const auto used = [&](const std::string& p) {
            return std::stoull(command_output("du -B1 " + shell_quote(p) + " | cut -f1"));
        };
        EXPECT_LE(used(dir / "dst/sparse.img"), used(dir / "src/sparse.img")) << "the holes were filled";
        EXPECT_LT(used(dir / "dst/sparse.img"), 1u << 20) << "the holes were filled";
        struct stat a {}, b {};
        ASSERT_EQ(::lstat((dir / "dst/linked-a").c_str(), &a), 0);
        ASSERT_EQ(::lstat((dir / "dst/docs/linked-b").c_str(), &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino) << "hard links became two files";
    }
}

TEST(ItemCopyItem, OptionsDecideWhatAnExistingTargetGets)
{
    ScratchDir dir("itemcopy-options");
    const std::string from = dir.write("from", "new data");
    ::chmod(from.c_str(), 0604);
    velmora_test::setAttribute(from, "user.kept", "source value");
    struct Case {
        const char* name;
        FS::CopyOptions options;
        bool ok;
        std::int64_t code;
        const char* message;
        const char* data_after;
        mode_t mode_after;
        const char* attributes_after;
    } cases[] = {
        // 7: a new target only; an existing one stays as it was.
        {"new-only", 7, false, EEXIST, "An item could not be copied due to a system error.", "old data", 0640,
         "user.gone user.kept "},
        // 38: metadata onto the existing target, its data stays.
        {"metadata", 38, true, 0, "", "old data", 0604, "user.kept "},
        // The same through the item engine.
        {"item-metadata", FS::copy_item_engine | 38, true, 0, "", "old data", 0604, "user.kept "},
        {"item-new-only", FS::copy_item_engine | 7, false, EEXIST,
         "An item could not be copied because its destination already exists.", "old data", 0640,
         "user.gone user.kept "},
        {"item-overwrite", FS::copy_item_engine | 0x27, true, 0, "", "new data", 0604, "user.kept "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string to = dir.write(std::string("to-") + c.name, "old data");
        ::chmod(to.c_str(), 0640);
        velmora_test::setAttribute(to, "user.kept", "old");
        velmora_test::setAttribute(to, "user.gone", "target only");
        std::shared_ptr<KT::Error> error;
        EXPECT_EQ(FS::Copy(FS::Item::make(from), FS::Item::make(to), c.options, &error), c.ok);
        if (!c.ok) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, c.code);
            EXPECT_STREQ(error->message.c_str(), c.message);
            EXPECT_EQ(error->domain, "KT::SYSTEM");
            EXPECT_EQ(user_info_text(*error, FS::copy_dest_key), to);
        }
        EXPECT_EQ(readFile(to), c.data_after);
        struct stat st {};
        ::stat(to.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
        EXPECT_EQ(command_output("getfattr --absolute-names -m - " + shell_quote(to) +
                                 " | tail -n +2 | grep . | sort | tr '\\n' ' '"),
                  c.attributes_after);
    }
}

TEST(ItemCopyItem, ItemEngineEdgeCases)
{
    ScratchDir dir("itemcopy-edges");
    const std::string file = dir.write("X/A/inner.txt", "inner");
    std::filesystem::create_directory(dir / "B");
    writeFile(dir / "plain-file", "a file");
    std::shared_ptr<KT::Error> error;
    const auto item = [&](const std::string& p) { return FS::Item::make(dir / p); };

    // A folder onto an existing folder becomes a subfolder named like it.
    EXPECT_TRUE(FS::Copy(item("X/A"), item("B"), FS::copy_item_engine | 0xF, &error));
    EXPECT_EQ(readFile(dir / "B/A/inner.txt"), "inner");
    // Onto an existing file: refused with "not a folder".
    error.reset();
    EXPECT_FALSE(FS::Copy(item("X/A"), item("plain-file"), FS::copy_item_engine | 0x2F, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ENOTDIR);
    EXPECT_EQ(readFile(dir / "plain-file"), "a file");
    // An item onto itself, reached by another path: untouched, success.
    error.reset();
    EXPECT_TRUE(FS::Copy(FS::Item::make(file), item("X/./A/inner.txt"), FS::copy_item_engine | 0x27, &error));
    EXPECT_EQ(readFile(file), "inner");
    // A FIFO is not copied by the item engine.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    error.reset();
    EXPECT_FALSE(FS::Copy(item("pipe"), item("pipe-copy"), FS::copy_item_engine | 7, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ENOTSUP);
    EXPECT_STREQ(error->message.c_str(), "An item could not be copied because it is not a file or directory.");
    EXPECT_FALSE(exists(dir / "pipe-copy"));
    // A link's long text arrives whole.
    const std::string target(2500, 't');
    ASSERT_EQ(::symlink(target.c_str(), (dir / "long").c_str()), 0);
    error.reset();
    EXPECT_TRUE(FS::Copy(item("long"), item("long-copy"), FS::copy_item_engine | 7, &error))
        << (error ? error->message.c_str() : "") << " " << (error ? error->code : 0);
    EXPECT_EQ(command_output("readlink " + shell_quote(dir / "long-copy")), target + "\n");
}

// Following links in the item engine: a source link is copied as what it
// points at, and a target link is written through only when asked to.
TEST(ItemCopyItem, ItemEngineFollowsLinksOnlyWhenAsked)
{
    ScratchDir dir("itemcopy-follow");
    writeFile(dir / "file", "the file's data");
    writeFile(dir / "folder/inside.txt", "inside");
    writeFile(dir / "old", "old data");
    struct Case {
        const char* name;
        std::string source_link;  // what the source link points at ("" : the source is "file")
        std::string target_link;  // what a link at the target points at ("" : no target)
        FS::CopyOptions options;
        bool ok;
        const char* target_kind;   // what is at the target afterwards (find -printf %y)
        std::string compare_with;  // diff -r / cmp: the source's data
    } cases[] = {
        {"link to a file, followed", "file", "", 0x41, true, "f", "file"},
        {"link to a folder, followed", "folder", "", 0x49, true, "d", "folder"},
        {"link, not followed", "file", "", 0x1, true, "l", ""},
        {"dangling link, followed", "nothing-here", "", 0x41, false, "", ""},
        {"onto a link, followed: written through", "", "old", 0x61, true, "l", "file"},
        {"onto a link, not followed: replaced", "", "old", 0x21, true, "f", "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = dir / (std::string("case-") + std::to_string(&c - cases));
        std::filesystem::create_directory(base);
        std::string source = dir / "file";
        if (!c.source_link.empty()) {
            source = base + "/source-link";
            ASSERT_EQ(::symlink((dir / c.source_link).c_str(), source.c_str()), 0);
        }
        const std::string target = base + "/target";
        std::string old_copy;
        if (!c.target_link.empty()) {
            old_copy = base + "/old";
            writeFile(old_copy, "old data");
            ASSERT_EQ(::symlink(old_copy.c_str(), target.c_str()), 0);
        }
        std::shared_ptr<KT::Error> error;
        EXPECT_EQ(FS::Copy(FS::Item::make(source), FS::Item::make(target), FS::copy_item_engine | c.options, &error), c.ok)
            << (error ? error->message.c_str() : "");
        EXPECT_EQ(command_output("find " + shell_quote(target) + " -maxdepth 0 -printf %y 2>/dev/null"), c.target_kind);
        if (!c.ok) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, ENOENT);
        }
        if (!c.compare_with.empty()) {
            EXPECT_EQ(command_output("diff -r " + shell_quote(dir / c.compare_with) + " " + shell_quote(target) + " && echo same"),
                      "same\n");
        }
        // A link written through keeps pointing where it did.
        if (!old_copy.empty() && std::string(c.target_kind) == "l") {
            EXPECT_EQ(command_output("readlink " + shell_quote(target)), old_copy + "\n");
        }
        if (!old_copy.empty() && std::string(c.target_kind) == "f") { EXPECT_EQ(readFile(old_copy), "old data"); }
    }
}

// Both engines fail a copy whose times cannot be set (the machine is made
// to refuse utimensat in a child), rather than report a copy with the
// wrong times as done; the system engine keeps the previous target.
TEST(ItemCopyFailure, ATimeThatCannotBeSetIsAFailedCopy)
{
    ScratchDir dir("itemcopy-times");
    const std::string from = dir.write("from", "new content\n");
    struct Case {
        const char* name;
        FS::CopyOptions options;
        bool previous_kept;
    } cases[] = {{"system", 0x27, true}, {"item", FS::copy_item_engine | 0x27, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string to = dir.write(std::string("to-") + c.name, "old target\n");
        const int answer = velmora_test::inChildRefusing(SYS_utimensat, EPERM, [&] {
            std::shared_ptr<KT::Error> error;
            if (FS::Copy(FS::Item::make(from), FS::Item::make(to), c.options, &error)) return 1;
            return error ? 0 : 2;
        });
        if (answer == velmora_test::refusal_unavailable) GTEST_SKIP() << "seccomp filters are refused here";
        EXPECT_EQ(answer, 0);
        if (c.previous_kept) { EXPECT_EQ(readFile(to), "old target\n"); }
        std::shared_ptr<KT::Error> error;
        EXPECT_TRUE(FS::Copy(FS::Item::make(from), FS::Item::make(to), c.options, &error));
    }
}

TEST(ItemCopyFailure, AnUnreadableItemIsReportedByItsOwnPathAndItsOldCopyStays)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ScratchDir dir("itemcopy-denied", {.mode = 0777});
    writeFile(dir / "src/open.txt", "readable", 0644);
    writeFile(dir / "src/secret.txt", "new secret", 0600);
    writeFile(dir / "dst/secret.txt", "previous copy", 0666);
    ::chmod((dir / "src").c_str(), 0755);
    ::chmod((dir / "dst").c_str(), 0777);
    struct Case {
        const char* name;
        FS::CopyOptions options;
    } cases[] = {{"system", 0x39}, {"item", FS::copy_item_engine | 0x39}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The child's answer: 0 when the copy failed with EACCES naming the
        // unreadable file, else what it got instead.
        const int answer = velmora_test::inChildAsUser(65534, 65534, [&] {
            std::shared_ptr<KT::Error> error;
            FS::Item target = FS::Item::make(dir / "dst");
            if (FS::Copy(FS::Item::make(dir / "src"), target, c.options, &error)) return 1;
            if (!error) return 2;
            if (user_info_text(*error, FS::copy_source_key) != dir / "src/secret.txt") return 3;
            return error->code == EACCES ? 0 : 4;
        });
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(readFile(dir / "dst/secret.txt"), "previous copy");
    }
}

TEST(ItemCopyFolders, CreateFolderCases)
{
    ScratchDir dir("itemcopy-mkdir");
    writeFile(dir / "A", "a file");
    std::filesystem::create_directory(dir / "exists");
    struct Case {
        const char* path;
        bool parents;
        bool ok;
        int code;
    } cases[] = {
        {"exists", false, false, EEXIST},
        {"A/B/C", true, false, ENOTDIR},
        {"new/with/parents", true, true, 0},
        {"missing/parent", false, false, ENOENT},
        {"single", false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::shared_ptr<KT::Error> error;
        EXPECT_EQ(FS::CreateFolder(FS::Item::make(dir / c.path), c.parents, FS::empty_property_values, &error), c.ok);
        if (c.ok) {
            EXPECT_FALSE(error);
            EXPECT_TRUE(std::filesystem::is_directory(dir / c.path));
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, c.code);
            EXPECT_STREQ(error->message.c_str(), "The folder could not be created due to a system error.");
            EXPECT_EQ(suberror_text(*error), dir / c.path);
        }
    }
}

TEST(ItemCopyFolders, RemoveCases)
{
    ScratchDir dir("itemcopy-remove");
    // Nothing there: gone already.
    std::shared_ptr<KT::Error> error;
    EXPECT_TRUE(FS::Remove(FS::Item::make(dir / "nothing"), {}, &error));
    EXPECT_FALSE(error);

    // Every kind of name goes, the folder too.
    writeFile(dir / "F/a.txt", "a");
    writeFile(dir / "F/._a.txt", "companion");
    writeFile(dir / "F/.hidden", "h");
    EXPECT_TRUE(FS::Remove(FS::Item::make(dir / "F"), {}, &error));
    EXPECT_FALSE(exists(dir / "F"));

    // A refused item keeps itself and its folders; everything else goes.
    writeFile(dir / "T/sub/keep.txt", "k");
    writeFile(dir / "T/sub/other.txt", "o");
    writeFile(dir / "T/top.txt", "t");
    writeFile(dir / "T/side/x.txt", "x");
    const auto refuse_keep = [](const FS::Item& i) { return i.path().filename() != FS::path("keep.txt"); };
    EXPECT_FALSE(FS::Remove(FS::Item::make(dir / "T"), refuse_keep, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -4);
    EXPECT_EQ(error->domain, "KT::FS");
    EXPECT_STREQ(error->message.c_str(), "Item predicate denied operation.");
    EXPECT_EQ(suberror_text(*error), dir / "T/sub/keep.txt");
    for (const char* kept : {"T", "T/sub", "T/sub/keep.txt"}) EXPECT_TRUE(exists(dir / kept)) << kept;
    for (const char* gone : {"T/sub/other.txt", "T/top.txt", "T/side"}) EXPECT_FALSE(exists(dir / gone)) << gone;

    // Names as their folder stores them. One that is not UTF-8 goes when
    // there is no predicate (and so does a folder of such a name with its
    // content); a predicate, which cannot be shown it, keeps it. A
    // decomposed name reaches the predicate as it is stored.
    const std::string odd = "odd\xff\xfe.txt", decomposed = "e\xCC\x81.txt";
    writeFile(dir / ("N/" + odd), "o");
    writeFile(dir / ("N/" + odd + ".d/inner"), "i");
    EXPECT_TRUE(FS::Remove(FS::Item::make(dir / "N"), {}, &error));
    EXPECT_FALSE(exists(dir / "N"));
    writeFile(dir / ("P/" + odd), "o");
    writeFile(dir / ("P/" + decomposed), "d");
    writeFile(dir / "P/plain.txt", "p");
    const auto refuse_decomposed = [&](const FS::Item& i) {
        return std::string(i.path().filename().c_str()) != decomposed;
    };
    error.reset();
    EXPECT_FALSE(FS::Remove(FS::Item::make(dir / "P"), refuse_decomposed, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -4);
    for (const std::string& kept : {std::string("P"), "P/" + odd, "P/" + decomposed}) EXPECT_TRUE(exists(dir / kept)) << kept;
    EXPECT_FALSE(exists(dir / "P/plain.txt"));

    // A link inside the tree is removed as a link; what it points at stays.
    writeFile(dir / "outside/precious.txt", "keep me");
    std::filesystem::create_directory(dir / "L");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "L/link").c_str()), 0);
    EXPECT_TRUE(FS::Remove(FS::Item::make(dir / "L"), {}, nullptr));
    EXPECT_FALSE(exists(dir / "L"));
    EXPECT_EQ(readFile(dir / "outside/precious.txt"), "keep me");
}

TEST(ItemCopyMessages, LookupGivesTheEnglishTextWithoutAReplacement)
{
    for (const char* text : {"An item could not be copied due to a system error.", "", "anything else"})
        EXPECT_STREQ(FS::lookup_message(text).c_str(), text);
}

TEST(ItemCopyItem, EmptyHandlesAreWrongUse)
{
    EXPECT_THROW(FS::Copy(FS::Item(), FS::Item::make("/tmp"), 7, nullptr), std::invalid_argument);
    EXPECT_THROW(FS::Copy(FS::Item::make("/tmp"), FS::Item(), 7, nullptr), std::invalid_argument);
}

// A source that is gone is a failed copy whatever the options, also when
// special items are to be passed over: only an item that is there and
// special is passed over.
TEST(Copy, AMissingSourceFailsEvenWhenSpecialItemsArePassedOver)
{
    ScratchDir dir("copy-missing");
    for (FS::CopyOptions options : {FS::CopyOptions(0x7), FS::CopyOptions(0x3F), FS::CopyOptions(0x1F)}) {
        SCOPED_TRACE(options);
        std::shared_ptr<KT::Error> err;
        EXPECT_FALSE(FS::Copy(FS::Item::make(dir / "missing"), FS::Item::make(dir / "target"), options, &err));
        ASSERT_TRUE(err);
        EXPECT_EQ(err->code, ENOENT);
        EXPECT_FALSE(exists(dir / "target"));
    }
}

// Names that differ only in case conflict when exactly one of the two
// folders ignores case; equal names, other names, or two folders with the
// same rule never do.
TEST(ItemCopyCaseConflict, NamesThatDifferOnlyInCaseAcrossCaseRulesConflict)
{
    struct Case {
        const char* source;
        bool sourceFolds;
        const char* target;
        bool targetFolds;
        bool conflict;
    } cases[] = {
        {"Report.txt", false, "report.txt", true, true},
        {"report.txt", true, "REPORT.TXT", false, true},
        {"Report.txt", false, "report.txt", false, false},  // both case sensitive: two items
        {"Report.txt", true, "report.txt", true, false},    // both ignore case: one item
        {"Report.txt", false, "Report.txt", true, false},   // the same name
        {"Report.txt", false, "Report.md", true, false},    // other names
        {"\xc3\x89t\xc3\xa9", false, "\xc3\xa9t\xc3\xa9", true, true},  // "Été" and "été"
        {"a", false, "b", true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FS::names_conflict(c.source, c.sourceFolds, c.target, c.targetFolds), c.conflict)
            << c.source << " " << c.sourceFolds << " " << c.target << " " << c.targetFolds;
}

// Linux folders are case sensitive unless they carry the casefold flag:
// the property says so for a folder (its content) and for a file (its
// folder), and fails for an item that is not there.
TEST(ItemCopyCaseConflict, OrdinaryFoldersAreCaseSensitive)
{
    ScratchDir dir("casesensitive");
    writeFile(dir / "a.txt", "a");
    for (const std::string& p : {dir.path(), dir / "a.txt"}) {
        std::shared_ptr<KT::Error> error;
        const std::any value = FS::Item::make(p).object()->getProperty(FS::property_id::volume_is_casesensitive, &error);
        ASSERT_TRUE(value.has_value()) << p << " " << (error ? error->code : 0);
        EXPECT_TRUE(std::any_cast<bool>(value)) << p;
        EXPECT_TRUE(FS::property_flag(FS::Item::make(p), FS::property_id::volume_is_casesensitive)) << p;
    }
    std::shared_ptr<KT::Error> error;
    const std::any missing =
        FS::Item::make(dir / "gone/x").object()->getProperty(FS::property_id::volume_is_casesensitive, &error);
    EXPECT_FALSE(missing.has_value());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ENOENT);
    // Two names that differ in case are two items here: nothing conflicts.
    writeFile(dir / "A.txt", "A");
    std::shared_ptr<KT::Error> copyError;
    EXPECT_TRUE(FS::Copy(FS::Item::make(dir / "a.txt"), FS::Item::make(dir / "A.txt"), 0x21, &copyError));
    EXPECT_EQ(readFile(dir / "A.txt"), "a");
}

}  // namespace
