// The base of every command task (VLDefragTask).
//
// A task runs its body on a thread of its own and writes its lines on
// standard output: "NAME,START", its records, "NAME,PROGRESS,n" no more
// often than the progress interval, "NAME,ERROR,text" when it failed for
// another reason than being told to stop, and "NAME,DONE" last. Record
// lines are written whole under the output stream's lock, so the lines of
// tasks running at once never cut into each other.
#pragma once

#include "vldefrag/HFSPlus/hfsplus_volume.h"
#include "vldefrag/NFKit/nf_tool_task.h"
#include "vldefrag/defrag_error.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace vldefrag {

// The base of every command task: a tool task on the volume that writes
// its lines as above.
class VLDefragTask : public NFToolTask {
public:
    VLDefragTask(HFSPlusVolume* volume, std::string name, std::vector<std::string> arguments, double interval);
    ~VLDefragTask() override;

protected:
    void reportTaskStart();
    void updateTaskProgress(int value);
    void reportTaskError(const VLDefragError* error);
    void reportTaskDone();
    // A moved piece: in verbose mode the line "NAME,PROGRESS,percent,source,
    // destination,count,allocated" (unflushed), else the percentage when it
    // changed.
    void reportMoved(bool verbose, std::uint64_t done, std::uint64_t total, std::uint32_t source,
                     std::uint32_t destination, std::uint32_t count, std::uint32_t allocated);

    HFSPlusVolume* volume_;

private:
    double interval_;
    std::mutex lock_;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point reported_;
    int progress_ = -1;
    int moved_percentage_ = -1;
    bool running_ = false;
};

// Writes one whole line under the output stream's lock.
void write_line(const std::string& line, bool flush);

} // namespace vldefrag
