// Whole lines on the clone tool's standard output, written from any thread
// without interleaving, and the quoting of paths in them: a double quote,
// the text with a backslash before every double quote and backslash, and a
// closing double quote. A line feed becomes \n, a carriage return \r and
// any other control character \xHH, so that no name can end a line or
// forge another one; commas stay inside the quotes. A byte that is no part
// of a UTF-8 sequence (a Linux name is any bytes) is written \xHH too.
//
//     KT::backup::write_line("DIFF,1,FILEID," + KT::backup::quote_path(path) + "\n");
//     KT::backup::write_info(1, "FS sync remove tempories: " + KT::backup::quote_path(folder) + "\n");
//
// Every line, these and the output entries' (clone/output/output_entry.h),
// goes through the one writer, KT::sink::exlusive_entry_sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

namespace KT::sink {

// The single writer of whole lines: one line at a time, in the order they
// are handed over, from any thread.
class exlusive_entry_sink {
public:
    // The process-wide writer, made on first use and never destroyed, so
    // that threads still reporting while the process exits can write.
    static exlusive_entry_sink& instance();

    // Writes the line (which ends with its own line feed) whole and
    // flushes.
    void write(const std::string& line);

    // Sends the lines to `stream` instead of the standard output (null:
    // back to the standard output); for tests. Returns the previous stream.
    std::ostream* redirect(std::ostream* stream);

    // The "WARN," lines written so far, whoever wrote them: the count the
    // tool's summary gives is the number of warning lines it printed.
    std::atomic<std::uint64_t>& warning_lines() { return warnings_; }

private:
    exlusive_entry_sink() = default;
    std::mutex mutex_;
    std::ostream* target_ = nullptr;  // guarded by mutex_
    std::atomic<std::uint64_t> warnings_{0};
};

}  // namespace KT::sink

namespace KT::backup {

std::string quote_path(std::string_view text);

// Writes the line (which ends with its own line feed) whole and flushes,
// through the one writer.
void write_line(const std::string& line);

// "INFO," and the text, written only when the process-wide verbosity is at
// least `level`.
void write_info(int level, const std::string& text);

// The writer's redirect(); for tests.
std::ostream* redirect_lines(std::ostream* stream);

}  // namespace KT::backup
