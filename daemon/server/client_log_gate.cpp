/*
 * Limits how often lines get through and turns a text into one bounded record. The gate tops up
 * its tokens from elapsed clock time on each call and spends one per admitted line; the text
 * function keeps no state and escapes piece by piece, so a cut falls between pieces.
 */
#include "daemon/server/client_log_gate.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/string_extensions.h"

// refilled_ reads clock_, so clock_ must stay declared first in the class.
VLClientLogGate::VLClientLogGate(std::shared_ptr<ns::Clock> clock)
    : clock_(clock ? std::move(clock) : ns::Clock::processDefault()), refilled_(clock_->now())
{
}

bool VLClientLogGate::admit(std::uint64_t* dropped)
{
    const auto now = clock_->now();
    if (now > refilled_) {
        const double seconds = std::chrono::duration<double>(now - refilled_).count();
        tokens_ = std::min(kBurst, tokens_ + seconds * kLinesPerSecond);
        refilled_ = now;
    }
    // Refused calls keep their fraction: 10 ms adds 0.2 token, so five such calls earn a line.
    if (tokens_ < 1) {
        ++dropped_;
        return false;
    }
    tokens_ -= 1;
    // The count restarts even when the caller passes null.
    if (dropped) *dropped = dropped_;
    dropped_ = 0;
    return true;
}

std::string VLClientLogText(std::string_view text, std::size_t maxBytes)
{
    const std::string trimmed = NSString::kt_stringByTrimmingWhitespace(text);
    std::string out;
    out.reserve(std::min(trimmed.size(), maxBytes) + 8);
    std::vector<std::size_t> ends; // where each piece written so far ends
    static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        // Unsigned, or bytes from 0x80 up could be negative and pass the control-character test
        // below.
        const auto c = static_cast<unsigned char>(trimmed[i]);
        std::string piece;
        switch (c) {
        case '\n': piece = "\\n"; break;
        case '\r': piece = "\\r"; break;
        case '\t': piece = "\\t"; break;
        case '\\': piece = "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                piece = hex;
            } else {
                // A whole UTF-8 sequence at once, so that a cut never splits one.
                std::size_t length = 1;
                while (i + length < trimmed.size() && (static_cast<unsigned char>(trimmed[i + length]) & 0xC0) == 0x80)
                    ++length;
                piece.assign(trimmed, i, length);
                i += length - 1;
            }
        }
        if (out.size() + piece.size() > maxBytes) {
            // Back to the end of a whole piece that leaves room for the mark.
            while (!ends.empty() && ends.back() + kEllipsis.size() > maxBytes) ends.pop_back();
            // With maxBytes 10 and eleven plain letters, ends goes back from 10 to 7, and the
            // 3-byte mark fills the rest.
            out.resize(ends.empty() ? 0 : ends.back());
            out += kEllipsis;
            return out;
        }
        out += piece;
        ends.push_back(out.size());
    }
    return out;
}
