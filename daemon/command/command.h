// Command: the daemon's object for one asynchronous request: a tool run as
// a child process (through its Cmd record) or an in-process worker under a
// pseudo name. It carries the request's parameters and the result
// dictionary, and tells its handlers on the main thread when the tool has
// printed something, when it has ended and when it was cancelled. Each
// command has a serial, the number the client gets back; a process-wide
// registry maps serials to live commands.
//
//   auto cmd = Command::commandWithPath(VLToolsFolder() + "/vlscan");
//   cmd->setDelegate(server);
//   cmd->setParams(request);
//   cmd->setOutputHandler([](const CommandRef& c) {
//       while (auto line = c->get_line()) handle(*line);
//   });
//   cmd->setExitHandler([server](const CommandRef& c) { server->handleCommandEnd(c); });
//   cmd->launchWithArgs({"-B", VLToolBundlePath(), device});
//   return cmd->serial();   // -1: not started
//
// Threads: creation, starting, the registry, the readers and every handler
// belong to the main thread (ns::RunLoop::main()). The tool's reader thread
// appends output under the Cmd's lock and posts to the main run loop; the
// posted blocks keep the command alive until they have run. A command whose
// last reference goes while its tool runs lets go of the Cmd, which stops
// the tool and reaps it (see daemon/runner/proc_runner.h).
#pragma once

#include "daemon/runner/proc_runner.h"
#include "platform/foundation/value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ns {
class RunLoop;
}

class Command;
using CommandRef = std::shared_ptr<Command>;

// What a command's delegate side offers (the command server adopts it).
class ControllerCommander {
public:
    virtual ~ControllerCommander() = default;
    // Progress of an in-process worker; true asks the worker to stop. A null
    // progress ends the command.
    virtual bool handleCommandProgress(const CommandRef&, const ns::Dict*) { return false; }
    virtual void handleCommandEnd(const CommandRef&) {}
    virtual void handleCommandCancelled(const CommandRef&) {}
    virtual void reportProgress(const ns::Dict&, const CommandRef&) {}
};

class Command : public std::enable_shared_from_this<Command> {
public:
    using Handler = std::function<void(const CommandRef&)>;
    using LineHandler = std::function<void(Command&, MemBuf*)>;

    // --- creation and registry (main thread) -------------------------------

    // A new command with a new serial. bufferedIO asks for line-buffered
    // terminal input for the child.
    static CommandRef commandWithPath(const std::string& path, bool bufferedIO = false);
    // A new command that takes over the serial of an ended command (a second
    // tool chained under the same request). Raises std::logic_error when the
    // command holding that serial has not ended.
    static CommandRef commandWithPath(const std::string& path, const CommandRef& assumingIdentityOf);
    static CommandRef commandWithSerial(std::int32_t serial);
    static std::vector<CommandRef> commandsWithDelegate(const ControllerCommander* delegate);
    // results, with "$uid$" copied from params when params hold one.
    static ns::Dict proxyArgsWithParameters(const ns::Dict& params, const ns::Dict& results);
    // Drops every registry entry (the daemon's shutdown). Commands that no
    // one else holds go away, and their tools are stopped and reaped.
    static void forgetAll();

    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // --- running a tool ------------------------------------------------------

    // Asynchronous start. Each argument is a string or an array of strings;
    // empty strings are never passed; anything else is skipped with a trace.
    // False, with the serial -1 and the command out of the registry, when the
    // tool could not be started.
    bool start_with_args(const std::vector<ns::Value>& args);
    bool launchWithArgs(const std::vector<std::string>& args);
    // Synchronous run to the end on the calling thread; the tool's output, or
    // empty data when it could not run.
    ns::Data run_with_args(const std::vector<ns::Value>& args);
    ns::Data runWithInput(const std::optional<std::string>& input, const std::vector<ns::Value>& args);
    // Writes the text to the tool's standard input in one write.
    bool write_string(const std::string& text);

    // --- reading output (main thread; each takes the Cmd's lock) -------------

    // The next complete line, or nothing when no complete line is left. A
    // line that is not valid UTF-8 (or holds a NUL byte) is consumed and
    // skipped (traced), so that nothing answers "no more lines" while lines
    // are waiting.
    std::optional<std::string> get_line();
    // The next complete line copied into buffer (cut to size - 1 bytes and
    // terminated); its length, 0 when no line is present.
    int get_cline(char* buffer, int size);
    // The next complete property-list document, parsed; a null value when
    // none is complete yet. A document that has begun but not ended stays
    // for a later call; one that does not parse is consumed and answers
    // null.
    ns::Value getPlist();
    // Every byte of the buffer; the read position moves to the end.
    std::string output();
    // Writes every complete line to the trace log.
    void dumpOutputToLog();

    // --- stopping --------------------------------------------------------------

    void terminate();
    // SIGKILL when params hold "killSafe" true; otherwise SIGINT, and for a
    // command that is terminating already the whole stop of
    // proc_runner_stop (SIGINT, SIGTERM, SIGKILL, each after a bounded
    // wait).
    void kill();
    void terminateWithExtremePrejudice(bool extreme);
    bool terminating();
    bool terminated();

    // --- ending ----------------------------------------------------------------

    void didExit();       // main thread
    void setDidEnd();
    void endVLCommand();  // a worker's end; any thread
    Handler myCancelHandler();
    void hasOutput();

    // --- accessors -------------------------------------------------------------

    std::int32_t serial() const { return serial_; }
    int exitStatus();
    ns::Dict& results() { return results_; }
    bool busy() const { return busy_.load(); }
    void setBusy(bool busy) { busy_.store(busy); }
    unsigned priority();
    void setPriority(unsigned priority);
    // The tool runs for a client (before it starts): its real ids are the
    // client's, its effective ids root's (proc_runner_set_user).
    void runAsUser(uid_t uid, gid_t gid);
    std::string shortName() const;
    std::string path() const;
    ns::Dict proxyArgs(const ns::Dict& results) const { return proxyArgsWithParameters(params_, results); }
    ns::Value valueForUndefinedKey(const std::string& key);
    void setValue(const ns::Value& value, const std::string& key);

    std::shared_ptr<ControllerCommander> delegate() const { return delegate_; }
    void setDelegate(std::shared_ptr<ControllerCommander> delegate) { delegate_ = std::move(delegate); }
    const ns::Dict& params() const { return params_; }
    void setParams(const ns::Dict& params) { params_ = params; }
    std::int64_t lastUpdate() const { return lastUpdate_; }
    void setLastUpdate(std::int64_t seconds) { lastUpdate_ = seconds; }
    void setLineHandler(LineHandler handler);
    void setOutputHandler(Handler handler) { outputHandler_ = std::move(handler); }
    void setExitHandler(Handler handler) { exitHandler_ = std::move(handler); }
    void setInteractiveHandler(Handler handler) { interactiveHandler_ = std::move(handler); }
    const Handler& interactiveHandler() const { return interactiveHandler_; }
    void setCancelHandler(Handler handler) { cancelHandler_ = std::move(handler); }
    void setTerminationHandler(std::function<void()> handler) { terminationHandler_ = std::move(handler); }

    std::atomic<bool> do_abort{false};
    std::atomic<bool> wasAborted{false};

    // The child's record (tests and handlers that need the raw channel).
    Cmd* cmd() const { return cmd_; }

private:
    Command(const std::string& path, bool bufferedIO, std::int32_t identity);

    bool buildArguments(const std::vector<ns::Value>& args, const char* what);
    std::string commandLine();
    static void chunkCallback(Cmd* cmd);
    static void exitCallback(Cmd* cmd);
    static void lineTrampoline(Cmd* cmd);

    Cmd* cmd_ = nullptr;
    ns::Dict results_;
    ns::Dict values_;
    std::int32_t serial_ = -1;
    std::int32_t mbidx_ = 0;
    bool cancelled_ = false;
    bool didEnd_ = false;
    std::atomic<bool> busy_{false};
    std::shared_ptr<ControllerCommander> delegate_;
    ns::Dict params_;
    std::int64_t lastUpdate_ = 0;
    LineHandler lineHandler_;
    Handler outputHandler_;
    Handler exitHandler_;
    Handler interactiveHandler_;
    Handler cancelHandler_;
    std::function<void()> terminationHandler_;
    std::shared_ptr<ns::RunLoop> mainLoop_;
};

// For the output handlers of tools that can be aborted: when an abort was
// asked (do_abort), terminates the command, clears the request and answers
// true.
inline bool VLStopOnAbort(const CommandRef& command)
{
    if (!command->do_abort.load()) return false;
    command->terminate();
    command->do_abort = false;
    return true;
}
