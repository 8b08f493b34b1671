/*
 * Formats and prints whole lines for the tool. write_line and write_info end in the one sink,
 * whose mutex covers the choice of stream, the warning count, the write and the flush. quote_path
 * is separate and keeps no state: callers use it to make a path fit for a line before handing the
 * line over.
 */
#include "clone/backup/output_line.h"

#include "backupconfig/backup_set.h"

#include <iostream>

#include <utf8.h>

namespace KT::sink {

exlusive_entry_sink& exlusive_entry_sink::instance()
{
    static exlusive_entry_sink* sink = new exlusive_entry_sink();
    return *sink;
}

void exlusive_entry_sink::write(const std::string& line)
{
    std::lock_guard lock(mutex_);
    std::ostream& out = target_ ? *target_ : std::cout;
    // A line shorter than five characters simply compares unequal, so no length check is needed.
    if (line.compare(0, 5, "WARN,") == 0)
        ++warnings_;
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

std::ostream* exlusive_entry_sink::redirect(std::ostream* stream)
{
    // Waits for a line in progress, so no line is split between two streams. The sink keeps just
    // the pointer: the stream must live until it is redirected away.
    std::lock_guard lock(mutex_);
    std::ostream* previous = target_;
    target_ = stream;
    return previous;
}

}  // namespace KT::sink

namespace KT::backup {

std::string quote_path(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        // Plain char may be signed; without the cast bytes from 0x80 up could be negative, fail
        // the range tests and index `hex` wrongly.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // A whole UTF-8 sequence as it is; a byte of none (a Linux name
            // is any bytes) escaped like a control character.
            auto it = text.begin() + static_cast<std::ptrdiff_t>(at);
            // On success `it` stands just past the sequence, which gives its length.
            if (utf8::internal::validate_next(it, text.end()) == utf8::internal::UTF8_OK) {
                const auto length = static_cast<std::size_t>(it - text.begin()) - at;
                out.append(text.substr(at, length));
                // The loop's own ++at takes the last step: a two-byte sequence at 3 moves `at` to
                // 4 here and to 5 for the next round.
                at += length - 1;
            } else {
                // Escapes this one byte, so 0xff becomes \xff, and the next byte is judged afresh.
                out += "\\x";
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xf]);
            }
        } else if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            // Any other control character would let a name forge or break
            // a line for the reader.
            out += "\\x";
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

void write_line(const std::string& line)
{
    sink::exlusive_entry_sink::instance().write(line);
}

void write_info(int level, const std::string& text)
{
    // With verbosity 1, level 1 is written and level 2 is dropped.
    if (BackupOptions::global().verbosity < level)
        return;
    write_line("INFO," + text);
}

std::ostream* redirect_lines(std::ostream* stream)
{
    return sink::exlusive_entry_sink::instance().redirect(stream);
}

}  // namespace KT::backup
