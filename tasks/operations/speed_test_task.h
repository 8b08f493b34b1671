// VLSpeedTestTask: measures a drive's sequential read speed, and the write
// speed too on a writable mounted volume (velmorad's "startSpeedTest:").
// Each sample report replaces the previous one, so sampleResult() holds the
// statistics so far; the last sample of a completed test is kept per media
// as the task-persistent value "SpeedLastResults".
//
//   auto speed = VLSpeedTestTask::taskWithMedia(media);
//   controller->addTaskAndRunNext(speed);
//   ...
//   speed->readResults().median();   // bytes per second
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tasks/task.h"

inline constexpr char VLSpeedToolID[] = "7A8DD5B3-ADC0-40FA-B3B9-7933E9A565A4";

// The statistics of one direction of a sample, in bytes per second; a
// missing key reads as 0.
class VLSpeedTestResults {
public:
    static VLSpeedTestResults readResults(const ns::Dict& sample) { return VLSpeedTestResults(sample, "r"); }
    static VLSpeedTestResults writeResults(const ns::Dict& sample) { return VLSpeedTestResults(sample, "w"); }
    std::uint64_t raw() const { return raw_; }
    std::uint64_t median() const { return median_; }
    std::uint64_t mean() const { return mean_; }
    std::uint64_t standardDeviation() const { return standardDeviation_; }
    std::uint64_t min() const { return min_; }
    std::uint64_t max() const { return max_; }

private:
    VLSpeedTestResults(const ns::Dict& sample, const std::string& prefix);
    std::uint64_t raw_, median_, mean_, standardDeviation_, min_, max_;
};

class VLSpeedTestTask : public VLTask {
public:
    static std::shared_ptr<VLSpeedTestTask> taskWithMedia(std::shared_ptr<KTMedia> media);
    static std::string toolName();

    std::string className() const override { return "VLSpeedTestTask"; }
    std::string name() const override { return toolName(); }
    std::string toolID() const override { return VLSpeedToolID; }
    bool start() override;
    void progressReport(const ns::Dict& report) override;
    void endAsyncCommand(const ns::Dict& result) override;
    std::string progressDescription() const override;

    const ns::Dict& sampleResult() const { return sample_; }
    std::uint64_t numberOfSamples() const { return samples_; }
    VLSpeedTestResults readResults() const { return VLSpeedTestResults::readResults(sample_); }
    VLSpeedTestResults writeResults() const { return VLSpeedTestResults::writeResults(sample_); }
    // Over the stored "SpeedLastResults"; nullopt when none is stored.
    std::optional<VLSpeedTestResults> previousReadResults();
    std::optional<VLSpeedTestResults> previousWriteResults();

protected:
    friend class VLTask;
    explicit VLSpeedTestTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

private:
    ns::Dict sample_;
    std::uint64_t samples_ = 0;
};
