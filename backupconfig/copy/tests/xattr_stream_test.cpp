/*
 * Checks attribute listing and copying, the folder helpers and the volume queries, mostly against
 * getfattr, findmnt and stat. The attribute tests set values with a test helper, pass them through
 * the iterator and streams, and read the result back with getfattr. A write stream may store its
 * value as late as its destruction, so each one lives in a scope that closes before the result is
 * read.
 */
#include "backupconfig/copy/xattr_stream.h"
#include "testing/shell_quote.h"

#include "testing/command.h"
#include "testing/file_tree.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

namespace {

using velmora_test::command_output;
using velmora_test::ScratchDir;
namespace FS = KT::FS;

using velmora_test::shell_quote;

// getfattr's view of an item's user attributes: name to value (text).
std::string getfattr_text(const std::string& p)
{
    // -h reads a link itself, and tail drops the header that names the file, so the output for two
    // files can be compared. Errors are discarded: an empty string can mean a failure as well as
    // no attributes.
    return command_output("getfattr -h --absolute-names -d " + shell_quote(p) + " 2>/dev/null | tail -n +2 | grep . | sort");
}

TEST(XattrIterator, ListsWhatGetfattrListsWithTheirSizes)
{
    ScratchDir dir("xattr-list");
    const std::string bare = dir.write("bare", "x");
    // With no attributes, the first step already lands on the end state.
    EXPECT_TRUE(FS::xattr_begin(FS::Item::make(bare)) == FS::xattr_iterator());

    const std::string file = dir.write("file", "x");
    // user.empty has size 0, yet must not be taken for the end of the list: the comparison looks
    // at the name first.
    const std::map<std::string, std::string> values{
        {"user.a", "1"}, {"user.kestrune.resourcefork", std::string(3000, 'r')}, {"user.empty", ""}};
    for (const auto& [name, value] : values) velmora_test::setAttribute(file, name, value);
    std::map<std::string, std::int64_t> listed;
    for (auto it = FS::xattr_begin(FS::Item::make(file)); !(it == FS::xattr_iterator()); ++it)
        listed[it->name.c_str()] = it->size;
    std::map<std::string, std::int64_t> expected;
    for (const auto& [name, value] : values) expected[name] = static_cast<std::int64_t>(value.size());
    EXPECT_EQ(listed, expected);
    // The names agree with getfattr's.
    std::string names;
    for (const auto& [name, size] : listed) names += name + "\n";
    EXPECT_EQ(command_output("getfattr --absolute-names -m - " + shell_quote(file) + " | tail -n +2 | grep . | sort"), names);
}

TEST(XattrStreams, CopyValuesWholeAndStoreOnceWhenComplete)
{
    ScratchDir dir("xattr-streams");
    const std::string from = dir.write("from", "x");
    const std::string to = dir.write("to", "y");
    std::string fork(3500, '\0');
    // The pattern starts with a zero byte, so handling the value as a C string would lose it all.
    // It repeats every 251 bytes, so data shifted by 256 or 1024 bytes would not match.
    for (std::size_t i = 0; i < fork.size(); ++i) fork[i] = static_cast<char>(i % 251);
    velmora_test::setAttribute(from, "user.kestrune.resourcefork", fork);
    velmora_test::setAttribute(from, "user.lines", "one\r\ntwo\n");
    for (auto it = FS::xattr_begin(FS::Item::make(from)); !(it == FS::xattr_iterator()); ++it) {
        FS::xattr_istream in(FS::Item::make(from), *it);
        FS::xattr_ostream out(FS::Item::make(to), *it);
        // Pulls the value through the read stream into the write stream's memory; it is stored by
        // the time out is destroyed at the end of this pass.
        out << in.rdbuf();
    }
    EXPECT_EQ(getfattr_text(to), getfattr_text(from));
    // Two empty listings would also be equal, so this makes sure that something was copied.
    EXPECT_NE(getfattr_text(to), "");

    // Three puts, one value; an empty stream stores an empty value.
    {
        FS::xattr_ostream out(FS::Item::make(to), FS::xattr_entry{kestrune::u8string("user.pieces"), 0});
        out << "ab" << 'c' << std::string("def");
    }
    { FS::xattr_ostream out(FS::Item::make(to), FS::xattr_entry{kestrune::u8string("user.nothing"), 0}); }
    EXPECT_EQ(command_output("getfattr --absolute-names --only-values -n user.pieces " + shell_quote(to)), "abcdef");
    EXPECT_EQ(command_output("getfattr --absolute-names -n user.nothing " + shell_quote(to) + " | sed -n 2p"), "user.nothing=\"\"\n");
}

TEST(XattrStreams, NeverWriteThroughAFinalLink)
{
    ScratchDir dir("xattr-link");
    const std::string target = dir.write("target", "t");
    ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
    {
        FS::xattr_ostream out(FS::Item::make(dir / "link"), FS::xattr_entry{kestrune::u8string("user.planted"), 0});
        out << "value";
    }
    // Stored on the link itself or refused (a link takes no user
    // attributes), never on what it points at.
    EXPECT_EQ(getfattr_text(target), "");
}

TEST(FolderHelpers, MakeParentsCases)
{
    ScratchDir dir("folder-helpers");
    velmora_test::writeFile(dir / "file", "f");
    struct Case {
        std::string path;
        int result;
        // Compared just for rows whose result is not 0.
        int error;
    } cases[] = {
        {dir / "a/b/c", 0, 0},
        {dir / "a/b/c", 0, 0},  // already there
        {dir / "file/below/deeper", -1, EACCES},
        {"", -1, EINVAL},
    };
    // The order of the rows matters: the second needs the folders made by the first, and the
    // checks after the loop use them too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(kt_mkdir_parents(c.path, 0755), c.result);
        if (c.result != 0) EXPECT_EQ(errno, c.error);
        else EXPECT_TRUE(kt_stat_is_directory(c.path));
    }
    EXPECT_FALSE(kt_stat_is_directory(dir / "file/below"));
    // Removes c alone. a/b stays, so making it again with kt_mkdir fails with EEXIST, where
    // kt_mkdir_parents accepts a folder that exists.
    EXPECT_EQ(kt_rmdir(dir / "a/b/c"), 0);
    EXPECT_FALSE(kt_stat_is_directory(dir / "a/b/c"));
    EXPECT_EQ(kt_mkdir(dir / "a/b", 0755), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST(VolumeHelpers, ReadOnlyAsFindmntSaysAndNoEventStream)
{
    ScratchDir dir("volume-helpers");
    for (const std::string& p : {std::string("/"), std::string("/proc"), std::string("/sys"), std::string("/proc/sys"), dir.path()}) {
        SCOPED_TRACE(p);
        const std::string options = velmora_test::command_output("findmnt -n -o OPTIONS -T " + p);
        // Looks at the first option alone, so "rw,errors=remount-ro" does not count as read-only.
        // A lone "ro" still has its newline.
        const bool oracle = options.rfind("ro,", 0) == 0 || options == "ro\n";
        // Starts with an error set, to show that a successful call clears it.
        std::error_code error = std::make_error_code(std::errc::io_error);
        EXPECT_EQ(KT::volume_is_readonly(p, error), oracle) << options;
        EXPECT_FALSE(error);

        const auto info = KT::FS::device_event_info(p, error);
        EXPECT_EQ(std::to_string(info.device) + "\n", velmora_test::command_output("stat -c %d " + p));
        // The device number is filled in although an error is set: ENOTSUP here means that the
        // path was found but has no event stream.
        EXPECT_EQ(error.value(), ENOTSUP);
        EXPECT_STREQ(info.uuid.c_str(), "");
        EXPECT_EQ(KT::FS::volume_event_state(p, error), "");
        EXPECT_EQ(error.value(), ENOTSUP);
    }
    std::error_code error;
    EXPECT_FALSE(KT::volume_is_readonly(dir / "missing", error));
    EXPECT_EQ(error.value(), ENOENT);
    // A missing path leaves the device at 0 and gives ENOENT instead of ENOTSUP.
    EXPECT_EQ(KT::FS::device_event_info(dir / "missing", error).device, 0u);
    EXPECT_EQ(error.value(), ENOENT);
    EXPECT_EQ(KT::FS::volume_event_state(dir / "missing", error), "");
    EXPECT_EQ(error.value(), ENOENT);
}

}  // namespace
