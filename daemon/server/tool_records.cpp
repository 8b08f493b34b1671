/*
 * Builds the command lines of the disk tools (surface scan, secure erase, file-system check,
 * format) from request dictionaries, and turns the lines these tools print, along with the block
 * copy's, into records for the caller. Nothing here starts a process or reads a pipe: a record
 * says what to report, trace or answer and whether to stop. What must outlast one line lives with
 * the caller, as the scan state, the time of the last update or the results dictionary. The lines
 * of one run must therefore come in output order with the same objects. Failures of the scan, the
 * erase and the copy go into the results, while the check parsers put theirs into the report.
 */
#include "daemon/server/tool_records.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/u8string_algo.h"

#include <iterator>
#include <utf8.h>

namespace {

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    KT::split(line, ",", out, 0);
    return out;
}

// A whole unsigned number in any base strtoull reads (0x.., 0..), or none.
std::optional<std::uint64_t> unsignedField(const std::string& text, int base = 0)
{
    // strtoull accepts a minus sign and wraps the number, so "-1" would come back as the largest
    // 64-bit value; a leading sign is refused before it is called.
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return value;
}

// Lenient, unlike unsignedField: parsing stops at the first character that does not fit, and text
// without a number gives 0. vl_duplicate_record relies on this when it passes "5,some text" and
// expects 5.
std::int64_t signedField(const std::string& text)
{
    return std::strtoll(text.c_str(), nullptr, 0);
}

// A non-negative whole number of the request, or none.
std::optional<std::uint64_t> wholeNumber(const ns::Value& value)
{
    if (auto u = value.uint64()) return *u;
    return std::nullopt;
}

} // namespace

// --- surface scan ----------------------------------------------------------

std::vector<std::string> vl_scan_arguments(const ns::Dict& request, const std::string& bundle,
                                           const std::optional<std::string>& device)
{
    std::vector<std::string> args;
    if (!bundle.empty()) {
        args.push_back("-B");
        args.push_back(bundle);
    }
    // A boot scan starts at block 0 whatever block the request names, and it alone gets "-z" and
    // "-t 1".
    const bool boot = request.get("bootScan").boolValue(false);
    if (request.get("lowpri").boolValue(false)) args.push_back("-L");
    args.push_back("-b");
    std::uint64_t block = 0;
    if (!boot)
        if (auto b = wholeNumber(request.get("block"))) block = *b;
    args.push_back(std::to_string(block));
    if (boot) args.push_back("-z");
    args.push_back("-t");
    args.push_back(boot ? "1" : "0");
    if (request.get("spareBlks").boolValue(false)) args.push_back("-s");
    if (request.get("extScan").boolValue(false)) args.push_back("-e");
    if (request.get("minimalCheck").boolValue(false)) args.push_back("-m");
    if (device) args.push_back(*device);
    return args;
}

// Reads one line of scan output. The total from PROGRESS,INFO is kept in the state, where later
// lines take their "max" from it and an ERROR line tells by it whether the scan had begun. Plain
// progress is held back to one report per value of now; a line that cannot be read yields a trace
// and no report.
VLScanRecord vl_scan_record(const std::string& line, VLScanState& state, std::int64_t now, ns::Dict& results)
{
    VLScanRecord out;
    const auto f = fields(line);
    if (f.empty()) {
        out.trace = "Bad scan output: " + line;
        return out;
    }
    if (f[0] == "PROGRESS" && f.size() >= 2) {
        ns::Dict report;
        if (f[1] == "INFO") {
            if (f.size() >= 4)
                if (auto n = unsignedField(f[3], 10)) state.totalBlocks = *n;
            // An unreadable total is traced only while none is known; otherwise the earlier total
            // stays in force.
            if (!state.totalBlocks) out.trace = "Bad scan output: " + line;
            return out;
        }
        if (f[1] == "FIN") {
            out.fin = true;
            return out;
        }
        std::optional<std::uint64_t> current;
        // Block events carry two numbers: "PROGRESS,BAD,500,512" reports current 500 and addr 512.
        // If either is missing or not decimal, the event is only traced.
        if (f[1] == "BAD" || f[1] == "SPARED" || f[1] == "WARN") {
            const auto addr = f.size() >= 4 ? unsignedField(f[3], 10) : std::nullopt;
            current = f.size() >= 3 ? unsignedField(f[2], 10) : std::nullopt;
            if (!current || !addr) {
                out.trace = "Bad scan output: " + line;
                return out;
            }
            report.set("addr", *addr);
            report.set("info", f[1]);
            state.lastUpdate = 0; // a block event goes at once
        } else {
            current = unsignedField(f[1], 10);
            if (!current) {
                out.trace = "Bad scan output: " + line;
                return out;
            }
            // The line that reaches the total must not be held back, or the last report could stay
            // short of 100 percent.
            if (state.totalBlocks && *current == *state.totalBlocks) state.lastUpdate = 0;
        }
        report.set("current", *current);
        report.set("max", state.totalBlocks.value_or(0));
        // With now at 100 the first line is reported and sets lastUpdate to 100; further plain
        // lines are dropped until now is 101. A lastUpdate of 0 lets a line through at any
        // positive time.
        if (state.lastUpdate < now) {
            state.lastUpdate = now;
            out.report = std::move(report);
        }
        return out;
    }
    if (f[0] == "ERROR") {
        const std::string code = f.size() >= 2 ? f[1] : std::string();
        const std::string text = f.size() >= 3 ? f[2] : std::string();
        // "ERROR,5,read failed" becomes the info "read failed (5)". It goes into the results and
        // not into the record, so the caller has to look there.
        results.set("error", "failed");
        results.set("info", text + " (" + code + ")");
        // Without a total the tool failed before its INFO line, so nothing was scanned.
        if (!state.totalBlocks) {
            results.set("not_started", true);
            out.trace = "Scan: failed to open device";
        }
        return out;
    }
    if (f[0] == "DEBUG") return out;
    out.trace = "Bad scan output: " + line;
    return out;
}

// --- secure erase ----------------------------------------------------------

std::optional<std::string> vl_shred_scheme(const ns::Dict& request)
{
    // Picks the option for the number of passes, 1 if the request has none. Counts from 1 to 34
    // are used as they are, and others without a case of their own fall back to one pass: 3 gives
    // "-n 3", 50 gives "-n 1". Option and value form one string, which vl_shred_arguments passes
    // as a single argument.
    const std::int64_t n = request.get("numpasses").int64Value(1);
    switch (n) {
    case 0: return std::string("-z");
    case 7: return std::string("-m");
    case 35: return std::string("-h");
    case 99: {
        const auto pattern = wholeNumber(request.get("data"));
        // Case 99 needs the pattern from the request; without it there is no scheme, and
        // vl_shred_arguments gives no command at all.
        if (!pattern) return std::nullopt;
        // At most 16 hex digits after "-u " plus the terminator make 20 bytes, so the text cannot
        // be cut.
        char word[32];
        std::snprintf(word, sizeof word, "-u %" PRIX64, *pattern);
        return std::string(word);
    }
    default:
        return "-n " + std::to_string(n >= 1 && n <= 34 ? n : 1);
    }
}

std::optional<std::vector<std::string>> vl_shred_arguments(const ns::Dict& request, const std::string& bundle,
                                                           const std::vector<std::string>& targets,
                                                           const std::optional<std::string>& mountPoint)
{
    const auto scheme = vl_shred_scheme(request);
    if (!scheme) return std::nullopt;
    std::vector<std::string> args;
    if (request.get("lowpri").boolValue(false)) args.push_back("-L");
    args.push_back("-p");
    if (mountPoint) args.push_back("-f");
    args.push_back("-b");
    args.push_back("131072");
    args.push_back(*scheme);
    if (!bundle.empty()) {
        args.push_back("-B");
        args.push_back(bundle);
    }
    // Targets that look like options would be read as options: "--" ends them.
    args.push_back("--");
    // With a mount point the targets are ignored: "-f" was added above and the mount point is the
    // only operand.
    if (mountPoint)
        args.push_back(*mountPoint);
    else
        args.insert(args.end(), targets.begin(), targets.end());
    return args;
}

namespace {

// Keys under which vl_shred_record keeps its chunk bookkeeping between calls. They sit in the
// caller's results beside "error" and "info" until the next spath line removes them.
constexpr char kPrevChunk[] = "$prevChunk$";
constexpr char kPrevChunkOff[] = "$prevChunkOff$";
constexpr char kChunkBlkCount[] = "$chunkBlkCount$";

} // namespace

// Reads one line of erase output, laid out as kind, chunk, pass, total passes, size, block, total
// blocks. Unlike the other parsers it takes what it does not know for a failure: such a line, or a
// progress line with fewer than seven fields, sets the error and asks the caller to stop.
VLShredRecord vl_shred_record(const std::string& line, ns::Dict& results)
{
    VLShredRecord out;
    const auto f = fields(line);
    const std::string kind = f.size() >= 2 ? f[0] : std::string();
    if (kind == "spath") {
        // Each path counts its chunks afresh; offsets left from the previous one would shift its
        // progress.
        results.remove(kPrevChunk);
        results.remove(kPrevChunkOff);
        results.remove(kChunkBlkCount);
        // The path is cut from the raw line after the first comma, so a path that itself contains
        // commas stays whole.
        out.report = ns::Dict{{"fspath", line.substr(line.find(',') + 1)}};
        return out;
    }
    if (kind == "DEBUG") return out;
    if ((kind == "shred" || kind == "shredf" || kind == "sync" || kind == "shreda") && f.size() >= 7) {
        const std::int64_t chunk = signedField(f[1]);
        const std::int64_t pass = signedField(f[2]);
        const std::int64_t totalpasses = signedField(f[3]);
        const std::int64_t size = signedField(f[4]);
        const std::uint64_t block = unsignedField(f[5]).value_or(0);
        const std::uint64_t totalBlocks = unsignedField(f[6]).value_or(0);
        // "max" counts the blocks of all passes: 1000 blocks in 3 passes give 3000. A total of
        // zero or fewer passes gives 0 instead of wrapping round.
        ns::Dict report{{"block", block},
                        {"totalpasses", totalpasses},
                        {"pass", pass},
                        {"size", size},
                        {"totalBlocks", totalBlocks},
                        {"max", totalBlocks * static_cast<std::uint64_t>(totalpasses > 0 ? totalpasses : 0)}};
        if (kind == "sync") report.set("info", "flushing");
        if (kind == "shreda") report.set("info", "alloctmp");
        if (kind == "sync" || pass < 1) {
            // The sync that ends the first pass of a chunk shows how many blocks the chunk has;
            // later passes over it need that number. Sync reports carry no "current".
            if (chunk != 0 && kind == "sync" && pass == 1) {
                const std::uint64_t off = results.uint64(kPrevChunkOff).value_or(0);
                results.set(kChunkBlkCount, block >= off ? block - off : 0);
            } else if (pass < 1 || pass > totalpasses) {
                // An invalid pass number stops the run without setting failed or writing an error
                // into the results.
                out.trace = "shred: -invalid pass- " + line;
                out.traceLevel = 1;
                out.stop = true;
                return out;
            }
            out.report = std::move(report);
            return out;
        }
        // Work done over all passes. Without chunks each pass runs over the whole target: pass 2
        // at block 100 of 1000 gives 1000 + 100 = 1100.
        std::uint64_t current = 0;
        const auto passIndex = static_cast<std::uint64_t>(pass - 1);
        if (chunk == 0) {
            current = totalBlocks * passIndex + block;
        } else {
            // With chunks, all passes finish on one chunk before the next begins. Take 3 passes
            // and a first chunk of 400 blocks: pass 2 at block 100 gives 100 + 400 = 500. When
            // chunk 2 starts at block 401 the offset becomes 400, and current is 1 + 3 * 400 =
            // 1201. The first chunk seen counts as its own predecessor, so its offset stays 0.
            const std::int64_t previous = results.int64(kPrevChunk).value_or(chunk);
            results.set(kPrevChunk, chunk);
            if (chunk != previous) results.set(kPrevChunkOff, block >= 1 ? block - 1 : 0);
            const std::uint64_t d = results.uint64(kPrevChunkOff).value_or(0);
            const std::uint64_t c = results.uint64(kChunkBlkCount).value_or(0);
            current = (block >= d ? block - d : 0) + static_cast<std::uint64_t>(totalpasses) * d + passIndex * c;
        }
        report.set("current", current);
        out.report = std::move(report);
        return out;
    }
    // Must come before the fallback below, which would turn these lines into a failure.
    if (line.find("malloc:") != std::string::npos) return out;
    if (kind == "WARN") {
        out.trace = line;
        return out;
    }
    results.set("error", "failed");
    results.set("info", line);
    out.failed = true;
    out.stop = true;
    return out;
}

// --- block copy ------------------------------------------------------------

namespace {

// The word must be given in upper case, since only the text is raised. Bytes are changed one for
// one, so the position found also holds in the original text.
std::size_t findIgnoringCase(const std::string& text, const char* word)
{
    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find(word);
}

} // namespace

// Reads one line of block copy output. The words are looked for anywhere in the line and in any
// case, and the first test that matches wins: a line with both WARN and ERROR is a warning. DEBUG
// counts only in capitals at the start of the line.
VLDuplicateRecord vl_duplicate_record(const std::string& line, std::int64_t& lastUpdate, std::int64_t now,
                                      ns::Dict& results)
{
    using Kind = VLDuplicateRecord::Kind;
    VLDuplicateRecord out;
    if (findIgnoringCase(line, "PROGRESS") != std::string::npos) {
        out.kind = Kind::progress;
        const auto f = fields(line);
        // A line held back by the time check still has the kind progress, only without a report.
        if (lastUpdate < now) {
            lastUpdate = now;
            out.report = ns::Dict{{"current", f.size() >= 3 ? unsignedField(f[2]).value_or(0) : 0},
                                  {"max", f.size() >= 4 ? unsignedField(f[3]).value_or(0) : 0}};
        }
        return out;
    }
    if (findIgnoringCase(line, "PROMPT") != std::string::npos) {
        out.kind = Kind::prompt;
        const auto f = fields(line);
        if (f.size() >= 2 && f[1] == "BADBLK") {
            const std::uint64_t offset = f.size() >= 3 ? unsignedField(f[2]).value_or(0) : 0;
            out.traceLevel = 1;
            // With ASKIPBLK set the prompt is answered here. Otherwise the answer is left unset
            // and the report hands the offset on, so that the decision can be made elsewhere.
            if (results.get("ASKIPBLK").boolValue(false)) {
                out.trace = "bad block found at offset " + std::to_string(offset) + " during duplication - auto-skipping";
                out.answer = "y\n";
            } else {
                out.trace = "bad block found at offset " + std::to_string(offset) + " during duplication";
                out.report = ns::Dict{{"name", "BADBLK"}, {"addr", offset}};
            }
        } else {
            out.trace = "unknown duplicate prompt: " + line;
            out.traceLevel = 2;
            // A prompt that is not understood is declined, not left without an answer.
            out.answer = "n\n";
        }
        return out;
    }
    if (const auto at = findIgnoringCase(line, "WARN"); at != std::string::npos) {
        out.kind = Kind::warning;
        out.trace = "duplicate warning: " + line.substr(at);
        out.traceLevel = 2;
        return out;
    }
    if (const auto at = findIgnoringCase(line, "ERROR"); at != std::string::npos) {
        out.kind = Kind::error;
        const std::string record = line.substr(at);
        const auto first = record.find(',');
        // Only the first two commas separate fields; the text after the second may contain more of
        // them.
        const auto second = first == std::string::npos ? std::string::npos : record.find(',', first + 1);
        const std::int64_t code = first == std::string::npos ? 0 : signedField(record.substr(first + 1));
        const std::string text = second == std::string::npos ? std::string() : record.substr(second + 1);
        // Bits 25 and 26 of the code tell the side and are masked out of the number shown. Code
        // 0x2000005 gives side 1, type "s" and "(5)"; 0x4000005 gives side 2 and type "t". With
        // neither bit or both, no type is set.
        const std::int64_t side = (code & 0x6000000) >> 25;
        if (side == 1) results.set("type", "s");
        if (side == 2) results.set("type", "t");
        const std::string info = text + " (" + std::to_string(code & ~std::int64_t{0x6000000}) + ")";
        results.set("error", "failed");
        results.set("info", info);
        out.trace = "duplicate: " + info;
        out.traceLevel = 1;
        return out;
    }
    if (line.rfind("DEBUG", 0) == 0) {
        out.kind = Kind::debug;
        return out;
    }
    out.trace = "unknown duplicate output: " + line;
    out.traceLevel = 5;
    return out;
}

// --- file-system checks ----------------------------------------------------

namespace {

// A check tool and its fixed options, which vl_fsck_command puts between the mode option and the
// device.
struct Checker {
    const char* tool;
    std::vector<std::string> options;
};

std::optional<Checker> checkerForType(std::int64_t type)
{
    if (type >= 2 && type <= 5) return Checker{"fsck_hfs", {"-d", "-f", "-x"}};
    if (type == 14 || type == 15) return Checker{"fsck_apfs", {"-d", "-x"}};
    if (type == 13) return Checker{"fsck_exfat", {"-d", "-x"}};
    if (type == 10) return Checker{"fsck_msdos", {"-d", "-x"}};
    return std::nullopt;
}

// The same range selects fsck_hfs in checkerForType; the two must stay in step, because "-r" and
// "-l" are given on the strength of this test.
bool hfsFamily(std::int64_t type)
{
    return type >= 2 && type <= 5;
}

// The text of a message value: a string, a number's text, or the one string
// value of a dictionary that holds exactly one value.
std::string messageText(const ns::Value& value)
{
    if (value.isString()) return value.stringValue();
    if (auto n = value.int64()) return std::to_string(*n);
    if (auto u = value.uint64()) return std::to_string(*u);
    if (const ns::Dict* d = value.dictPtr())
        if (d->size() == 1 && d->begin()->second.isString()) return d->begin()->second.stringValue();
    return {};
}

} // namespace

// Builds the check command as mode, fixed options, device, or gives none if the variant does not
// suit the type or the state of the volume. A live check of type 4 becomes fsck_hfs -l -n -d -f -x
// and the device. A request without a type matches no checker and gives none.
std::optional<VLFsckCommand> vl_fsck_command(const ns::Dict& request, VLFsckVariant variant, const std::string& device,
                                             bool mountedWritable)
{
    const std::int64_t type = request.get("type").int64Value(-1);
    std::string option;
    switch (variant) {
    case VLFsckVariant::repair: option = "-y"; break;
    case VLFsckVariant::rebuild:
        if (!hfsFamily(type)) return std::nullopt;
        option = "-r";
        break;
    case VLFsckVariant::check: {
        // Decided before the mount state is looked at, so a minimal check of this family is
        // available on a writable mount too.
        if (request.get("minimalCheck").boolValue(false) && hfsFamily(type))
            return VLFsckCommand{"vlfs", {"-c", device}, true};
        // Only the HFS family is checked live here.
        const bool canLive = hfsFamily(type);
        const bool live = request.get("liveCheck").boolValue(false) || mountedWritable;
        // A volume that is mounted writable can change under the checker, so a type without a live
        // mode gets no command. A mere request for a live check of such a type falls back to "-n".
        if (!canLive && mountedWritable) return std::nullopt;
        // Type 14 has an entry in checkerForType, but only the repair variant gets as far as using
        // it.
        if (type == 14) return std::nullopt;
        option = canLive && live ? "-l" : "-n";
        break;
    }
    }
    const auto checker = checkerForType(type);
    if (!checker) return std::nullopt;
    VLFsckCommand command{checker->tool, {}, false};
    command.args.push_back(option);
    if (option == "-l") command.args.push_back("-n");
    command.args.insert(command.args.end(), checker->options.begin(), checker->options.end());
    command.args.push_back(device);
    return command;
}

// Turns one fsck message into a report. An empty dictionary means there is nothing to pass on: an
// unknown kind, or progress whose first parameter is not an integer.
ns::Dict vl_fsck_message_report(const ns::Dict& message)
{
    const std::string kind = message.string("fsck_msg_type").value_or("");
    if (kind == "PROGRESS") {
        const ns::Array* parameters = message.get("parameters").arrayPtr();
        if (parameters && !parameters->empty() && (*parameters)[0].int64())
            return ns::Dict{{"current", (*parameters)[0]}, {"max", 100}};
        return {};
    }
    const bool error = kind == "ERROR" || kind == "FAIL";
    if (!error && kind != "VERIFY" && kind != "REPAIR" && kind != "INFORMATION" && kind != "SUCCESS") return {};
    const std::string format = messageText(message.get("fsck_msg_string"));
    std::string text;
    const ns::Array* parameters = message.get("parameters").arrayPtr();
    // Placeholders are filled in only if there are parameters; otherwise the format is used as it
    // stands.
    if (parameters && !parameters->empty()) {
        for (std::size_t i = 0; i < format.size(); ++i) {
            // Placeholders are positional, with "%1$@" as the shortest form, hence the four
            // characters. "Volume %1$@ has %2$@ files" with "Data" and 12 becomes "Volume Data has
            // 12 files".
            if (format[i] == '%' && format.size() - i >= 4) {
                std::size_t j = i + 1;
                std::size_t n = 0;
                while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])))
                    n = n * 10 + static_cast<std::size_t>(format[j++] - '0');
                // Numbering starts at 1, so "%0$@" is copied as plain text, as is a percent sign
                // without digits.
                if (j > i + 1 && n > 0 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
                    if (n > parameters->size()) {
                        // A placeholder past the parameters spoils the message.
                        ns::Dict report{{"type", "fsck"},
                                        {"info", "fsck parse positional param not in range"},
                                        {"log_level", 0},
                                        {"error", "fsck_err"}};
                        return report;
                    }
                    text += messageText((*parameters)[n - 1]);
                    // Leaves i on the "@"; the loop's own increment then steps past it.
                    i = j + 1;
                    continue;
                }
            }
            text += format[i];
        }
    } else {
        text = format;
    }
    ns::Dict report;
    if (!text.empty())
        report = ns::Dict{{"type", "fsck"}, {"info", text}, {"log_level", message.get("fsck_verbosity").int64Value(0)}};
    // Set even when the text is empty, so an error without words still produces a report.
    if (kind == "ERROR") report.set("error", "fsck_err");
    if (kind == "FAIL") report.set("error", "fsck_fail");
    return report;
}

// Reads one line of quick check output; both markers may stand anywhere in it. "ERROR,5,cannot
// open device" reports errCode 5 with that text, and not_started is true because the text contains
// "open".
VLFsckQuickRecord vl_fsck_quick_record(const std::string& line)
{
    VLFsckQuickRecord out;
    if (const auto at = line.find("ERROR,"); at != std::string::npos) {
        out.error = true;
        const std::string rest = line.substr(at + 6);
        const auto comma = rest.find(',');
        // Without a second comma the line still counts as an error, but the report stays empty.
        if (comma == std::string::npos) return out;
        const std::string text = rest.substr(comma + 1);
        out.report = ns::Dict{{"error", "failed"},
                              {"info", text},
                              {"errCode", signedField(rest.substr(0, comma))},
                              {"not_started", text.find("open") != std::string::npos}};
        return out;
    }
    if (const auto at = line.find("CK,PROGRESS,"); at != std::string::npos) {
        out.step = true;
        // 12 is the length of "CK,PROGRESS,"; the rest of the line is the text of the step.
        out.report = ns::Dict{{"info", line.substr(at + 12)}};
    }
    return out;
}

// --- volume format ---------------------------------------------------------

namespace {

std::u32string codePoints(const std::string& text)
{
    std::u32string out;
    try {
        utf8::utf8to32(text.begin(), text.end(), std::back_inserter(out));
    } catch (const utf8::exception&) {
        // Drops what was converted before the bad byte, so invalid UTF-8 gives no characters at
        // all instead of half a name.
        out.clear();
    }
    return out;
}

std::string utf8Text(const std::u32string& points)
{
    std::string out;
    utf8::utf32to8(points.begin(), points.end(), std::back_inserter(out));
    return out;
}

// Tells whether Windows-1252 can hold the character. The extras are those it keeps at bytes 0x80
// to 0x9F; the control characters with these code points are refused.
bool windows1252(char32_t c)
{
    static const std::u32string extras = U"\u20AC\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152"
                                         U"\u017D\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u02DC\u2122\u0161\u203A"
                                         U"\u0153\u017E\u0178";
    return c < 0x80 || (c >= 0xA0 && c <= 0xFF) || extras.find(c) != std::u32string::npos;
}

char32_t upper(char32_t c)
{
    if (c >= U'a' && c <= U'z') return c - 0x20;
    // 0xF7 is the division sign; subtracting 0x20 would turn it into the multiplication sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    switch (c) {
    case 0xFF: return 0x178;
    case 0x161: return 0x160;
    case 0x153: return 0x152;
    case 0x17E: return 0x17D;
    default: return c;
    }
}

// Characters are removed before the cut, so they do not use up the limit, which counts code points
// and not bytes.
std::u32string withoutAny(const std::u32string& text, std::u32string_view removed, std::size_t keep)
{
    std::u32string out;
    for (char32_t c : text)
        if (removed.find(c) == std::u32string_view::npos) out.push_back(c);
    if (out.size() > keep) out.resize(keep);
    return out;
}

} // namespace

// Makes a FAT label: upper case, without the forbidden characters, at most 11 long.
// "my.long.volume" becomes "MYLONGVOLUM". One character outside Windows-1252 gives up the whole
// name, and whatever ends up empty becomes "UNTITLED".
std::string vl_fat_volume_name(const std::string& name)
{
    std::u32string points = codePoints(name);
    for (auto& c : points) c = upper(c);
    // No code points from a name that is not empty means its UTF-8 was invalid.
    bool representable = !points.empty() || name.empty();
    for (char32_t c : points) representable = representable && windows1252(c);
    const std::string out = representable ? utf8Text(withoutAny(points, U".:\\/*?<>|", 11)) : std::string();
    return out.empty() ? "UNTITLED" : out;
}

// Unlike the FAT label this keeps case and dots, so "a.b:c" becomes "a.bc". There is no fallback:
// a name of forbidden characters alone, or one in invalid UTF-8, gives an empty label.
std::string vl_exfat_volume_name(const std::string& name)
{
    // An exFAT label entry holds 11 characters; mkfs.exfat refuses more.
    return utf8Text(withoutAny(codePoints(name), U":\\/*?<>|", 11));
}

// Chooses the format tool by type and puts the device last. Types without a tool give none, among
// them 14, although checkerForType knows it.
std::optional<VLFormatCommand> vl_format_command(const ns::Dict& request, const std::string& device)
{
    const std::int64_t type = request.get("type").int64Value(-1);
    std::string name = request.get("name").stringValue();
    // Replaced before the type is looked at, so every tool gets this default; the FAT and exFAT
    // helpers then still apply their own rules to it.
    if (name.empty()) name = "Untitled";
    if (type >= 2 && type <= 4) return VLFormatCommand{"newfs_hfs", {"-J", "-v", name, device}};
    if (type == 5) return VLFormatCommand{"newfs_hfs", {"-s", "-J", "-v", name, device}};
    if (type == 10) return VLFormatCommand{"newfs_msdos", {"-F", "32", "-v", vl_fat_volume_name(name), device}};
    if (type == 13) return VLFormatCommand{"newfs_exfat", {"-v", vl_exfat_volume_name(name), device}};
    if (type == 15 || type == 2147483647) return VLFormatCommand{"newfs_apfs", {"-i", "-v", name, device}, true};
    return std::nullopt;
}
