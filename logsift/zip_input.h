// Zipped trace logs: a rotated log is a zip archive whose first member is the
// log. KT::unzip_stream streams that member (nothing is unpacked to disk), so
// the decoder reads it like a file, except that it cannot seek: a zipped
// input is decoded without follow and start_near_end.
//
//   if (KT::is_zip_path(path)) {
//       KT::unzip_stream in(path);
//       KT::trace::decode_stream(in, format, options & ~(KT::trace::follow |
//                                                        KT::trace::start_near_end));
//   }
//
// The writing side (KT::zip_add_file) adds a file to an open minizip archive
// as one deflated member; the log rotation zips logs with it.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

namespace KT {

class Error;

// True when the text after the path's last "." is exactly "zip".
bool is_zip_path(std::string_view path);

// The stream buffer over the first member of a zip archive: read in pieces
// of 128 KiB, with 4 bytes of put-back room before them.
class unzip_buf : public std::streambuf {
public:
    static constexpr std::size_t putback_size = 4;
    static constexpr std::size_t read_size = 0x20000;

    // Opens the archive and its first member. A failure leaves archive()
    // null (no readable archive) or the member closed (the stream then reads
    // nothing); each is written to the global trace log at level 1.
    // std::bad_alloc when the buffer cannot be had. A member that turns out
    // damaged while it is read (its data cannot be inflated, it ends short
    // of its size, or its checksum does not match at its end) is traced the
    // same way and ends the input where it stands; from then on in_avail()
    // throws std::runtime_error "Zipped input is damaged.", so that a reader
    // that asks at the end of the input learns that it was no end.
    explicit unzip_buf(const std::string& path);
    ~unzip_buf() override;
    unzip_buf(const unzip_buf&) = delete;
    unzip_buf& operator=(const unzip_buf&) = delete;

    void* archive() const noexcept { return archive_; }  // a minizip unzFile
    bool member_open() const noexcept { return member_state_ >= 0; }

protected:
    int_type underflow() override;
    // -1 once the member has been read to its sound end; throws for a
    // damaged member (see above).
    std::streamsize showmanyc() override;

private:
    void* archive_ = nullptr;
    int member_state_ = -1;  // 0 while the first member is open for reading
    bool failed_ = false;    // the member could not be inflated or its checksum failed
    char* buffer_ = nullptr;  // putback_size + read_size bytes
};

// Owns the buffer for KT::unzip_stream, so that it is built before the
// std::istream base and destroyed after it.
class unzip_stream_base {
protected:
    explicit unzip_stream_base(const std::string& path) : buf_(std::make_unique<unzip_buf>(path)) {}
    std::unique_ptr<unzip_buf> buf_;
};

// An input stream over the first member of the zip archive at `path`.
// std::invalid_argument "Failed to open input file." when there is no
// readable archive or it has no member. Seeking and telling answer the
// invalid position.
class unzip_stream : private unzip_stream_base, public std::istream {
public:
    explicit unzip_stream(const std::string& path);
    ~unzip_stream() override;
};

// Adds the file at `path` to the open minizip archive `archive` (a zipFile)
// as a deflated member called `entry_name` (the last non-empty element of
// `path` when empty), reading it in pieces of 4096 bytes. True when the whole
// file went in. Otherwise false and, when `error` is given, a KT::Error of the
// domain "KT::Zip" in it: minizip's code with "Can't open zip file for
// writing." or "Can't write file.", -1 with "Can't open file.", the read
// error with "Can't read file.".
bool zip_add_file(void* archive, const std::string& path, const std::string& entry_name = {},
                  std::shared_ptr<KT::Error>* error = nullptr);

}  // namespace KT
