// VLVerifyPrefsTask: the agent's daily check of the user's preference files.
// velmorad reads them as the user ("startVerifyPreferenceFiles:"): the
// property lists of the suite's defaults domains and everything else under
// $XDG_CONFIG_HOME, and the desktop entries of $XDG_CONFIG_HOME/autostart
// and $XDG_DATA_HOME/applications. Each damaged file becomes a message at
// level 3 that never lowers a drive's health, with an action:
//
// - "Show in file manager", which selects the file in a file-manager window
//   (workspace::show_items);
// - "Remove", for a hidden file (a name that starts with ".") when no file
//   manager serves the session: a file-manager window opened without one
//   would not show the file. It queues the removal task of the space
//   reclaimer (VLThinmoorTask for that one path) on a task controller of
//   the check's own. A level-2 message says first that the file cannot be
//   shown.
//
// A property list named after an application's identifier ("<id>.plist",
// with a desktop entry "<id>.desktop") names that application in the
// message.
//
//   auto task = VLVerifyPrefsTask::taskWithMedia(rootVolume);   // only the root volume
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/scheduled_task.h"

class VLTaskController;

inline constexpr char VLVerifyPrefsToolID[] = "631BEAAA-FF9A-4715-916B-D041719A92E7";

class VLVerifyPrefsTask : public VLScheduledTask {
public:
    static std::shared_ptr<VLVerifyPrefsTask> taskWithMedia(std::shared_ptr<KTMedia> media);

    std::string className() const override { return "VLVerifyPrefsTask"; }
    std::string name() const override;
    std::string iconName() const override;
    std::string toolID() const override { return VLVerifyPrefsToolID; }
    double runInterval() const override { return 86400; }

    // Due, and the volume (when there is one) mounted.
    bool canRun() const override;
    bool start() override;
    void progressReport(const ns::Dict& report) override;
    std::string progressDescription() const override;
    std::string statusDescription() const override;
    bool supportsMockError() const override { return true; }
    void mockError() override;

    // The request start sends: "fspaths" (property lists) and
    // "desktopPaths" (desktop entries).
    ns::Dict request() const;

    // Who answers whether a file manager serves the session, who shows a
    // file, and who removes one (for tests; the defaults are the session's
    // file manager and the space reclaimer's removal task).
    using FileManagerTest = std::function<bool()>;
    using PathHandler = std::function<void(const std::string& path)>;
    static void setFileManagerTest(FileManagerTest test);
    static void setRevealHandler(PathHandler handler);
    static void setRemoveHandler(PathHandler handler);
    // The folders of desktop entries that name applications (null: the
    // session's, $XDG_DATA_HOME and $XDG_DATA_DIRS; for tests).
    static void setApplicationFolders(std::optional<std::vector<std::string>> folders);
    // The controller the removal tasks are queued on (made on first use).
    static std::shared_ptr<VLTaskController> removalController();

protected:
    friend class VLTask;
    explicit VLVerifyPrefsTask(std::shared_ptr<KTMedia> media) : VLScheduledTask(std::move(media)) {}

private:
    void reportDamagedFile(const std::string& path);
};
