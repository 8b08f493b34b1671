#include "base/tribool_array.h"

#include <stdexcept>

namespace KT {

namespace {

void check(std::uint64_t index, std::uint64_t count)
{
    if (index >= count) throw std::out_of_range("tribool index out of range");
}

unsigned shift(std::uint64_t index) { return 6 - 2 * static_cast<unsigned>(index % 4); }

} // namespace

TriboolArray::TriboolArray(std::uint64_t count) : count_(count), storage_(static_cast<size_t>((count + 3) / 4)) {}

int TriboolArray::get(std::uint64_t index) const
{
    check(index, count_);
    return (storage_.data()[index / 4] >> shift(index)) & 3;
}

void TriboolArray::set(std::uint64_t index, int value)
{
    check(index, count_);
    std::uint8_t& byte = storage_.data()[index / 4];
    const unsigned s = shift(index);
    byte = static_cast<std::uint8_t>((byte & ~(3u << s)) | ((static_cast<unsigned>(value) & 3u) << s));
}

} // namespace KT
