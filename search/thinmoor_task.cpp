/*
 * Turns a list of paths, or the marked results of search controllers, into a removal request,
 * sends it to the daemon and sums up how the run went. The factories fill the identities and links
 * once; start() packs them into a binary property list and hands it to the daemon channel.
 * Outcomes come back one file at a time through progressReport() and gather in itemResults_, which
 * endAsyncCommand() counts to choose between success, a warning and an error. start() empties that
 * map first, so a second run doesn't count the outcomes of the one before.
 */
#include "search/thinmoor_task.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "search/search_controller.h"
#include "tasks/task_text.h"

namespace {

// Uses lstat, so a symbolic link is described itself and not its target. When the item can't be
// read, found is false and the dictionary is empty.
ns::Dict identityOfPath(const std::string& path, bool& found)
{
    struct stat st {};
    found = ::lstat(path.c_str(), &st) == 0;
    if (!found) return {};
    return ns::Dict{{"device", ns::Value(static_cast<std::uint64_t>(st.st_dev))},
                    {"inode", ns::Value(static_cast<std::uint64_t>(st.st_ino))},
                    {"size", ns::Value(static_cast<std::int64_t>(st.st_size))},
                    {"mtime", ns::Value(static_cast<std::int64_t>(st.st_mtim.tv_sec))},
                    {"mtimeNanoseconds", ns::Value(static_cast<std::int64_t>(st.st_mtim.tv_nsec))}};
}

ns::Dict dictOf(const std::map<std::string, ns::Dict>& map)
{
    ns::Dict out;
    for (const auto& [key, value] : map) out.set(key, value);
    return out;
}

} // namespace

void VLThinmoorTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kHighImpact | vltask::kTerminateWhenFinished);
}

// A path that can't be read stays in the request and merely lacks an identity. The links are left
// unset, so the request has no duplicateAliases key.
std::shared_ptr<VLThinmoorTask> VLThinmoorTask::taskWithPaths(std::vector<std::string> paths)
{
    if (paths.empty()) return nullptr;
    auto task = VLTask::create<VLThinmoorTask>(paths);
    for (const auto& path : paths) {
        bool found = false;
        ns::Dict id = identityOfPath(path, found);
        if (found) task->identities_[path] = std::move(id);
    }
    return task;
}

std::shared_ptr<VLThinmoorTask> VLThinmoorTask::taskWithMedia(const std::shared_ptr<KTMedia>&)
{
    throw std::logic_error("not supported");
}

// The order matters: gather the marked files, take out those of tag 5, take out the masters, then
// drop repeated paths. Null controllers are skipped, and the result is null when no path is left.
std::shared_ptr<VLThinmoorTask> VLThinmoorTask::taskWithSearchControllers(
    const std::vector<std::shared_ptr<QNSearchController>>& controllers, std::shared_ptr<ns::UserDefaults> defaults)
{
    using Node = QNSearchController::Node;
    std::vector<Node> files;
    for (const auto& controller : controllers)
        if (controller) {
            auto marked = controller->markedFiles();
            files.insert(files.end(), marked.begin(), marked.end());
        }
    // If several controllers have the tag, the first in the list counts.
    auto firstWithTag = [&](int tag) -> std::shared_ptr<QNSearchController> {
        for (const auto& controller : controllers)
            if (controller && controller->tag() == tag) return controller;
        return nullptr;
    };
    auto removeWhere = [&](auto&& test) { files.erase(std::remove_if(files.begin(), files.end(), test), files.end()); };

    // Applications with code for other processors never take part.
    if (auto other = firstWithTag(5)) {
        const auto marked = other->markedFiles();
        // Compared with isEqual because the same file is a different node in another controller.
        removeWhere([&](const Node& n) {
            return std::any_of(marked.begin(), marked.end(), [&](const Node& m) { return m->isEqual(*n); });
        });
    }

    // A master is never removed together with its duplicate.
    auto duplicates = firstWithTag(1);
    // Without a controller of tag 1 this stays empty, and so does masters; the uses of duplicates
    // further down are inside loops that then don't run.
    std::vector<Node> markedDuplicates = duplicates ? duplicates->markedFiles() : std::vector<Node>{};
    std::map<std::string, std::string> masters; // duplicate -> its master now
    for (const auto& d : markedDuplicates) {
        const std::string path = d->path().value_or("");
        // The controller's present answer goes before the master recorded in the result: if d1 was
        // found with m and n has since replaced m, masters holds d1 -> n.
        std::string master = duplicates->masterOfDuplicate(path).value_or(d->duplicateOf());
        if (!master.empty()) masters[path] = master;
    }
    std::set<std::string> masterPaths;
    for (const auto& [dup, master] : masters) masterPaths.insert(master);
    // Protects the masters of marked duplicates alone; the master of an unmarked one can still be
    // removed. Nodes without a path are kept.
    removeWhere([&](const Node& n) { return n->path() && masterPaths.count(*n->path()); });

    const bool aliasesWanted = defaults ? defaults->boolForKey(QNDuplicateCreateAliasesKey, true)
                                        : ns::UserDefaults::standardUserDefaults()->boolForKey(
                                              QNDuplicateCreateAliasesKey, true);

    std::vector<std::string> paths;
    std::set<std::string> seen;
    std::map<std::string, ns::Dict> identities;
    for (const auto& node : files)
        for (const auto& path : node->workingPaths()) {
            // One node can have several working paths and two controllers can hold the same file;
            // the first occurrence sets the order and the identity.
            if (!seen.insert(path).second) continue;
            paths.push_back(path);
            if (auto id = node->identityOfWorkingPath(path)) identities[path] = *id;
        }
    auto task = paths.empty() ? nullptr : VLTask::create<VLThinmoorTask>(paths);
    if (!task) return nullptr;
    task->identities_ = std::move(identities);
    if (aliasesWanted) {
        std::map<std::string, std::string> aliases;
        for (const auto& [dup, master] : masters) {
            // A duplicate taken out above isn't removed, so it needs no link.
            if (!seen.count(dup)) continue;
            aliases[dup] = master;
            std::optional<ns::Dict> id = duplicates->identityOfMaster(master);
            // The identity in the result describes the master recorded there, so it may stand in
            // only if that is still the master. If neither source knows one, the duplicate gets no
            // entry.
            if (!id)
                for (const auto& d : markedDuplicates)
                    if (d->path() == dup && d->duplicateOf() == master) id = d->duplicateOfIdentity();
            if (id) task->masterIdentities_[dup] = *id;
        }
        // Set even when empty, which is how requestPropertyList() tells links wanted from links
        // switched off.
        task->aliases_ = std::move(aliases);
    }
    return task;
}

std::string VLThinmoorTask::progressDescription() const { return VLLocalized("Tharving files…"); }

ns::Dict VLThinmoorTask::requestPropertyList() const
{
    ns::Array files;
    for (const auto& path : paths()) files.push_back(ns::Value(path));
    ns::Dict plist{{"files", files}, {"identities", dictOf(identities_)}};
    if (aliases_) {
        ns::Dict aliases;
        for (const auto& [dup, master] : *aliases_) aliases.set(dup, ns::Value(master));
        plist.set("duplicateAliases", aliases);
        plist.set("masterIdentities", dictOf(masterIdentities_));
    }
    return plist;
}

// Returns false if the list can't be encoded, there is no channel, or the command gets the id -1.
bool VLThinmoorTask::start()
{
    itemResults_.clear();
    ns::Error error;
    const auto data =
        ns::dataFromPropertyList(ns::Value(requestPropertyList()), ns::PropertyListFormat::Binary, &error);
    if (!data) return false;
    auto channel = VLTaskDaemonChannel();
    if (!channel) return false;
    setCid(channel->startCommand("startRemoveFiles:", ns::Dict{{"plist", ns::Value(*data)}}, shared_from_this()));
    return cid() != -1;
}

// Reports take one of three ways: without fspath they are dropped, with itemError they are stored
// as an outcome, and the rest go to the base class, which moves the progress.
void VLThinmoorTask::progressReport(const ns::Dict& report)
{
    if (!report.contains("fspath")) return;
    if (report.contains("itemError")) {
        // An item's outcome: kept per file; the progress stays where the
        // item's start report put it.
        if (reportIsForAnotherRun(report) || !running()) return;
        // Keyed by path, so a repeated report replaces the earlier one and the file is counted
        // once.
        itemResults_[report.get("fspath").stringValue()] = report.get("itemError").int64Value(-1);
        postProgressUpdate(report);
        return;
    }
    VLTask::progressReport(report);
}

// Adds the counts to the result before the base class ends the run. A result that isn't for the
// current run is passed on unchanged.
void VLThinmoorTask::endAsyncCommand(const ns::Dict& result)
{
    if (!running() || reportIsForAnotherRun(result)) {
        VLTask::endAsyncCommand(result);
        return;
    }
    std::int64_t failed = 0;
    std::int64_t removed = 0;
    std::int64_t firstError = 0;
    // The map is sorted by path, so firstError is that of the first refused path in that order,
    // not of the first report: with EPERM for a and ESTALE for b it is EPERM.
    for (const auto& [path, error] : itemResults_) {
        if (error == 0) {
            ++removed;
        } else {
            ++failed;
            if (firstError == 0) firstError = error;
        }
    }
    ns::Dict end = result;
    end.set("removedCount", removed);
    end.set("failedCount", failed);
    // An error text already in the result is kept, and refused items then add neither a message
    // nor a new error.
    if (failed > 0 && end.get("error").stringValue().empty()) {
        const std::string text = VLFormat(VLLocalized("%@ of %@ items could not be removed."),
                                          {std::to_string(failed), std::to_string(failed + removed)});
        // Nothing removed makes the run fail; with at least one file removed, the refusals are
        // just a message.
        if (removed == 0) {
            end.set("error", "failed");
            end.set("info", text);
            end.set("errCode", firstError);
        } else {
            postMessage(text, 3);
        }
    }
    VLTask::endAsyncCommand(end);
}
