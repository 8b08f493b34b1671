/*
 * Checks how raw partition map rows become display rows, and how a list of those is reduced to one
 * identifier. Each test builds its rows as dictionaries, passes them through
 * VLPartitionEntriesForDisplay with a scheme number and a media table or null, and then reads
 * columns back, compares rows pairwise or hashes the list. The expected hash comes from a separate
 * implementation here, so both sides must agree on the bytes, their order and the text form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/media_provider.h"
#include "tasks/operations/partition_list.h"

namespace {

// Without a bsd argument the row still has the bsdname key, holding an empty string.
ns::Value row(int index, const char* type, std::int64_t start, std::int64_t size, const char* bsd = "")
{
    return ns::Value(ns::Dict{{"index", index}, {"type", type}, {"name", ""}, {"start", start}, {"size", size},
                              {"bsdname", bsd}, {"flags", 0}});
}

// A row finds this volume through its device name, so bsd must equal the bsdname of the row it
// belongs to.
std::shared_ptr<KTMedia> volume(const std::string& bsd, KTMediaFSType type, const std::string& name,
                                const std::string& uuid = {})
{
    auto m = KTMedia::initWithDeviceName(bsd, {});
    m->modify([&](KTMediaFields& f) {
        f.e_fsType = type;
        f.e_volName = name;
        f.e_uuid = uuid;
    });
    return m;
}

std::vector<std::string> column(const std::vector<VLPartitionDisplayRow>& rows, const char* key)
{
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.row.get(key).stringValue());
    return out;
}

TEST(PartitionList, DisplayRowsLeaveOutTheMapAndNameWhatTheyShow)
{
    auto table = KTMediaTable::create("/dev/null", "/nonexistent");
    table->add(volume("sdz2", kKTMediaFSTypeExFAT, "EX"));
    table->add(volume("sdz3", kKTMediaFSTypeHFSPlusCSJ, "Code"));
    // The rows lie end to end: the first free space starts at 34 and 34 + 2014 = 2048, where sdz2
    // begins. No volume is added for sdz9, so that row takes the path without media.
    const ns::Array guid{row(0, "PMBR", 0, 1),          row(1, "Pri GPT header", 1, 1),
                         row(2, "Pri GPT table", 2, 32), row(3, "Apple_Free", 34, 2014),
                         row(4, "MSDOS", 2048, 4096, "sdz2"), row(5, "Apple_HFS", 6144, 4096, "sdz3"),
                         row(6, "Apple_HFS", 10240, 100, "sdz9"), row(7, "Apple_Free", 10340, 60),
                         row(8, "Sec GPT table", 10400, 32), row(9, "Sec GPT header", 10432, 1)};
    // Scheme 2 leaves five of the ten rows, scheme 4 all of them. Where a volume is found, its
    // file system replaces the type of the map: MSDOS on sdz2 shows as ExFAT. Free space is
    // numbered in the order of the rows.
    struct Case {
        const char* what;
        std::int64_t scheme;
        std::vector<std::string> types;
        std::vector<std::string> names;
    } cases[] = {
        {"GUID", 2,
         {"Apple_Free", "ExFAT", "Apple_HFSX", "Apple_HFS", "Apple_Free"},
         {"Free space #1", "EX", "Code", "sdz9", "Free space #2"}},
        {"hybrid keeps the structure rows", 4,
         {"PMBR", "Pri GPT header", "Pri GPT table", "Apple_Free", "ExFAT", "Apple_HFSX", "Apple_HFS", "Apple_Free",
          "Sec GPT table", "Sec GPT header"},
         {"", "", "", "Free space #1", "EX", "Code", "sdz9", "Free space #2", "", ""}},
    };
    for (const auto& c : cases) {
        const auto rows = VLPartitionEntriesForDisplay(c.scheme, guid, table.get());
        EXPECT_EQ(column(rows, "type"), c.types) << c.what;
        EXPECT_EQ(column(rows, "display_name"), c.names) << c.what;
    }
    const auto rows = VLPartitionEntriesForDisplay(2, guid, table.get());
    // Indexes count the rows that are left: 0 is the first free space, whose empty bsdname comes
    // out as Unknown, and 3 is sdz9.
    EXPECT_EQ(rows[0].row.get("bsdname").stringValue(), "Unknown");
    EXPECT_EQ(rows[3].row.get("bsdname").stringValue(), "sdz9") << "a named row without media keeps its name";
    EXPECT_TRUE(rows[1].media);
    EXPECT_FALSE(rows[3].media);
}

TEST(PartitionList, TheDisplayOrderIsAStrictWeakOrdering)
{
    // Rows with equal, missing and odd values: the order must stay
    // irreflexive, asymmetric and transitive, with transitive equivalence.
    const ns::Array raw{row(3, "A", 100, 10),   row(1, "B", 100, 10),   row(2, "C", 0, 5),
                        ns::Value(ns::Dict{{"type", "Apple_Free"}}), row(0, "D", -1, 7),
                        ns::Value(ns::Dict{{"start", "x"}, {"size", 3}}), row(3, "E", 100, 10)};
    // Scheme 3 must drop none of these rows, or the odd ones would never reach the comparison
    // below.
    const auto rows = VLPartitionEntriesForDisplay(3, raw, nullptr);
    ASSERT_EQ(rows.size(), raw.size());
    auto less = VLPartitionDisplayOrder;
    // Two rows are equivalent when neither sorts before the other, which need not mean that they
    // are equal.
    auto equiv = [&](const auto& a, const auto& b) { return !less(a, b) && !less(b, a); };
    // Tries every triple, a row with itself included, because std::sort has undefined behaviour
    // with an order that breaks one of these rules.
    for (const auto& a : rows) {
        EXPECT_FALSE(less(a, a));
        for (const auto& b : rows) {
            if (less(a, b)) { EXPECT_FALSE(less(b, a)); }
            for (const auto& c : rows) {
                if (less(a, b) && less(b, c)) { EXPECT_TRUE(less(a, c)); }
                if (equiv(a, b) && equiv(b, c)) { EXPECT_TRUE(equiv(a, c)); }
            }
        }
    }
    auto sorted = rows;
    std::sort(sorted.begin(), sorted.end(), less);
    std::vector<std::int64_t> starts;
    // The 0 is the fallback for a start that yields no number.
    for (const auto& r : sorted) starts.push_back(r.row.get("start").int64Value(0));
    EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
}

// An independent FNV-1a over the bytes the identifier is made of.
std::string fnv(const std::string& bytes)
{
    // FNV-1a takes the xor before the multiplication, and the product wraps at 64 bits. Reading
    // the bytes as unsigned char keeps values from 0x80 up from being sign-extended into the upper
    // half of h.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    char text[32];
    // The digits are upper case and not padded, so a hash with leading zeros gives a shorter text.
    std::snprintf(text, sizeof text, "%" PRIX64 "_FNV", h);
    return text;
}

TEST(PartitionList, TheContentIdentifierHashesUUIDsPlacesAndTypes)
{
    auto table = KTMediaTable::create("/dev/null", "/nonexistent");
    table->add(volume("sdy1", kKTMediaFSTypeHFSPlusJ, "A", "0A0B0C0D-0000-4000-8000-000000000001"));
    const auto withMedia =
        VLPartitionEntriesForDisplay(3, ns::Array{row(1, "Apple_HFS", 2048, 256, "sdy1")}, table.get());
    std::string bytes = "0A0B0C0D-0000-4000-8000-000000000001";
    // Start and size follow as eight bytes each, lowest byte first: 2048 is 0x800, hence 00 08,
    // and 256 is 0x100, hence 00 01. The explicit length 8 is needed because the literals contain
    // zero bytes.
    bytes += std::string("\x00\x08\x00\x00\x00\x00\x00\x00", 8) + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
    bytes += "Apple_HFS";
    EXPECT_EQ(VLContentIDFromPartitionList(withMedia), fnv(bytes));

    // A single empty row hashes sixteen zero bytes; no rows give nothing.
    const auto zero = VLPartitionEntriesForDisplay(3, ns::Array{row(0, "", 0, 0)}, nullptr);
    // The sixteen bytes are the start and the size; the missing UUID and the empty type add
    // nothing.
    EXPECT_EQ(VLContentIDFromPartitionList(zero), fnv(std::string(16, '\0')));
    EXPECT_FALSE(VLContentIDFromPartitionList({}));

    // Two disks with the same layout and no UUIDs share their identifier.
    const ns::Array layout{row(1, "MSDOS", 2048, 4096, "sdx1"), row(2, "Linux", 6144, 4096, "sdx2")};
    // Only the device names differ from the layout above, so this fails if bsdname ever enters the
    // hash.
    const ns::Array twin{row(1, "MSDOS", 2048, 4096, "sdw1"), row(2, "Linux", 6144, 4096, "sdw2")};
    EXPECT_EQ(VLContentIDFromPartitionList(VLPartitionEntriesForDisplay(3, layout, nullptr)),
              VLContentIDFromPartitionList(VLPartitionEntriesForDisplay(3, twin, nullptr)));
}

} // namespace
