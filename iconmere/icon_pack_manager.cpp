#include "iconmere/icon_pack_manager.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/filesystem.h"
#include "base/utilities.h"
#include "iconmere/remote/icon_mpack.h"
#include "iconmere/remote/icon_pack_cache.h"
#include "platform/foundation/plist.h"

namespace {

KTIconPackManager::SourceFactory& mpackFactory()
{
    static KTIconPackManager::SourceFactory factory;
    return factory;
}

bool isFileAddress(const std::string& url)
{
    return url.starts_with("/") || url.starts_with("file://");
}

std::string localPath(const std::string& url)
{
    return url.starts_with("file://") ? url.substr(7) : url;
}

// The path part of an address, without query or fragment.
std::string addressPath(const std::string& url)
{
    std::string path = localPath(url);
    if (const auto scheme = path.find("://"); scheme != std::string::npos) {
        const auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    if (const auto cut = path.find_first_of("?#"); cut != std::string::npos) path.erase(cut);
    return path;
}

} // namespace

KTIconPackManager::KTIconPackManager()
{
    reload_.setSingleShot(true);
    reload_.setInterval(0);
    QObject::connect(&reload_, &QTimer::timeout, this, [this] { doLoadPacks(); });
}

std::shared_ptr<KTIconPackManager> KTIconPackManager::make()
{
    std::shared_ptr<KTIconPackManager> manager(new KTIconPackManager());
    std::weak_ptr<KTIconPackManager> weak = manager;
    manager->sourceObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        KTIconPackSourceDidUpdateNotification, nullptr, nullptr, [weak](const ns::Notification& note) {
            auto self = weak.lock();
            if (!self) return;
            for (const auto& source : self->sources_)
                if (source.get() == note.object()) {
                    self->loadPacks();
                    return;
                }
        });
    return manager;
}

std::shared_ptr<KTIconPackManager> KTIconPackManager::sharedManager()
{
    static std::shared_ptr<KTIconPackManager> shared = make();
    return shared;
}

KTIconPackManager::~KTIconPackManager()
{
    ns::NotificationCenter::defaultCenter().removeObserver(sourceObserver_);
}

void KTIconPackManager::post(const char* name)
{
    ns::NotificationCenter::defaultCenter().post(name, shared_from_this());
}

void KTIconPackManager::addSource(const std::string& url)
{
    if (auto source = packSourceWithURL(url)) addPackSource(source);
}

void KTIconPackManager::addPack(const std::shared_ptr<KTIconPack>& pack)
{
    if (pack) addPackSource(packSourceWithPacks({pack}));
}

void KTIconPackManager::addPackSource(const std::shared_ptr<KTIconPackSource>& source)
{
    if (!source) return;
    for (const auto& present : sources_)
        if (present->isEqual(*source)) {
            post(KTIconPackManagerDidUpdateNotification);
            return;
        }
    sources_.push_back(source);
    loadPacks();
}

void KTIconPackManager::removeAllSources()
{
    sources_.clear();
    loadPacks();
}

void KTIconPackManager::loadPacks()
{
    reload_.start();
}

void KTIconPackManager::doLoadPacks()
{
    reload_.stop();
    post(KTIconPackManagerWillUpdateNotification);
    packs_.clear();
    // A source may post its own update while it is asked: the copy keeps
    // the walk on the sources of this rebuild.
    const auto sources = sources_;
    for (const auto& source : sources)
        source->enumeratePacksUsingBlock([this](const std::shared_ptr<KTIconPack>& pack, bool&) {
            if (pack) packs_.push_back(pack);
        });
    if (merge_) mergeByCategory();
    sortPacks();
    post(KTIconPackManagerDidUpdateNotification);
}

void KTIconPackManager::mergeByCategory()
{
    std::stable_sort(packs_.begin(), packs_.end(), [](const auto& a, const auto& b) {
        if (a->category() != b->category()) return a->category() > b->category();
        return a->name() > b->name();
    });
    std::vector<std::shared_ptr<KTIconPack>> merged;
    std::vector<std::shared_ptr<KTIconPack>> kept;
    std::shared_ptr<KTIconPack> current;
    for (const auto& pack : packs_) {
        if (pack->category().empty()) {
            kept.push_back(pack);
            continue;
        }
        if (!current || current->category() != pack->category()) {
            if (current) merged.push_back(current);
            if (pack->categoryName().empty()) KTLogWarning("Malformed pack: %s", pack->name().c_str());
            current = KTIconPack::iconPackWithImageURLs({}, pack->categoryName().empty() ? KTIconPackUnknownName
                                                                                        : pack->categoryName(),
                                                        std::string());
            current->setCategory(pack->category());
        }
        current->packByInsertingIconsFromPack(pack.get());
    }
    if (current) merged.push_back(current);
    kept.insert(kept.end(), merged.begin(), merged.end());
    packs_ = std::move(kept);
}

void KTIconPackManager::setSortDescriptors(std::vector<KTIconPackSortDescriptor> descriptors)
{
    sortDescriptors_ = std::move(descriptors);
    sortPacks();
}

void KTIconPackManager::sortPacks()
{
    const auto descriptors = sortDescriptors_;
    std::stable_sort(packs_.begin(), packs_.end(), [&descriptors](const auto& a, const auto& b) {
        for (const auto& d : descriptors) {
            int order = 0;
            if (d.key == "version")
                order = a->version() < b->version() ? -1 : a->version() > b->version() ? 1 : 0;
            else {
                const std::string& x = d.key == "category" ? a->category()
                                       : d.key == "categoryName" ? a->categoryName() : a->name();
                const std::string& y = d.key == "category" ? b->category()
                                       : d.key == "categoryName" ? b->categoryName() : b->name();
                order = x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
            }
            if (order != 0) return d.ascending ? order < 0 : order > 0;
        }
        return false;
    });
}

std::optional<std::string> KTIconPackManager::packCacheDir()
{
    std::string why;
    const std::string folder = KTIconPackCacheFolder(&why);
    if (folder.empty()) {
        KTLogWarning("No pack cache folder: %s", why.c_str());
        return std::nullopt;
    }
    return folder;
}

bool KTIconPackManager::isMpackData(const ns::Dict& list)
{
    return KTIconMPack::isMpackData(list);
}

bool KTIconPackManager::isMpack(const std::string& url)
{
    const std::string path = addressPath(url);
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        ::strcasecmp(path.c_str() + dot + 1, "plist") != 0)
        return false;
    if (!isFileAddress(url)) return true;
    const ns::Value list = ns::propertyListFromFile(localPath(url));
    const ns::Dict* dict = list.dictPtr();
    return dict && isMpackData(*dict);
}

std::shared_ptr<KTIconPackSource> KTIconPackManager::packSourceWithURL(const std::string& url)
{
    if (isMpack(url)) {
        if (auto& factory = mpackFactory())
            if (auto source = factory(url)) return source;
    } else if (isFileAddress(url)) {
        return std::make_shared<KTIconPackSourceFolder>(localPath(url));
    }
    KTLogWarning("Unknown icon pack source: %s", url.c_str());
    return nullptr;
}

std::shared_ptr<KTIconPackSource> KTIconPackManager::packSourceWithPacks(std::vector<std::shared_ptr<KTIconPack>> packs)
{
    return std::make_shared<KTIconPackSourcePacks>(std::move(packs));
}

void KTIconPackManager::setMpackSourceFactory(SourceFactory factory)
{
    mpackFactory() = std::move(factory);
}
