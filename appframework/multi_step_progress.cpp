/*
 * Combines a step index and the fraction done of that step into one overall value, and separately
 * quotes text as fields of comma-separated lines.
 */
#include "appframework/multi_step_progress.h"

#include <string_view>

#include <cmath>

KTMultiStepProgress::KTMultiStepProgress(std::uint32_t numberOfSteps)
    : prog_(std::make_shared<KT::MultiStepProgress>())
{
    prog_->steps = numberOfSteps;
}

// Fractions above 1 are not clamped: with 4 steps, step 3 and a fraction of 1.5 give 1.125.
double KTMultiStepProgress::update(double fraction)
{
    // With no steps the quotient has no meaning: unknown rather than a
    // division by zero.
    if (std::isnan(fraction) || fraction < 0 || prog_->steps == 0)
        prog_->value = -1.0;
    else
        prog_->value = (prog_->step + fraction) * prog_->scale / prog_->steps;
    return prog_->value;
}

void KTMultiStepProgress::nextStep()
{
    // Widened to 64 bits so that adding 1 cannot wrap; with no steps the test fails and the index
    // stays 0.
    if (static_cast<std::uint64_t>(prog_->step) + 1 < prog_->steps)
        ++prog_->step;
}

double KTMultiStepProgress::normalizedValue() const { return prog_->value; }

std::uint32_t KTMultiStepProgress::currentStep() const { return prog_->step; }

namespace {

// The text inside double quotes, each double quote doubled.
std::string quotedField(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace

std::string KTCSVQuotedString(const std::string& field)
{
    if (field.find_first_of("\r\n\",") == std::string::npos)
        return field;
    return quotedField(field);
}

std::string KTCSVFormulaSafeQuotedString(const std::string& field)
{
    // The empty test comes first because front() needs at least one character.
    if (field.empty() || std::string_view("=+-@\t\r").find(field.front()) == std::string_view::npos)
        return KTCSVQuotedString(field);
    // Quoted even without a comma: =1+1 becomes "'=1+1".
    return quotedField("'" + field);
}
