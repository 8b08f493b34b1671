// One output line of the clone tool, built by a chain of appends and written
// whole when the last entry of the chain goes away.
//
//     KT::sink::entry::warn(KT::sink::standard_output(), ENOENT)
//         << "cannot read " << "," << KT::sink::quoted{path} << "\n";
//     // WARN,2,cannot read ,"/a/b"
//
// Every line goes through the one line writer, exlusive_entry_sink
// (clone/backup/output_line.h), so lines of every layer never interleave and
// appear in the order in which their entries ended. Fields are separated by
// the commas the writer appends; texts are written unchanged (they may hold
// commas themselves), paths are quoted. One entry is one line: a line feed
// before the entry's last character is written as the two characters
// backslash and "n", so that no text or name can split the line or add one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace KT::sink {

// Where an entry's line goes. The standard-output sink writes through the
// line writer (a stream that has gone bad drops what it is given); the null
// sink never writes: good() is false for it alone.
class stream_sink {
public:
    bool good() const { return writes_; }

private:
    friend stream_sink& standard_output();
    friend stream_sink& null_sink();
    explicit stream_sink(bool writes) : writes_(writes) {}
    bool writes_;
};

stream_sink& standard_output();
stream_sink& null_sink();

// A path written as a quoted field: in double quotes, with a backslash
// before every double quote and backslash of the text.
struct quoted {
    std::string_view text;
};

class entry {
public:
    // An entry on `target` that starts empty.
    explicit entry(stream_sink& target) : target_(&target) {}
    entry(entry&& other) noexcept;
    entry& operator=(entry&&) = delete;
    entry(const entry&) = delete;
    // Ends the entry: a non-empty text is written as one piece when the
    // target is good. Nothing that goes wrong here leaves the destructor.
    ~entry();

    // "INFO," on `target` when the process-wide verbosity is at least
    // `level`; otherwise an empty entry on the null sink, so that whatever
    // is appended is dropped.
    static entry info(stream_sink& target, int level);
    // "WARN,<code>," and "ERROR,<code>,"; never gated.
    static entry warn(stream_sink& target, std::int64_t code);
    static entry error(stream_sink& target, std::int64_t code);

    const std::string& text() const { return text_; }

    friend entry operator<<(entry&& e, std::string_view raw);
    friend entry operator<<(entry&& e, const char* raw) { return std::move(e) << std::string_view(raw); }
    friend entry operator<<(entry&& e, const std::string& raw) { return std::move(e) << std::string_view(raw); }
    friend entry operator<<(entry&& e, std::int64_t number);
    friend entry operator<<(entry&& e, int number) { return std::move(e) << static_cast<std::int64_t>(number); }
    friend entry operator<<(entry&& e, quoted path);

private:
    stream_sink* target_;  // null once moved from
    std::string text_;
};

}  // namespace KT::sink
