/*
 * Builds search results from the dictionaries of a search or from a bare path, and answers what is
 * asked of them later: name, kind, size, identity and the paths to work on. Both ways of creation
 * meet in initFrom, a bare path being turned into a dictionary first. Facts that need the disk,
 * such as the kind, the size of a bundle and whether a path is a package, are fetched on first
 * demand and kept. Further finds for the same item are merged into an existing result, which
 * extends its working paths. Nodes add the links of a tree, through which a file finds the bundle
 * around it.
 */
#include "search/search_result.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QMimeDatabase>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "base/file_extensions.h"
#include "base/filesystem.h"
#include "base/string_extensions.h"
#include "search/item_search_controller.h"

namespace fs = kestrune::filesystem::v1;

namespace {

std::optional<ns::Date> dateOf(const ns::Dict& item, const char* key) { return item.get(key).date(); }

// An empty list gives an empty string, which initFrom takes as "no names" and then falls back to
// the binary flavors.
std::string joinedSorted(const ns::Value& names)
{
    std::vector<std::string> list = ns::stringsOf(names);
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
        return NSString::caseInsensitiveNumericCompare(a, b) < 0;
    });
    std::string out;
    for (const auto& n : list) out += (out.empty() ? "" : ", ") + n;
    return out;
}

} // namespace

std::shared_ptr<QNSearchResult> QNSearchResult::initWithDictionary(const ns::Dict& item)
{
    auto result = std::shared_ptr<QNSearchResult>(new QNSearchResult());
    result->initFrom(item);
    return result;
}

namespace {

// Throws when there is no path. A file that cannot be read is no error: the dictionary then has
// the path and size 0 but no dates. The size is not looked up in either case.
ns::Dict dictionaryForPath(const std::optional<std::string>& path)
{
    if (!path) throw std::invalid_argument("path is nil");
    ns::Dict item{{VLSearchPathKey, *path}, {NSFileSize, 0}};
    struct statx st {};
    // Without a no-follow flag, a symbolic link gives the dates of its target.
    if (::statx(AT_FDCWD, path->c_str(), AT_STATX_SYNC_AS_STAT, STATX_MTIME | STATX_BTIME, &st) == 0) {
        if (st.stx_mask & STATX_MTIME)
            item.set(NSFileModificationDate,
                     ns::Date::fromUnixTime(static_cast<double>(st.stx_mtime.tv_sec) + st.stx_mtime.tv_nsec * 1e-9));
        // The call can succeed on a file system that records no birth time; the mask tells whether
        // the field was filled, and if not the creation date stays absent.
        if (st.stx_mask & STATX_BTIME)
            item.set(NSFileCreationDate,
                     ns::Date::fromUnixTime(static_cast<double>(st.stx_btime.tv_sec) + st.stx_btime.tv_nsec * 1e-9));
    }
    return item;
}

} // namespace

std::shared_ptr<QNSearchResult> QNSearchResult::initWithPath(const std::optional<std::string>& path)
{
    return initWithDictionary(dictionaryForPath(path));
}

void QNSearchResult::initFrom(const ns::Dict& item)
{
    if (const std::string* p = item.get(VLSearchPathKey).stringPtr()) setPath(*p);
    if (auto size = item.get(NSFileSize).uint64()) size_.store(*size);
    modificationDate_ = dateOf(item, NSFileModificationDate);
    creationDate_ = dateOf(item, NSFileCreationDate);
    accessDate_ = dateOf(item, VLFileAccessDateKey);
    duplicateOf_ = item.get(VLDuplicateOfKey).stringValue();
    identity_ = item.get(VLFileIdentityKey).dict();
    duplicateOfIdentity_ = item.get(VLDuplicateOfIdentityKey).dict();
    localizationPaths_ = ns::stringsOf(item.get(VLLocalizationPathsKey));
    binaryPath_ = item.get(VLBundleBinaryKey).stringValue();
    const std::string names = joinedSorted(item.get(VLLocalizationNamesKey));
    // Localization names win over binary flavors when an item has both.
    userDescription_ = !names.empty() ? names : item.get(VLBinaryFlavorsKey).stringValue();
}

void QNSearchResult::setPath(std::optional<std::string> path)
{
    path_ = std::move(path);
    // A name set explicitly belonged to the old path; without it displayName derives one from the
    // new path.
    displayName_.reset();
}

// An explicit name comes first, then the last path component: "/home/jane/a.txt" gives "a.txt",
// and a path without a slash is returned whole.
std::string QNSearchResult::displayName() const
{
    if (displayName_) return *displayName_;
    if (!path_) return {};
    const auto slash = path_->find_last_of('/');
    return slash == std::string::npos ? *path_ : path_->substr(slash + 1);
}

std::uint64_t QNSearchResult::bundleSize()
{
    std::uint64_t cached = bundleSize_.load();
    // Zero stands for "not measured yet", so a directory whose size really is 0 is walked again at
    // each call.
    if (cached == 0 && path_) {
        cached = NSFileManager::physicalSizeOfDirectory(*path_);
        bundleSize_.store(cached);
    }
    return cached;
}

std::string QNSearchResult::kind() const
{
    // Runs once per result even with several threads asking. The first call fixes the answer:
    // asked while there is no path, the kind stays empty.
    std::call_once(kindOnce_, [this] {
        if (!path_) return;
        static const QMimeDatabase database;
        kind_ = database.mimeTypeForFile(QString::fromStdString(*path_)).comment().toStdString();
    });
    return kind_;
}

std::optional<ns::Dict> QNSearchResult::identityOfWorkingPath(const std::string& path) const
{
    // For the result's own path its own identity is the answer even when absent; the merged
    // identities are not searched then.
    if (path_ && *path_ == path) return identity_;
    auto found = mergedIdentities_.find(path);
    if (found == mergedIdentities_.end()) return std::nullopt;
    return found->second;
}

void QNSearchResult::setState(bool on)
{
    // Atomic bit operations, because the same word also holds the package and leaf bits, and a
    // separate load and store could lose a change made to them meanwhile.
    if (on)
        flags_.fetch_or(kChecked);
    else
        flags_.fetch_and(~kChecked);
}

// Two bits hold the cached answer: one says that the disk was asked, the other what it said. A
// "no" is thus remembered too, including one caused by an error.
bool QNSearchResult::isBundle()
{
    const std::uint32_t flags = flags_.load();
    if (flags & kPackageRead) return flags & kPackage;
    bool package = false;
    if (path_) {
        std::error_code ec;
        const fs::path p = fs::path_from_native(*path_, ec);
        package = !ec && fs::is_package(p, ec) && !ec;
    }
    // Both bits go in with one operation, so no other thread can see "asked" without the answer.
    flags_.fetch_or(kPackageRead | (package ? kPackage : 0));
    return package;
}

// Takes the most specific source: localization paths, else the bundle's binary, else the path
// itself. A bundle with neither of the first two adds nothing of its own, so the whole bundle is
// not handed out as a path to work on. Merged paths follow in each case.
std::vector<std::string> QNSearchResult::workingPaths()
{
    std::vector<std::string> paths;
    if (!localizationPaths_.empty()) {
        paths = localizationPaths_;
    } else if (!binaryPath_.empty()) {
        paths.push_back(binaryPath_);
    } else if (path_ && !isBundle()) {
        paths.push_back(*path_);
    }
    if (workingPathSet_) paths.insert(paths.end(), workingPathSet_->begin(), workingPathSet_->end());
    return paths;
}

// Merges another find into this result. An item with localization paths extends that list and ends
// there; any other adds one path, its bundle binary if it has one, else its search path. An item
// with neither changes no paths or sizes.
void QNSearchResult::addWorkingPathFromDictionary(const ns::Dict& item)
{
    const auto size = item.get(NSFileSize).uint64();
    const auto localizations = ns::stringsOf(item.get(VLLocalizationPathsKey));
    if (!localizations.empty()) {
        if (localizationPaths_.empty()) {
            localizationPaths_ = localizations;
            userDescription_ = joinedSorted(item.get(VLLocalizationNamesKey));
        } else {
            localizationPaths_.insert(localizationPaths_.end(), localizations.begin(), localizations.end());
        }
        if (size) workingPathsSize_.fetch_add(*size);
        return;
    }
    if (!workingPathSet_) workingPathSet_ = std::make_unique<std::vector<std::string>>();
    std::string path = item.get(VLBundleBinaryKey).stringValue();
    if (path.empty()) path = item.get(VLSearchPathKey).stringValue();
    if (path.empty()) return;
    if (userDescription_.empty() && item.contains(VLBinaryFlavorsKey))
        userDescription_ = item.get(VLBinaryFlavorsKey).stringValue();
    if (std::find(workingPathSet_->begin(), workingPathSet_->end(), path) == workingPathSet_->end())
        workingPathSet_->push_back(path);
    // A path found again is listed once, but its latest identity replaces the earlier one.
    if (auto identity = item.get(VLFileIdentityKey).dict()) mergedIdentities_[path] = *identity;
    if (size) workingPathsSize_.fetch_add(*size);
}

std::string QNSearchResult::description() const
{
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return "<QNSearchResult: " + std::string(address) + "> " + path_.value_or("(null)");
}

std::string QNSearchResult::previewItemURL() const
{
    if (!path_) return {};
    return QUrl::fromLocalFile(QString::fromStdString(*path_)).toString(QUrl::FullyEncoded).toStdString();
}

// --- QNSearchResultNode --------------------------------------------------------

std::shared_ptr<QNSearchResultNode> QNSearchResultNode::initWithDictionary(const ns::Dict& item)
{
    auto node = std::shared_ptr<QNSearchResultNode>(new QNSearchResultNode());
    node->initFrom(item);
    return node;
}

std::shared_ptr<QNSearchResultNode> QNSearchResultNode::initWithPath(const std::optional<std::string>& path)
{
    return initWithDictionary(dictionaryForPath(path));
}

void QNSearchResultNode::setSubnodes(std::vector<std::shared_ptr<QNSearchResultNode>> nodes)
{
    // Setting the same list again must stop here, or the loop below would cut the parent links of
    // children that stay.
    if (nodes == subnodes_) return;
    // Only the old links are cleared. The caller sets the parent of the new nodes, and after this
    // call, since a node in both lists loses its parent here.
    for (const auto& old : subnodes_) old->setParent(nullptr);
    subnodes_ = std::move(nodes);
}

void QNSearchResultNode::setLeaf(bool leaf)
{
    if (leaf)
        flags_.fetch_or(kLeaf);
    else
        flags_.fetch_and(~kLeaf);
}

// Collects the chain from this node up to the root and searches it from the root down, so the
// outermost bundle wins: for a file in "/X.app/Contents/Y.app", both being bundles, the node of
// "/X.app" is returned. The node itself counts too.
std::shared_ptr<QNSearchResultNode> QNSearchResultNode::containingBundle()
{
    std::vector<std::shared_ptr<QNSearchResultNode>> chain;
    for (auto node = std::static_pointer_cast<QNSearchResultNode>(shared_from_this()); node; node = node->parent())
        chain.push_back(node);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if ((*it)->isBundle()) return *it;
    return nullptr;
}

// Anything inside a bundle counts with the whole outermost bundle: a 2 MB file in a 50 MB bundle
// gives 50 MB.
std::uint64_t QNSearchResultNode::archivedSize()
{
    if (auto bundle = containingBundle()) return bundle->bundleSize();
    return size();
}
