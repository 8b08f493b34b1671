// KTIconPackManager: the packs of all its sources in one list, packs of one
// category merged into one pack, sorted by name; every rebuild announced on
// the default notification center.
//
//   auto manager = KTIconPackManager::sharedManager();
//   auto token = ns::NotificationCenter::defaultCenter().addObserver(
//       KTIconPackManagerDidUpdateNotification, manager.get(), nullptr, [&](const ns::Notification&) { refill(); });
//   manager->addSource(bundle->resourcePath() + "/Icons");   // a folder of packs
//   manager->addPack(drives);                                // a pack made in memory
//   for (const auto& pack : *manager) ...                    // after the update notification
//
// Changes are gathered: the list is rebuilt once, on the next turn of the
// main (Qt) event loop, however many sources were added in this one. Adding
// a source equal to one already there rebuilds nothing and posts
// KTIconPackManagerDidUpdateNotification at once, so that a second reader
// fills its list from what is there. A source that posts
// KTIconPackSourceDidUpdateNotification (a remote list whose packs
// arrived) has the list rebuilt. Everything here lives on the main thread.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iconmere/icon_pack.h"
#include "iconmere/icon_pack_source.h"
#include "platform/foundation/notification_center.h"

inline constexpr char KTIconPackManagerWillUpdateNotification[] = "KTIconPackManagerWillUpdateNotification";
inline constexpr char KTIconPackManagerDidUpdateNotification[] = "KTIconPackManagerDidUpdateNotification";
// Posted by a source (as its object, a KTIconPackSource) whose packs changed.
inline constexpr char KTIconPackSourceDidUpdateNotification[] = "KTIconPackSourceDidUpdateNotification";

// One key of the sort: "name", "category", "categoryName" or "version",
// compared plainly (byte by byte for texts).
struct KTIconPackSortDescriptor {
    std::string key = "name";
    bool ascending = true;
};

class KTIconPackManager : public QObject, public std::enable_shared_from_this<KTIconPackManager> {
public:
    using SourceFactory = std::function<std::shared_ptr<KTIconPackSource>(const std::string& url)>;

    // The one manager of the process, made on first use.
    static std::shared_ptr<KTIconPackManager> sharedManager();
    // A manager of its own (tests; the shared one is made so too).
    static std::shared_ptr<KTIconPackManager> make();
    ~KTIconPackManager() override;

    // A source for url (packSourceWithURL) added with addPackSource; nothing
    // when no source can be made.
    void addSource(const std::string& url);
    // A KTIconPackSourcePacks holding just the pack.
    void addPack(const std::shared_ptr<KTIconPack>& pack);
    void addPackSource(const std::shared_ptr<KTIconPackSource>& source);
    void removeAllSources();
    // Schedules a rebuild (on the next turn of the event loop; one pending
    // at most).
    void loadPacks();
    // Rebuilds the list now: the will-update notification, every source's
    // packs, the merge, the sort, the did-update notification.
    void doLoadPacks();

    void setSortDescriptors(std::vector<KTIconPackSortDescriptor> descriptors);
    const std::vector<KTIconPackSortDescriptor>& sortDescriptors() const { return sortDescriptors_; }
    // Takes effect at the next rebuild; on by default.
    void setMergePacksByCategory(bool merge) { merge_ = merge; }
    bool mergePacksByCategory() const { return merge_; }

    std::size_t count() const { return packs_.size(); }
    const std::shared_ptr<KTIconPack>& operator[](std::size_t index) const { return packs_[index]; }
    std::vector<std::shared_ptr<KTIconPack>>::const_iterator begin() const { return packs_.begin(); }
    std::vector<std::shared_ptr<KTIconPack>>::const_iterator end() const { return packs_.end(); }
    const std::vector<std::shared_ptr<KTIconPackSource>>& sources() const { return sources_; }
    bool reloadPending() const { return reload_.isActive(); }

    // The per-user folder of downloaded packs (KTIconPackCacheFolder of
    // iconmere/remote: $XDG_CACHE_HOME/Velmora/iconmerepack, mode 0700).
    // nullopt, with a warning, when there is no cache folder, or when the
    // folder is a link or is not the user's own.
    static std::optional<std::string> packCacheDir();

    // Remote pack lists (KTIconMPack::isMpackData).
    static bool isMpackData(const ns::Dict& list);
    // No for a path whose extension is not "plist" (case ignored); yes for
    // an address that is no local file; for a file, whether its dictionary
    // passes isMpackData.
    static bool isMpack(const std::string& url);
    // A remote-list source (from the installed factory) for a list; else a
    // folder source for a local path (or file:// URL); else the warning
    // "Unknown icon pack source: %s" and null.
    static std::shared_ptr<KTIconPackSource> packSourceWithURL(const std::string& url);
    static std::shared_ptr<KTIconPackSource> packSourceWithPacks(std::vector<std::shared_ptr<KTIconPack>> packs);
    // Installs what makes the source of a remote pack list (none: such a
    // list gives no source).
    static void setMpackSourceFactory(SourceFactory factory);

private:
    KTIconPackManager();
    void mergeByCategory();
    void sortPacks();
    void post(const char* name);

    std::vector<std::shared_ptr<KTIconPackSource>> sources_;
    std::vector<std::shared_ptr<KTIconPack>> packs_;
    std::vector<KTIconPackSortDescriptor> sortDescriptors_{KTIconPackSortDescriptor{}};
    bool merge_ = true;
    QTimer reload_;
    ns::NotificationCenter::ObserverToken sourceObserver_;
};
