// Test support: our 1000-based byte texts ("12.58 MB") against numfmt's
// reading of an exact byte count.
//
//     velmora_test::expectSameFigure(summaryText, dfUsed);            // within two digits' rounding
//     velmora_test::expectSameRoundedFigure(sizeText, dfAvail, 0);    // rounded as numfmt rounds
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <regex>
#include <string>

#include "testing/command.h"

namespace velmora_test {

// The figure of a 1000-based byte text in bytes; -1 for another text.
inline double siValue(const std::string& text)
{
    std::smatch m;
    const std::string plain = std::regex_replace(text, std::regex("\u00a0"), " ");
    if (!std::regex_match(plain, m, std::regex(R"(([0-9.]+) (bytes|KB|MB|GB|TB))"))) return -1;
    const std::map<std::string, double> scale = {{"bytes", 1}, {"KB", 1e3}, {"MB", 1e6}, {"GB", 1e9}, {"TB", 1e12}};
    return std::stod(m[1]) * scale.at(m[2]);
}

// numfmt's 1000-based reading of a byte count, as a number of bytes with
// that many fraction digits of its unit; -2 when numfmt answers something
// else.
inline double numfmtValue(std::uint64_t bytes, int fractionDigits = 3)
{
    const std::string out = trimmed(command_output("numfmt --to=si --round=nearest --format=%." +
                                                   std::to_string(fractionDigits) + "f " + std::to_string(bytes)));
    std::smatch m;
    if (!std::regex_match(out, m, std::regex(R"(([0-9.]+)([kKMGT]?))"))) return -2;
    const std::map<std::string, double> scale = {{"", 1}, {"k", 1e3}, {"K", 1e3}, {"M", 1e6}, {"G", 1e9}, {"T", 1e12}};
    return std::stod(m[1]) * scale.at(m[2]);
}

inline void expectSameFigure(const std::string& ours, std::uint64_t bytes)
{
    const double mine = siValue(ours);
    const double theirs = numfmtValue(bytes);
    ASSERT_GT(mine, 0) << ours;
    ASSERT_GT(theirs, 0) << bytes;
    EXPECT_LE(std::fabs(mine - theirs), theirs * 0.006) << ours << " for " << bytes << " bytes";
}

// The same figure as numfmt rounds it to fractionDigits digits of its unit.
inline void expectSameRoundedFigure(const std::string& ours, std::uint64_t bytes, int fractionDigits)
{
    const double mine = siValue(ours);
    const double theirs = numfmtValue(bytes, fractionDigits);
    ASSERT_GT(mine, 0) << ours;
    ASSERT_GT(theirs, 0) << bytes;
    EXPECT_LE(std::fabs(mine - theirs), theirs * 1e-9) << ours << " for " << bytes << " bytes";
}

} // namespace velmora_test
