/*
 * Checks how a recovery run picks its source and target from the given paths, which items in
 * users' home folders it leaves out, and when its observers act on the store's notifications. The
 * filter tests build small trees in a scratch folder, since the verdict depends on what lies on
 * disk around an item. The observer test posts to the one notification centre of the process and
 * reads the captured lines after each post. Its blocks depend on scope: an observers object reacts
 * only while it is alive, so each block decides which objects can still answer.
 */
#include "clone/setup/system_recovery_creator.h"

#include "clone/backup/sync_records.h"
#include "clone/output/progress.h"
#include "clone/setup/recovery_setup.h"

#include "clone/setup/tests/store_payload.h"
#include "testing/captured_lines.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <tuple>

namespace {

using velmora_test::CapturedLines;
using velmora_test::ScratchDir;
using velmora_test::writeFile;

// A single path is the target and the source becomes "/", but only when the application path is
// longer than one byte. Two paths are source and target in that order, and then the application
// path plays no part: "/" is refused with one path and accepted with two.
TEST(RecoveryArguments, OneOrTwoPaths)
{
    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(KT::recovery_arguments("/opt/kestrune/Velmora.app", {"/mnt/t"}), Pair("/", "/mnt/t"));
    EXPECT_EQ(KT::recovery_arguments("/", {"/src", "/mnt/t"}), Pair("/src", "/mnt/t")) << "length does not matter";
    struct Case {
        const char* what;
        std::string app;
        std::vector<std::string> positional;
    } refused[] = {
        {"one path, one-byte application", "/", {"/mnt/t"}},
        {"one path, empty application", "", {"/mnt/t"}},
        {"none", "/opt/V.app", {}},
        {"three", "/opt/V.app", {"/a", "/b", "/c"}},
    };
    for (const auto& c : refused) {
        // The returned pair is dropped because only the exception matters. ADD_FAILURE is reached
        // when the call returns; an exception of a type not derived from std::runtime_error leaves
        // the handler unused and fails the test by itself.
        try {
            KT::recovery_arguments(c.app, c.positional);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid system recovery arguments") << c.what;
        }
    }
}

TEST(RecoverySet, UserAreaFilter)
{
    ScratchDir dir("userarea");
    const std::string root = dir.path();
    // These system files are what sets sys1 apart from plain, which has an etc folder but no
    // os-release. The same home/jane/file is therefore excluded below sys1 and kept below plain.
    writeFile(root + "/sys1/etc/os-release", "x");
    writeFile(root + "/sys1/usr/bin/x", "x");
    writeFile(root + "/sys1/home/jane/file", "x");
    writeFile(root + "/sys1/home/jane/.config/app/settings.conf", "x");
    writeFile(root + "/sys1/home/jane/.cache/x.db", "x");
    std::filesystem::create_directories(root + "/sys1/home/jane/Documents");
    writeFile(root + "/plain/home/jane/file", "x");
    writeFile(root + "/plain/etc/x", "x");
    struct Case {
        std::string path;
        // True means the filter matches and the item is left out of the copy.
        bool excluded;
    } cases[] = {
        {root + "/sys1/home/jane/.config/app/settings.conf", false},  // a settings file
        {root + "/sys1/home/jane/.cache/x.db", true},                  // other data
        {root + "/sys1/home/jane/file", true},
        {root + "/sys1/home/jane/Documents", false},                   // a plain folder
        {root + "/sys1/var/lib/x", false},                             // outside the home folders
        {root + "/plain/home/jane/file", false},                       // what holds it is no system root
    };
    for (const auto& c : cases)
        EXPECT_EQ(KT::user_area_filter(KT::FS::Item::make(c.path)), c.excluded) << c.path;
    // Folders: plain ones stay, bundles go.
    std::filesystem::create_directories(root + "/sys1/home/jane/Library");  // plain
    // The name and the Contents folder inside make this a bundle. It is excluded as a whole
    // although it is a folder, while Library beside it stays.
    std::filesystem::create_directories(root + "/sys1/home/jane/Tool.app/Contents");
    EXPECT_FALSE(KT::user_area_filter(KT::FS::Item::make(root + "/sys1/home/jane/Library")));
    EXPECT_TRUE(KT::user_area_filter(KT::FS::Item::make(root + "/sys1/home/jane/Tool.app")));

    // A run names its items by their paths below the source's root: they
    // are judged in the source, not at the same path of this machine.
    const std::string source = root + "/sys1";
    // These paths exist only below sys1, so Tool.app can be recognised as a bundle only if the
    // filter looks there. The source is passed with a trailing slash and each path starts with
    // one, so both slashes meet and must not change the verdict.
    for (const auto& c : std::initializer_list<Case>{{"/home/jane", false},
                                                     {"/home/jane/Documents", false},
                                                     {"/home/jane/Tool.app", true},
                                                     {"/home/jane/file", true},
                                                     {"/home/jane/.config/app/settings.conf", false}})
        EXPECT_EQ(KT::user_area_filter(KT::FS::Item::make(c.path), source + "/"), c.excluded) << c.path;

    // A filter whose test throws leaves the item alone.
    CapturedLines lines;
    // The exception must not leave matches(): it becomes a printed line and the answer false, so a
    // broken test never drops an item from the copy.
    KT::Filter<KT::FS::Item> throwing([](const KT::FS::Item&) -> bool { throw std::runtime_error("boom"); }, "T");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(throwing.matches(KT::FS::Item::make("/x")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exception @ 47: boom\n");
    // Calling an empty std::function throws std::bad_function_call, so a filter without a test
    // takes the same way out as a throwing one. The expected text is what libstdc++ returns from
    // what().
    KT::Filter<KT::FS::Item> empty(nullptr, "E");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(empty.matches(KT::FS::Item::make("/x")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exception @ 47: bad_function_call\n");
}

using recovery_test::payload;

TEST(RecoveryObservers, PreOncePerProcessPostOnlyWhileAliveAndAfterASuccessfulCopy)
{
    ScratchDir dir("recobs");
    const std::string system = dir.file("system");
    writeFile(system + "/etc/os-release", "x");
    writeFile(system + "/sbin/init", "x");
    auto& centre = KT::NotificationCenter::instance();
    const std::string app = dir.file("none.app");  // not installable: the post set-up then reports an error

    CapturedLines lines(1);
    {
        // With true as the second argument the object does not register, so the notification
        // posted below reaches only the two objects after it.
        KT::OSXSystemRecoveryCreator::State dry(app, true);
        EXPECT_FALSE(dry.registered());
        KT::OSXSystemRecoveryCreator::State first(app, false);
        KT::OSXSystemRecoveryCreator::State second(app, false);
        EXPECT_TRUE(first.registered());
        const std::string target = dir.file("t1");
        std::filesystem::create_directories(target);
        // Both registered objects hear this post, yet each line may appear once. The lines name
        // the target, the second element of the payload, not the source.
        centre.post(KT::backup::BackupStoreWillBeginNotification, payload(system, target));
        // One pre set-up for the two observers objects.
        EXPECT_EQ(lines.taken(), "INFO,pre recovery setup: " + target + "\nINFO,pre system setup: " + target + "\n");
    }
    {
        const std::string target = dir.file("t2");
        // The target gets an os-release and an init like the source, so it looks like a copied
        // system when the post set-up runs on it.
        writeFile(target + "/etc/os-release", "x");
        writeFile(target + "/sbin/init", "x");
        // Every observers object above is gone: no post set-up.
        centre.post(KT::backup::BackupStoreWillCompleteNotification, payload(system, target));
        // taken() also empties the capture: the lines of the first block were read there, so
        // anything found here would come from this post.
        EXPECT_EQ(lines.taken(), "");

        // item tells whether the report is noted together with an item, and set_up whether the
        // copy still counts as successful. An error about one item does not spoil the run, while
        // an error without an item or the stop marker does.
        struct Case {
            const char* what;
            std::shared_ptr<KT::Error> report;
            bool item;
            bool set_up;
        } cases[] = {
            {"clean run", nullptr, false, true},
            {"a warning about one item", std::make_shared<KT::Error>("KT::SYSTEM", 13, kestrune::u8string("x")), true,
                true},
            {"an error without an item", std::make_shared<KT::Error>("KT::BACKUP", 5, kestrune::u8string("x")), false,
                false},
            {"stopped", KT::backup::syncStoppedMarker(), false, false},
        };
        for (const auto& c : cases) {
            // A new object for each case, because a noted failure would otherwise carry over and
            // hold back the post set-up of the next case.
            KT::OSXSystemRecoveryCreator::State observers(app, false);
            observers.note(c.item ? KT::FS::Item::make("/a") : KT::FS::Item(), c.report);
            EXPECT_EQ(observers.copy_succeeded(), c.set_up) << c.what;
            centre.post(KT::backup::BackupStoreWillCompleteNotification, payload(system, target));
            const std::string out = lines.taken();
            // Searched for rather than compared as a whole, since the application that cannot be
            // installed adds an error to the output.
            EXPECT_EQ(out.find("INFO,post recovery setup: " + target + "\n") != std::string::npos, c.set_up)
                << c.what << "\n" << out;
            // Clears the marker a successful case may leave, so that the check at the end of the
            // test sees only its own run. remove() returns false without throwing when there is no
            // such file.
            std::filesystem::remove(target + "/" + KT::recovery_marker_name);
        }
        // A stop request counts as a failed copy too.
        KT::OSXSystemRecoveryCreator::State observers(app, false);
        // The flag is shared by the whole process, so it is raised just for this post and lowered
        // at once; left set, it would make later copies in this process count as stopped.
        vlfsclone::stop_flag() = 1;
        centre.post(KT::backup::BackupStoreWillCompleteNotification, payload(system, target));
        vlfsclone::stop_flag() = 0;
        EXPECT_EQ(lines.taken(), "");
        EXPECT_FALSE(std::filesystem::exists(target + "/" + KT::recovery_marker_name));
    }
}

}  // namespace
