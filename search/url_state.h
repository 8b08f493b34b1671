// The state of one find of the item search, shared by the walk and its match
// test, and what the walk knows of one entry. Used on the walk's thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/foundation/value.h"
#include "search/search_rules.h"
#include "trace/global.h"
#include "trace/logger.h"

class VLItemSearchController;
struct VLURLState;

// What one statx of an entry (not followed when it is a link) told.
struct VLItemValues {
    bool readable = false;
    bool isDirectory = false;
    bool isRegular = false;
    bool isSymbolicLink = false;
    std::uint64_t size = 0;  // the data size (Linux keeps no second fork)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t owner = 0;
    std::uint32_t links = 1;  // names of the file (hard links)
    std::optional<ns::Date> creationDate;  // birth time, where the file system keeps one
    std::optional<ns::Date> modificationDate;
    std::optional<ns::Date> accessDate;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;
};

struct VLFileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const VLFileKey&, const VLFileKey&) = default;
};

struct VLFileKeyHash {
    std::size_t operator()(const VLFileKey& k) const noexcept
    {
        return std::hash<std::uint64_t>()(k.inode * 0x9E3779B97F4A7C15ull ^ k.device);
    }
};

// The entry the match test looks at: its folder (a descriptor), its name
// there and its path.
struct VLEntry {
    int folder = -1;
    std::string name;
    std::string path;
    const VLItemValues* values = nullptr;
};

using VLURLMatch = std::function<bool(const VLEntry& entry, VLURLState& state)>;
// Given a run of entries before they are tested one by one, in that order.
using VLURLPrepare = std::function<void(const std::vector<VLEntry>& entries, VLURLState& state)>;

// Private state of the duplicate test (duplicate_candidates.cpp).
struct VLDuplicateGroups;

struct VLURLState {
    const char* sname = "";
    std::weak_ptr<VLItemSearchController> search;
    // Keys the match test adds to the next result item; emptied by the
    // item builder.
    ns::Dict secondaryMatchInfo;
    std::int64_t dirLevel = 0;
    int err = 0;
    std::string rootItem;
    std::string currentItem;
    VLURLMatch urlMatch;
    VLURLPrepare urlPrepare; // none: nothing to prepare
    unsigned opts = 0;
    // Names compare byte by byte on the root's volume (a folder with the
    // casefold flag may still say otherwise).
    bool caseSensitive = true;
    std::uint64_t fsType = 0;
    std::shared_ptr<VLDuplicateGroups> searchState;
    // The criteria: the minimum size, and for large files the cut-off.
    std::uint64_t minimumSize = 0;
    std::optional<ns::Date> cutoff;
    std::unordered_set<VLFileKey, VLFileKeyHash> fileIDs;
    // Last-used dates already asked for, by file.
    std::unordered_map<VLFileKey, std::optional<ns::Date>, VLFileKeyHash> lastUsedDates;
    VLSearchRules rules;
    // Seconds (monotonic) when the walk began.
    double began = 0;
    // The results of the folder being walked that are not yet handed to the
    // delegate (the walk hands them over a folder at a time); a notice that
    // changes what earlier results mean goes after them.
    std::vector<ns::Dict>* pendingResults = nullptr;
};

// The result item of an entry (see item_search_controller.h); takes the
// keys of secondaryMatchInfo along and empties it.
ns::Dict VLSearchResultItemForURL(const std::string& path, const VLItemValues& values, VLURLState& state);
// {"device", "inode", "size", "mtime", "mtimeNanoseconds"}.
ns::Dict VLIdentityOfValues(const VLItemValues& values);
// The large-file test.
bool VLMatchLargeFile(const VLEntry& entry, VLURLState& state);
// The last-used date of the entry: its access time, unless the mount keeps
// none (noatime); asked once per file and walk.
std::optional<ns::Date> VLLastUsedDate(const VLItemValues& values, VLURLState& state);

// Trace records of the search (subsystem 1019, "tnscan"; event 1 "ign"
// marks skipped items), declared the first time one is written.
void vl_search_declare_trace();

template <class... Args>
void vl_search_trace(std::uint16_t event, std::uint8_t level, const char* format, const Args&... args)
{
    auto log = KT::trace::global_logger();
    if (!log) return;
    vl_search_declare_trace();
    try {
        log->write(1019, event, level, format, args...);
    } catch (const std::exception&) {
    }
}
