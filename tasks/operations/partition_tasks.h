// The partition editor's steps, each a support task on the disk's task
// controller that sends one velmorad command: create and delete a partition
// (synchronous requests sent off the main thread), move one, write the map
// anew, resize an HFS+ volume. Blocks are 512-byte units.
//
//   auto create = VLCreatePartitionTask::taskWithMedia(disk, "DATA", "MSDOS", 12288, 4096, 0);
//   controller->addTaskAndRunNext(create);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "tasks/task.h"

class VLBlockTask;

inline constexpr char VLRepartitionToolID[] = "DDF0E6EA-F6C7-4FD5-BAD0-239712A64903";

// The reading side of the editor: a support block task "Load Partition
// Info" that reads the disk's partition map through velmorad
// ("getPartitionTable:") off the main thread and hands the scheme and the
// raw rows to completion, on that thread. A map velmorad cannot read fails
// the task with code 22 and velmorad's text, without calling completion;
// an error completion sets fails it with that error's code and text.
// std::invalid_argument "nil @ 259!" for no completion.
using VLPartitionInfoCompletion =
    std::function<void(std::int32_t scheme, const ns::Array& table, std::optional<ns::Error>& error)>;
std::shared_ptr<VLBlockTask> VLLoadPartitionInfoTask(const std::shared_ptr<KTMedia>& media,
                                                     VLPartitionInfoCompletion completion);

// What the edits share: support tasks that cannot be suspended and end
// themselves; create, delete and move run only on a disk with nothing mounted.
class VLPartitionEditTask : public VLTask {
public:
    bool canRun() const override;
    void endAsyncCommand(const ns::Dict& result) override;

protected:
    explicit VLPartitionEditTask(std::shared_ptr<KTMedia> media, bool needsUnmounted)
        : VLTask(std::move(media)), needsUnmounted_(needsUnmounted)
    {
    }
    void commonInit() override;

private:
    bool needsUnmounted_;
};

class VLCreatePartitionTask : public VLPartitionEditTask {
public:
    // Null for no blocks or no type.
    static std::shared_ptr<VLCreatePartitionTask> taskWithMedia(std::shared_ptr<KTMedia> disk, const std::string& name,
                                                                const std::string& type, std::int64_t startBlock,
                                                                std::int64_t blockCount, std::uint32_t flags);
    std::string className() const override { return "VLCreatePartitionTask"; }
    std::string name() const override;
    bool start() override;
    void stop() override {} // the edit runs to its end
    std::string progressDescription() const override;

protected:
    friend class VLTask;
    explicit VLCreatePartitionTask(std::shared_ptr<KTMedia> media) : VLPartitionEditTask(std::move(media), true) {}

private:
    std::string pname_, ptype_;
    std::int64_t startBlock_ = 0, blockCount_ = 0;
    std::uint32_t pflags_ = 0;
};

class VLDeletePartitionTask : public VLPartitionEditTask {
public:
    // Null for an index outside 0 to 127.
    static std::shared_ptr<VLDeletePartitionTask> taskWithMedia(std::shared_ptr<KTMedia> disk, std::int32_t index);
    std::string className() const override { return "VLDeletePartitionTask"; }
    std::string name() const override;
    bool start() override;
    void stop() override {}
    std::string progressDescription() const override;

protected:
    friend class VLTask;
    explicit VLDeletePartitionTask(std::shared_ptr<KTMedia> media) : VLPartitionEditTask(std::move(media), true) {}

private:
    std::int32_t index_ = 0;
};

class VLMovePartitionTask : public VLPartitionEditTask {
public:
    static std::shared_ptr<VLMovePartitionTask> taskWithMedia(std::shared_ptr<KTMedia> disk, std::int64_t fromBlock,
                                                              std::int64_t toBlock, std::int64_t blockCount);
    std::string className() const override { return "VLMovePartitionTask"; }
    std::string name() const override;
    bool start() override;
    std::string progressDescription() const override;

protected:
    friend class VLTask;
    explicit VLMovePartitionTask(std::shared_ptr<KTMedia> media) : VLPartitionEditTask(std::move(media), true) {}

private:
    std::int64_t from_ = 0, to_ = 0, count_ = 0;
};

class VLResetPartitionMapTask : public VLPartitionEditTask {
public:
    // Null unless the disk's scheme is 1, 2 or 4.
    static std::shared_ptr<VLResetPartitionMapTask> taskWithMedia(std::shared_ptr<KTMedia> disk);
    // The scheme of source decides; the task works on target.
    static std::shared_ptr<VLResetPartitionMapTask> taskWithMedia(const std::shared_ptr<KTMedia>& source,
                                                                  std::shared_ptr<KTMedia> target);
    std::string className() const override { return "VLResetPartitionMapTask"; }
    std::string name() const override;
    bool start() override;
    std::string statusDescription() const override;
    std::string progressDescription() const override;

protected:
    friend class VLTask;
    explicit VLResetPartitionMapTask(std::shared_ptr<KTMedia> media) : VLPartitionEditTask(std::move(media), false) {}
};

class VLResizeVolumeTask : public VLPartitionEditTask {
public:
    // Null unless the partition holds HFS ("Apple_HFS", "Apple_HFSX").
    static std::shared_ptr<VLResizeVolumeTask> taskWithMedia(std::shared_ptr<KTMedia> volume,
                                                             std::uint64_t newSize = 0);
    // Grow target to fill its partition when it is larger than source.
    static std::shared_ptr<VLResizeVolumeTask> taskWithMedia(const std::shared_ptr<KTMedia>& source,
                                                             std::shared_ptr<KTMedia> target);
    std::string className() const override { return "VLResizeVolumeTask"; }
    std::string name() const override;
    bool start() override;
    std::string progressDescription() const override;
    std::uint64_t newSize() const { return newSize_; }

protected:
    friend class VLTask;
    explicit VLResizeVolumeTask(std::shared_ptr<KTMedia> media) : VLPartitionEditTask(std::move(media), false) {}

private:
    std::uint64_t newSize_ = 0;
};
