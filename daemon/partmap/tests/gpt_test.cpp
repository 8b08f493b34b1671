// The GPT engine against images made and checked by sgdisk, sfdisk and mmls.
#include "daemon/partmap/gpt.h"
#include "base/byte_units.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/runner/mem_buf.h"
#include "support/partmap_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <regex>
#include <unistd.h>
#include <zlib.h>

using namespace partmap;
using pmtest::scratch;

namespace {

using KT::kMiB;

// Builds the starting image with sgdisk, not with the engine under test, so an error shared by the
// engine's reader and writer can't hide. Empty args still give a disk with an empty GPT, which
// matters because the engine refuses to open a disk with no valid header.
std::string sgdisk_image(const scratch& s, const std::string& name, std::uint64_t bytes,
                         const std::vector<std::string>& args) {
    return pmtest::sgdisk_fixture(s.file(name), bytes, args);
}

// An open GPT device that is closed at the end of the scope.
struct open_gpt {
    // -1 means there is nothing to close: either the open failed or close() has already run.
    int fd = -1;
    open_gpt(const std::string& path, bool writable) {
        // A failed open is kept as a negative fd rather than reported here, so each test checks
        // g.fd before using the device.
        fd = writable ? gpt_open_device(path.c_str()) : gpt_open_device_readonly(path.c_str());
    }
    ~open_gpt() { close(); }
    // May be called early and again from the destructor. Resetting fd makes the second call do
    // nothing, so the device is closed once. Tests need the device closed before an outside tool
    // reads the image, by this call or by ending the scope.
    void close() {
        if (fd >= 0)
            gpt_close_device(fd);
        fd = -1;
    }
};

// Owns the buffer that gpt_get_partitions fills and frees it at the end of the scope.
struct listing {
    MemBuf buf = membuf_make(pt_list_increment);
    ~listing() { membuf_free(&buf); }
    // Copies the records out of the buffer, so the result stays valid after the destructor has
    // freed it.
    std::vector<pt_partition> rows() const {
        std::vector<pt_partition> out;
        for (int i = 0; i < buf.count; ++i)
            out.push_back(*membuf_at<pt_partition>(buf, static_cast<std::size_t>(i)));
        return out;
    }
};

// Opens read-only, lists and closes in one step. The checks are EXPECT and not ASSERT because
// gtest's ASSERT macros return without a value and can't be used in a function that returns one.
// After a failed open the test is marked failed and the caller gets an empty vector.
std::vector<pt_partition> list_gpt(const std::string& img, pt_list_form form) {
    open_gpt g(img, false);
    EXPECT_GE(g.fd, 0) << img;
    listing l;
    if (g.fd >= 0) {
        EXPECT_EQ(gpt_get_partitions(g.fd, &l.buf, form), 0);
    }
    return l.rows();
}

using pmtest::request;

// sgdisk -v's count of free sectors and free segments.
std::pair<std::int64_t, int> sgdisk_free(const std::string& img) {
    std::string report;
    // Only the report text is wanted here, so the verdict of the verify call is dropped.
    pmtest::sgdisk_verify(img, &report);
    std::smatch m;
    // The two counts may stand on one line or be parted by a single line break; the pattern takes
    // both. Group 1 is the sector count, group 2 the segment count.
    static const std::regex re(R"((\d+) free sectors[^\n]*\n?[^\n]*?available in (\d+)\s+segments)");
    // No real count is negative, so -1 makes the comparison in the caller fail when the report
    // can't be read, instead of letting it pass by chance.
    if (!std::regex_search(report, m, re))
        return {-1, -1};
    return {std::stoll(m[1]), std::stoi(m[2])};
}

// ---- reading ------------------------------------------------------------------

struct layout {
    // Shown in failure messages and also turned into the gtest name, so two layouts must still
    // differ once their spaces have become underscores.
    const char* title;
    std::uint64_t bytes;
    std::vector<std::string> sgdisk_args;
};

// sgdisk's names for the types in these layouts, and the names the listing
// must give them.
const std::map<std::string, std::string> listing_name_for_sgdisk_label = {
    {"EFI system partition", "EFI System Partition"}, {"Apple HFS/HFS+", "Apple_HFS"},
    {"Microsoft basic data", "MSDOS"},                {"Apple APFS", "Apple_APFS"},
    {"Recovery HD", "Apple_Boot"},                    {"Apple UFS", "Apple_UFS"},
    {"Apple Core Storage", "Apple_CoreStorage"},      {"Linux filesystem", "Unknown"},
};

class GptReading : public ::testing::TestWithParam<layout> {};

// Reads one image through the engine and through three independent tools, then compares field by
// field. The sizes are compared first, so matching each row by its start sector also proves that
// no partition is missing or extra.
TEST_P(GptReading, ListsWhatTheOraclesList) {
    scratch s;
    const layout& l = GetParam();
    const std::string img = sgdisk_image(s, "disk.img", l.bytes, l.sgdisk_args);
    const auto sg = pmtest::sgdisk_read(img);
    const auto sf = pmtest::sfdisk_read(img);
    const auto mm = pmtest::mmls_read(img, "gpt");
    const auto rows = list_gpt(img, pt_list_form::complete);

    ASSERT_EQ(rows.size(), sg.parts.size());
    ASSERT_EQ(rows.size(), sf.parts.size());
    std::vector<pmtest::mm_row> mm_parts;
    // mmls also prints rows for the partition metadata and for unallocated space. They have no
    // table entry behind them and would upset the count below.
    for (const auto& r : mm)
        if (r.slot != "Meta" && r.slot != "-------")
            mm_parts.push_back(r);
    ASSERT_EQ(mm_parts.size(), rows.size());

    // Our rows come in disk order; the oracles are matched by start.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(l.title) + " index " + std::to_string(row.index));
        auto sgp = std::find_if(sg.parts.begin(), sg.parts.end(), [&](const auto& p) { return p.first == row.start; });
        ASSERT_NE(sgp, sg.parts.end());
        // index is the number of the table entry, not the position in the list. In the layout out
        // of table order, entry 3 starts at 2048 and is listed before entry 1.
        EXPECT_EQ(row.index, sgp->number);
        // sgdisk gives an inclusive last sector, hence the + 1: a partition from 100 to 200 has
        // 101 sectors.
        EXPECT_EQ(row.size, sgp->last - sgp->first + 1);
        EXPECT_EQ(uuid_text(row.type_guid), sgp->type_guid);
        EXPECT_EQ(uuid_text(row.unique_guid), sgp->unique_guid);
        EXPECT_EQ(pmtest::gpt_name_text(row.gpt_name), sgp->name);
        EXPECT_EQ(row.name[0], 0);  // GPT rows carry their name in gpt_name only
        // Only attribute bit 0 is carried into the flags. The layout with "-A 2:set:0" is the one
        // that sets it; the other partitions check that it stays clear.
        EXPECT_EQ((row.flags & pt_flag_gpt_attr0) != 0, (sgp->attributes & 1) != 0);
        // Guards the at() below, which would throw for a label not in the map. A layout that uses
        // a new type needs an entry in that map first.
        ASSERT_TRUE(listing_name_for_sgdisk_label.count(sgp->type_label)) << sgp->type_label;
        EXPECT_STREQ(row.type, listing_name_for_sgdisk_label.at(sgp->type_label).c_str());

        auto sfp = std::find_if(sf.parts.begin(), sf.parts.end(), [&](const auto& p) { return p.start == row.start; });
        ASSERT_NE(sfp, sf.parts.end());
        EXPECT_EQ(row.size, sfp->size);
        EXPECT_EQ(uuid_text(row.type_guid), sfp->type);
        EXPECT_EQ(uuid_text(row.unique_guid), sfp->uuid);
        EXPECT_EQ(pmtest::gpt_name_text(row.gpt_name), sfp->name);

        auto mmp = std::find_if(mm_parts.begin(), mm_parts.end(), [&](const auto& p) { return p.start == row.start; });
        ASSERT_NE(mmp, mm_parts.end());
        EXPECT_EQ(row.size, mmp->length);
        // mmls counts slots from 0 and the engine counts entries from 1, so slot 2 is index 3.
        // stoul reads base 10, so leading zeros in the slot do no harm.
        EXPECT_EQ(std::stoul(mmp->slot) + 1, row.index);
    }

    // The display form adds the free areas: the same free space, in as many
    // pieces, as sgdisk counts.
    const auto shown = list_gpt(img, pt_list_form::display);
    std::int64_t free_sectors = 0;
    int free_pieces = 0;
    // Holds the first sector after the previous row. A row may start exactly there, as adjacent
    // areas do, but not before it.
    std::int64_t previous_end = 0;
    for (const auto& row : shown) {
        EXPECT_GE(row.start, previous_end);  // disk order, no overlap
        previous_end = row.start + row.size;
        // Table entries are numbered from 1, which leaves index 0 to mark a row that stands for
        // free space.
        if (row.index == 0) {
            EXPECT_STREQ(row.type, "Apple_Free");
            free_sectors += row.size;
            ++free_pieces;
        }
    }
    // Each display row is either a partition or a free area, so the partitions must all still be
    // there beside the added free rows.
    EXPECT_EQ(shown.size(), rows.size() + static_cast<std::size_t>(free_pieces));
    const auto [sg_free, sg_pieces] = sgdisk_free(img);
    EXPECT_EQ(free_sectors, sg_free);
    EXPECT_EQ(free_pieces, sg_pieces);
}

// Between them the layouts cover entry order that differs from disk order, unused entries between
// used ones (1, 2 and 7 of 8), starts that are not aligned, a primary table away from sector 2,
// and a disk with no partitions.
INSTANTIATE_TEST_SUITE_P(
    Layouts, GptReading,
    ::testing::Values(
        layout{"efi hfs data", 16 * kMiB,
               {"-n", "1:2048:+1M", "-t", "1:EF00", "-c", "1:EFI", "-n", "2:0:+4M", "-t", "2:AF00", "-c",
                "2:Mac HD", "-n", "3:0:+2M", "-t", "3:0700", "-c", "3:Win"}},
        layout{"apple types out of table order", 24 * kMiB,
               {"-n", "3:2048:+2M", "-t", "3:AF0A", "-c", "3:Container", "-n", "1:0:+1M", "-t", "1:AB00", "-n",
                "2:0:+3M", "-t", "2:8300", "-c", "2:linux root", "-A", "2:set:0", "-n", "5:0:+1M", "-t", "5:A800",
                "-n", "4:0:+1M", "-t", "4:AF05"}},
        layout{"small table with gaps", 8 * kMiB,
               {"--resize-table=8", "-a", "1", "-n", "1:100:200", "-t", "1:0700", "-n", "2:1000:+500", "-t", "2:EF00",
                "-n", "7:5000:5999", "-t", "7:AF00"}},
        layout{"table moved up", 8 * kMiB,
               {"-j", "2048", "-n", "1:4096:+1M", "-t", "1:AF00", "-n", "2:0:+1M", "-t", "2:EF00"}},
        layout{"empty table", 4 * kMiB, {}}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in a parameter name, so "efi hfs
        // data" becomes "efi_hfs_data". The cast to unsigned char is needed because isalnum is
        // undefined for negative values.
        std::string n = info.param.title;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });

// ---- creating -------------------------------------------------------------------

TEST(GptCreate, NewEmptyTablePassesSgdisk) {
    scratch s;
    const std::uint64_t bytes = 20 * kMiB;
    // 20 MiB is 40960 sectors, so the last usable sector is 40926. Sectors 40927 to 40958 hold the
    // secondary table and 40959 its header.
    const std::int64_t n = static_cast<std::int64_t>(bytes / 512);
    // The image starts with two partitions, so the test also shows that gpt_create replaces an
    // existing table instead of keeping its entries.
    const std::string img = sgdisk_image(s, "disk.img", bytes, {"-n", "1:0:+1M", "-n", "2:0:+1M"});
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        // The scope ends right after this call, which closes the device before the outside tools
        // read the image.
        ASSERT_EQ(gpt_create(g.fd, 128), 0);
    }
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(img, &report)) << report;
    const auto sg = pmtest::sgdisk_read(img);
    EXPECT_TRUE(sg.parts.empty());
    EXPECT_EQ(sg.entries, 128u);
    EXPECT_EQ(sg.table_first, 2);
    // 128 entries of 128 bytes are 16384 bytes, or 32 sectors. Starting at sector 2, the table
    // ends at 33 and usable space begins at 34.
    EXPECT_EQ(sg.table_last, 33);
    EXPECT_EQ(sg.first_usable, 34);
    EXPECT_EQ(sg.last_usable, n - 34);
    const auto sf = pmtest::sfdisk_read(img);
    EXPECT_EQ(sf.label, "gpt");
    EXPECT_EQ(sf.first_lba, 34);
    EXPECT_EQ(sf.last_lba, n - 34);
    // Sector 0: one protective slot over the rest of the disk.
    const auto mbr = pmtest::sfdisk_read(img, true);
    EXPECT_EQ(mbr.label, "dos");
    ASSERT_EQ(mbr.parts.size(), 1u);
    EXPECT_EQ(mbr.parts[0].type, "EE");
    EXPECT_EQ(mbr.parts[0].start, 1);
    // The slot starts at sector 1, so covering the rest of the disk takes n - 1 sectors, here
    // 40959.
    EXPECT_EQ(mbr.parts[0].size, n - 1);
    // Every entry is unused (zero type) and has its own random unique GUID.
    const auto table = pmtest::read_bytes(img, 2 * 512, 128 * 128);
    std::set<std::string> uniques;
    for (int i = 0; i < 128; ++i) {
        const std::uint8_t* e = table.data() + i * 128;
        // Bytes 0 to 15 of an entry are its type GUID and bytes 16 to 31 its unique GUID. A zero
        // type alone marks an entry unused, so the unique GUID may be set in an unused entry.
        EXPECT_TRUE(std::all_of(e, e + 16, [](std::uint8_t b) { return b == 0; })) << i;
        EXPECT_FALSE(std::all_of(e + 16, e + 32, [](std::uint8_t b) { return b == 0; })) << i;
        // Collecting the raw 16 bytes in a set shows duplicates: the set reaches 128 only if no
        // two entries share a GUID.
        uniques.insert(std::string(e + 16, e + 32));
    }
    EXPECT_EQ(uniques.size(), 128u);
    // The secondary copy of the table is the same bytes.
    EXPECT_EQ(pmtest::read_bytes(img, static_cast<std::uint64_t>(n - 33) * 512, 128 * 128), table);
}

// The entry count passed to gpt_create decides how many sectors the table takes, and the first
// usable sector must follow from it rather than stay at 34.
TEST(GptCreate, FewerEntriesGiveASmallerTable) {
    scratch s;
    const std::string img = sgdisk_image(s, "disk.img", 8 * kMiB, {});
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        ASSERT_EQ(gpt_create(g.fd, 16), 0);
    }
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(img, &report)) << report;
    const auto sg = pmtest::sgdisk_read(img);
    EXPECT_EQ(sg.entries, 16u);
    EXPECT_EQ(sg.first_usable, 2 + 4);  // 16 x 128 bytes: four sectors
}

// ---- adding ---------------------------------------------------------------------

TEST(GptAdd, EveryNameOfTheAddTableGivesItsType) {
    // Several names lead to one GUID, so adding and listing are not mirror images: "linux",
    // "windows" and "NTFS" all store the Microsoft basic data type, which the listing shows as
    // MSDOS.
    struct row {
        const char* name;
        const char* type_guid;  // as the format's owners publish it
    } rows[] = {
        {"efi", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
        {"EFI System Partition", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
        {"hfs", "48465300-0000-11AA-AA11-00306543ECAC"},
        {"Apple_HFS", "48465300-0000-11AA-AA11-00306543ECAC"},
        {"Apple_HFSX", "48465300-0000-11AA-AA11-00306543ECAC"},
        {"Hidden_HFS", "48AB5423-983E-4181-B04E-302B613618B5"},
        {"ufs", "55465300-0000-11AA-AA11-00306543ECAC"},
        {"Apple_UFS", "55465300-0000-11AA-AA11-00306543ECAC"},
        {"linux", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
        {"windows", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
        {"MSDOS", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
        {"NTFS", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
        {"ExFAT", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
        {"exfat", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
    };
    scratch s;
    const std::string img = sgdisk_image(s, "disk.img", 32 * kMiB, {});
    std::int64_t start = 2048;
    // Each addition takes the first unused entry, so on an empty table the numbers run 1, 2, 3 in
    // the order of the rows.
    std::uint32_t expected_number = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The device is opened anew for each row, so every addition builds on the table the
        // previous one left on disk and not on state kept in memory.
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        std::uint32_t number = 0;
        ASSERT_EQ(gpt_addpi(g.fd, request(r.name, start, 1000, 0, std::string("p-") + r.name), &number), 0);
        EXPECT_EQ(number, expected_number++);
        g.close();
        // Starts are 2000 sectors apart and partitions 1000 long, so they never touch. The 14th
        // runs from 28048 to 29047, well inside the 65536 sectors of the image.
        start += 2000;
    }
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(img, &report)) << report;
    const auto sg = pmtest::sgdisk_read(img);
    ASSERT_EQ(sg.parts.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(sg.parts[i].number, i + 1);
        EXPECT_EQ(sg.parts[i].first, 2048 + static_cast<std::int64_t>(i) * 2000);
        // The last sector is inclusive: the first partition starts at 2048, has 1000 sectors and
        // ends at 3047.
        EXPECT_EQ(sg.parts[i].last, 2048 + static_cast<std::int64_t>(i) * 2000 + 999);
        EXPECT_EQ(sg.parts[i].type_guid, rows[i].type_guid);
        EXPECT_EQ(sg.parts[i].name, std::string("p-") + rows[i].name);
    }
}

TEST(GptAdd, UnknownTypeNameChangesNothing) {
    scratch s;
    const std::string img = sgdisk_image(s, "disk.img", 8 * kMiB, {"-n", "1:0:+1M"});
    const std::string before = pmtest::sha256(img);
    // The listing can print Apple_APFS and Apple_Boot, but the add table doesn't take them. The
    // others check that a near match such as "hfs+" is not accepted as "hfs".
    for (const char* name : {"Apple_APFS", "Apple_Boot", "hfs+", "", "EXFAT_"}) {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        // Starts at a nonzero value so that the check below proves the failed call itself wrote 0.
        std::uint32_t number = 7;
        EXPECT_EQ(gpt_addpi(g.fd, request(name, 0, 0), &number), -1) << name;
        EXPECT_EQ(number, 0u);
    }
    EXPECT_EQ(pmtest::sha256(img), before);
}

TEST(GptAdd, KeepsAGivenUniqueGuidAndName) {
    scratch s;
    const std::string img = sgdisk_image(s, "disk.img", 8 * kMiB, {});
    // All 16 bytes differ. GPT stores the first three fields of a GUID little-endian, so a field
    // written in the wrong byte order would read back as different text.
    const char* guid = "0F1E2D3C-4B5A-4968-8776-655443322110";
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        // The number of the new entry is optional; a caller that doesn't need it passes nullptr.
        ASSERT_EQ(gpt_addpi(g.fd, request("hfs", 4096, 2048, 0, "Named One", guid), nullptr), 0);
    }
    const auto sg = pmtest::sgdisk_read(img);
    ASSERT_EQ(sg.parts.size(), 1u);
    EXPECT_EQ(sg.parts[0].unique_guid, guid);
    EXPECT_EQ(sg.parts[0].name, "Named One");
}

// Start 0 and size 0 mean "the first place that fits" and "all of it"; a
// partition never lands outside the usable sectors.
TEST(GptAdd, PlacementOfRequests) {
    // On the 8 MiB image of 16384 sectors the usable range is 34 to 16350. With a partition at
    // 2048 to 4095, the free areas are 34 to 2047 and 4096 to 16350.
    struct row {
        const char* title;
        std::vector<std::string> sgdisk_args;
        std::int64_t start, size;
        bool accepted;
        // Rows that must be refused hold zeros here, and the loop leaves them before these fields
        // are read.
        std::int64_t first, last;  // as sgdisk then lists the new partition
    } rows[] = {
        {"first free area, given size", {"-n", "1:2048:4095"}, 0, 100, true, 34, 133},
        {"first free area, all of it", {"-n", "1:2048:4095"}, 0, 0, true, 34, 2047},
        {"given start inside the gap", {"-n", "1:2048:4095"}, 5000, 10, true, 5000, 5009},
        {"given start, rest of the area", {"-n", "1:2048:4095"}, 16000, 0, true, 16000, 16350},
        {"start on a partition", {"-n", "1:2048:4095"}, 3000, 10, false, 0, 0},
        {"too large for the gap", {"-n", "1:2048:4095"}, 100, 2000, false, 0, 0},
        {"larger than the disk", {}, 0, 17000, false, 0, 0},
        // The table moved to 2048: sectors 2..2047 are free but not usable.
        {"usable sectors only", {"-j", "2048"}, 0, 100, true, 2080, 2179},
        {"start below the usable sectors", {"-j", "2048"}, 40, 10, false, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        scratch s;
        const std::string img = sgdisk_image(s, "disk.img", 8 * kMiB, r.sgdisk_args);
        // Taken before the call, because a refused request must leave the image byte for byte the
        // same, not merely leave the table equivalent.
        const std::string before = pmtest::sha256(img);
        std::uint32_t number = 0;
        {
            open_gpt g(img, true);
            ASSERT_GE(g.fd, 0);
            // Compares success with the expected answer in one check. For example, 2000 sectors
            // from 100 would end at 2099, past the start of the partition at 2048, so that request
            // must fail.
            EXPECT_EQ(gpt_addpi(g.fd, request("hfs", r.start, r.size), &number) == 0, r.accepted);
        }
        if (!r.accepted) {
            EXPECT_EQ(pmtest::sha256(img), before);
            continue;
        }
        std::string report;
        EXPECT_TRUE(pmtest::sgdisk_verify(img, &report)) << report;
        const auto sg = pmtest::sgdisk_read(img);
        auto p = std::find_if(sg.parts.begin(), sg.parts.end(), [&](const auto& x) { return x.number == number; });
        ASSERT_NE(p, sg.parts.end());
        // With the table moved to 2048 its 32 sectors end at 2079, so the first place is 2080 even
        // though lower sectors are free.
        EXPECT_EQ(p->first, r.first);
        EXPECT_EQ(p->last, r.last);
    }
}

TEST(GptAdd, AFullTableRefusesWithItsMessage) {
    scratch s;
    const std::string img = sgdisk_image(s, "disk.img", 8 * kMiB, {"--resize-table=4"});
    // Created before the engine is called so that the message is caught while it is being traced.
    pmtest::trace_capture trace;
    for (int i = 0; i < 4; ++i) {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        std::uint32_t number = 0;
        // Start 0 puts each partition in the first area that fits, so the four never collide and
        // only the number of entries can stop the fifth.
        ASSERT_EQ(gpt_addpi(g.fd, request("hfs", 0, 100), &number), 0);
        EXPECT_EQ(number, static_cast<std::uint32_t>(i + 1));
    }
    const std::string before = pmtest::sha256(img);
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        EXPECT_EQ(gpt_addpi(g.fd, request("hfs", 0, 100), nullptr), -1);
    }
    EXPECT_TRUE(trace.contains(img + ": error: no available table entries"));
    EXPECT_EQ(pmtest::sha256(img), before);
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(img, &report)) << report;
}

// ---- removing ---------------------------------------------------------------------

TEST(GptRemove, MarksTheEntryUnusedInBothTables) {
    scratch s;
    const std::string img =
        sgdisk_image(s, "disk.img", 16 * kMiB,
                     {"-n", "1:0:+1M", "-n", "2:0:+1M", "-c", "2:middle", "-n", "3:0:+1M", "-t", "3:AF00"});
    const auto before = pmtest::sgdisk_read(img);
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        ASSERT_EQ(gpt_remove(g.fd, 2), 0);
    }
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(img, &report)) << report;
    const auto after = pmtest::sgdisk_read(img);
    ASSERT_EQ(after.parts.size(), 2u);
    EXPECT_EQ(after.parts[0].number, 1u);
    // Removing entry 2 doesn't close the gap: entry 3 keeps its number and its unique GUID, so
    // references to the remaining partitions stay valid.
    EXPECT_EQ(after.parts[1].number, 3u);
    EXPECT_EQ(after.parts[1].unique_guid, before.parts[2].unique_guid);
    // The secondary table agrees: sgdisk reads it when the primary is gone.
    pmtest::write_bytes(img, 512, std::vector<std::uint8_t>(512, 0));
    pmtest::run_ok({"/usr/sbin/sgdisk", "-b", s.file("unused.bak"), img});  // reads without asking
    // Sector 1 was zeroed above, so these two partitions can only come from the secondary copy.
    // Three would mean that the removal had reached the primary alone.
    const auto from_backup = pmtest::sfdisk_read(img);
    EXPECT_EQ(from_backup.parts.size(), 2u);

    // The freed entry is the first unused one again.
    scratch t;
    const std::string img2 = sgdisk_image(t, "disk.img", 16 * kMiB, {"-n", "1:0:+1M", "-n", "2:0:+1M", "-n", "3:0:+1M"});
    // Remove and add run on one open device, so the table in memory must already show entry 2 as
    // unused, not only the one on disk.
    open_gpt g(img2, true);
    ASSERT_GE(g.fd, 0);
    ASSERT_EQ(gpt_remove(g.fd, 2), 0);
    std::uint32_t number = 0;
    // Entry and place are chosen separately: the number is the lowest unused entry, while start 0
    // and size 0 ask for the whole of the first free area.
    ASSERT_EQ(gpt_addpi(g.fd, request("hfs", 0, 0), &number), 0);
    EXPECT_EQ(number, 2u);
}

TEST(GptRemove, IndexWithoutEntryChangesNothing) {
    scratch s;
    const std::string img = sgdisk_image(s, "disk.img", 8 * kMiB, {"-n", "1:0:+1M"});
    const std::string before = pmtest::sha256(img);
    // Entries count from 1, so 0 names none; 2 and 128 are unused, 129 is just past the table of
    // 128, and the last value is the largest an index can hold. Each call returns 0 and writes
    // nothing.
    for (std::uint32_t index : {0u, 2u, 128u, 129u, 0xFFFFFFFFu}) {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        EXPECT_EQ(gpt_remove(g.fd, index), 0) << index;
    }
    EXPECT_EQ(pmtest::sha256(img), before);
}

// ---- repairs ------------------------------------------------------------------------

struct damage {
    // Used unchanged as the gtest name, so it may hold only letters, digits and underscores.
    const char* title;
    // n is the sector count before the damage, so n - 1 is the sector of the secondary header.
    std::function<void(const std::string& img, std::int64_t n)> apply;
    unsigned pending;  // the copy the open rebuilds in memory
};

class GptRepair : public ::testing::TestWithParam<damage> {};

// Opening a damaged disk read-write writes nothing: the copy rebuilt in
// memory is reported, and the repair reaches the disk only when asked for.
TEST_P(GptRepair, OpenWritesNothingAndTheAskedRepairRestoresBothCopies) {
    scratch s;
    const std::string img = sgdisk_image(s, "disk.img", 16 * kMiB,
                                         {"-n", "1:2048:+1M", "-t", "1:EF00", "-c", "1:EFI", "-n", "2:0:+4M",
                                          "-t", "2:AF00", "-c", "2:Mac HD"});
    const auto before = pmtest::sgdisk_read(img);
    GetParam().apply(img, static_cast<std::int64_t>(16 * kMiB / 512));
    // Copied after the damage, as the reference for proving that the open alone changes no byte.
    const std::string damaged = s.file("damaged.img");
    pmtest::run_ok({"/bin/cp", img, damaged});
    std::int64_t n = 0;
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        // gpt_current() describes the device that is open now, so it is read inside the scope,
        // before the close.
        EXPECT_EQ(gpt_current().pending_repair, GetParam().pending);
        // Taken from the device and not from the fixture size, because one case grows the image:
        // 19 MiB gives 38912 sectors.
        n = gpt_current().sectors();
    }
    // cmp exits with a nonzero status at the first difference, so any byte written by the open
    // would show up here.
    pmtest::run_ok({"/usr/bin/cmp", "-s", img, damaged});
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        // This second open has to rebuild the copy in memory again, since the first one stored
        // nothing. Only this call writes it out and clears the pending mark.
        ASSERT_EQ(gpt_write_repair(g.fd), 0);
        EXPECT_EQ(gpt_current().pending_repair, 0u);
    }
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(img, &report)) << report;
    const auto after = pmtest::sgdisk_read(img);
    ASSERT_EQ(after.parts.size(), before.parts.size());
    for (std::size_t i = 0; i < after.parts.size(); ++i) {
        EXPECT_EQ(after.parts[i].first, before.parts[i].first);
        EXPECT_EQ(after.parts[i].last, before.parts[i].last);
        EXPECT_EQ(after.parts[i].unique_guid, before.parts[i].unique_guid);
        EXPECT_EQ(after.parts[i].type_guid, before.parts[i].type_guid);
        EXPECT_EQ(after.parts[i].name, before.parts[i].name);
    }
    // For the grown disk this is 38878, which shows that the repair moved the end of usable space
    // to match the new size.
    EXPECT_EQ(after.last_usable, n - 34);
    // Both copies are whole again: each alone gives the same table.
    const std::string copy = s.file("copy.img");
    pmtest::run_ok({"/bin/cp", img, copy});
    pmtest::write_bytes(copy, 512, std::vector<std::uint8_t>(512, 0));
    EXPECT_EQ(pmtest::sfdisk_read(copy).parts.size(), before.parts.size());
    // The image is copied afresh before the other header is wiped. Otherwise both headers would be
    // gone and neither copy could be read.
    pmtest::run_ok({"/bin/cp", img, copy});
    pmtest::write_bytes(copy, static_cast<std::uint64_t>(n - 1) * 512, std::vector<std::uint8_t>(512, 0));
    EXPECT_EQ(pmtest::sfdisk_read(copy).parts.size(), before.parts.size());
}

INSTANTIATE_TEST_SUITE_P(
    Damages, GptRepair,
    ::testing::Values(
        damage{"primary_header_byte", [](const std::string& img, std::int64_t) {
                   // Byte 40 of the header is the low byte of the first usable LBA. The change
                   // turns 34 into 120, a plausible value that only the header checksum can
                   // expose.
                   auto b = pmtest::read_bytes(img, 512 + 40, 1);
                   b[0] ^= 0x5A;
                   pmtest::write_bytes(img, 512 + 40, b);
               }, gpt_repair_primary},
        damage{"primary_header_zeroed",
               [](const std::string& img, std::int64_t) { pmtest::write_bytes(img, 512, std::vector<std::uint8_t>(512, 0)); }, gpt_repair_primary},
        damage{"primary_table_byte", [](const std::string& img, std::int64_t) {
                   // Byte 130 of the table is the third byte of entry 2's type GUID. The header
                   // stays intact, so the damage shows only in the checksum over the table.
                   auto b = pmtest::read_bytes(img, 2 * 512 + 130, 1);
                   b[0] ^= 0x01;
                   pmtest::write_bytes(img, 2 * 512 + 130, b);
               }, gpt_repair_primary},
        damage{"secondary_header_zeroed",
               [](const std::string& img, std::int64_t n) {
                   pmtest::write_bytes(img, static_cast<std::uint64_t>(n - 1) * 512, std::vector<std::uint8_t>(512, 0));
               }, gpt_repair_secondary},
        damage{"secondary_table_byte", [](const std::string& img, std::int64_t n) {
                   // The secondary table begins 33 sectors before the end of the disk. Byte 20
                   // lies in the unique GUID of its first entry.
                   const std::uint64_t at = static_cast<std::uint64_t>(n - 33) * 512 + 20;
                   auto b = pmtest::read_bytes(img, at, 1);
                   b[0] ^= 0xFF;
                   pmtest::write_bytes(img, at, b);
               }, gpt_repair_secondary},
        damage{"disk_grown", [](const std::string& img, std::int64_t) {
                   // Growing the file leaves the secondary header at the old last sector, while
                   // the new last sector holds nothing. The primary is still good, so the
                   // secondary has to be rebuilt at the new end.
                   std::filesystem::resize_file(img, 16 * kMiB + 3 * kMiB);
               }, gpt_repair_secondary}),
    [](const auto& info) { return std::string(info.param.title); });

// A damaged primary is used from the backup; the next change of the table
// writes both copies whole.
TEST(GptRepair, DamagedPrimaryIsWrittenWithTheNextChange) {
    scratch s;
    const std::string img = sgdisk_image(s, "disk.img", 8 * kMiB, {"-n", "1:0:+1M", "-c", "1:kept"});
    auto header = pmtest::read_bytes(img, 512 + 24, 1);  // inside my_lba
    header[0] ^= 0x01;
    pmtest::write_bytes(img, 512 + 24, header);
    const std::string damaged = s.file("damaged.img");
    pmtest::run_ok({"/bin/cp", img, damaged});
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        EXPECT_EQ(gpt_current().pending_repair, gpt_repair_primary);
    }
    pmtest::run_ok({"/usr/bin/cmp", "-s", img, damaged});
    EXPECT_FALSE(pmtest::sgdisk_verify(img)) << "the fixture must start damaged";
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        std::uint32_t number = 0;
        // The request knows nothing of the damage. The addition starts from the table rebuilt out
        // of the backup and writes both copies, which is why the pending mark is clear afterwards.
        ASSERT_EQ(gpt_addpi(g.fd, request("hfs", 0, 0), &number), 0);
        EXPECT_EQ(number, 2u);
        EXPECT_EQ(gpt_current().pending_repair, 0u);
    }
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(img, &report)) << report;
    const auto after = pmtest::sgdisk_read(img);
    ASSERT_EQ(after.parts.size(), 2u);
    // Entry 1 existed only in the backup's valid copy, so its name proves that the addition didn't
    // start from an empty table.
    EXPECT_EQ(after.parts[0].name, "kept");
}

TEST(GptRepairReadOnly, RepairsInMemoryOnly) {
    scratch s;
    const std::string img = sgdisk_image(s, "disk.img", 8 * kMiB, {"-n", "1:0:+1M", "-c", "1:kept"});
    pmtest::write_bytes(img, 512, std::vector<std::uint8_t>(512, 0));
    const std::string before = pmtest::sha256(img);
    // list_gpt opens read-only. With the primary header zeroed, the row can come only from the
    // secondary copy.
    const auto rows = list_gpt(img, pt_list_form::complete);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(pmtest::gpt_name_text(rows[0].gpt_name), "kept");
    EXPECT_EQ(pmtest::sha256(img), before);
}

TEST(GptRepair, BothCopiesDamagedIsRefused) {
    scratch s;
    const std::string img = sgdisk_image(s, "disk.img", 8 * kMiB, {"-n", "1:0:+1M"});
    pmtest::write_bytes(img, 512, std::vector<std::uint8_t>(512, 0));
    pmtest::write_bytes(img, 8 * kMiB - 512, std::vector<std::uint8_t>(512, 0));
    const std::string before = pmtest::sha256(img);
    // Cleared first so that a value left by an earlier call can't pass for the engine's own error.
    errno = 0;
    EXPECT_EQ(gpt_open_device(img.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pmtest::sha256(img), before);
}

// ---- hostile tables ------------------------------------------------------------------

// Rewrites both GPTs of an sgdisk image after `change` edited the headers
// and tables, sealing them with zlib's CRC-32 so that only the edited
// values can make the engine refuse them.
void rewrite_gpts(const std::string& img, std::int64_t n,
                  const std::function<void(gpt_header_record&, std::vector<std::uint8_t>& table)>& change) {
    // Both copies get the same change. If only one were edited, the engine could fall back on the
    // other and the bad value would go untested.
    for (const std::int64_t lba : {std::int64_t{1}, n - 1}) {
        auto sector = pmtest::read_bytes(img, static_cast<std::uint64_t>(lba) * 512, 512);
        gpt_header_record h{};
        load_record(h, sector.data(), sector.size());
        // Worked out before change runs, so the table goes back to its real place even when the
        // change points table_lba beyond the disk.
        const std::uint64_t table_at = h.table_lba.get() * 512;
        // Assumes the default table of 128 entries of 128 bytes, so this helper suits only images
        // whose table was not resized.
        auto table = pmtest::read_bytes(img, table_at, 128 * 128);
        change(h, table);
        // The product is taken in 64 bits and capped at the bytes in hand. Four billion entries of
        // 128 bytes would ask for about 550 GB, while the buffer holds 16384 bytes.
        h.table_crc.set(static_cast<std::uint32_t>(
            ::crc32(0, table.data(), static_cast<uInt>(std::min<std::uint64_t>(
                                         std::uint64_t{h.entry_count.get()} * h.entry_size.get(), table.size())))));
        // The header checksum is defined over the header with its own field set to zero. So the
        // field is cleared and the record stored first, then the sum is taken and the record
        // stored again.
        h.header_crc.set(0);
        store_record(h, sector.data(), sector.size());
        // A changed header_size may exceed the sector; 1000 is cut to 512 so that the sum doesn't
        // read past the buffer.
        const uInt size = std::min<uInt>(h.header_size.get(), 512);
        h.header_crc.set(static_cast<std::uint32_t>(::crc32(0, sector.data(), size)));
        store_record(h, sector.data(), sector.size());
        pmtest::write_bytes(img, static_cast<std::uint64_t>(lba) * 512, sector);
        pmtest::write_bytes(img, table_at, table);
    }
}

// i counts from 0, so 1 edits the second entry. Loading the record first keeps the fields that are
// not set here.
void set_entry(std::vector<std::uint8_t>& table, int i, std::uint64_t first, std::uint64_t last) {
    gpt_entry_record e{};
    load_record(e, table.data() + i * 128, 128);
    // Any nonzero type marks the entry as used. With a zero type it would count as unused and its
    // bad range would not be looked at.
    e.type_guid[0] = 0x11;
    e.first_lba.set(first);
    e.last_lba.set(last);
    store_record(e, table.data() + i * 128, 128);
}

TEST(GptHostile, HybridMbrIsNotMadeFromADamagedFirstUsableLba) {
    // The protective slot's size is the first usable LBA less the header's
    // own: a header where that difference wraps must not give a slot (nor
    // hide the Windows partition from the MBR behind it); the partition is
    // still added to the GPT.
    const std::int64_t n = static_cast<std::int64_t>(8 * kMiB / 512);
    // In the primary header the first row gives 0 - 1, which wraps to the largest 64-bit value;
    // the second gives 34 - 5000, which wraps as well.
    struct row {
        const char* title;
        std::function<void(gpt_header_record&, std::vector<std::uint8_t>&)> change;
    } rows[] = {
        {"first usable LBA 0", [](gpt_header_record& h, auto&) { h.first_usable_lba.set(0); }},
        {"own LBA after the first usable", [](gpt_header_record& h, auto&) { h.my_lba.set(5000); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        scratch s;
        const std::string img = sgdisk_image(s, "disk.img", 8 * kMiB, {"-n", "1:2048:+1M", "-t", "1:AF00"});
        rewrite_gpts(img, n, r.change);
        // Taken after the rewrite and before the open, so any change to sector 0 comes from the
        // addition.
        const auto sector0 = pmtest::read_bytes(img, 0, 512);
        const int fd = gpt_open_device(img.c_str());
        ASSERT_GE(fd, 0);
        pt_partition windows{};
        // The Windows type is what would call for an MBR slot beside the GPT entry; another type
        // would not exercise this path.
        std::strcpy(windows.type, "MSDOS");
        windows.start = 8192;
        windows.size = 2048;
        std::uint32_t number = 0;
        EXPECT_EQ(gpt_addpi(fd, windows, &number), 0);
        gpt_close_device(fd);
        EXPECT_EQ(number, 2u);
        // The new partition is entry 2 of the GPT, yet sector 0 must be untouched: no slot was
        // made from the wrapped size.
        EXPECT_EQ(pmtest::read_bytes(img, 0, 512), sector0);
    }
}

TEST(GptHostile, MalformedTablesAreRefusedWithoutHarm) {
    const std::int64_t n = static_cast<std::int64_t>(8 * kMiB / 512);
    // Each row breaks one rule in tables that are otherwise valid and correctly sealed, so a
    // refusal points to that rule. Overlap, for instance, puts 3000 to 3100 inside the existing
    // 2048 to 4095.
    struct row {
        const char* title;
        std::function<void(gpt_header_record&, std::vector<std::uint8_t>&)> change;
    } rows[] = {
        {"header larger than its sector", [](gpt_header_record& h, auto&) { h.header_size.set(1000); }},
        {"header smaller than the format", [](gpt_header_record& h, auto&) { h.header_size.set(20); }},
        {"entries of 64 bytes", [](gpt_header_record& h, auto&) { h.entry_size.set(64); }},
        {"entries of an odd size", [](gpt_header_record& h, auto&) { h.entry_size.set(129); }},
        {"four billion entries", [](gpt_header_record& h, auto&) { h.entry_count.set(0xFFFFFFFFu); }},
        {"table beyond the disk", [n](gpt_header_record& h, auto&) { h.table_lba.set(static_cast<std::uint64_t>(n)); }},
        {"table over the end", [n](gpt_header_record& h, auto&) { h.table_lba.set(static_cast<std::uint64_t>(n - 3)); }},
        {"partition ends before it starts", [](auto&, std::vector<std::uint8_t>& t) { set_entry(t, 1, 5000, 4000); }},
        {"partition beyond the disk", [n](auto&, std::vector<std::uint8_t>& t) {
             // The disk has 16384 sectors, so this partition would end at 16394. Its start is
             // valid, which leaves the end as the only reason to refuse it.
             set_entry(t, 1, 5000, static_cast<std::uint64_t>(n + 10));
         }},
        {"partitions overlap", [](auto&, std::vector<std::uint8_t>& t) { set_entry(t, 1, 3000, 3100); }},
        {"partition over the header", [](auto&, std::vector<std::uint8_t>& t) { set_entry(t, 1, 1, 100); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        scratch s;
        const std::string img = sgdisk_image(s, "disk.img", 8 * kMiB, {"-n", "1:2048:4095"});
        rewrite_gpts(img, n, r.change);
        const std::string before = pmtest::sha256(img);
        EXPECT_EQ(gpt_open_device(img.c_str()), -1);
        EXPECT_EQ(gpt_open_device_readonly(img.c_str()), -1);
        // After a refused open the shared state must be empty, so that later calls can't work from
        // a half-read table.
        EXPECT_TRUE(gpt_current().map.empty());
        EXPECT_EQ(pmtest::sha256(img), before);
    }
}

TEST(GptHostile, DevicesTooSmallOrOddAreRefused) {
    scratch s;
    // 2560 bytes are whole sectors but too few for a GPT, and an empty file has none: both give
    // ENODEV. 512100 bytes are large enough but not a multiple of 512, which gives EINVAL.
    struct row {
        std::uint64_t bytes;
        int error;
    } rows[] = {{5 * 512, ENODEV}, {512 * 1000 + 100, EINVAL}, {0, ENODEV}};
    for (const auto& r : rows) {
        const std::string img = pmtest::make_image(s.file("odd.img"), r.bytes);
        errno = 0;
        EXPECT_EQ(gpt_open_device(img.c_str()), -1) << r.bytes;
        EXPECT_EQ(errno, r.error) << r.bytes;
    }
    errno = 0;
    EXPECT_EQ(gpt_open_device(s.file("missing.img").c_str()), -1);
    // A path that can't be opened keeps the system's own error instead of one of the engine's.
    EXPECT_EQ(errno, ENOENT);
}

// ---- failed writes --------------------------------------------------------------------

// Opens every path read-only whatever the engine asks for, so that each of
// its writes fails as a full or broken device would make it fail.
class ReadOnlyDevice {
public:
    ReadOnlyDevice() {
        pt_device_hooks hooks;
        hooks.open = [](const char* path, int flags, mode_t mode) {
            // Only the access mode is replaced; the other flags the engine asked for are kept. A
            // write to a descriptor opened this way fails, while reads work as usual.
            return ::open(path, (flags & ~O_ACCMODE) | O_RDONLY, mode);
        };
        // The hooks are shared by the whole process. The earlier ones are kept and put back by the
        // destructor, so tests that run later can write again.
        previous_ = pt_set_hooks(hooks);
    }
    ~ReadOnlyDevice() { pt_set_hooks(previous_); }

private:
    pt_device_hooks previous_;
};

TEST(GptWrites, EveryFailedWriteIsAnError) {
    scratch s;
    const std::string img = sgdisk_image(s, "disk.img", 8 * kMiB, {"-n", "1:0:+1M", "-n", "2:0:+1M"});
    const std::string before = pmtest::sha256(img);
    // Installed after the fixture is made and kept to the end of the test. The device scopes below
    // are all closed before the former hooks return.
    ReadOnlyDevice refuse_writes;
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        // Nonzero on purpose: a failed addition must reset it to 0, so a caller can't take a stale
        // number for a new partition.
        std::uint32_t number = 9;
        EXPECT_EQ(gpt_addpi(g.fd, request("hfs", 0, 100), &number), -1);
        EXPECT_EQ(number, 0u);
    }
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        // Entry 1 is in use, so the removal has to write. An unused index would return 0 without a
        // write and prove nothing here.
        EXPECT_EQ(gpt_remove(g.fd, 1), -1);
    }
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        EXPECT_EQ(gpt_create(g.fd, 128), -1);
    }
    EXPECT_EQ(pmtest::sha256(img), before);
    // A damaged copy opens (nothing is written then); its repair fails.
    pmtest::write_bytes(img, 8 * kMiB - 512, std::vector<std::uint8_t>(512, 0));
    const std::string damaged = pmtest::sha256(img);
    {
        open_gpt g(img, true);
        ASSERT_GE(g.fd, 0);
        EXPECT_EQ(gpt_current().pending_repair, gpt_repair_secondary);
        // Opening succeeds because the rebuilt copy stays in memory; the missing write access
        // shows only when the repair is asked for.
        EXPECT_EQ(gpt_write_repair(g.fd), -1);
    }
    EXPECT_EQ(pmtest::sha256(img), damaged);
}

}  // namespace
