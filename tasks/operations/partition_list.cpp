/*
 * Turns raw partition rows into display rows and derives a content identifier from them.
 * VLPartitionEntriesForDisplay drops the map's own structures, looks up each remaining row's media
 * and settles its type and names. The hash runs over those finished rows, so a corrected type or a
 * newly known media changes the identifier. The fallback function chains the steps: the media's
 * own identifier first, then a daemon request, the display rows and their hash.
 */
#include "tasks/operations/partition_list.h"

#include <cinttypes>
#include <cstdio>
#include <set>
#include <tuple>

#include "media/media.h"
#include "media/media_provider.h"
#include "tasks/helper_proxy.h"
#include "tasks/task_text.h"

namespace {

// The rows of the map's own structures, by scheme.
const std::set<std::string, std::less<>>& structureTypes(std::int64_t scheme)
{
    // The sets are static so that the returned reference outlives the call. Schemes other than 1
    // and 2 get the empty set, and none of their rows is skipped as a structure.
    static const std::set<std::string, std::less<>> apple = {
        "Apple_partition_map", "Apple_Partition_Map", "Apple_patition_map", "Apple_Patches",
        "Apple_FWDriver",      "Apple_Boot",          "Apple_Driver"};
    static const std::set<std::string, std::less<>> guid = {"PMBR", "Pri GPT header", "Pri GPT table",
                                                            "Sec GPT table", "Sec GPT header"};
    static const std::set<std::string, std::less<>> none;
    return scheme == 1 ? apple : scheme == 2 ? guid : none;
}

std::string correctedType(const std::string& type, KTMediaFSType fs)
{
    // Only the listed pairs change: "MSDOS" on an exFAT media becomes "ExFAT", while "Apple_Free"
    // passes through as it is.
    if (fs == kKTMediaFSTypeExFAT && (type == "MSDOS" || type == "NTFS")) return "ExFAT";
    if (fs == kKTMediaFSTypeNTFS && (type == "MSDOS" || type == "ExFAT")) return "NTFS";
    if (fs == kKTMediaFSTypeHFSPlusCSJ && type == "Apple_HFS") return "Apple_HFSX";
    return type;
}

void appendLittleEndian(std::string& bytes, std::int64_t value)
{
    // Shifting the unsigned value gives the same bytes on any host: 258 becomes 02 01 and six zero
    // bytes.
    auto u = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

} // namespace

std::vector<VLPartitionDisplayRow> VLPartitionEntriesForDisplay(std::int64_t scheme, const ns::Array& rows,
                                                                const KTMediaProvider* provider)
{
    std::vector<VLPartitionDisplayRow> out;
    const auto& skipped = structureTypes(scheme);
    int freeCount = 0;
    for (const auto& value : rows) {
        const auto* source = value.dictPtr();
        // A value that is not a dictionary gives no row, so the result can be shorter than the
        // input.
        if (!source) continue;
        VLPartitionDisplayRow display{*source, nullptr};
        ns::Dict& row = display.row;
        std::string type = row.get("type").stringValue();
        if (skipped.count(type)) continue;
        const std::string bsd = row.get("bsdname").stringValue();
        std::shared_ptr<KTMedia> media = (!bsd.empty() && provider) ? provider->mediaWithBSDName(bsd) : nullptr;
        if (media) {
            row.set("bootable", media->isBlessed());
            type = correctedType(type, media->fsType());
            row.set("type", type);
            const std::string name = media->displayName();
            row.set("display_name", name.empty() ? bsd : name);
            display.media = media;
        } else {
            row.set("bootable", false);
            if (bsd.empty()) row.set("bsdname", "Unknown");
            row.set("display_name", bsd);
        }
        // Free rows are numbered from 1 in input order, and the label replaces the display name
        // set above.
        if (type == "Apple_Free")
            row.set("display_name", VLFormat(VLLocalized("Free space #%@"), {std::to_string(++freeCount)}));
        out.push_back(std::move(display));
    }
    return out;
}

bool VLPartitionDisplayOrder(const VLPartitionDisplayRow& a, const VLPartitionDisplayRow& b)
{
    // Tuples compare field by field: start 40, size 8 comes before start 40, size 16, and index
    // decides only when both are equal.
    auto key = [](const ns::Dict& r) {
        return std::make_tuple(r.get("start").int64Value(0), r.get("size").int64Value(0), r.get("index").int64Value(0));
    };
    return key(a.row) < key(b.row);
}

std::optional<std::string> VLContentIDFromPartitionList(const std::vector<VLPartitionDisplayRow>& rows)
{
    std::string bytes;
    // Row order affects the hash. Each row adds at least the 16 bytes of its start and size, so
    // only an empty list gives no bytes.
    for (const auto& r : rows) {
        if (r.media) {
            const std::string uuid = r.media->uuidString();
            bytes += uuid;
        }
        appendLittleEndian(bytes, r.row.get("start").int64Value(0));
        appendLittleEndian(bytes, r.row.get("size").int64Value(0));
        bytes += r.row.get("type").stringValue();
    }
    if (bytes.empty()) return std::nullopt;
    std::uint64_t hash = 0xCBF29CE484222325ull;
    // Reading bytes as unsigned char keeps values from 0x80 up from being sign-extended into the
    // high bits of the hash. The multiplication wraps modulo 2^64.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001B3ull;
    }
    // Up to 16 hex digits, the 4 characters of "_FNV" and the terminator need 21 bytes. Leading
    // zeros are not printed.
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIX64 "_FNV", hash);
    return std::string(text);
}

std::optional<std::string> VLContentIDUsingMediaPartitionListFallback(const std::shared_ptr<KTMedia>& media,
                                                                      const KTMediaProvider* provider)
{
    if (!media) return std::nullopt;
    if (std::string id = media->contentID(); !id.empty()) return id;
    auto proxy = VLHelperProxy::shared();
    if (!proxy) return std::nullopt;
    const ns::Dict reply = proxy->callDictionary("getPartitionTable:", ns::Dict{{"dev", media->bsdName()}});
    const ns::Array* table = reply.get("table").arrayPtr();
    // A reply without a table ends here; an empty table, or one of structure rows alone, ends as
    // nullopt in the hash function.
    if (!table) return std::nullopt;
    // The rows are hashed in the order of the reply, not in display order.
    return VLContentIDFromPartitionList(
        VLPartitionEntriesForDisplay(reply.get("table_type").int64Value(0), *table, provider));
}
