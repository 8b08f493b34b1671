// The sources of icon packs that KTIconPackManager asks for packs: a folder
// that holds pack folders ("*.iconmerepack", the extension's case ignored;
// found at any depth, hidden items and the insides of packages passed
// over), and a list of packs made in memory. Remote pack lists are a third
// kind, made by the factory that KTIconPackManager::setMpackSourceFactory
// installs.
//
//   auto source = std::make_shared<KTIconPackSourceFolder>("/usr/share/velmora/Icons");
//   source->enumeratePacksUsingBlock([](const std::shared_ptr<KTIconPack>& pack, bool& stop) { ... });
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "iconmere/icon_pack.h"

class KTIconPackSource {
public:
    using PackBlock = std::function<void(const std::shared_ptr<KTIconPack>& pack, bool& stop)>;
    virtual ~KTIconPackSource() = default;
    // Hands each pack of the source to block until block sets stop.
    virtual void enumeratePacksUsingBlock(const PackBlock& block) = 0;
    // Two sources are equal when of the same class with equal contents.
    virtual bool isEqual(const KTIconPackSource& other) const = 0;
    virtual std::size_t hash() const = 0;
};

class KTIconPackSourceFolder : public KTIconPackSource {
public:
    explicit KTIconPackSourceFolder(std::string url = {}) : url_(std::move(url)) {}
    const std::string& URL() const { return url_; }
    void setURL(std::string url) { url_ = std::move(url); }

    // Packs that do not load are left out with the warning
    // "Failed to laod icon pack from %s".
    void enumeratePacksUsingBlock(const PackBlock& block) override;
    bool isEqual(const KTIconPackSource& other) const override;
    std::size_t hash() const override;

private:
    std::string url_;
};

class KTIconPackSourcePacks : public KTIconPackSource {
public:
    explicit KTIconPackSourcePacks(std::vector<std::shared_ptr<KTIconPack>> packs = {}) : packs_(std::move(packs)) {}
    const std::vector<std::shared_ptr<KTIconPack>>& packs() const { return packs_; }
    void setPacks(std::vector<std::shared_ptr<KTIconPack>> packs) { packs_ = std::move(packs); }

    void enumeratePacksUsingBlock(const PackBlock& block) override;
    bool isEqual(const KTIconPackSource& other) const override;
    std::size_t hash() const override;

private:
    std::vector<std::shared_ptr<KTIconPack>> packs_;
};
