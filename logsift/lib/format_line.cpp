#include "logsift/lib/format_line.h"
#include "logsift/decoder.h"

#include "base/ostream_format.h"
#include "logsift/lib/short_copy.h"
#include "logsift/zip_input.h"

#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>

namespace KT::trace {

namespace {


// Days since 1970-01-01 to a civil date (proleptic Gregorian), valid for
// every day a 64-bit microsecond count can reach.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2)
        ++y;
}

// Writes v in decimal, at least `width` digits, at p; returns the end.
char* put_digits(char* p, std::uint64_t v, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i)
        *p++ = '0';
    while (n > 0)
        *p++ = buf[--n];
    return p;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

}  // namespace

run_state& process_state() {
    static run_state* const state = new run_state();
    return *state;
}

std::string_view level_colour(unsigned level) noexcept {
    switch (level) {
    case 0: return "\x1b[35m";
    case 1: return "\x1b[31m";
    case 2: return "\x1b[33m";
    case 4: return "\x1b[32m";
    case 6: return "\x1b[36m";
    case 7: return "\x1b[1;36m";
    default: return {};
    }
}

char level_letter(unsigned level) noexcept {
    static constexpr char letters[] = "REWIUVDT";
    return level <= 7 ? letters[level] : 'D';
}

namespace {

// The text of one second and zone: "2024-03-01T12:34:56." and the zone's
// suffix ("Z" or "+02:00"). Records come many to a second, so the last one
// made is kept.
struct second_text {
    std::int64_t seconds = 0;
    std::int64_t start_us = 0;  // microseconds at the second's start
    bool start_known = false;
    std::int64_t offset = 0;
    bool valid = false;
    char head[48];
    std::size_t head_length = 0;
    char zone[32];
    std::size_t zone_length = 0;
};

void make_second_text(second_text& t, std::int64_t seconds, std::int64_t offset_seconds) {
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t in_day = seconds - days * 86400;
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);

    char* p = t.head;
    if (year < 0) {
        *p++ = '-';
        p = put_digits(p, static_cast<std::uint64_t>(-year), 4);
    } else {
        p = put_digits(p, static_cast<std::uint64_t>(year), 4);
    }
    *p++ = '-';
    p = put_digits(p, month, 2);
    *p++ = '-';
    p = put_digits(p, day, 2);
    *p++ = 'T';
    p = put_digits(p, static_cast<std::uint64_t>(in_day / 3600), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<std::uint64_t>(in_day / 60 % 60), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<std::uint64_t>(in_day % 60), 2);
    *p++ = '.';
    t.head_length = static_cast<std::size_t>(p - t.head);

    p = t.zone;
    if (offset_seconds == 0) {
        *p++ = 'Z';
    } else {
        const std::uint64_t magnitude = offset_seconds < 0 ? 0 - static_cast<std::uint64_t>(offset_seconds)
                                                           : static_cast<std::uint64_t>(offset_seconds);
        *p++ = offset_seconds < 0 ? '-' : '+';
        p = put_digits(p, magnitude / 3600, 2);
        *p++ = ':';
        p = put_digits(p, magnitude / 60 % 60, 2);
    }
    t.zone_length = static_cast<std::size_t>(p - t.zone);
    t.seconds = seconds;
    t.offset = offset_seconds;
    t.valid = true;
}

// The room put_time needs: it copies the head and zone arrays whole.
constexpr std::size_t max_time_text = sizeof(second_text::head) + 6 + sizeof(second_text::zone);

// Writes the time stamp at p (using up to max_time_text bytes of room);
// returns its end.
char* put_time(char* p, std::uint64_t time, std::int64_t offset_seconds) {
    // Microseconds as a signed count: a local time just after the epoch may
    // fall before it. Time and offset come from the log as written, so the
    // sum wraps rather than overflows for nonsense values.
    const std::int64_t us = static_cast<std::int64_t>(
        time + static_cast<std::uint64_t>(offset_seconds) * std::uint64_t{1'000'000});

    // Within the second of the last record (the usual case) the fraction
    // is the distance from that second's start: no division.
    thread_local second_text last;
    std::int64_t fraction;
    if (last.valid && last.start_known && last.offset == offset_seconds && us >= last.start_us &&
        us - last.start_us < 1'000'000) {
        fraction = us - last.start_us;
    } else {
        const std::int64_t seconds = floor_div(us, 1'000'000);
        make_second_text(last, seconds, offset_seconds);
        fraction = us - seconds * 1'000'000;
        // The second's first microsecond, where it can be counted (not for
        // the very first second the count reaches).
        last.start_known = seconds >= std::numeric_limits<std::int64_t>::min() / 1'000'000;
        last.start_us = last.start_known ? seconds * 1'000'000 : 0;
    }

    // Whole arrays copied (the room is there): fixed-size copies, no call.
    std::memcpy(p, last.head, sizeof last.head);
    p += last.head_length;
    // Six digits of microseconds, two at a time.
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const auto micro = static_cast<unsigned>(fraction);
    std::memcpy(p, pairs + 2 * (micro / 10000), 2);
    std::memcpy(p + 2, pairs + 2 * (micro / 100 % 100), 2);
    std::memcpy(p + 4, pairs + 2 * (micro % 100), 2);
    p += 6;
    std::memcpy(p, last.zone, sizeof last.zone);
    return p + last.zone_length;
}

}  // namespace

void append_time(std::string& out, std::uint64_t time, std::int64_t offset_seconds) {
    char text[max_time_text];
    const char* const end = put_time(text, time, offset_seconds);
    out.append(text, static_cast<std::size_t>(end - text));
}

std::string format_time(std::uint64_t time, std::int64_t offset_seconds) {
    std::string out;
    out.reserve(40);
    append_time(out, time, offset_seconds);
    return out;
}

namespace {

[[gnu::always_inline]] inline char* put_text(char* p, std::string_view text) {
    return put_bytes(p, text.data(), text.size());
}

// The most put_tag writes for `e`.
std::size_t max_tag_text(const decoded_entry& e) { return 5 + e.subsystem_name.size() + e.event_name.size(); }

// Writes the tag at p; returns its end.
char* put_tag(char* p, const decoded_entry& e) {
    *p++ = '[';
    if (e.subsystem == group_subsystem)
        return put_text(p, "G::]");
    *p++ = level_letter(e.level);
    if (e.subsystem_name.empty() && e.event_name.empty())
        return put_text(p, "::]");
    *p++ = ':';
    p = put_text(p, e.subsystem_name);
    *p++ = ':';
    p = put_text(p, e.event_name);
    *p++ = ']';
    return p;
}

}  // namespace

std::string format_tag(const decoded_entry& e) {
    std::string out(max_tag_text(e), '\0');
    out.resize(static_cast<std::size_t>(put_tag(out.data(), e) - out.data()));
    return out;
}

bool append_line(const decoded_entry& e, unsigned long depth, bool colour, const record_filter& filter,
                 std::string& line) {
    if (e.hidden || (e.subsystem == group_subsystem && e.event == group_close_event))
        return false;
    if (!filter.matches(e))
        return false;

    std::string_view text = e.message;
    if (e.subsystem == group_subsystem && text.substr(0, group_tag.size()) == group_tag)
        text.remove_prefix(group_tag.size());

    // The line is written into a piece of stack when it fits (the usual
    // case) and appended in one go; for very deep groups, very long names
    // or long messages, everything before the message is, and the message
    // follows it: no zero fill of room that is written over.
    const std::string_view escape = colour ? level_colour(e.level) : std::string_view();
    const bool reset = colour && e.level != 3 && e.level != 5;
    const std::size_t head_room = depth + 1 + escape.size() + max_time_text + 1 + max_tag_text(e) + 1;
    char stack_head[1024];
    const bool whole_in_stack = head_room + text.size() + colour_reset.size() <= sizeof stack_head;
    std::string heap_head;
    char* const head = head_room <= sizeof stack_head ? stack_head : (heap_head.resize(head_room), heap_head.data());
    char* p = head;
    if (depth > 0) {
        std::memset(p, '|', depth);
        p += depth;
        *p++ = ' ';
    }
    p = put_text(p, escape);
    p = put_time(p, e.time, e.tz_offset);
    *p++ = ' ';
    p = put_tag(p, e);
    if (!text.empty())
        *p++ = ' ';
    // Levels 3 and 5 are printed in the terminal's own colour and need no
    // reset; every other level gets one, also those without an escape.
    if (whole_in_stack) {
        p = put_text(p, text);
        if (reset)
            p = put_text(p, colour_reset);
        line.append(head, static_cast<std::size_t>(p - head));
        return true;
    }
    line.append(head, static_cast<std::size_t>(p - head));
    line.append(text);
    if (reset)
        line.append(colour_reset);
    return true;
}

bool append_line(const decoded_entry& e, unsigned long depth, std::string& line) {
    const run_state& s = process_state();
    return append_line(e, depth, s.colour, s.filter, line);
}

std::string format_line(const decoded_entry& e, unsigned long depth, bool colour, const record_filter& filter) {
    std::string line;
    line.reserve(depth + 48 + e.subsystem_name.size() + e.event_name.size() + e.message.size());
    append_line(e, depth, colour, filter, line);
    return line;
}

std::string format_line(const decoded_entry& e, unsigned long depth) {
    const run_state& s = process_state();
    return format_line(e, depth, s.colour, s.filter);
}

std::string format_count(std::uint64_t n) {
    static const std::locale* const environment = [] {
        try {
            return new std::locale("");
        } catch (const std::exception&) {
            // LANG or LC_* names a locale that is not installed.
            return new std::locale(std::locale::classic());
        }
    }();
    std::ostringstream text;
    text.imbue(*environment);
    text << n;
    return text.str();
}

std::size_t decode_input(const std::string& path, std::uint64_t options, const line_formatter& format,
                         std::ostream& out, std::ostream& err) {
    try {
        std::size_t lines;
        if (KT::is_zip_path(path)) {
            // A zip member cannot seek, and an archive does not grow.
            KT::unzip_stream in(path);
            lines = decode_lines(in, format, options & ~(follow | start_near_end), out, err);
        } else {
            std::uint64_t word = options;
            std::ifstream in = open_input_file(path, word);
            lines = decode_lines(in, format, word, out, err);
        }
        out.flush();
        err << format_count(lines) << " messages" << std::endl;
        return lines;
    } catch (const std::exception& e) {
        out.flush();
        err << "Decode exception: " << e.what() << std::endl;
    } catch (...) {
        out.flush();
        err << "Decode exception: unknown exception" << std::endl;
    }
    return 0;
}

std::size_t decode_input(const std::string& path, std::uint64_t options, const formatter& format,
                         std::ostream& out, std::ostream& err) {
    return decode_input(path, options, as_line_formatter(format), out, err);
}

std::size_t decode_input(const std::string& path) {
    // The state is fixed for the run: read once, not per record.
    const run_state& s = process_state();
    return decode_input(path, s.decoder_options,
                        line_formatter([&s](const decoded_entry& e, unsigned long depth, std::string& line) {
                            return append_line(e, depth, s.colour, s.filter, line);
                        }),
                        std::cout, std::cerr);
}

void for_each_input(const std::vector<std::string>& inputs, const std::function<void(const std::string&)>& each,
                    std::ostream& out) {
    if (inputs.size() == 1) {
        each(inputs.front());
        return;
    }
    for (const std::string& input : inputs) {
        out << "START: " << input << '\n';
        each(input);
        out << "END  : " << input << '\n';
    }
    out.flush();
}

void for_each_input(const std::vector<std::string>& inputs, const std::function<void(const std::string&)>& each) {
    for_each_input(inputs, each, std::cout);
}

}  // namespace KT::trace

namespace KT {

std::string format_to_string(const char* format, std::string_view a, std::string_view b, std::string_view c) {
    return KT::format(format, a, b, c);
}

}  // namespace KT
