// A task of the agent's tests: a class name, a name for the user and a tool
// of its own, on a media made from fields; its made-up problem (when it has
// one) is a level and a marker chosen by the test.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "media/tests/media_test_support.h"
#include "tasks/task.h"

namespace agent_test {

class MessageTask : public VLTask {
public:
    std::string className() const override { return className_; }
    std::string classTitle() const override { return classTitle_; }
    std::string toolID() const override { return toolID_; }
    bool supportsMockError() const override { return mockLevel_.has_value(); }
    void mockError() override
    {
        if (mockLevel_) postMessage("A made-up problem.", *mockLevel_, ns::Dict{{"VLTaskMessageSynthesized", "mockTest"}});
    }

    std::string className_ = "VLAgentScanTask";
    std::string classTitle_ = "Physical Check";
    std::string toolID_ = "09CF171A-391F-4DDD-BAA5-1E35737A3D1E";
    std::optional<int> mockLevel_;

protected:
    friend class VLTask;
    MessageTask() = default;
    explicit MessageTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
};

// A drive with a file system (one the user can reach), or one that cannot
// be mounted.
inline std::shared_ptr<KTMedia> drive(const std::string& name, bool withFileSystem = true)
{
    return media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
        f.e_fsType = kKTMediaFSTypeHFSPlus;
        if (!withFileSystem) f.set(KTMediaFlag::notMountable, true);
    });
}

} // namespace agent_test
