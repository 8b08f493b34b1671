// VLMediaEventHandler: keeps the main window's lists of drives and volumes in
// step with the disk model's notifications, and explains failed media
// operations.
//
//   VLMediaEventHandler handler(center, loop, defaults, window);   // window: a VLMediaEventHost
//   handler.initializeMedia();                                     // observe, then hand over the lists
//
// Which media are drives and which volumes follows the support and
// suppression rules; each change schedules its list's reload 10 ms later on
// the given run loop, replacing a pending one, so a burst of appearances
// costs one sort and one setDevices. Every decision is traced (subsystem
// 1018 "vlm", event 1 "sup" for suppressed media).
//
// Failures ("KTMediaNotificationOpFailure"): a failed unmount of a medium
// still mounted gets "Unmount Failed", with "Find Applications Using …"
// when the Active Files tool can work on the volume (choosing it sends that
// tool's selection); a refusal the user made by dismissing the
// authorisation prompt shows nothing; any other failure shows its title
// with the reason velmorad gave. A Drobo is warned about once per account
// ("HasSeenDroboWarning"), after the launch completes. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/media_provider.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

namespace ns {
class RunLoop;
class Timer;
class UserDefaults;
}  // namespace ns

inline constexpr char VLDidLoadMediaIconsNotification[] = "VLDidLoadMediaIconsNotification";
inline constexpr char VLActiveFilesToolID[] = "FA063F0F-6981-4589-A784-F50275EAA2C4";

// An alert the handler asks its host to show: the first button answers
// 1000, the second 1001.
struct VLMediaAlert {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
};

// What the handler needs of the main window; the defaults answer as a
// window that does not answer the call.
class VLMediaEventHost {
public:
    virtual ~VLMediaEventHost() = default;
    virtual void setBusy(bool) {}
    virtual void setDevices(const KTMediaList& devices) = 0;
    // Whether the window keeps a volume list at all.
    virtual bool answersSetVolumes() const { return false; }
    virtual void setVolumes(const KTMediaList&) {}
    virtual void volumeInfoDidChange(const KTMediaRef&) {}
    virtual void deviceInfoDidChange(const KTMediaRef&) {}
    virtual void allMediaInfoDidChange() {}
    virtual void removeCachedInfoForMedia(const KTMediaRef&) {}
    virtual KTMediaRef selectedMedia() const { return nullptr; }
    virtual void setSelectedMediaIsMounted(bool) {}
    virtual void updateSelectedMediaOverview() {}
    // None: the window does not filter drives that are not the user's.
    virtual std::optional<bool> filterNonUserDevices() const { return std::nullopt; }
    // Shows the alert; done gets the button's code (1000, 1001) or nothing
    // when the window is gone.
    virtual void presentAlert(const VLMediaAlert& alert, std::function<void(int)> done) = 0;
    // The tool selection of a tool for an item (the window selects it).
    virtual void sendToolSelection(const ns::Dict&) {}
    virtual bool launchComplete() const { return true; }
};

class VLMediaEventHandler {
public:
    // Whether a tool can work on a medium; the default asks the tool registry.
    using ToolCheck = std::function<bool(const std::string& toolID, const KTMediaRef&)>;
    // Mounts a medium (the media controller's mount with no mount point).
    using Mounter = std::function<void(const KTMediaRef&)>;

    VLMediaEventHandler(ns::NotificationCenter& center, std::shared_ptr<ns::RunLoop> loop,
                        std::shared_ptr<ns::UserDefaults> defaults, VLMediaEventHost& host);
    virtual ~VLMediaEventHandler();
    VLMediaEventHandler(const VLMediaEventHandler&) = delete;
    VLMediaEventHandler& operator=(const VLMediaEventHandler&) = delete;

    void setToolCheck(ToolCheck check) { toolCheck_ = std::move(check); }
    void setMounter(Mounter mounter) { mounter_ = std::move(mounter); }

    // Observes the disk model's notifications, then probeMedia.
    void initializeMedia();
    void probeMedia();

    bool isSupportedDevice(const KTMediaRef& m) const;
    // The agent has rules of its own for these three (agent/agent_media.h).
    virtual bool suppressDevice(const KTMediaRef& m) const;
    virtual bool suppressVolume(const KTMediaRef& m) const;
    bool isManagedDevice(const KTMediaRef& m) const;
    const KTMediaList& devices() const { return devices_; }
    const KTMediaList& volumes() const { return volumes_; }

    // The handlers of the notifications.
    virtual void mediaAdd(const KTMediaRef& m);
    void mediaRemove(const KTMediaRef& m);
    void volMount(const KTMediaRef& m);
    void volUnmount(const KTMediaRef& m);
    void mediaInfoUpdated(const KTMediaRef& m);
    void mediaError(const KTMediaRef& m, const ns::Dict& info);

    // "volTable" or "devTable" (any other name: the device list).
    void scheduleReloadForTable(const std::string& table);
    void mountMedia(const KTMediaRef& m);
    void displayDroboWarning();
    // Nothing is queued for a remount: the remount queue stays empty.
    void processRemountQueue() {}
    void queueMediaForRemount(const KTMediaRef&) {}

    // The icons are looked up once; until then media show the generic icon.
    static bool iconsLoaded();
    void loadMediaIcons(const KTMediaList& rootMedia);

protected:
    // Appends m to a list, replaces an equal other object with it, or (same)
    // finds the very object there already.
    static void add(KTMediaList& list, const KTMediaRef& m, bool& changed, bool& same);
    KTMediaList& deviceList() { return devices_; }
    KTMediaList& volumeList() { return volumes_; }

private:
    void doTableReload(bool volumeTable);
    static bool contains(const KTMediaList& list, const KTMediaRef& m);
    static void remove(KTMediaList& list, const KTMediaRef& m);
    void scheduleDroboWarning();

    ns::NotificationCenter& center_;
    std::shared_ptr<ns::RunLoop> loop_;
    std::shared_ptr<ns::UserDefaults> defaults_;
    VLMediaEventHost& host_;
    ToolCheck toolCheck_;
    Mounter mounter_;
    KTMediaList devices_, volumes_, remount_;
    std::shared_ptr<ns::Timer> volTimer_, devTimer_, droboTimer_;
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Whether a failure's information says the user dismissed the
// authorisation prompt (velmorad's code -60006).
bool VLMediaFailureIsDismissal(const ns::Dict& info);
