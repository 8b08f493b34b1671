// VLThinmoorTask: removes what the user marked in the result lists of the
// large-file and duplicate searches, through velmorad.
//
//   auto task = VLThinmoorTask::taskWithSearchControllers({duplicates});
//   if (task) controller->addTaskAndRunNext(task);     // null: nothing marked
//
// The marked results become one list of paths ("files"), with what the
// search saw of each ("identities": device, inode, size, modification
// time) and, unless the setting "QNDuplicateCreateAliases" is off, a table
// that replaces each removed duplicate by a symbolic link to its master
// ("duplicateAliases") with the master as the search saw it
// ("masterIdentities"). velmorad decides every item again from those: it
// removes nothing that is not the file the user saw, and links a duplicate
// only while its master is unchanged and byte for byte the same.
//
// A master is never sent together with its duplicate. Every item's outcome
// comes back in a report of its own ("removed", "itemError"); a run in
// which some items were refused ends with a warning, one in which all were
// refused with an error, and the end result counts them ("removedCount",
// "failedCount").
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tasks/task.h"

class QNSearchController;
class KTMedia;
namespace ns {
class UserDefaults;
}

inline constexpr char QNDuplicateCreateAliasesKey[] = "QNDuplicateCreateAliases";

class VLThinmoorTask : public VLTask {
public:
    // The marked results of the controllers; null when no path remains.
    // defaults: where "QNDuplicateCreateAliases" is read (null: the
    // program's own; unset counts as YES).
    static std::shared_ptr<VLThinmoorTask> taskWithSearchControllers(
        const std::vector<std::shared_ptr<QNSearchController>>& controllers,
        std::shared_ptr<ns::UserDefaults> defaults = nullptr);
    // A task for the items as they are now (their identities are read
    // here, without following a link); null for an empty list.
    static std::shared_ptr<VLThinmoorTask> taskWithPaths(std::vector<std::string> paths);
    // std::logic_error "not supported".
    static std::shared_ptr<VLThinmoorTask> taskWithMedia(const std::shared_ptr<KTMedia>& media);

    std::string className() const override { return "VLThinmoorTask"; }
    std::string classTitle() const override { return {}; }
    std::string iconName() const override { return {}; }
    std::string progressDescription() const override;

    const std::optional<std::map<std::string, std::string>>& duplicateAliases() const { return aliases_; }
    void setDuplicateAliases(std::optional<std::map<std::string, std::string>> aliases) { aliases_ = std::move(aliases); }
    const std::map<std::string, ns::Dict>& identities() const { return identities_; }
    const std::map<std::string, ns::Dict>& masterIdentities() const { return masterIdentities_; }

    // The request's property list ("files", "duplicateAliases" when there
    // are aliases, "identities", "masterIdentities").
    ns::Dict requestPropertyList() const;

    bool start() override;
    void progressReport(const ns::Dict& report) override;
    void endAsyncCommand(const ns::Dict& result) override;

    // The outcome of each item velmorad reported on: 0 removed (or
    // replaced by its link), else the error number.
    const std::map<std::string, std::int64_t>& itemResults() const { return itemResults_; }

protected:
    friend class VLTask;
    explicit VLThinmoorTask(std::vector<std::string> paths) : VLTask(std::move(paths)) {}
    void commonInit() override;

private:
    std::optional<std::map<std::string, std::string>> aliases_;
    std::map<std::string, ns::Dict> identities_;
    std::map<std::string, ns::Dict> masterIdentities_;
    std::map<std::string, std::int64_t> itemResults_;
};
