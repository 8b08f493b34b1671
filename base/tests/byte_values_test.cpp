#include "base/byte_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

const std::string NBSP = "\xC2\xA0";

KTNumberStyle plain_style()
{
    return KTNumberStyle{".", "", 3};
}
KTNumberStyle english_style()
{
    return KTNumberStyle{".", ",", 3};
}
KTNumberStyle french_style()
{
    return KTNumberStyle{",", "\xE2\x80\xAF", 3}; // narrow no-break space groups
}

enum class Form { decimal, binary, siBinary };

struct TextCase {
    std::uint64_t bytes;
    Form form;
    KTNumberStyle style;
    unsigned digits;
    std::string number;
    std::string unit;
};

TEST(ByteValueText, NumberAndUnitForEachForm)
{
    const std::uint64_t max = UINT64_MAX;
    const TextCase cases[] = {
        {0, Form::decimal, plain_style(), 2, "0", "bytes"},
        {1, Form::decimal, plain_style(), 2, "1", "byte"},
        {1, Form::binary, plain_style(), 2, "1", "byte"},
        {2, Form::decimal, plain_style(), 2, "2", "bytes"},
        {999, Form::decimal, plain_style(), 2, "999", "bytes"},
        {1000, Form::decimal, plain_style(), 2, "1", "KB"},
        {1500, Form::decimal, plain_style(), 2, "1.5", "KB"},
        {1500000, Form::decimal, plain_style(), 2, "1.5", "MB"},
        // Within one of the next unit: shown as 1 of that unit.
        {999500, Form::decimal, plain_style(), 2, "1", "MB"},
        {999999, Form::decimal, plain_style(), 2, "1", "MB"},
        {999000, Form::decimal, plain_style(), 2, "999", "KB"},
        {1234567890, Form::decimal, plain_style(), 2, "1.23", "GB"},
        // Half to even on the decimal text: 1.125 gives 1.12, 1.135 (a double
        // just below 1.135) gives 1.14, 1.145 gives 1.14, 1.1451 gives 1.15.
        {1125, Form::decimal, plain_style(), 2, "1.12", "KB"},
        {1135, Form::decimal, plain_style(), 2, "1.14", "KB"},
        {1145, Form::decimal, plain_style(), 2, "1.14", "KB"},
        {1145100, Form::decimal, plain_style(), 2, "1.15", "MB"},
        {998994999, Form::decimal, plain_style(), 2, "998.99", "MB"},
        {999004999, Form::decimal, plain_style(), 2, "1", "GB"},
        {9995000, Form::decimal, plain_style(), 2, "10", "MB"},
        {max, Form::decimal, plain_style(), 2, "18.45", "EB"},
        {1023, Form::binary, plain_style(), 2, "1023", "bytes"},
        {1023, Form::binary, english_style(), 2, "1,023", "bytes"},
        {1023, Form::binary, french_style(), 2, "1\xE2\x80\xAF" "023", "bytes"},
        {1024, Form::binary, plain_style(), 2, "1", "KiB"},
        {1536, Form::binary, plain_style(), 2, "1.5", "KiB"},
        {1536, Form::binary, french_style(), 2, "1,5", "KiB"},
        {1000000, Form::binary, plain_style(), 2, "976.56", "KiB"},
        {1047552, Form::binary, english_style(), 2, "1,023", "KiB"},
        {1048000, Form::binary, plain_style(), 2, "1", "MiB"},
        {max, Form::binary, plain_style(), 2, "16", "EiB"},
        {1610612736, Form::siBinary, plain_style(), 2, "1.5", "GB"},
        {1500000, Form::decimal, plain_style(), 0, "2", "MB"},
        {2500000, Form::decimal, plain_style(), 0, "2", "MB"},
        {1234567, Form::decimal, plain_style(), 4, "1.2346", "MB"},
        {1230000, Form::decimal, plain_style(), 5, "1.23", "MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " digits " + std::to_string(c.digits));
        KTByteValue formatter(c.style);
        formatter.setMaxFractionDigits(c.digits);
        kestrune::u8string text;
        switch (c.form) {
        case Form::decimal:
            text = formatter.humanReadableStringFromByteCount(c.bytes);
            EXPECT_EQ(formatter.humanReadableStringBase10WithBytes(c.bytes), text);
            EXPECT_EQ(formatter.SIHumanReadableStringFromByteCount(c.bytes), text);
            break;
        case Form::binary:
            text = formatter.binaryHumanReadableStringFromByteCount(c.bytes);
            EXPECT_EQ(formatter.humanReadableStringBase2WithBytes(c.bytes), text);
            EXPECT_EQ(formatter.alternateHumanReadableStringFromByteCount(c.bytes), text);
            break;
        case Form::siBinary:
            text = formatter.SIBinaryHumanReadableStringFromByteCount(c.bytes);
            break;
        }
        EXPECT_EQ(text.str(), c.number + NBSP + c.unit);
    }
}

TEST(ByteValueText, DefaultFormatterKeepsTwoFractionDigits)
{
    KTByteValue formatter(plain_style());
    EXPECT_EQ(formatter.maxFractionDigits(), 2u);
    EXPECT_EQ(formatter.humanReadableStringFromByteCount(1234567).str(), "1.23" + NBSP + "MB");
}

TEST(ByteValueText, CustomMonikersAndKilo)
{
    KTByteUnitTable units = {"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9"};
    KTByteValue formatter(plain_style());
    EXPECT_EQ(formatter.humanReadableByteStringWithBytes(100 * 100 * 3, 100, units).str(), "3" + NBSP + "u2");
    EXPECT_EQ(formatter.humanReadableByteStringWithBytes(5, 100, units).str(), "5" + NBSP + "u0");
}

struct ParseCase {
    const char* text;
    bool ok;
    std::uint64_t value;
    KTNumberStyle style = plain_style();
};

TEST(ByteValueParser, AcceptsAndRefuses)
{
    const ParseCase cases[] = {
        {"1.5 GB", true, 1500000000},
        {"1.5G", true, 1500000000},
        {"1.5 gb", true, 1500000000},
        {"2 KiB", true, 2048},
        {"2kib", true, 2048},
        {"2 K", true, 2000},
        {"3 MB", true, 3000000},
        {"3 MiB", true, 3 * 1048576},
        {"1 TB", true, 1000000000000},
        {"1 PiB", true, 1ull << 50},
        {"1 EB", true, 1000000000000000000},
        {"1E", true, 1000000000000000000},
        {"12", true, 12},
        {"  12  ", true, 12},
        {"0", true, 0},
        {"1.5 GB\n", true, 1500000000},
        {"\t1.5\nGB ", true, 1500000000},
        {"1.5\xC2\xA0GB", true, 1500000000},
        {"1,5 go", true, 1500000000, french_style()},
        {"1,5 Gio", true, 1610612736, french_style()},
        {"1.5 GB", false, 0, french_style()},
        {"15.99 EiB", true, static_cast<std::uint64_t>(15.99 * 1152921504606846976.0)},
        {"16 EiB", false, 0},
        {"18.45 EB", false, 0},
        {"18446744073709549568", true, 18446744073709549568ull},
        {"18446744073709551616", false, 0},
        {"1.5", false, 0},
        {"-1 KB", false, 0},
        {"-1", false, 0},
        {"12 bytes", false, 0},
        {"3 KMB", false, 0},
        {"1 BK", false, 0},
        {"1 KB x", false, 0},
        {"1 KBK", false, 0},
        {"1e999 KB", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"KB", false, 0},
        {"1 ZB", false, 0},
        {"1 K B", true, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t value = 12345;
        EXPECT_EQ(KTByteValue::getByteValueFromString(c.text, &value, c.style), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 0);
    }
    EXPECT_TRUE(KTByteValue::getByteValueFromString("1 KB", nullptr, plain_style()));
}

TEST(ByteValueParser, ReadsBackWhatTheFormatterWrites)
{
    // Two fraction digits lose at most half a hundredth of the unit, and the
    // round-up to the next unit at most one part in 999 (1023).
    std::mt19937_64 gen(20240501);
    for (Form form : {Form::decimal, Form::binary}) {
        for (int i = 0; i < 2000; ++i) {
            std::uint64_t bytes = gen() >> (gen() % 64);
            if (bytes < 1000)
                continue;
            for (const KTNumberStyle& style : {plain_style(), french_style()}) {
                KTByteValue formatter(style);
                std::string text = form == Form::decimal ? formatter.humanReadableStringFromByteCount(bytes).str()
                                                         : formatter.binaryHumanReadableStringFromByteCount(bytes).str();
                std::uint64_t parsed = 0;
                if (text.ends_with("bytes"))
                    continue; // a plain count, no unit to read
                // Grouped numbers (1,023 KiB) are not read back: the parser
                // takes no grouping separators.
                if (text.find(style.groupingSeparator) != std::string::npos && !style.groupingSeparator.empty())
                    continue;
                ASSERT_TRUE(KTByteValue::getByteValueFromString(text, &parsed, style)) << text;
                double error = std::fabs(static_cast<double>(parsed) - static_cast<double>(bytes)) / bytes;
                EXPECT_LE(error, 0.005) << bytes << " -> " << text << " -> " << parsed;
            }
        }
    }
}

TEST(ByteUnitTables, LocalisedTextsAndTheOctetRule)
{
    KTByteUnitTables english = KTMakeByteUnitTables();
    EXPECT_EQ(english.decimal[0], "bytes");
    EXPECT_EQ(english.decimal[3], "GB");
    EXPECT_EQ(english.decimal[9], "BB");
    EXPECT_EQ(english.binary[1], "KiB");
    EXPECT_EQ(english.binary[9], "BiB");
    EXPECT_EQ(KTDecimalByteUnits(), english.decimal);
    EXPECT_EQ(KTBinaryByteUnits(), english.binary);

    KTByteUnitTables french = KTMakeByteUnitTables(std::array<std::string, 7>{"octets", "ko", "Mo", "Go", "To", "Po", "Eo"});
    EXPECT_EQ(french.decimal[0], "octets");
    EXPECT_EQ(french.decimal[6], "Eo");
    EXPECT_EQ(french.decimal[7], "ZB"); // beyond what the texts cover
    EXPECT_EQ(french.binary[0], "octets");
    EXPECT_EQ(french.binary[1], "Kio");
    EXPECT_EQ(french.binary[9], "Bio");

    KTByteUnitTables german = KTMakeByteUnitTables(std::array<std::string, 7>{"Byte", "kB", "MB", "GB", "TB", "PB", "EB"});
    EXPECT_EQ(german.binary[0], "Byte");
    EXPECT_EQ(german.binary[1], "KiB");
    EXPECT_EQ(german.decimal[1], "kB");
}

TEST(ByteValueNumber, ScaledValuesAndLabels)
{
    struct Case {
        std::uint64_t bytes;
        double value, scale, alternate;
        const char* label;
        const char* alternateLabel;
    } cases[] = {
        {0, 0, 0, 0, "bytes", "bytes"},
        {1, 1, 0, 1, "bytes", "bytes"},
        {1000, 1, 1, 1000, "KB", "bytes"},
        {1536, 1.536, 1, 1.5, "KB", "KiB"},
        {999500, 1, 2, 976.07421875, "MB", "KiB"},
        {1500000, 1.5, 2, 1500000 / 1048576.0, "MB", "MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_DOUBLE_EQ(KTNumberByteValue::humanValue(c.bytes), c.value);
        EXPECT_DOUBLE_EQ(KTNumberByteValue::humanValueScale(c.bytes), c.scale);
        EXPECT_DOUBLE_EQ(KTNumberByteValue::alternateHumanValue(c.bytes), c.alternate);
        EXPECT_EQ(KTNumberByteValue::humanReadableLabel(c.bytes).str(), c.label);
        EXPECT_EQ(KTNumberByteValue::alternateHumanReadableLabel(c.bytes).str(), c.alternateLabel);
    }
    EXPECT_DOUBLE_EQ(KTNumberByteValue::humanValueUsingScale(1500000, 1), 1500);
    EXPECT_DOUBLE_EQ(KTNumberByteValue::humanValueUsingScale(1500000, 2), 1.5);
    EXPECT_DOUBLE_EQ(KTNumberByteValue::humanValueUsingScale(1500000, 0), 1.5);
    EXPECT_DOUBLE_EQ(KTNumberByteValue::humanValueUsingScale(1500000, -3), 1.5);
    EXPECT_EQ(KTNumberByteValue::maxByteValue(3, 9), 9u);
    EXPECT_EQ(KTNumberByteValue::minByteValue(3, 9), 3u);
    EXPECT_EQ(KTNumberByteValue::maxByteValue(UINT64_MAX, 1), UINT64_MAX);
}

TEST(ByteValueNumber, NumbersReadAsUnsignedCounts)
{
    EXPECT_EQ(KTNumberByteValue::byteValue(KTNumberByteValue::byteValueWithBytes(UINT64_MAX)), UINT64_MAX);
    EXPECT_EQ(KTNumberByteValue::byteValue(ns::Value(std::int64_t{4096})), 4096u);
    EXPECT_EQ(KTNumberByteValue::byteValue(ns::Value(2.9)), 2u);
    EXPECT_EQ(KTNumberByteValue::byteValue(ns::Value(std::int64_t{-1})), UINT64_MAX);
    EXPECT_EQ(KTNumberByteValue::byteValue(ns::Value("text")), 0u);
    EXPECT_DOUBLE_EQ(KTNumberByteValue::kt_CGFloatValue(KTNumberByteValue::kt_numberWithCGFloat(0.25)), 0.25);
}

TEST(ByteValueNumber, SharedFormatterKeepsDigitsUntilTheNextClassCall)
{
    // Whole results only, so that the process's number style does not matter.
    EXPECT_EQ(KTNumberByteValue::humanReadableStringFromByteCount(1500000, 0).str(), "2" + NBSP + "MB");
    EXPECT_EQ(KTNumberByteValue::sharedMaxFractionDigits(), 0u);
    EXPECT_EQ(KTNumberByteValue::binaryHumanReadableStringFromByteCount(1024).str(), "1" + NBSP + "KiB");
    EXPECT_EQ(KTNumberByteValue::sharedMaxFractionDigits(), 2u);
    EXPECT_EQ(KTNumberByteValue::humanReadableStringFromByteCount(1000).str(), "1" + NBSP + "KB");
    EXPECT_EQ(KTNumberByteValue::humanReadableStringValue(1).str(), "1" + NBSP + "byte");
    EXPECT_EQ(KTNumberByteValue::alternateHumanReadableStringValue(2048).str(), "2" + NBSP + "KiB");
    EXPECT_EQ(KTNumberByteValue::SIHumanReadableStringFromByteCount(3000000).str(), "3" + NBSP + "MB");
    EXPECT_EQ(KTNumberByteValue::alternateHumanReadableStringFromByteCount(0).str(), "0" + NBSP + "bytes");
}

} // namespace
