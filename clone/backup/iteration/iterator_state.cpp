/*
 * Tells for each item of a walk whether it lies in a package and whether to skip it. PackageState
 * derives this from changes of depth alone, so it has to see the items in walk order. ChangeState
 * compares path keys instead, and keeps two lists beside its sets because the sets have no order.
 * Those lists are only filtered when the results are asked for after the walk.
 */
#include "clone/backup/iteration/iterator_state.h"

#include "base/u8string.h"
#include "clone/backup/trace_record.h"

#include <any>

namespace KT::backup {

namespace {


// utf8proc option bits: STABLE | COMPOSE (NFC), and CASEFOLD.
constexpr int nfc = 2 | 8;
constexpr int casefold = 1024;

}  // namespace

IteratorStateBase::~IteratorStateBase() = default;

void PackageState::update(const IteratorBase& iterator, const FS::Item& item)
{
    const auto now = static_cast<std::uint64_t>(iterator.depth());
    // Neighbours at one depth share the answer, so the parent is looked up only when the depth
    // changes.
    if (now == depth)
        return;
    depth = now;
    parent = item.parentItem();
    if (!FS::property_flag(parent, FS::property_id::is_directory))
        trace_record(iter_channel, 2, "Invalid dir, package-state may be incorrect: '%s'", parent.path().c_str());
    // Deeper levels cannot end the package, and a nested one does not move its mark. Children of
    // A.app at depth 1 set packageDepth to 1, Contents/Info.plist at 2 keeps it, and the second
    // visit of A.app at 0 passes this test and resets it.
    if (depth >= packageDepth)
        return;
    packageDepth = FS::property_flag(parent, FS::property_id::is_package) ? depth : no_package;
}

std::string path_set::key(const std::string& p) const
{
    try {
        return kestrune::utf8_normalize(p.c_str(), p.size(), caseInsensitive_ ? nfc | casefold : nfc);
    } catch (const std::exception&) {
        return p;  // not UTF-8: the bytes stand for themselves
    }
}

bool path_set::containsOrIsBelow(const std::string& p) const
{
    std::string k = key(p);
    for (;;) {
        if (keys_.count(k))
            return true;
        // For "/a/b/c" the keys tried are "/a/b/c", "/a/b" and "/a". Cutting at slashes keeps
        // "/x/B.appendix" from matching "/x/B.app".
        const auto slash = k.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return false;
        k.resize(slash);
    }
}

ChangeState::ChangeState(bool ci)
    : caseInsensitive(ci), packages(ci), visited(ci), removed(ci), folders(ci)
{
}

ChangeState ChangeState::forRoot(const FS::Item& root)
{
    const bool sensitive = FS::property_flag(root, FS::property_id::volume_is_casesensitive);
    trace_record(citer_channel, 6, "'%s' case sensitive: %d", root.path().c_str(), sensitive ? 1 : 0);
    return ChangeState(!sensitive);
}

void ChangeState::update(const IteratorBase& iterator, const FS::Item& item)
{
    skipItem = isPackage = inPackageItem = false;
    const std::string p = item.path().c_str();
    if (iterator.removal()) {
        if (removed.insert(p))
            removedOrder_.push_back(p);
        folders.erase(p);
        packages.erase(p);
        skipItem = true;
        return;
    }
    // Must come before the repeat check: an item that exists again is no longer a removal, even
    // when it was visited earlier and is skipped now.
    removed.erase(p);
    if (!visited.insert(p)) {
        skipItem = true;
        return;
    }
    isPackage = FS::property_flag(item, FS::property_id::is_package);
    // Returns before the containment test, which would find the package's own path and report it
    // as lying inside itself.
    if (isPackage) {
        packages.insert(p);
        if (folders.insert(p))
            folderOrder_.push_back(p);
        return;
    }
    if (FS::property_flag(item, FS::property_id::is_directory) && folders.insert(p))
        folderOrder_.push_back(p);
    if (packages.containsOrIsBelow(p)) {
        inPackageItem = true;
        return;
    }
    // An enclosing package not met yet in this walk.
    FS::Item folder = item.parentItem();
    // Climbs until a package, the top of the path or a parent that repeats its child; the guard
    // bounds the climb. It does not stop at the backup root, so a package around the root counts
    // too. A package found is remembered, which spares later items below it the climb.
    for (int guard = 0; folder && guard < 4096; ++guard) {
        const std::string fp = folder.path().c_str();
        if (FS::property_flag(folder, FS::property_id::is_package)) {
            packages.insert(fp);
            inPackageItem = true;
            return;
        }
        if (fp.empty() || fp == "/" || kestrune::filesystem::v1::path(fp).parent_path().empty())
            return;
        const FS::Item up = folder.parentItem();
        if (!up || std::string(up.path().c_str()) == fp)
            return;
        folder = up;
    }
}

namespace {
// The paths of `order` that `set` still holds, each once, in order.
std::vector<std::string> still_in(const std::vector<std::string>& order, const path_set& set, bool ci)
{
    std::vector<std::string> out;
    // A path removed, made and removed again stands twice in the order list; this set lets only
    // its first spelling through.
    path_set taken(ci);
    for (const auto& p : order)
        if (set.contains(p) && taken.insert(p))
            out.push_back(p);
    return out;
}
}  // namespace

std::vector<std::string> ChangeState::foldersToFinish() const { return still_in(folderOrder_, folders, caseInsensitive); }
std::vector<std::string> ChangeState::removedPaths() const { return still_in(removedOrder_, removed, caseInsensitive); }

}  // namespace KT::backup
