// Positioned reads of a raw device that give up after a time-out.
//
// A failing drive can leave a read hanging for minutes. vltool_timed_read
// issues the read on a reader thread into a buffer of its own
// and waits for it with a time-out. A request that does not finish in time
// is reported as EIO and handed to a reaper thread that waits for the kernel
// to finish it; the caller's buffer is free as soon as the call returns.
// Whoever closes or reopens the device waits for vltool_outstanding_reads()
// to reach 0 first (vltool_wait_for_outstanding_reads), so that no abandoned
// request ever lands on a reused descriptor.
//
//   timespec limit{10, 0};
//   ssize_t n = vltool_timed_read(fd, buf, len, offset, &limit, &vltool_stop_flag);
//   if (n < 0 && errno == EIO) ...   // media error or time-out
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

// Reads `length` bytes at byte `offset` of `fd` into `buffer` within the
// time-out (whole seconds count; nanoseconds are ignored). Answers the byte
// count of the completed read (a short answer leaves zeros after the data,
// the whole `length` is written), or -1 with errno: EINVAL without a
// time-out, ENOMEM when the request cannot be set up, EIO for a time-out,
// EINTR for an interruption while `stop_flag` is set (or with a time-out
// under 2 s), else the error of the request. An interruption without a
// stop request issues the read again with half the time-out.
ssize_t vltool_timed_read(int fd, void* buffer, std::size_t length, off_t offset, const timespec* timeout,
                          const volatile std::sig_atomic_t* stop_flag);

// Requests set up and not yet finished by the kernel and collected.
std::uint32_t vltool_outstanding_reads();

// Waits until vltool_outstanding_reads() is 0; checks at least once a second.
void vltool_wait_for_outstanding_reads();
