// Multi-step progress and the quoting of comma-separated fields; the quoted
// fields are read back with Python's csv module as the independent reader.
#include "appframework/multi_step_progress.h"

#include "testing/command.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Checks the arithmetic of step-wise progress and the quoting of comma-separated fields. The
// progress cases move a KTMultiStepProgress with nextStep, then compare what update returns with a
// worked table. The quoting cases compare literal strings first. Then they join the quoted fields
// into one row, which pythonCSVFieldsInHex passes to Python, while hexLines encodes the original
// fields in the same form so that both sides compare as text.
TEST(MultiStepProgress, ValueOfStepAndFraction)
{
    struct Case {
        std::uint32_t steps;
        int advances;
        double fraction;
        double expected;
    };
    // A valid value is (step + fraction) / steps: 4 steps, 1 advance and 0.5 give (1 + 0.5) / 4 =
    // 0.375. Advances beyond the end stay on the last step, so 10 advances with 0.5 give (3 + 0.5)
    // / 4 = 0.875. A negative or NaN fraction, or zero steps, gives -1.
    const Case cases[] = {
        {4, 1, 0.5, 0.375}, {4, 0, 0.0, 0.0},  {4, 0, 0.5, 0.125}, {4, 3, 1.0, 1.0}, {4, 10, 1.0, 1.0},
        {4, 10, 0.5, 0.875}, {1, 5, 0.25, 0.25}, {3, 2, 0.0, 2.0 / 3.0}, {4, 1, -0.1, -1.0},
        {4, 1, std::numeric_limits<double>::quiet_NaN(), -1.0}, {0, 0, 0.5, -1.0}, {0, 3, 0.0, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.steps) + " steps, " + std::to_string(c.advances) + " advances, " +
                     std::to_string(c.fraction));
        KTMultiStepProgress progress(c.steps);
        // Until the first update the value is -1, the same as for refused input, even though the
        // first step is already current.
        EXPECT_EQ(progress.normalizedValue(), -1.0);
        for (int i = 0; i < c.advances; ++i)
            progress.nextStep();
        EXPECT_DOUBLE_EQ(progress.update(c.fraction), c.expected);
        EXPECT_DOUBLE_EQ(progress.normalizedValue(), c.expected);
    }
}

TEST(MultiStepProgress, NextStepNeverPassesTheLast)
{
    KTMultiStepProgress progress(4);
    for (int i = 0; i < 10; ++i)
        progress.nextStep();
    // Steps count from zero, so the last of 4 is 3.
    EXPECT_EQ(progress.currentStep(), 3u);
    KTMultiStepProgress none(0);
    none.nextStep();
    // The count is unsigned, so a limit of steps - 1 would wrap round for zero steps; the current
    // step must stay 0.
    EXPECT_EQ(none.currentStep(), 0u);
}

TEST(CSVQuotedString, QuotesOnlyWhatNeedsIt)
{
    struct Case {
        std::string field;
        std::string expected;
    };
    // A comma, line feed, carriage return or double quote puts the field in quotes, and each quote
    // inside is doubled. A lone quote thus becomes four: the opening one, two for the character,
    // and the closing one.
    const Case cases[] = {
        {"plain", "plain"},
        {"semi;colon\ttab", "semi;colon\ttab"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KTCSVQuotedString(c.field), c.expected) << c.field;
}

// The fields Python's csv reader finds in the line, each field's bytes in
// hex, one field a line; the reader's exit status in status.
std::string pythonCSVFieldsInHex(const std::string& line, int& status)
{
    velmora_test::ScratchDir dir("csv");
    const std::string file = dir.write("row.csv", line + "\r\n");
    // Opening with newline="" keeps Python from translating line breaks inside quoted fields. Hex
    // keeps such a break from splitting a field over two output lines.
    const auto r = velmora_test::run_command(
        dir, "/usr/bin/python3 -c 'import csv,sys\n"
             "for row in csv.reader(open(sys.argv[1], newline=\"\")):\n"
             "    print(\"\\n\".join(f.encode().hex() for f in row))' " +
                 file);
    status = r.status;
    return r.out;
}

// Gives the form the Python script prints, two lower-case digits a byte: "a,b" becomes 612c62. An
// empty field becomes an empty line.
std::string hexLines(const std::vector<std::string>& fields)
{
    std::string expected;
    static const char* hex = "0123456789abcdef";
    for (const auto& f : fields) {
        // As unsigned char, a byte above 127 cannot turn into a negative index after the shift.
        for (unsigned char c : f) {
            expected += hex[c >> 4];
            expected += hex[c & 15];
        }
        expected += '\n';
    }
    return expected;
}

TEST(CSVQuotedString, APythonCsvReaderGetsTheFieldsBack)
{
    const std::vector<std::string> fields = {"plain", "a,b", "x\ny", "cr\rhere", "say \"hi\"", "", ";\t"};
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i)
        line += (i ? "," : "") + KTCSVQuotedString(fields[i]);
    int status = -1;
    const std::string out = pythonCSVFieldsInHex(line, status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out, hexLines(fields));
}

TEST(CSVFormulaSafeQuotedString, AFieldASpreadsheetWouldTakeForAFormulaReadsBackWithAQuoteBeforeIt)
{
    struct Case {
        std::string field, expected;
    };
    // The first six fields gain a single quote in front and are then put in double quotes, even
    // "+1", which holds nothing that plain quoting would act on.
    const std::vector<Case> cases = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1", "\"'+1\""},
        {"-2", "\"'-2\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tTab", "\"'\tTab\""},
        {"\rCR", "\"'\rCR\""},
        {"a=b", "a=b"},   // only the first character counts
        {"plain", "plain"},
        {"", ""},
        {"x,y", "\"x,y\""},
    };
    std::string line;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(KTCSVFormulaSafeQuotedString(cases[i].field), cases[i].expected) << cases[i].field;
        line += (i ? "," : "") + KTCSVFormulaSafeQuotedString(cases[i].field);
    }
    // Python's reader sees the quote before each dangerous field and the
    // other fields unchanged.
    std::vector<std::string> fields;
    // The 6 is the number of leading cases that gain the quote, so a new one of that kind belongs
    // among them and raises this limit.
    for (std::size_t i = 0; i < cases.size(); ++i) fields.push_back((i < 6 ? "'" : "") + cases[i].field);
    int status = -1;
    const std::string out = pythonCSVFieldsInHex(line, status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out, hexLines(fields));
}

} // namespace
