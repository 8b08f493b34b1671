// VLBackupSetTask: the agent's run of the user's copy sets of one volume.
// Every six hours it asks velmorad ("startBackupSet:") to run the clone
// tool over the set files that hold the volume's usable sets; the first run
// of a task, and the first run after each local midnight, is a full scan of
// the whole tree ("fullTreeScan"). The date from which the next run is a
// full scan is kept per volume ("NextFullScan") and moves to the coming
// midnight only when a full scan ended without an error, so a failed full
// run is followed by another full run.
//
// The command needs the administrator's action. The agent asks velmorad
// for it without letting polkit ask the user; when it is refused the task
// does not run, waits its interval, and posts a notification whose click
// opens the main application on the Clone tool for the volume, where the
// user may run the copy set as an administrator.
//
//   auto task = VLBackupSetTask::taskWithMedia(volume);   // null: no set reads from it
//   if (task && task->canRun()) task->run();
//
// The agent's task controller offers every media to the class; the sets
// come from the agent's copy-set manager (agent_backup_set_manager.h),
// whose reloads reach each task as setsChanged on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/scheduled_task.h"
#include "appframework/notification_center.h"

class VLAgentBackupSetManager;
namespace KT {
class BackupSet;
}

class VLBackupSetTask : public VLScheduledTask {
public:
    using SetHandle = std::shared_ptr<KT::BackupSet>;

    // What the task reaches outside itself; an empty member takes the
    // default.
    struct Environment {
        // The copy-set manager (default: VLAgentBackupSetManager::shared()).
        std::function<VLAgentBackupSetManager&()> manager;
        // velmorad's answer for the administrator's action, asked without
        // interaction: 0 granted, else its code (-1: velmorad not reached).
        std::function<std::int64_t()> authorize;
        // Posts the refusal's notification: title, text, user information.
        std::function<void(const std::string&, const std::string&, const ns::Dict&)> notify;
        // The media of a kernel name, for the tool registry's question
        // (default: the disk model's).
        std::function<std::shared_ptr<KTMedia>(const std::string&)> mediaNamed;
    };
    // Tests put their own in place; an empty environment restores the
    // defaults.
    static void setEnvironment(Environment environment);

    // A task when the media has a file system with a UUID that at least one
    // copy set reads from; null otherwise (and when the copy-set folder
    // cannot be had).
    static std::shared_ptr<VLBackupSetTask> taskWithMedia(std::shared_ptr<KTMedia> media);
    // The clone tool's name and icon name in the tool registry.
    static std::string toolName();
    static std::string toolIconName();

    std::string className() const override { return "VLBackupSetTask"; }
    std::string name() const override { return toolName(); }
    std::string iconName() const override { return toolIconName(); }
    std::string toolID() const override;
    double runInterval() const override { return 21600; }

    // The schedule's answer, and only with usable sets.
    bool canRun() const override;
    bool start() override;
    void endAsyncCommand(const ns::Dict& result) override;
    // Ignored: a copy, once begun, runs to its end.
    void stop() override;
    std::string statusDescription() const override;
    std::string intentDescription() const override;
    void persistenceChanged() override;

    // The coming local midnight on the schedule's clock.
    static ns::Date fullScanEpoch();
    // Whether the next run is a full scan: no date, or the date has come.
    bool fullScan() const;
    // nextFullScan = fullScanEpoch(), stored as "NextFullScan".
    void updateNextFullScan();
    const std::optional<ns::Date>& nextFullScan() const { return nextFullScan_; }
    void setNextFullScan(std::optional<ns::Date> date) { nextFullScan_ = date; }

    // Recomputes the usable sets after a reload of the copy sets; a new
    // count of usable sets brings an idle task's run 60 s ahead.
    void setsChanged();
    const std::vector<SetHandle>& activeSets() const { return activeSets_; }
    void setActiveSets(std::vector<SetHandle> sets) { activeSets_ = std::move(sets); }

    // The persistent key of the full-scan date.
    static constexpr const char* nextFullScanKey() { return "NextFullScan"; }

protected:
    friend class VLTask;
    explicit VLBackupSetTask(std::shared_ptr<KTMedia> media) : VLScheduledTask(std::move(media)) {}
    void commonInit() override;

private:
    std::vector<SetHandle> usableSetsOfMedia(const std::string& uuid) const;
    void postRefusal();
    void loadNextFullScan();

    KT::NotificationCenter::Registration changeReg_;
    std::vector<SetHandle> activeSets_;
    std::optional<ns::Date> nextFullScan_;
};
