/*
 * Moves bytes from a source to a sink through one buffer, where either end is a stdio file or a
 * set of caller-supplied functions. transform picks the buffer size and repeats transform_chunk,
 * which lets the source fill the buffer and offers the result to the sink, until the source
 * reports its end; then it finalizes the sink. An update returns -1 both for a failure and for the
 * end of data, so eof() and the per-thread sink_failed flag are needed to tell them apart.
 */
#include "backupconfig/copy/data_transform.h"

#include "trace/global.h"
#include "trace/logger.h"

#include <cerrno>
#include <vector>

namespace KT {

namespace {

template <class... Args>
void trace_at(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) log->write(KT::trace::subsystems::fs, 0, level, format, args...);
}

const void* as_pointer(const void* p) { return p; }

// open_ate is masked out because fopen has no such mode; make_file_transform seeks to the end
// instead. A null result, as for open_in | open_trunc, becomes EINVAL there.
const char* mode_text(unsigned mode)
{
    switch (mode & ~open_ate) {
    case open_in: return "r";
    case open_in | open_binary: return "rb";
    case open_out:
    case open_out | open_trunc: return "w";
    case open_out | open_binary:
    case open_out | open_trunc | open_binary: return "wb";
    case open_app:
    case open_out | open_app: return "a";
    case open_app | open_binary:
    case open_out | open_app | open_binary: return "ab";
    case open_in | open_app: return "a+";
    case open_in | open_app | open_binary: return "a+b";
    default: return nullptr;
    }
}

// Owns the FILE and closes it on destruction. update picks its direction from the arguments: an
// output buffer on a readable file means a read, otherwise input is written, so one call never
// does both.
class file_transform final : public data_transform {
public:
    file_transform(std::FILE* file, unsigned mode) : file_(file), mode_(mode) {}
    ~file_transform() override
    {
        if (file_) std::fclose(file_);
    }
    const char* name() const override { return "File"; }
    std::size_t read_size() const override { return 0x20000; }
    std::size_t write_size() const override { return 0x20000; }
    bool eof() const override { return std::feof(file_) != 0; }
    bool writable() const override { return (mode_ & (open_out | open_app)) != 0; }
    bool readable() const override { return (mode_ & open_in) != 0; }

    int update(const void* in, std::size_t* in_len, void* out, std::size_t* out_len, void** out_ptr) override
    {
        trace_at(7, "File:%p update in:%p, out:%p", as_pointer(this), in, as_pointer(out));
        if (out_ptr) *out_ptr = out;
        if (out && out_len && readable()) {
            const std::size_t got = std::fread(out, 1, *out_len, file_);
            // Bytes read before an error are still delivered; the error is reported by a call that
            // gets none. At the end of the file -1 is returned too, with feof set to mark the
            // difference.
            if (got > 0 || !std::ferror(file_)) {
                *out_len = got;
                if (got > 0) return 0;
                trace_at(7, "File read EOF.");
                return -1;
            }
            *out_len = 0;
            trace_at(1, "File:%p read failed: %d", as_pointer(this), errno);
            return -1;
        }
        if (in && in_len) {
            // Only a full fwrite counts as success. A file without a write mode never reaches
            // fwrite, so EPERM has to be set by hand.
            if (writable() && std::fwrite(in, 1, *in_len, file_) == *in_len) return 0;
            *in_len = 0;
            if (!writable()) errno = EPERM;
            trace_at(1, "File:%p write failed: %d", as_pointer(this), errno);
            return -1;
        }
        return -1;
    }

    // Writes out what is buffered: bytes that never reach the file fail
    // the transfer instead of vanishing at close.
    int finalize(void** out_ptr, std::size_t* out_len) override
    {
        if (out_ptr) *out_ptr = nullptr;
        if (out_len) *out_len = 0;
        // A file opened only for reading skips the flush, since C does not define fflush on a
        // stream whose last operation was input.
        if (writable() && std::fflush(file_) != 0) {
            trace_at(1, "File:%p write failed: %d", as_pointer(this), errno);
            return -1;
        }
        return 0;
    }

private:
    std::FILE* file_;
    unsigned mode_;
};

// Adapts a get and a put function, either of which may be empty. One update can serve both, put
// first, and succeeds when at least one ran and neither failed.
class external_transform final : public data_transform {
public:
    external_transform(get_function get, std::size_t get_size, put_function put, std::size_t put_size)
        : get_(std::move(get)), put_(std::move(put)), get_size_(get_size), put_size_(put_size)
    {
    }
    const char* name() const override { return "External"; }
    std::size_t read_size() const override { return get_size_; }
    std::size_t write_size() const override { return put_size_; }
    bool eof() const override { return end_; }
    bool writable() const override { return static_cast<bool>(put_); }
    bool readable() const override { return static_cast<bool>(get_); }

    int update(const void* in, std::size_t* in_len, void* out, std::size_t* out_len, void** out_ptr) override
    {
        trace_at(7, "External:%p update in:%p, out:%p", as_pointer(this), in, as_pointer(out));
        bool progress = false;
        if (in && in_len && put_) {
            const long took = put_(in, *in_len, 0);
            if (took <= 0) {
                *in_len = 0;
                trace_at(1, "External:%p write failed: %d", as_pointer(this), errno);
                return -1;
            }
            *in_len = static_cast<std::size_t>(took);
            progress = true;
        } else if (in_len) {
            *in_len = 0;
        }
        if (out && out_len && get_) {
            const long got = get_(out, *out_len);
            if (got < 0) {
                *out_len = 0;
                trace_at(1, "External:%p read failed: %d", as_pointer(this), errno);
                return -1;
            }
            if (got == 0) {
                *out_len = 0;
                // The end shows only when get returns 0, one call after the last data. A source of
                // 5 bytes thus takes two steps: one that gets 5, then one that gets 0 and returns
                // -1.
                end_ = true;
                trace_at(7, "External EOF.");
                errno = ERANGE;
                return -1;
            }
            *out_len = static_cast<std::size_t>(got);
            progress = true;
        } else if (out_len) {
            *out_len = 0;
        }
        if (out_ptr) *out_ptr = out;
        if (progress) return 0;
        errno = ENXIO;
        return -1;
    }

    // The put function's answer to the end of the data counts: a sink that
    // cannot complete fails the transfer.
    int finalize(void**, std::size_t*) override
    {
        if (!put_) return 0;
        // Cleared so that a stale value is not taken for the put function's own. A failure that
        // sets none becomes EIO, as an errno of 0 would make an error_code that reads as success.
        errno = 0;
        if (put_("", 0, end_of_data) < 0) {
            if (errno == 0) errno = EIO;
            return -1;
        }
        return 0;
    }

private:
    get_function get_;
    put_function put_;
    std::size_t get_size_, put_size_;
    bool end_ = false;
};

}  // namespace

data_transform::~data_transform() = default;

std::unique_ptr<data_transform> make_file_transform(const kestrune::filesystem::v1::path& path, unsigned mode,
                                                    std::error_code& ec)
{
    ec.clear();
    if ((mode & open_in) && (mode & open_out)) {
        ec.assign(EINVAL, std::system_category());
        trace_at(1, "A file cannot have both in and out modes set. Choose one or the other.");
        return nullptr;
    }
    const char* text = mode_text(mode);
    std::FILE* file = text ? std::fopen(path.c_str(), text) : nullptr;
    if (file && (mode & open_ate) && std::fseek(file, 0, SEEK_END) != 0) {
        // fclose may overwrite errno, so the error of the seek is kept across it for the report
        // below.
        const int error = errno;
        std::fclose(file);
        file = nullptr;
        errno = error;
    }
    if (!file) {
        const int error = text ? errno : EINVAL;
        ec.assign(error, std::system_category());
        trace_at(1, "Failed to open %s using mode %u (%d)", std::string(path.c_str()), mode, error);
        return nullptr;
    }
    return std::make_unique<file_transform>(file, mode);
}

std::unique_ptr<data_transform> make_file_transform(const kestrune::filesystem::v1::path& path, unsigned mode)
{
    std::error_code ec;
    auto made = make_file_transform(path, mode, ec);
    if (!made) throw std::system_error(ec, "Failed to open file: ");
    return made;
}

std::unique_ptr<data_transform> make_external_transform(get_function get, std::size_t get_size, put_function put,
                                                        std::size_t put_size, std::error_code& ec)
{
    ec.clear();
    if (!get && !put) {
        ec.assign(EINVAL, std::system_category());
        trace_at(1, "External provider missing both get and put. At least one is required.");
        return nullptr;
    }
    return std::make_unique<external_transform>(std::move(get), get_size, std::move(put), put_size);
}

std::unique_ptr<data_transform> make_external_transform(get_function get, std::size_t get_size, put_function put,
                                                        std::size_t put_size)
{
    std::error_code ec;
    auto made = make_external_transform(std::move(get), get_size, std::move(put), put_size, ec);
    if (!made) throw std::system_error(ec, "Failed to create external provider transform: ");
    return made;
}

std::unique_ptr<data_transform> make_external_transform(get_function get, std::size_t get_size)
{
    return make_external_transform(std::move(get), get_size, put_function(), 0);
}

std::unique_ptr<data_transform> make_external_transform(put_function put, std::size_t put_size)
{
    return make_external_transform(get_function(), 0, std::move(put), put_size);
}

// The stream is captured by reference and must outlive the transform. A read that meets the end
// still hands over its short count; the next call sees eof() and returns 0, the end signal of
// external_transform.
std::unique_ptr<data_transform> make_external_transform(std::istream& stream)
{
    return make_external_transform(
        [&stream](void* buffer, std::size_t capacity) -> long {
            if (stream.eof()) return 0;
            stream.read(static_cast<char*>(buffer), static_cast<std::streamsize>(capacity));
            return static_cast<long>(stream.gcount());
        },
        0);
}

namespace {
// Set by a step whose sink failed: that is never the end of the data.
thread_local bool sink_failed = false;
}  // namespace

// Does one step. *length enters as the buffer's capacity and, on success, leaves as the number of
// bytes produced. After -1 the caller must look at source.eof() and sink_failed before the next
// step, which resets the flag.
int transform_chunk(data_transform& source, data_transform& sink, void* buffer, std::size_t* length)
{
    sink_failed = false;
    void* produced = nullptr;
    if (source.update(nullptr, nullptr, buffer, length, &produced) != 0) {
        if (!source.eof()) trace_at(7, "Source %s:%p update failed: %d", source.name(), as_pointer(&source), errno);
        return -1;
    }
    trace_at(7, "Transform:%p req:%u consume:%u", as_pointer(&source), 0u, 0u);
    // An empty chunk is not offered, because external_transform treats a put that takes 0 bytes as
    // a failure.
    if (*length > 0) {
        const std::size_t offered = *length;
        std::size_t taken = offered;
        void* ignored = nullptr;
        std::size_t out_len = 0;
        if (sink.update(produced, &taken, nullptr, &out_len, &ignored) != 0) {
            sink_failed = true;
            trace_at(1, "Sink %s:%p update failed: %d", sink.name(), as_pointer(&sink), errno);
            return -1;
        }
        // The rest is not offered again: with 8192 bytes offered and 4096 taken, the transfer ends
        // with ERANGE.
        if (taken < offered) {
            sink_failed = true;
            trace_at(1, "Sink %s:%p did not consume all data", sink.name(), as_pointer(&sink));
            errno = ERANGE;
            return -1;
        }
    }
    return 0;
}

bool transform(data_transform& source, data_transform& sink, std::error_code& ec)
{
    if (!source.readable() || !sink.writable() || &source == &sink) {
        ec.assign(EINVAL, std::system_category());
        trace_at(1, "Invalid transforms %s, %s", source.name(), sink.name());
        return false;
    }
    const std::size_t r = source.read_size(), w = sink.write_size();
    // A size of 0 leaves the choice to the other end: 0x20000 and 4096 give 4096, a stream source
    // (0) into a file gives 0x20000, and two zeros give 8192.
    std::size_t size = (r > 0 && w > 0) ? std::min(r, w) : std::max(r, w);
    if (size == 0) size = 8192;
    std::vector<char> buffer(size);
    trace_at(7, "Transform:%p buf:%u", as_pointer(&source), static_cast<unsigned>(size));
    for (;;) {
        // Reset on each pass, since the step overwrites it with the bytes produced; a short read
        // of 100 would otherwise cap every later read at 100.
        std::size_t length = size;
        const int step = transform_chunk(source, sink, buffer.data(), &length);
        const bool at_end = source.eof();
        if (step == 0) {
            // A file's short last read delivers data and sets feof together, so the loop ends
            // here. A file that exactly fills the buffer needs one more step, which gets nothing
            // and ends at the test below.
            if (at_end) break;
            continue;
        }
        // Only the source running out ends the data; a sink that failed on
        // the last chunk fails the transfer.
        if (at_end && !sink_failed) break;
        ec.assign(errno, std::system_category());
        trace_at(2, "Transform failed: %d", ec.value());
        return false;
    }
    // Reached only after each chunk was taken in full, so a put function gets end_of_data for a
    // complete transfer and not for a failed one.
    if (sink.finalize(nullptr, nullptr) != 0) {
        ec.assign(errno, std::system_category());
        trace_at(2, "Transform finalize failed: %d", ec.value());
        return false;
    }
    ec.clear();
    return true;
}

}  // namespace KT
