// The defragmenter's program: its command line, the conversation on
// standard input and output, and its end.
//
//   vldefrag [-h] [-i SECONDS] [-q] [-s STRINGS] [-L] [--safe-boot] DEVICE
//
// It opens the device, writes "READY", then takes one command per line
// (SCAN, MAP, FRAGINFO, BITMAP, DEFRAG, COMPACT, QUIT, in any letter case)
// until QUIT, the end of its input or SIGINT, SIGQUIT or SIGTERM. A command
// holds the next line back until its task has ended. Errors are ERROR lines
// on standard output; the exit status is always 0.
//
//   int main(int argc, char** argv) { return vldefrag::VLDefragToolApplication().run(argc, argv); }
#pragma once

#include "vldefrag/NFKit/nf_tool_application.h"
#include "vldefrag/NFKit/nf_tool_task.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vldefrag {

class HFSPlusVolume;
class VLDefragTask;

class VLDefragToolApplication : public NFToolApplication {
public:
    VLDefragToolApplication();
    ~VLDefragToolApplication() override;

protected:
    // The options, then the device opened; "READY" or the error.
    void argumentsEvent(int argc, char** argv) override;
    // One command line: its task started, QUIT, or an ERROR line.
    void stringEvent(const std::string& line) override;
    // Ended tasks are joined and let go.
    void wakeUpEvent() override;
    bool inputHeldBack() const override { return holding_ != nullptr || terminate_pending_; }
    // Aborts the running tasks (the first time) and ends the program once
    // none is left, closing the device.
    void terminate() override;

private:
    // On the task's thread, when its body has returned.
    void toolTaskDidTerminate(NFToolTask* task);

    double interval_ = 1.0;
    std::unique_ptr<HFSPlusVolume> volume_;
    std::vector<std::unique_ptr<VLDefragTask>> tasks_;
    VLDefragTask* holding_ = nullptr;  // the task that holds the next line back
    bool terminate_pending_ = false;
    std::mutex ended_lock_;
    std::vector<NFToolTask*> ended_;
};

} // namespace vldefrag
