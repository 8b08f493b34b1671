// What the Repartition page asks of the partition editor's operations: one
// call per action, each answering the task (a graph of steps) that carries
// it out on the drive. The page confirms first, queues the task on the
// drive's task controller, follows it with its progress view and reads the
// map again when it has terminated; the operations need not reload.
//
//   class MyOperations : public VLRepartitionOperations { ... };
//   page->setOperations(std::make_shared<MyOperations>());
//
// VLRepartitionEditorOperations() answers them with the editor's task
// graphs; the page's tests use operations of their own.
//
// A call that cannot build its task throws VLRepartitionOperationError (or
// any std::exception): the page shows its reason in an alert and queues
// nothing. A null answer is reported the same way with a general reason.
//
// The page's other link to the drive is its map reader
// (VLRepartitionMapLoader): a task that reads the partition map and hands
// the scheme, velmorad's rows and, when velmorad gives one, the digest of
// the map's bytes to a completion (on any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tools/repartition/repartition_model.h"

class KTMedia;
class VLTask;

// What every operation is built against: the drive, its map as the page
// last read it and the identifier of that reading (the map digest when
// velmorad gave one, else the identifier made from the rows), which a
// write compares before it changes anything.
struct VLRepartitionOperationContext {
    std::shared_ptr<KTMedia> disk;
    int partitionTableType = 0; // 1 Apple partition map, 2 GUID, 3 MBR
    std::vector<VLRepartRow> volumeList;
    std::optional<std::string> mapDigest;    // velmorad's digest of the map read
    std::optional<std::string> generationID; // what the page compares
};

class VLRepartitionOperationError : public std::runtime_error {
public:
    VLRepartitionOperationError(std::string title, const std::string& message)
        : std::runtime_error(message), title_(std::move(title))
    {
    }
    // The alert's title (empty: the page's general one).
    const std::string& title() const { return title_; }

private:
    std::string title_;
};

class VLRepartitionOperations {
public:
    virtual ~VLRepartitionOperations() = default;
    // A new partition as the add row gives it ("name", "type", "start",
    // "size" in blocks; the new volume's name is "name").
    virtual std::shared_ptr<VLTask> addTask(const VLRepartitionOperationContext& context, const VLRepartRow& addRow) = 0;
    virtual std::shared_ptr<VLTask> removeTask(const VLRepartitionOperationContext& context, const VLRepartRow& row) = 0;
    // row moved so that it starts at target's "start" (same size).
    virtual std::shared_ptr<VLTask> moveTask(const VLRepartitionOperationContext& context, const VLRepartRow& row,
                                             const VLRepartRow& target) = 0;
    // An HFS+ volume and its partition made newSize bytes long.
    virtual std::shared_ptr<VLTask> resizeTask(const VLRepartitionOperationContext& context, const VLRepartRow& row,
                                               std::uint64_t newSize) = 0;
    virtual std::shared_ptr<VLTask> hideTask(const VLRepartitionOperationContext& context, const VLRepartRow& row) = 0;
    virtual std::shared_ptr<VLTask> revealTask(const VLRepartitionOperationContext& context, const VLRepartRow& row) = 0;
    // The row's volume renamed; the name already passed the rename pane's
    // rules for the volume's file system.
    virtual std::shared_ptr<VLTask> renameTask(const VLRepartitionOperationContext& context, const VLRepartRow& row,
                                               const std::string& newName) = 0;
    // The drive's map written anew from its partitions.
    virtual std::shared_ptr<VLTask> resetTask(const VLRepartitionOperationContext& context) = 0;
};

// A read of the map.
struct VLRepartitionLoadedMap {
    std::int32_t scheme = 0;
    ns::Array table;
    std::optional<std::string> digest;
};
using VLRepartitionMapCompletion = std::function<void(const VLRepartitionLoadedMap& map)>;
// The task that reads disk's map and calls completion with it when it
// could (any thread); a failed read fails the task with the reason.
using VLRepartitionMapLoader =
    std::function<std::shared_ptr<VLTask>(const std::shared_ptr<KTMedia>& disk, VLRepartitionMapCompletion completion)>;
// The loader through velmorad's table read (VLLoadPartitionInfoTask), with
// its digest of the map.
VLRepartitionMapLoader VLRepartitionDefaultMapLoader();

// The editor's task graphs (VLPartitionEditorOperations) behind these
// calls: each built against the context's map digest, a refusal thrown as
// VLRepartitionOperationError with its title and reason.
std::shared_ptr<VLRepartitionOperations> VLRepartitionEditorOperations();
