// KTIconPackListSource: a signed list of downloadable packs
// (iconmere/remote's KTIconPackSourceMpack) as a source of the pack
// manager. Each entry of the list gives one pack: the pack folder in the
// cache when it is there, otherwise a KTIconPackDownloadable named by the
// entry, whose icons start the download when first asked for. When the list
// arrives, or one of its packs has been extracted, the source posts
// KTIconPackSourceDidUpdateNotification on the default centre with itself
// as object, so that the manager holding it rebuilds and finds the folder.
//
//   KTIconPackListSource::install();                          // once
//   manager->addSource(KTServiceAddress("iconpacks"));        // a list source now
//
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "iconmere/icon_pack.h"
#include "iconmere/icon_pack_source.h"
#include "iconmere/remote/icon_mpack.h"

// A pack of a list that is not in the cache yet: name, description,
// category and version from its list entry, no icons. Asking for its icons
// starts its download (once; the list's update follows its arrival).
class KTIconPackDownloadable : public KTIconPack {
public:
    explicit KTIconPackDownloadable(std::shared_ptr<KTIconPackRemote> remote);
    const std::vector<ns::Dict>& iconInfo() const override;
    const std::shared_ptr<KTIconPackRemote>& remote() const { return remote_; }

private:
    std::shared_ptr<KTIconPackRemote> remote_;
};

class KTIconPackListSource : public KTIconPackSource, public std::enable_shared_from_this<KTIconPackListSource> {
public:
    // The source of the list at url; environment as for KTIconPackSourceMpack,
    // its pack reader KTIconPack::localizedInfoDictionaryFromURL.
    static std::shared_ptr<KTIconPackListSource> create(std::string url, KTIconPackListEnvironment environment = {});
    // Makes KTIconPackManager::packSourceWithURL give list sources made with
    // environment.
    static void install(KTIconPackListEnvironment environment = {});

    const std::string& URL() const { return url_; }
    const std::shared_ptr<KTIconPackSourceMpack>& list() const { return list_; }

    // Before the list has arrived, nothing (and the list is fetched).
    void enumeratePacksUsingBlock(const PackBlock& block) override;
    // Equal: another list source of the same address.
    bool isEqual(const KTIconPackSource& other) const override;
    std::size_t hash() const override;

private:
    KTIconPackListSource() = default;

    std::string url_;
    std::shared_ptr<KTIconPackSourceMpack> list_;
};
