// Iterator states: what a root's walk needs to know about each item it meets
// beyond the item itself — whether it belongs to a package (a folder the
// suite treats as one item, such as an application bundle), whether it
// stands at a package's root level, and whether the walk skips it.
//
//     KT::backup::PackageState state;                       // full scan
//     for (it->advance(); KT::FS::Item item = it->current(); it->advance()) {
//         state.update(*it, item);
//         if (state.skip()) continue;
//         queue(item, state.inPackage(), state.packageRoot());
//     }
//
// The full scan follows the walk's depth. The change walk has no order to
// rely on, so KT::backup::ChangeState keeps sets of paths (with the
// volume's case rule): items already taken, removals, packages met and the
// folders to finish after the walk.
#pragma once

#include "backupconfig/fsitem/item.h"
#include "clone/backup/iteration/iterator.h"

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace KT::backup {

class IteratorStateBase {
public:
    virtual ~IteratorStateBase();
    virtual void update(const IteratorBase& iterator, const FS::Item& item) = 0;
    virtual bool inPackage() const = 0;
    // PackageState: the item lies directly inside a package; ChangeState:
    // the item is itself a package.
    virtual bool packageRoot() const = 0;
    virtual bool skip() const = 0;
};

class PackageState final : public IteratorStateBase {
public:
    static constexpr std::uint64_t no_package = std::numeric_limits<std::uint64_t>::max();

    void update(const IteratorBase& iterator, const FS::Item& item) override;
    bool inPackage() const override { return packageDepth != no_package; }
    bool packageRoot() const override { return packageDepth != no_package && packageDepth == depth; }
    bool skip() const override { return false; }

    FS::Item parent;
    std::uint64_t depth = 0;
    std::uint64_t packageDepth = no_package;
};

// A set of paths under a volume's case rule: on a case-insensitive volume
// two paths that differ only in letter case are one element; canonically
// equivalent Unicode forms are one element either way.
class path_set {
public:
    explicit path_set(bool caseInsensitive) : caseInsensitive_(caseInsensitive) {}
    bool insert(const std::string& p) { return keys_.insert(key(p)).second; }
    bool erase(const std::string& p) { return keys_.erase(key(p)) != 0; }
    bool contains(const std::string& p) const { return keys_.count(key(p)) != 0; }
    std::size_t size() const { return keys_.size(); }
    // The elements as the set holds them (normalised, folded when the
    // volume ignores case).
    const std::unordered_set<std::string>& keys() const { return keys_; }
    // Whether `p` is one of the elements or lies below one, by whole
    // path components.
    bool containsOrIsBelow(const std::string& p) const;

private:
    std::string key(const std::string& p) const;
    bool caseInsensitive_;
    std::unordered_set<std::string> keys_;
};

class ChangeState final : public IteratorStateBase {
public:
    explicit ChangeState(bool caseInsensitive);
    // Made for a root: the volume's case rule read from the root.
    static ChangeState forRoot(const FS::Item& root);

    void update(const IteratorBase& iterator, const FS::Item& item) override;
    bool inPackage() const override { return inPackageItem; }
    bool packageRoot() const override { return isPackage; }
    bool skip() const override { return skipItem; }

    // After the walk: the folders met that still exist, and the paths
    // removed and not made again, each once, in the order first met.
    std::vector<std::string> foldersToFinish() const;
    std::vector<std::string> removedPaths() const;

    bool caseInsensitive;
    path_set packages, visited, removed, folders;
    bool skipItem = false;
    bool isPackage = false;
    bool inPackageItem = false;

private:
    std::vector<std::string> folderOrder_;
    std::vector<std::string> removedOrder_;
};

}  // namespace KT::backup
