// What the application puts into a support log, through the support window
// offscreen: bsdtar lists exactly the items the window showed; the drives'
// serial numbers and persistent identifiers are in it only when the user
// ticked "Include drive identifiers"; the journal part comes from a fixture
// journal written by systemd-journal-remote (journalctl -D) and holds only
// the suite's programs of the last four hours; the open-descriptor counts
// agree with ls over /proc.
#include "app/support_log_contents.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "media/fs_types.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/run_loop.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "tasks/media_information_report.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"
#include "uikit/support/support_info.h"
#include "uikit/support/support_utils.h"
#include "uikit/support/tests/journal_fixture.h"
#include "uikit/support/tests/xar_oracle.h"

namespace {

using velmora_test::ScopedEnv;
using velmora_test::ScratchDir;

// The serial goes into both serial-number fields of the fixture disk, and the test then searches
// the extracted entries for it. It has to stay a string that occurs nowhere else in the fixture,
// or the check that it is absent would fail for the wrong reason.
constexpr char kSerial[] = "ZA1B2C3D4E5F";
constexpr char kVolumeName[] = "Archive";

// Runs the main run loop while it waits instead of sleeping, so work queued on that loop can go
// on. The limit is 60 seconds, and callers assert on the result before they read the archive.
bool waitForArchive(const std::function<bool()>& condition)
{
    return velmora_test::runLoopUntil(*ns::RunLoop::main(), condition, std::chrono::seconds(60));
}

// An entry's contents as bsdtar extracts it.
std::string extractedEntry(const std::string& archive, const std::string& entry)
{
    // Both names are quoted because entries such as "VL Vol Info.txt" contain spaces. Error output
    // is discarded, so an entry that cannot be extracted shows up as missing text, not as a
    // message. A check that something is absent therefore needs a check beside it that finds
    // expected text in the same entry.
    return support_test::run("bsdtar -xOf " + velmora_test::shell_quote(archive) + " " +
                             velmora_test::shell_quote(entry) + " 2>/dev/null")
        .text;
}

class SupportLogContents : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs its application object before any widget exists, so this comes before
        // everything that leads to the support window.
        velmora_test::testApplication();
        disk = media_test::makeMedia("sdx", table, [](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t(256060514304ull));
            f.e_devBlockSize = 512;
            f.e_model = "Fixture Disk";
            f.e_values.set(kKTMediaSerialNumberKey, kSerial);
            // The same serial is stored under both keys, so one search of the text catches a leak
            // through either of them.
            f.e_values.set(kKTMediaDeviceSerialNumberKey, kSerial);
        });
        volume = media_test::makeMedia("sdx1", table, [](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t(256000000000ull));
            f.e_devBlockSize = 4096;
            f.e_fsType = kKTMediaFSTypeExFAT;
            f.e_volName = kVolumeName;
        });
        media_test::link(disk, volume);

        velmora_test::writeFile(files / "config/com.kestrunelabs.Velmora2.plist", "application settings");
        velmora_test::writeFile(files / "config/com.kestrunelabs.Velmora2.Vigilor.plist", "monitor settings");
        velmora_test::writeFile(files / "support/Logs/Velmora.log", "the text log");
        velmora_test::writeFile(files / "logs/vl_1.tlg", std::string(300, 't'));

        // The number after each record's fields is its age in seconds. 600 is ten minutes, well
        // inside the four-hour window. 5 * 3600 is 18000, an hour outside it. The sshd line is
        // only 300 seconds old, so nothing but its program name can keep it out. Each unwanted
        // record thus tests one filter by itself.
        journal = support_test::writeJournal(journalDir, {
                                                             {{{"_COMM", "Velmora"}, {"MESSAGE", "recent line of ours"}}, 600},
                                                             {{{"_COMM", "Velmora"}, {"MESSAGE", "line of five hours ago"}}, 5 * 3600},
                                                             {{{"_COMM", "sshd"}, {"MESSAGE", "another program's line"}}, 300},
                                                         });
        // The folder is set only when the fixture journal could be written. Without one the test
        // still runs its other checks and reports a skip at the end.
        if (journal) KTSupportUtils::setJournalFolder(*journal);
    }
    // The journal folder is static state that outlives the fixture object, so it is cleared here.
    // Otherwise a later test in the same process would be pointed at this test's scratch folder.
    void TearDown() override { KTSupportUtils::setJournalFolder(std::nullopt); }

    // Builds the surroundings that VLSetupSupportLog works from, with the scratch files and the
    // two fixture media in place of the user's own. Several callbacks capture this, so they must
    // not be called after the fixture is gone.
    velmora::VLSupportLogEnvironment environment()
    {
        velmora::VLSupportLogEnvironment e;
        // The text log is named twice on purpose: by itself as the last path, and through the
        // "support" folder that contains it. The test expects it in the archive exactly once,
        // which holds only if the overlap is removed.
        e.paths = {files / "config/com.kestrunelabs.Velmora2.plist", files / "config/com.kestrunelabs.Velmora2.Vigilor.plist",
                   files / "support", files / "logs", files / "support/Logs/Velmora.log"};
        e.devices = [this] { return KTMediaList{disk}; };
        e.volumes = [this] { return KTMediaList{volume}; };
        e.report = [](const std::shared_ptr<KTMedia>& m) { return VLMediaInformationReport(m).text; };
        e.diagnostics = [this] { return table->diagnosticInformation(); };
        // The program name and the "-4h" span are the two filters that the three journal records
        // are laid out to test.
        e.systemLog = [] { return KTSupportUtils::systemLogForProcesses({"Velmora"}, "-4h"); };
        return e;
    }

    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    std::shared_ptr<KTMedia> disk, volume;
    ScratchDir files{"slc-files"};
    ScratchDir journalDir{"slc-journal"};
    ScratchDir runtime{"slc-runtime"};
    // Members are constructed in the order they are declared, so the runtime folder must stand
    // above this line, which reads its path. The variable is thus already set when SetUp starts
    // the Qt application.
    ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.path()};
    // Empty when the fixture journal could not be written. The test reads it to decide whether to
    // check the journal entry and whether to end as skipped.
    std::optional<std::string> journal;
};

TEST_F(SupportLogContents, TheArchiveHoldsWhatTheWindowShowedAndIdentifiersOnlyWhenTicked)
{
    // Each pass builds its own support info, window and archive, so the ticked pass cannot lend
    // its state to the other.
    for (const bool ticked : {false, true}) {
        SCOPED_TRACE(ticked ? "identifiers ticked" : "identifiers not ticked");
        auto info = KTSupportInfo::create();
        info->supportLog()->setUploadURL("");
        info->supportLog()->ancillaryProcesses() = {"Velmora"};
        velmora::VLSetupSupportLog(*info->supportLog(), false, environment());
        info->showWindow();
        ASSERT_TRUE(info->includeDriveIdentifiers());
        EXPECT_FALSE(info->includeDriveIdentifiers()->isChecked()) << "off until the user ticks it";
        info->includeDriveIdentifiers()->setChecked(ticked);
        // Button 1 starts the preparation of the archive. The result is not taken as ready when
        // the call returns, so the next line waits for it.
        info->buttonAction(1);
        ASSERT_TRUE(waitForArchive([&] { return info->preparedArchive().has_value(); }));
        // The path is copied out because it is needed once more after the window has been closed,
        // to see that the file is gone.
        const std::string archive = info->preparedArchive()->path;

        std::vector<std::string> shown;
        QTreeWidget* list = info->itemList();
        for (int i = 0; i < list->topLevelItemCount(); ++i) shown.push_back(list->topLevelItem(i)->text(0).toStdString());
        // Both lists are sorted since the window and the archive may order the items differently.
        // Comparing whole lists and not sets also catches an item that is present twice on one
        // side.
        std::sort(shown.begin(), shown.end());
        auto listed = support_test::bsdtarFiles(archive);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, shown) << "bsdtar lists exactly the items the user saw";

        // substr(1) removes the leading slash, because the archive stores its members under
        // relative names: "/tmp/a" is listed as "tmp/a". The count must be exactly 1, so a file
        // reached through two of the paths fails here as well.
        for (const std::string& item : {(files / "config/com.kestrunelabs.Velmora2.plist").substr(1),
                                       (files / "config/com.kestrunelabs.Velmora2.Vigilor.plist").substr(1),
                                       (files / "support/Logs/Velmora.log").substr(1), (files / "logs/vl_1.tlg").substr(1),
                                       std::string("VL Vol Info.txt"), std::string("KTMedia-Diag.txt"),
                                       std::string("extra.txt")})
            EXPECT_EQ(std::count(listed.begin(), listed.end(), item), 1) << item;

        const std::string volumes = extractedEntry(archive, "VL Vol Info.txt");
        EXPECT_NE(volumes.find("BSD Name: sdx1"), std::string::npos) << volumes;
        const std::string separator = "++=====================================================++\n";
        std::size_t separators = 0;
        // Counts the separators by searching again from one character past each hit. One disk and
        // one volume make two blocks, hence two.
        for (auto at = volumes.find(separator); at != std::string::npos; at = volumes.find(separator, at + 1)) ++separators;
        EXPECT_EQ(separators, 2u) << "one block per medium, drives first: " << volumes;
        // The newline in the search text matters: without it "BSD Name: sdx" would also match the
        // line of sdx1, and the order would not be tested.
        EXPECT_LT(volumes.find("BSD Name: sdx\n"), volumes.find("BSD Name: sdx1\n"));
        const std::string diagnostics = extractedEntry(archive, "KTMedia-Diag.txt");
        EXPECT_NE(diagnostics.find("KTMC STATE"), std::string::npos);
        const std::string persistent = disk->persistentID();
        if (ticked) {
            // The newlines on both sides tie the match to a whole line, so the serial inside some
            // longer value does not count.
            EXPECT_NE(volumes.find(std::string("\nHardware ID: ") + kSerial + "\n"), std::string::npos) << volumes;
            EXPECT_NE(volumes.find("\nPersistent ID: " + persistent + "\n"), std::string::npos) << volumes;
            EXPECT_NE(volumes.find(std::string("Drive Serial Number: ") + kSerial), std::string::npos)
                << "the report is whole when ticked: " << volumes;
        } else {
            // Both generated texts are searched, because the diagnostics come from the media table
            // and could carry the identifiers by a route of their own.
            for (const std::string& text : {volumes, diagnostics}) {
                EXPECT_EQ(text.find(kSerial), std::string::npos) << text;
                EXPECT_EQ(text.find("Hardware ID"), std::string::npos);
                EXPECT_EQ(text.find("Persistent ID"), std::string::npos);
                // An empty identifier would be found at position 0 of any text, and one of a
                // character or two could match by chance. Such short ones are not searched for.
                if (persistent.size() >= 3) { EXPECT_EQ(text.find(persistent), std::string::npos) << text; }
            }
            // The marker shows that the place of the identifier was kept and its value withheld,
            // which an empty or cut-off report could not pass.
            EXPECT_NE(volumes.find("(not included)"), std::string::npos) << volumes;
        }

        const bool hasJournal = std::count(listed.begin(), listed.end(), "system_oslog.log") == 1;
        if (journal) {
            EXPECT_TRUE(hasJournal);
            const std::string oslog = extractedEntry(archive, "system_oslog.log");
            EXPECT_NE(oslog.find("recent line of ours"), std::string::npos) << oslog;
            EXPECT_EQ(oslog.find("line of five hours ago"), std::string::npos) << "only the last four hours";
            EXPECT_EQ(oslog.find("another program's line"), std::string::npos) << "only the suite's programs";
        }
        // Button 0 closes the window. The file must be gone directly afterwards, with no further
        // turn of the run loop.
        info->buttonAction(0);
        EXPECT_FALSE(std::filesystem::exists(archive)) << "a closed window leaves no archive";
    }
    // The skip stands after the loop so that everything that needs no journal has been checked in
    // both passes first.
    if (!journal) GTEST_SKIP() << "systemd-journal-remote is not installed: the journal part was not checked";
}

TEST(SupportLogPaths, APathInsideAnEarlierFolderIsLeftOutAndTheOrderKept)
{
    // In the first case the log lies inside /d/Velmora, so five paths become four. In the second,
    // /d/Velmora2 and /d/Velmora merely share their first letters and both stay. In the third, the
    // empty path goes and the repeated /x is kept once.
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::string> expected;
    } cases[] = {
        {{"/c/a.plist", "/c/b.plist", "/d/Velmora", "/d/Velmora/Logs/Velmora.log", "/s/Logs"},
         {"/c/a.plist", "/c/b.plist", "/d/Velmora", "/s/Logs"}},
        {{"/d/Velmora2", "/d/Velmora"}, {"/d/Velmora2", "/d/Velmora"}},
        {{"", "/x", "/x"}, {"/x"}},
    };
    for (const auto& c : cases) {
        velmora::VLSupportLogEnvironment e;
        e.paths = c.paths;
        EXPECT_EQ(velmora::VLSupportLogPaths(e), c.expected);
    }
}

// A fake /proc: 25 processes of this user with 1 to 25 descriptors, one of
// another owner is not readable here, and names that are no process.
TEST(OpenDescriptorCounts, TheTwentyProcessesWithTheMostComeFirst)
{
    ScratchDir proc("slc-proc");
    for (int pid = 100; pid < 125; ++pid) {
        const std::string folder = proc / std::to_string(pid);
        velmora_test::writeFile(folder + "/comm", "prog" + std::to_string(pid) + "\n");
        // Process 100 gets descriptor 0 alone and process 124 gets 0 to 24, which is 25. All
        // counts differ, so the expected order has no ties.
        for (int fd = 0; fd <= pid - 100; ++fd) velmora_test::writeFile(folder + "/fd/" + std::to_string(fd), "");
    }
    // Neither "self" nor "sys" is a number, so neither may appear as a process, although each
    // holds one of the files a process folder has.
    velmora_test::writeFile(proc / "self/fd/0", "");
    velmora_test::writeFile(proc / "sys/comm", "x\n");
    const std::string text = velmora::VLOpenDescriptorCounts(proc.path(), ::getuid());
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "open fd count:");
    // The first row must be 25 with prog124[124], since 100 + 25 - 1 is 124. Twenty rows later the
    // last one is 6 with prog105[105], and the five smallest processes are left out.
    int expected = 25, rows = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        long count = 0;
        std::string name;
        fields >> count >> name;
        EXPECT_EQ(count, expected);
        EXPECT_EQ(name, "prog" + std::to_string(100 + expected - 1) + "[" + std::to_string(100 + expected - 1) + "]");
        --expected;
        ++rows;
    }
    EXPECT_EQ(rows, 20);
    EXPECT_EQ(velmora::VLOpenDescriptorCounts(proc / "missing", ::getuid()), "");
    // With no process to count the result is wholly empty: even the heading line is left out.
    EXPECT_EQ(velmora::VLOpenDescriptorCounts(proc.path(), ::getuid() + 1), "") << "another user's processes are not counted";
}

TEST(OpenDescriptorCounts, ThisProcessIsCountedAsLsCountsIt)
{
    // Enough descriptors to be among the twenty.
    std::vector<int> extra;
    // The descriptors are closed on exec, so the shell and ls started below do not inherit them.
    for (int i = 0; i < 300; ++i) extra.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::string text = velmora::VLOpenDescriptorCounts("/proc", ::getuid());
    const auto ls = support_test::run("ls -1 /proc/" + std::to_string(::getpid()) + "/fd | wc -l");
    // They stay open until both counts have been taken, otherwise the two would describe different
    // moments.
    for (int fd : extra) ::close(fd);
    // While ls lists them this process also holds the pipe it reads ls
    // through: the two counts are within two of each other.
    const std::string tag = "[" + std::to_string(::getpid()) + "]";
    std::istringstream lines(text);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        // The process is found by the bracketed number at the end of its line. The opening bracket
        // is part of the tag, so process 123 does not match a line ending in "[4123]".
        if (line.size() < tag.size() || line.compare(line.size() - tag.size(), tag.size(), tag) != 0) continue;
        found = true;
        // stol stops at the first character that is not a digit, so it reads the count at the
        // start of the line and ignores the name after it.
        const long ours = std::stol(line);
        const long theirs = std::stol(ls.text);
        EXPECT_GE(ours, 300);
        EXPECT_LE(std::labs(ours - theirs), 2) << line << " / ls: " << ls.text;
    }
    EXPECT_TRUE(found) << text;
}

} // namespace
