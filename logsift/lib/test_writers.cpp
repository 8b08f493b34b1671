#include "logsift/test_writers.h"

#include "base/filesystem.h"
#include "trace/writer.h"

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>

namespace KT::trace {

fstream_sink::fstream_sink(const std::string& path)
    : stream_(path, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc) {}

bool fstream_sink::is_open() const { return stream_.is_open(); }

void fstream_sink::sync() { stream_.flush(); }

bool fstream_sink::write(const void* data, std::size_t length) {
    if (length == 0 || stream_.fail())
        return false;
    stream_.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    return stream_.good();
}

std::unique_ptr<sink> make_fstream_sink(const std::string& path) { return std::make_unique<fstream_sink>(path); }

std::unique_ptr<sink> make_fstream_sink(const kestrune::filesystem::v1::path& path) {
    return make_fstream_sink(path.native().bytes());
}

void add_logger(std::shared_ptr<logger> l) { writer::instance().add(std::move(l)); }

void remove_logger(const logger* l) {
    writer& w = writer::instance();
    w.request_flush(1);
    std::this_thread::yield();
    w.remove(l);
}

void write_test_string(logger& l, std::string_view text) { l.write(0, 0, 6, "%s", text); }

void write_test_strings(logger& l, const std::array<std::string_view, 17>& t) {
    l.write(0, 0, 6, "%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s", t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8],
            t[9], t[10], t[11], t[12], t[13], t[14], t[15], t[16]);
}

}  // namespace KT::trace

namespace kestrune::filesystem::v1 {

namespace {

// TMPDIR, else the per-user runtime folder, else /tmp.
std::string temp_directory_candidate() {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return "/tmp";
}

}  // namespace

path temp_directory_path(std::error_code& ec) {
    ec.clear();
    const std::string folder = temp_directory_candidate();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return path();
    }
    if (!S_ISDIR(st.st_mode)) {
        ec.assign(ENOENT, std::generic_category());
        return path();
    }
    return path(folder);
}

path temp_directory_path() {
    std::error_code ec;
    path result = temp_directory_path(ec);
    if (ec)
        throw filesystem_error("Could not get temporary directory", path(temp_directory_candidate()), ec);
    return result;
}

}  // namespace kestrune::filesystem::v1
