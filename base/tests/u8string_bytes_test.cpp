// Searching with a needle given as bytes, and checking bytes for UTF-8:
// Python's UTF-8 codec and str.find (code-point positions) are the judges.
#include "base/u8string.h"

#include "base/tests/u8string_oracle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace u8_bytes_test {

TEST(U8StringBytes, ValidityAndAsciiAgreeWithPython)
{
    const std::vector<std::string> texts = {
        "", "abc", "caf\xC3\xA9", "\xC3", "\xC3\x28", std::string("a\0b", 3), "\xED\xA0\x80",
        "\xF0\x9F\x98\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "plain \x7F", "\xE2\x82",
    };
    std::vector<std::string> lines;
    for (const auto& t : texts) lines.push_back(u8test::to_hex(t));
    const auto judged = u8test::run_python(R"(import sys
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    try:
        b.decode('utf-8'); ok = True
    except UnicodeDecodeError:
        ok = False
    print(int(ok), int(ok and all(c < 128 for c in b)))
)",
                                           lines);
    ASSERT_TRUE(judged);
    ASSERT_EQ(judged->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        bool ascii = true;
        const bool valid = kestrune::detail::is_valid_utf8(texts[i], &ascii);
        EXPECT_EQ(std::to_string(valid) + " " + std::to_string(ascii), (*judged)[i]) << lines[i];
        EXPECT_EQ(kestrune::detail::is_valid_utf8(texts[i]), valid) << lines[i];
    }
}

TEST(U8StringBytes, FindWithBytesCountsCodePointsAndRefusesInvalidNeedles)
{
    const kestrune::u8string text("Caf\xC3\xA9 au lait, caf\xC3\xA9 noir");
    struct find_case {
        std::string needle;
        std::size_t pos;
    };
    const std::vector<find_case> cases = {
        {"au", 0}, {"\xC3\xA9", 0}, {"\xC3\xA9", 4}, {"a", 6}, {"noir", 0}, {"absent", 0}, {"", 3},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) lines.push_back(u8test::to_hex(c.needle) + " " + std::to_string(c.pos));
    const auto judged = u8test::run_python(R"(import sys
text = bytes.fromhex(')" + u8test::to_hex(text.str()) + R"(').decode('utf-8')
for line in sys.stdin:
    parts = line.split()
    needle = bytes.fromhex(parts[0]).decode('utf-8') if len(parts) == 2 else ''
    pos = int(parts[-1])
    print(text.find(needle, pos))
)",
                                           lines);
    ASSERT_TRUE(judged);
    ASSERT_EQ(judged->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::size_t found = text.find(cases[i].needle, cases[i].pos, 0);
        const long expected = std::stol((*judged)[i]);
        EXPECT_EQ(found, expected < 0 ? kestrune::u8string::npos : static_cast<std::size_t>(expected)) << lines[i];
        EXPECT_EQ(text.find(cases[i].needle.c_str(), cases[i].pos), found) << lines[i];
    }
    // Case folding as for any needle; invalid bytes are never searched.
    EXPECT_EQ(text.find(std::string("CAF\xC3\x89"), 0, 1), 0u);
    EXPECT_EQ(text.find(std::string("caf\xC3"), 0, 0), kestrune::u8string::npos);
    EXPECT_EQ(text.find("\xFF"), kestrune::u8string::npos);
}

} // namespace u8_bytes_test
