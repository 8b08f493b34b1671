// VLFindAppsUsingPathsTask: the programs that hold paths open, one velmorad
// "startFindApplicationsUsingPath:" per path within one run. velmorad reads
// /proc (open descriptors, memory mappings, working folders, executables);
// for a volume's mount point it names every program that uses anything on
// the volume. Each path's answer arrives as a progress update whose
// information holds "fspath" and "fspaths" (the programs' executables).
//
//   auto find = VLFindAppsUsingPathsTask::taskWithMedia(volume);
//   observe VLTaskProgressUpdate of find: collect info["fspaths"]
//   controller->addTaskAndRunNext(find);
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tasks/task.h"

class VLFindAppsUsingPathsTask : public VLTask {
public:
    static std::shared_ptr<VLFindAppsUsingPathsTask> taskWithPaths(std::vector<std::string> paths);
    // The media's mount point (when mounted), device path and raw device
    // path, in that order.
    static std::shared_ptr<VLFindAppsUsingPathsTask> taskWithMedia(const std::shared_ptr<KTMedia>& media);
    static std::string toolName();

    std::string className() const override { return "VLFindAppsUsingPathsTask"; }
    std::string name() const override { return toolName(); }
    bool start() override;
    void endAsyncCommand(const ns::Dict& result) override;
    void stop() override;

protected:
    friend class VLTask;
    explicit VLFindAppsUsingPathsTask(std::vector<std::string> paths) : VLTask(std::move(paths)) {}
    void commonInit() override;

private:
    std::size_t next_ = 0;
};
