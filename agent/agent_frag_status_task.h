// VLAgentFragStatusTask: the agent's weekly look at a volume's
// fragmentation. It asks velmorad for the fragmentation figures of the
// volume ("startBitmapLoad:" with "fragInfo", at low priority, without the
// list of fragmented files) and reports them only when they matter:
//
// - nothing when less than 1 % of the used space is fragmented, or when the
//   fragmented blocks take less than 1 % of the whole volume;
// - otherwise the fragmentation message, at level 3 when the volume is at
//   least half full (and not full) and the used space is at least
//   "fragWarningThreshold" percent fragmented (25 by default), else level 2.
//
//   auto task = VLAgentFragStatusTask::taskWithMedia(volume); // null: the
//   if (task && task->canRun()) task->run();                   // defragment tool cannot serve it
//
// A heavy task: the agent's task controller runs it while the user is away
// and the machine is lightly loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/scheduled_task.h"

class VLAgentFragStatusTask : public VLScheduledTask {
public:
    // A task when the defragment tool may run on the media; null otherwise.
    static std::shared_ptr<VLAgentFragStatusTask> taskWithMedia(std::shared_ptr<KTMedia> media);

    std::string className() const override { return "VLAgentFragStatusTask"; }
    std::string name() const override;
    std::string toolID() const override;
    double runInterval() const override { return 604800; }
    bool start() override;
    // Kills the command: the bitmap load only reads.
    void stop() override { killStop(); }
    void progressReport(const ns::Dict& report) override;
    std::string progressDescription() const override;

    std::string warningMsg(double percentage, double totalLevel) const;
    std::string briefWarningMsg(double percentage, double totalLevel) const;
    bool supportsMockError() const override { return true; }
    void mockError() override;

    // The fields of the main application's fragmentation task; the agent
    // leaves them as they are (no file list, velmorad's own scale).
    bool wantsFileInfo() const { return wantsFileInfo_; }
    void setWantsFileInfo(bool wants) { wantsFileInfo_ = wants; }
    std::int32_t scale() const { return scale_; }
    void setScale(std::int32_t scale) { scale_ = scale; }

protected:
    friend class VLTask;
    explicit VLAgentFragStatusTask(std::shared_ptr<KTMedia> media) : VLScheduledTask(std::move(media)) {}
    void commonInit() override;

private:
    void handleFragInfo(const ns::Dict& report);

    bool wantsFileInfo_ = false;
    std::int32_t scale_ = 0;
};
