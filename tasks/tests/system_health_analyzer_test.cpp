/*
 * Checks how stored scores become health levels and the sentences that describe them, for the
 * computer as a whole and for single drives. The analyzer is set up through static setters, so the
 * fixture points it at a scratch folder and a media table of its own before each test and resets
 * both afterwards. A test adds drives to the table, writes a property list with a chosen
 * modification time, and then asks for a level with or without an out-error. The modification time
 * matters as much as the contents, because the analyzer keeps the store it last read until that
 * time changes.
 */
#include "tasks/system_health_analyzer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "media/tests/media_test_support.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

using media_test::makeMedia;

// One <key>…</key><dict><key>score</key><real>…</real></dict> entry; a
// negative score writes an entry without "score".
struct Entry {
    // Goes into the XML as it is, without escaping, so it must hold no markup characters.
    std::string key;
    // NaN is a third case next to negative and ordinary scores: it is written out as the text
    // "nan".
    double score;
};

// Each entry also gets an "events" number, so an entry without a score is still a dictionary with
// something in it, not an empty one.
std::string storeXML(const std::vector<Entry>& entries)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>\n";
    for (const auto& e : entries) {
        xml += "<key>" + e.key + "</key><dict><key>events</key><integer>4</integer>";
        // Has to be asked first: a comparison with NaN is false, so the test for >= 0 below would
        // write a NaN entry without a score.
        if (std::isnan(e.score)) {
            xml += "<key>score</key><real>nan</real>";
        } else if (e.score >= 0) {
            char number[32];
            // Seventeen significant digits bring a double back unchanged, so a score meant to lie
            // exactly on a bound, such as 0.97, is still on it after parsing. The longest such
            // text, with sign, point and exponent, is 24 characters and fits the buffer.
            std::snprintf(number, sizeof number, "%.17g", e.score);
            xml += std::string("<key>score</key><real>") + number + "</real>";
        }
        xml += "</dict>\n";
    }
    return xml + "</dict></plist>\n";
}

// Gives each test an empty support folder and an empty media table, so neither files nor drives of
// one test can be seen by the next.
class HealthAnalyzer : public ::testing::Test {
protected:
    void SetUp() override
    {
        VLSystemHealthAnalyzer::setSupportFolder(dir.path());
        VLSystemHealthAnalyzer::setMediaProvider(table);
    }
    // The settings are static and would outlive the fixture; they are reset here, while the
    // scratch folder and the table still exist.
    void TearDown() override
    {
        VLSystemHealthAnalyzer::setSupportFolder(std::nullopt);
        VLSystemHealthAnalyzer::setMediaProvider(nullptr);
    }
    // The analyzer finds the store by this name directly under the folder given to
    // setSupportFolder.
    std::string file() const { return dir.path() + "/SystemHealth.plist"; }
    // Writes the store with the given modification second, so that each
    // write is seen as a change however fast the test runs.
    void writeStore(const std::string& bytes, long second)
    {
        // The write comes before the stamp, since writing sets the modification time to the
        // present and would undo it.
        velmora_test::writeFile(file(), bytes);
        stamp(second);
    }
    // Sets the access and modification times to a whole second. A failed assertion leaves only
    // this method; the calling test goes on with the failure recorded.
    void stamp(long second)
    {
        const struct timespec times[2] = {{second, 0}, {second, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    }
    // A drive with a volume name and facts of its own, so that its
    // persistent identifier is its own; the identifier is worked out, as the
    // disk model does before matching.
    std::shared_ptr<KTMedia> drive(const std::string& bsd, const std::string& name, std::uint64_t size)
    {
        auto media = makeMedia(bsd, table, [&](KTMediaFields& f) {
            f.e_size = size;
            f.e_ioregName = "Drive " + bsd;
            f.e_volName = name;
        });
        media->persistentID();
        return media;
    }
    // A missing error becomes a visible placeholder, so a comparison fails with a readable message
    // instead of reading an empty optional.
    std::string text(const std::optional<ns::Error>& error) const
    {
        return error ? error->localizedDescription() : std::string("<no error>");
    }

    velmora_test::ScratchDir dir{"health"};
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
};

// Works on single entries, without a store. A score must be above a bound to get the better level:
// 0.9701 is good but 0.97 is degraded, 0.86 is degraded but 0.85 is poor, 0.61 is poor but 0.6 is
// critical. NaN is above no bound and so ends up critical, while a missing score or one given as
// text counts as no information.
TEST_F(HealthAnalyzer, TheLevelOfAScoreHasStrictBounds)
{
    struct Case {
        // A general value instead of a dictionary, so that a null entry can be a case too.
        ns::Value entry;
        int level;
    } cases[] = {
        {ns::Dict{{"score", 1.0}}, VLHealthGood},
        {ns::Dict{{"score", 0.9701}}, VLHealthGood},
        {ns::Dict{{"score", 0.97}}, VLHealthDegraded},
        {ns::Dict{{"score", 0.86}}, VLHealthDegraded},
        {ns::Dict{{"score", 0.85}}, VLHealthPoor},
        {ns::Dict{{"score", 0.61}}, VLHealthPoor},
        {ns::Dict{{"score", 0.6}}, VLHealthCritical},
        {ns::Dict{{"score", 0}}, VLHealthCritical},
        {ns::Dict{{"score", std::nan("")}}, VLHealthCritical},
        {ns::Dict{{"events", 3}}, VLHealthNotEnoughInformation},
        {ns::Dict{{"score", "0.99"}}, VLHealthNotEnoughInformation},
        {ns::Value(), VLHealthNotEnoughInformation},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VLSystemHealthAnalyzer::levelOfEntry(c.entry), c.level) << c.entry.description();
}

TEST_F(HealthAnalyzer, TheComputersSentenceNamesTheDrivesAtLeastAsBadAsTheComputer)
{
    const std::string degraded = "Your computer appears to be in degraded condition.";
    const std::string poor = "Your computer appears to be in poor health.";
    const std::string critical = "Your computer appears to be in critical condition.";
    const std::string someDrives = "One or more drives attached to your computer in the recent past had issues.";
    // All five drives are in the table for every case; the entries of a case decide which of them
    // have a score.
    auto alpha = drive("sdb", "Alpha", 1000);
    auto bravo = drive("sdc", "Bravo", 2000);
    auto charlie = drive("sdd", "Charlie", 3000);
    auto delta = drive("sde", "delta", 4000);
    auto echo = drive("sdf", "Echo", 5000);
    const auto id = [](const std::shared_ptr<KTMedia>& m) { return m->persistentID(); };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        int level;
        std::string sentence;
    } cases[] = {
        {"good names no drive", {{VLSystemHealthStoreKey, 0.99}, {id(alpha), 0.2}}, VLHealthGood,
         "Your computer appears to be in good health."},
        {"exactly 0.97 is degraded; better drives are not named",
         {{VLSystemHealthStoreKey, 0.97}, {id(alpha), 0.98}, {id(bravo), 0.99}}, VLHealthDegraded,
         degraded + " " + someDrives},
        {"only the drive as bad as the computer",
         {{VLSystemHealthStoreKey, 0.8}, {id(alpha), 0.9}, {id(bravo), 0.5}}, VLHealthPoor,
         poor + " In the recent past Bravo has had one or more issues."},
        {"no scored drive present",
         {{VLSystemHealthStoreKey, 0.9}, {id(alpha), -1}, {"C0FFEE-not-present", 0.1}}, VLHealthDegraded,
         degraded + " " + someDrives},
        {"two drives",
         {{VLSystemHealthStoreKey, 0.7}, {id(charlie), 0.7}, {id(alpha), 0.1}}, VLHealthPoor,
         poor + " In the recent past the following drives have had one or more issues: Alpha, and Charlie"},
        {"five drives: three names and the count of the others",
         {{VLSystemHealthStoreKey, 0.5},
          {id(echo), 0.1},
          {id(delta), 0.2},
          {id(charlie), 0.3},
          {id(bravo), 0.4},
          {id(alpha), 0.5}},
         VLHealthCritical,
         critical + " In the recent past the following drives have had one or more issues: Alpha, Bravo, Charlie, "
                    "and 2 other items…"},
        {"no computer score",
         {{id(alpha), 0.1}}, VLHealthNotEnoughInformation,
         "There is not enough information to determine your computer health at this time. Please be patient."},
    };
    // Raised before each write, so the first case is stamped 1'600'000'001 and each later one a
    // second more. With equal times the store cached for the previous case would answer.
    long second = 1'600'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeStore(storeXML(c.entries), ++second);
        std::optional<ns::Error> error;
        EXPECT_EQ(VLSystemHealthAnalyzer::systemHealth(&error), c.level);
        // The out-error is filled for every level, good health included, because it carries the
        // sentence to show.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), VLHealthAnalyzerErrorDomain);
        // For the computer the code repeats the level; healthOfMedia gives -1 instead.
        EXPECT_EQ(error->code(), c.level);
        EXPECT_EQ(text(error), c.sentence);
        EXPECT_EQ(VLSystemHealthAnalyzer::systemHealth(), c.level) << "without an out-error";
    }
}

// Starts with no file at all, then tries one that cannot be parsed. With no earlier store to fall
// back on, both give the same level and an empty healthStore.
TEST_F(HealthAnalyzer, WithoutAReadableFileThereIsNotEnoughInformation)
{
    std::optional<ns::Error> error;
    EXPECT_EQ(VLSystemHealthAnalyzer::systemHealth(&error), VLHealthNotEnoughInformation);
    EXPECT_FALSE(VLSystemHealthAnalyzer::healthStore());
    EXPECT_EQ(text(error),
              "There is not enough information to determine your computer health at this time. Please be patient.");
    writeStore("not a property list", 1'600'000'001);
    EXPECT_EQ(VLSystemHealthAnalyzer::systemHealth(), VLHealthNotEnoughInformation);
    EXPECT_FALSE(VLSystemHealthAnalyzer::healthStore());
    auto alpha = drive("sdb", "Alpha", 1000);
    EXPECT_EQ(VLSystemHealthAnalyzer::healthOfMedia(alpha, &error), VLHealthNotEnoughInformation);
    // The same optional served the earlier call, so this also shows that the call replaced its
    // contents.
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(text(error),
              "There is not enough information to determine the health of Alpha at this time. Please be patient.");
}

// Follows one store through a series of writes, where each expected level tells which contents are
// in use: 0.99 is good, 0.1 critical and 0.9 degraded.
TEST_F(HealthAnalyzer, TheStoreIsReadAgainOnlyWhenTheFileChangesAndALostFileLeavesTheLastOne)
{
    writeStore(storeXML({{VLSystemHealthStoreKey, 0.99}}), 1'600'000'001);
    EXPECT_EQ(VLSystemHealthAnalyzer::systemHealth(), VLHealthGood);
    // New contents under the same modification time: the cached store.
    writeStore(storeXML({{VLSystemHealthStoreKey, 0.1}}), 1'600'000'001);
    // With seventeen digits the scores are written as 0.98999999999999999 and 0.10000000000000001,
    // so both files have the same length too. The test does not settle what a change of length
    // under an unchanged time would do.
    EXPECT_EQ(VLSystemHealthAnalyzer::systemHealth(), VLHealthGood);
    // A new time: read again.
    stamp(1'600'000'002);
    // Only the time has changed since the last check; the 0.1 was already in the file.
    EXPECT_EQ(VLSystemHealthAnalyzer::systemHealth(), VLHealthCritical);
    // A broken file, then none: the last store stays in use.
    writeStore("<plist><dict><key>", 1'600'000'003);
    EXPECT_EQ(VLSystemHealthAnalyzer::systemHealth(), VLHealthCritical);
    std::filesystem::remove(file());
    EXPECT_EQ(VLSystemHealthAnalyzer::systemHealth(), VLHealthCritical);
    // The kept store is also what healthStore returns, though the file is gone.
    ASSERT_TRUE(VLSystemHealthAnalyzer::healthStore());
    EXPECT_TRUE(VLSystemHealthAnalyzer::healthStore()->contains(VLSystemHealthStoreKey));
    // And a good file again is read.
    writeStore(storeXML({{VLSystemHealthStoreKey, 0.9}}), 1'600'000'004);
    EXPECT_EQ(VLSystemHealthAnalyzer::systemHealth(), VLHealthDegraded);
}

// The volume lies on two partitions, each on a disk of its own. The levels of the volume and of
// both disks count and the worst wins: 0.99, 0.9 and 0.98 give degraded, because of the first
// disk. Scores of the partitions themselves and of the computer are ignored, as the first case
// shows.
TEST_F(HealthAnalyzer, ADrivesLevelIsTheWorstOfItselfAndItsBackingStoresDrives)
{
    auto disk1 = drive("sdb", "", 1000);
    auto disk2 = drive("sdc", "", 2000);
    auto part1 = makeMedia("sdb1", table, [](KTMediaFields& f) {
        f.e_size = 900;
        f.e_uuid = "1111-AAAA";
    });
    auto part2 = makeMedia("sdc1", table, [](KTMediaFields& f) {
        f.e_size = 1900;
        f.e_uuid = "2222-BBBB";
    });
    // Ties each partition to its disk. The volume's backing store lists only partitions, so the
    // disks' scores are reached through this link.
    media_test::link(disk1, part1);
    media_test::link(disk2, part2);
    auto volume = drive("dm-0", "Storage", 2800);
    volume->setPhysicalBackingStore({part1, part2});
    const std::string sentence[] = {
        "Storage appears to be in good health.",
        "Storage appears to be in degraded condition. In the recent past this drive has had one or more issues.",
        "Storage appears to be in poor health. In the recent past this drive has had one or more issues. Drive "
        "issues can be reviewed using the Vigilor Event Viewer.",
        "Storage appears to be in critical condition. In the recent past this drive has had one or more issues. "
        "These issues should be reviewed using the Vigilor Event Viewer as soon as possible.",
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        int level;
    } cases[] = {
        {"no member scored", {{VLSystemHealthStoreKey, 0.2}, {part1->persistentID(), 0.1}}, -1},
        {"only a backing drive scored", {{disk2->persistentID(), 0.7}}, VLHealthPoor},
        {"the worst member decides",
         {{volume->persistentID(), 0.99}, {disk1->persistentID(), 0.9}, {disk2->persistentID(), 0.98}},
         VLHealthDegraded},
        {"its own score", {{volume->persistentID(), 0.99}}, VLHealthGood},
        {"a critical backing drive", {{volume->persistentID(), 0.99}, {disk1->persistentID(), 0.3}}, VLHealthCritical},
    };
    long second = 1'600'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeStore(storeXML(c.entries), ++second);
        std::optional<ns::Error> error;
        EXPECT_EQ(VLSystemHealthAnalyzer::healthOfMedia(volume, &error), c.level);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), VLHealthAnalyzerErrorDomain);
        EXPECT_EQ(error->code(), -1);
        // The level is used as an index, which relies on the levels from good to critical being
        // numbered 0 to 3 in the order of the sentences. The negative level has to be sorted out
        // first.
        EXPECT_EQ(text(error), c.level < 0 ? "There is not enough information to determine the health of Storage at "
                                             "this time. Please be patient."
                                           : sentence[c.level]);
        EXPECT_EQ(VLSystemHealthAnalyzer::healthOfMedia(volume), c.level);
    }
}

} // namespace
