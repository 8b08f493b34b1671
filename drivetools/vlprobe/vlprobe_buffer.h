// Buffers for device bytes that vlprobe may read on behalf of a caller who
// could not read the device: aligned for direct I/O, locked into memory
// when the process runs as root (so they never reach swap), and wiped
// before they are freed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlprobe {

class probe_buffer {
public:
    explicit probe_buffer(std::size_t size);
    ~probe_buffer();
    probe_buffer(const probe_buffer&) = delete;
    probe_buffer& operator=(const probe_buffer&) = delete;

    explicit operator bool() const { return bytes_ != nullptr; }
    std::uint8_t* get() const { return bytes_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t allocated_ = 0;
    bool locked_ = false;
};

}  // namespace vlprobe
