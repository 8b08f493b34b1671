// vlprobe run as a program on image files, checked against blkid, the
// independent HFS+ checker, sha1sum and the parameters the images were
// made with.
#include "platform/foundation/plist.h"
#include "platform/foundation/value.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "testing/run_as_user.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using hfs_test::run;
using hfs_test::run_result;
using hfs_test::scratch_dir;

constexpr std::uint64_t kMiB = 1u << 20;

std::string vlprobe_program() { return std::string(VELMORA_BINARY_DIR) + "/drivetools/vlprobe/vlprobe"; }

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// A sparse image of zeros.
std::string make_zero_image(const scratch_dir& dir, const std::string& name, std::uint64_t size)
{
    std::string path = dir.file(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
}

void must_run(const std::vector<std::string>& argv)
{
    run_result r = run(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << " failed: " << r.out << r.err;
}

std::string sha1_of_first(const std::string& image, int bytes)
{
    run_result r = run({"sh", "-c", "head -c " + std::to_string(bytes) + " \"$1\" | sha1sum", "sh", image});
    EXPECT_EQ(r.status, 0);
    return r.out.substr(0, 40);
}

struct probe_output {
    run_result run;
    ns::Dict dict;
    bool parsed = false;
};

probe_output probe(const std::vector<std::string>& arguments)
{
    probe_output p;
    std::vector<std::string> argv{vlprobe_program()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    p.run = run(argv);
    if (p.run.status == 0) {
        ns::PropertyListFormat format{};
        ns::Value value = ns::propertyListFromData(std::string_view(p.run.out), nullptr, &format);
        if (const ns::Dict* d = value.dictPtr(); d != nullptr && format == ns::PropertyListFormat::XML) {
            p.dict = *d;
            p.parsed = true;
        }
    }
    return p;
}

probe_output probe(const std::string& image) { return probe(std::vector<std::string>{image}); }

std::int64_t integer(const ns::Dict& d, const char* key) { return d[key].int64().value_or(-1); }

// --- blkid agreement --------------------------------------------------------------------

struct blkid_case {
    const char* name;
    std::uint64_t size;
    // Commands that make the image; "IMG" stands for its path.
    std::vector<std::vector<std::string>> make;
    std::int64_t fstype;
    // What the parameters of the commands fix; 0 when blkid is the oracle.
    std::int64_t block_size;
    std::int64_t block_count;
    bool journaled;
    // The identifier: blkid's UUID, its PTUUID, or the SHA-1 of the first
    // N bytes.
    enum { uuid, ptuuid, digest } id_source;
    int digest_bytes;
    const char* label;  // expected "name" (blkid must agree); null: none
};

const blkid_case kBlkidCases[] = {
    {"fat16", 64 * kMiB, {{"mkfs.fat", "-F", "16", "-s", "4", "-S", "512", "-n", "DATA16", "IMG"}},
     10, 2048, 64 * kMiB / 2048, false, blkid_case::uuid, 0, "DATA16"},
    {"fat32", 64 * kMiB, {{"mkfs.fat", "-F", "32", "-s", "1", "-S", "512", "-n", "DATA", "IMG"}},
     10, 512, 64 * kMiB / 512, false, blkid_case::uuid, 0, "DATA"},
    {"fat-zero-serial", 16 * kMiB, {{"mkfs.fat", "-F", "16", "-s", "2", "-i", "00000000", "IMG"}},
     10, 1024, 16 * kMiB / 1024, false, blkid_case::digest, 512, "NO NAME"},
    {"exfat", 64 * kMiB, {{"mkfs.exfat", "-L", "ExLabel", "IMG"}},
     13, 512, 64 * kMiB / 512, false, blkid_case::uuid, 0, "ExLabel"},
    {"ext2", 32 * kMiB, {{"mkfs.ext2", "-q", "-b", "1024", "-L", "extlab", "IMG"}},
     0, 1024, 32 * kMiB / 1024, false, blkid_case::uuid, 0, nullptr},
    {"ext3", 32 * kMiB, {{"mkfs.ext3", "-q", "-b", "4096", "-L", "ext3lab", "IMG"}},
     1, 4096, 32 * kMiB / 4096, true, blkid_case::uuid, 0, nullptr},
    {"apfs", 128 * kMiB, {{"mkapfs", "-L", "apfslab", "IMG"}},
     14, 4096, 128 * kMiB / 4096, false, blkid_case::uuid, 0, nullptr},
    {"gpt-sgdisk", 16 * kMiB, {{"sgdisk", "-n", "1:2048:+4M", "IMG"}},
     32767, 0, 0, false, blkid_case::ptuuid, 0, nullptr},
    {"gpt-parted", 16 * kMiB, {{"parted", "-s", "IMG", "mklabel", "gpt", "mkpart", "a", "1MiB", "8MiB"}},
     32767, 0, 0, false, blkid_case::ptuuid, 0, nullptr},
    {"mbr-sfdisk", 16 * kMiB,
     {{"sh", "-c", "printf 'label: dos\\nlabel-id: 0x8badf00d\\nstart=2048, size=8192, type=83\\n' | sfdisk -q \"$1\"",
       "sh", "IMG"}},
     32767, 0, 0, false, blkid_case::ptuuid, 0, nullptr},
    {"mbr-zero-id", 16 * kMiB,
     {{"sh", "-c", "printf 'label: dos\\nlabel-id: 0x0\\nstart=2048, size=8192, type=83\\n' | sfdisk -q \"$1\"",
       "sh", "IMG"}},
     32767, 0, 0, false, blkid_case::digest, 1024, nullptr},
    {"apm-parted", 16 * kMiB, {{"parted", "-s", "IMG", "mklabel", "mac"}},
     32767, 0, 0, false, blkid_case::digest, 2048, nullptr},
    {"zeros", 16 * kMiB, {}, 32767, 0, 0, false, blkid_case::digest, 2048, nullptr},
};

void PrintTo(const blkid_case& c, std::ostream* os) { *os << c.name; }

class VLProbeBlkid : public ::testing::TestWithParam<blkid_case> {};

TEST_P(VLProbeBlkid, AgreesWithBlkid)
{
    const blkid_case& c = GetParam();
    scratch_dir dir;
    std::string image = make_zero_image(dir, std::string(c.name) + ".img", c.size);
    for (auto argv : c.make) {
        std::replace(argv.begin(), argv.end(), std::string("IMG"), image);
        must_run(argv);
    }
    auto blkid = hfs_test::blkid_probe(image);
    probe_output p = probe(image);
    ASSERT_EQ(p.run.status, 0) << p.run.err;
    ASSERT_TRUE(p.parsed) << p.run.out;
    const ns::Dict& d = p.dict;

    EXPECT_EQ(integer(d, "fstype"), c.fstype);
    if (c.fstype == 32767) {
        EXPECT_FALSE(blkid.count("TYPE")) << "blkid sees a file system: " << blkid["TYPE"];
    } else {
        static const std::map<std::string, std::int64_t> kTypes = {
            {"vfat", 10}, {"exfat", 13}, {"ext2", 0}, {"ext3", 1}, {"apfs", 14}};
        ASSERT_TRUE(kTypes.count(blkid["TYPE"])) << blkid["TYPE"];
        EXPECT_EQ(kTypes.at(blkid["TYPE"]), c.fstype);
    }
    if (c.block_size != 0) {
        EXPECT_EQ(integer(d, "fsBlockSize"), c.block_size);
        EXPECT_EQ(integer(d, "fsBlockCount"), c.block_count);
    }
    EXPECT_EQ(d.boolean("journaled"), c.journaled);
    for (const char* key : {"blessed", "hLocked", "sLocked", "embedded"}) EXPECT_EQ(d.boolean(key), false) << key;

    switch (c.id_source) {
    case blkid_case::uuid:
        ASSERT_TRUE(blkid.count("UUID"));
        EXPECT_EQ(d.string("uuid"), upper(blkid["UUID"]));
        EXPECT_FALSE(d.contains("genuuid"));
        break;
    case blkid_case::ptuuid:
        ASSERT_TRUE(blkid.count("PTUUID"));
        // A GPT disk GUID is no file-system identifier; an MBR signature is.
        EXPECT_EQ(d.string(blkid["PTTYPE"] == "gpt" ? "genuuid" : "uuid"), upper(blkid["PTUUID"]));
        break;
    case blkid_case::digest:
        EXPECT_EQ(d.string("genuuid"), sha1_of_first(image, c.digest_bytes));
        EXPECT_FALSE(d.contains("uuid"));
        break;
    }
    if (c.label != nullptr) {
        EXPECT_EQ(d.string("name"), c.label);
        // blkid hides the placeholder label of an unnamed FAT volume.
        if (std::string(c.label) != "NO NAME") {
            EXPECT_EQ(blkid["LABEL"], c.label);
        }
    } else {
        EXPECT_FALSE(d.contains("name")) << d.string("name").value_or("");
    }
}

INSTANTIATE_TEST_SUITE_P(Images, VLProbeBlkid, ::testing::ValuesIn(kBlkidCases),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// --- HFS+ ---------------------------------------------------------------------------------

struct hfs_case {
    const char* name;
    bool journaled;
    bool case_sensitive;
    std::uint32_t block_size;
    std::int64_t fstype;
};

void PrintTo(const hfs_case& c, std::ostream* os) { *os << c.name; }

class VLProbeHFS : public ::testing::TestWithParam<hfs_case> {};

// Each variant of newfs_hfs's volumes, against blkid and the HFS+ checker.
TEST_P(VLProbeHFS, AgreesWithBlkidAndChecker)
{
    const hfs_case& c = GetParam();
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.volume_name = std::string("Vol_") + c.name;
    options.journaled = c.journaled;
    options.case_sensitive = c.case_sensitive;
    options.block_size = c.block_size;
    std::string image = hfs_test::make_hfs_image(dir, "hfs.img", 24 * kMiB, options);
    ASSERT_FALSE(image.empty());
    auto blkid = hfs_test::blkid_probe(image);
    auto info = hfs_test::checker_info(image);

    probe_output p = probe(image);
    ASSERT_EQ(p.run.status, 0) << p.run.err;
    ASSERT_TRUE(p.parsed) << p.run.out;
    const ns::Dict& d = p.dict;
    EXPECT_EQ(blkid["TYPE"], "hfsplus");
    EXPECT_EQ(integer(d, "fstype"), c.fstype);
    EXPECT_EQ(info["signature"], c.case_sensitive ? "HX" : "H+");
    EXPECT_EQ(d.string("uuid"), upper(blkid["UUID"]));
    EXPECT_EQ(d.string("uuid"), info["uuid"]);
    EXPECT_EQ(d.string("name"), blkid["LABEL"]);
    EXPECT_EQ(d.string("name"), info["name"]);
    EXPECT_EQ(std::to_string(integer(d, "fsBlockSize")), blkid["BLOCK_SIZE"]);
    EXPECT_EQ(std::to_string(integer(d, "fsBlockSize")), info["blockSize"]);
    EXPECT_EQ(std::to_string(integer(d, "fsBlockCount")), info["totalBlocks"]);
    EXPECT_EQ(std::to_string(integer(d, "fsFreeBlockCount")), info["freeBlocks"]);
    EXPECT_EQ(d.boolean("journaled"), info["journaled"] == "true");
    EXPECT_EQ(d.boolean("journaled"), c.journaled);
    EXPECT_EQ(d.boolean("embedded"), false);
    EXPECT_FALSE(d.contains("genuuid"));
}

INSTANTIATE_TEST_SUITE_P(Volumes, VLProbeHFS,
                         ::testing::Values(hfs_case{"plain", false, false, 4096, 3},
                                           hfs_case{"journaled", true, false, 4096, 4},
                                           hfs_case{"hfsx", false, true, 4096, 5},
                                           hfs_case{"hfsx_journaled", true, true, 4096, 5},
                                           hfs_case{"blocks512", false, false, 512, 3},
                                           hfs_case{"blocks8k", true, false, 8192, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// NFC form of a UTF-8 text, by Python's Unicode database.
std::string nfc(const std::string& text)
{
    run_result r = run({"python3", "-c",
                        "import sys, unicodedata; "
                        "sys.stdout.buffer.write(unicodedata.normalize('NFC', sys.argv[1]).encode())",
                        text});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// HFS+ stores names decomposed; the probe gives the name in composed form
// (as the suite's text type keeps all text), the same text the checker
// reads.
TEST(VLProbeHFSName, UnicodeNameMatchesChecker)
{
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.volume_name = "Fotos \xC3\x84rger \xE2\x82\xAC";  // "Fotos Ärger €"
    std::string image = hfs_test::make_hfs_image(dir, "u.img", 8 * kMiB, options);
    ASSERT_FALSE(image.empty());
    auto info = hfs_test::checker_info(image);
    probe_output p = probe(image);
    ASSERT_TRUE(p.parsed) << p.run.status << p.run.err;
    EXPECT_NE(info["name"], options.volume_name);  // stored decomposed
    EXPECT_EQ(p.dict.string("name"), nfc(info["name"]));
    EXPECT_EQ(p.dict.string("name"), options.volume_name);
}

std::vector<std::uint8_t> be32_bytes(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
std::vector<std::uint8_t> be16_bytes(std::uint16_t v)
{
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The lock attributes and the blessed folder come from the header words
// the volume format defines for them.
TEST(VLProbeHFSFlags, LocksAndBlessedFolder)
{
    scratch_dir dir;
    std::string image = hfs_test::make_hfs_image(dir, "f.img", 8 * kMiB, {});
    ASSERT_FALSE(image.empty());
    std::uint32_t attributes =
        (hfs_test::read_bytes(image, 1024 + 4, 1)[0] << 24) | (hfs_test::read_bytes(image, 1024 + 5, 1)[0] << 16) |
        (hfs_test::read_bytes(image, 1024 + 6, 1)[0] << 8) | hfs_test::read_bytes(image, 1024 + 7, 1)[0];
    struct {
        std::uint32_t set_attributes;
        std::uint32_t blessed_folder;
        bool h, s, b;
    } cases[] = {
        {0, 0, false, false, false},
        {1u << 7, 0, true, false, false},
        {1u << 15, 0, false, true, false},
        {0, 42, false, false, true},
        {(1u << 7) | (1u << 15), 7, true, true, true},
    };
    for (const auto& c : cases) {
        hfs_test::write_bytes(image, 1024 + 4, be32_bytes(attributes | c.set_attributes));
        hfs_test::write_bytes(image, 1024 + 80 + 4 * 5, be32_bytes(c.blessed_folder));
        probe_output p = probe(image);
        ASSERT_TRUE(p.parsed) << p.run.err;
        EXPECT_EQ(p.dict.boolean("hLocked"), c.h) << c.set_attributes;
        EXPECT_EQ(p.dict.boolean("sLocked"), c.s) << c.set_attributes;
        EXPECT_EQ(p.dict.boolean("blessed"), c.b) << c.blessed_folder;
        EXPECT_EQ(integer(p.dict, "fstype"), 3);
    }
}

// A catalog whose header node is unreadable gives no name; the volume is
// still reported.
TEST(VLProbeHFSName, DamagedCatalogHeaderGivesNoName)
{
    scratch_dir dir;
    newfs_hfs::format_layout layout;
    newfs_hfs::format_options options;
    options.volume_name = "Named";
    std::string image = hfs_test::make_hfs_image(dir, "c.img", 8 * kMiB, options, &layout);
    ASSERT_FALSE(image.empty());
    std::uint64_t header_node = std::uint64_t{layout.catalog_start} * layout.block_size;
    // nodeSize of the header record: 14 bytes of node descriptor, then 18
    // bytes into the record.
    for (std::uint16_t node_size : {std::uint16_t{512}, std::uint16_t{2048}, std::uint16_t{0}}) {
        hfs_test::write_bytes(image, header_node + 14 + 18, be16_bytes(node_size));
        probe_output p = probe(image);
        ASSERT_TRUE(p.parsed) << p.run.err;
        EXPECT_FALSE(p.dict.contains("name")) << node_size;
        EXPECT_EQ(integer(p.dict, "fstype"), 3);
        EXPECT_TRUE(p.dict.contains("uuid"));
    }
}

// An HFS wrapper (Master Directory Block with an embedded HFS+ volume)
// around a newfs_hfs volume, with the wrapper's alternate MDB at the end.
struct wrapped_image {
    std::string path;
    std::string inner;
    std::uint64_t size = 0;
};

constexpr std::uint32_t kWrapperBlock = 4096;
constexpr std::uint16_t kWrapperFirstBlock = 16;  // in 512-byte sectors
constexpr std::uint16_t kEmbedStart = 3;          // wrapper allocation blocks
constexpr std::uint64_t kEmbedOffset = kWrapperFirstBlock * 512ull + kEmbedStart * kWrapperBlock;

wrapped_image make_wrapped(const scratch_dir& dir, std::uint64_t inner_size)
{
    wrapped_image w;
    newfs_hfs::format_options options;
    options.volume_name = "Inner";
    w.inner = hfs_test::make_hfs_image(dir, "inner.img", inner_size, options);
    w.size = kEmbedOffset + inner_size + kWrapperBlock;
    w.path = make_zero_image(dir, "wrapped.img", w.size);
    std::vector<std::uint8_t> mdb(162, 0);
    auto put = [&](std::size_t at, const std::vector<std::uint8_t>& bytes) {
        std::copy(bytes.begin(), bytes.end(), mdb.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(0, be16_bytes(0x4244));                                                   // drSigWord "BD"
    put(18, be16_bytes(static_cast<std::uint16_t>((w.size - kWrapperFirstBlock * 512) / kWrapperBlock)));
    put(20, be32_bytes(kWrapperBlock));                                            // drAlBlkSiz
    put(28, be16_bytes(kWrapperFirstBlock));                                       // drAlBlSt
    put(124, be16_bytes(0x482B));                                                  // drEmbedSigWord "H+"
    put(126, be16_bytes(kEmbedStart));                                             // drEmbedExtent.startBlock
    put(128, be16_bytes(static_cast<std::uint16_t>(inner_size / kWrapperBlock)));  // .blockCount
    hfs_test::write_bytes(w.path, 1024, mdb);
    hfs_test::write_bytes(w.path, w.size - 1024, mdb);
    hfs_test::write_bytes(w.path, kEmbedOffset, hfs_test::read_bytes(w.inner, 0, static_cast<std::size_t>(inner_size)));
    return w;
}

TEST(VLProbeHFSWrapper, EmbeddedVolumeIsReported)
{
    scratch_dir dir;
    wrapped_image w = make_wrapped(dir, 8 * kMiB);
    ASSERT_FALSE(w.inner.empty());
    auto info = hfs_test::checker_info(w.inner);
    auto blkid = hfs_test::blkid_probe(w.path);

    for (bool primary_gone : {false, true}) {
        // Without the primary MDB the wrapper is found from its alternate
        // at the end of the device.
        if (primary_gone) hfs_test::write_bytes(w.path, 1024, std::vector<std::uint8_t>(512, 0));
        probe_output p = probe(w.path);
        ASSERT_TRUE(p.parsed) << p.run.status << p.run.err;
        EXPECT_EQ(integer(p.dict, "fstype"), 3) << primary_gone;
        EXPECT_EQ(p.dict.boolean("embedded"), true) << primary_gone;
        EXPECT_EQ(p.dict.string("uuid"), info["uuid"]) << primary_gone;
        EXPECT_EQ(p.dict.string("name"), "Inner") << primary_gone;
        EXPECT_EQ(std::to_string(integer(p.dict, "fsBlockCount")), info["totalBlocks"]) << primary_gone;
        if (!primary_gone) {
            EXPECT_EQ(blkid["TYPE"], "hfsplus");
            EXPECT_EQ(p.dict.string("uuid"), upper(blkid["UUID"]));
            EXPECT_EQ(p.dict.string("name"), blkid["LABEL"]);
        }
    }
}

// A volume whose primary header was overwritten is found through its
// alternate header, as long as that header describes a volume ending at
// the end of the device.
TEST(VLProbeHFSAlternate, FoundWhenItEndsTheDevice)
{
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.volume_name = "Rescued";
    options.journaled = true;
    std::string image = hfs_test::make_hfs_image(dir, "alt.img", 8 * kMiB, options);
    ASSERT_FALSE(image.empty());
    auto info = hfs_test::checker_info(image);
    hfs_test::write_bytes(image, 0, std::vector<std::uint8_t>(16384, 0));
    EXPECT_FALSE(hfs_test::blkid_probe(image).count("TYPE"));

    probe_output p = probe(image);
    ASSERT_TRUE(p.parsed) << p.run.err;
    EXPECT_EQ(integer(p.dict, "fstype"), 4);
    EXPECT_EQ(p.dict.string("uuid"), info["uuid"]);
    EXPECT_EQ(p.dict.string("name"), "Rescued");
    EXPECT_EQ(std::to_string(integer(p.dict, "fsFreeBlockCount")), info["freeBlocks"]);

    // The same header claiming one block less no longer ends the device.
    std::uint64_t alternate = 8 * kMiB - 1024;
    auto total = hfs_test::read_bytes(image, alternate + 44, 4);
    std::uint32_t blocks = std::uint32_t{total[0]} << 24 | total[1] << 16 | total[2] << 8 | total[3];
    hfs_test::write_bytes(image, alternate + 44, be32_bytes(blocks - 1));
    p = probe(image);
    ASSERT_TRUE(p.parsed) << p.run.err;
    EXPECT_EQ(integer(p.dict, "fstype"), 32767);
    EXPECT_EQ(p.dict.string("genuuid"), sha1_of_first(image, 2048));
    EXPECT_FALSE(p.dict.contains("name"));
}

TEST(VLProbeNTFS, ClusterSizeFieldIsBoundedBeforeUse)
{
    // A boot sector written by hand: the sectors-per-cluster byte above 128
    // is a negative power of two. Exponents of 32 and more, or clusters
    // that do not fit 32 bits, leave the geometry unknown (0) instead of
    // shifting past the word.
    struct ntfs_case {
        const char* label;
        std::uint8_t per_cluster;
        std::uint16_t sector_bytes;
        std::int64_t block_size;
        std::int64_t block_count;
    };
    const std::uint64_t sectors = 1u << 24;
    const ntfs_case cases[] = {
        {"8 sectors", 0x08, 512, 4096, sectors / 8},
        {"2^12 sectors", 0xF4, 512, 2 * kMiB, sectors / 4096},
        {"2^31 sectors of 512 bytes: past 32 bits", 0xE1, 512, 0, 0},
        {"exponent 32", 0xE0, 512, 0, 0},
        {"exponent 64", 0xC0, 4096, 0, 0},
        {"exponent 127", 0x81, 512, 0, 0},
    };
    for (const ntfs_case& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir dir;
        std::string image = make_zero_image(dir, "ntfs.img", kMiB);
        std::vector<std::uint8_t> boot(512, 0);
        std::memcpy(boot.data() + 3, "NTFS    ", 8);
        boot[11] = static_cast<std::uint8_t>(c.sector_bytes);
        boot[12] = static_cast<std::uint8_t>(c.sector_bytes >> 8);
        boot[13] = c.per_cluster;
        for (int i = 0; i < 8; ++i) boot[40 + i] = static_cast<std::uint8_t>(sectors >> (8 * i));
        boot[72] = 0x11;  // a serial number
        hfs_test::write_bytes(image, 0, boot);
        probe_output p = probe(image);
        ASSERT_TRUE(p.parsed) << p.run.err;
        EXPECT_EQ(integer(p.dict, "fstype"), 11);
        EXPECT_EQ(integer(p.dict, "fsBlockSize"), c.block_size);
        EXPECT_EQ(integer(p.dict, "fsBlockCount"), c.block_count);
    }
}

TEST(VLProbeAppleRAID, MemberHeaderAtTheEnd)
{
    scratch_dir dir;
    std::uint64_t size = 8 * kMiB + 512;  // the header block is the last whole 4 KiB
    std::string image = make_zero_image(dir, "raid.img", size);
    std::vector<std::uint8_t> header(4096, 0);
    auto put_text = [&](std::size_t at, const std::string& text) { std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(at)); };
    put_text(0, "AppleRAIDHeader");
    put_text(16, "D1A2B3C4-0000-4000-8000-000000000001");
    put_text(80, "5E6F7A8B-1111-4111-8111-111111111111");
    hfs_test::write_bytes(image, (size - 4096) & ~std::uint64_t{4095}, header);
    probe_output p = probe(image);
    ASSERT_TRUE(p.parsed) << p.run.err;
    EXPECT_EQ(integer(p.dict, "fstype"), 32768);
    EXPECT_EQ(p.dict.string("uuid"), "5E6F7A8B-1111-4111-8111-111111111111");
    EXPECT_EQ(p.dict.string("raiduuid"), "D1A2B3C4-0000-4000-8000-000000000001");
}

// --- command line and failures ------------------------------------------------------------

TEST(VLProbeCommandLine, WrongArgumentCountIs22WithoutOutput)
{
    scratch_dir dir;
    std::string image = make_zero_image(dir, "z.img", 1 * kMiB);
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{image, image}}) {
        probe_output p = probe(args);
        EXPECT_EQ(p.run.status, 22);
        EXPECT_EQ(p.run.out, "");
        EXPECT_EQ(p.run.err, "");
    }
}

TEST(VLProbeCommandLine, FailuresExitWithTheirErrno)
{
    scratch_dir dir;
    std::string tiny = make_zero_image(dir, "tiny.img", 4096);
    std::string odd = make_zero_image(dir, "odd.img", 1 * kMiB + 100);
    std::string empty = make_zero_image(dir, "empty.img", 0);
    struct {
        std::string argument;
        int status;
        const char* message;  // start of the standard-error line after "vlprobe: "
    } cases[] = {
        {dir.file("missing.img"), ENOENT, nullptr},
        {tiny, EIO, "device read '"},
        {odd, ENXIO, "failed to determine block count/size for '"},
        {empty, ENXIO, "failed to determine block count/size for '"},
    };
    for (const auto& c : cases) {
        probe_output p = probe(c.argument);
        EXPECT_EQ(p.run.status, c.status) << c.argument;
        EXPECT_EQ(p.run.out, "") << c.argument;
        if (c.message != nullptr) {
            EXPECT_EQ(p.run.err.rfind(std::string("vlprobe: ") + c.message, 0), 0u) << p.run.err;
            EXPECT_NE(p.run.err.find(std::strerror(c.status)), std::string::npos) << p.run.err;
        } else {
            EXPECT_EQ(p.run.err, "");
        }
    }
}

// A relative path and a symbolic link to an image both reach the image.
TEST(VLProbeCommandLine, ImagePathsAreResolved)
{
    scratch_dir dir;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 8 * kMiB, {});
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(::symlink(image.c_str(), dir.file("link.img").c_str()), 0);
    std::string expected = probe(image).run.out;
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(probe(dir.file("link.img")).run.out, expected);
    EXPECT_EQ(run({"sh", "-c", "cd \"$1\" && \"$2\" v.img", "sh", dir.path(), vlprobe_program()}).out, expected);
}

// --- privileges --------------------------------------------------------------------------------

using velmora_test::kNobody;

// Runs argv (argv[0] a path) with every id the user's.
run_result as_nobody(const std::vector<std::string>& argv)
{
    const auto r = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds, argv);
    return {r.status, r.out, r.err};
}

class VLProbePrivileges : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to change users";
        tool_ = programs_.program(vlprobe_program());
        if (!programs_.why().empty()) GTEST_SKIP() << programs_.why();
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    }
    scratch_dir dir_;
    // The programs the user runs.
    velmora_test::FolderForUser programs_{"vlprobe-user", kNobody, kNobody};
    std::string tool_;
};

// Without privileges the user's own rights decide.
TEST_F(VLProbePrivileges, UnreadableImageIsEACCESWithoutOutput)
{
    std::string image = hfs_test::make_hfs_image(dir_, "secret.img", 8 * kMiB, {});
    ASSERT_EQ(::chmod(image.c_str(), 0600), 0);
    run_result r = as_nobody({tool_, image});
    EXPECT_EQ(r.status, EACCES);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    r = as_nobody({tool_, image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("<key>fstype</key>"), std::string::npos);
}

// Set-uid root, the tool still opens a path with its user's rights: it
// never shows what that user could not read.
TEST_F(VLProbePrivileges, SetUidToolOpensPathsWithTheCallersRights)
{
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(programs_.path().c_str(), &fs), 0);
    if (fs.f_flag & ST_NOSUID) GTEST_SKIP() << programs_.path() << " is mounted nosuid";
    ASSERT_EQ(::chmod(tool_.c_str(), 04755), 0);
    // Set-uid programs of this folder really run as root for this user.
    const std::string id = programs_.program("/usr/bin/id");
    ASSERT_EQ(::chmod(id.c_str(), 04755), 0);
    if (as_nobody({id, "-u"}).out != "0\n") GTEST_SKIP() << "set-uid programs do not gain root here";

    std::string image = hfs_test::make_hfs_image(dir_, "secret.img", 8 * kMiB, {});
    ASSERT_EQ(::chmod(image.c_str(), 0600), 0);
    std::string folder = dir_.file("private");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::string hidden = hfs_test::make_hfs_image(dir_, "private/hidden.img", 8 * kMiB, {});
    ASSERT_EQ(::chmod(hidden.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(image.c_str(), dir_.file("link.img").c_str()), 0);

    for (const std::string& argument :
         {image, hidden, dir_.file("link.img"), "../../../../../../.." + image}) {
        run_result r = as_nobody({tool_, argument});
        EXPECT_EQ(r.status, EACCES) << argument;
        EXPECT_EQ(r.out, "") << argument;
    }
    ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    run_result r = as_nobody({tool_, image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("<key>fstype</key>"), std::string::npos);
}

// With privileges only regular files and known block devices are opened:
// a FIFO neither hangs the tool nor is read, a character device or a
// folder is refused.
TEST_F(VLProbePrivileges, OnlyFilesAndBlockDevicesAreOpened)
{
    std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir_.file("zero-link").c_str()), 0);
    for (const std::string& argument : {fifo, std::string("/dev/zero"), dir_.file("zero-link"), dir_.path()}) {
        probe_output p = probe(argument);
        EXPECT_EQ(p.run.status, EACCES) << argument;
        EXPECT_EQ(p.run.out, "") << argument;
    }
}

}  // namespace
