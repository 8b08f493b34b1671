// KTMultiStepProgress: one value from 0 to 1 for a chain of steps, from the
// index of the current step and the fraction done of it.
//
//   KTMultiStepProgress progress(4);
//   progress.update(0.5);  // 0.125
//   progress.nextStep();
//   progress.update(0.5);  // 0.375
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace KT {

struct MultiStepProgress {
    std::uint32_t steps = 0;
    double scale = 1.0;
    std::uint32_t step = 0;
    double value = -1.0; // unknown
};

} // namespace KT

class KTMultiStepProgress {
public:
    explicit KTMultiStepProgress(std::uint32_t numberOfSteps);

    // A fraction of 0 or more: (step + fraction) * scale / steps. A negative
    // or not-a-number fraction (or no steps at all): -1, unknown.
    double update(double fraction);
    // Advances to the next step, never past the last.
    void nextStep();
    double normalizedValue() const;
    std::uint32_t currentStep() const;

private:
    std::shared_ptr<KT::MultiStepProgress> prog_;
};

// The text as one field of a comma-separated line: unchanged when it holds
// no carriage return, line feed, double quote or comma; otherwise with
// every double quote doubled, inside double quotes.
std::string KTCSVQuotedString(const std::string& field);
// The same for a report that a spreadsheet may open: a field beginning with
// "=", "+", "-", "@", a tab or a carriage return (which a spreadsheet would
// take for a formula) is written inside double quotes with a "'" before its
// text, so that it shows as the text it is.
std::string KTCSVFormulaSafeQuotedString(const std::string& field);
