// Numbers as text, against Python's decimal module as the oracle: the value
// written in its shortest round-trip form (repr), rounded half to even to
// the style's fraction digits, grouped with "," in the decimal style. Each
// boxing of the extension functions is checked the same way (a float goes
// through the double it stands for).
#include "platform/foundation/number_formatter.h"

#include "base/foundation_extensions.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>

namespace {

constexpr char kOracle[] = R"(import sys, struct
from decimal import Decimal, ROUND_HALF_EVEN, getcontext
getcontext().prec = 500
for line in open(sys.argv[1]):
    style, kind, text = line.rstrip('\n').split('\t')
    if kind == 'int':
        d = Decimal(int(text))
    elif kind == 'float':
        d = Decimal(repr(struct.unpack('<f', struct.pack('<f', float(text)))[0]))
    else:
        d = Decimal(repr(float.fromhex(text)))
    q = d.quantize(Decimal(1) if style == 'none' else Decimal('0.001'), rounding=ROUND_HALF_EVEN)
    out = format(q, ',f' if style == 'decimal' else 'f')
    if '.' in out:
        out = out.rstrip('0').rstrip('.')
    print(out)
)";

struct Case {
    std::string kind; // int, float, double
    std::string text; // decimal integer, decimal float, or a hexadecimal double
};

std::vector<std::string> oracle(const std::string& style, const std::vector<Case>& cases)
{
    velmora_test::ScratchDir dir{"numfmt"};
    std::ostringstream input;
    for (const auto& c : cases)
        input << style << '\t' << c.kind << '\t' << c.text << '\n';
    velmora_test::writeFile(dir / "oracle.py", kOracle);
    velmora_test::writeFile(dir / "input", input.str());
    const auto r = velmora_test::run_command(dir, "python3 '" + dir / "oracle.py" + "' '" + dir / "input" + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    return lines;
}

std::string hex(double v)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", v);
    return buffer;
}

const std::vector<double> kDoubles = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.4, -0.4, 1.0005, 1.0015, 2.675, 0.1,
                                      1234567.8915, -9876543.21, 999.9995, 999999.5, 1e21, 123456789012345678.0,
                                      5e-324, 0.000499, 0.0005, 0.0015, 1.7976931348623157e308};
const std::vector<float> kFloats = {0.1f, 2.675f, 16777217.0f, -3.4028235e38f, 1.0005f, 0.5f};
const std::vector<long long> kIntegers = {0, 7, -7, 999, 1000, -1000, 123456789, std::numeric_limits<int>::min(),
                                          std::numeric_limits<long long>::max(), std::numeric_limits<long long>::min()};

TEST(NumberFormatter, EveryStyleAgreesWithTheDecimalOracle)
{
    for (auto style : {ns::NumberFormatter::Style::none, ns::NumberFormatter::Style::decimal}) {
        const std::string name = style == ns::NumberFormatter::Style::none ? "none" : "decimal";
        SCOPED_TRACE(name);
        ns::NumberFormatter f;
        f.setNumberStyle(style);
        std::vector<Case> cases;
        std::vector<std::string> ours;
        for (double d : kDoubles) {
            cases.push_back({"double", hex(d)});
            ours.push_back(NSNumberFormatter::stringFromDouble(f, d).value_or("(none)"));
        }
        for (float x : kFloats) {
            char text[64];
            std::snprintf(text, sizeof text, "%.9g", static_cast<double>(x));
            cases.push_back({"float", text});
            ours.push_back(NSNumberFormatter::stringFromFloat(f, x).value_or("(none)"));
        }
        for (long long i : kIntegers) {
            cases.push_back({"int", std::to_string(i)});
            ours.push_back(f.stringFromNumber(ns::Value(static_cast<std::int64_t>(i))).value_or("(none)"));
        }
        const auto expected = oracle(name, cases);
        ASSERT_EQ(expected.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(ours[i], expected[i]) << cases[i].kind << " " << cases[i].text;
    }
}

TEST(NumberFormatter, EachBoxingKeepsItsValue)
{
    ns::NumberFormatter f;
    f.setNumberStyle(ns::NumberFormatter::Style::decimal);
    std::vector<Case> cases = {{"int", "4294967295"}, {"int", "-2147483648"}, {"int", "18446744073709551615"},
                               {"int", "9223372036854775807"}, {"int", "-9223372036854775808"},
                               {"int", "18446744073709551615"}, {"float", "0.1"}, {"double", hex(0.1)}};
    const std::vector<std::optional<std::string>> ours = {
        NSNumberFormatter::stringFromUnsignedInt(f, std::numeric_limits<unsigned int>::max()),
        NSNumberFormatter::stringFromInt(f, std::numeric_limits<int>::min()),
        NSNumberFormatter::stringFromUnsignedInteger(f, std::numeric_limits<unsigned long>::max()),
        NSNumberFormatter::stringFromInteger(f, std::numeric_limits<long>::max()),
        NSNumberFormatter::stringFromInteger(f, std::numeric_limits<long>::min()),
        NSNumberFormatter::stringFromUnsignedLongLong(f, std::numeric_limits<unsigned long long>::max()),
        NSNumberFormatter::stringFromFloat(f, 0.1f),
        NSNumberFormatter::stringFromDouble(f, 0.1),
    };
    const auto expected = oracle("decimal", cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ours[i], expected[i]) << cases[i].text;

    // More fraction digits show what a float stands for.
    f.setMaximumFractionDigits(12);
    EXPECT_EQ(NSNumberFormatter::stringFromFloat(f, 0.1f), "0.10000000149"); // trailing zeros dropped
    EXPECT_EQ(NSNumberFormatter::stringFromDouble(f, 0.1), "0.1");
}

TEST(NumberFormatter, SpecialValuesAndOtherKinds)
{
    ns::NumberFormatter f;
    EXPECT_EQ(f.stringFromNumber(ns::Value(std::nan(""))), "NaN");
    EXPECT_EQ(f.stringFromNumber(ns::Value(std::numeric_limits<double>::infinity())), "\u221e");
    EXPECT_EQ(f.stringFromNumber(ns::Value(-std::numeric_limits<double>::infinity())), "-\u221e");
    EXPECT_EQ(f.stringFromNumber(ns::Value(true)), "1");
    EXPECT_EQ(f.stringFromNumber(ns::Value(std::string("12"))), std::nullopt);
    EXPECT_EQ(f.stringFromNumber(ns::Value()), std::nullopt);
    f.setMinimumFractionDigits(2);
    EXPECT_EQ(f.maximumFractionDigits(), 2);
    EXPECT_EQ(f.stringFromNumber(ns::Value(1.5)), "1.50");
    EXPECT_EQ(f.stringFromNumber(ns::Value(std::int64_t{3})), "3.00");
    f.setMaximumFractionDigits(1);
    EXPECT_EQ(f.minimumFractionDigits(), 1);
    EXPECT_EQ(f.stringFromNumber(ns::Value(0.25)), "0.2");
    EXPECT_EQ(f.stringFromNumber(ns::Value(0.35)), "0.4"); // its shortest text "0.35", half to even
}

} // namespace
