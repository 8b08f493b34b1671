#include "drivetools/vlse/vlse_fill.h"

#include "base/utilities.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vlse {

namespace {

constexpr fill_scheme kSchemes[] = {
    {'z', fill_kind::zeros, 1, "zeros"},
    {'s', fill_kind::one_random, 1, "one random byte"},
    {'n', fill_kind::random_per_pass, 0, "a new random byte per pass"},
    {'m', fill_kind::seven_pass, 7, "seven passes"},
    {'h', fill_kind::gutmann, 35, "Gutmann, 35 passes"},
    {'u', fill_kind::user_pattern, 1, "the user's pattern"},
};

// Repeats `pattern` through the buffer from offset 0.
void repeat(std::uint8_t* buf, std::size_t size, const std::uint8_t* pattern, std::size_t n) {
    if (size == 0) return;
    if (n == 1) {
        std::memset(buf, pattern[0], size);
        return;
    }
    std::size_t done = n < size ? n : size;
    std::memcpy(buf, pattern, done);
    // Doubling copies keep this at a few memcpy calls for large buffers.
    while (done < size) {
        std::size_t chunk = done < size - done ? done : size - done;
        std::memcpy(buf + done, buf, chunk);
        done += chunk;
    }
}

}  // namespace

const std::array<std::array<std::uint8_t, 3>, kGutmannPatternCount> gutmann_patterns = {{
    {0x55, 0x55, 0x55}, {0xAA, 0xAA, 0xAA}, {0x92, 0x49, 0x24}, {0x49, 0x24, 0x92},
    {0x24, 0x92, 0x49}, {0x00, 0x00, 0x00}, {0x11, 0x11, 0x11}, {0x22, 0x22, 0x22},
    {0x33, 0x33, 0x33}, {0x44, 0x44, 0x44}, {0x55, 0x55, 0x55}, {0x66, 0x66, 0x66},
    {0x77, 0x77, 0x77}, {0x88, 0x88, 0x88}, {0x99, 0x99, 0x99}, {0xAA, 0xAA, 0xAA},
    {0xBB, 0xBB, 0xBB}, {0xCC, 0xCC, 0xCC}, {0xDD, 0xDD, 0xDD}, {0xEE, 0xEE, 0xEE},
    {0xFF, 0xFF, 0xFF}, {0x92, 0x49, 0x24}, {0x49, 0x24, 0x92}, {0x24, 0x92, 0x49},
    {0x6D, 0xB6, 0xDB}, {0xB6, 0xDB, 0x6D}, {0xDB, 0x6D, 0xB6},
}};

std::span<const fill_scheme> fill_schemes() { return kSchemes; }

const fill_scheme* scheme_for_option(char option) {
    for (const auto& row : kSchemes)
        if (row.option == option) return &row;
    return nullptr;
}

std::optional<std::vector<std::uint8_t>> parse_user_pattern(const char* text) {
    if (text == nullptr) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 16);
    // An overflow reads as all ones; taking it would write a pattern the
    // user never gave.
    if (end == text || errno != 0 || value == 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bool started = false;
    for (int shift = 56; shift >= 0; shift -= 8) {
        auto byte = static_cast<std::uint8_t>(value >> shift);
        if (byte != 0) started = true;
        if (started) bytes.push_back(byte);
    }
    return bytes;
}

filler::filler(fill_kind kind, int count, std::optional<std::vector<std::uint8_t>> user_pattern)
    : kind_(kind), user_(std::move(user_pattern)) {
    passes_ = count;
    for (const auto& row : kSchemes)
        if (row.kind == kind && row.passes > 0) passes_ = row.passes;
}

std::size_t filler::period() const {
    if (kind_ == fill_kind::gutmann) return 3;
    if (kind_ == fill_kind::user_pattern && user_) return user_->size();
    return 1;
}

std::size_t filler::extra() const {
    if (kind_ == fill_kind::gutmann) return 4;
    if (kind_ == fill_kind::user_pattern && user_ && user_->size() > 1) return 8;
    return 0;
}

void filler::random(void* buf, std::size_t size) const {
    if (random_) random_(buf, size);
    else kt_random_bytes(buf, size);
}

int filler::fill(int pass, std::uint8_t* buf, std::size_t size) {
    if (pass < 1 || pass > passes_) return EINVAL;
    std::uint8_t pattern[8] = {};
    std::size_t n = 1;
    switch (kind_) {
    case fill_kind::zeros: break;
    case fill_kind::one_random:
    case fill_kind::random_per_pass: random(pattern, 1); break;
    case fill_kind::seven_pass: {
        static constexpr int kFixed[7] = {0xF6, 0x00, 0xFF, -1, 0x00, 0xFF, -1};
        if (kFixed[pass - 1] < 0) random(pattern, 1);
        else pattern[0] = static_cast<std::uint8_t>(kFixed[pass - 1]);
        break;
    }
    case fill_kind::gutmann: {
        n = 3;
        if (pass <= 4 || pass >= 32) {
            random(pattern, 3);
            break;
        }
        if (!used_) used_.emplace().fill(false);
        std::size_t free_count = 0;
        for (bool u : *used_) free_count += u ? 0 : 1;
        if (free_count == 0) return EAGAIN;
        std::size_t pick;
        do {
            std::uint32_t r;
            random(&r, sizeof r);
            pick = r % kGutmannPatternCount;
        } while ((*used_)[pick]);
        (*used_)[pick] = true;
        std::memcpy(pattern, gutmann_patterns[pick].data(), 3);
        break;
    }
    case fill_kind::user_pattern:
        if (!user_ || user_->empty()) return ENOENT;
        n = user_->size();
        std::memcpy(pattern, user_->data(), n);
        break;
    }
    repeat(buf, size, pattern, n);
    return 0;
}

}  // namespace vlse
