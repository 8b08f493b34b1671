/*
 * Runs marker creation and coordinated copies on real files in a scratch folder, and path quoting
 * on a table of strings. The file tests set up their items, make the call, then look at the result
 * with lstat, stat or a shell command. Where a command prints nothing on success, an echo after it
 * makes the success visible in the compared output.
 */
#include "clone/backup/marker_file.h"
#include "clone/backup/output_line.h"

#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

using velmora_test::command_output;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;

KT::FS::Item item(const std::string& p) { return KT::FS::Item::make(p); }

mode_t umask_now()
{
    // umask() tells the old mask only while setting a new one, so the mask is 0 until the next
    // line restores it; a file made by another thread in between would get unmasked permissions.
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

TEST(MarkerFile, MadeEmptyKeptWithContentNeverThroughALinkOrOverAFolder)
{
    ScratchDir dir("marker");
    KT::create_marker_file(item(dir / "new"));
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // A mask of 022 makes this 0644, a mask of 077 makes it 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~umask_now());
    EXPECT_EQ(st.st_uid, ::geteuid());

    writeFile(dir / "kept", "content");
    KT::create_marker_file(item(dir / "kept"));
    EXPECT_EQ(readFile(dir / "kept"), "content");

    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    KT::create_marker_file(item(dir / "folder"));
    ASSERT_EQ(::lstat((dir / "folder").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A link at the marker's name is not followed: its target is not made.
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
    KT::create_marker_file(item(dir / "link"));
    // Asks for the link's target by its own name, so a failing lstat means nothing was created
    // there.
    EXPECT_NE(::lstat((dir / "elsewhere").c_str(), &st), 0);

    KT::create_marker_file(item(dir / "missing/parent"));
    EXPECT_NE(::lstat((dir / "missing").c_str(), &st), 0);
}

TEST(CoordinatedCopy, WholeItemOrAttributesOnly)
{
    ScratchDir dir("ccopy");
    writeFile(dir / "src/a", "source data", 0640);
    writeFile(dir / "src/sub/b", "deeper");
    ASSERT_EQ(command_output("setfattr -n user.tag -v blue '" + dir / "src/a" + "' && echo ok"), "ok\n");

    // The whole folder, with its content.
    EXPECT_EQ(KT::coordinated_copy(item(dir / "src"), item(dir / "dst"), KT::copy_safe), 0);
    EXPECT_EQ(command_output("diff -r '" + dir / "src" + "' '" + dir / "dst" + "' && echo same"), "same\n");

    // Attributes only: the data stays what the target had.
    writeFile(dir / "target", "target data", 0600);
    // The target starts as 0600 without user.tag, so 0640 and blue can only come from this call.
    EXPECT_EQ(KT::coordinated_copy_step(item(dir / "src/a"), item(dir / "target"), KT::copy_attributes_only), 0);
    EXPECT_EQ(readFile(dir / "target"), "target data");
    EXPECT_EQ(command_output("getfattr --only-values -n user.tag '" + dir / "target" + "'"), "blue");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(CoordinatedCopy, AFailedCopyGivesItsErrno)
{
    ScratchDir dir("ccopy-fail");
    writeFile(dir / "a", "x");
    // Here the target's folder is missing, below the source itself; both give the errno as the
    // return value.
    EXPECT_EQ(KT::coordinated_copy(item(dir / "a"), item(dir / "no/such/folder/a"), 0), ENOENT);
    EXPECT_EQ(KT::coordinated_copy(item(dir / "missing"), item(dir / "b"), KT::copy_safe), ENOENT);
}

TEST(OutputLine, QuotesBackslashAndDoubleQuoteAndEscapesControlCharacters)
{
    // Newline and carriage return get short escapes, other control bytes an x and two hex digits.
    // The bytes c0 af are an overlong form of a slash, which UTF-8 forbids, so both are escaped.
    // The bell literal is split because the d and e of "del" would be read as more hex digits.
    const struct {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
        {"", "\"\""},
        {"plain, with comma\nand newline", "\"plain, with comma\\nand newline\""},
        {"a\nPROGRESS,100,FIN\r\n", "\"a\\nPROGRESS,100,FIN\\r\\n\""},
        {"tab\tbell\x07" "del\x7f", "\"tab\\x09bell\\x07" "del\\x7f\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
        // Bytes of no UTF-8 sequence (a Linux name is any bytes) are escaped,
        // whole sequences around them kept.
        {"bad-\xff-name", "\"bad-\\xff-name\""},
        {"cut \xe2\x82" "x \xe2\x82\xac", "\"cut \\xe2\\x82" "x \xe2\x82\xac\""},
        {"\xc3", "\"\\xc3\""},
        {"over\xc0\xaflong", "\"over\\xc0\\xaflong\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KT::backup::quote_path(c.text), c.quoted) << c.text;
}

}  // namespace
