// The event loop of a command-line tool, on the main thread: the command
// line as the first event, then standard input cut into lines, one event
// each, while the subclass does not hold input back; terminating signals
// (SIGINT, SIGQUIT, SIGTERM) and the end of input ask it to terminate;
// wake-ups posted from other threads reach it on the main thread. The loop
// ends when the subclass says that it has terminated.
//
//   class my_tool : public NFToolApplication { ... };
//   int main(int argc, char** argv) { my_tool tool; return tool.run(argc, argv); }
#pragma once

#include "vldefrag/NFKit/input_cutter.h"

#include <optional>
#include <string>

namespace vldefrag {

class NFToolApplication {
public:
    NFToolApplication() = default;
    virtual ~NFToolApplication() = default;
    NFToolApplication(const NFToolApplication&) = delete;
    NFToolApplication& operator=(const NFToolApplication&) = delete;

    // Runs the loop until the tool has terminated; the exit status, 0.
    int run(int argc, char** argv);

protected:
    // The command line, before any other event.
    virtual void argumentsEvent(int argc, char** argv) = 0;
    // One input line, without its line feed (a carriage return stays).
    virtual void stringEvent(const std::string& line) = 0;
    // On the main thread, after postWakeUp from any thread.
    virtual void wakeUpEvent() {}
    // Whether input waits (no line is cut or read meanwhile).
    virtual bool inputHeldBack() const = 0;
    // Asked by a terminating signal and by the end of input; the loop ends
    // once terminated() has been called.
    virtual void terminate() = 0;

    void terminated() { terminated_ = true; }
    // Wakes the loop; safe on any thread.
    void postWakeUp();

private:
    std::optional<std::string> cutLine();

    bool terminated_ = false;
    input_cutter input_;
    bool input_ended_ = false;
    int wake_pipe_[2] = {-1, -1};
};

} // namespace vldefrag
