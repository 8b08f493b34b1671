// What each overwrite pass writes: the fill schemes of vlse and the filler
// that puts one pass's pattern into the write buffer.
//
//   vlse::filler fill(vlse::fill_kind::gutmann);
//   for (int pass = 1; pass <= fill.passes(); ++pass) {
//       if (int err = fill.fill(pass, buf, size)) ...;   // buf repeats the
//       ...                                             // pass's pattern
//   }
//   fill.reset_target();    // before the next target (Gutmann bookkeeping)
//
// A pattern of period p repeats through the whole buffer from offset 0, so
// a write that starts at (bytes written so far) % p continues the pattern
// without a seam; the buffer must hold extra() bytes beyond the largest
// write for that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vlse {

enum class fill_kind { zeros, one_random, random_per_pass, seven_pass, gutmann, user_pattern };

struct fill_scheme {
    char option;       // the command-line letter
    fill_kind kind;
    int passes;        // 0: given with the option (-n count)
    const char* what;
};

// Every scheme, one row per option letter.
std::span<const fill_scheme> fill_schemes();
// The row of an option letter, or null.
const fill_scheme* scheme_for_option(char option);

// The fixed three-byte patterns of the Gutmann method's passes 5 to 31, in
// that method's order.
inline constexpr std::size_t kGutmannPatternCount = 27;
extern const std::array<std::array<std::uint8_t, 3>, kGutmannPatternCount> gutmann_patterns;

// The bytes of a -u argument read as a hexadecimal number: its big-endian
// bytes from the most significant non-zero one (1 to 8 bytes). None when
// the text does not read as a number, reads as 0, or does not fit 64 bits.
std::optional<std::vector<std::uint8_t>> parse_user_pattern(const char* text);

class filler {
public:
    // Random bytes for the random passes (the kernel's generator unless a
    // test puts another in).
    using random_source = std::function<void(void*, std::size_t)>;

    explicit filler(fill_kind kind = fill_kind::seven_pass, int count = 1,
                    std::optional<std::vector<std::uint8_t>> user_pattern = std::nullopt);

    fill_kind kind() const { return kind_; }
    int passes() const { return passes_; }
    // Length of the repeating pattern, and the bytes the buffer needs beyond
    // the write size so that a write can start at any phase.
    std::size_t period() const;
    std::size_t extra() const;

    // Fills `size` bytes with the pattern of pass `pass` (from 1): 0, or
    // ENOENT for a user scheme without a pattern, EINVAL for a pass outside
    // the scheme, EAGAIN when every Gutmann pattern is used on this target.
    int fill(int pass, std::uint8_t* buf, std::size_t size);

    // Forgets which Gutmann patterns this target used.
    void reset_target() { used_.reset(); }

    void set_random_source(random_source source) { random_ = std::move(source); }

private:
    void random(void* buf, std::size_t size) const;

    fill_kind kind_;
    int passes_;
    std::optional<std::vector<std::uint8_t>> user_;
    std::optional<std::array<bool, kGutmannPatternCount>> used_;
    random_source random_;
};

}  // namespace vlse
