// kestrune::regex: a pattern compiled with Oniguruma, and the search that
// the file-item filters run over names.
//
//     kestrune::regex re("abc", kestrune::regex::ignore_case | kestrune::regex::single_line);
//     kestrune::regex_search(re, "xxABCxx", 7, 0, nullptr, false);   // true
//     kestrune::regex_search(re, "xxABCxx", 7, 0, nullptr, true);    // false: not whole
//
// Flag bits select options and the syntax (Ruby's unless a syntax bit is
// set); encodings are 0 UTF-8, 2 UTF-16LE and 3 UTF-16BE. A pattern that
// does not compile raises kestrune::regex_error with Oniguruma's code and a
// kind that groups the codes (below).
#pragma once

#include "base/u8string.h"

#include <cstdint>
#include <functional>
#include <stdexcept>

namespace kestrune {

// A compiled Oniguruma pattern (an OnigRegex), kept opaque so that this
// header neither needs oniguruma.h nor meets the C library's <regex.h>,
// which uses the same structure names.
struct onig_pattern;

class regex_error : public std::runtime_error {
public:
    // Kinds: 1 bad character class, 2 pattern ends with an escape, 3 bad
    // back reference, 4 unmatched parenthesis, 5 pattern ends at "{",
    // 7 bad range in a character class, 8 out of memory, 9 bad repeat,
    // 11 match stack limit, -1 anything else.
    regex_error(int kind, int code);

    int kind() const noexcept { return kind_; }
    // Oniguruma's (negative) error code.
    int code() const noexcept { return code_; }

    // The kind of an Oniguruma error code.
    static int kind_for_code(int code) noexcept;

private:
    int kind_;
    int code_;
};

class regex {
public:
    // Flag bits.
    static constexpr int ignore_case = 0x1;
    static constexpr int dont_capture_group = 0x2;
    static constexpr int posix_basic = 0x20;
    static constexpr int posix_extended = 0x40;
    static constexpr int grep = 0x100;
    static constexpr int grep_extended = 0x200; // grep syntax, white space and comments ignored
    static constexpr int single_line = static_cast<int>(0x80000000u);

    // Encodings.
    static constexpr int utf8 = 0;
    static constexpr int utf16le = 2;
    static constexpr int utf16be = 3;

    // Compiles `pattern` as UTF-8; raises regex_error when it does not
    // compile.
    regex(u8string pattern, int flags);
    ~regex();
    regex(const regex&) = delete;
    regex& operator=(const regex&) = delete;
    regex(regex&& other) noexcept;
    regex& operator=(regex&& other) noexcept;

    const u8string& pattern() const noexcept { return pattern_; }
    int flags() const noexcept { return flags_; }
    onig_pattern* compiled() const noexcept { return compiled_; }

    // Compiles the bytes [begin, end) into *out, which the caller frees
    // with free_compiled. std::invalid_argument "regex encoding is not
    // supported" for another encoding; regex_error when Oniguruma refuses
    // the pattern. *out is unchanged when compiling fails.
    static void compile(onig_pattern** out, const char* begin, const char* end, int flags,
                        int encoding);
    static void free_compiled(onig_pattern* compiled) noexcept;

private:
    u8string pattern_;
    int flags_ = 0;
    onig_pattern* compiled_ = nullptr;
};

// Called for each group that took part in a match, group 0 (the whole
// match) first: its start and length in bytes from the start of the text.
using regex_group_callback = std::function<void(std::int64_t start, std::int64_t length)>;

// Match kinds.
inline constexpr int match_default = 0;
inline constexpr int match_not_bol = 1; // the text does not begin a line
inline constexpr int match_not_eol = 2; // the text does not end a line

// Searches the `length` bytes at `text` for the pattern. With `whole`, the
// first match found must cover the whole text. A failure inside Oniguruma
// while matching counts as no match.
[[nodiscard]] bool regex_search(const regex& re, const char* text, std::int64_t length,
                                int match_kind, const regex_group_callback& groups, bool whole);
// The same over a compiled pattern of regex::compile (null: no match).
[[nodiscard]] bool regex_search(onig_pattern* compiled, const char* text, std::int64_t length,
                                int match_kind, const regex_group_callback& groups, bool whole);

} // namespace kestrune
