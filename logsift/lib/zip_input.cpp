#include "logsift/zip_input.h"

#include "base/error.h"
#include "trace/global.h"
#include "trace/logger.h"
#include "trace/rotation.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <minizip/unzip.h>

namespace KT {

namespace {

const char damaged_text[] = "Zipped input is damaged.";

// Level-1 record of the text subsystem in the global trace log, when one is
// installed.
template <class... Args>
void note_failure(const char* format, const Args&... args) {
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::text, 0, 1, format, args...);
}

}  // namespace

bool is_zip_path(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    return dot != std::string_view::npos && path.substr(dot + 1) == "zip";
}

unzip_buf::unzip_buf(const std::string& path) {
    archive_ = unzOpen64(path.c_str());
    if (!archive_)
        note_failure("unzOpen '%s' failed", path);
    buffer_ = static_cast<char*>(std::malloc(putback_size + read_size));
    if (!buffer_) {
        if (archive_)
            unzClose(archive_);
        throw std::bad_alloc();
    }
    if (archive_) {
        if (unzGoToFirstFile(archive_) != UNZ_OK) {
            note_failure("unzGoToFirstFile failed");
            unzClose(archive_);
            archive_ = nullptr;
        } else if (unzOpenCurrentFile(archive_) != UNZ_OK) {
            note_failure("unzOpenCurrentFile failed");
        } else {
            member_state_ = 0;
        }
    }
    char* area = buffer_ + putback_size;
    setg(area, area, area);
}

unzip_buf::~unzip_buf() {
    if (archive_) {
        if (member_state_ >= 0)
            unzCloseCurrentFile(archive_);
        unzClose(archive_);
    }
    std::free(buffer_);
}

unzip_buf::int_type unzip_buf::underflow() {
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (!archive_ || member_state_ < 0)
        return traits_type::eof();
    // Keep up to the last 4 bytes read before the new ones, for putback.
    const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(gptr() - eback()), putback_size);
    char* area = buffer_ + putback_size;
    std::memmove(area - keep, gptr() - keep, keep);
    if (failed_)
        return traits_type::eof();
    const int n = unzReadCurrentFile(archive_, area, static_cast<unsigned>(read_size));
    if (n < 0) {
        // A damaged member ends what can be read, but it is not the end of
        // the log: showmanyc says so to whoever asks at the end.
        note_failure("unzReadCurrentFile failed: %d", n);
        failed_ = true;
        return traits_type::eof();
    }
    if (n == 0) {
        // The member's data has ended: it must have given the size that the
        // archive declares for it, and its checksum is checked as it is
        // closed.
        const bool whole = unzeof(archive_) == 1;
        const int closed = unzCloseCurrentFile(archive_);
        member_state_ = -1;
        if (!whole || closed != UNZ_OK) {
            note_failure("zipped member ends short or fails its check: %d", closed);
            failed_ = true;
        }
        return traits_type::eof();
    }
    setg(area - keep, area, area + n);
    return traits_type::to_int_type(*gptr());
}

std::streamsize unzip_buf::showmanyc() {
    if (failed_)
        throw std::runtime_error(damaged_text);
    return member_state_ < 0 ? -1 : 0;
}

unzip_stream::unzip_stream(const std::string& path) : unzip_stream_base(path), std::istream(buf_.get()) {
    if (!buf_->archive())
        setstate(std::ios_base::badbit);
    if (!good())
        throw std::invalid_argument("Failed to open input file.");
}

unzip_stream::~unzip_stream() = default;

bool zip_add_file(void* archive, const std::string& path, const std::string& entry_name,
                  std::shared_ptr<KT::Error>* error) {
    // The rotation's writer is this one: one place knows how a log is zipped.
    return KT::trace::add_file_to_zip(archive, path, entry_name, error);
}

}  // namespace KT
