// Master boot records through the table handle, on images made by sfdisk:
// the listing against sfdisk --json, each edit against sfdisk --json and
// sfdisk -d afterwards, every partition an edit leaves alone keeping its
// bytes, and refused edits leaving the image's sha256 as it was.
#include "daemon/partmap/mbr_map.h"
#include "base/byte_units.h"
#include "daemon/partmap/pt_digest.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/partmap/pt_table.h"
#include "daemon/runner/mem_buf.h"
#include "support/partmap_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

using pmtest::scratch;

namespace {

using KT::kMiB;

// Two primary partitions, an extended one and two logical partitions in it
// (their EBRs 1 MiB before each, as sfdisk places them); the disk's end and
// the gaps between the primaries are free.
constexpr const char* fixture_script =
    "label: dos\n2048,8192,83\n16384,8192,7\n32768,90112,5\n34816,8192,83\n45056,8192,af\n";

void fill_partitions(const std::string& path);

// sfdisk takes a second and more to write a label (it waits for the
// system after syncing): the fixture is made once and copied.
std::string make_fixture(const std::string& path) {
    static pmtest::scratch made;
    static const std::string once = [] {
        const std::string image = pmtest::make_image(made.file("fixture.img"), 64 * kMiB);
        pmtest::run_ok({"/usr/sbin/sfdisk", "-q", image}, fixture_script);
        fill_partitions(image);
        return image;
    }();
    std::filesystem::copy_file(once, path, std::filesystem::copy_options::overwrite_existing);
    return path;
}

void fill_partitions(const std::string& path) {
    // Every partition holds data of its own (its first sector and a count
    // in every 8 bytes), so that a write into one shows.
    for (const auto& p : pmtest::sfdisk_read(path).parts) {
        if (p.type == "5")
            continue;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(p.size) * 512);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t word = static_cast<std::uint64_t>(p.start) << 32 | i;
            std::memcpy(bytes.data() + i, &word, 8);
        }
        pmtest::write_bytes(path, static_cast<std::uint64_t>(p.start) * 512, bytes);
    }
}

std::string digest_of(const std::string& image) {
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    auto digest = pt_map_digest(fd);
    ::close(fd);
    return digest.value_or("");
}

std::vector<std::uint8_t> partition_bytes(const std::string& image, std::int64_t start, std::int64_t size) {
    return pmtest::read_bytes(image, static_cast<std::uint64_t>(start) * 512, static_cast<std::size_t>(size) * 512);
}

// sfdisk's partitions by number, the extended one left out.
std::map<unsigned, pmtest::sf_part> sf_by_number(const std::string& image) {
    std::map<unsigned, pmtest::sf_part> out;
    for (const auto& p : pmtest::sfdisk_read(image).parts)
        if (p.type != "5")
            out[p.number] = p;
    return out;
}

// sfdisk -d's line for each partition node, the label id left out.
std::map<std::string, std::string> dump_lines(const std::string& image) {
    std::map<std::string, std::string> out;
    std::istringstream text(pmtest::run_ok({"/usr/sbin/sfdisk", "-d", image}));
    for (std::string line; std::getline(text, line);)
        if (const auto colon = line.find(" : "); colon != std::string::npos)
            out[line.substr(0, colon)] = line.substr(colon + 3);
    return out;
}

std::vector<pt_partition> listing(const std::string& image, const pt_listers& listers) {
    auto table = pt_open(image.c_str(), pt_type_unknown, O_RDONLY);
    std::vector<pt_partition> rows;
    if (!table)
        return rows;
    MemBuf list = membuf_make(pt_list_increment);
    EXPECT_EQ(pt_get_partitions(table.get(), &list, listers), 0);
    for (std::int32_t i = 0; i < list.count; ++i)
        rows.push_back(*membuf_at<pt_partition>(list, static_cast<std::size_t>(i)));
    membuf_free(&list);
    pt_close(table);
    return rows;
}

pt_entry_change place(std::int64_t start, std::int64_t size, std::optional<std::string> type = std::nullopt) {
    pt_entry_change change;
    change.start = start;
    change.size = size;
    change.type = std::move(type);
    return change;
}

std::unique_ptr<pt_table> open_guarded(const std::string& image) {
    auto table = pt_open(image.c_str(), pt_type_unknown, O_RDWR);
    if (table)
        table->expected_digest = digest_of(image);
    return table;
}

TEST(MbrMap, TheListingHoldsEveryPartitionAsSfdiskReadsItAndTheFreeAreasAroundThem) {
    scratch s;
    const std::string image = make_fixture(s.file("mbr.img"));
    const auto sf = sf_by_number(image);
    ASSERT_EQ(sf.size(), 4u);
    const std::map<std::string, std::string> names = {{"83", "Linux"}, {"7", "NTFS"}, {"AF", "Apple_HFS"}};

    const auto rows = listing(image, pt_display_listers());
    std::vector<std::pair<std::int64_t, std::int64_t>> free;
    unsigned partitions = 0;
    for (const auto& r : rows) {
        if (r.index == 0) {
            EXPECT_STREQ(r.type, "Apple_Free");
            free.push_back({r.start, r.size});
            continue;
        }
        ++partitions;
        SCOPED_TRACE(r.index);
        ASSERT_TRUE(sf.count(r.index));
        EXPECT_EQ(r.start, sf.at(r.index).start);
        EXPECT_EQ(r.size, sf.at(r.index).size);
        EXPECT_EQ(r.type, names.at(sf.at(r.index).type));
    }
    EXPECT_EQ(partitions, 4u);
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_LT(rows[i - 1].start, rows[i].start) << "disk order";
    // The free areas: between and after the primaries, and in the extended
    // partition after the last logical one, 1 MiB left for its EBR. The
    // extended partition's own sectors before p5 and between p5 and p6's EBR
    // hold no room.
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {10240, 16384 - 10240}, {24576, 32768 - 24576}, {53248 + 2048, 122880 - 55296}, {122880, 131072 - 122880}};
    EXPECT_EQ(free, expected);
    // No free area reaches into a partition.
    for (const auto& [start, size] : free)
        for (const auto& [number, p] : sf)
            EXPECT_TRUE(start + size <= p.start || p.start + p.size <= start) << number;

    // Logical partitions and the free space inside the extended partition
    // say so; every slot is not yet in use, so no free area lacks an entry.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.start);
        const bool inside = r.start >= 32768 && r.start < 122880;
        EXPECT_EQ((r.flags & pt_flag_logical) != 0, inside);
        EXPECT_EQ(r.flags & pt_flag_no_entry, 0u);
    }

    // The complete form: the partitions alone.
    const auto complete = listing(image, pt_complete_listers());
    EXPECT_EQ(complete.size(), 4u);
}

// Each edit on a fresh copy of the fixture: sfdisk reads the expected
// partitions afterwards, the lines sfdisk -d prints for the others are as
// they were, and every partition the edit did not touch keeps its bytes.
TEST(MbrMap, EditsWriteTheirEntryAndLeaveEveryOtherEntryAndPartitionAsItWas) {
    struct Case {
        const char* what;
        std::function<bool(pt_table*)> edit;
        std::map<unsigned, std::tuple<std::int64_t, std::int64_t, std::string>> changed;  // number -> start, size, type
        std::vector<unsigned> gone;
        std::vector<unsigned> untouched;  // partitions whose entry and bytes stay
        std::uint32_t answered = 0;       // table->new_partition
    } cases[] = {
        {"a primary partition in the last free slot",
         [](pt_table* t) { return pt_add_partition(t, pmtest::request("MSDOS", 12288, 2048)) == 0; },
         {{4, {12288, 2048, "C"}}}, {}, {1, 2, 5, 6}, 4},
        {"a logical partition after the last one",
         [](pt_table* t) { return pt_add_partition(t, pmtest::request("ExFAT", 57344, 16384)) == 0; },
         {{7, {57344, 16384, "7"}}}, {}, {1, 2, 5, 6}, 7},
        {"a logical partition over all of the free space inside the extended partition",
         [](pt_table* t) { return pt_add_partition(t, pmtest::request("Apple_HFS", 55296, 122880 - 55296)) == 0; },
         {{7, {55296, 122880 - 55296, "AF"}}}, {}, {1, 2, 5, 6}, 7},
        {"delete a primary partition",
         [](pt_table* t) { return pt_delete_partition(t, 2) == 0; }, {}, {2}, {1, 5, 6}},
        {"delete the last logical partition",
         [](pt_table* t) { return pt_delete_partition(t, 6) == 0; }, {}, {6}, {1, 2, 5}},
        {"move a primary partition right",
         [](pt_table* t) { return pt_change_partition(t, 1, place(4096, 8192)) == 0; },
         {{1, {4096, 8192, "83"}}}, {}, {2, 5, 6}, 1},
        {"move the last logical partition right, growing it",
         [](pt_table* t) { return pt_change_partition(t, 6, place(49152, 16384)) == 0; },
         {{6, {49152, 16384, "AF"}}}, {}, {1, 2, 5}, 6},
        {"move the last logical partition left, up to its EBR",
         [](pt_table* t) { return pt_change_partition(t, 6, place(43008 + 8, 8192)) == 0; },
         {{6, {43016, 8192, "AF"}}}, {}, {1, 2, 5}, 6},
        {"move the first logical partition right",
         [](pt_table* t) { return pt_change_partition(t, 5, place(36864, 4096)) == 0; },
         {{5, {36864, 4096, "83"}}}, {}, {1, 2, 6}, 5},
        {"hide an HFS+ partition",
         [](pt_table* t) { return pt_change_partition(t, 6, place(45056, 8192, "Hidden_HFS")) == 0; },
         {{6, {45056, 8192, "17"}}}, {}, {1, 2, 5}, 6},
        {"a type the listing shows for the entry keeps its byte",
         [](pt_table* t) {
             if (pt_change_partition(t, 2, place(16384, 4096, "ExFAT")) != 0)
                 return false;
             t->expected_digest = digest_of(t->path);  // the map the second change is made for
             return pt_change_partition(t, 1, place(2048, 8192, "Linux")) == 0;
         },
         {{2, {16384, 4096, "7"}}, {1, {2048, 8192, "83"}}}, {}, {5, 6}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch s;
        const std::string image = make_fixture(s.file("mbr.img"));
        const auto before = sf_by_number(image);
        const auto lines = dump_lines(image);
        std::map<unsigned, std::vector<std::uint8_t>> kept;
        for (const auto& [number, p] : before)
            kept[number] = partition_bytes(image, p.start, p.size);

        auto table = open_guarded(image);
        ASSERT_TRUE(table);
        EXPECT_TRUE(c.edit(table.get())) << table->why;
        if (c.answered) {
            EXPECT_EQ(table->new_partition, c.answered);
        }
        EXPECT_FALSE(table->changed);
        pt_close(table);

        const auto after = sf_by_number(image);
        const auto now = dump_lines(image);
        for (const auto& [number, place] : c.changed) {
            SCOPED_TRACE(number);
            ASSERT_TRUE(after.count(number));
            EXPECT_EQ(after.at(number).start, std::get<0>(place));
            EXPECT_EQ(after.at(number).size, std::get<1>(place));
            EXPECT_EQ(after.at(number).type, std::get<2>(place));
        }
        for (const unsigned number : c.gone)
            EXPECT_FALSE(after.count(number)) << number;
        for (const unsigned number : c.untouched) {
            SCOPED_TRACE(number);
            ASSERT_TRUE(after.count(number));
            const std::string node = "/" + image.substr(image.rfind('/') + 1) + std::to_string(number);
            for (const auto& [key, line] : lines)
                if (key.size() >= node.size() && key.compare(key.size() - node.size(), node.size(), node) == 0) {
                    ASSERT_TRUE(now.count(key));
                    EXPECT_EQ(now.at(key), line);
                }
            EXPECT_TRUE(partition_bytes(image, after.at(number).start, after.at(number).size) == kept.at(number));
        }
        std::size_t added = 0;
        for (const auto& entry : c.changed)
            added += before.count(entry.first) ? 0 : 1;
        EXPECT_EQ(after.size(), before.size() + added - c.gone.size());
        // The map the engine wrote reads back through the engine as sfdisk reads it.
        for (const auto& r : listing(image, pt_complete_listers())) {
            ASSERT_TRUE(after.count(r.index)) << r.index;
            EXPECT_EQ(r.start, after.at(r.index).start);
            EXPECT_EQ(r.size, after.at(r.index).size);
        }
    }
}

// Deleting the first logical partition makes the next one first (sfdisk
// numbers it 5, its place unchanged); a partition added before it then
// becomes 5 again, the one after it 6, each readable by sfdisk.
TEST(MbrMap, TheChainIsRelinkedWhenItsFirstLogicalPartitionGoesAndComesBack) {
    scratch s;
    const std::string image = make_fixture(s.file("mbr.img"));
    const auto before = sf_by_number(image);
    const auto hfs = partition_bytes(image, before.at(6).start, before.at(6).size);

    auto table = open_guarded(image);
    ASSERT_TRUE(table);
    ASSERT_EQ(pt_delete_partition(table.get(), 5), 0) << table->why;
    pt_close(table);
    auto middle = sf_by_number(image);
    ASSERT_EQ(middle.size(), 3u);
    EXPECT_EQ(middle.at(5).start, 45056);
    EXPECT_EQ(middle.at(5).type, "AF");
    // The free area in front of it is offered, 1 MiB into the extended partition.
    bool offered = false;
    for (const auto& r : listing(image, pt_display_listers()))
        offered = offered || (r.index == 0 && r.start == 32768 + 2048 && r.start + r.size == 45056 - 1);
    EXPECT_TRUE(offered);

    table = open_guarded(image);
    ASSERT_EQ(pt_add_partition(table.get(), pmtest::request("MSDOS", 34816, 4096)), 0) << table->why;
    EXPECT_EQ(table->new_partition, 5u);
    pt_close(table);
    const auto after = sf_by_number(image);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after.at(5).start, 34816);
    EXPECT_EQ(after.at(5).type, "C");
    EXPECT_EQ(after.at(6).start, 45056);
    EXPECT_EQ(after.at(6).type, "AF");
    EXPECT_TRUE(partition_bytes(image, 45056, 8192) == hfs);
}

// What the engine refuses: nothing written (the image's sha256), and the
// reason given.
TEST(MbrMap, RefusedEditsWriteNothingAndSayWhy) {
    scratch s;
    const std::string image = make_fixture(s.file("mbr.img"));
    {
        // The fourth slot taken, no slot is left for a primary partition.
        auto table = open_guarded(image);
        ASSERT_EQ(pt_add_partition(table.get(), pmtest::request("MSDOS", 12288, 2048)), 0);
        pt_close(table);
    }
    const std::string fresh = digest_of(image);
    // Free space outside the extended partition now has no entry to give.
    for (const auto& r : listing(image, pt_display_listers()))
        if (r.index == 0) {
            SCOPED_TRACE(r.start);
            EXPECT_EQ((r.flags & pt_flag_no_entry) != 0, (r.flags & pt_flag_logical) == 0);
        }
    struct Case {
        const char* what;
        std::function<int(pt_table*)> edit;
        const char* reason;  // part of table->why
    } cases[] = {
        {"a primary partition with all four slots in use",
         [](pt_table* t) { return pt_add_partition(t, pmtest::request("MSDOS", 24576, 4096)); }, "All four entries"},
        {"a partition across the extended partition's edge",
         [](pt_table* t) { return pt_add_partition(t, pmtest::request("MSDOS", 28672, 8192)); }, "edge"},
        {"a logical partition over another",
         [](pt_table* t) { return pt_add_partition(t, pmtest::request("MSDOS", 40960, 8192)); }, "overlaps"},
        {"a type a master boot record has no byte for",
         [](pt_table* t) { return pt_add_partition(t, pmtest::request("Apple_CoreStorage", 57344, 8192)); },
         "no partition type"},
        {"an extended type", [](pt_table* t) { return pt_add_partition(t, pmtest::request("0x05", 57344, 8192)); },
         "no partition type"},
        {"a partition past the disk's end",
         [](pt_table* t) { return pt_change_partition(t, 1, place(2048, 200000)); }, "does not fit"},
        {"a primary partition moved into the extended one",
         [](pt_table* t) { return pt_change_partition(t, 2, place(57344, 8192)); }, "overlaps"},
        {"a logical partition moved out of the extended one",
         [](pt_table* t) { return pt_change_partition(t, 6, place(122880, 4096)); }, "outside"},
        {"a logical partition moved over the one before it",
         [](pt_table* t) { return pt_change_partition(t, 6, place(40960, 8192)); }, "outside"},
        {"the first logical partition over the extended partition's first sector",
         [](pt_table* t) { return pt_change_partition(t, 5, place(32768, 8192)); }, "outside"},
        {"a GUID for an entry that has none",
         [](pt_table* t) {
             pt_entry_change change = place(2048, 8192);
             change.attributes = 1;
             return pt_change_partition(t, 1, change);
         },
         "no unique GUID"},
        {"a partition that is not there", [](pt_table* t) { return pt_delete_partition(t, 9); }, "no partition 9"},
        {"the extended partition itself", [](pt_table* t) { return pt_delete_partition(t, 3); }, "holds the logical"},
    };
    const std::string sum = pmtest::sha256(image);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto table = pt_open(image.c_str(), pt_type_unknown, O_RDWR);
        ASSERT_TRUE(table);
        table->expected_digest = fresh;
        EXPECT_NE(c.edit(table.get()), 0);
        EXPECT_NE(table->why.find(c.reason), std::string::npos) << table->why;
        EXPECT_FALSE(table->changed);
        pt_close(table);
        EXPECT_EQ(pmtest::sha256(image), sum);
    }

    // sfdisk changes the map after the digest was taken: nothing written,
    // and the handle says the map changed.
    pmtest::run_ok({"/usr/sbin/sfdisk", "-q", "--no-reread", "-N", "6", image}, "45056,4096\n");
    const std::string changed = pmtest::sha256(image);
    auto table = pt_open(image.c_str(), pt_type_unknown, O_RDWR);
    table->expected_digest = fresh;
    EXPECT_NE(pt_change_partition(table.get(), 1, place(4096, 4096)), 0);
    EXPECT_TRUE(table->changed);
    pt_close(table);
    EXPECT_EQ(pmtest::sha256(image), changed);
}

// An EBR whose link another program typed 0x0F keeps its bytes when a
// later logical partition changes only its type.
TEST(MbrMap, AnEbrTheChangeDoesNotConcernKeepsItsBytes) {
    scratch s;
    const std::string image = make_fixture(s.file("mbr.img"));
    pmtest::write_bytes(image, 32768ull * 512 + 446 + 16 + 4, {0x0F});
    const auto first = pmtest::read_bytes(image, 32768ull * 512, 512);
    const auto sector0 = pmtest::read_bytes(image, 0, 512);
    auto table = open_guarded(image);
    ASSERT_EQ(pt_change_partition(table.get(), 6, place(45056, 8192, "Hidden_HFS")), 0) << table->why;
    pt_close(table);
    EXPECT_EQ(sf_by_number(image).at(6).type, "17");
    EXPECT_TRUE(pmtest::read_bytes(image, 32768ull * 512, 512) == first);
    EXPECT_TRUE(pmtest::read_bytes(image, 0, 512) == sector0);
}

// An extended partition without a first EBR (none written yet, or one
// zeroed): the first logical partition added writes it, and sfdisk reads
// the partition; deleting it again leaves an empty, readable chain.
TEST(MbrMap, TheFirstLogicalPartitionOfAnEmptyExtendedPartitionWritesItsEbr) {
    scratch s;
    const std::string image = pmtest::make_image(s.file("empty.img"), 32 * kMiB);
    pmtest::run_ok({"/usr/sbin/sfdisk", "-q", image}, "label: dos\n2048,8192,83\n16384,40960,5\n");
    pmtest::write_bytes(image, 16384ull * 512, std::vector<std::uint8_t>(512, 0));
    bool offered = false;
    for (const auto& r : listing(image, pt_display_listers()))
        offered = offered || (r.index == 0 && r.start == 16384 + 2048 && r.start + r.size == 16384 + 40960 &&
                              (r.flags & pt_flag_logical));
    EXPECT_TRUE(offered) << "the extended partition's free space, 1 MiB in";

    auto table = open_guarded(image);
    ASSERT_EQ(pt_add_partition(table.get(), pmtest::request("MSDOS", 18432, 8192)), 0) << table->why;
    EXPECT_EQ(table->new_partition, 5u);
    pt_close(table);
    auto sf = sf_by_number(image);
    ASSERT_TRUE(sf.count(5));
    EXPECT_EQ(sf.at(5).start, 18432);
    EXPECT_EQ(sf.at(5).size, 8192);
    EXPECT_EQ(sf.at(1).start, 2048);

    table = open_guarded(image);
    ASSERT_EQ(pt_delete_partition(table.get(), 5), 0) << table->why;
    pt_close(table);
    sf = sf_by_number(image);
    EXPECT_EQ(sf.size(), 1u);
    const auto ebr = pmtest::read_bytes(image, 16384ull * 512, 512);
    EXPECT_EQ(ebr[510], 0x55);
    EXPECT_EQ(ebr[511], 0xAA);
}

// Maps the engine lists but will not change: a protective MBR without its
// GPT, a chain that loops.
TEST(MbrMap, AMapItCannotTrustIsListedButNotChanged) {
    scratch s;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> spoil;
    } cases[] = {
        {"a protective slot",
         [](const std::string& img) {
             // The free fourth slot: type 0xEE over sectors 1-2047.
             pmtest::write_bytes(img, 446 + 48, {0, 0, 0, 0, 0xEE, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0x07, 0, 0});
         }},
        {"an EBR linking to itself",
         [](const std::string& img) {
             // p6's EBR (at 43008) links back to the first EBR.
             const std::vector<std::uint8_t> link = {0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x20, 0, 0};
             pmtest::write_bytes(img, 43008ull * 512 + 446 + 16, link);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = make_fixture(s.file("spoiled.img"));
        c.spoil(image);
        const auto rows = listing(image, pt_display_listers());
        EXPECT_FALSE(rows.empty());
        for (const auto& r : rows)
            EXPECT_NE(r.index, 0u) << "no free space is offered";
        const std::string sum = pmtest::sha256(image);
        auto table = open_guarded(image);
        ASSERT_TRUE(table);
        EXPECT_NE(pt_change_partition(table.get(), 1, place(2048, 4096)), 0);
        EXPECT_FALSE(table->why.empty());
        pt_close(table);
        EXPECT_EQ(pmtest::sha256(image), sum);
    }
}

}  // namespace
