#include "iconmere/icon_pack_list_source.h"

#include <functional>

#include "base/utilities.h"
#include "iconmere/icon_pack_manager.h"
#include "platform/foundation/notification_center.h"

KTIconPackDownloadable::KTIconPackDownloadable(std::shared_ptr<KTIconPackRemote> remote) : remote_(std::move(remote))
{
    setName(remote_->name());
    setPackDescription(remote_->description());
    setCategory(remote_->category());
    setCategoryName(remote_->categoryLocalizedName());
    setVersion(remote_->listedVersion());
}

const std::vector<ns::Dict>& KTIconPackDownloadable::iconInfo() const
{
    // Starts the download the first time; the pack comes back as a folder
    // with the list's next update.
    remote_->iconInfo();
    return KTIconPack::iconInfo();
}

std::shared_ptr<KTIconPackListSource> KTIconPackListSource::create(std::string url, KTIconPackListEnvironment environment)
{
    if (!environment.packInfo) environment.packInfo = &KTIconPack::localizedInfoDictionaryFromURL;
    std::shared_ptr<KTIconPackListSource> source(new KTIconPackListSource());
    source->url_ = url;
    source->list_ = KTIconPackSourceMpack::create(std::move(url), std::move(environment));
    std::weak_ptr<KTIconPackListSource> weak = source;
    source->list_->setUpdateHandler([weak](const std::string&) {
        if (auto self = weak.lock())
            ns::NotificationCenter::defaultCenter().post(KTIconPackSourceDidUpdateNotification,
                                                         std::static_pointer_cast<KTIconPackSource>(self));
    });
    return source;
}

void KTIconPackListSource::install(KTIconPackListEnvironment environment)
{
    KTIconPackManager::setMpackSourceFactory(
        [environment = std::move(environment)](const std::string& url) -> std::shared_ptr<KTIconPackSource> {
            return create(url, environment);
        });
}

void KTIconPackListSource::enumeratePacksUsingBlock(const PackBlock& block)
{
    list_->enumeratePacksUsingBlock([&block](const KTIconPackListItem& item, bool* stop) {
        std::shared_ptr<KTIconPack> pack;
        if (!item.folder.empty()) {
            pack = KTIconPack::iconPackWithURL(item.folder);
            if (!pack) KTLogWarning("Failed to laod icon pack from %s", item.folder.c_str());
        } else if (item.remote) {
            pack = std::make_shared<KTIconPackDownloadable>(item.remote);
        }
        if (!pack) return;
        bool halt = false;
        block(pack, halt);
        if (halt && stop) *stop = true;
    });
}

bool KTIconPackListSource::isEqual(const KTIconPackSource& other) const
{
    const auto* list = dynamic_cast<const KTIconPackListSource*>(&other);
    return list && list->url_ == url_;
}

std::size_t KTIconPackListSource::hash() const
{
    return std::hash<std::string>{}(url_);
}
