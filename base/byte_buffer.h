// KT::byte_buffer: raw bytes whose storage only grows, plus a logical length
// (the bytes in use) that the owner sets.
//
// Growing the length appends zero bytes to the storage when it is too short;
// shrinking the length keeps the storage and its bytes, so that growing again
// gives back what was written before. Callers reach the bytes through data()
// and read or write up to size().
//
//     KT::byte_buffer map((blocks + 3) / 4);   // two bits per block, zeroed
//     map.data()[i / 4] |= value << (6 - 2 * (i % 4));
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KT {

class byte_buffer {
public:
    byte_buffer() = default;
    // n zero bytes, all in use.
    explicit byte_buffer(size_t n);

    // A moved-from buffer is empty: no storage and length 0, so its length
    // never claims bytes that went with the move.
    byte_buffer(byte_buffer&& other) noexcept;
    byte_buffer& operator=(byte_buffer&& other) noexcept;
    byte_buffer(const byte_buffer&) = default;
    byte_buffer& operator=(const byte_buffer&) = default;

    // Sets the length to n bytes; the storage grows with zero bytes when it
    // holds fewer than n and never shrinks. Allocation failures raise
    // std::bad_alloc, or std::length_error beyond the vector's maximum.
    void resize(size_t n);

    // Bytes in use.
    size_t size() const noexcept { return length_; }
    bool empty() const noexcept { return length_ == 0; }
    // Bytes held by the storage, at least size().
    size_t capacity() const noexcept { return storage_.size(); }

    // Null while the storage is empty.
    uint8_t* data() noexcept { return storage_.data(); }
    const uint8_t* data() const noexcept { return storage_.data(); }

    const std::vector<uint8_t>& storage() const noexcept { return storage_; }

    void swap(byte_buffer& other) noexcept;

private:
    std::vector<uint8_t> storage_;
    size_t length_ = 0;
};

inline void swap(byte_buffer& a, byte_buffer& b) noexcept { a.swap(b); }

} // namespace KT
