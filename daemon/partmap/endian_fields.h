// Fixed-endian integer fields for on-disk records.
//
// A record that mirrors a disk structure declares its numbers as be16/be32
// (Apple partition map, big-endian) or le32/le64 (GPT and MBR,
// little-endian). Each field is a plain byte array, so a record has no
// padding, no alignment demands and exactly its on-disk size; records are
// filled from a buffer with load_record (a memcpy after a size check), never
// by casting the buffer, and every number goes through get()/set().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace partmap {

template <class T, bool BigEndian>
struct endian_field {
    static_assert(std::is_unsigned_v<T>);
    std::uint8_t bytes[sizeof(T)];

    constexpr T get() const {
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::size_t at = BigEndian ? i : sizeof(T) - 1 - i;
            v = static_cast<T>((v << 8) | bytes[at]);
        }
        return v;
    }
    constexpr void set(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::size_t at = BigEndian ? sizeof(T) - 1 - i : i;
            bytes[at] = static_cast<std::uint8_t>(v & 0xFF);
            v = static_cast<T>(v >> 8);
        }
    }
};

using be16 = endian_field<std::uint16_t, true>;
using be32 = endian_field<std::uint32_t, true>;
using le16 = endian_field<std::uint16_t, false>;
using le32 = endian_field<std::uint32_t, false>;
using le64 = endian_field<std::uint64_t, false>;

static_assert(sizeof(be16) == 2 && sizeof(be32) == 4 && sizeof(le32) == 4 && sizeof(le64) == 8);
static_assert(alignof(be32) == 1 && alignof(le64) == 1);

// Copies a record out of `size` bytes at `data`; false when they are too few.
template <class Record>
bool load_record(Record& out, const void* data, std::size_t size) {
    static_assert(std::is_trivially_copyable_v<Record>);
    if (!data || size < sizeof(Record))
        return false;
    std::memcpy(&out, data, sizeof(Record));
    return true;
}

// Copies a record into `size` bytes at `data`; false when they are too few.
template <class Record>
bool store_record(const Record& in, void* data, std::size_t size) {
    static_assert(std::is_trivially_copyable_v<Record>);
    if (!data || size < sizeof(Record))
        return false;
    std::memcpy(data, &in, sizeof(Record));
    return true;
}

}  // namespace partmap
