/*
 * Checks how a bundle is moved to a user's Trash: the name it gets, the info entry beside it, the
 * ownership and the cases where it has to stay. The fixture builds a home and a bundle in a
 * scratch folder, and each test passes the bundle, the user and a fixed time to KTMoveToTrash,
 * then compares the outcome with what lies on disk. The fixed time and the UTC zone make the time
 * in names and entries predictable. Run as root, the tests use another user's ids, so that changes
 * of owner can be seen; two tests are skipped otherwise.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "helper/tests/helper_test_support.h"
#include "appframework/trash.h"

namespace {

using namespace vurid_test;

// Times are written and read in UTC for the whole test program.
class UtcZone : public ::testing::Environment {
public:
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest owns the environment object and deletes it.
const auto* const utc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// Builds a time from calendar fields read as UTC, whatever the zone of the machine. The tm
// structure counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
std::chrono::system_clock::time_point utcTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The time uses the twelve-hour clock: 15 becomes 3 PM, and hour 0 and hour 12 are both written as
// 12. Dots stand in for colons, and the hour has no leading zero. Only the last extension counts,
// so archive.tar.gz is split before .gz, and a dot at the start of .config does not begin an
// extension.
TEST(TrashCollisionName, TimeGoesBeforeTheExtension)
{
    struct Case {
        const char* name;
        int hour, minute, second;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"Velmora.app", 15, 7, 9, "Velmora 3.07.09 PM.app"},
        {"Velmora.app", 0, 0, 0, "Velmora 12.00.00 AM.app"},
        {"Velmora.app", 12, 30, 5, "Velmora 12.30.05 PM.app"},
        {"Velmora.app", 11, 59, 59, "Velmora 11.59.59 AM.app"},
        {"Tool", 9, 5, 0, "Tool 9.05.00 AM"},
        {"archive.tar.gz", 15, 7, 9, "archive.tar 3.07.09 PM.gz"},
        {".config", 15, 7, 9, ".config 3.07.09 PM"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KTTrashCollisionName(c.name, utcTime(2026, 3, 1, c.hour, c.minute, c.second)), c.expected)
            << c.name << " " << c.hour << ":" << c.minute;
    }
}

// The user whose Trash receives the bundle: nobody when the test runs as
// root (so that ownership changes show), else the test's own user.
KTConsoleUser trashUser(const std::string& home)
{
    if (::geteuid() == 0) {
        return KTConsoleUser{65534, 65534, home};
    }
    return KTConsoleUser{::getuid(), ::getgid(), home};
}

// Sets up an empty home, the path where its Trash is expected and a small bundle with a program
// and a relative link. The Trash itself is not created, so a test that wants existing entries
// makes them first.
class HomeTrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = scratch / "home";
        std::filesystem::create_directories(home);
        user = trashUser(home);
        // As root the new home would belong to root, and a home that is not the user's is not
        // used, so it is handed over first.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);
        }
        // The space in the folder name makes the percent encoding of the path in the info entry
        // visible.
        bundle = scratch / "Applications with space/Velmora.app";
        writeFile(bundle + "/Contents/Info.plist", "<plist/>");
        writeFile(bundle + "/Contents/MacOS/Velmora", "#!/bin/sh\n", 0755);
        std::filesystem::create_symlink("MacOS/Velmora", bundle + "/Contents/link");
        trash = home + "/.local/share/Trash";
    }

    std::string ownerName(uid_t uid) const
    {
        const passwd* pw = ::getpwuid(uid);
        return pw ? pw->pw_name : std::to_string(uid);
    }
    // What the test made in the home becomes the user's, as if they had made it.
    void giveHomeToUser() const
    {
        if (::geteuid() == 0) {
            // Numeric ids are passed, so this works even if the user or group has no name on the
            // machine.
            ASSERT_EQ(runCommand({"chown", "-R", std::to_string(user.uid) + ":" + std::to_string(user.gid), home}), 0);
        }
    }
    std::string groupName(gid_t gid) const
    {
        const group* gr = ::getgrgid(gid);
        return gr ? gr->gr_name : std::to_string(gid);
    }

    Scratch scratch;
    std::string home;
    std::string bundle;
    std::string trash;
    KTConsoleUser user;
    // Seconds matter here: 15:07:09 appears as 3.07.09 PM in a name that had to be changed, and in
    // ISO form in the info entry.
    const std::chrono::system_clock::time_point now = utcTime(2026, 12, 17, 15, 7, 9);
};

TEST_F(HomeTrashTest, MovesIntoTheHomeTrashWithAnInfoEntry)
{
    const auto result = KTMoveToTrash(bundle, user, now);
    ASSERT_EQ(result.outcome, KTTrashOutcome::moved);
    EXPECT_EQ(result.destination, trash + "/files/Velmora.app");
    EXPECT_FALSE(exists(bundle));
    EXPECT_TRUE(exists(trash + "/files/Velmora.app/Contents/MacOS/Velmora"));

    std::string encoded;
    // Encodes spaces only, which is enough as long as the scratch path holds no other character
    // that needs encoding.
    for (const char c : bundle) {
        encoded += c == ' ' ? std::string("%20") : std::string(1, c);
    }
    EXPECT_EQ(readFile(trash + "/info/Velmora.app.trashinfo"),
              "[Trash Info]\nPath=" + encoded + "\nDeletionDate=2026-12-17T15:07:09\n");

    // The Trash folders are the user's alone, and so is what was moved.
    const std::string owner = ownerName(user.uid);
    const auto listing = listTree(trash);
    for (const std::string folder : {"files", "info"}) {
        // A listing line holds the path, mode, owner, group and kind, with d for a folder. Mode
        // 700 closes the folder to everyone but its owner.
        EXPECT_NE(std::find(listing.begin(), listing.end(), folder + " 700 " + owner + " " + groupName(user.gid) + " d"),
                  listing.end())
            << folder;
    }
    std::string out;
    // find prints whatever does not belong to the user, so empty output means that the whole tree
    // was handed over.
    ASSERT_EQ(runCommand({"find", trash, "-not", "-user", std::to_string(user.uid)}, &out), 0);
    EXPECT_EQ(out, "") << "items not given to the user";
    struct stat st {};
    ASSERT_EQ(::stat(trash.c_str(), &st), 0);
    // The mask also covers the set-user, set-group and sticky bits, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A file of the bundle that another name shares is not given away: the
// other name may lie anywhere.
TEST_F(HomeTrashTest, AFileWithAnotherHardLinkKeepsItsOwner)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "ownership changes show only when the test runs as root";
    }
    const std::string outside = scratch / "outside";
    writeFile(outside, "root's\n", 0600);
    // A second name for the same file: owner and mode belong to the file, not the name, so a
    // change made through the bundle would also change the one outside.
    ASSERT_EQ(::link(outside.c_str(), (bundle + "/Contents/shared").c_str()), 0);
    ASSERT_EQ(KTMoveToTrash(bundle, user, now).outcome, KTTrashOutcome::moved);
    std::string out;
    ASSERT_EQ(runCommand({"find", trash + "/files", "-not", "-user", std::to_string(user.uid)}, &out), 0);
    // The shared file must be the only entry left with its old owner; the rest of the bundle is
    // still given to the user.
    EXPECT_EQ(out, trash + "/files/Velmora.app/Contents/shared\n");
    ASSERT_EQ(runCommand({"stat", "-c", "%u %a", outside}, &out), 0);
    EXPECT_EQ(out, "0 600\n");
}

TEST_F(HomeTrashTest, TakenNameGetsTheTimeAndTwiceTakenStays)
{
    // A folder under the plain name forces the first move to the name with the time.
    std::filesystem::create_directories(trash + "/files/Velmora.app");
    std::filesystem::create_directories(trash + "/info");
    giveHomeToUser();
    auto result = KTMoveToTrash(bundle, user, now);
    ASSERT_EQ(result.outcome, KTTrashOutcome::moved);
    EXPECT_EQ(result.destination, trash + "/files/Velmora 3.07.09 PM.app");
    EXPECT_TRUE(exists(trash + "/info/Velmora 3.07.09 PM.app.trashinfo"));

    // Another bundle of the same name, at the same second: both names taken.
    writeFile(bundle + "/Contents/Info.plist", "<plist/>");
    result = KTMoveToTrash(bundle, user, now);
    EXPECT_EQ(result.outcome, KTTrashOutcome::nameTaken);
    EXPECT_TRUE(exists(bundle + "/Contents/Info.plist"));
}

TEST_F(HomeTrashTest, AnInfoEntryAloneTakesTheName)
{
    writeFile(trash + "/info/Velmora.app.trashinfo", "[Trash Info]\n");
    std::filesystem::create_directories(trash + "/files");
    giveHomeToUser();
    const auto result = KTMoveToTrash(bundle, user, now);
    ASSERT_EQ(result.outcome, KTTrashOutcome::moved);
    EXPECT_EQ(result.destination, trash + "/files/Velmora 3.07.09 PM.app");
    // The older entry must keep its content, as it belongs to another item.
    EXPECT_EQ(readFile(trash + "/info/Velmora.app.trashinfo"), "[Trash Info]\n");
}

// A link the user planted anywhere on the way to the Trash is not followed:
// nothing lands where it points, and the bundle stays.
TEST_F(HomeTrashTest, LinksOnTheWayAreNotFollowed)
{
    const std::vector<std::string> plants = {".local", ".local/share", ".local/share/Trash",
                                             ".local/share/Trash/files", ".local/share/Trash/info"};
    for (const auto& plant : plants) {
        // remove_all deletes a symbolic link itself and does not follow it, so the link of the
        // last round goes without touching its target.
        std::filesystem::remove_all(home + "/.local");
        const std::string elsewhere = scratch / "elsewhere";
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directories(elsewhere);
        // The folders above the planted link are real ones, so in each round the link is the only
        // one on the path.
        std::filesystem::create_directories(std::filesystem::path(home + "/" + plant).parent_path());
        std::filesystem::create_symlink(elsewhere, home + "/" + plant);

        const auto result = KTMoveToTrash(bundle, user, now);
        EXPECT_EQ(result.outcome, KTTrashOutcome::trashUnusable) << plant;
        EXPECT_TRUE(exists(bundle)) << plant;
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << plant;
    }
}

TEST_F(HomeTrashTest, AHomeThatIsNotTheUsersIsNotUsed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving the home to another user needs root";
    }
    ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
    EXPECT_EQ(KTMoveToTrash(bundle, user, now).outcome, KTTrashOutcome::trashUnusable);
    EXPECT_TRUE(exists(bundle));
    // The refusal comes before any folder of the Trash is made.
    EXPECT_FALSE(exists(home + "/.local"));
}

// A disk image is a regular file: it goes to the Trash as a folder does;
// a FIFO stays where it is.
TEST_F(HomeTrashTest, ARegularFileMovesAndAFifoStays)
{
    const std::string image = scratch / "Applications with space/Velmora.img";
    writeFile(image, "image bytes\n", 0644);
    const auto moved = KTMoveToTrash(image, user, now);
    ASSERT_EQ(moved.outcome, KTTrashOutcome::moved);
    EXPECT_EQ(moved.destination, trash + "/files/Velmora.img");
    EXPECT_FALSE(exists(image));
    std::string out;
    ASSERT_EQ(runCommand({"cat", trash + "/files/Velmora.img"}, &out), 0);
    EXPECT_EQ(out, "image bytes\n");
    EXPECT_TRUE(exists(trash + "/info/Velmora.img.trashinfo"));

    const std::string fifo = scratch / "Applications with space/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A FIFO is neither a folder nor a regular file. The outcome is noTrash, and the next line
    // checks that it was left in place.
    EXPECT_EQ(KTMoveToTrash(fifo, user, now).outcome, KTTrashOutcome::noTrash);
    EXPECT_TRUE(exists(fifo));
}

TEST_F(HomeTrashTest, NothingToMove)
{
    // Three sources that cannot be moved: one that does not exist, one that is not an absolute
    // path, and the root folder, which has no name to file it under.
    EXPECT_EQ(KTMoveToTrash(scratch / "missing.app", user, now).outcome, KTTrashOutcome::noTrash);
    EXPECT_EQ(KTMoveToTrash("relative/Velmora.app", user, now).outcome, KTTrashOutcome::noTrash);
    EXPECT_EQ(KTMoveToTrash("/", user, now).outcome, KTTrashOutcome::noTrash);
}

TEST(ConsoleUser, AccountOfAUser)
{
    const auto self = KTAccountForUser(::getuid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->uid, ::getuid());
    // getpwuid may return a shared buffer that a later call overwrites, so it is called after
    // KTAccountForUser and read before any other lookup.
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(self->home, pw->pw_dir);
    // This id is expected to have no account on the machine, and the lookup then gives no value.
    EXPECT_FALSE(KTAccountForUser(4000000000u).has_value());
}

} // namespace
