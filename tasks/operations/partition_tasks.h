// The partition editor's steps, each a support task on the disk's task
// controller that sends one velmorad command: create, delete and change a
// partition entry (synchronous requests sent off the main thread), move a
// partition's blocks, write the map anew, resize an HFS+ volume. Blocks are
// 512-byte units.
//
// Every change of the map names the digest of the map it was made for, as
// the Load Partition Info task handed it over: velmorad compares it under
// its exclusive open of the disk and writes nothing over a map another
// program changed meanwhile (the task then fails with code 6).
//
//   auto create = VLCreatePartitionTask::taskWithMedia(disk, "DATA", "MSDOS", 12288, 4096, 0, digest);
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
// The digest is velmorad's fingerprint of the map the rows come from (empty
// when it gave none): the changes below name it. std::invalid_argument
// "nil @ 259!" for no completion.
using VLPartitionInfoCompletion = std::function<void(std::int32_t scheme, const ns::Array& table,
                                                     const std::string& digest, std::optional<ns::Error>& error)>;
std::shared_ptr<VLBlockTask> VLLoadPartitionInfoTask(const std::shared_ptr<KTMedia>& media,
                                                     VLPartitionInfoCompletion completion);

// What the edits share: support tasks that cannot be suspended and end
// themselves; create, delete and move run only on a disk with nothing mounted.
class VLPartitionEditTask : public VLTask {
public:
    bool canRun() const override;
    void endAsyncCommand(const ns::Dict& result) override;
    // The digest of the map the edit was made for (getPartitionTable:'s
    // "digest"); empty sends none. Create, delete and change need one; a
    // move and a reset send it when set.
    const std::string& mapDigest() const { return mapDigest_; }
    void setMapDigest(std::string digest) { mapDigest_ = std::move(digest); }

protected:
    explicit VLPartitionEditTask(std::shared_ptr<KTMedia> media, bool needsUnmounted)
        : VLTask(std::move(media)), needsUnmounted_(needsUnmounted)
    {
    }
    void commonInit() override;

    // request with "digest" added when there is one.
    ns::Dict withDigest(ns::Dict request) const;

private:
    bool needsUnmounted_;
    std::string mapDigest_;
};

class VLCreatePartitionTask : public VLPartitionEditTask {
public:
    // Null for no blocks or no type.
    static std::shared_ptr<VLCreatePartitionTask> taskWithMedia(std::shared_ptr<KTMedia> disk, const std::string& name,
                                                                const std::string& type, std::int64_t startBlock,
                                                                std::int64_t blockCount, std::uint32_t flags,
                                                                std::string digest = {});
    // Makes the entry again with the identity of a listed row: its "guid",
    // "gpt_name" and "attributes" (GPT), those that the row has.
    void setEntryIdentity(const ns::Dict& row);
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
    ns::Dict identity_;
};

class VLDeletePartitionTask : public VLPartitionEditTask {
public:
    // Null for an index outside 0 to 127.
    static std::shared_ptr<VLDeletePartitionTask> taskWithMedia(std::shared_ptr<KTMedia> disk, std::int32_t index,
                                                                std::string digest = {});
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

// One entry rewritten in place ("partitionChange:"): its new start and
// size, and its type when given; the unique GUID, the name and the
// attribute bits stay unless set. A move, hide, reveal or resize changes an
// entry this way, so that no partition is ever without its entry.
class VLChangePartitionTask : public VLPartitionEditTask {
public:
    // Null for an index outside 1 to 127 or a start or size that is not positive.
    static std::shared_ptr<VLChangePartitionTask> taskWithMedia(std::shared_ptr<KTMedia> disk, std::int32_t index,
                                                                std::int64_t startBlock, std::int64_t blockCount,
                                                                std::string type, std::string digest);
    std::string className() const override { return "VLChangePartitionTask"; }
    std::string name() const override;
    bool start() override;
    void stop() override {}
    std::string progressDescription() const override;
    // What else the entry takes: a GUID text ("guid"), the GPT name as
    // stored ("gpt_name", data), "attributes", an Apple map "name".
    void setEntryField(const std::string& key, ns::Value value) { extra_.set(key, std::move(value)); }

protected:
    friend class VLTask;
    explicit VLChangePartitionTask(std::shared_ptr<KTMedia> media) : VLPartitionEditTask(std::move(media), false) {}

private:
    std::int32_t index_ = 0;
    std::int64_t startBlock_ = 0, blockCount_ = 0;
    std::string ptype_;
    ns::Dict extra_;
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
