/*
 * Runs the vldefrag tool as a child process and talks to it in lines of text. A session passes the
 * tool's lines to one installed handler, which answers READY with a task and turns the records
 * that follow into dictionaries for a progress callback. A null line means the tool is gone, and a
 * null dictionary means the task is over. A job holds the session between tasks, so a bitmap task
 * can be followed by a fragmentation task on the same running tool, and it reports its own end
 * after the tool has exited.
 */
#include "daemon/server/defrag_session.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "daemon/app/helper_app.h"
#include "hfsvolume/volume_info.h"
#include "daemon/server/worker_trace.h"

namespace {

// Empty fields are kept, so positions stay fixed: "a,,b" gives three fields, and empty text gives
// one empty field.
std::vector<std::string> splitCommas(std::string_view text)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        fields.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return fields;
}

// The whole text has to be the number: "12x", an empty field, or a value too large for T gives
// nullopt rather than a partial result. Base 16 expects bare digits, because from_chars does not
// accept a "0x" prefix.
template <class T>
std::optional<T> number(std::string_view text, int base = 10)
{
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The fields of a SCAN record's text: split at commas no backslash
// precedes; the escapes themselves stay for the name's unescaping.
std::vector<std::string> splitUnescapedCommas(std::string_view text)
{
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Backslash and follower are copied as a pair, so the follower is not examined as a
        // separator. Thus a\,b,c splits into a\,b and c, while a comma after an escaped backslash
        // still splits.
        if (text[i] == '\\' && i + 1 < text.size()) {
            field += text[i];
            field += text[++i];
        } else if (text[i] == ',') {
            fields.push_back(std::move(field));
            // A moved-from string has an unspecified value, so it is emptied before the next field
            // is collected.
            field.clear();
        } else {
            field += text[i];
        }
    }
    // The last field has no comma after it. Text ending in a comma therefore yields a final empty
    // field, which VLDefragFileScanLine rejects.
    fields.push_back(std::move(field));
    return fields;
}

// Undoes the escapes that splitUnescapedCommas left in place. The eight visible characters
// \xC0\x80 become one NUL byte, and an escaped comma or backslash loses its backslash; a backslash
// before anything else stays as it is.
std::string unescapeName(const std::string& name)
{
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name.compare(i, 8, "\\xC0\\x80") == 0) {
            out += '\0';
            // Seven here and one from the loop step over the eight characters.
            i += 7;
        } else if (name[i] == '\\' && i + 1 < name.size() && (name[i + 1] == ',' || name[i + 1] == '\\')) {
            out += name[++i];
        } else {
            out += name[i];
        }
    }
    return out;
}

// Mac file names may hold a slash, which the path interface shows as a colon; this turns it back
// for display. It must get a single path component, since real separators would look the same
// afterwards.
std::string displayName(std::string name)
{
    for (auto& c : name)
        if (c == ':') c = '/';
    return name;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

// Holds back the latest move so that a directly following one can be joined to it. The return
// value is an earlier move that can grow no further and is ready to report; nullopt means there is
// nothing to report yet. The final move comes out through flush().
std::optional<ns::Dict> VLDefragMoveMerger::add(std::uint32_t time, std::int64_t from, std::int64_t to,
                                                std::int64_t nblocks, std::int64_t max)
{
    ns::Dict move{{"type", "DefragToStart"}, {"time", time}, {"from", from}, {"to", to}, {"nblocks", nblocks}, {"max", max}};
    if (pending_) {
        const std::int64_t pFrom = pending_->int64("from").value_or(0);
        const std::int64_t pTo = pending_->int64("to").value_or(0);
        const std::int64_t pCount = pending_->int64("nblocks").value_or(0);
        // Source and destination must both continue the pending run. With 100 to 10 for 8 blocks
        // pending, a move of 108 to 18 for 4 blocks makes it 12 blocks. The joined length may
        // reach 2047 but not pass it: 2000 + 47 joins, 2000 + 48 does not.
        if (pFrom + pCount == from && pTo + pCount == to && pCount + nblocks <= 2047) {
            pending_->set("nblocks", pCount + nblocks);
            // The joined move carries the newest time but keeps the first move's "max".
            pending_->set("time", time);
            return std::nullopt;
        }
    }
    std::optional<ns::Dict> displaced = std::move(pending_);
    pending_ = std::move(move);
    return displaced;
}

std::optional<ns::Dict> VLDefragMoveMerger::flush()
{
    std::optional<ns::Dict> out = std::move(pending_);
    // Moving from an optional leaves it engaged, so without the reset a second flush would hand
    // out a hollow move.
    pending_.reset();
    return out;
}

// Answers 1 for a file record, 0 for the scan's DONE and -1 for a line to ignore. A FILE record
// with an empty field or fewer than eight fields also answers 1, with results left untouched.
int VLDefragFileScanLine(const std::string& line, const ns::Dict& state, ns::Dict& results)
{
    if (!startsWith(line, "SCAN,")) return -1;
    if (!startsWith(line, "SCAN,FILE,")) return startsWith(line, "SCAN,DONE") ? 0 : -1;
    std::vector<std::string> fields = splitUnescapedCommas(std::string_view(line).substr(10));
    for (const auto& field : fields) {
        if (field.empty()) {
            vl_worker_trace(0, 2, "frag scan: failed to parse \" %s \"", line);
            // Emptying the list makes the count check below turn the record away. The loop has to
            // stop at once, because its reference and iterators are now invalid.
            fields.clear();
            break;
        }
    }
    if (fields.size() < 8) return 1;
    const auto parent = number<std::uint32_t>(fields[0]);
    const auto cnid = number<std::uint32_t>(fields[1]);
    if (!parent || !cnid || *parent == 0 || *cnid == 0) {
        vl_worker_trace(0, 2, "frag scan: invalid CNIDs \" %s \"", line);
        return -1;
    }
    results.set("parentCNID", *parent);
    results.set("CNID", *cnid);
    const std::string name = unescapeName(fields[2]);
    if (!startsWith(name, "/")) {
        // A bare name needs its folder looked up on a mounted volume, which
        // the daemon does not do: the record is of no use.
        vl_worker_trace(0, 2, "File Scan: Failed to resolve CNID %u '%s' (%d). Ignoring.", *cnid, name,
                     static_cast<std::int64_t>(-1));
        // The two ids are already stored, so they are removed to keep a refused record from
        // leaving half a result.
        results.clear();
        return -1;
    }
    // The name /Users/a:b gives the fspath Users/a:b and the display name a/b. The leading slash
    // was checked above, so rfind finds one.
    results.set("fspath", name.substr(1));
    const auto slash = name.rfind('/');
    results.set("display_name", displayName(name.substr(slash + 1)));
    const char* dateKeys[] = {"createDate", "modifyDate", "accessDate"};
    // Fields 3 to 5 are seconds since the Unix epoch. One that does not parse leaves its key out
    // and the record still counts.
    for (int i = 0; i < 3; ++i)
        if (auto seconds = number<std::int64_t>(fields[3 + i]))
            results.set(dateKeys[i], ns::Date::fromUnixTime(static_cast<double>(*seconds)));
    if (auto type = number<std::uint32_t>(fields[6], 16)) results.set("typeCode", *type);
    if (auto creator = number<std::uint32_t>(fields[7], 16)) results.set("creatorCode", *creator);
    ns::Array extents;
    std::uint64_t blocks = 0;
    // Start and count pairs begin at field 8. A lone last field is ignored, and a pair with an
    // unreadable half is skipped in both the list and the sum.
    for (std::size_t i = 8; i + 1 < fields.size(); i += 2) {
        const auto start = number<std::uint32_t>(fields[i]);
        const auto count = number<std::uint32_t>(fields[i + 1]);
        if (!start || !count) continue;
        extents.push_back(ns::Value(*start));
        extents.push_back(ns::Value(*count));
        blocks += *count;
    }
    results.set("extents", extents);
    // The block size comes from preflight(); 4096 stands in when the volume gave none. Extents
    // 100,8,300,4 make 12 blocks, hence a size of 49152 bytes.
    std::uint64_t blockSize = state.uint64("blockSize").value_or(0);
    if (blockSize == 0) blockSize = 4096;
    results.set("size", blocks * blockSize);
    return 1;
}

// Two digits make a byte, high half first: "0fA0" appends 0x0F and 0xA0. An odd last digit is
// dropped, and a character that is not a hex digit counts as 0.
void VLAppendHexBytes(std::vector<std::uint8_t>& bytes, std::string_view hex)
{
    auto digit = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        return 0;
    };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
}

// A session has to be owned by a shared_ptr, because run() and dispatch() take references to it
// through weak_from_this() and shared_from_this().
std::shared_ptr<VLDefragSession> VLDefragSession::withDevice(const std::string& device)
{
    auto session = std::shared_ptr<VLDefragSession>(new VLDefragSession(device));
    session->state_.set("dev", device);
    return session;
}

// The program path comes first, where run() expects it. Empty entries in more are dropped, which
// lets callers pass "" for an option that is switched off.
std::vector<std::string> VLDefragSession::arguments(const std::vector<std::string>& more) const
{
    std::vector<std::string> args{VLToolsFolder() + "/vldefrag"};
    if (!strings_.empty()) {
        args.push_back("-s");
        args.push_back(strings_);
    }
    if (VLHelperApp::minimalSystem()) args.push_back("--safe-boot");
    for (const auto& a : more)
        if (!a.empty()) args.push_back(a);
    return args;
}

// Starts the tool, or reuses the one already running. The outcome reaches the installed handler
// through dispatch(), so the handler must be in place before the call.
void VLDefragSession::run(const std::vector<std::string>& args)
{
    if (args.empty()) return dispatch(nullptr);
    // A running tool will not announce itself again for the next task, so the new handler gets a
    // READY made here and sends its command. The arguments are not used in this case.
    if (tool_) {
        const std::string ready = "READY";
        return dispatch(&ready);
    }
    auto tool = Command::commandWithPath(args.front(), true);
    // The session owns the tool, so a strong reference in the tool's handlers would form a cycle
    // and keep both alive.
    std::weak_ptr<VLDefragSession> weak = weak_from_this();
    tool->setOutputHandler([weak](const CommandRef& c) {
        while (auto line = c->get_line()) {
            // Locked anew for each line, since handling the previous one may have released the
            // session.
            auto self = weak.lock();
            if (!self) return;
            if (!line->empty()) self->dispatch(&*line);
        }
    });
    tool->setExitHandler([weak](const CommandRef& c) {
        auto self = weak.lock();
        if (!self) return;
        // Lines still buffered at exit are delivered before the null line, so a final DONE is not
        // lost.
        while (auto line = c->get_line())
            if (!line->empty()) self->dispatch(&*line);
        // Cleared before the null line goes out: a handler that starts another task then launches
        // a new tool instead of writing to the dead one.
        if (self->tool_ == c) self->tool_.reset();
        self->dispatch(nullptr);
        // The list is taken out before it runs, so a waiter that changes exitWaiters_ does not
        // disturb the loop.
        for (auto& then : std::exchange(self->exitWaiters_, {})) then();
    });
    tool_ = tool;
    if (!tool->launchWithArgs(std::vector<std::string>(args.begin() + 1, args.end()))) {
        vl_worker_trace(0, 1, "Cmd: failed to launch %s (%d)", args.front(), static_cast<std::int64_t>(errno));
        // With tool_ cleared, the null line that follows ends the job at once, as there is no exit
        // to wait for.
        tool_.reset();
        dispatch(nullptr);
    }
}

void VLDefragSession::write(const std::string& text)
{
    if (!tool_ || !tool_->write_string(text))
        vl_worker_trace(0, 1, "write failed with %d for %s", static_cast<std::int64_t>(errno), std::string("vldefrag"));
}

// There is one handler slot, so a new handler replaces the old. The id returned is the count at
// that moment and is what removeOutputHandler() compares.
std::uint64_t VLDefragSession::addOutputHandler(LineHandler handler)
{
    handler_ = std::move(handler);
    return ++handlerID_;
}

void VLDefragSession::removeOutputHandler(std::uint64_t id)
{
    // The count moves on whether or not the id matched, so an id can match at most once.
    if (handlerID_++ == id) handler_ = nullptr;
}

void VLDefragSession::dispatch(const std::string* line)
{
    // A handler may end the job, which lets go of this session.
    auto self = shared_from_this();
    if (line) vl_worker_trace(0, 6, "Cmd:> %s", *line);
    // Called through a copy, because a handler that ends its task clears handler_ and would
    // otherwise destroy the closure it is running in.
    if (auto handler = handler_) handler(line);
}

// Removal comes first because progress(nullptr) may start the next task, which installs its own
// handler. A last dictionary goes out before the null.
void VLDefragSession::endRun(std::uint64_t id, const Progress& progress, const std::optional<ns::Dict>& last)
{
    removeOutputHandler(id);
    if (last) progress(&*last);
    progress(nullptr);
}

// Does nothing without a tool or when one is already stopping, so a client's stop and the job's
// end can both call it.
void VLDefragSession::terminate()
{
    if (tool_ && !tool_->terminating()) tool_->terminate();
}

void VLDefragSession::afterToolExit(std::function<void()> then)
{
    if (!tool_) return then();
    exitWaiters_.push_back(std::move(then));
}

// Stores the volume's block size and metadata zone for the tasks' results. A running tool is taken
// to mean that an earlier task did this; if the volume gives no information, the keys stay absent.
void VLDefragSession::preflight()
{
    if (tool_) return;
    const auto info = VLHFSVolumeUsageInfo(device_);
    if (!info) return;
    if (auto size = info->uint64("blockSize")) state_.set("blockSize", *size);
    const std::uint64_t start = info->uint64(kHFSInfoMetadataZoneStartBlock).value_or(0);
    const std::uint64_t count = info->uint64(kHFSInfoMetadataZoneBlockCount).value_or(0);
    state_.set("metadataZone_startBlock", start);
    // The end block is inclusive: start 1000 with 50 blocks ends at 1049. An empty zone gets 0,
    // which avoids start - 1.
    state_.set("metadataZone_endBlock", count == 0 ? std::uint64_t{0} : start + count - 1);
}

void VLDefragSession::defrag(bool compactOnly, Progress progress)
{
    auto merger = std::make_shared<VLDefragMoveMerger>();
    // The handler needs its own id, which exists only once it is installed. The shared cell is
    // filled before run() can deliver a line.
    auto id = std::make_shared<std::uint64_t>(0);
    *id = addOutputHandler([this, compactOnly, progress, merger, id](const std::string* line) {
        if (!line) return endRun(*id, progress);
        if (*line == "READY") return write(compactOnly ? "COMPACT\n" : "DEFRAG\n");
        if (startsWith(*line, "ERROR")) {
            vl_worker_trace(0, 1, "%s", *line);
            const ns::Dict error{{"error", "failed"}, {"info", *line}};
            // This error does not end the run here. The callback's answer may stop the tool, and
            // the null line at its exit then closes the task.
            progress(&error);
            return;
        }
        const std::vector<std::string> f = splitCommas(*line);
        if (f.size() < 2 || (f[0] != "DEFRAG" && f[0] != "COMPACT")) return;
        if (f[1] == "ERROR") {
            vl_worker_trace(0, 1, "%s", *line);
            endRun(*id, progress, ns::Dict{{"error", "failed"}, {"info", *line}});
        } else if (f[1] == "PROGRESS") {
            if (f.size() < 7) return;  // a bare percentage: no move to report
            const auto time = number<std::uint32_t>(f[2]);
            const auto from = number<std::int64_t>(f[3]);
            const auto to = number<std::int64_t>(f[4]);
            const auto count = number<std::int64_t>(f[5]);
            const auto max = number<std::int64_t>(f[6]);
            if (!time || !from || !to || !count || !max) return;
            // What is reported is the move before this one; the current move waits in the merger.
            if (auto displaced = merger->add(*time, *from, *to, *count, *max)) progress(&*displaced);
        } else if (f[1] == "DONE") {
            endRun(*id, progress, merger->flush());
        }
    });
    run(arguments({state_.get("dev").stringValue()}));
}

void VLDefragSession::getFragInfo(bool scanFiles, Progress progress)
{
    preflight();
    auto summary = std::make_shared<ns::Dict>(ns::Dict{{"fragInfo", true}});
    auto id = std::make_shared<std::uint64_t>(0);
    // Copied after preflight(), so that the block size is in it when file records are sized.
    const ns::Dict state = state_;
    *id = addOutputHandler([this, scanFiles, progress, summary, id, state](const std::string* line) {
        if (!line) return endRun(*id, progress);
        if (*line == "READY") return write("FRAGINFO\n");
        // Only a record of the FRAGINFO task: a scanned file may be named
        // "FRAGINFO" too.
        if (startsWith(*line, "FRAGINFO,")) {
            const std::string rest = line->substr(9);
            const auto f = splitCommas(rest);
            if (f.size() == 3) {
                if (auto v = number<std::uint64_t>(f[0])) summary->set("fragBlocks", *v); else return;
                if (auto v = number<std::uint64_t>(f[1])) summary->set("totalBlocks", *v); else return;
                if (auto v = number<std::int64_t>(f[2])) summary->set("fragPercent", *v);
            } else if (startsWith(rest, "DONE")) {
                const ns::Dict copy = *summary;
                progress(&copy);
                // A volume with no fragmentation, or one whose percentage was not read, needs no
                // file scan. When a scan follows, this same handler stays installed and receives
                // its records.
                if (scanFiles && copy.int64("fragPercent").value_or(0) > 0) {
                    // Full paths always: the daemon does not look file ids up.
                    write("SCAN --full-paths --frag-only\n");
                    return;
                }
                endRun(*id, progress);
            } else if (startsWith(rest, "ERROR")) {
                summary->set("error", "failed");
                summary->set("info", rest);
                vl_worker_trace(0, 1, "%s", *line);
                endRun(*id, progress, *summary);
            }
            return;
        }
        ns::Dict file;
        const int answer = VLDefragFileScanLine(*line, state, file);
        if (answer == 1) {
            progress(&file);
        } else if (answer == 0) {
            // The scan's DONE fills nothing in, so the callback gets an empty dictionary ahead of
            // the null.
            endRun(*id, progress, file);
        }
    });
    run(arguments({lowPriority_ ? "-L" : "", state_.get("dev").stringValue()}));
}

void VLDefragSession::getBitmap(int scale, Progress progress)
{
    preflight();
    struct Bitmap {
        std::vector<std::uint8_t> data;
        std::uint64_t firstUnused = 0;
        std::uint64_t lastUsed = 0;
    };
    auto bitmap = std::make_shared<Bitmap>();
    auto id = std::make_shared<std::uint64_t>(0);
    const ns::Dict state = state_;
    *id = addOutputHandler([this, scale, progress, bitmap, id, state](const std::string* line) {
        if (!line) return endRun(*id, progress);
        // Finds the key anywhere in the line, not just at its start, and yields the text behind
        // it.
        auto after = [&](std::string_view key) -> std::optional<std::string_view> {
            const auto at = line->find(key);
            if (at == std::string::npos) return std::nullopt;
            return std::string_view(*line).substr(at + key.size());
        };
        if (*line == "READY") return write("BITMAP -m " + std::to_string(scale) + "\n");
        if (auto hex = after("BITMAP,DATA,")) {
            // The map arrives over several lines and is joined in order of arrival. Each line is
            // decoded by itself, so a byte cannot be split across two.
            VLAppendHexBytes(bitmap->data, *hex);
        } else if (auto first = after("BITMAP,FIRSTUNUSEDBLOCK,")) {
            // Base 0 lets the prefix choose: "0x1F" reads as 31 and "31" as 31. Text without a
            // number gives 0.
            bitmap->firstUnused = std::strtoull(std::string(*first).c_str(), nullptr, 0);
        } else if (auto last = after("BITMAP,LASTUSEDBLOCK,")) {
            bitmap->lastUsed = std::strtoull(std::string(*last).c_str(), nullptr, 0);
        } else if (after("BITMAP,DONE")) {
            ns::Dict result{{"data", ns::Data(std::move(bitmap->data))},
                            {"firstunused", bitmap->firstUnused},
                            {"lastused", bitmap->lastUsed}};
            for (const char* key : {"metadataZone_startBlock", "metadataZone_endBlock"})
                if (state.contains(key)) result.set(key, state.get(key));
            endRun(*id, progress, result);
        } else if (after("BITMAP,ERROR,") || startsWith(*line, "ERROR")) {
            // The task's refusal, or the tool's, ends the job.
            vl_worker_trace(0, 1, "%s", *line);
            endRun(*id, progress, ns::Dict{{"error", "failed"}, {"info", *line}});
        }
    });
    run(arguments({lowPriority_ ? "-L" : "", state_.get("dev").stringValue()}));
}

namespace {

// One job: the session it holds until the end, the caller's callback, and
// the bitmap job's second step.
struct DefragJob : std::enable_shared_from_this<DefragJob> {
    // The session's handler holds the job through callback(), and the job holds the session here.
    // This cycle keeps both alive while the tool works; handle() breaks it at the end by moving
    // the session out.
    std::shared_ptr<VLDefragSession> session;
    VLDefragSession::Progress progress;
    ns::Dict params;
    // Limits the fragmentation step to one run. startBitmapLoad() sets it beforehand when that
    // step is the whole job.
    bool fragInfoRun = false;

    VLDefragSession::Progress callback()
    {
        auto self = shared_from_this();
        return [self](const ns::Dict* d) { return self->handle(d); };
    }
    std::function<void()> stopper()
    {
        // Weak, so that whoever keeps the stop function does not keep the job. Once the job is
        // over, calling it does nothing.
        std::weak_ptr<DefragJob> weak = weak_from_this();
        return [weak] {
            if (auto self = weak.lock())
                if (self->session) self->session->terminate();
        };
    }
    // Sits between the session and the caller's callback. A null from a task is not passed on
    // directly: it starts the second step or begins the shutdown.
    bool handle(const ns::Dict* d)
    {
        if (!session) return true;
        if (!d) {
            if (params.get("fragInfo").boolValue() && !fragInfoRun) {
                fragInfoRun = true;
                // The bitmap task's handler is already removed and its tool normally still runs,
                // so run() answers with READY and the tool goes straight on to FRAGINFO. Returning
                // false keeps the job going.
                session->getFragInfo(!params.get("noFragFiles").boolValue(), callback());
                return false;
            }
            // The job is over: its tool is stopped, and the command ends
            // once the tool has exited, so that nothing runs on the device
            // after the client heard of the end.
            auto over = std::move(session);
            over->terminate();
            auto self = shared_from_this();
            // The tool's exit handler holds the session weakly, so capturing over keeps it alive
            // until then. Without it the final null would not reach the client.
            over->afterToolExit([self, over] { self->progress(nullptr); });
            return true;
        }
        const bool stop = progress(d);
        // The session is checked again because the callback may have ended the job.
        if (stop && session) session->terminate();
        return stop;
    }
};

} // namespace

// If the launch fails, progress gets its null before this returns. The job's params stay empty, so
// no fragmentation step follows.
std::function<void()> VLDefragSession::startDefragment(const std::string& device, const ns::Dict& params,
                                                        Progress progress)
{
    auto job = std::make_shared<DefragJob>();
    job->session = withDevice(device);
    job->session->setStringsFile(params.get("localizedStringsPath").stringValue());
    job->progress = std::move(progress);
    auto stop = job->stopper();
    job->session->defrag(params.get("compact").boolValue(), job->callback());
    return stop;
}

std::function<void()> VLDefragSession::startBitmapLoad(const std::string& device, const ns::Dict& params,
                                                        Progress progress)
{
    auto job = std::make_shared<DefragJob>();
    job->session = withDevice(device);
    job->session->setStringsFile(params.get("localizedStringsPath").stringValue());
    if (params.contains("lowpri")) job->session->setLowPriority(params.get("lowpri").boolValue());
    job->progress = std::move(progress);
    job->params = params;
    auto stop = job->stopper();
    const std::int64_t size = params.get("size").int64Value(0);
    // A missing size or one below 1 asks for no bitmap, so the job consists of the fragmentation
    // step alone.
    if (size < 1) {
        job->fragInfoRun = true;
        job->session->getFragInfo(!params.get("noFragFiles").boolValue(), job->callback());
    } else {
        // Capped before the cast, so a large request cannot overflow int: 5000000000 becomes
        // 1073741824.
        job->session->getBitmap(static_cast<int>(std::min<std::int64_t>(size, 1 << 30)), job->callback());
    }
    return stop;
}
