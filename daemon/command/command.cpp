/*
 * Runs command line tools for the controllers and hands their output and their end back to
 * handlers. A factory puts each command in the registry under a serial; start_with_args launches
 * the tool, the reader thread calls chunkCallback and exitCallback, and these post hasOutput and
 * didExit to the main loop, where the handlers run and didExit takes the command out of the
 * registry. The output buffer, its read index and the state flags are shared between the threads
 * under the lock of cmd_, while the registry and the serial counter belong to the main thread.
 */
#include "daemon/command/command.h"

#include "base/u8string.h"
#include "daemon/app/daemon_trace_log.h"
#include "daemon/app/helper_app.h"
#include "daemon/command/framing.h"
#include "daemon/runner/trace_text.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <stdexcept>

namespace {

constexpr std::uint16_t cmd_subsystem = VL::trace_subsystems::cmd;

// Writes nothing while no global logger is set. A failing write is swallowed, so that tracing
// never changes the outcome of a command.
template <class... Args>
void cmd_trace(std::uint8_t level, const char* format, const Args&... args) {
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(cmd_subsystem, 0, level, format, args...);
        } catch (const std::exception&) {
        }
    }
}

// The registry and the serial counter: main thread only.
std::map<std::int32_t, CommandRef>& registry() {
    // Allocated once and not deleted, so no command is destroyed during the static teardown of the
    // process.
    static auto* map = new std::map<std::int32_t, CommandRef>;
    return *map;
}
// Raised before use: the first serial is 1, and negative numbers stay free to mean "none".
std::int32_t g_serial_counter = 0;

std::string pointer_text(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

}  // namespace

// --- creation and registry ------------------------------------------------------

Command::Command(const std::string& path, bool bufferedIO, std::int32_t identity)
    : results_{{"error", ns::Value("")}}, mainLoop_(ns::RunLoop::main()) {
    cmd_ = proc_runner_new(path.c_str(), bufferedIO ? cmd_line_buffered : 0);
    // -1 means no open channel; write_string and the stop functions test for it.
    cmd_->channel = -1;
    if (identity < 0) {
        // Checked before the increment, since overflow of a signed number is undefined.
        if (g_serial_counter == INT32_MAX)
            throw std::range_error("Command serial overflow");
        serial_ = ++g_serial_counter;
    } else {
        auto& reg = registry();
        auto old = reg.find(identity);
        // A serial can be taken over once its holder has ended, even if the holder's didExit is
        // still waiting in the main loop. A serial nobody holds is accepted too.
        if (old != reg.end() && !old->second->terminated())
            throw std::logic_error("Assuming ID of an active command (" + std::to_string(identity) + ")!");
        cmd_trace(7, "Replaced command '%s'(%s) with '%s' using SID: %d",
                  old != reg.end() ? old->second->path() : std::string("NULL"),
                  old != reg.end() ? pointer_text(old->second.get()) : std::string("0x0"), path, identity);
        serial_ = identity;
    }
}

CommandRef Command::commandWithPath(const std::string& path, bool bufferedIO) {
    CommandRef command(new Command(path, bufferedIO, -1));
    // The callbacks find the object through this raw pointer. It is set after the shared pointer
    // exists, because they then turn it into a reference with weak_from_this.
    command->cmd_->owner = command.get();
    registry()[command->serial_] = command;
    cmd_trace(7, "Registered command '%s'(%s) with SID: %d", path, pointer_text(command.get()), command->serial_);
    return command;
}

CommandRef Command::commandWithPath(const std::string& path, const CommandRef& assumingIdentityOf) {
    // Without a command to follow, a new serial is drawn. The same happens with one that failed to
    // start, whose serial is -1.
    CommandRef command(new Command(path, false, assumingIdentityOf ? assumingIdentityOf->serial_ : -1));
    command->cmd_->owner = command.get();
    registry()[command->serial_] = command;
    return command;
}

CommandRef Command::commandWithSerial(std::int32_t serial) {
    auto& reg = registry();
    auto found = reg.find(serial);
    return found == reg.end() ? nullptr : found->second;
}

// Returned in order of serial. The result holds references, so the caller can go through it while
// commands leave the registry.
std::vector<CommandRef> Command::commandsWithDelegate(const ControllerCommander* delegate) {
    std::vector<CommandRef> out;
    for (const auto& [serial, command] : registry())
        if (command->delegate_.get() == delegate)
            out.push_back(command);
    return out;
}

// Carries the "$uid$" of a request over into its results, replacing one already there. Without it
// the results come back as they are.
ns::Dict Command::proxyArgsWithParameters(const ns::Dict& params, const ns::Dict& results) {
    const ns::Value* uid = params.find("$uid$");
    if (!uid)
        return results;
    ns::Dict copy = results;
    copy.set("$uid$", *uid);
    return copy;
}

void Command::forgetAll() {
    auto& reg = registry();
    // Destructors run outside the map's own bookkeeping.
    std::map<std::int32_t, CommandRef> dropped;
    dropped.swap(reg);
    dropped.clear();
}

Command::~Command() {
    // Lets go of the Cmd: a tool still running is stopped and reaped by its
    // reader, and no callback reaches this object any more.
    proc_runner_free(&cmd_);
}

// --- running a tool ------------------------------------------------------------------

bool Command::buildArguments(const std::vector<ns::Value>& args, const char* what) {
    // Flattens one level: "-a", ["x", "", "y"], "" adds -a, x and y. Empty strings are dropped,
    // and so are members of a list that are not strings.
    proc_runner_args_reset(cmd_);
    for (const ns::Value& arg : args) {
        if (const std::string* text = arg.stringPtr()) {
            if (!text->empty())
                proc_runner_args_add(cmd_, text->c_str());
        } else if (const ns::Array* list = arg.arrayPtr()) {
            for (const ns::Value& member : *list)
                if (const std::string* text = member.stringPtr(); text && !text->empty())
                    proc_runner_args_add(cmd_, text->c_str());
        } else {
            // An argument of another type is traced and left out, and the command still runs with
            // the rest.
            cmd_trace(2, "(%d) %s: unsupported OBJC type", serial_, std::string(what));
        }
    }
    proc_runner_args_finish(cmd_);
    return true;
}

// Text for the trace log only: an argument with a space is put in quotes but nothing is escaped,
// and the line ends in a space. The arguments ls and "a b" give ls "a b" and a final space.
std::string Command::commandLine() {
    std::string line;
    for (char* const* arg = proc_runner_args_vector(cmd_); arg && *arg; ++arg) {
        if (std::strchr(*arg, ' '))
            line += std::string("\"") + *arg + "\" ";
        else
            line += std::string(*arg) + " ";
    }
    return line;
}

bool Command::start_with_args(const std::vector<ns::Value>& args) {
    buildArguments(args, "start_with_args");
    // Set before the start, because the reader may call them as soon as the tool runs.
    cmd_->output_callback = &Command::chunkCallback;
    cmd_->exit_callback = &Command::exitCallback;
    cmd_trace(6, "(%d) %s: %s", serial_, std::string("Starting"), commandLine());
    if (proc_runner_start(cmd_) != 0) {
        cmd_trace(1, "(%d) start_with_args failed", serial_);
        // No end will ever come for a command that never started: it leaves
        // the registry now instead of staying there for good.
        auto& reg = registry();
        // The pointer is compared as well as the serial, since another command may have taken the
        // number over.
        if (auto found = reg.find(serial_); found != reg.end() && found->second.get() == this)
            reg.erase(found);
        serial_ = -1;
        return false;
    }
    return true;
}

// The strings travel as a single list, which buildArguments takes apart again, so empty ones are
// dropped here too.
bool Command::launchWithArgs(const std::vector<std::string>& args) {
    ns::Array list;
    for (const auto& a : args)
        list.push_back(ns::Value(a));
    return start_with_args({ns::Value(std::move(list))});
}

// The blocking form without input. The result is read from the runner's buffer afterwards.
ns::Data Command::run_with_args(const std::vector<ns::Value>& args) {
    return runWithInput(std::nullopt, args);
}

ns::Data Command::runWithInput(const std::optional<std::string>& input, const std::vector<ns::Value>& args) {
    buildArguments(args, "run_with_args");
    cmd_trace(6, "(%d) %s: %s", serial_, std::string("Running"), commandLine());
    if (input) {
        if (auto log = KT::trace::global_logger()) {
            try {
                log->write(KT::trace::subsystems::text, 0, 7, "input is: %s", *input);
            } catch (const std::exception&) {
            }
        }
    }
    // Passed as a C string, so input ends at its first NUL. Null means no input, which differs
    // from an empty text.
    if (proc_runner_run(cmd_, input ? input->c_str() : nullptr) != 0) {
        cmd_trace(1, "(%d) run_with_args failed", serial_);
        return {};
    }
    // With a line handler the lines have already been handed over one by one. An empty result can
    // therefore mean failure, no output, or output that went to the handler.
    if (cmd_->output.count == 0 || lineHandler_)
        return {};
    ns::Data out(cmd_->output.data, static_cast<std::size_t>(cmd_->output.count));
    cmd_trace(7, "(%d) > %s", serial_, std::string(out.view()));
    return out;
}

bool Command::write_string(const std::string& text) {
    cmd_trace(7, "(%d) < %s", serial_, text);
    // A copy of the channel taken under the lock: the reader closes the
    // channel when the tool ends, and its number may then be reused by any
    // other open of the process.
    int channel = -1;
    {
        std::lock_guard<std::mutex> guard(cmd_->lock);
        // The copy gets a number of 3 or more, clear of the standard streams, and is closed on
        // exec so that a tool started meanwhile does not inherit it.
        if (cmd_->channel >= 0)
            channel = ::fcntl(cmd_->channel, F_DUPFD_CLOEXEC, 3);
    }
    // One write only, with no newline added; a partial write counts as a failure.
    const bool written = channel >= 0 && ::write(channel, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved before the close below, which may change errno. EBADF stands for a channel that was
    // not open.
    const int error = channel < 0 ? EBADF : errno;
    if (channel >= 0)
        ::close(channel);
    if (!written) {
        cmd_trace(1, "(%d) write failed with %d for %s", serial_, error, std::string(cmd_->path));
        return false;
    }
    return true;
}

// An empty handler also removes the runner's callback. While one is set, runWithInput returns no
// data.
void Command::setLineHandler(LineHandler handler) {
    lineHandler_ = std::move(handler);
    cmd_->line_callback = lineHandler_ ? &Command::lineTrampoline : nullptr;
}

void Command::lineTrampoline(Cmd* cmd) {
    auto* self = static_cast<Command*>(cmd->owner);
    // While busy_ is set, the line is not passed on.
    if (!self || self->busy_.load() || !self->lineHandler_)
        return;
    // The buffer is read as a C string here, so it relies on a terminating NUL after the line.
    cmd_trace(7, "(%d) > %s", self->serial_, std::string(static_cast<const char*>(cmd->output.data)));
    self->lineHandler_(*self, &cmd->output);
}

// --- callbacks of the reader thread ---------------------------------------------------

void Command::chunkCallback(Cmd* cmd) {
    auto* self = static_cast<Command*>(cmd->owner);
    if (!self || self->busy_.load())
        return;
    // Empty once the last owner has let go; the callback then does nothing. Otherwise the
    // reference keeps the object alive, also inside the posted block.
    CommandRef ref = self->weak_from_this().lock();
    if (!ref)
        return;
    // Each chunk posts a call of its own, and an earlier call may already have taken the lines, so
    // a handler must expect to find nothing. Without a handler the output is drained into the
    // trace log, or stays in the buffer if the diagnostic level is 1 or lower.
    if (self->outputHandler_)
        self->mainLoop_->post([ref] { ref->hasOutput(); });
    else if (trace_diagnostic_level() > 1)
        self->dumpOutputToLog();
}

void Command::exitCallback(Cmd* cmd) {
    auto* self = static_cast<Command*>(cmd->owner);
    if (!self)
        return;
    CommandRef ref = self->weak_from_this().lock();
    if (!ref)
        return;
    // Recorded on the reader thread before didExit is posted, so terminated() is already true
    // while the main loop has yet to run the exit handler. Unlike chunkCallback, this one does not
    // look at busy_, so an end is reported in that state too.
    self->setDidEnd();
    self->mainLoop_->post([ref] { ref->didExit(); });
}

// --- reading output -------------------------------------------------------------------------

std::optional<std::string> Command::get_line() {
    // The next whole line that is valid UTF-8, or nothing if there is none yet. Bad lines before
    // it are used up on the way.
    std::optional<std::string> answer;
    std::vector<std::string> skipped;
    {
        std::lock_guard<std::mutex> guard(cmd_->lock);
        std::string_view line;
        while (framing_take_line(cmd_->output, mbidx_, line)) {
            // Copied at once: the view points into the buffer, which framing_compact may move.
            std::string text(line);
            // The validity check sees a C string and would stop at a NUL, so a line containing one
            // is turned away first.
            if (text.find('\0') == std::string::npos && kestrune::is_valid_utf8(text.c_str())) {
                answer = std::move(text);
                break;
            }
            skipped.push_back(std::move(text));
        }
        framing_compact(cmd_->output, mbidx_);
    }
    // Traced after the lock is released, so that the reader does not wait for the log.
    for (const auto& bad : skipped)
        cmd_trace(2, "(%d) skipped a line that is not UTF-8 (%d bytes)", serial_, static_cast<std::int64_t>(bad.size()));
    if (answer)
        cmd_trace(7, "(%d) > %s", serial_, *answer);
    return answer;
}

// Copies the next line into the caller's buffer, always terminated. A line too long is cut and its
// rest is lost: "abcdef" with size 4 gives "abc" and returns 3. Zero means no line or an empty
// one, and UTF-8 is not checked.
int Command::get_cline(char* buffer, int size) {
    if (!buffer || size <= 0)
        return 0;
    std::string copy;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(cmd_->lock);
        std::string_view line;
        if (framing_take_line(cmd_->output, mbidx_, line)) {
            found = true;
            copy.assign(line.substr(0, static_cast<std::size_t>(size - 1)));
        }
        framing_compact(cmd_->output, mbidx_);
    }
    std::memcpy(buffer, copy.data(), copy.size());
    buffer[copy.size()] = '\0';
    if (found)
        cmd_trace(7, "(%d) > %s", serial_, copy);
    return static_cast<int>(copy.size());
}

// Null both when no complete document has arrived and when one does not parse. Parsing happens on
// a copy, outside the lock.
ns::Value Command::getPlist() {
    std::string document;
    {
        std::lock_guard<std::mutex> guard(cmd_->lock);
        std::string_view view;
        if (framing_take_plist(cmd_->output, mbidx_, view) == framing_plist::found)
            document.assign(view);
        framing_compact(cmd_->output, mbidx_);
    }
    if (document.empty())
        return {};
    ns::Value parsed = ns::propertyListFromData(std::string_view(document));
    if (!parsed.isNull())
        cmd_trace(7, "(%d) > %s", serial_, parsed.description());
    return parsed;
}

std::string Command::output() {
    std::lock_guard<std::mutex> guard(cmd_->lock);
    std::string text;
    int index = 0;
    proc_runner_take_output(&cmd_->output, &text, &index);
    // The read index has to follow the buffer: the old one would refer to bytes that have just
    // been taken out.
    mbidx_ = index;
    return text;
}

void Command::dumpOutputToLog() {
    // Lines are collected under the lock and traced after it. A last line without its end is left
    // for the next call.
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(cmd_->lock);
        std::string_view line;
        while (framing_take_line(cmd_->output, mbidx_, line))
            lines.emplace_back(line);
    }
    for (const auto& line : lines)
        cmd_trace(7, "(%d) > %s", serial_, line);
}

// --- stopping ----------------------------------------------------------------------------------

void Command::terminateWithExtremePrejudice(bool extreme) {
    {
        std::lock_guard<std::mutex> guard(cmd_->lock);
        // Set before the signal goes out, so terminating() is true by the time the tool reacts.
        // Nothing here resets it.
        cancelled_ = true;
    }
    const int sig = extreme ? SIGKILL : SIGINT;
    cmd_trace(7, "(%d) %s %s with %d", serial_, std::string(extreme ? "Killing" : "Terminating"), shortName(), sig);
    int channel;
    {
        std::lock_guard<std::mutex> guard(cmd_->lock);
        channel = cmd_->channel;
    }
    // Without a channel no signal is sent, and the request is left in do_abort instead.
    if (channel == -1) {
        do_abort.store(true);
    } else if (proc_runner_signal(cmd_, sig) != 0 && errno != ESRCH) {
        cmd_trace(1, "(%d) kill failed with %d!", serial_, errno);
    }
    // Called whether or not a signal could be sent, on the caller's thread and without the lock,
    // so it may ask for terminated().
    if (terminationHandler_)
        terminationHandler_();
}

void Command::terminate() {
    terminateWithExtremePrejudice(false);
}

void Command::kill() {
    // With "killSafe" in the parameters, SIGKILL is sent at once. Otherwise the first request
    // sends SIGINT and a second one takes the branch below; an earlier terminate() counts as the
    // first.
    if (params_.get("killSafe").boolValue(false)) {
        terminateWithExtremePrejudice(true);
        return;
    }
    if (terminating()) {
        // Asked once already and still running: the stop goes on by itself,
        // SIGINT again, then SIGTERM and SIGKILL after bounded waits, so
        // that a tool that ignores the first never outlives its request.
        cmd_trace(5, "(%d) %s still runs: stopping it", serial_, shortName());
        proc_runner_stop(cmd_);
        return;
    }
    terminateWithExtremePrejudice(false);
}

bool Command::terminating() {
    std::lock_guard<std::mutex> guard(cmd_->lock);
    return cancelled_;
}

// True once the end has been recorded, which can be before the exit handler has run.
bool Command::terminated() {
    std::lock_guard<std::mutex> guard(cmd_->lock);
    return didEnd_;
}

// --- ending --------------------------------------------------------------------------------------

void Command::setDidEnd() {
    {
        std::lock_guard<std::mutex> guard(cmd_->lock);
        didEnd_ = true;
    }
    const std::string name = shortName();
    cmd_trace(7, "(%d) %s exited", serial_, name.empty() ? std::string("Unknown") : name);
}

// Ends a command from its own side, with the same two steps as exitCallback: record the end, then
// post didExit. It needs a living shared owner, or shared_from_this throws.
void Command::endVLCommand() {
    {
        std::lock_guard<std::mutex> guard(cmd_->lock);
        didEnd_ = true;
    }
    CommandRef ref = shared_from_this();
    mainLoop_->post([ref] { ref->didExit(); });
}

// The command's own cancel handler if it has one, otherwise a handler that tells the delegate. The
// delegate is looked up only when the handler runs, and may be gone by then.
Command::Handler Command::myCancelHandler() {
    if (cancelHandler_)
        return cancelHandler_;
    return [](const CommandRef& command) {
        if (auto delegate = command->delegate())
            delegate->handleCommandCancelled(command);
    };
}

void Command::hasOutput() {
    // Tested again because the handler may have been removed between the post and this call.
    if (outputHandler_)
        outputHandler_(shared_from_this());
}

void Command::didExit() {
    // Keeps the object alive to the end of the function, even when the handler and the registry
    // drop their references.
    CommandRef self = shared_from_this();
    if (cmd_->flags & cmd_abnormal_exit) {
        results_.set("error", ns::Value("failed"));
        // The number is put in by hand, so a translation without %d is shown as it is. Status 11
        // gives "(Abnormal exit: 11)" in the English text.
        std::string text = VLLocalizedString("An unrecoverable error occurred. (Abnormal exit: %d)");
        if (const auto at = text.find("%d"); at != std::string::npos)
            text.replace(at, 2, std::to_string(cmd_->exit_status));
        results_.set("info", ns::Value(text));
        std::string line;
        {
            std::lock_guard<std::mutex> guard(cmd_->lock);
            line = commandLine();
        }
        cmd_trace(3, "(%d) %s: %s", serial_, std::string("Abnormal exit"), line);
    }
    // wasAborted decides here and not cancelled_: a tool that was asked to stop but is not marked
    // as aborted still goes to the exit handler.
    const Handler handler = wasAborted.load() ? myCancelHandler() : exitHandler_;
    if (handler)
        handler(self);
    // Deregistered only after the handler, which can still find the command by its serial. A
    // command that has taken the serial over is left in place by the pointer check.
    auto& reg = registry();
    if (auto found = reg.find(serial_); found != reg.end() && found->second.get() == this) {
        reg.erase(found);
        cmd_trace(7, "(%d) Deregistered <%s>", serial_, pointer_text(this));
    }
}

// --- accessors -----------------------------------------------------------------------------------

int Command::exitStatus() {
    // An abnormal exit hides its number here; the "info" text of the results carries it.
    if (cmd_->flags & cmd_abnormal_exit)
        return -1;
    return cmd_->exit_status;
}

unsigned Command::priority() {
    std::lock_guard<std::mutex> guard(cmd_->lock);
    return (cmd_->flags & cmd_low_priority) ? 1 : 0;
}

void Command::runAsUser(uid_t uid, gid_t gid) {
    cmd_trace(7, "(%d) runs for user %u", serial_, static_cast<std::uint64_t>(uid));
    proc_runner_set_user(cmd_, uid, gid);
}

void Command::setPriority(unsigned priority) {
    cmd_trace(7, "(%d) priority: %u", serial_, static_cast<std::uint64_t>(priority));
    std::lock_guard<std::mutex> guard(cmd_->lock);
    // Only 1 selects low priority. Another value, 2 for example, clears the flag and reads back as
    // 0.
    if (priority == 1)
        cmd_->flags |= cmd_low_priority;
    else
        cmd_->flags &= ~cmd_low_priority;
}

std::string Command::path() const {
    return cmd_->path;
}

// The part after the last slash, or the whole path without one: "/bin/ls" gives "ls". A path
// ending in a slash gives an empty name, which setDidEnd traces as "Unknown".
std::string Command::shortName() const {
    const std::string p = cmd_->path;
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

ns::Value Command::valueForUndefinedKey(const std::string& key) {
    std::lock_guard<std::mutex> guard(cmd_->lock);
    return values_.get(key);
}

void Command::setValue(const ns::Value& value, const std::string& key) {
    std::lock_guard<std::mutex> guard(cmd_->lock);
    // Storing null removes the key, so null is never kept as a value.
    if (value.isNull())
        values_.remove(key);
    else
        values_.set(key, value);
}
