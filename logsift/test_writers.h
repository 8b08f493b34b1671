// What logsift carries to write trace logs of its own for its checks of the
// trace logger: a plain file sink, the registration of a logger with the
// trace writer thread, two record writers that make unusual records, and the
// temporary folder for the test file.
//
//   auto log = std::make_shared<KT::trace::logger>(
//       KT::trace::make_fstream_sink(dir / "self.tlg"), nullptr, 2 << 20, 7);
//   KT::trace::add_logger(log);
//   KT::trace::write_test_string(*log, std::string(65529, 'x'));  // a long record
//   KT::trace::remove_logger(log.get());
//   KT::trace::logger::flush(log.get(), 1);
#pragma once

#include "base/path.h"
#include "trace/logger.h"

#include <array>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace KT::trace {

// A sink writing through a file stream opened "wb" (created or truncated).
// A file that cannot be opened still gives a sink: not open, and every write
// fails.
class fstream_sink final : public sink {
public:
    explicit fstream_sink(const std::string& path);
    bool is_open() const override;
    void sync() override;
    // False for a length of 0 or a failed stream; else whether the stream is
    // still good after writing.
    bool write(const void* data, std::size_t length) override;

private:
    std::ofstream stream_;
};

std::unique_ptr<sink> make_fstream_sink(const kestrune::filesystem::v1::path& path);
std::unique_ptr<sink> make_fstream_sink(const std::string& path);

// Registers a logger with the writer thread, which then flushes it with the
// others (newest first).
void add_logger(std::shared_ptr<logger> l);
// Asks the writer thread for a flush of both buffers of every logger, lets
// it run, then unregisters every registration of `l`. A logger that was never
// added is only flushed. The writer's own reference keeps the logger alive
// while it still flushes it.
void remove_logger(const logger* l);

// The record (subsystem 0, event 0, level 6, "%s") with `text` as its
// argument, stored as text arguments are (cut at 65,527 bytes).
void write_test_string(logger& l, std::string_view text);
// The record (0, 0, 6, "%s" seventeen times) with the seventeen texts.
void write_test_strings(logger& l, const std::array<std::string_view, 17>& texts);

}  // namespace KT::trace

namespace kestrune::filesystem::v1 {

// The folder for temporary files: TMPDIR when it is set and not empty, else
// the user's runtime folder (XDG_RUNTIME_DIR), else "/tmp". It must be an
// existing folder (symbolic links followed). The throwing form raises
// filesystem_error "Could not get temporary directory" with the path and the
// error; the other gives an empty path and the error (ENOENT unless the
// status lookup failed otherwise).
path temp_directory_path();
path temp_directory_path(std::error_code& ec);

}  // namespace kestrune::filesystem::v1
