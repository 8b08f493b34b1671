// MemBuf: the daemon's growable array of fixed-size elements.
//
// One plain record backs argument vectors, a child's gathered output and the
// partition engine's listings. It is created zero-filled with only its
// growth increment set and grows through dynarray_append; nothing else
// allocates its data.
//
//   MemBuf list = membuf_make(128);
//   list.element_size = sizeof(pt_partition);
//   auto* row = static_cast<pt_partition*>(dynarray_append(&list, nullptr, 1));
//   ...
//   membuf_free(&list);
//
// The data is malloc'ed and owned by whoever owns the record: membuf_free
// releases it. Elements are moved with memcpy when the data grows, so only
// trivially copyable types belong in a MemBuf.
#pragma once

#include <cstddef>
#include <cstdint>

struct MemBuf {
    std::int32_t capacity = 0;      // bytes allocated for data
    std::int32_t increment = 0;     // smallest growth step, bytes
    std::int32_t count = 0;         // elements in use
    std::uint32_t mark = 0;         // count before the reader thread's latest append; 0 after a reset
    std::int32_t maximum = 0;       // most elements allowed; 0: no limit
    std::uint32_t element_size = 0; // bytes per element; 0 counts as 1
    void* data = nullptr;           // absent until the first append
};

// A fresh, empty buffer that grows by at least `increment` bytes at a time.
MemBuf membuf_make(std::int32_t increment);

// Frees the data and empties the record; the increment, maximum and element
// size stay, so the buffer can be filled again.
void membuf_free(MemBuf* buf);

// The element size as the buffer counts it (0 is 1).
std::size_t membuf_element_size(const MemBuf& buf);

// Appends n elements copied from `source`, or zero-filled when it is null.
// Answers the first new element, or null when nothing was appended: n is 0
// or above 2,147,483,647, the buffer is full up to its maximum, the bytes
// needed do not fit the 32-bit capacity, or the allocation failed (the old
// data then stays untouched). With a maximum, n is cut to the room left.
// Bytes gained by growth are zero-filled.
void* dynarray_append(MemBuf* buf, const void* source, std::size_t n);

// Typed view of element i; the caller keeps i below count and the element
// size equal to sizeof(T).
template <class T>
T* membuf_at(const MemBuf& buf, std::size_t i) {
    return static_cast<T*>(buf.data) + i;
}
