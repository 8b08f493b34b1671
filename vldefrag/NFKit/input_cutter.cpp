#include "vldefrag/NFKit/input_cutter.h"

#include <termios.h>
#include <unistd.h>

#include <cstdint>

namespace vldefrag {

std::optional<NFToolEvent> input_cutter::cut()
{
    if (type_ == NFToolEventCharacterType) return cut_character();
    const std::size_t feed = buffer_.find('\n', offset_);
    if (feed == std::string::npos) {
        offset_ = buffer_.size();
        return std::nullopt;
    }
    NFToolEvent event{NFToolEventStringType, buffer_.substr(0, feed)};
    buffer_.erase(0, feed + 1);
    offset_ = 0;
    return event;
}

std::optional<NFToolEvent> input_cutter::cut_character()
{
    if (buffer_.empty()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer_[i]); };
    const std::uint8_t lead = byte(0);
    const std::size_t trailing = lead < 0xC0 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF8 ? 3 : lead < 0xFC ? 4 : 5;
    if (buffer_.size() < 1 + trailing) return std::nullopt;

    bool legal = trailing <= 3 && (lead < 0x80 || (lead >= 0xC2 && lead <= 0xF4));
    if (legal && trailing >= 1) {
        const std::uint8_t second = byte(1);
        // The second byte is a continuation byte (80 to BF) in every case;
        // after E0, F0 and F4 the range is narrower so that no overlong form
        // and nothing above U+10FFFF passes.
        const std::uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
        const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
        legal = second >= low && second <= high;
    }
    for (std::size_t i = 2; legal && i <= trailing; ++i) legal = byte(i) >= 0x80 && byte(i) <= 0xBF;

    NFToolEvent event{NFToolEventCharacterType, std::nullopt};
    const std::size_t used = legal ? 1 + trailing : 1;
    // An illegal lead byte alone is a character only when it is ASCII.
    if (legal || lead < 0x80) event.data = buffer_.substr(0, used);
    buffer_.erase(0, used);
    return event;
}

bool set_terminal_input_mode(int fd, NFToolEventType type, bool echo)
{
    if (!isatty(fd)) return true;
    termios attributes{};
    if (tcgetattr(fd, &attributes) != 0) return false;
    if (type == NFToolEventCharacterType) {
        attributes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    } else {
        attributes.c_lflag |= ICANON;
        if (echo) attributes.c_lflag |= ECHO;
    }
    return tcsetattr(fd, TCSADRAIN, &attributes) == 0;
}

} // namespace vldefrag
