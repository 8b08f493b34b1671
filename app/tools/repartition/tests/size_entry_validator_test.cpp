/*
 * Checks how typed sizes become byte counts, which are refused and with what error, and how the
 * limits appear in messages and tooltips. Texts are handed straight to the validator, with no
 * input field involved. Accepted amounts are compared with the output of the numfmt command, which
 * gives an independent reading, and number formats are tried in English and German. Delegate
 * errors and beeps are counted separately for typing and for the end of editing, since the two
 * report different things.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/tools/repartition/size_entry_validator.h"
#include "app/tools/repartition/tests/support/size_entry_recorder.h"
#include "platform/qt/desktop_services.h"
#include "testing/byte_figures.h"
#include "testing/command.h"

namespace {

constexpr std::uint64_t kMebibyte = 1048576;

// numfmt's reading of a size with a unit letter (suffix "i" for 1024-based),
// truncated to whole bytes as the field's sizes are.
std::uint64_t numfmtBytes(const std::string& amount, bool binary)
{
    // Rounding towards zero matters for fractions of a unit: 3.7Mi is 3879731.2 bytes and must
    // give 3879731, whereas numfmt by default rounds away from zero. The iec-i mode expects the
    // "i" in the suffix, as in "1.5Gi". If the command prints no number, stoull throws and the
    // test fails.
    const std::string out = velmora_test::trimmed(velmora_test::command_output(
        std::string("numfmt --round=towards-zero --from=") + (binary ? "iec-i " : "si ") + amount));
    return std::stoull(out);
}

class SizeEntryValidatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The beeper is shared by the whole process and the lambda points at this fixture, so
        // TearDown must restore the earlier one before the fixture goes away.
        previous_ = ns::setBeeper([this] { ++beeps; });
    }
    void TearDown() override { ns::setBeeper(previous_); }
    int beeps = 0;

private:
    ns::Beeper previous_;
};

TEST_F(SizeEntryValidatorTest, TypedTextsReadAsNumfmtReadsThem)
{
    // Besides plain amounts, the table covers lower-case units, surrounding blanks, a lone "t" for
    // TB, "MBO" read as MB, and a bare whole number read as bytes. Amounts such as 4.35 GB would
    // expose a binary floating-point product cut off one byte short.
    struct Case {
        const char* text;
        QLocale::Language language;
        const char* numfmt; // numfmt's form of the same amount; nullptr: a whole number of bytes
        bool binary;
    } cases[] = {
        {"500", QLocale::English, "500", false},
        {"1.5 GB", QLocale::English, "1.5G", false},
        {"1.5 GiB", QLocale::English, "1.5Gi", true},
        {"2t", QLocale::English, "2T", false},
        {"10 KB ", QLocale::English, "10K", false},
        {"  3 mb", QLocale::English, "3M", false},
        {"4.35 GB", QLocale::English, "4.35G", false},
        {"0.3 KB", QLocale::English, "0.3K", false},
        {"1.1 TB", QLocale::English, "1.1T", false},
        {"3.7 MiB", QLocale::English, "3.7Mi", true},
        {"12.34 MBO", QLocale::English, "12.34M", false},
        {"2 kib", QLocale::English, "2Ki", true},
        {"7 EB", QLocale::English, "7E", false},
        {"1,5 GB", QLocale::German, "1.5G", false},
        {"2,25 TiB", QLocale::German, "2.25Ti", true},
        {"0,1 MB", QLocale::German, "0.1M", false},
    };
    for (const auto& c : cases) {
        VLSizeEntryValidator validator{QLocale(c.language)};
        // The highest possible maximum keeps the upper limit out of the way, so even 7 EB is
        // judged only on how it reads.
        validator.setMaxSize(UINT64_MAX);
        const auto bytes = validator.sizeForString(c.text);
        // This has to stop the test on failure, because the next check dereferences the result.
        ASSERT_TRUE(bytes) << c.text;
        EXPECT_EQ(*bytes, numfmtBytes(c.numfmt, c.binary)) << c.text;
        EXPECT_EQ(validator.validateSizeString(c.text), VLSizeEntryValid) << c.text;
    }
}

TEST_F(SizeEntryValidatorTest, TextsThatAreNoSizeNeverBecomeOne)
{
    // A fraction needs a unit, so "1.5" alone is refused although "500" is accepted. "20 EB" is 2
    // × 10^19 bytes, more than 64 bits can hold, and must be refused, not wrapped around. The
    // decimal mark follows the locale: "1,5 GB" fails in English and "1.5 GB" in German.
    struct Case {
        const char* text;
        QLocale::Language language;
    } cases[] = {
        {"1.5", QLocale::English},      {"500 B", QLocale::English},   {"5 KM", QLocale::English},
        {"-1 GB", QLocale::English},    {"12 GB extra", QLocale::English}, {"", QLocale::English},
        {"GB", QLocale::English},       {"abc", QLocale::English},     {"20 EB", QLocale::English},
        {"1,5 GB", QLocale::English},   {"1.5 GB", QLocale::German},   {"1 000 MB", QLocale::English},
    };
    for (const auto& c : cases) {
        VLSizeEntryValidator validator{QLocale(c.language)};
        validator.setMaxSize(UINT64_MAX);
        EXPECT_EQ(validator.validateSizeString(c.text), VLSizeEntryInvalid) << c.text;
        ns::Error error;
        EXPECT_FALSE(validator.sizeForString(c.text, &error)) << c.text;
        EXPECT_EQ(error.domain(), "vl.errorDomain");
        EXPECT_EQ(error.code(), VLSizeEntryInvalid);
        EXPECT_EQ(error.localizedDescription(), "The size is not valid. A valid size consists of a number followed by "
                                                "the unit specifier (e.g. MB, GB, TB, etc).");
        // Unreadable text has no limit to point to, so the key must be absent; a size outside the
        // limits does carry it.
        EXPECT_FALSE(error.userInfo().contains(VLSizeEntryLimitKey)) << c.text;
    }
}

TEST_F(SizeEntryValidatorTest, SizesOutsideTheLimitsAreRefusedNamingTheLimit)
{
    for (auto language : {QLocale::English, QLocale::German}) {
        VLSizeEntryValidator validator{QLocale(language)};
        // In bytes these are 52428800 and 10737418240, neither of which is a round decimal figure,
        // so showing them in MB or GB loses digits.
        const std::uint64_t minimum = 50 * kMebibyte, maximum = 10240 * kMebibyte;
        validator.setMinSize(minimum);
        validator.setMaxSize(maximum);
        const std::string shownMin = validator.stringFromByteCount(minimum);
        const std::string shownMax = validator.stringFromByteCount(maximum);
        if (language == QLocale::English) {
            velmora_test::expectSameFigure(shownMin, minimum);
            velmora_test::expectSameFigure(shownMax, maximum);
        } else {
            // The German form is checked only for its decimal comma.
            EXPECT_NE(shownMin.find(','), std::string::npos) << shownMin;
        }
        // The limits as shown read back, and stand for the exact ones.
        EXPECT_EQ(validator.sizeForString(shownMin), minimum) << shownMin;
        EXPECT_EQ(validator.sizeForString(shownMax), maximum) << shownMax;
        // The displayed limits stand for rounded amounts, so these differ from the exact ones.
        // That is why the checks above matter: a user who copies the shown limit must get the
        // exact limit, not a nearby value that might be refused.
        EXPECT_NE(validator.UIMinSize(), minimum);
        EXPECT_NE(validator.UIMaxSize(), maximum);
        // The middle two cases sit close to the limits: 52.42 MB is 52420000 bytes, 8800 below the
        // minimum, and 10.75 GB is 12581760 bytes above the maximum.
        struct Case {
            const char* english;
            const char* german;
            int code;
            const char* message;
            std::uint64_t limit;
            const std::string* shown;
        } cases[] = {
            {"10 MB", "10 MB", VLSizeEntryTooSmall, "The size is too small. The minimum size is %@", minimum, &shownMin},
            {"52.42 MB", "52,42 MB", VLSizeEntryTooSmall, "The size is too small. The minimum size is %@", minimum,
             &shownMin},
            {"10.75 GB", "10,75 GB", VLSizeEntryTooLarge, "The size is too large. The maximum size is %@", maximum,
             &shownMax},
            {"9 TB", "9 TB", VLSizeEntryTooLarge, "The size is too large. The maximum size is %@", maximum, &shownMax},
        };
        for (const auto& c : cases) {
            const std::string text = language == QLocale::English ? c.english : c.german;
            EXPECT_EQ(validator.validateSizeString(text), c.code) << text;
            ns::Error error;
            EXPECT_FALSE(validator.sizeForString(text, &error)) << text << ": never the limit instead";
            EXPECT_EQ(error.code(), c.code) << text;
            std::string want = c.message;
            // The message template has one placeholder, which takes the limit as displayed, while
            // the error's user info carries the exact byte count.
            want.replace(want.find("%@"), 2, *c.shown);
            EXPECT_EQ(error.localizedDescription(), want) << text;
            EXPECT_EQ(error.userInfo().get(VLSizeEntryLimitKey).uint64(), c.limit) << text;
            EXPECT_EQ(validator.limitForResult(c.code), c.limit);
        }
        // An amount between the limits still reads as its own value, here 1500000000 bytes with
        // either decimal mark.
        EXPECT_EQ(validator.sizeForString(language == QLocale::English ? "1.5 GB" : "1,5 GB"), 1500000000u);
    }
}

TEST_F(SizeEntryValidatorTest, TypingReportsOnlyWhatCannotBecomeValid)
{
    VLSizeEntryValidator validator;
    auto recorder = std::make_shared<velmora_test::SizeEntryRecorder>();
    validator.setDelegate(recorder);
    validator.setMinSize(50 * kMebibyte);
    validator.setMaxSize(10000000000);
    // Typing stays silent on text that further keystrokes could repair: "10 MB" is below the
    // minimum and "1.5" lacks a unit, yet both are reported only at the end. "9 TB" and "1.5 X"
    // are reported at once. The bare 99999999999 exceeds the maximum of 10000000000 but also waits
    // for the end.
    struct Case {
        const char* text;
        int whileTyping; // the code reported while typing; 0: none
        int atEnd;       // the code reported at the end of editing; 0: none
    } cases[] = {
        {"99999999999", 0, VLSizeEntryTooLarge}, {"9 TB", VLSizeEntryTooLarge, VLSizeEntryTooLarge},
        {"10 MB", 0, VLSizeEntryTooSmall},        {"1", 0, VLSizeEntryTooSmall},
        {"1.5", 0, VLSizeEntryInvalid},           {"1.5 X", VLSizeEntryInvalid, VLSizeEntryInvalid},
        {"5 GB", 0, 0},                           {"1, 5", 0, VLSizeEntryInvalid},
    };
    for (const auto& c : cases) {
        recorder->errors.clear();
        beeps = 0;
        validator.controlTextDidChange(QString::fromUtf8(c.text));
        // A wrong count must end the test here, since the next check reads the first element.
        ASSERT_EQ(recorder->errors.size(), c.whileTyping ? 1u : 0u) << c.text;
        if (c.whileTyping) {
            EXPECT_EQ(recorder->errors[0].code(), c.whileTyping) << c.text;
        }
        EXPECT_EQ(beeps, c.whileTyping ? 1 : 0) << c.text;
        // Clearing between the two calls keeps an error raised while typing from being counted as
        // one raised at the end.
        recorder->errors.clear();
        validator.controlTextDidEndEditing(QString::fromUtf8(c.text));
        ASSERT_EQ(recorder->errors.size(), c.atEnd ? 1u : 0u) << c.text;
        if (c.atEnd) {
            EXPECT_EQ(recorder->errors[0].code(), c.atEnd) << c.text;
        }
    }
    // Without a delegate a refusal only beeps.
    validator.setDelegate({});
    // The last case ended with a refusal, so the counter has to be reset before a single beep can
    // be expected.
    beeps = 0;
    validator.controlTextDidEndEditing(QStringLiteral("x"));
    EXPECT_EQ(beeps, 1);
}

TEST_F(SizeEntryValidatorTest, TheTooltipNamesTheLimitsThereAre)
{
    VLSizeEntryValidator validator;
    // The expected figures come from the validator's own formatter, so the table tests the wording
    // and the choice of sentences; the figure for the maximum is checked separately at the end.
    const std::string min = validator.stringFromByteCount(50 * kMebibyte);
    const std::string max = validator.stringFromByteCount(10000000000);
    struct Case {
        std::uint64_t minimum, maximum;
        std::string tip;
    } cases[] = {
        {50 * kMebibyte, 10000000000, "The minimum size is " + min + ". The maximum size is " + max + "."},
        {0, 10000000000, "The maximum size is " + max + "."},
        {50 * kMebibyte, 0, "The minimum size is " + min + "."},
        {50 * kMebibyte, UINT64_MAX, "The minimum size is " + min + "."},
        {0, 0, ""},
        {0, UINT64_MAX, ""},
    };
    // One validator serves all cases, so each pair of limits must fully replace the last. A
    // minimum of 0 and a maximum of 0 or UINT64_MAX leave out their sentence, and with neither
    // limit the text is empty.
    for (const auto& c : cases) {
        validator.setMinSize(c.minimum);
        validator.setMaxSize(c.maximum);
        EXPECT_EQ(validator.toolTipText().toStdString(), c.tip) << c.minimum << " " << c.maximum;
    }
    velmora_test::expectSameFigure(max, 10000000000);
    EXPECT_EQ(max, "10\u00a0GB");
}

} // namespace
