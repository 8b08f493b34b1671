#include "base/byte_buffer.h"

#include <utility>

namespace KT {

byte_buffer::byte_buffer(size_t n) : storage_(n, 0), length_(n) {}

byte_buffer::byte_buffer(byte_buffer&& other) noexcept
    : storage_(std::move(other.storage_)), length_(std::exchange(other.length_, 0))
{
    // A moved-from vector is only "valid but unspecified"; make it empty so
    // that the source keeps its invariant (storage >= length).
    other.storage_.clear();
}

byte_buffer& byte_buffer::operator=(byte_buffer&& other) noexcept
{
    if (this != &other) {
        storage_ = std::move(other.storage_);
        length_ = std::exchange(other.length_, 0);
        other.storage_.clear();
    }
    return *this;
}

void byte_buffer::resize(size_t n)
{
    if (storage_.size() < n)
        storage_.resize(n, 0);
    length_ = n;
}

void byte_buffer::swap(byte_buffer& other) noexcept
{
    storage_.swap(other.storage_);
    std::swap(length_, other.length_);
}

} // namespace KT
