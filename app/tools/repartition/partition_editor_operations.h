// The partition editor's operations: each user action (add, remove, move,
// resize, hide, reveal, reset, rename) as a graph of tasks on the drive's
// task controller, built after the user confirmed it.
//
//   VLPartitionEditorOperations operations(disk);
//   operations.add(model, addRow, [](std::optional<ns::Error> error) { ... });
//
// Every graph but reset and rename begins with the guard: the digest of the
// map the page read (the model's privateCachedMediaGenerationID) against the
// one velmorad reads now; a difference fails the operation with code 6 and
// writes nothing. Every map change names that digest too, and velmorad's
// compare under its exclusive open of the disk is the one that decides.
//
// No partition is ever left without its entry: a move, hide, reveal and
// resize rewrite the entry in place ("partitionChange:"), keeping its unique
// GUID, name and attribute bits. A shrink never cuts the partition below its
// file system: the target is whole 4 KiB units and never below the volume's
// last used block, and the file system is resized to exactly the
// partition's new size before the entry is cut.
//
// An operation that cannot be built (no room for the volume, no HFS+ volume
// to reveal, a map that is neither GPT nor an Apple map for reset, a resize
// the volume refuses) calls its completion at once with the reason, and
// queues nothing. A step that fails after an earlier one changed the drive
// (the new volume's format, a grown volume's resize, a shrunk volume's
// entry change) fails the operation with its reason and says what that
// earlier change left on the drive. A rename the volume's tools refuse
// fails too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/tools/repartition/repartition_model.h"
#include "platform/foundation/error.h"

class KTMedia;
class KTMediaProvider;
class VLTask;
class VLTaskAlliance;
class VLTaskGroup;

// The text of the drive-changed failure, for an operation's name.
std::string VLRepartDriveChangedText(const std::string& operationName);
inline constexpr std::int64_t VLRepartDriveChangedCode = 6;
inline constexpr std::int64_t VLRepartVolumeDamagedCode = 22;
inline constexpr std::int64_t VLRepartCompactionFailedCode = 28;
inline constexpr char VLRepartCompactionFailedText[] =
    "The volume could not be resized; free space compaction was unable to reserve the necessary space. Please try "
    "again with a larger volume size.";
inline constexpr char VLRepartUnknownFileSystemText[] =
    "The volume's file system is not known yet, so it cannot be renamed. Mount the volume once and try again.";
inline constexpr char VLRepartNewPartitionNotFoundText[] = "The new partition could not be found.";
inline constexpr char VLRepartNewPartitionNotRecognizedText[] = "The new partition was not recognized by the system.";
// What a failure late in an operation left on the drive: the failing
// step's reason follows the first sentence, what stays the second. An add
// whose new volume could not be formatted; a grow whose partition was
// enlarged while its volume could not follow; a shrink whose volume was
// made smaller while its partition could not follow.
inline constexpr char VLRepartNewVolumeNotFormattedText[] =
    "The new partition was created, but its volume could not be formatted";
inline constexpr char VLRepartNewVolumeNotFormattedRemains[] =
    "The partition stays on the drive without a file system.";
inline constexpr char VLRepartGrownVolumeNotResizedText[] =
    "The partition was enlarged, but its volume could not be resized";
inline constexpr char VLRepartGrownVolumeNotResizedRemains[] =
    "The volume keeps its former size inside the larger partition.";
inline constexpr char VLRepartShrunkPartitionNotChangedText[] =
    "The volume was made smaller, but its partition could not be changed";
inline constexpr char VLRepartShrunkPartitionNotChangedRemains[] =
    "The partition keeps its former size around the smaller volume.";

// Why an operation was not built: the alert's title and text.
struct VLRepartOperationRefusal {
    std::string title;
    std::string message;
};

class VLPartitionEditorOperations {
public:
    // error: none when the operation succeeded.
    using Completion = std::function<void(std::optional<ns::Error> error)>;

    // disk: the whole drive. provider: where the new partition's media is
    // looked up (null: the process's media controller).
    explicit VLPartitionEditorOperations(std::shared_ptr<KTMedia> disk,
                                         std::shared_ptr<const KTMediaProvider> provider = {});

    // How long the find-new-volume step waits for the system to announce a
    // new partition's media.
    void setNewVolumeTimeout(double seconds) { newVolumeTimeout_ = seconds; }

    // --- entry points: build, queue on the drive's task controller with a
    // remount of the drive after it, and call completion (on the main
    // thread) once the operation has ended.
    // addRow: the model's makeAddInfoWithVolumeInformation, or nullopt when
    // it placed nothing (reported as no room).
    void add(const VLRepartitionModel& model, const std::optional<VLRepartRow>& addRow, Completion completion);
    void remove(const VLRepartitionModel& model, const VLRepartRow& row, Completion completion);
    // target: the model's makeMoveInfoWithMoveSet for the row.
    void move(const VLRepartitionModel& model, const VLRepartRow& row, const VLRepartRow& target,
              Completion completion);
    // newSize: the confirmed size in bytes.
    void resize(const VLRepartitionModel& model, const VLRepartRow& row, std::uint64_t newSize,
                Completion completion);
    void hide(const VLRepartitionModel& model, const VLRepartRow& row, Completion completion);
    void reveal(const VLRepartitionModel& model, const VLRepartRow& row, Completion completion);
    void rename(const VLRepartRow& row, const std::string& name, Completion completion);
    void reset(Completion completion);

    // --- the graphs, built and not queued; nullptr with refusal set when
    // the operation cannot be built.
    std::shared_ptr<VLTaskAlliance> addTaskUsingVolumeInformation(const VLRepartitionModel& model,
                                                                  const std::optional<VLRepartRow>& addRow,
                                                                  VLRepartOperationRefusal& refusal) const;
    std::shared_ptr<VLTaskAlliance> removeTaskUsingVolumeInformation(const VLRepartitionModel& model,
                                                                     const VLRepartRow& row,
                                                                     VLRepartOperationRefusal& refusal) const;
    std::shared_ptr<VLTaskAlliance> moveTaskUsingVolumeInformation(const VLRepartitionModel& model,
                                                                   const VLRepartRow& row, const VLRepartRow& target,
                                                                   VLRepartOperationRefusal& refusal) const;
    std::shared_ptr<VLTaskAlliance> resizeTaskUsingVolumeInformation(const VLRepartitionModel& model,
                                                                     const VLRepartRow& row, std::uint64_t newSize,
                                                                     VLRepartOperationRefusal& refusal) const;
    std::shared_ptr<VLTaskAlliance> hideRevealTask(bool hide, const VLRepartitionModel& model,
                                                   const VLRepartRow& row, VLRepartOperationRefusal& refusal) const;
    std::shared_ptr<VLTaskGroup> rebuildTask(VLRepartOperationRefusal& refusal) const;
    std::shared_ptr<VLTask> renameTask(const VLRepartRow& row, const std::string& name,
                                       VLRepartOperationRefusal& refusal) const;

    // The guard for the map the page read (digest; nullopt: none, the guard
    // passes and a warning is logged): velmorad's digest now, read off the
    // main thread, must equal it.
    std::shared_ptr<VLTask> abortOperationIfMediaChangedTask(const std::optional<std::string>& digest,
                                                             const std::string& operationName) const;

    // Queues operation with the remount after it and calls completion with
    // its error once it has ended.
    void runTask(const std::shared_ptr<VLTask>& operation, Completion completion) const;

private:
    std::shared_ptr<VLTaskAlliance> makeOperation(const std::string& name, const VLRepartitionModel& model) const;
    // A step that reads the map and finds the one row starting at startBlock;
    // then appends to operation the task then(media) makes for its media,
    // whose failure the operation reports as failedText and remainsText say
    // (the earlier steps' change stays on the drive).
    std::shared_ptr<VLTask> findNewVolumeTask(
        std::int64_t startBlock, const std::weak_ptr<VLTaskGroup>& operation,
        std::function<std::shared_ptr<VLTask>(const std::shared_ptr<KTMedia>&)> then, const char* failedText,
        const char* remainsText) const;

    std::shared_ptr<KTMedia> disk_;
    std::shared_ptr<const KTMediaProvider> provider_;
    double newVolumeTimeout_ = 10.0;
};
