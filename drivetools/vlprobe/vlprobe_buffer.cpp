#include "drivetools/vlprobe/vlprobe_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vlprobe {

namespace {
constexpr std::size_t kAlignment = 4096;
}

probe_buffer::probe_buffer(std::size_t size) : size_(size)
{
    allocated_ = (size + kAlignment - 1) & ~(kAlignment - 1);
    if (allocated_ == 0) allocated_ = kAlignment;
    bytes_ = static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, allocated_));
    if (bytes_ == nullptr) return;
    std::memset(bytes_, 0, allocated_);
    if (::geteuid() == 0) locked_ = ::mlock(bytes_, allocated_) == 0;
}

probe_buffer::~probe_buffer()
{
    if (bytes_ == nullptr) return;
    ::explicit_bzero(bytes_, allocated_);
    if (locked_) ::munlock(bytes_, allocated_);
    std::free(bytes_);
}

}  // namespace vlprobe
