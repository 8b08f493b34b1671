/*
 * Turns each request of the Repartition page into a task by one common route: a fresh model is
 * filled from the request's context, a fresh operations object is made for its drive, and a small
 * callback picks the builder that returns the task graph. When a builder returns no task, the
 * reason it left in the refusal object is thrown as an error. The tasks are only handed back;
 * queueing them is the caller's part. The default map reader wraps the table-read task in the same
 * spirit and repackages its results for the page's completion.
 */
#include "app/tools/repartition/repartition_operations.h"

#include "app/tools/repartition/partition_editor_operations.h"
#include "tasks/operations/partition_tasks.h"
#include "tasks/task.h"
#include "tasks/task_group.h"

namespace {

// The page's calls answered by the editor's task graphs, each built against
// the map the page read (its digest is what the graphs' guard compares).
class VLPartitionEditorOperationsForPage final : public VLRepartitionOperations {
public:
    std::shared_ptr<VLTask> addTask(const VLRepartitionOperationContext& c, const VLRepartRow& addRow) override
    {
        return built(c, [&](VLPartitionEditorOperations& ops, const VLRepartitionModel& model,
                            VLRepartOperationRefusal& refusal) -> std::shared_ptr<VLTask> {
            return ops.addTaskUsingVolumeInformation(model, addRow, refusal);
        });
    }
    std::shared_ptr<VLTask> removeTask(const VLRepartitionOperationContext& c, const VLRepartRow& row) override
    {
        return built(c, [&](VLPartitionEditorOperations& ops, const VLRepartitionModel& model,
                            VLRepartOperationRefusal& refusal) -> std::shared_ptr<VLTask> {
            return ops.removeTaskUsingVolumeInformation(model, row, refusal);
        });
    }
    std::shared_ptr<VLTask> moveTask(const VLRepartitionOperationContext& c, const VLRepartRow& row,
                                     const VLRepartRow& target) override
    {
        return built(c, [&](VLPartitionEditorOperations& ops, const VLRepartitionModel& model,
                            VLRepartOperationRefusal& refusal) -> std::shared_ptr<VLTask> {
            return ops.moveTaskUsingVolumeInformation(model, row, target, refusal);
        });
    }
    std::shared_ptr<VLTask> resizeTask(const VLRepartitionOperationContext& c, const VLRepartRow& row,
                                       std::uint64_t newSize) override
    {
        return built(c, [&](VLPartitionEditorOperations& ops, const VLRepartitionModel& model,
                            VLRepartOperationRefusal& refusal) -> std::shared_ptr<VLTask> {
            return ops.resizeTaskUsingVolumeInformation(model, row, newSize, refusal);
        });
    }
    std::shared_ptr<VLTask> hideTask(const VLRepartitionOperationContext& c, const VLRepartRow& row) override
    {
        return hideReveal(c, row, true);
    }
    std::shared_ptr<VLTask> revealTask(const VLRepartitionOperationContext& c, const VLRepartRow& row) override
    {
        return hideReveal(c, row, false);
    }
    std::shared_ptr<VLTask> renameTask(const VLRepartitionOperationContext& c, const VLRepartRow& row,
                                       const std::string& newName) override
    {
        // The common route still fills a model, but a rename needs only the row and the name, so
        // the callback leaves it unused.
        return built(c, [&](VLPartitionEditorOperations& ops, const VLRepartitionModel&,
                            VLRepartOperationRefusal& refusal) { return ops.renameTask(row, newName, refusal); });
    }
    std::shared_ptr<VLTask> resetTask(const VLRepartitionOperationContext& c) override
    {
        return built(c, [&](VLPartitionEditorOperations& ops, const VLRepartitionModel&,
                            VLRepartOperationRefusal& refusal) -> std::shared_ptr<VLTask> {
            return ops.rebuildTask(refusal);
        });
    }

private:
    using Build = std::function<std::shared_ptr<VLTask>(VLPartitionEditorOperations&, const VLRepartitionModel&,
                                                         VLRepartOperationRefusal&)>;
    // The callback runs before this returns, which is why the callers' lambdas may capture their
    // row and name arguments by reference. The model, the operations object and the refusal are
    // locals that end with the call, so a task must not keep references to them.
    static std::shared_ptr<VLTask> built(const VLRepartitionOperationContext& c, const Build& build)
    {
        VLRepartitionModel model(c.disk);
        // A type of 0 means the context does not state one; the model then falls back to what the
        // drive itself reports.
        if (c.partitionTableType > 0) model.setPartitionTableType(c.partitionTableType);
        model.setVolumeList(c.volumeList);
        // This is the digest of the map read, not the context's generationID. Without a digest the
        // model holds no cached identifier.
        model.setPrivateCachedMediaGenerationID(c.mapDigest);
        VLPartitionEditorOperations operations(c.disk);
        VLRepartOperationRefusal refusal;
        auto task = build(operations, model, refusal);
        // A null task is the sole sign of refusal tested here; whatever a builder writes to the
        // refusal beside a task is dropped.
        if (!task) throw VLRepartitionOperationError(refusal.title, refusal.message);
        return task;
    }
    std::shared_ptr<VLTask> hideReveal(const VLRepartitionOperationContext& c, const VLRepartRow& row, bool hide)
    {
        return built(c, [&](VLPartitionEditorOperations& ops, const VLRepartitionModel& model,
                            VLRepartOperationRefusal& refusal) -> std::shared_ptr<VLTask> {
            return ops.hideRevealTask(hide, model, row, refusal);
        });
    }
};

} // namespace

std::shared_ptr<VLRepartitionOperations> VLRepartitionEditorOperations()
{
    // The object has no fields and builds its model anew for each call, so one instance can serve
    // several drives.
    return std::make_shared<VLPartitionEditorOperationsForPage>();
}

VLRepartitionMapLoader VLRepartitionDefaultMapLoader()
{
    return [](const std::shared_ptr<KTMedia>& disk, VLRepartitionMapCompletion completion) -> std::shared_ptr<VLTask> {
        // The completion is moved into the inner callback so that it lives as long as the task
        // does, past the return of this loader.
        return VLLoadPartitionInfoTask(
            disk, [completion = std::move(completion)](std::int32_t scheme, const ns::Array& table,
                                                       const std::string& digest, std::optional<ns::Error>&) {
                // A missing digest arrives as an empty string and is turned into nullopt, so that
                // it is not taken for a real identifier later.
                completion(VLRepartitionLoadedMap{scheme, table,
                                                  digest.empty() ? std::nullopt : std::optional<std::string>(digest)});
            });
    };
}
