// ns::NumberFormatter: numbers as text, in the "none" style (a plain number,
// rounded to whole units) or the decimal style (grouped thousands, up to
// three fraction digits).
//
//   ns::NumberFormatter f;
//   f.setNumberStyle(ns::NumberFormatter::Style::decimal);
//   f.stringFromNumber(ns::Value(std::int64_t{1234567}));  // "1,234,567"
//   f.stringFromNumber(ns::Value(2.675));                  // "2.675"
//
// Integers are written exactly. A real number is first written in the
// shortest form that reads back as the same double, then rounded to the
// fraction digits allowed, halves to the even digit (so 0.5 in the none
// style is "0" and 2.5 is "2"); a negative number keeps its sign when it
// rounds to zero ("-0"). Not a number is "NaN", infinity "∞".
// Separators are fixed ("," and "."), not taken from the locale.
#pragma once

#include "platform/foundation/value.h"

#include <optional>
#include <string>

namespace ns {

class NumberFormatter {
public:
    enum class Style { none, decimal };

    Style numberStyle() const { return style_; }
    // Sets the style's defaults: grouping on and 3 fraction digits for
    // decimal; no grouping and no fraction digits for none.
    void setNumberStyle(Style style);

    bool usesGroupingSeparator() const { return grouping_; }
    void setUsesGroupingSeparator(bool on) { grouping_ = on; }
    int minimumFractionDigits() const { return minFraction_; }
    void setMinimumFractionDigits(int digits);
    int maximumFractionDigits() const { return maxFraction_; }
    void setMaximumFractionDigits(int digits);

    // The text of a number value (integers, large unsigned integers, reals,
    // booleans as 1 and 0); nullopt for a value of another kind.
    std::optional<std::string> stringFromNumber(const Value& number) const;

private:
    std::string formatDecimal(bool negative, std::string integer, std::string fraction) const;

    Style style_ = Style::none;
    bool grouping_ = false;
    int minFraction_ = 0;
    int maxFraction_ = 0;
};

} // namespace ns
