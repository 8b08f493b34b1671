// The build constants and the build step that writes them: the revision is
// checked against git itself, and the generator script is run on a folder
// outside any checkout and on this checkout.
#include "appframework/build_info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/tests/command_output.h"

namespace {

using kt_test::command_output;
using kt_test::shell_quote;

// Tests the build constants linked into this program and the script that generates them. The tests
// of the linked constants come first and need no fixture; the revision test also asks git, because
// its value changes from commit to commit. The script tests exist only when
// VELMORA_BUILD_INFO_SCRIPT is defined. Each of them runs cmake on the script in its own scratch
// folder, then reads back the revision file or the C++ source that was written. Commands go
// through a shell, so paths are quoted and the exit status decides success.
std::string trimmed(std::string text)
{
    // The empty check has to come first, since back() on an empty string is undefined. Tabs and
    // carriage returns are kept.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Returns the whole file byte for byte, final newline included. A file that cannot be opened gives
// an empty string, so a missing output shows up in the callers as a text mismatch.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// True also when the source folder is a subfolder of a repository, since git searches upwards.
// Only the exit status counts. A machine without git gives false as well, because the shell then
// reports a failure.
bool sourceIsGitCheckout()
{
    int status = -1;
    command_output("git -C " + shell_quote(VELMORA_SOURCE_DIR) + " rev-parse --git-dir >/dev/null 2>&1", &status);
    return status == 0;
}

TEST(BuildInfo, NoSupportAddressesUnlessTheBuildSetsThem)
{
    // The test build sets none: nothing may be sent anywhere.
    EXPECT_STREQ(KTAppSupportUploadURL(), "");
    EXPECT_STREQ(KTAppSupportNoReplyAddress(), "");
}

// These literals are repeated in the script tests below and in the Info.plist test of the bundle,
// so a version change has to touch them all. The last check compares pointers, not characters.
TEST(BuildInfo, FixedConstants)
{
    EXPECT_STREQ(KTAppProductName(), "Velmora");
    EXPECT_STREQ(KTAppVersion(), "1.0.0");
    EXPECT_STREQ(KTAppBuildNumber(), "1000.00.01");
    // Static storage: the same text at every call.
    EXPECT_EQ(KTAppProductName(), KTAppProductName());
}

TEST(BuildInfo, ServiceAddressesAreEmptyUnlessTheBuildSetsThem)
{
    // The default build sets none: the features that use them are off.
    EXPECT_STREQ(KTServiceAddress("support"), "");
    EXPECT_STREQ(KTServiceAddress("promo"), "") << "no offers or web alerts are asked for";
    EXPECT_STREQ(KTServiceAddress("no such service"), "");
    // An unknown name and a null name both have to give an empty string. A null result would fail
    // here, because EXPECT_STREQ tells null from empty.
    EXPECT_STREQ(KTServiceAddress(nullptr), "");
}

TEST(BuildInfo, RevisionIsACommitOfThisCheckout)
{
    const std::string revision = KTAppSourceRevision();
    if (!sourceIsGitCheckout()) {
        EXPECT_EQ(revision, "unknown");
        return;
    }
    ASSERT_TRUE(std::regex_match(revision, std::regex("[0-9a-f]{8,}"))) << revision;
    // The build may be a little older than the checkout (a commit made
    // since): the revision must be HEAD or one of its ancestors.
    const std::string git = "git -C " + shell_quote(VELMORA_SOURCE_DIR);
    // Starts at a failing value, so a status that is never filled in cannot pass for success.
    int status = -1;
    // Git counts a commit as its own ancestor, so a build made exactly at HEAD passes too.
    command_output(git + " merge-base --is-ancestor " + shell_quote(revision) + " HEAD", &status);
    EXPECT_EQ(status, 0) << revision << " is no ancestor of HEAD";
    // Expands the short revision to the full hash and compares the leading digits: an eight digit
    // revision must equal the first eight of the full hash. This catches a tag or branch whose
    // name happens to look like a hash and resolves to another commit.
    const std::string full = trimmed(command_output(git + " rev-parse " + shell_quote(revision) + "^{commit}"));
    EXPECT_EQ(full.substr(0, revision.size()), revision);
}

#ifdef VELMORA_BUILD_INFO_SCRIPT

// Gives each test its own scratch folder and runs the generator in it, so the build's own
// generated files are not touched.
class BuildInfoScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "buildinfo-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer; the real
        // folder name is in pattern only after the call.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        scratch = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(scratch, ignored);
    }

    // Callers quote their own values, since the arguments go into the shell command as they are.
    // The definitions must stand before -P, or cmake does not pass them to the script.
    int run(const std::string& arguments)
    {
        int status = -1;
        command_output("cmake " + arguments + " -P " + shell_quote(VELMORA_BUILD_INFO_SCRIPT) + " 2>&1", &status);
        return status;
    }
    // Uses EXPECT because the ASSERT macros only work in functions returning void. The text comes
    // back with its newline, which the callers include in what they expect.
    std::string revisionOf(const std::string& sourceDir, const std::string& out)
    {
        EXPECT_EQ(run("-DMODE=revision -DOUTPUT=" + shell_quote(out) + " -DSOURCE_DIR=" + shell_quote(sourceDir) +
                      " -DGIT_EXECUTABLE=git"),
                  0);
        return readFile(out);
    }

    std::string scratch;
};

TEST_F(BuildInfoScript, RevisionOutsideACheckoutIsUnknown)
{
    std::filesystem::create_directories(scratch + "/plain");
    // No git repository encloses the scratch folder (unless the temporary
    // folder itself lies in one: then there is nothing to show here).
    int status = -1;
    command_output("git -C " + shell_quote(scratch + "/plain") + " rev-parse --git-dir >/dev/null 2>&1", &status);
    if (status == 0)
        GTEST_SKIP() << "the temporary folder lies inside a git checkout";
    EXPECT_EQ(revisionOf(scratch + "/plain", scratch + "/rev.txt"), "unknown\n");
}

TEST_F(BuildInfoScript, RevisionOfThisCheckoutIsGitsShortHead)
{
    if (!sourceIsGitCheckout())
        GTEST_SKIP() << "the sources are no git checkout";
    // Left untrimmed on purpose: the file must hold the hash and one newline, just as git prints
    // it. With --short=8 git may print more than eight digits when eight are ambiguous.
    const std::string expected =
        command_output("git -C " + shell_quote(VELMORA_SOURCE_DIR) + " rev-parse --short=8 HEAD");
    EXPECT_EQ(revisionOf(VELMORA_SOURCE_DIR, scratch + "/rev.txt"), expected);
}

TEST_F(BuildInfoScript, UnchangedTextLeavesTheFileAlone)
{
    const std::string rev = scratch + "/rev.txt";
    const std::string source = scratch + "/build_info.cpp";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // cmake reads it.
    std::ofstream(rev) << "0123abcd\n";
    const std::string arguments = "-DMODE=source -DOUTPUT=" + shell_quote(source) + " -DREVISION_FILE=" +
                                  shell_quote(rev) + " -DPRODUCT_NAME=Velmora -DAPP_VERSION=1.0.0" +
                                  " -DBUILD_NUMBER=1000.00.01";
    ASSERT_EQ(run(arguments), 0);
    const std::string text = readFile(source);
    EXPECT_NE(text.find("const char* KTAppSourceRevision() { return \"0123abcd\"; }"), std::string::npos) << text;
    EXPECT_NE(text.find("const char* KTAppBuildNumber() { return \"1000.00.01\"; }"), std::string::npos) << text;

    // Backdate the file; a second run with the same revision must not touch it.
    const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    // Without the old time, a rewrite within the same second would leave st_mtime equal and go
    // unnoticed.
    ASSERT_EQ(::utimes(source.c_str(), old), 0);
    ASSERT_EQ(run(arguments), 0);
    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);

    // A new revision rewrites it.
    std::ofstream(rev) << "fedc9876\n";
    ASSERT_EQ(run(arguments), 0);
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, 1000000000);
    EXPECT_NE(readFile(source).find("\"fedc9876\""), std::string::npos);
}

TEST_F(BuildInfoScript, OnlyHexadecimalRevisionsReachTheSource)
{
    const std::string rev = scratch + "/rev.txt";
    const std::string source = scratch + "/build_info.cpp";
    // Pasted unchecked into the generated source, this text would close the string literal and add
    // a statement of its own. The script must still succeed and fall back to "unknown".
    std::ofstream(rev) << "\"; system(\"x\"); //\n";
    ASSERT_EQ(run("-DMODE=source -DOUTPUT=" + shell_quote(source) + " -DREVISION_FILE=" + shell_quote(rev) +
                  " -DPRODUCT_NAME=Velmora -DAPP_VERSION=1.0.0 -DBUILD_NUMBER=1000.00.01"),
              0);
    const std::string text = readFile(source);
    EXPECT_NE(text.find("KTAppSourceRevision() { return \"unknown\"; }"), std::string::npos) << text;
    EXPECT_EQ(text.find("system"), std::string::npos);
}

TEST_F(BuildInfoScript, AServiceAddressReachesTheSourceOnlyWhenItIsAPlainHttpsAddress)
{
    const std::string rev = scratch + "/rev.txt";
    const std::string source = scratch + "/build_info.cpp";
    std::ofstream(rev) << "0123abcd\n";
    const std::string common = "-DMODE=source -DOUTPUT=" + shell_quote(source) + " -DREVISION_FILE=" +
                               shell_quote(rev) + " -DPRODUCT_NAME=Velmora -DAPP_VERSION=1.0.0" +
                               " -DBUILD_NUMBER=1000.00.01";
    // The quotes keep the shell from taking the bar as a pipe. Entries are split at the bar and
    // each name ends at the first equals sign, so the x=1 inside the address survives, and
    // "other=" becomes an entry with an empty address.
    ASSERT_EQ(run(common + " " + shell_quote("-DSERVICES=support=https://help.example/velmora?x=1|other=")), 0);
    const std::string text = readFile(source);
    EXPECT_NE(text.find("{\"support\", \"https://help.example/velmora?x=1\"}"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"other\", \"\"}"), std::string::npos) << text;
    for (const char* bad : {"support=https://a\"b", "support=http://plain.example", "support=javascript:x",
                            "Bad=https://a.example"}) {
        SCOPED_TRACE(bad);
        // The accepted run above left a source file behind; it has to go first, or the check below
        // could not show that a refused entry writes nothing.
        std::filesystem::remove(source);
        // Unlike a bad revision, a bad service entry must fail the run. The last entry has a
        // well-formed https address, so there it is the name that is refused.
        EXPECT_NE(run(common + " " + shell_quote(std::string("-DSERVICES=") + bad)), 0);
        EXPECT_FALSE(std::filesystem::exists(source));
    }
}

#endif

} // namespace
