/*
 * Finds icon packs either by walking a folder tree or by going through a list held in memory, and
 * hands each to the caller's block until it sets stop. Both kinds of source also define equality
 * and a hash built on the same data, so equal sources have equal hashes. The folder walk reads the
 * disk anew on each call and keeps no packs between calls.
 */
#include "iconmere/icon_pack_source.h"

#include <strings.h>

#include <filesystem>
#include <system_error>

#include "base/filesystem.h"
#include "base/utilities.h"

namespace {

bool isPackFolderName(const std::string& name)
{
    // Only the text after the last dot counts: "Blue.v2.iconmerepack" matches, while a name
    // without a dot does not.
    const auto dot = name.rfind('.');
    return dot != std::string::npos && ::strcasecmp(name.c_str() + dot + 1, KTIconPackExtension) == 0;
}

} // namespace

void KTIconPackSourceFolder::enumeratePacksUsingBlock(const PackBlock& block)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Links to folders are not followed: the walk stays in the folder's tree.
    fs::recursive_directory_iterator it(url_, fs::directory_options::skip_permission_denied, ec);
    // A failed open or step sets ec and ends the walk quietly; packs handed out before that stand.
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& item = it->path();
        const std::string name = item.filename().string();
        std::error_code type_ec;
        // is_directory follows links, so the link test is needed to keep a linked folder from
        // passing as a pack.
        const bool folder = it->is_directory(type_ec) && !it->is_symlink(type_ec);
        if (name.empty() || name.front() == '.') {
            if (folder) it.disable_recursion_pending();
            continue;
        }
        if (folder && isPackFolderName(name)) {
            // Set before loading, so that the inside of a pack that fails to load is not searched
            // either.
            it.disable_recursion_pending();
            if (auto pack = KTIconPack::iconPackWithURL(item.string())) {
                bool stop = false;
                block(pack, stop);
                if (stop) return;
            } else {
                KTLogWarning("Failed to laod icon pack from %s", item.c_str());
            }
            continue;
        }
        std::error_code package_ec;
        if (folder && kestrune::filesystem::v1::is_package(kestrune::filesystem::v1::path(item.string()), package_ec))
            it.disable_recursion_pending();
    }
}

bool KTIconPackSourceFolder::isEqual(const KTIconPackSource& other) const
{
    const auto* folder = dynamic_cast<const KTIconPackSourceFolder*>(&other);
    // The paths are compared as text: "/a" and "/a/" are different sources.
    return folder && typeid(*folder) == typeid(*this) && folder->url_ == url_;
}

std::size_t KTIconPackSourceFolder::hash() const
{
    return std::hash<std::string>{}(url_);
}

void KTIconPackSourcePacks::enumeratePacksUsingBlock(const PackBlock& block)
{
    for (const auto& pack : packs_) {
        bool stop = false;
        block(pack, stop);
        if (stop) return;
    }
}

bool KTIconPackSourcePacks::isEqual(const KTIconPackSource& other) const
{
    const auto* list = dynamic_cast<const KTIconPackSourcePacks*>(&other);
    if (!list || typeid(*list) != typeid(*this) || list->packs_.size() != packs_.size()) return false;
    // Order matters, and two null packs in the same place count as equal.
    for (std::size_t i = 0; i < packs_.size(); ++i)
        if (packs_[i] != list->packs_[i] && !(packs_[i] && list->packs_[i] && packs_[i]->isEqual(*list->packs_[i])))
            return false;
    return true;
}

std::size_t KTIconPackSourcePacks::hash() const
{
    std::size_t h = packs_.size();
    // A null pack adds 0, in step with isEqual: a list of one null pack gives 1 * 31 + 0 = 31.
    for (const auto& pack : packs_) h = h * 31 + (pack ? pack->hash() : 0);
    return h;
}
