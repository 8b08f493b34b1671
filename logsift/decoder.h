// The reading side of the binary trace log (.tlg) that trace/logger.h writes.
//
// A decode reads the 16-byte prologue, then walks the records one by one,
// turns each record's format text and argument slots back into a message,
// keeps the subsystem and event names and the time-zone offset that the log
// declares about itself, follows the nesting of groups, and hands every
// record to a formatter supplied by the caller:
//
//   std::uint64_t options = KT::trace::collapse_empty_groups | KT::trace::no_watch;
//   auto lines = KT::trace::decode_file("/var/log/velmora/d.tlg",
//       [](const KT::trace::decoded_entry& e, unsigned long depth) {
//           return std::string(depth * 2, ' ') + e.message;
//       }, options);
//
// The merge of several inputs uses the pieces directly, one read_context
// per input:
//
//   std::ifstream in = KT::trace::open_input_file(path, options);
//   const KT::trace::prologue head = KT::trace::read_prologue(in);
//   KT::trace::read_context ctx(options);
//   KT::trace::skip_to_end(in, ctx);          // only for start_near_end
//   for (auto e = KT::trace::next_entry(in, head, ctx); !e.empty(); ...)
//
// Every failure is an exception derived from std::exception whose what() is
// the text to show after "Decode exception: "; the records already handed
// out stay valid. Damage inside a log is first met by recovery: the reader
// reports on the context's diagnostics stream (standard error) and scans
// forward for the next plausible record header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace KT::trace {

// ---------------------------------------------------------------------------
// Option word: the low 32 bits are the flags below, the high 32 bits the
// descriptor watched in follow mode (-1 for none).

// Group-open records are held back until a record that is not a group-open
// arrives; a group that closes with nothing in it is not shown at all.
inline constexpr std::uint64_t collapse_empty_groups = 0x1;
// At the end of the input, wait for the file to grow; the decode ends when
// the file is deleted or renamed.
inline constexpr std::uint64_t follow = 0x2;
// Before decoding, move to the last top-level records of the input.
inline constexpr std::uint64_t start_near_end = 0x4;
// Fill decoded_entry::tz_offset with the log's declared offset and hide the
// time-zone declaration record.
inline constexpr std::uint64_t local_time = 0x8;
// Hand the declaration records (subsystem 3, events 0 to 2) to the
// formatter too.
inline constexpr std::uint64_t show_declarations = 0x10;

// Bits 8 to 15: the levels (bit 8 + n for level n) whose records are not to
// be shown. Their messages are not formatted (the costly part of a decode);
// they come back with `hidden` set and still count as records of their
// group. Group and declaration records are always read whole.
inline constexpr std::uint64_t hidden_levels_mask = 0xFF00u;
constexpr std::uint64_t with_hidden_levels(std::uint64_t options, std::uint8_t levels) {
    return (options & ~hidden_levels_mask) | (std::uint64_t{levels} << 8);
}

inline constexpr std::uint64_t option_flags_mask = 0xFFFFFFFFu;
// The high half of an option word that watches nothing. Every option word
// must carry it unless open_input_file stored a descriptor there.
inline constexpr std::uint64_t no_watch = 0xFFFFFFFF00000000u;

// The watched descriptor of an option word (-1 for none), and the word with
// another one.
constexpr int watch_fd_of(std::uint64_t options) {
    return static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(options >> 32)));
}
constexpr std::uint64_t with_watch_fd(std::uint64_t options, int fd) {
    return (options & option_flags_mask) |
           (std::uint64_t{static_cast<std::uint32_t>(fd)} << 32);
}

// ---------------------------------------------------------------------------
// Records

// Trace subsystem 3 ("extend") holds the log's declarations about itself.
inline constexpr std::uint16_t declaration_subsystem = 3;
inline constexpr std::uint16_t timezone_event = 0;        // "TZOFF=%d"
inline constexpr std::uint16_t subsystem_name_event = 1;  // "%u=%s"
inline constexpr std::uint16_t event_name_event = 2;      // "%u=%s"
// Trace subsystem 2 ("group"): "g::%s" opens (event 1) and closes (event 2)
// a group; the message is the tagged name "g::" + name.
inline constexpr std::uint16_t group_subsystem = 2;
inline constexpr std::string_view group_tag = "g::";
inline constexpr std::uint16_t group_open_event = 1;
inline constexpr std::uint16_t group_close_event = 2;

// Key of an event name in read_context::names (a subsystem name's key is
// the subsystem number itself).
constexpr std::uint64_t event_name_key(std::uint16_t subsystem, std::uint16_t event) {
    return std::uint64_t{subsystem} + std::uint64_t{event} * 0x10000u + 0x200000000u;
}

// One record handed to a formatter. A record whose time is 0 and whose
// message is empty is the empty record: no record at all.
struct decoded_entry {
    std::uint64_t time = 0;  // microseconds since 1970-01-01 UTC
    std::uint16_t subsystem = 0;
    std::uint16_t event = 0;
    std::uint8_t level = 0;  // 0 to 7
    // Seconds to add for local time: the log's declared offset with
    // local_time, else 0.
    std::int64_t tz_offset = 0;
    std::string message;
    // A group-open record: the tagged name of the group around it; any other
    // record inside a group: the tagged name of the innermost open group;
    // empty at top level.
    std::string group;
    // The declared name; else the number in decimal for subsystems of 100 and
    // more; else empty.
    std::string subsystem_name;
    // The declared name; else the event number in decimal when the subsystem
    // is 100 or more or the event is not 0; else empty.
    std::string event_name;
    // Its level is one the option word hides: the message and the names were
    // not decoded, and the record is not to be shown.
    bool hidden = false;

    bool empty() const noexcept { return time == 0 && message.empty() && !hidden; }
};

// The 16 prologue bytes as read and checked. Byte 12 (0: "%@" in a format
// text reads as "%s") steers the decoding of every record.
using prologue = std::array<unsigned char, 16>;

// Reads and checks the prologue. std::invalid_argument "Failed to read
// prologue.", "File was written with a different byte order (not supported
// yet).", "Unknown prologue magic.", "Unknown prologue version.", "Invalid
// prologue (ptr size).".
prologue read_prologue(std::istream& in);

// The reading state of one input. Not copyable; one per input.
class read_context {
public:
    // The largest record (header and payload) that the reader takes.
    static constexpr std::size_t buffer_size = 0x200000;

    // Takes the option word. With `follow` and a watch descriptor of 0 or
    // more the context owns that descriptor and watches the file through it;
    // without `follow` the high half is ignored and not closed.
    explicit read_context(std::uint64_t options);
    ~read_context();
    read_context(const read_context&) = delete;
    read_context& operator=(const read_context&) = delete;

    struct open_group {
        std::string name;  // tagged name; emptied when closed out of order
        std::uint64_t count = 0;  // records seen in it
    };

    // Header and payload of the current record; grows with the records, up
    // to buffer_size.
    std::vector<unsigned char> buffer;
    // Input read ahead in large pieces: records are copied out of it, so
    // that a record costs no call into the stream. The stream stands
    // `ahead_end - ahead_at` bytes past `offset`.
    static constexpr std::size_t read_ahead_size = 0x40000;
    std::vector<unsigned char> ahead;
    std::size_t ahead_at = 0;
    std::size_t ahead_end = 0;
    std::uint32_t options = 0;  // low half of the option word
    int watch_fd = -1;
    int event_fd = -1;  // inotify instance watching watch_fd's file, or -1
    unsigned long depth = 0;  // depth of the record most recently returned
    std::vector<open_group> groups;
    std::unordered_map<std::uint64_t, std::string> names;
    // The subsystem and event names of recently seen (subsystem, event)
    // pairs as records show them, by a hash of the pair: a log repeats a few
    // pairs millions of times. Emptied whenever a declaration changes
    // `names`.
    struct resolved_names {
        std::uint64_t key = ~std::uint64_t{0};
        std::string subsystem;
        std::string event;
    };
    std::vector<resolved_names> resolved;
    std::int64_t tz_offset = 0;
    std::deque<decoded_entry> pending;  // held back by group collapsing
    // Byte offset in the input of the next unread byte (the reader counts it
    // itself, so that it is known for inputs that cannot tell their position).
    std::uint64_t offset = 16;
    // Where recovery reports damage. Never null.
    std::ostream* diagnostics;
    // Set once follow mode saw the file deleted or renamed while records were
    // still to be read: the next end of the input ends the decode.
    bool file_gone = false;
    // The input ended inside an entry (a cut log, or one still being
    // written): where that entry begins, and whether its header was whole.
    // Follow mode waits for the rest; otherwise the end of the input is
    // reported as damage (next_entry).
    struct incomplete_entry {
        bool seen = false;
        std::uint64_t offset = 0;
        bool header_whole = false;
    } cut;
};

// The next record to show, or the empty record at the end of the input; sets
// ctx.depth to the record's depth. Without `follow`, an input that ends
// inside an entry is damage: once the records before it (and any held back
// by group collapsing) have been handed out, the cut is reported on
// ctx.diagnostics in recovery's words and std::runtime_error "Invalid entry
// (magic). Possible corruption in entry preceding expected entry at offset
// <where the cut entry begins>" is thrown. Before that, the end is checked
// with the stream buffer's in_avail(), which reads nothing: a source that
// failed rather than ended (a damaged zipped member, zip_input.h) throws
// there.
decoded_entry next_entry(std::istream& in, const prologue& head, read_context& ctx);
// The same into `e`, whose texts keep their room from record to record.
void next_entry(std::istream& in, const prologue& head, read_context& ctx, decoded_entry& e);

// start_near_end: moves the input to the last five top-level records before
// its last record (declarations met on the way are taken into ctx, so that
// names and the time zone stay known). std::runtime_error "Invalid stream
// pos. Can't fast-forward. Seek may not be supported." for inputs that cannot
// seek, "Invalid xentry" and "Invalid entry (magic)" for damaged headers.
void skip_to_end(std::istream& in, read_context& ctx);

// Turns a record into a line; an empty result writes nothing.
using formatter = std::function<std::string(const decoded_entry&, unsigned long depth)>;

// Decodes the whole input, writing each non-empty line of the formatter and a
// newline to `out` (standard output by default). Returns the number of lines
// written. An empty formatter throws std::bad_function_call.
std::size_t decode_stream(std::istream& in, const formatter& format, std::uint64_t options);
std::size_t decode_stream(std::istream& in, const formatter& format, std::uint64_t options,
                          std::ostream& out, std::ostream& diagnostics);

// Opens the file for binary reading (std::invalid_argument "Failed to open
// input file." when it cannot). With `follow` it also opens the path for
// change notification and stores that descriptor (or -1) in the high half of
// `options`; the read_context made from those options owns it.
std::ifstream open_input_file(const std::string& path, std::uint64_t& options);

// Appends a record's line (without its newline) to `line` and answers true;
// answers false, having appended nothing, when the record is not printed.
using line_formatter = std::function<bool(const decoded_entry&, unsigned long depth, std::string& line)>;

// Lines of a line_formatter gathered in one buffer and written to a stream
// in blocks.
class line_output {
public:
    explicit line_output(std::ostream& out);
    // Formats the record into the buffer; true when it gave a line (the
    // newline is added here).
    bool add(const line_formatter& format, const decoded_entry& e, unsigned long depth);
    // Writes what has gathered; with `flush` the stream is flushed too.
    void write_out(bool flush = false);

private:
    static constexpr std::size_t block = 64 * 1024;
    std::ostream& out_;
    std::string text_;
};

// A formatter's lines through the appending form (empty when `format` is);
// `format` must outlive the result.
line_formatter as_line_formatter(const formatter& format);

// decode_stream with a formatter that appends to one buffer: the lines go
// out in blocks, and a decode allocates nothing per record.
std::size_t decode_lines(std::istream& in, const line_formatter& format, std::uint64_t options, std::ostream& out,
                         std::ostream& diagnostics);

// open_input_file, then decode_stream. Returns the number of lines written.
std::size_t decode_file(const std::string& path, const formatter& format, std::uint64_t options);

}  // namespace KT::trace
