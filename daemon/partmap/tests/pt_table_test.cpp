// Partition-table handles: detection, the scheme-independent operations and
// their conversions, on images made by sgdisk, sfdisk and parted.
#include "daemon/partmap/gpt.h"
#include "base/byte_units.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/partmap/pt_table.h"
#include "daemon/runner/mem_buf.h"
#include "support/partmap_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using pmtest::scratch;

namespace {

using KT::kMiB;

int detect(const std::string& img) {
    const int fd = ::open(img.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const int type = pt_detect_type(fd);
    ::close(fd);
    return type;
}

TEST(PtDetect, EachSchemeByItsOwnTool) {
    scratch s;
    struct row {
        const char* title;
        std::function<void(const std::string&)> make;
        int type;
    } rows[] = {
        {"blank", [](const std::string&) {}, pt_type_unknown},
        {"gpt", [](const std::string& img) { pmtest::sgdisk_fixture(img, 8 * kMiB, {"-n", "1:0:+1M"}); }, pt_type_gpt},
        {"hybrid gpt",
         [](const std::string& img) {
             pmtest::sgdisk_fixture(img, 8 * kMiB, {"-n", "1:0:+1M", "-t", "1:0700"});
             pmtest::run_ok({"/usr/sbin/sgdisk", "-h", "1", img});
         },
         pt_type_gpt_hybrid},
        {"mac", [](const std::string& img) { pmtest::run_ok({"/usr/sbin/parted", "-s", img, "mklabel", "mac"}); },
         pt_type_apm},
        {"dos", [](const std::string& img) { pmtest::run_ok({"/usr/sbin/sfdisk", "-q", img}, "label: dos\n,1MiB,83\n"); },
         pt_type_mbr},
        {"ER without a map, GPT behind it",
         [](const std::string& img) {
             pmtest::sgdisk_fixture(img, 8 * kMiB, {"-n", "1:0:+1M"});
             pmtest::write_bytes(img, 0, {'E', 'R', 0x02, 0x00});
         },
         pt_type_gpt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        const std::string img = pmtest::make_image(s.file("disk.img"), 8 * kMiB);
        r.make(img);
        EXPECT_EQ(detect(img), r.type);
    }
    // Slots as a hybrid MBR or a protective one would hold them.
    struct slots {
        std::uint8_t types[4];
        int type;
    } mbrs[] = {{{0xEE, 0xAF, 0, 0}, pt_type_gpt_hybrid}, {{0xEE, 0, 0, 0}, pt_type_gpt},
                {{0, 0, 0, 0xEE}, pt_type_gpt},           {{0xEE, 0, 0, 0x83}, pt_type_gpt_hybrid}};
    for (const auto& m : mbrs) {
        const std::string img = pmtest::sgdisk_fixture(s.file("slots.img"), 8 * kMiB, {});
        for (int i = 0; i < 4; ++i)
            pmtest::write_bytes(img, 450 + 16 * i, {m.types[i]});
        EXPECT_EQ(detect(img), m.type) << int(m.types[1]) << " " << int(m.types[3]);
    }
    // Fewer than 8 KiB cannot be told.
    const std::string tiny = pmtest::make_image(s.file("tiny.img"), 4096);
    EXPECT_EQ(detect(tiny), pt_type_unknown);
}

TEST(PtOpen, UnknownTablesAreNotOpenedAndMbrOnlyOnesAre) {
    scratch s;
    const std::string img = pmtest::make_image(s.file("disk.img"), 8 * kMiB);
    pmtest::run_ok({"/usr/sbin/sfdisk", "-q", img}, "label: dos\n,1MiB,83\n");
    pmtest::trace_capture trace(0);
    auto detected = pt_open(img.c_str(), pt_type_unknown, O_RDONLY);
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->type, pt_type_mbr);
    pt_close(detected);
    EXPECT_TRUE(pt_open(img.c_str(), pt_type_mbr, O_RDONLY));
    EXPECT_FALSE(pt_open(img.c_str(), 9, O_RDONLY));
    const auto texts = trace.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Unknown table type 3"), 0);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Unknown table type 9"), 1);
    // A blank disk detects as 0.
    const std::string blank = pmtest::make_image(s.file("blank.img"), 8 * kMiB);
    EXPECT_FALSE(pt_open(blank.c_str(), pt_type_unknown, O_RDONLY));
    EXPECT_TRUE(trace.contains("Unknown table type 0"));
}

std::vector<pt_partition> rows_of(const MemBuf& buf) {
    std::vector<pt_partition> out;
    for (int i = 0; i < buf.count; ++i)
        out.push_back(*membuf_at<pt_partition>(buf, static_cast<std::size_t>(i)));
    return out;
}

TEST(PtTable, GptThroughAHandle) {
    scratch s;
    const std::string img =
        pmtest::sgdisk_fixture(s.file("disk.img"), 16 * kMiB, {"-n", "1:2048:+1M", "-t", "1:EF00", "-n", "2:0:+2M", "-t", "2:AF00"});

    auto table = pt_open(img.c_str(), pt_type_unknown, O_RDWR);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->type, pt_type_gpt);
    EXPECT_EQ(table->block_size, 512u);
    EXPECT_EQ(table->gpt_fd, -1);

    pt_partition r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.type, "MSDOS");
    std::strcpy(r.name, "ignored by GPT");
    r.start = 12288;
    r.size = 4096;
    r.flags = pt_flag_bootable;
    ASSERT_EQ(pt_add_partition(table.get(), r), 0);
    EXPECT_EQ(table->new_partition, 3u);
    EXPECT_EQ(table->gpt_fd, -1);  // nothing held between operations

    MemBuf buf = membuf_make(pt_list_increment);
    table->flags |= pt_keep_hybrid_mbr;
    ASSERT_EQ(pt_get_partitions(table.get(), &buf, pt_display_listers()), 0);
    const auto rows = rows_of(buf);
    membuf_free(&buf);
    std::vector<std::tuple<std::uint32_t, std::int64_t, std::int64_t, std::string>> got;
    for (const auto& row : rows)
        got.emplace_back(row.index, row.start, row.size, row.type);
    const std::int64_t n = 16 * kMiB / 512;
    const std::vector<std::tuple<std::uint32_t, std::int64_t, std::int64_t, std::string>> expect = {
        {0, 34, 2014, "Apple_Free"},         {1, 2048, 2048, "EFI System Partition"},
        {2, 4096, 4096, "Apple_HFS"},        {0, 8192, 4096, "Apple_Free"},
        {3, 12288, 4096, "MSDOS"},           {0, 16384, n - 34 - 16384 + 1, "Apple_Free"},
    };
    EXPECT_EQ(got, expect);
    EXPECT_EQ(rows[4].flags & pt_flag_bootable, pt_flag_bootable);
    // The hybrid MBR made by the add was kept in the handle.
    EXPECT_EQ(std::vector<std::uint8_t>(table->saved_mbr, table->saved_mbr + 512), pmtest::read_bytes(img, 0, 512));

    ASSERT_EQ(pt_delete_partition(table.get(), 2), 0);
    pt_close(table);
    EXPECT_FALSE(table);
    const auto sg = pmtest::sgdisk_read(img);
    ASSERT_EQ(sg.parts.size(), 2u);
    EXPECT_EQ(sg.parts[1].number, 3u);
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(img, &report)) << report;
}

TEST(PtTable, ApmThroughAHandle) {
    scratch s;
    const std::string img = pmtest::make_image(s.file("disk.img"), 32 * kMiB);
    pmtest::run_ok({"/usr/sbin/parted", "-s", img, "mklabel", "mac", "mkpart", "Data", "hfs+", "1MiB", "8MiB"});
    auto table = pt_open(img.c_str(), pt_type_unknown, O_RDWR);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->type, pt_type_apm);
    ASSERT_TRUE(table->apm);

    pt_partition r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.type, "DOS_FAT_32");
    std::strcpy(r.name, "MSDOS");
    r.start = 20480;
    r.size = 8192;
    ASSERT_EQ(pt_add_partition(table.get(), r), 0);
    ASSERT_NE(table->new_partition, 0u);
    const apm_entry* added = apm_find_entry(table->apm.get(), table->new_partition);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->start(), 20480u);
    EXPECT_EQ(added->name(), "DOS_FAT_32");  // the name "MSDOS" is given as the map's FAT name
    // A handle changes the map in memory; the caller writes it.
    ASSERT_EQ(apm_write_map(table->apm.get()), 0);

    MemBuf buf = membuf_make(pt_list_increment);
    ASSERT_EQ(pt_get_partitions(table.get(), &buf, pt_complete_listers()), 0);
    const auto rows = rows_of(buf);
    membuf_free(&buf);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_STREQ(rows[2].type, "MSDOS");
    EXPECT_EQ(rows[2].start, 20480);

    EXPECT_EQ(pt_delete_partition(table.get(), 99), -1);
    EXPECT_EQ(pt_delete_partition(table.get(), 1), -1);
    ASSERT_EQ(pt_delete_partition(table.get(), table->new_partition), 0);
    ASSERT_EQ(apm_write_map(table->apm.get()), 0);

    // Windows types by their listing names are written as the map's own.
    for (const auto& [listed, stored] : {std::pair{"MSDOS", "DOS_FAT_32"}, std::pair{"ExFAT", "Windows_NTFS"}}) {
        SCOPED_TRACE(listed);
        std::strcpy(r.type, listed);
        std::strcpy(r.name, "Volume");
        ASSERT_EQ(pt_add_partition(table.get(), r), 0);
        ASSERT_EQ(apm_write_map(table->apm.get()), 0);
        bool found = false;
        for (const auto& m : pmtest::mmls_read(img, "mac"))
            if (m.start == 20480) found = m.description == stored;
        EXPECT_TRUE(found) << "mmls reads " << stored << " at 20480";
        ASSERT_EQ(pt_delete_partition(table.get(), table->new_partition), 0);
        ASSERT_EQ(apm_write_map(table->apm.get()), 0);
    }
    pt_close(table);
    const auto parted = pmtest::parted_read(img);
    ASSERT_EQ(parted.parts.size(), 2u);
}

// Requests in 512-byte units that do not fall on block edges: what the
// engine gets is rounded inwards (or refused), never widened.
TEST(PtTable, RequestsAreConvertedInwards) {
    scratch s;
    const std::string img = pmtest::sgdisk_fixture(s.file("disk.img"), 16 * kMiB, {});
    auto table = pt_open(img.c_str(), pt_type_gpt, O_RDWR);
    ASSERT_TRUE(table);
    table->block_size = 4096;  // as a 4 KiB-sector disk reports it; the image itself keeps 512
    pt_partition r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.type, "hfs");
    r.start = 801;  // units 801..8800: blocks 101..1099 lie wholly inside
    r.size = 8000;
    ASSERT_EQ(pt_add_partition(table.get(), r), 0);
    r.start = 2001;
    r.size = 6;  // no whole block inside
    EXPECT_EQ(pt_add_partition(table.get(), r), -1);
    EXPECT_EQ(table->new_partition, 0u);
    pt_close(table);
    const auto sg = pmtest::sgdisk_read(img);
    ASSERT_EQ(sg.parts.size(), 1u);
    EXPECT_EQ(sg.parts[0].first, 101);
    EXPECT_EQ(sg.parts[0].last, 1099);
}

TEST(PtTable, ClosingAWriteHandleWaitsForTheDevice) {
    scratch s;
    const std::string img = pmtest::sgdisk_fixture(s.file("disk.img"), 8 * kMiB, {});
    struct counter {
        int opens = 0, sleeps = 0;
    };
    auto seen = std::make_shared<counter>();
    pt_device_hooks hooks;
    hooks.open = [seen](const char* path, int flags, mode_t mode) {
        ++seen->opens;
        return ::open(path, flags, mode);
    };
    hooks.sleep = [seen](unsigned) { ++seen->sleeps; };
    const pt_device_hooks previous = pt_set_hooks(hooks);
    auto reader = pt_open(img.c_str(), pt_type_gpt, O_RDONLY);
    ASSERT_TRUE(reader);
    pt_close(reader);
    EXPECT_EQ(seen->opens, 0);  // a read handle closes at once
    auto writer = pt_open(img.c_str(), pt_type_gpt, O_RDWR);
    ASSERT_TRUE(writer);
    pt_close(writer);
    EXPECT_EQ(seen->opens, 1);  // pt_waitopen's one successful open
    EXPECT_EQ(seen->sleeps, 0);
    pt_set_hooks(previous);
}

}  // namespace
