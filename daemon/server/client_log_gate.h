// What of a client's log lines (logWithLevel:msg:) reaches velmorad's trace
// log: a bounded rate per connection, and each line as one record of
// bounded length.
//
// The gate is a token bucket: a connection may write a burst of lines, then
// a steady few per second; what goes past is dropped, and the next line
// that goes through says how many were dropped before it.
//
//   VLClientLogGate gate;
//   std::uint64_t dropped = 0;
//   if (gate.admit(&dropped)) trace("client uid %u: %s", uid, VLClientLogText(text));
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/clock.h"

class VLClientLogGate {
public:
    static constexpr double kLinesPerSecond = 20;
    static constexpr double kBurst = 100;

    explicit VLClientLogGate(std::shared_ptr<ns::Clock> clock = ns::Clock::processDefault());

    // True when a line may be written now; dropped then receives the lines
    // refused since the last one that went through.
    bool admit(std::uint64_t* dropped);

private:
    std::shared_ptr<ns::Clock> clock_;
    double tokens_ = kBurst;
    ns::Clock::time_point refilled_;
    std::uint64_t dropped_ = 0;
};

// The longest line a client may write, in bytes.
inline constexpr std::size_t kVLClientLogLineBytes = 1024;

// A client's line as one record: white space trimmed at both ends, line
// breaks, other control characters and backslashes escaped ("\n", "\r",
// "\t", "\xHH", "\\"), cut to at most maxBytes bytes (at a character's
// boundary, "…" appended).
std::string VLClientLogText(std::string_view text, std::size_t maxBytes = kVLClientLogLineBytes);
