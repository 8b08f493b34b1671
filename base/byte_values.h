// Byte counts as short text ("1.23 GB", "4 KiB") and back.
//
//   KTByteValue formatter;                                  // 2 fraction digits
//   formatter.humanReadableStringFromByteCount(1500000);    // "1.5 MB"
//   formatter.binaryHumanReadableStringFromByteCount(1536); // "1.5 KiB"
//   std::uint64_t n;
//   KTByteValue::getByteValueFromString("2 KiB", &n);      // true, n == 2048
//
// Decimal units step by 1000 and use the decimal table (KB, MB ...), binary
// units step by 1024 and use the binary table (KiB, MiB ...). Number and unit
// are separated by one no-break space (U+00A0). A value that lies within one
// of the next unit is shown as 1 of that unit: 999,999 bytes are "1 MB".
//
// Numbers are written with the decimal mark and grouping separator of a
// number style, by default the one of the process's LC_NUMERIC locale as the
// environment sets it; the parser reads the same decimal mark.
#pragma once

#include "base/u8string.h"
#include "platform/foundation/value.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Unit labels by unit index: 0 bytes, 1 kilo, 2 mega ... 9.
using KTByteUnitTable = std::array<std::string, 10>;

// The process-wide tables, made once on first use.
const KTByteUnitTable& KTDecimalByteUnits();
const KTByteUnitTable& KTBinaryByteUnits();

struct KTByteUnitTables {
    KTByteUnitTable decimal;
    KTByteUnitTable binary;
};

// The tables made from localised unit texts: texts for 2 bytes and for 10^3,
// 10^6 ... 10^18 bytes (7 entries) replace decimal entries 0 to 6; binary
// entry 0 becomes decimal entry 0, and when that is "octets" the binary
// entries 1 to 9 become Kio, Mio ... Bio. Without texts the English tables.
KTByteUnitTables KTMakeByteUnitTables(const std::optional<std::array<std::string, 7>>& localised = std::nullopt);

// How numbers are written and read.
struct KTNumberStyle {
    std::string decimalMark = ".";
    std::string groupingSeparator;  // empty: no grouping
    unsigned groupingSize = 3;

    // The style of the process's LC_NUMERIC locale (from the environment).
    static KTNumberStyle current();
};

class KTByteValue {
public:
    // A formatter in the current number style with at most 2 fraction digits.
    KTByteValue();
    explicit KTByteValue(KTNumberStyle style);

    void setMaxFractionDigits(unsigned digits) noexcept { maxFractionDigits_ = digits; }
    unsigned maxFractionDigits() const noexcept { return maxFractionDigits_; }
    const KTNumberStyle& numberStyle() const noexcept { return style_; }

    // The number (this formatter's style and fraction digits), a no-break
    // space and the unit from monikers; exactly 1 byte says "byte".
    kestrune::u8string humanReadableByteStringWithBytes(std::uint64_t bytes, double kilo,
                                                        const KTByteUnitTable& monikers) const;

    // kilo 1000, decimal table.
    kestrune::u8string humanReadableStringBase10WithBytes(std::uint64_t bytes) const;
    kestrune::u8string humanReadableStringFromByteCount(std::uint64_t bytes) const;
    kestrune::u8string SIHumanReadableStringFromByteCount(std::uint64_t bytes) const;
    // kilo 1024, binary table.
    kestrune::u8string humanReadableStringBase2WithBytes(std::uint64_t bytes) const;
    kestrune::u8string alternateHumanReadableStringFromByteCount(std::uint64_t bytes) const;
    kestrune::u8string binaryHumanReadableStringFromByteCount(std::uint64_t bytes) const;
    // kilo 1024 with the decimal table: 1.5 x 2^30 bytes give "1.5 GB".
    kestrune::u8string SIBinaryHumanReadableStringFromByteCount(std::uint64_t bytes) const;

    // Parses "1.5 GB", "1.5G", "2 KiB", "12" (case-insensitive; white space
    // before, between and after the parts). Units K M G T P E with an
    // optional suffix from I, B, O: base 1024 when the suffix begins with I,
    // else 1000. Without a unit the number must be whole. Refuses negative,
    // infinite and too large values (2^64 and above), two unit letters and
    // anything after the unit. *byteValue is 0 whenever false is returned.
    static bool getByteValueFromString(std::string_view text, std::uint64_t* byteValue);
    static bool getByteValueFromString(std::string_view text, std::uint64_t* byteValue, const KTNumberStyle& style);

    // The formatter's number text of a value, without unit.
    std::string formatNumber(double value) const;

private:
    KTNumberStyle style_;
    unsigned maxFractionDigits_ = 2;
};

// The scaled value and unit index of a byte count (see the round-up rule
// above): value = bytes / kilo^index.
struct KTScaledBytes {
    double value;
    unsigned index;
};
KTScaledBytes KTScaleBytes(std::uint64_t bytes, double kilo);

// Byte counts held in numbers: the operations of the number category. The
// class operations named ...FromByteCount use one shared KTByteValue in the
// current number style; its fraction digits are set before each use (2,
// or the count given) and guarded by a lock.
namespace KTNumberByteValue {

std::uint64_t byteValue(const ns::Value& number); // the number read as unsigned 64-bit
ns::Value byteValueWithBytes(std::uint64_t bytes);

double humanValue(std::uint64_t bytes);
double alternateHumanValue(std::uint64_t bytes);
double humanValueScale(std::uint64_t bytes);
// bytes / 1000^power when power is at least 1; otherwise humanValue.
double humanValueUsingScale(std::uint64_t bytes, double power);
kestrune::u8string humanReadableLabel(std::uint64_t bytes);
kestrune::u8string alternateHumanReadableLabel(std::uint64_t bytes);
std::uint64_t maxByteValue(std::uint64_t receiver, std::uint64_t other);
std::uint64_t minByteValue(std::uint64_t receiver, std::uint64_t other);

kestrune::u8string humanReadableStringValue(std::uint64_t bytes);
kestrune::u8string alternateHumanReadableStringValue(std::uint64_t bytes);
kestrune::u8string humanReadableStringFromByteCount(std::uint64_t bytes);
kestrune::u8string humanReadableStringFromByteCount(std::uint64_t bytes, unsigned maxFractionDigits);
kestrune::u8string alternateHumanReadableStringFromByteCount(std::uint64_t bytes);
kestrune::u8string binaryHumanReadableStringFromByteCount(std::uint64_t bytes);
kestrune::u8string SIHumanReadableStringFromByteCount(std::uint64_t bytes);

ns::Value kt_numberWithCGFloat(double value);
double kt_CGFloatValue(const ns::Value& number);

// The fraction digits the shared formatter holds now (the last class call
// set them).
unsigned sharedMaxFractionDigits();

} // namespace KTNumberByteValue
