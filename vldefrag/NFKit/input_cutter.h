// Standard input of the tool cut into events: whole lines (the default) or
// single characters. Bytes are appended as they are read; cut() returns the
// next complete event, or nothing while the buffered bytes hold none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vldefrag {

// The two kinds of input event: whole lines (the default) or single
// characters.
enum NFToolEventType { NFToolEventStringType, NFToolEventCharacterType };

struct NFToolEvent {
    NFToolEventType type = NFToolEventStringType;
    // Line mode: the line without its line feed (a carriage return stays).
    // Character mode: one UTF-8 character; none for an illegal byte.
    std::optional<std::string> data;
};

class input_cutter {
public:
    void append(std::string_view bytes) { buffer_.append(bytes); }
    // Switching keeps the buffered bytes; they are cut in the new mode.
    void set_type(NFToolEventType type)
    {
        type_ = type;
        offset_ = 0;
    }
    NFToolEventType type() const { return type_; }
    std::optional<NFToolEvent> cut();
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::optional<NFToolEvent> cut_character();

    std::string buffer_;
    std::size_t offset_ = 0;  // line mode: bytes already searched for a line feed
    NFToolEventType type_ = NFToolEventStringType;
};

// Puts the terminal on `fd` in the mode an input type needs: character mode
// turns canonical input and echo off, so that each key arrives at once and
// unseen; line mode turns canonical input on again, and echo when `echo`
// (whether the terminal echoed at start-up). A descriptor that is not a
// terminal is left alone. False when the terminal refused the change.
bool set_terminal_input_mode(int fd, NFToolEventType type, bool echo);

} // namespace vldefrag
