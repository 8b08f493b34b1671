// VLShredTask: Secure Erase. velmorad's "startShred:" runs vlse on a whole
// device, on the free space of a mounted volume, or on files and folders.
//
//   auto erase = VLShredTask::taskWithMedia(disk);   // null: read-only or sparse image
//   erase->setStrength(7);                            // the seven-pass scheme
//   controller->addTaskAndRunNext(erase);
//
// Strength ("numpasses"): 0 one pass of zeros; 1 to 34 that many passes
// (7 the seven-pass scheme); 35 the thirty-five-pass scheme; 99 the user
// pattern (set with setUserPattern, which forces 99); anything else one pass.
// A mounted volume is never erased whole: its task erases its free space.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tasks/task.h"

inline constexpr char VLSecureEraseToolID[] = "22EEF053-56E8-4474-B039-7FED60E0D95B";

class VLShredTask : public VLTask {
public:
    // A task for a writable media that is not on a sparse image; null otherwise.
    static std::shared_ptr<VLShredTask> taskWithMedia(std::shared_ptr<KTMedia> media);
    // A task for the files and folders; null for none.
    static std::shared_ptr<VLShredTask> taskWithPaths(std::vector<std::string> paths);
    static std::string toolName();
    // The agent's form: the erase asks for low-priority I/O, and a task for
    // a media exists only for a mounted volume (whose free space it erases)
    // and runs only while that volume is still mounted.
    static std::shared_ptr<VLShredTask> agentTaskWithMedia(std::shared_ptr<KTMedia> media);
    static std::shared_ptr<VLShredTask> agentTaskWithPaths(std::vector<std::string> paths);
    bool lowPriority() const { return lowPriority_; }
    bool canRun() const override;

    std::string className() const override { return "VLShredTask"; }
    std::string name() const override { return toolName(); }
    std::string toolID() const override { return VLSecureEraseToolID; }
    bool start() override;
    void progressReport(const ns::Dict& report) override;
    void endAsyncCommand(const ns::Dict& result) override;
    // While running: "<file>: <progress>" when a file is being erased, else
    // the progress; "Initializing" before the first report. Empty otherwise.
    std::string progressDescription() const override;

    std::int32_t strength() const { return strength_; }
    void setStrength(std::int32_t strength) { strength_ = strength; }
    std::uint64_t userPattern() const { return userPattern_; }
    void setUserPattern(std::uint64_t pattern) { userPattern_ = pattern; }

protected:
    friend class VLTask;
    explicit VLShredTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    explicit VLShredTask(std::vector<std::string> paths) : VLTask(std::move(paths)) {}
    void commonInit() override;

private:
    std::int32_t strength_ = 3;
    std::uint64_t userPattern_ = 0;
    void makeAgentTask();
    bool lowPriority_ = false;
    std::string currentItem_;
    std::string progressMessage_;
};
