// QNSearchResult: one found file as the result views show it, the user
// marks it and the removal acts on it; QNSearchResultNode adds the links of
// the result tree (search_controller.h).
//
//   auto result = QNSearchResult::initWithDictionary(item);  // an item of the search
//   result->setState(true);                                  // marked
//   for (const auto& path : result->workingPaths()) remove(path);
//
// Its working paths are what a removal deletes: its localisation folders
// when it has any, else its bundle's executable, else (unless it is a
// package) its own path; then the paths of the items merged into it.
//
// Results are main-thread objects; the few values the controller's worker
// reads while the main thread may write them (flags, sizes) are atomic.
// Equality and hashing use the path; results whose working paths are the
// same are found with hasSameWorkingPaths.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

// Keys of a result dictionary that no search of this system makes, read
// when present.
inline constexpr char VLLocalizationPathsKey[] = "VLLocalizationPaths";
inline constexpr char VLLocalizationNamesKey[] = "VLLocalizationNames";
inline constexpr char VLBundleBinaryKey[] = "VLBundleBinary";
inline constexpr char VLBinaryFlavorsKey[] = "VLBinaryFlavors";
inline constexpr char VLContainingBundlePathKey[] = "VLContainingBundlePath";

class QNSearchResult : public std::enable_shared_from_this<QNSearchResult> {
public:
    static std::shared_ptr<QNSearchResult> initWithDictionary(const ns::Dict& item);
    // std::invalid_argument "path is nil" for a null path; the size is 0,
    // the dates those of the file when they can be read.
    static std::shared_ptr<QNSearchResult> initWithPath(const std::optional<std::string>& path);
    virtual ~QNSearchResult() = default;

    const std::optional<std::string>& path() const { return path_; }
    // Also sets the display name: the file name.
    void setPath(std::optional<std::string> path);
    std::string displayName() const;
    void setDisplayName(std::string name) { displayName_ = std::move(name); }

    // The item's own size plus the sizes of the items merged into it.
    std::uint64_t size() const { return size_.load() + workingPathsSize_.load(); }
    void setSize(std::uint64_t size) { size_.store(size); }
    // The allocated size of the folder at the path, walked once (st_blocks
    // times 512, links not followed).
    std::uint64_t bundleSize();

    const std::optional<ns::Date>& modificationDate() const { return modificationDate_; }
    const std::optional<ns::Date>& creationDate() const { return creationDate_; }
    const std::optional<ns::Date>& accessDate() const { return accessDate_; }
    // The shared-mime-info comment of the file's type, looked up once.
    std::string kind() const;
    const std::string& userDescription() const { return userDescription_; }
    const std::vector<std::string>& localizationPaths() const { return localizationPaths_; }

    const std::string& duplicateOf() const { return duplicateOf_; }
    void setDuplicateOf(std::string master) { duplicateOf_ = std::move(master); }
    // What the search saw of the file and of its master
    // ({"device", "inode", "size", "mtime", "mtimeNanoseconds"}); nullopt
    // when not known.
    const std::optional<ns::Dict>& identity() const { return identity_; }
    const std::optional<ns::Dict>& duplicateOfIdentity() const { return duplicateOfIdentity_; }
    void setDuplicateOfIdentity(std::optional<ns::Dict> identity) { duplicateOfIdentity_ = std::move(identity); }
    // The identity of one of the working paths (the own path or a merged one).
    std::optional<ns::Dict> identityOfWorkingPath(const std::string& path) const;

    bool state() const { return flags_.load() & kChecked; }
    void setState(bool on);
    // Read once and kept: whether the path is a package.
    bool isBundle();

    std::vector<std::string> workingPaths();
    void addWorkingPathFromDictionary(const ns::Dict& item);

    bool isEqual(const QNSearchResult& other) const { return path_ == other.path_; }
    bool hasSameWorkingPaths(QNSearchResult& other) { return workingPaths() == other.workingPaths(); }
    std::size_t hash() const { return std::hash<std::string>()(path_.value_or(std::string())); }
    std::string description() const;
    // The file URL of the path ("file://" and the path with unsafe bytes
    // escaped); empty without a path.
    std::string previewItemURL() const;

protected:
    static constexpr std::uint32_t kPackageRead = 1;
    static constexpr std::uint32_t kPackage = 2;
    static constexpr std::uint32_t kChecked = 4;
    static constexpr std::uint32_t kLeaf = 8;

    QNSearchResult() = default;
    void initFrom(const ns::Dict& item);
    std::atomic<std::uint32_t> flags_{0};

private:
    std::optional<std::string> path_;
    std::optional<std::string> displayName_;
    std::atomic<std::uint64_t> size_{0};
    std::atomic<std::uint64_t> workingPathsSize_{0};
    std::atomic<std::uint64_t> bundleSize_{0};
    std::optional<ns::Date> modificationDate_, creationDate_, accessDate_;
    std::string duplicateOf_;
    std::optional<ns::Dict> identity_;
    std::optional<ns::Dict> duplicateOfIdentity_;
    std::vector<std::string> localizationPaths_;
    std::string userDescription_;
    std::string binaryPath_;
    std::unique_ptr<std::vector<std::string>> workingPathSet_;
    std::map<std::string, ns::Dict> mergedIdentities_;
    mutable std::once_flag kindOnce_;
    mutable std::string kind_;
};

class QNSearchResultNode : public QNSearchResult {
public:
    static std::shared_ptr<QNSearchResultNode> initWithDictionary(const ns::Dict& item);
    static std::shared_ptr<QNSearchResultNode> init() { return initWithDictionary(ns::Dict{}); }
    static std::shared_ptr<QNSearchResultNode> initWithPath(const std::optional<std::string>& path);

    // The child list is guarded by the controller's nodes lock.
    const std::vector<std::shared_ptr<QNSearchResultNode>>& subnodes() const { return subnodes_; }
    std::vector<std::shared_ptr<QNSearchResultNode>>& mutableSubnodes() { return subnodes_; }
    // Cuts the old subnodes loose (their parent becomes null) unless the
    // list is the one held.
    void setSubnodes(std::vector<std::shared_ptr<QNSearchResultNode>> nodes);
    std::shared_ptr<QNSearchResultNode> parent() const { return parent_.lock(); }
    void setParent(const std::shared_ptr<QNSearchResultNode>& parent) { parent_ = parent; }
    bool isLeaf() const { return flags_.load() & kLeaf; }
    void setLeaf(bool leaf);
    // The outermost package on the way from the root down to this node
    // (itself included); null when there is none.
    std::shared_ptr<QNSearchResultNode> containingBundle();
    std::uint64_t archivedSize();

private:
    QNSearchResultNode() = default;
    std::vector<std::shared_ptr<QNSearchResultNode>> subnodes_;
    std::weak_ptr<QNSearchResultNode> parent_;
};
