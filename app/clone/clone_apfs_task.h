// VLCloneAPFSTask: the clone of one APFS volume (or container) onto a whole
// drive, made by velmorad with a single "startCloneAPFS:" command:
// {"fspath": the volume's mount point when it is mounted, "dev": the device
// that holds its APFS container, "destdev": the target drive}.
//
// Linux has no APFS driver that writes, so a volume cannot be copied file
// by file onto a new APFS volume here: velmorad copies the whole container
// block for block onto the target drive (vldupe), which carries every
// volume of the container with it.
//
//   auto clone = VLCloneAPFSTask::taskWithMedia(apfsVolume, targetDrive);
//   controller->addTaskAndRunNext(clone);
#pragma once

#include <memory>
#include <string>

#include "tasks/task.h"

class VLCloneAPFSTask : public VLTask {
public:
    // The clone tool's registry name and icon name.
    static std::string toolName();
    static std::string toolIconName();
    static std::shared_ptr<VLCloneAPFSTask> taskWithMedia(std::shared_ptr<KTMedia> source,
                                                          std::shared_ptr<KTMedia> target);

    std::string className() const override { return "VLCloneAPFSTask"; }
    std::string toolID() const override;
    std::string name() const override { return toolName(); }
    std::string iconName() const override { return toolIconName(); }
    bool start() override;
    void stop() override;
    void progressReport(const ns::Dict& report) override;
    void endAsyncCommand(const ns::Dict& result) override;
    std::string progressDescription() const override;
    std::string statusDescription() const override;

    // Sends the command; true when velmorad accepted it.
    bool startClone();
    // The device that holds the source's APFS container: the source itself
    // when it is the container (or nothing above it is), else its parent.
    std::string containerDeviceName() const;
    const ns::Dict& progressState() const { return progressState_; }
    void setProgressState(ns::Dict state) { progressState_ = std::move(state); }

protected:
    friend class VLTask;
    explicit VLCloneAPFSTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

private:
    std::string targetDisplayName_;
    ns::Dict progressState_;
};
