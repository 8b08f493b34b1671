// Small volume tasks that other operations queue around their main work:
// mount a volume, remount later what is mounted now, unmount every volume
// of a media, rename a volume and give HFS partitions a new volume
// identifier.
//
//   auto remount = VLMountTask::remountTaskForMedia(disk);   // before the unmount
//   controller->addTask(VLUnmountTask::taskWithMedia(disk));
//   ...work on the unmounted disk...
//   controller->addTask(remount);
//
// Mount, unmount and rename go through the disk model (the process's media
// controller) and end when its media notification arrives; the new volume
// identifier is asked of velmorad synchronously on a background thread.
// None of them can be stopped once started.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/notification_center.h"
#include "tasks/task.h"

class KTMediaController;

// The two notifications that end a disk-model request for a media: its
// success notification, or the operation failure posted for the media.
// Both observers go when stopped or destroyed.
class VLMediaRequestWatch {
public:
    VLMediaRequestWatch() = default;
    VLMediaRequestWatch(const VLMediaRequestWatch&) = delete;
    VLMediaRequestWatch& operator=(const VLMediaRequestWatch&) = delete;
    ~VLMediaRequestWatch() { stop(); }

    void start(const char* success, const std::shared_ptr<KTMedia>& media, std::function<void()> succeeded,
               std::function<void(const ns::Notification&)> failed);
    void stop();

private:
    ns::NotificationCenter::ObserverToken succeeded_;
    ns::NotificationCenter::ObserverToken failed_;
};

// The media controller the volume tasks ask (tests give their own); null
// restores the process's.
void VLSetVolumeTaskMediaController(std::shared_ptr<KTMediaController> controller);

class VLMountTask : public VLTask {
public:
    static std::shared_ptr<VLMountTask> taskWithMedia(const std::shared_ptr<KTMedia>& media);
    // A task that later remounts, each with its present privacy and
    // read-only state, the volumes of the media that are mounted now: make
    // it before the unmount. With nothing mounted a do-nothing block task.
    static std::shared_ptr<VLTask> remountTaskForMedia(const std::shared_ptr<KTMedia>& media);
    // A task set that mounts every mountable volume of the media.
    static std::shared_ptr<VLTask> mountAllTaskForMedia(const std::shared_ptr<KTMedia>& media);

    // The class's name for the user: "Mount".
    static std::string mountName();
    std::string className() const override { return "VLMountTask"; }
    std::string classTitle() const override { return mountName(); }
    std::string progressDescription() const override;
    bool start() override;
    void stop() override {}

    bool mountPrivate() const { return mountPrivate_; }
    void setMountPrivate(bool on) { mountPrivate_ = on; }
    bool mountReadonly() const { return mountReadonly_; }
    void setMountReadonly(bool on) { mountReadonly_ = on; }

    ~VLMountTask() override;

protected:
    friend class VLTask;
    explicit VLMountTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

private:
    void didMount();
    void didError(const ns::Notification& n);

    bool mountPrivate_ = false;
    bool mountReadonly_ = false;
    std::shared_ptr<KTMedia> proxy_;
    VLMediaRequestWatch watch_;
};

class VLUnmountTask : public VLTask {
public:
    static std::shared_ptr<VLUnmountTask> taskWithMedia(const std::shared_ptr<KTMedia>& media);
    std::string className() const override { return "VLUnmountTask"; }
    std::string classTitle() const override;
    std::string progressDescription() const override;
    bool start() override;
    void stop() override {}

    // A failed unmount then ends the task without an error and posts nothing.
    bool ignoreFailure() const { return ignoreFailure_; }
    void setIgnoreFailure(bool on) { ignoreFailure_ = on; }
    // The end of the unmount of every volume (the unmount-all controller's).
    void unmountAllDidComplete(bool failed);

protected:
    friend class VLTask;
    explicit VLUnmountTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

private:
    bool ignoreFailure_ = false;
};

class VLRenameVolumeTask : public VLTask {
public:
    // Null for an empty name; else a support task that renames the media's
    // volume.
    static std::shared_ptr<VLRenameVolumeTask> renameMedia(const std::shared_ptr<KTMedia>& media,
                                                           const std::string& name);
    std::string className() const override { return "VLRenameVolumeTask"; }
    std::string classTitle() const override;
    std::string progressDescription() const override;
    bool start() override;
    void stop() override {}

    std::string newName() const { return value("__newNameKey__").stringValue(); }
    void setNewName(const std::string& name) { setValue("__newNameKey__", name); }

    ~VLRenameVolumeTask() override;

protected:
    friend class VLTask;
    explicit VLRenameVolumeTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

private:
    void didRename();
    void didError(const ns::Notification& n);

    std::shared_ptr<KTMedia> proxy_;
    VLMediaRequestWatch watch_;
};

class VLNewVolumeIDTask : public VLTask {
public:
    static std::shared_ptr<VLNewVolumeIDTask> taskWithMedia(const std::shared_ptr<KTMedia>& media);
    std::string className() const override { return "VLNewVolumeIDTask"; }
    std::string classTitle() const override { return "New Volume ID"; }
    std::string progressDescription() const override;
    // Always succeeds: a partition velmorad could not update is only logged.
    bool start() override;
    void stop() override {}

protected:
    friend class VLTask;
    explicit VLNewVolumeIDTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;
};
