// The files and folders the user opened in the application: one list in the
// order they were added, each watched while listed, with notices of
// additions, removals, items that went away and items the application
// changed; the two file tests of the open and drop paths; and the
// operation window ("Init", the splash shown while the application starts).
//
//   auto items = VLFSItemManager::sharedItemManager();
//   items->addItem(velmora::VLFileURI("/home/jane/Photos"));
//   ns::NotificationCenter::defaultCenter().addObserver(VLFSItemIsNotAccesibleNotification, items.get(), ...);
//
// Items are file:// URLs (text). Notices go to the process's notification
// centre with the manager as object and the URL under
// "VLFSItemManagerItemURLKey"; everything here runs on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QWidget>

#include "platform/foundation/value.h"

class KTItemContentChangeProxy;

inline constexpr char VLFSItemManagerItemWasAddedNotification[] = "VLFSItemManagerItemWasAddedNotification";
inline constexpr char VLFSItemManagerItemWasRemovedNotification[] = "VLFSItemManagerItemWasRemovedNotification";
inline constexpr char VLFSItemIsNotAccesibleNotification[] = "VLFSItemIsNotAccesibleNotification";
inline constexpr char VLFSItemContentsDidChangeNotification[] = "VLFSItemContentsDidChangeNotification";
inline constexpr char VLFSItemManagerItemURLKey[] = "VLFSItemManagerItemURLKey";

class VLFSItemManager : public std::enable_shared_from_this<VLFSItemManager> {
public:
    static std::shared_ptr<VLFSItemManager> sharedItemManager();
    static std::shared_ptr<VLFSItemManager> create();
    ~VLFSItemManager();

    // The items in the order they were added.
    std::vector<std::string> allItems() const;

    // Adds a file URL not yet listed, posts the added notice and watches the
    // item: when it is deleted, renamed, unmounted or cannot be watched, the
    // not-accessible notice is posted once and the watch ends (the item stays
    // listed). Writes to it are not reported.
    void addItem(const std::string& url);
    // Removes a listed item, ends its watch and posts the removed notice.
    void removeItem(const std::string& url);
    void postNotification(const char* name, const std::string& url);

    // The application changed the item: the contents notice, through the
    // shared manager.
    static void noteChangedItem(const std::string& url);

    // The item's icon: its custom icon (GIO's metadata::custom-icon), else
    // the theme's icon for its content type, else the generic document icon
    // (also for an item that is gone).
    static QIcon iconForItem(const std::string& url);

private:
    VLFSItemManager() = default;
    struct Item {
        std::string url;
        std::shared_ptr<KTItemContentChangeProxy> watch;
        bool reported = false; // the not-accessible notice went
    };
    void itemGone(const std::string& url);

    std::vector<Item> items_;
};

// Whether the item at path may be a system file: owned by root, on the file
// system of "/", and not inside the user's home folder. When its attributes
// cannot be read, the first two count as met.
bool VLPossibleSystemFile(const std::string& path, const std::optional<std::string>& home = std::nullopt);

// The mount points of every mounted file system, in the mount table's order,
// each once.
std::vector<std::string> VLMountedVolumePaths(const std::string& mountinfo = "/proc/self/mountinfo");

// The path filters of the open and drop paths, each logging what it left
// out: system files (unless "AllowSystemFiles" is YES), the roots of mounted
// volumes, both for file URLs, and items by name.
std::vector<std::string> VLArrayByRemovingSystemPaths(const std::vector<std::string>& paths, bool allowSystemFiles);
std::vector<std::string> VLArrayByRemovingMountedVolumePaths(const std::vector<std::string>& paths,
                                                             const std::vector<std::string>& mounted);
std::vector<std::string> VLArrayByRemovingInvalidURLs(const std::vector<std::string>& urls, bool allowSystemFiles,
                                                      const std::vector<std::string>& mounted);
std::vector<std::string> VLArrayByRemovingLastPathComponentMatchingAnyOf(const std::vector<std::string>& paths,
                                                                          const std::vector<std::string>& names);

// The operation window: the frameless "Init" splash, centred on the screen.
class VLOperationController {
public:
    // The window of "Init": the application's icon, its name and
    // "Velmora is starting…".
    static std::unique_ptr<VLOperationController> initializationNotice(const QIcon& icon, const QString& name);
    QWidget* window() const { return window_.get(); }
    // Centres and shows the window.
    void showCentered();
    void close();

private:
    VLOperationController() = default;
    std::unique_ptr<QWidget> window_;
};
