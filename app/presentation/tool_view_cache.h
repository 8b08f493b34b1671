// VLToolViewCache: the tool pages the factory made (VLToolViewController::
// controllerWithToolID), one per tool and per whole disk (or per other
// object, such as a file URL), so that a page that runs a task stays alive
// and shows again when the user comes back to its disk.
//
//   auto page = VLToolViewController::controllerWithToolID(toolID, VLRepresentedObject(volume));
//   bool busy = VLToolViewController::activeControllerForToolID(toolID, object) &&
//               VLToolViewController::activeControllerForToolID(toolID, object)->busy();
//
// The main window posts VL4UIControllerDidUpdateKnownDisksNotification
// whenever its drive list changed, with the known whole disks as object (a
// std::shared_ptr<VLKnownDisks>); the cache then drops the pages of every
// disk that is no longer known. Pages cached under other objects stay.
// Main thread only.
#pragma once

#include <QVariant>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "app/presentation/presentation_notifications.h"

class KTMedia;
class VLToolViewController;

using VLKnownDisks = std::vector<std::shared_ptr<KTMedia>>;

class VLToolViewCache {
public:
    // The process's cache (made by the factory's first call); null before.
    static VLToolViewCache* sharedCache(bool make = false);

    VLToolViewCache();
    ~VLToolViewCache();
    VLToolViewCache(const VLToolViewCache&) = delete;
    VLToolViewCache& operator=(const VLToolViewCache&) = delete;

    // The object's key: its whole disk for a media, else the object.
    static QVariant keyForObject(const QVariant& object);
    std::shared_ptr<VLToolViewController> viewForTool(const std::string& toolID, const QVariant& object) const;
    // A null page removes the tool's entry; a key left without pages goes.
    void setViewForTool(std::shared_ptr<VLToolViewController> page, const std::string& toolID, const QVariant& object);
    // The keys that hold pages, in the order they came.
    std::vector<QVariant> keys() const;
    void knownDisksChanged(const ns::Notification& notification);
    // Drops every page (for tests that start from an empty cache).
    void removeAllViews() { cache_.clear(); }

private:
    std::vector<std::pair<QVariant, std::map<std::string, std::shared_ptr<VLToolViewController>>>> cache_;
    ns::NotificationCenter::ObserverToken observer_;
};
