// The speed test's results store: one record per drive, the delayed save on
// an injected clock, saving at termination, failed writes tried again, and
// the file as plistutil reads it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "app/tools/speed_test_results_db.h"
#include "appframework/application.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/refused_syscall.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"

using namespace std::chrono_literals;

namespace {

// One record as plistutil prints it.
struct PrintedRecord {
    // The values stay as printed text, and a field that the output lacks stays an empty string, so
    // a missing speed or date fails a comparison with an expected one instead of passing as zero.
    std::string rbps, name, when;
};

// The records of the file, read by plistutil (the independent reader),
// by drive key.
std::map<std::string, PrintedRecord> printedRecords(const velmora_test::ScratchDir& dir, const std::string& file)
{
    const auto r = velmora_test::run_command(dir, "plistutil -i " + velmora_test::shell_quote(file));
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, PrintedRecord> out;
    // A record is a hexadecimal key followed by a dictionary. The inner keys cannot match: "rbps",
    // "name" and "when" hold letters outside a to f, and no dictionary follows them. The body
    // stops at the first closing dict tag, which is enough as long as a record holds no dictionary
    // of its own.
    static const std::regex record(R"(<key>([0-9a-f]+)</key>\s*<dict>([\s\S]*?)</dict>)");
    static const std::regex rbps(R"(<key>rbps</key>\s*<integer>(\d+)</integer>)");
    static const std::regex name(R"(<key>name</key>\s*<string>([^<]*)</string>)");
    static const std::regex when(R"(<key>when</key>\s*<date>([^<]*)</date>)");
    // The second, default-constructed iterator is the end of the sequence. The matches point into
    // r.out, which therefore has to outlive the loop.
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), record), end; it != end; ++it) {
        const std::string body = (*it)[2];
        std::smatch m;
        PrintedRecord p;
        if (std::regex_search(body, m, rbps)) p.rbps = m[1];
        if (std::regex_search(body, m, name)) p.name = m[1];
        if (std::regex_search(body, m, when)) p.when = m[1];
        // A key printed twice would leave one entry, the later one, so the size of the map counts
        // distinct drives.
        out[(*it)[1]] = p;
    }
    return out;
}

class SpeedResults : public testing::Test {
protected:
    void SetUp() override
    {
        KT::log::set_logger(log);
        // 2023-11-14 22:13:20 UTC.
        clock = ns::ManualClock::create(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
        // The loop takes its time from the manual clock, so the ten seconds of the delayed save
        // pass when a test calls pass() and cost no real waiting.
        loop = ns::RunLoop::create(clock);
        disk = media_test::makeMedia("sdx", table, [](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t(500107862016ull));
            f.e_devBlockSize = 512;
            f.e_values.set(kKTMediaSerialNumberKey, "WD-0001");
            f.e_volName = "Archive Disk";
            f.set(KTMediaFlag::wholeDisk, true);
        });
        volume = media_test::makeMedia("sdx1", table, [](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t(500000000000ull));
            f.e_volName = "Photos";
        });
        // The link is what leads from the volume to its drive. A result added for "sdx1" is then
        // filed under the key of "sdx", and the drive can be named after the volume.
        media_test::link(disk, volume);
        other = media_test::makeMedia("sdy", table, [](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t(64000000000ull));
            f.e_values.set(kKTMediaSerialNumberKey, "SD-7");
            f.e_volName = "Camera Card";
            f.set(KTMediaFlag::wholeDisk, true);
        });
    }
    void TearDown() override { KT::log::remove_logger(); }

    std::shared_ptr<VLSpeedTestResultsDB> open()
    {
        // Each call makes another store on the same folder, so a second open() in a test sees what
        // reached the disk and not the first store's memory. Version 0 goes with the "V0" in the
        // name that file() returns.
        return VLSpeedTestResultsDB::initWithVersion(0, dir.path(), loop, table);
    }
    void drain()
    {
        // A timeout of zero never waits. The loop goes on while a source was handled, so work
        // queued by a callback runs too, and it ends at the first pass that handles none.
        while (loop->runOnce(0ns) == ns::RunLoop::RunResult::HandledSource) {
        }
    }
    // Moves the clock and runs what became due.
    void pass(ns::Clock::duration step)
    {
        // The clock jumps the whole step before anything runs, so a save due halfway through sees
        // the time at the end of the step. A test that cares about the exact moment splits the
        // step, as with 999ms and then 1ms.
        clock->advance(step);
        drain();
    }
    std::string file() const { return dir.file("SpeedTestResultsV0.plist"); }
    // This asks whether the name exists, whatever it is: a folder in the file's place counts as
    // written too. The failure cases therefore check dirty() while the write is blocked.
    bool written() const { return ::access(file().c_str(), F_OK) == 0; }

    velmora_test::ScratchDir dir{"speed-results"};
    std::shared_ptr<velmora_test::TextLogCapture> log = std::make_shared<velmora_test::TextLogCapture>();
    std::shared_ptr<ns::ManualClock> clock;
    std::shared_ptr<ns::RunLoop> loop;
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    std::shared_ptr<KTMedia> disk, volume, other;
};

TEST_F(SpeedResults, TwoRunsOnOneDriveLeaveOneRecordWithTheSecondRunsSpeedAndTime)
{
    auto store = open();
    EXPECT_EQ(VLSpeedTestResultsDB::keyForMedia(volume), VLSpeedTestResultsDB::keyForMedia(disk))
        << "a volume's results are its drive's";
    EXPECT_NE(VLSpeedTestResultsDB::keyForMedia(disk), VLSpeedTestResultsDB::keyForMedia(other));

    store->addReadResult(70000000, volume);
    // The first change is saved within this step, being due at 10 s, so the second run on the
    // drive starts a new delay of its own.
    pass(30s);
    store->addReadResult(95500000, disk);
    pass(1s);
    store->addReadResult(24000000, other);
    // The changes came at 30 s and 31 s. The save is due at 40 s, ten seconds after the earlier
    // one, and the clock now stands at 41 s, so one file holds both records.
    pass(10s);
    ASSERT_TRUE(written());
    EXPECT_EQ(velmora_test::readFile(file()).substr(0, 8), "bplist00") << "a binary property list";

    const auto records = printedRecords(dir, file());
    ASSERT_EQ(records.size(), 2u);
    const auto& mine = records.at(VLSpeedTestResultsDB::keyForMedia(disk));
    EXPECT_EQ(mine.rbps, "95500000");
    EXPECT_EQ(mine.name, "Photos") << "the drive's one volume names it";
    EXPECT_EQ(mine.when, "2023-11-14T22:13:50Z") << "the second run's time";
    const auto& card = records.at(VLSpeedTestResultsDB::keyForMedia(other));
    EXPECT_EQ(card.rbps, "24000000");
    EXPECT_EQ(card.name, "Camera Card");

    // Read back by a new store: newest first, each with its speed.
    auto again = open();
    // The camera card was measured at 22:13:51 and the disk at 22:13:50, so the card comes first
    // although its record is the slower one.
    EXPECT_EQ(again->allKeys(), (std::vector<std::string>{VLSpeedTestResultsDB::keyForMedia(other),
                                                          VLSpeedTestResultsDB::keyForMedia(disk)}));
    EXPECT_EQ(again->readResultForKey(VLSpeedTestResultsDB::keyForMedia(disk)), 95500000u);
    // An unknown key gives zero, not an error, so callers read zero as "no result".
    EXPECT_EQ(again->readResultForKey("no such drive"), 0u);
}

TEST_F(SpeedResults, ThreeChangesWithinTenSecondsAreOneWriteTenSecondsAfterTheFirst)
{
    auto store = open();
    int updates = 0;
    // The observer is tied to this store, so posts by another store would not count. The callback
    // holds references to locals of the test, which is why it is removed before the test ends.
    const auto token = ns::NotificationCenter::defaultCenter().addObserver(
        VLSpeedTestResultsDidUpdateNotification, store.get(), nullptr, [&](const ns::Notification& n) {
            EXPECT_TRUE(n.userInfo().empty());
            ++updates;
        });
    store->addReadResult(1000, disk);
    pass(4s);
    store->addReadResult(2000, other);
    pass(5s);
    store->addReadResult(3000, disk);
    // No pass of the loop lies between the third change and this check: the notification is
    // delivered within addReadResult, not with the delayed save.
    EXPECT_EQ(updates, 3);
    // The changes came at 0, 4 and 9 s. This step brings the clock to 9.999 s and the next one to
    // exactly 10 s, so a delay restarted by a later change would show as a missing file.
    pass(999ms);
    EXPECT_FALSE(written()) << "nothing before 10 s after the first change";
    pass(1ms);
    ASSERT_TRUE(written());
    EXPECT_FALSE(store->dirty());
    const auto records = printedRecords(dir, file());
    EXPECT_EQ(records.at(VLSpeedTestResultsDB::keyForMedia(disk)).rbps, "3000") << "the third change went along";
    EXPECT_EQ(records.at(VLSpeedTestResultsDB::keyForMedia(other)).rbps, "2000");

    // No second write follows the later changes: the file, taken away,
    // stays away.
    ASSERT_EQ(::unlink(file().c_str()), 0);
    // Thirty seconds cover 14 s and 19 s, when delays counted from the second and third changes
    // would have run out.
    pass(30s);
    EXPECT_FALSE(written());
    ns::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(SpeedResults, TerminationWritesAPendingChangeAtOnce)
{
    auto store = open();
    store->addReadResult(5000, other);
    EXPECT_FALSE(written());
    // The clock has not moved since the change, so the file that appears can come from this
    // notification alone.
    ns::NotificationCenter::defaultCenter().post(ns::Notification(NSApplicationWillTerminateNotification));
    ASSERT_TRUE(written());
    EXPECT_EQ(printedRecords(dir, file()).at(VLSpeedTestResultsDB::keyForMedia(other)).rbps, "5000");
    EXPECT_FALSE(store->savePending()) << "the delayed save is dropped";
}

TEST_F(SpeedResults, AFailedWriteIsLoggedAndTriedAgainAtTheNextChangeAndAtTermination)
{
    struct Case {
        const char* name;
        bool root; // whether the failure holds for root too
        std::function<void()> block, unblock;
    } cases[] = {
        {"a read-only folder", false, [&] { ::chmod(dir.path().c_str(), 0500); },
         [&] { ::chmod(dir.path().c_str(), 0700); }},
        {"a folder in the file's place", true,
         [&] {
             ::mkdir(file().c_str(), 0700);
             // With something inside, the folder cannot be removed as an empty one or replaced by
             // a rename, so the write of the file fails for root as well.
             velmora_test::writeFile(file() + "/inside", "x");
         },
         [&] { std::filesystem::remove_all(file()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.root && ::geteuid() == 0) continue; // a read-only folder does not stop root
        std::filesystem::remove_all(file());
        // Each case has a capture of its own, so the count of one line below covers this case's
        // single failed write and nothing logged before it.
        auto log = std::make_shared<velmora_test::TextLogCapture>();
        KT::log::set_logger(log);
        auto store = open();
        // The obstacle comes after open(), so what fails and is logged is the save and not the
        // reading of the file.
        c.block();
        store->addReadResult(1000, disk);
        pass(10s);
        EXPECT_TRUE(store->dirty());
        // A failed save does not schedule itself again: the store stays dirty without a pending
        // save until the next change or termination starts another attempt.
        EXPECT_FALSE(store->savePending());
        const auto lines = log->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Speed test results not saved to " + file()), std::string::npos) << lines[0];

        // The next change schedules the next attempt, which succeeds.
        c.unblock();
        store->addReadResult(2000, other);
        EXPECT_TRUE(store->savePending()) << "a store left dirty still schedules its save";
        pass(10s);
        ASSERT_TRUE(written());
        EXPECT_EQ(printedRecords(dir, file()).size(), 2u) << "the change that failed went along";
        EXPECT_FALSE(store->dirty());

        // A failed save is tried once more at termination.
        std::filesystem::remove_all(file());
        c.block();
        store->addReadResult(3000, disk);
        pass(10s);
        EXPECT_TRUE(store->dirty());
        c.unblock();
        ns::NotificationCenter::defaultCenter().post(ns::Notification(NSApplicationWillTerminateNotification));
        ASSERT_TRUE(written());
        EXPECT_EQ(printedRecords(dir, file()).at(VLSpeedTestResultsDB::keyForMedia(disk)).rbps, "3000");
        EXPECT_FALSE(store->dirty());
    }
}

TEST_F(SpeedResults, ARefusedRenameKeepsTheChangePendingAndLeavesNoTemporaryFile)
{
    // The body runs in a child process, so it reports through its answer instead of through
    // expectations: 1 means the file appeared, 2 that the failed save left the wrong state, 3 that
    // the next change scheduled no save, and 0 that all held.
    const int answer = velmora_test::inChildRefusing(SYS_rename, EIO, [&] {
        auto store = open();
        store->addReadResult(1000, disk);
        pass(10s);
        if (written()) return 1;
        if (!store->dirty() || store->savePending()) return 2;
        store->addReadResult(2000, disk);
        if (!store->savePending()) return 3;
        return 0;
    });
    if (answer == velmora_test::refusal_unavailable) GTEST_SKIP() << "no seccomp filter on this machine";
    EXPECT_EQ(answer, 0);
    // The -A option lists names that start with a dot as well, so an empty listing also rules out
    // a hidden temporary file.
    const auto listing = velmora_test::command_output("ls -A " + velmora_test::shell_quote(dir.path()));
    EXPECT_EQ(listing, "") << "the temporary file is gone";
}

TEST_F(SpeedResults, AFileThatHoldsNoRecordsGivesAnEmptyStoreThatTheNextSaveReplaces)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t records;
    } cases[] = {
        {"empty file", "", 0},
        {"not a property list", "garbage\n", 0},
        {"an array", R"(<?xml version="1.0"?><plist version="1.0"><array><string>x</string></array></plist>)", 0},
        // Written by another program in XML: read as well.
        {"an XML store", std::string(R"(<?xml version="1.0"?><plist version="1.0"><dict><key>)") +
                             "abc" + R"(</key><dict><key>rbps</key><integer>42</integer><key>name</key>)" +
                             R"(<string>Old Drive</string><key>when</key><date>2020-01-01T00:00:00Z</date></dict>)" +
                             "</dict></plist>",
         1},
    };
    for (const auto& c : cases) {
        velmora_test::writeFile(file(), c.bytes);
        auto store = open();
        EXPECT_EQ(store->results().size(), c.records) << c.name;
        if (c.records) {
            EXPECT_EQ(store->readResultForKey("abc"), 42u);
            EXPECT_EQ(store->nameForKey("abc"), "Old Drive") << "an absent drive keeps its stored name";
            ASSERT_TRUE(store->dateForKey("abc"));
            // This is midnight UTC on 1 January 2020: 18262 days after the start of 1970, times
            // 86400 seconds.
            EXPECT_EQ(store->dateForKey("abc")->timeIntervalSince1970(), 1577836800.0);
        }
        store->addReadResult(7, other);
        // Saving directly skips the delay. The file should then hold the records that were read
        // plus the new one: one for the three unusable inputs, two for the XML store, whose key
        // "abc" is hexadecimal and so is found by printedRecords.
        ASSERT_TRUE(store->_persist()) << c.name;
        EXPECT_EQ(printedRecords(dir, file()).size(), c.records + 1) << c.name;
    }
}

TEST_F(SpeedResults, APresentDriveIsNamedAsItIsNowAndAnAbsentOneByItsStoredName)
{
    auto store = open();
    store->addReadResult(1000, volume);
    const std::string key = VLSpeedTestResultsDB::keyForMedia(disk);
    // The record took the name "Photos" when the result was added. Renaming the volume changes
    // what a present drive is called but not the record, so the old name comes back once "sdx" has
    // left the table.
    volume->modify([](KTMediaFields& f) { f.e_volName = "Holiday Photos"; });
    EXPECT_EQ(store->nameForKey(key), "Holiday Photos");
    EXPECT_EQ(store->mediaForKey(key), disk);
    table->remove("sdx");
    EXPECT_EQ(store->mediaForKey(key), nullptr);
    EXPECT_EQ(store->nameForKey(key), "Photos");
}

} // namespace
