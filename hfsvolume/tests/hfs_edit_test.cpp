// Renaming a volume and switching its journal, checked by the independent
// HFS+ checker, blkid and sleuthkit on image files.
#include "hfsvolume/hfs_edit.h"
#include "base/byte_units.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <utf8.h>

#include "hfsvolume/tests/support/hfs_volume_support.h"

namespace {

using hfs_test::hfsplus_check;
using hfs_test::run;
using hfs_test::scratch_dir;
using hfs_volume_test::opened_volume;

using KT::kMiB;

std::u16string hfs_name(const std::string& utf8)
{
    // A name that cannot be converted records a failure but does not stop the test: the caller
    // goes on with an empty name, which the rename refuses with EINVAL.
    auto name = newfs_hfs::hfs_unicode_name(utf8);
    EXPECT_TRUE(name) << utf8;
    return name.value_or(u"");
}

// The name as HFS+ keeps it (decomposed), in UTF-8: what readers give back.
std::string stored_text(const std::u16string& units)
{
    std::string text;
    // Surrogate pairs are joined into one code point; an unpaired surrogate makes the library
    // throw, which fails the test that called.
    utf8::utf16to8(units.begin(), units.end(), std::back_inserter(text));
    return text;
}

// The checker's output goes into the failure message, with the step that led to it, since the
// scratch image is not there to look at afterwards.
void expect_clean(const std::string& image, const std::string& when)
{
    hfs_test::run_result check = run({hfsplus_check(), "check", image});
    EXPECT_EQ(check.status, 0) << when << ":\n" << check.out << check.err;
}

std::string label(const std::string& image)
{
    // -p probes the image itself instead of asking blkid's cache, which could still hold the label
    // from before a rename.
    std::string out = run({"blkid", "-p", "-o", "value", "-s", "LABEL", image}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Moves the journal's end past its start, as a transaction not yet replayed
// leaves it.
void leave_a_transaction_in_the_journal(const std::string& image)
{
    // Opened for reading only: the handle just supplies the block size and the journal info
    // block's number, and the change below is written to the image directly.
    opened_volume v(image, O_RDONLY);
    ASSERT_EQ(v.result(), 0);
    const std::uint64_t b = v->block_size;
    // The header gives the journal info block as a block number, so it is multiplied by the block
    // size to get a byte position. The 52 bytes cover the flags (4), the device signature (32),
    // and the journal's offset and size (8 each), which puts the offset at byte 36.
    const auto info = hfs_test::read_bytes(image, v->header.journalInfoBlock.get() * b, 52);
    std::uint64_t offset = 0;
    // Big-endian, highest byte first: trailing bytes 01 20 00 after five zeros give 0x12000.
    for (int i = 0; i < 8; ++i) offset = offset << 8 | info[36 + i];
    auto header = hfs_test::read_bytes(image, offset, 24);
    // The 24 bytes are magic, endian mark, start and end, so byte 23 is the lowest of end. An end
    // of 0x200 equal to start becomes 0x210, and unequal values mean there is something to replay.
    header[23] += 0x10;  // end, big-endian
    hfs_test::write_bytes(image, offset, header);
}

std::uint16_t catalog_depth(const std::string& image)
{
    opened_volume v(image, O_RDONLY);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and 0
    // returned, which also fails the caller's demand for a depth above 1.
    EXPECT_EQ(v.result(), 0);
    hfs_catalog* catalog = nullptr;
    if (v.result() != 0 || hfs_catalog_open(v.get(), &catalog) != 0) return 0;
    // The header record follows the node descriptor directly and begins with the tree's depth, two
    // big-endian bytes: 00 02 is one index level above the leaves. It is read before the catalog
    // is freed.
    const std::uint8_t* header = catalog->header_node + sizeof(hfs_bt_node_descriptor);
    const std::uint16_t depth = static_cast<std::uint16_t>(header[0] << 8 | header[1]);
    hfs_catalog_free(catalog);
    return depth;
}

// An image of each kind the rename meets: one catalog leaf, a case-sensitive
// journaled volume, and a catalog with index nodes above its leaves.
std::string make_edit_volume(const scratch_dir& dir, int kind, std::string* why)
{
    newfs_hfs::format_options options;
    options.volume_name = "Old Name";
    switch (kind) {
    case 0: return hfs_test::make_hfs_image(dir, "plain.img", 8 * kMiB, options);
    case 1:
        options.journaled = true;
        options.case_sensitive = true;
        return hfs_test::make_hfs_image(dir, "hfsx.img", 8 * kMiB, options);
    // Three hundred long names spread over three folders are too much for one leaf. Only this kind
    // passes on the reason when no image can be made.
    default: {
        std::vector<std::string> files;
        for (int i = 0; i < 300; ++i)
            files.push_back("folder" + std::to_string(i % 3) + "/a file with a rather long name number " +
                            std::to_string(i));
        return hfs_volume_test::make_xorriso_volume(dir, "Old Name", why, files);
    }
    }
}

TEST(HFSEdit, ARenameChangesTheCatalogNameAndItsThreadAndKeepsEveryFile)
{
    // Each kind and name gets a fresh volume, so every rename starts from "Old Name". The xorriso
    // kind comes last because a skip ends the whole test, and by then the other two kinds have
    // run.
    for (int kind = 0; kind < 3; ++kind) {
        // The long name fits every node of the formatter's catalogs.
        const std::vector<std::string> names = {"Renamed", "Été à Zürich", std::string(kind < 2 ? 200 : 40, 'x'),
                                                "A"};
        for (const std::string& name : names) {
            scratch_dir dir;
            std::string why;
            const std::string image = make_edit_volume(dir, kind, &why);
            if (image.empty()) GTEST_SKIP() << why;
            if (kind == 2) { ASSERT_GT(catalog_depth(image), 1) << "the fixture needs index nodes"; }
            const std::string listing = run({"fls", "-r", image}).out;
            // xorriso's volumes have blocks of their own that the checker
            // finds: the rename adds none.
            const std::string problems = run({hfsplus_check(), "check", image}).out;
            {
                // The inner scope closes the volume before the outside tools read the image.
                opened_volume v(image, O_RDWR);
                ASSERT_EQ(v.result(), 0);
                ASSERT_EQ(hfs_volume_rename(v.get(), hfs_name(name)), 0) << kind << " " << name;
            }
            if (kind < 2)
                expect_clean(image, "kind " + std::to_string(kind) + " renamed to " + name);
            else
                EXPECT_EQ(run({hfsplus_check(), "check", image}).out, problems) << name;
            // Compared in decomposed form: "Été" goes in as three characters and is kept as five
            // units, each É or é being a letter plus a combining accent.
            EXPECT_EQ(hfs_test::checker_info(image)["name"], stored_text(hfs_name(name))) << kind;
            EXPECT_EQ(label(image), stored_text(hfs_name(name))) << kind;
            EXPECT_EQ(run({"fls", "-r", image}).out, listing) << kind;
        }
    }
}

TEST(HFSEdit, ARenameThatCannotBeMadeWritesNothing)
{
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.journaled = true;
    const std::string image = hfs_test::make_hfs_image(dir, "v.img", 8 * kMiB, options);
    ASSERT_FALSE(image.empty());
    const std::string wrapped = hfs_volume_test::make_wrapped_image(dir, image);

    // A journal that still holds a transaction: its end moved past its start.
    const std::string busy = dir.file("busy.img");
    // The journal is altered in a copy, so the name cases on the original can only fail because of
    // the name.
    std::filesystem::copy_file(image, busy);
    leave_a_transaction_in_the_journal(busy);

    struct Case {
        std::string image;
        std::u16string name;
        int expected;
    };
    // 255 units is the longest HFS+ name, so 256 is the first length refused as invalid; the
    // full-node case below uses 255, a valid name that fails only for lack of room.
    const std::vector<Case> cases = {
        {image, u"", EINVAL},
        {image, std::u16string(256, u'n'), EINVAL},
        {wrapped, u"Wrapped", ENOTSUP},
        {busy, u"Busy", EBUSY},
    };
    // A catalog whose index nodes are full has no room for a much longer
    // name in the key that heads them.
    std::string why;
    std::vector<std::string> files;
    for (int i = 0; i < 300; ++i) files.push_back("a file with a rather long name number " + std::to_string(i));
    const std::string packed = hfs_volume_test::make_xorriso_volume(dir, "Short", &why, files);
    std::vector<Case> all = cases;
    // The root folder's key holds the volume name and sorts first in the catalog, so the index
    // nodes above it repeat it. Going from 5 units to 255 adds 500 bytes to each such key. Without
    // xorriso this case alone is dropped.
    if (!packed.empty()) all.push_back({packed, std::u16string(255, u'n'), ENOSPC});
    for (const auto& c : all) {
        const auto before = hfs_volume_test::file_bytes(c.image);
        {
            opened_volume v(c.image, O_RDWR);
            ASSERT_EQ(v.result(), 0);
            EXPECT_EQ(hfs_volume_rename(v.get(), c.name), c.expected) << c.image;
        }
        // Compared after the volume is closed, so a write made on closing would show too.
        // EXPECT_TRUE keeps a mismatch from printing megabytes of bytes.
        EXPECT_TRUE(hfs_volume_test::file_bytes(c.image) == before) << c.image << " was changed";
    }
}

TEST(HFSEdit, TheJournalGoesOnAndOffWithItsBlocksAccountedFor)
{
    for (bool journaled_at_start : {false, true}) {
        scratch_dir dir;
        newfs_hfs::format_options options;
        options.journaled = journaled_at_start;
        newfs_hfs::format_layout layout;
        const std::string image = hfs_test::make_hfs_image(dir, "v.img", 16 * kMiB, options, &layout);
        ASSERT_FALSE(image.empty());
        const std::string file = hfs_test::make_random_image(dir, "data.bin", 300000);
        ASSERT_EQ(run({hfsplus_check(), "addfiles", image, file}).status, 0);
        const std::string contents = run({hfsplus_check(), "cat", image, "data.bin"}).out;
        const std::uint32_t journal = newfs_hfs::journal_blocks(16 * kMiB, layout.block_size, 512);
        const std::uint64_t free_at_start = std::stoull(hfs_test::checker_info(image)["freeBlocks"]);
        // The baseline is the free count with no journal. A journal takes its own blocks plus one
        // for the journal info block, so a volume that starts with one gets them added back.
        const std::uint64_t free_without = free_at_start + (journaled_at_start ? journal + 1 : 0);

        // Switches away from the starting state, back to it, and then asks for the state already
        // set, which must succeed and leave the block count alone.
        for (bool on : {!journaled_at_start, journaled_at_start, journaled_at_start}) {
            {
                opened_volume v(image, O_RDWR);
                ASSERT_EQ(v.result(), 0);
                ASSERT_EQ(hfs_volume_set_journaled(v.get(), on), 0);
            }
            const std::string when = std::string(on ? "journal on" : "journal off");
            expect_clean(image, when);
            auto info = hfs_test::checker_info(image);
            EXPECT_EQ(info["journaled"], on ? "true" : "false") << when;
            EXPECT_EQ(std::stoull(info["freeBlocks"]), free_without - (on ? journal + 1 : 0)) << when;
            EXPECT_EQ(run({hfsplus_check(), "cat", image, "data.bin"}).out, contents) << when;
            EXPECT_EQ(hfs_test::blkid_probe(image)["TYPE"], "hfsplus") << when;
        }
    }
}

TEST(HFSEdit, AJournalIsNotSwitchedWhenItHoldsATransactionOrFindsNoRoom)
{
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.journaled = true;
    const std::string busy = hfs_test::make_hfs_image(dir, "busy.img", 8 * kMiB, options);
    ASSERT_FALSE(busy.empty());
    leave_a_transaction_in_the_journal(busy);

    // A volume whose free space is cut into runs too short for a journal.
    options.journaled = false;
    newfs_hfs::format_layout layout;
    const std::string full = hfs_test::make_hfs_image(dir, "full.img", 8 * kMiB, options, &layout);
    ASSERT_FALSE(full.empty());
    const std::uint64_t free_bytes = std::stoull(hfs_test::checker_info(full)["freeBlocks"]) * layout.block_size;
    // The file takes all but 64 KiB of the free space, so no run that is left can be longer than
    // that.
    const std::string big = hfs_test::make_random_image(dir, "big.bin", free_bytes - 64 * 1024);
    ASSERT_EQ(run({hfsplus_check(), "addfiles", full, big}).status, 0);

    // The volume with a pending transaction is asked to drop its journal, the nearly full one to
    // gain one; both must stay byte for byte as they were.
    for (const auto& [image, on, expected] :
         {std::tuple{busy, false, EBUSY}, std::tuple{full, true, ENOSPC}}) {
        const auto before = hfs_volume_test::file_bytes(image);
        {
            opened_volume v(image, O_RDWR);
            ASSERT_EQ(v.result(), 0);
            EXPECT_EQ(hfs_volume_set_journaled(v.get(), on), expected) << image;
        }
        EXPECT_TRUE(hfs_volume_test::file_bytes(image) == before) << image << " was changed";
    }
}

} // namespace
