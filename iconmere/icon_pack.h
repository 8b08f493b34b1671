// An icon pack: a named collection of icon images, read from a pack folder
// or built in memory.
//
// A pack folder ("Planets.iconmerepack") holds one Info.plist per language
// in <lang>.lproj/ (none at its top) and the image files at any relative
// path. The Info.plist is a dictionary: "name", "description", "category",
// "categoryLocalizedName", "version" (unsigned 32-bit) and "icons", an array
// of icon records. An icon record is a dictionary with "name" (its title)
// and "path" (the image relative to the pack folder); loading adds "URL",
// the image's absolute path. Other keys stay as they are.
//
//   auto pack = KTIconPack::iconPackWithURL("/usr/share/velmora/Icons/Planets.iconmerepack");
//   if (pack) for (const ns::Dict& icon : pack->iconInfo()) show(*icon.string("URL"), *icon.string("name"));
//   auto drives = KTIconPack::iconPackWithImageURLs({hdd, ssd}, {"Hard Drive", "Solid State Drive"},
//                                                   "Standard Drive Icons", std::nullopt);
//
// Packs live on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

inline constexpr char KTIconPackExtension[] = "iconmerepack";
// The name a pack without one gets.
inline constexpr char KTIconPackUnknownName[] = "UNKNOWN";

class KTIconPack {
public:
    KTIconPack() = default;
    virtual ~KTIconPack() = default;

    // The pack in the folder; null when it does not load (no readable
    // localised Info.plist, or no icon whose image is there).
    static std::shared_ptr<KTIconPack> iconPackWithURL(const std::string& folder);
    // The folder's Info dictionary in the first preferred language that has
    // one (the preferred languages, then "en"), its icons resolved: each
    // icon's "URL" set, icons whose image is missing (after one retry 0.05 s
    // later) or whose path leaves the pack folder left out, the rest sorted
    // by name (case ignored, numbers by value). Null when no language's
    // Info.plist reads or no icon is left.
    static std::optional<ns::Dict> localizedInfoDictionaryFromURL(const std::string& folder);
    // A pack from a dictionary of the Info.plist form, its "icons" taken as
    // they are; null when "name" is missing.
    static std::shared_ptr<KTIconPack> iconPackWithDictionary(const ns::Dict& info);
    // A pack in memory: one icon per image, named by names at the same
    // index, or by the image's file name without its extension.
    static std::shared_ptr<KTIconPack> iconPackWithImageURLs(const std::vector<std::string>& imageURLs,
                                                             const std::vector<std::string>& names,
                                                             const std::string& name,
                                                             const std::optional<std::string>& description);
    static std::shared_ptr<KTIconPack> iconPackWithImageURLs(const std::vector<std::string>& imageURLs,
                                                             const std::string& name,
                                                             const std::optional<std::string>& description)
    {
        return iconPackWithImageURLs(imageURLs, {}, name, description);
    }

    // Takes the properties from such a dictionary; url names the pack in the
    // warnings ("Malformed pack: %s" for a missing name or description).
    void setInfo(const ns::Dict& info, const std::string& url);
    // Puts the other pack's icons, in their order, in front of this pack's
    // own; nothing for null. This pack is changed and returned.
    KTIconPack& packByInsertingIconsFromPack(const KTIconPack* other);

    const std::string& name() const { return name_; }
    const std::string& packDescription() const { return description_; }
    const std::string& category() const { return category_; }
    const std::string& categoryName() const { return categoryName_; }
    std::uint32_t version() const { return version_; }
    // The icon records. A pack that is fetched on demand starts fetching
    // when asked for them.
    virtual const std::vector<ns::Dict>& iconInfo() const { return icons_; }
    std::size_t iconCount() const { return iconInfo().size(); }
    const ns::Dict& operator[](std::size_t index) const { return iconInfo()[index]; }
    // The printable form: the name.
    std::string description() const { return name_; }

    void setName(std::string name) { name_ = std::move(name); }
    void setPackDescription(std::string text) { description_ = std::move(text); }
    void setCategory(std::string category) { category_ = std::move(category); }
    void setCategoryName(std::string name) { categoryName_ = std::move(name); }
    void setVersion(std::uint32_t version) { version_ = version; }
    void setIconInfo(std::vector<ns::Dict> icons) { icons_ = std::move(icons); }

    // Equal: other is of this pack's kind, the names are equal and so are the
    // icon lists. The hash is the name's.
    bool isEqual(const KTIconPack& other) const;
    std::size_t hash() const;

    // Called between the two looks for a missing icon image (tests make the
    // file appear there); empty by default.
    static std::function<void(const std::string& image)>& missingIconRetryHookForTesting();

protected:
    // Whether other is of this pack's class or of a class made from it.
    virtual bool acceptsKindOf(const KTIconPack& other) const;

private:
    std::string name_;
    std::string description_;
    std::string category_;
    std::string categoryName_;
    std::uint32_t version_ = 0;
    std::vector<ns::Dict> icons_;
};
