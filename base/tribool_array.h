// KT::TriboolArray: a packed array of two-bit values, one per element, four
// to a byte. Element i lives in byte i / 4; element 0 of a byte takes its two
// most significant bits (mask 0xC0), element 3 the two least (0x03). A new
// array holds zeros.
//
//   KT::TriboolArray blocks(total);       // all 0
//   blocks.set(7, 2);
//   int v = blocks.get(7);                // 2
//
// An index at or past count() raises std::out_of_range with the text
// "tribool index out of range". Values are taken modulo 4.
#pragma once

#include <cstdint>

#include "base/byte_buffer.h"

namespace KT {

class TriboolArray {
public:
    explicit TriboolArray(std::uint64_t count);

    std::uint64_t count() const noexcept { return count_; }
    int get(std::uint64_t index) const;
    void set(std::uint64_t index, int value);
    // The packed bytes, ceil(count / 4) of them.
    const byte_buffer& storage() const noexcept { return storage_; }

private:
    std::uint64_t count_;
    byte_buffer storage_;
};

} // namespace KT
