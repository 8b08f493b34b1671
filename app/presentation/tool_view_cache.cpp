/*
 * Hands out the page that shows a tool for an object and keeps the pages it made, so that the same
 * request finds the same page again. The factory looks in the cache first, then in the table of
 * registered makers, then takes the caller's fallback, and ends with the base page. Cached pages
 * are grouped under a key that stands for the whole disk, so the volumes of one disk share one
 * page per tool. When the list of known disks changes, the groups of disks no longer in it are
 * dropped.
 */
#include "app/presentation/tool_view_cache.h"

#include <algorithm>

#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_view_controller.h"
#include "media/media.h"

namespace {

// A function-local static is built on first use, so a class may register from another file's
// static initialiser whatever order those run in.
std::map<std::string, VLToolViewController::Factory>& classTable()
{
    static std::map<std::string, VLToolViewController::Factory> table;
    return table;
}

std::unique_ptr<VLToolViewCache>& sharedCacheSlot()
{
    static std::unique_ptr<VLToolViewCache> cache;
    return cache;
}

} // namespace

// --- the factory ------------------------------------------------------------------------------

bool VLToolViewController::registerToolViewControllerClass(const std::string& toolID, Factory factory)
{
    // An empty factory is refused, and emplace keeps the first registration: a second one for the
    // same tool changes nothing and returns false.
    if (!factory) return false;
    return classTable().emplace(toolID, std::move(factory)).second;
}

std::shared_ptr<VLToolViewController> VLToolViewController::controllerWithToolID(const std::string& toolID,
                                                                                 const QVariant& object,
                                                                                 const Factory& fallback)
{
    VLToolViewCache* cache = VLToolViewCache::sharedCache(true);
    std::shared_ptr<VLToolViewController> cached;
    // For an invalid object the cache is neither read nor written, so each such call makes a new
    // page.
    if (object.isValid()) {
        cached = cache->viewForTool(toolID, object);
        // A busy page ignores a different object in setRepresentedObject, so it is reused only for
        // the object it already shows. With volume A of a disk being worked on, a request for
        // volume B finds the same page by key, fails this test and gets a new one.
        if (cached && (!cached->busy() || VLObjectsEqual(cached->representedObject(), object))) {
            cached->setRepresentedObject(object);
            return cached;
        }
    }
    const auto it = classTable().find(toolID);
    const Factory& make = it != classTable().end() ? it->second : fallback;
    std::shared_ptr<VLToolViewController> page = make ? make(toolID) : nullptr;
    if (!page) page = initWithToolIDOfBase(toolID);
    if (object.isValid()) {
        // While the cached page works for another object of the disk, this
        // page shows the object asked for, outside the cache; its runs queue
        // behind the busy one on the disk's task controller.
        page->setRepresentedObject(object);
        // When cached is set here, it is busy with another object. Storing the new page would
        // replace that entry and drop the cache's hold on the page that is working.
        if (!cached) cache->setViewForTool(page, toolID, object);
    }
    return page;
}

std::shared_ptr<VLToolViewController> VLToolViewController::activeControllerForToolID(const std::string& toolID,
                                                                                      const QVariant& object)
{
    // Passing false keeps a mere question from creating the cache.
    VLToolViewCache* cache = VLToolViewCache::sharedCache(false);
    return cache ? cache->viewForTool(toolID, object) : nullptr;
}

// --- the cache -----------------------------------------------------------------------------------

VLToolViewCache* VLToolViewCache::sharedCache(bool make)
{
    if (!sharedCacheSlot() && make) sharedCacheSlot() = std::make_unique<VLToolViewCache>();
    return sharedCacheSlot().get();
}

VLToolViewCache::VLToolViewCache()
{
    observer_ = ns::NotificationCenter::defaultCenter().addObserver(
        VL4UIControllerDidUpdateKnownDisksNotification, nullptr, nullptr,
        [this](const ns::Notification& n) { knownDisksChanged(n); });
}

VLToolViewCache::~VLToolViewCache() { ns::NotificationCenter::defaultCenter().removeObserver(observer_); }

QVariant VLToolViewCache::keyForObject(const QVariant& object)
{
    if (auto media = VLMediaOfObject(object)) {
        auto disk = media->progenitor();
        return VLRepresentedObject(disk ? disk : media);
    }
    return object;
}

std::shared_ptr<VLToolViewController> VLToolViewCache::viewForTool(const std::string& toolID,
                                                                   const QVariant& object) const
{
    const QVariant key = keyForObject(object);
    // Keys are compared with VLObjectsEqual, hence the walk instead of a map lookup.
    // setViewForTool keeps each key once, so the first match settles the answer.
    for (const auto& [k, pages] : cache_) {
        if (!VLObjectsEqual(k, key)) continue;
        const auto it = pages.find(toolID);
        return it == pages.end() ? nullptr : it->second;
    }
    return nullptr;
}

void VLToolViewCache::setViewForTool(std::shared_ptr<VLToolViewController> page, const std::string& toolID,
                                     const QVariant& object)
{
    const QVariant key = keyForObject(object);
    auto it = std::find_if(cache_.begin(), cache_.end(), [&](const auto& entry) { return VLObjectsEqual(entry.first, key); });
    if (!page) {
        if (it == cache_.end()) return;
        it->second.erase(toolID);
        if (it->second.empty()) cache_.erase(it);
        return;
    }
    if (it == cache_.end()) {
        cache_.emplace_back(key, std::map<std::string, std::shared_ptr<VLToolViewController>>{});
        // emplace_back may move the storage, which makes the old iterator useless, so it is taken
        // again.
        it = std::prev(cache_.end());
    }
    it->second[toolID] = std::move(page);
}

std::vector<QVariant> VLToolViewCache::keys() const
{
    std::vector<QVariant> out;
    for (const auto& entry : cache_) out.push_back(entry.first);
    return out;
}

void VLToolViewCache::knownDisksChanged(const ns::Notification& notification)
{
    const auto known = notification.objectAs<VLKnownDisks>();
    auto isKnown = [&](const std::shared_ptr<KTMedia>& disk) {
        // A notification without a list counts as no disk known, which drops the pages of every
        // disk.
        if (!known) return false;
        return std::any_of(known->begin(), known->end(),
                           [&](const std::shared_ptr<KTMedia>& k) { return k && k->isEqual(*disk); });
    };
    // Pages released here may post as they go: take them out first.
    std::vector<std::map<std::string, std::shared_ptr<VLToolViewController>>> leaving;
    for (auto it = cache_.begin(); it != cache_.end();) {
        const auto disk = VLMediaOfObject(it->first);
        if (disk && !isKnown(disk)) {
            leaving.push_back(std::move(it->second));
            it = cache_.erase(it);
        } else {
            ++it;
        }
    }
}
