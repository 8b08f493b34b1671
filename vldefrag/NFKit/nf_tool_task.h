// A task of the tool: a body that runs on a thread of its own, with its
// name (the debug log's lines of that thread begin with it), its arguments
// and an abort flag that the body polls.
//
//   task->start([](NFToolTask* ended) { hand_over(ended); });
//   task->abort();   // from any thread; the body stops at its next poll
//   task->join();
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vldefrag {

class NFToolTask {
public:
    NFToolTask(std::string name, std::vector<std::string> arguments)
        : name_(std::move(name)), arguments_(std::move(arguments))
    {
    }
    virtual ~NFToolTask();
    NFToolTask(const NFToolTask&) = delete;
    NFToolTask& operator=(const NFToolTask&) = delete;

    const std::string& name() const { return name_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    // Runs the body on a new thread; `ended` is called on that thread when
    // the body has returned.
    void start(std::function<void(NFToolTask*)> ended);
    void abort() { aborted_ = true; }
    bool aborted() const { return aborted_; }
    // Waits for the thread (nothing when it was never started or has been
    // joined).
    void join();

    // The body, on the task's thread (public for tests that run it on
    // their own thread).
    virtual void run() = 0;

protected:
    std::string name_;
    std::vector<std::string> arguments_;
    std::atomic<bool> aborted_{false};

private:
    std::thread thread_;
};

} // namespace vldefrag
