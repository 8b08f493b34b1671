// Support folders and their checks, the rescue-boot test and the
// application's messages.
#include "appframework/application.h"
#include "appframework/tests/application_test_support.h"
#include "appframework/text_log_file.h"
#include "base/filesystem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/tests/command_output.h"

namespace fs = kestrune::filesystem::v1;
using appbase_test::CapturedLog;
using appbase_test::ScopedEnv;
using appbase_test::ScratchDir;

namespace {

// Checks where support folders are created, which ownership and mode problems are logged, how a
// kernel command line is judged and where application messages end up. Expected log texts are
// rebuilt by small helpers and compared exactly with what CapturedLog collected, while modes and
// owners are read back through the external stat program. Environment variables and the
// shared-directory override steer most of the folder tests into scratch trees. Cases that need
// other user ids skip unless run as root, and take those ids only in a forked child. The
// minimal-system answer is state of the whole process, so tests that set it reset it to nullopt.
constexpr uid_t kOtherUser = 65534;

// The owner found comes first and the owner required second; swapping them gives a text that no
// longer matches the log.
std::string notOwned(unsigned owner, unsigned expected, const std::string& path)
{
    return "Support path is not owned by us! " + std::to_string(owner) + " != " + std::to_string(expected) + " (" +
           path + ")";
}

// The mode is written in decimal, not octal: 0500 appears as 320 and 0775 as 509.
std::string badMode(unsigned mode, const std::string& path)
{
    return "Support path has unexpected permissions! " + std::to_string(mode) + " (" + path + ")";
}

std::string notAccessible(const std::string& path)
{
    return "Support path is not accessible! (" + path + ")";
}

// The octal mode and owner of a path as stat(1) reports them.
struct StatFacts {
    std::string mode; // "700"
    unsigned owner = 0;
};

// Asks a separate program, so the result does not rest on the code under test. If the command
// prints nothing, the mode stays empty and the owner stays 0.
StatFacts statTool(const std::string& path)
{
    std::istringstream in(kt_test::command_output("stat -c '%a %u' " + kt_test::shell_quote(path)));
    StatFacts facts;
    in >> facts.mode >> facts.owner;
    return facts;
}

// --- per-user folder ----------------------------------------------------------------------

TEST(SupportFolders, PerUserFolderIsMadeBelowTheDataHomeWithPrivateMode)
{
    ScratchDir scratch;
    const std::string dataHome = scratch / "deep/data"; // missing: made too
    ScopedEnv env("XDG_DATA_HOME", dataHome);
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    CapturedLog log;
    const std::string path = app->applicationSupportPathWithLeaf(std::string("LeafOne"), false);
    EXPECT_EQ(path, dataHome + "/LeafOne");
    const StatFacts facts = statTool(path);
    EXPECT_EQ(facts.mode, "700");
    EXPECT_EQ(facts.owner, ::geteuid());
    EXPECT_TRUE(log.containing("Support path").empty());

    // An existing folder is used as it is.
    ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
    // The folder now has a mode that differs from the one used at creation. Finding it unchanged
    // afterwards shows that the private mode is applied only to folders the call makes itself.
    EXPECT_EQ(app->applicationSupportPathWithLeaf(std::string("LeafOne"), false), path);
    EXPECT_EQ(statTool(path).mode, "750");
}

TEST(SupportFolders, MissingLeafIsTheBundleNameOrTheProductName)
{
    ScratchDir scratch;
    ScopedEnv env("XDG_DATA_HOME", scratch.path());
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    // The test program sits in no bundle: the product name.
    EXPECT_EQ(app->applicationSupportPathWithLeaf(std::nullopt, false), scratch / "Velmora");
    EXPECT_TRUE(std::filesystem::is_directory(scratch / "Velmora"));
}

TEST(SupportFolders, ThePerUserPathIsWorkedOutOnce)
{
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    // This first call fixes the path. The leaf and the data home are both changed only afterwards,
    // so either of them being read again would show.
    const std::string first = app->applicationSupportPath();
    app->setApplicationSupportLeaf("SomethingElse");
    ScratchDir scratch;
    ScopedEnv env("XDG_DATA_HOME", scratch.path());
    EXPECT_EQ(app->applicationSupportPath(), first);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "nothing is made on a later call";
}

struct UserCheckCase {
    const char* what;
    mode_t mode;
    bool otherEffectiveUser; // check as if running as another (non-root) user
    // Takes precedence over otherEffectiveUser when both are set.
    bool asRoot;             // check as if running as root
    bool expectNotOwned;
    bool expectBadMode;
};

// The owner's write and search bits are what counts for a per-user folder: 0500 lacks the first
// and 0600 the second, while 0755 passes although others may read it. The last row, 0077, gives
// the owner nothing and belongs to someone else, so both messages are expected.
const UserCheckCase kUserCheckCases[] = {
    {"ours and private", 0700, false, false, false, false},
    {"ours and readable by others", 0755, false, false, false, false},
    {"someone else's", 0700, true, false, true, false},
    {"someone else's, but root may use anything", 0700, true, true, false, false},
    {"ours without write permission", 0500, false, false, false, true},
    {"ours without search permission", 0600, false, false, false, true},
    {"someone else's and unusable", 0077, true, false, true, true},
};

void PrintTo(const UserCheckCase& c, std::ostream* os) { *os << c.what; }

class PerUserChecks : public ::testing::TestWithParam<UserCheckCase> {};

TEST_P(PerUserChecks, LogWhatIsWrong)
{
    const auto& c = GetParam();
    ScratchDir scratch;
    const std::string folder = scratch / "support";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // mkdir filters its mode through the umask, so chmod sets the exact bits of the row.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const unsigned owner = statTool(folder).owner;
    // Derived from the real owner, so the rows hold for whoever runs the tests: with owner 1000,
    // another user is 1001, root is 0, and otherwise it is 1000 itself.
    const unsigned asUser = c.asRoot ? 0u : c.otherEffectiveUser ? owner + 1 : owner;

    CapturedLog log;
    // The user to check against is a parameter, so no row has to change the ids of the test
    // process.
    KT::application_detail::check_support_folder(folder, false, asUser);
    // Filled in the order in which the messages are logged, ownership before permissions, because
    // the vectors are compared element by element.
    std::vector<std::string> expected;
    if (c.expectNotOwned)
        expected.push_back(notOwned(owner, asUser, folder));
    if (c.expectBadMode)
        expected.push_back(badMode(c.mode, folder));
    EXPECT_EQ(log.containing("Support path"), expected) << c.what;
    // A wrong owner is an error, while wrong permissions are only a warning.
    for (const auto& m : log.messages()) {
        if (m.text.find("not owned") != std::string::npos) {
            EXPECT_EQ(m.level, KT::log::level_error);
        } else if (m.text.find("permissions") != std::string::npos) {
            EXPECT_EQ(m.level, KT::log::level_warning);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PerUserChecks, ::testing::ValuesIn(kUserCheckCases));

TEST(SupportFolders, AnUnreachableFolderIsReportedAndStillReturned)
{
    ScratchDir scratch;
    // A file where the data home should be: nothing can be made below it.
    const std::string blocker = scratch / "file";
    std::ofstream(blocker) << "x";
    ScopedEnv env("XDG_DATA_HOME", blocker);
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    CapturedLog log;
    // The path is returned even though nothing could be created, so a caller cannot take a
    // returned path as proof that the folder exists.
    EXPECT_EQ(app->applicationSupportPathWithLeaf(std::string("Leaf"), false), blocker + "/Leaf");
    // Exactly one message: a folder that cannot be reached gets no ownership or permission message
    // on top.
    EXPECT_EQ(log.containing("Support path"), std::vector<std::string>{notAccessible(blocker + "/Leaf")});
}

// Runs applicationSupportPathWithLeaf(leaf, false) in a child that first
// takes other ids with becomeUser (and exits at once when it cannot); returns
// the path and the support-folder messages, one a line, with a line saying so
// at the end when the child did not succeed.
std::string supportPathInChild(const std::function<bool()>& becomeUser, const std::string& leaf)
{
    // The child's memory is its own after the fork, so the path and the log texts have to travel
    // back through this pipe.
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    CapturedLog log; // installed before the fork, used by the child
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    const pid_t child = ::fork();
    if (child < 0)
        return "fork failed";
    // The child gives up its ids for good and leaves through _exit, so neither destructors nor
    // exit handlers of the test program run a second time. Status 3 means that the ids could not
    // be taken.
    if (child == 0) {
        ::close(fds[0]);
        if (!becomeUser())
            ::_exit(3);
        std::string report = app->applicationSupportPathWithLeaf(leaf, false) + "\n";
        for (const auto& text : log.containing("Support path"))
            report += text + "\n";
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    // Ends when the last write end is closed, which is why the parent closes its own copy first;
    // otherwise this would block forever. Reading before waitpid also keeps a child with a long
    // report from getting stuck on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    // The failure is added to the report, so the caller's comparison fails and shows the reason.
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += "child failed with status " + std::to_string(status);
    return report;
}

// As supportPathInChild, in a child whose real ids are `user`'s and whose
// effective ids stay root's.
std::string supportPathAsRootForUser(uid_t user, const std::string& leaf)
{
    // The user's number serves as the group id too. Only the real ids change; effective and saved
    // ids stay 0, so the child keeps root's rights.
    return supportPathInChild([user] { return ::setresgid(user, 0, 0) == 0 && ::setresuid(user, 0, 0) == 0; },
                              leaf);
}

// A non-root process that finds its per-user folder owned by someone else
// is told so, and gets the path all the same. Needs root to make the folder
// another user's and to become a third user in a child.
TEST(SupportFolders, ANonRootProcessIsToldOfAFolderItDoesNotOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder to another user";
    ScratchDir scratch;
    // Lets the child's user pass through the scratch folder. Otherwise the lookup would fail on
    // the way and the folder's owner would never be seen.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const std::string folder = scratch / "Theirs";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    // 65533, neither root nor the owner of the folder.
    const uid_t childUser = kOtherUser - 1;

    ScopedEnv env("XDG_DATA_HOME", scratch.path());
    const auto becomeChildUser = [childUser] {
        // Groups go first and the user last: once the user ids are no longer root's, the process
        // may not change its groups any more.
        return ::setgroups(0, nullptr) == 0 && ::setresgid(childUser, childUser, childUser) == 0 &&
               ::setresuid(childUser, childUser, childUser) == 0;
    };
    // Mode 0700 satisfies the permission check, so ownership is the only complaint after the path.
    EXPECT_EQ(supportPathInChild(becomeChildUser, "Theirs"),
              folder + "\n" + notOwned(kOtherUser, childUser, folder) + "\n");
}


// A program running as root for another user makes that user's folders
// with the user's credentials: they belong to the user from the start, and
// where the user may not create anything nothing is created, although root
// could. The user "nobody" has the home folder /nonexistent, which the test
// makes for the time it runs.
TEST(SupportFolders, RootWorkingForAUserCreatesWithTheUsersCredentials)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const passwd* nobody = ::getpwuid(kOtherUser);
    // The folder is made in the real file system, so the test goes ahead only when the account's
    // home is exactly this path.
    if (!nobody || !nobody->pw_dir || std::string(nobody->pw_dir) != "/nonexistent")
        GTEST_SKIP() << "no user " << kOtherUser << " with the home folder /nonexistent";
    const std::string home = nobody->pw_dir;
    struct stat st {};
    // Must come before the mkdir and the cleanup object below, which removes the whole tree: a
    // folder that was already there must not be deleted.
    if (::lstat(home.c_str(), &st) == 0)
        GTEST_SKIP() << home << " exists on this machine";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    // Cleans up from a destructor, so the folder also goes away when an ASSERT leaves the test
    // early. The error_code form of remove_all reports errors without throwing out of the
    // destructor.
    struct RemoveHome {
        std::string path;
        ~RemoveHome()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removeHome{home};
    const std::string path = home + "/.local/share/Probe";

    // Root's home folder, closed to the user: nothing is made in it.
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    // This stage has to come first, because the second one creates the folders whose absence is
    // checked here. With the home owned by root and mode 0755, the user can look inside but not
    // create anything.
    EXPECT_EQ(supportPathAsRootForUser(kOtherUser, "Probe"), path + "\n" + notAccessible(path) + "\n");
    EXPECT_NE(::lstat((home + "/.local").c_str(), &st), 0) << "root made a folder the user could not";

    // The user's own home folder: every new folder is the user's.
    ASSERT_EQ(::chown(home.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    EXPECT_EQ(supportPathAsRootForUser(kOtherUser, "Probe"), path + "\n");
    // All three levels are new, so each must have the user as owner, not just the last one.
    for (const std::string& folder : {home + "/.local", home + "/.local/share", path}) {
        const StatFacts facts = statTool(folder);
        EXPECT_EQ(facts.owner, kOtherUser) << folder;
        EXPECT_EQ(facts.mode, "700") << folder;
    }
}

// --- shared folder -------------------------------------------------------------------------

class SharedFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the name is set; the folder is not created, so each test decides whether it exists
        // beforehand and in what state.
        base = scratch / "kestrune";
        fs::detail::set_shared_directory_override(fs::search_directory::application_support, fs::path(base));
    }
    void TearDown() override
    {
        // The override is global to the process. Clearing it keeps later tests from being pointed
        // at a scratch tree that has been removed.
        fs::detail::set_shared_directory_override(fs::search_directory::application_support, fs::path());
    }
    // The messages about folders of our scratch tree.
    std::vector<std::string> ours(const CapturedLog& log) const
    {
        // Folders above the scratch tree can be reported too, and their state depends on the
        // machine, so only texts that contain the scratch path are kept.
        std::vector<std::string> found;
        for (const auto& text : log.containing("Support path"))
            if (text.find(scratch.path()) != std::string::npos)
                found.push_back(text);
        return found;
    }

    ScratchDir scratch;
    std::string base;
};

TEST_F(SharedFolder, IsMadeReadableByAllAndWritableByItsOwnerOnly)
{
    ::umask(077); // not what decides the mode of a shared folder
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    CapturedLog log;
    const std::string path = app->applicationSupportPathWithLeaf(std::string("Shared"), true);
    ::umask(022);
    EXPECT_EQ(path, base + "/Shared");
    // Under a umask of 077 a plain mkdir could give at most 0700, so 755 on both levels shows that
    // the mode is set regardless of it.
    EXPECT_EQ(statTool(base).mode, "755");
    EXPECT_EQ(statTool(path).mode, "755");
    if (::geteuid() == 0) {
        // mkdtemp's folder is 0700 and ours: nothing to say.
        EXPECT_EQ(ours(log), std::vector<std::string>{});
    } else {
        // Not root's: every folder of ours on the way is reported.
        const unsigned me = ::geteuid();
        // Messages run from the outermost folder inwards, and the required owner of a shared
        // folder is 0 at every level.
        EXPECT_EQ(ours(log), (std::vector<std::string>{notOwned(me, 0, scratch.path()), notOwned(me, 0, base),
                                                       notOwned(me, 0, path)}));
    }
}

TEST_F(SharedFolder, EveryFolderOnTheWayMustBeRootsAndClosedToOthers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make root-owned folders of other owners";
    const std::string leaf = base + "/Shared";
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(leaf.c_str(), 0755), 0);

    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
        uid_t owner;
        std::vector<std::string> expected;
    };
    // Each row spoils one folder in one respect. Write permission for the group (0775) or for
    // others (0757) is reported, unless the sticky bit is set on a folder above, as in 01777. 0655
    // lacks the owner's search bit, so it is reported although nobody else can write.
    const Case cases[] = {
        {"group-writable folder above", base, 0775, 0, {badMode(0775, base)}},
        {"world-writable folder above", base, 0757, 0, {badMode(0757, base)}},
        {"a sticky world-writable folder above is fine", base, 01777, 0, {}},
        {"another owner above", base, 0755, kOtherUser, {notOwned(kOtherUser, 0, base)}},
        {"another owner of the folder itself", leaf, 0755, kOtherUser, {notOwned(kOtherUser, 0, leaf)}},
        {"the folder itself writable by its group", leaf, 0775, 0, {badMode(0775, leaf)}},
        {"the folder itself without the owner's search bit", leaf, 0655, 0, {badMode(0655, leaf)}},
    };
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    for (const auto& c : cases) {
        ASSERT_EQ(::chown(c.path.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        CapturedLog log;
        EXPECT_EQ(app->applicationSupportPathWithLeaf(std::string("Shared"), true), leaf) << c.what;
        EXPECT_EQ(ours(log), c.expected) << c.what;
        // Restores root's ownership and 0755, so that the next row starts from a tree with nothing
        // to report.
        ASSERT_EQ(::chown(c.path.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(c.path.c_str(), 0755), 0);
    }
}

TEST_F(SharedFolder, FoldersBehindASymbolicLinkAreCheckedToo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a tree of root's folders";
    const std::string real = scratch / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(real.c_str(), 0775), 0); // open to the group
    // The base folder is now only a link, so the walk has to look at the link and at the folder it
    // leads to.
    ASSERT_EQ(::symlink(real.c_str(), base.c_str()), 0);
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    CapturedLog log;
    // The result keeps the name of the link and is not resolved to the real folder.
    EXPECT_EQ(app->applicationSupportPathWithLeaf(std::string("Shared"), true), base + "/Shared");
    EXPECT_TRUE(std::filesystem::is_directory(real + "/Shared"));
    // The message names the real folder, since the mode at fault is that of the target and not of
    // the link.
    EXPECT_EQ(ours(log), std::vector<std::string>{badMode(0775, real)});

    // A link that someone else owns could be pointed elsewhere.
    ASSERT_EQ(::lchown(base.c_str(), kOtherUser, kOtherUser), 0);
    // Removes the first finding, so that only the link's owner is left to report.
    ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
    log.clear();
    app->applicationSupportPathWithLeaf(std::string("Shared"), true);
    EXPECT_EQ(ours(log), std::vector<std::string>{notOwned(kOtherUser, 0, base)});
}

// --- minimal system ------------------------------------------------------------------------

struct CmdlineCase {
    const char* cmdline;
    bool minimal;
};

// Covers the word "single", a rescue unit and the word "emergency", the last one without a newline
// at the end. Naming some other systemd unit is not enough, and an empty line counts as a normal
// boot.
const CmdlineCase kCmdlineCases[] = {
    {"BOOT_IMAGE=/boot/vmlinuz-6.1.0-18-amd64 root=UUID=1234 ro quiet\n", false},
    {"BOOT_IMAGE=/boot/vmlinuz root=/dev/sda1 ro single\n", true},
    {"root=/dev/sda1 ro systemd.unit=rescue.target\n", true},
    {"root=/dev/sda1 ro systemd.unit=graphical.target\n", false},
    {"root=/dev/sda1 emergency", true},
    {"", false},
};

void PrintTo(const CmdlineCase& c, std::ostream* os) { *os << '"' << c.cmdline << '"'; }

class MinimalSystem : public ::testing::TestWithParam<CmdlineCase> {};

TEST_P(MinimalSystem, FollowsTheKernelCommandLine)
{
    ScratchDir scratch;
    const std::string file = scratch / "cmdline";
    std::ofstream(file) << GetParam().cmdline;
    CapturedLog log;
    EXPECT_EQ(KT::application_detail::read_minimal_system(file), GetParam().minimal) << GetParam().cmdline;
    EXPECT_TRUE(log.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, MinimalSystem, ::testing::ValuesIn(kCmdlineCases));

TEST(MinimalSystemFailure, AnUnreadableCommandLineIsANormalBootWithAWarning)
{
    ScratchDir scratch;
    struct Case {
        std::string path;
        int error;
    };
    // A missing file fails with ENOENT, while a directory exists but cannot be read as a file and
    // gives EISDIR. Both must end in the same answer and the same form of message.
    const Case cases[] = {{scratch / "missing", ENOENT}, {scratch.path(), EISDIR}};
    for (const auto& c : cases) {
        CapturedLog log;
        EXPECT_FALSE(KT::application_detail::read_minimal_system(c.path));
        const auto messages = log.messages();
        // Stops here on a wrong count, because the lines below index the first message.
        ASSERT_EQ(messages.size(), 1u) << c.path;
        EXPECT_EQ(messages[0].level, KT::log::level_warning);
        EXPECT_EQ(messages[0].text, "sysctl:singleuser failed with " + std::to_string(c.error) + "\n");
    }
}

TEST(MinimalSystemFailure, TheAnswerIsCached)
{
    // Both values are tried, so at least one of them differs from what the machine itself would
    // answer and can only come from the stored value.
    KT::application_detail::set_minimal_system(true);
    EXPECT_TRUE(KTApplication::minimalSystem());
    KT::application_detail::set_minimal_system(false);
    EXPECT_FALSE(KTApplication::minimalSystem());
    KT::application_detail::set_minimal_system(std::nullopt); // read again
    // The real answer is asserted only if none of the rescue words occurs in the machine's own
    // command line; otherwise the test makes no claim about it.
    std::ifstream in("/proc/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This machine runs the tests: it was not booted for rescue work.
    if (text.find("rescue") == std::string::npos && text.find("emergency") == std::string::npos &&
        text.find(" single") == std::string::npos) {
        EXPECT_FALSE(KTApplication::minimalSystem());
    }
}

// --- messages -------------------------------------------------------------------------------

TEST(ApplicationMessages, WithoutALogFileTheyGoToTheTextLoggerWhateverTheLevel)
{
    // Fixes the answer for this test: on a machine booted for rescue work the messages would be
    // dropped.
    KT::application_detail::set_minimal_system(false);
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    CapturedLog log;
    app->logWithLevel(10, "disk %s has %d bad blocks", "sdb", 3);
    app->log("done in %.1f s", 2.5);
    app->logWithLevel(1, "%s", "100% sure"); // a percent sign in the text is not a format
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].level, 10);
    EXPECT_EQ(messages[0].text, "disk sdb has 3 bad blocks");
    // log() takes no level and uses 3.
    EXPECT_EQ(messages[1].level, 3);
    EXPECT_EQ(messages[1].text, "done in 2.5 s");
    EXPECT_EQ(messages[2].text, "100% sure");
    KT::application_detail::set_minimal_system(std::nullopt);
}

TEST(ApplicationMessages, AreDroppedInAMinimalSystem)
{
    KT::application_detail::set_minimal_system(true);
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    CapturedLog log;
    app->logWithLevel(1, "lost %d", 1);
    app->log("lost too");
    EXPECT_TRUE(log.messages().empty());
    KT::application_detail::set_minimal_system(std::nullopt);
}

std::string fileText(const std::string& path)
{
    // A file that cannot be opened gives an empty string, so the searches in the tests fail
    // instead of throwing.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ApplicationMessages, WithALogFileTheyGoIntoIt)
{
    ScratchDir scratch;
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    ktlog_handle* first = ktlog_open(scratch / "first.log");
    ASSERT_NE(first, nullptr);
    app->setLogHandle(first);
    // Replacing a handle closes the old one, so setting the same handle again has to be
    // recognised; otherwise the application would go on with a closed handle.
    app->setLogHandle(first); // the same again: still open and in use
    EXPECT_EQ(app->logHandle(), first);
    CapturedLog log;
    app->logWithLevel(2, "warning number %d", 1);
    for (int i = 0; i < 200; ++i)
        app->log("line %d", i);

    // A new handle closes the old one only after its lines are written.
    ktlog_handle* second = ktlog_open(scratch / "second.log");
    ASSERT_NE(second, nullptr);
    // The first file is read right after this without a sync, so the switch itself must have
    // written all 201 lines before it returns.
    app->setLogHandle(second);
    const std::string firstText = fileText(scratch / "first.log");
    // The level becomes a letter in the file: 2 is written as [W], and the level used by log() as
    // [I].
    EXPECT_NE(firstText.find("[W] warning number 1\n"), std::string::npos);
    for (int i = 0; i < 200; ++i)
        EXPECT_NE(firstText.find("[I] line " + std::to_string(i) + "\n"), std::string::npos) << i;
    EXPECT_TRUE(log.messages().empty()) << "nothing went to the text logger";

    app->log("into the second");
    // This handle is still open, so its line has to be forced out before the file is read.
    ktlog_sync(second);
    EXPECT_NE(fileText(scratch / "second.log").find("[I] into the second\n"), std::string::npos);
    // Detaches the handle while the scratch folder still exists. The shared slot can keep the
    // application alive after this test, and it should not hold on to a log file that is gone.
    app->setLogHandle(nullptr);
    EXPECT_EQ(app->logHandle(), nullptr);
}

} // namespace
