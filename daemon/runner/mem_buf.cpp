#include "daemon/runner/mem_buf.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

MemBuf membuf_make(std::int32_t increment) {
    MemBuf buf;
    buf.increment = increment;
    return buf;
}

void membuf_free(MemBuf* buf) {
    if (!buf)
        return;
    std::free(buf->data);
    buf->data = nullptr;
    buf->capacity = 0;
    buf->count = 0;
    buf->mark = 0;
}

std::size_t membuf_element_size(const MemBuf& buf) {
    return buf.element_size == 0 ? 1 : buf.element_size;
}

void* dynarray_append(MemBuf* buf, const void* source, std::size_t n) {
    if (!buf || n == 0 || n > static_cast<std::size_t>(INT32_MAX) || buf->count < 0)
        return nullptr;
    const auto count = static_cast<std::size_t>(buf->count);
    if (buf->maximum > 0) {
        const auto maximum = static_cast<std::size_t>(buf->maximum);
        if (count >= maximum)
            return nullptr;
        n = std::min(n, maximum - count);
    }
    const std::size_t esize = membuf_element_size(*buf);
    // The capacity is a 32-bit field: a buffer larger than that cannot be
    // described, so such an append is refused rather than wrapped.
    if (count + n > static_cast<std::size_t>(INT32_MAX) / esize)
        return nullptr;
    const std::size_t needed = (count + n) * esize;
    // A record without data has no capacity, whatever its field says.
    const std::size_t capacity = buf->data ? static_cast<std::size_t>(std::max(buf->capacity, 0)) : 0;
    if (needed > capacity) {
        const std::size_t step = std::max(static_cast<std::size_t>(std::max(buf->increment, 0)), needed - capacity);
        std::size_t grown = capacity + step;
        if (grown > static_cast<std::size_t>(INT32_MAX))
            grown = needed;  // the increment alone would pass the limit; take what is needed
        void* data = std::realloc(buf->data, grown);
        if (!data)
            return nullptr;
        std::memset(static_cast<char*>(data) + capacity, 0, grown - capacity);
        buf->data = data;
        buf->capacity = static_cast<std::int32_t>(grown);
    }
    char* first = static_cast<char*>(buf->data) + count * esize;
    if (source)
        std::memcpy(first, source, n * esize);
    else
        std::memset(first, 0, n * esize);
    buf->count = static_cast<std::int32_t>(count + n);
    return first;
}
