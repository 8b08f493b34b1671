// Thinning universal binaries: the kept slices come out byte for byte at
// their alignment (checked by cutting them out with dd and comparing with
// cmp), the owner and mode stay, files that are not universal are left
// alone, and the new file's name is never reached through a link.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "daemon/reclaim/qn_engine.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

// Builds universal files in memory, thins them on disk and checks the result with outside tools,
// so that the engine's own reading and writing code is not its own judge. universal lays out the
// slices from sliceBytes, qn_thin_universal_binary rewrites the file, and cut and run compare each
// kept slice with its source bytes through dd and cmp. Other cases cover files that must stay as
// they are, a link lying at the temporary name, and the words the engine makes from architecture
// names.
constexpr std::uint32_t kI386 = 7, kX86_64 = 0x01000007, kPPC = 18, kPPC64 = 0x01000012, kArm64 = 0x0100000c;

struct SliceSpec {
    std::uint32_t cputype;
    std::uint32_t align;
    std::string bytes;
};

void put(std::string& out, std::uint32_t v)
{
    // Writes the highest byte first. The shift must be signed, or it could never drop below 0 and
    // end the loop.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::string sliceBytes(std::uint32_t cputype, std::size_t size)
{
    std::string s(size, '\0');
    // Seeded by the CPU type, so slices differ from one another and a swapped or shifted slice
    // fails the comparison, while each run still gets the same bytes. The unsigned arithmetic
    // wraps by definition.
    std::uint32_t x = cputype * 2654435761u + 7;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// A universal file laid out at the slices' alignments.
std::string universal(const std::vector<SliceSpec>& slices)
{
    std::string head;
    put(head, 0xCAFEBABE);
    put(head, static_cast<std::uint32_t>(slices.size()));
    std::uint64_t position = 8 + 20 * slices.size();
    std::string body;
    std::vector<std::uint64_t> offsets;
    for (const auto& s : slices) {
        const std::uint64_t a = std::uint64_t(1) << s.align;
        // For ppc, i386 and x64 below, the table ends at 68, so ppc goes to 4096 and ends at 9096,
        // i386 goes to 12288 and ends at 15289, and x64, with exponent 14, goes to 16384.
        position = (position + a - 1) / a * a;
        offsets.push_back(position);
        position += s.bytes.size();
    }
    for (std::size_t i = 0; i < slices.size(); ++i) {
        put(head, slices[i].cputype);
        put(head, 3);
        put(head, static_cast<std::uint32_t>(offsets[i]));
        put(head, static_cast<std::uint32_t>(slices[i].bytes.size()));
        put(head, slices[i].align);
    }
    std::string file = head;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        // Pads with zeros up to the slice. Offsets only grow and each lies at or past the end so
        // far, so this never cuts anything off.
        file.resize(offsets[i], '\0');
        file += slices[i].bytes;
    }
    return file;
}

int run(const std::string& command)
{
    // Zero means that the command ran and exited with 0; for cmp that is equal content.
    return std::system(command.c_str());
}

// The bytes dd cuts out of the file at offset, size long.
std::string cut(const std::string& path, std::uint64_t offset, std::uint64_t size, const std::string& to)
{
    // A block size of 1 makes skip and count plain byte numbers.
    run("dd if='" + path + "' of='" + to + "' bs=1 skip=" + std::to_string(offset) + " count=" +
        std::to_string(size) + " status=none");
    return to;
}

std::uint32_t be32At(const std::string& s, std::size_t at)
{
    // Goes through unsigned char because a plain char may be signed, and a byte such as 0xCA would
    // then spread ones over the upper bits.
    return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | static_cast<unsigned char>(s[at + 3]);
}

class ThinTest : public ::testing::Test {
protected:
    velmora_test::ScratchDir dir_{"thin"};
};

TEST_F(ThinTest, KeepsTheChosenSlicesByteForByteAtTheirAlignment)
{
    const SliceSpec ppc{kPPC, 12, sliceBytes(kPPC, 5000)};
    const SliceSpec i386{kI386, 12, sliceBytes(kI386, 3001)};
    const SliceSpec x64{kX86_64, 14, sliceBytes(kX86_64, 7000)};
    const SliceSpec ppc64{kPPC64, 12, sliceBytes(kPPC64, 100)};
    struct Case {
        const char* what;
        std::vector<SliceSpec> in;
        int family, width;
        int result;
        // Left empty when the result is not 0, as the file must then keep its original bytes.
        std::vector<SliceSpec> kept; // one alone: a thin file of its bytes
    };
    // Family 1 selects Intel and 2 PowerPC; width 15 leaves the 32-bit slice, 32 the 64-bit one,
    // and 0 both. With ppc and x64, width 15 still gives x64, because there is no 32-bit Intel
    // slice to prefer.
    const std::vector<Case> cases = {
        {"intel from three", {ppc, i386, x64}, 1, 0, 0, {i386, x64}},
        {"powerpc from three", {ppc, i386, x64}, 2, 0, 0, {ppc}},
        {"32-bit intel", {i386, x64}, 1, 15, 0, {i386}},
        {"64-bit intel", {i386, x64}, 1, 32, 0, {x64}},
        {"64-bit powerpc of four", {ppc, ppc64, i386, x64}, 2, 32, 0, {ppc64}},
        {"intel only, both widths", {i386, x64}, 1, 0, qn_nothing_to_thin, {}},
        {"one width only: the width is not applied", {ppc, x64}, 1, 15, 0, {x64}},
        {"family missing", {i386, x64}, 2, 0, qn_family_missing, {}},
        {"one slice", {x64}, 1, 0, qn_nothing_to_thin, {}},
        {"no intel or powerpc", {SliceSpec{kArm64, 14, sliceBytes(kArm64, 10)}, i386}, 1, 0, 0, {i386}},
    };
    for (const Case& c : cases) {
        const std::string path = dir_.file("bin");
        const std::string original = universal(c.in);
        // An uncommon mode, so a file left with the temporary 0600 or a default mode would be
        // noticed.
        velmora_test::writeFile(path, original, 0751);
        // Only root can give the file to another user, so the owner is checked only then.
        const bool root = ::geteuid() == 0;
        if (root) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        EXPECT_EQ(qn_thin_universal_binary(path, c.family, c.width), c.result) << c.what;
        const std::string now = velmora_test::readFile(path);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u) << c.what;
        if (root) {
            EXPECT_EQ(st.st_uid, 65534u) << c.what;
        }
        if (c.result != 0) {
            EXPECT_EQ(now, original) << c.what;
        } else if (c.kept.size() == 1) {
            velmora_test::writeFile(dir_.file("want"), c.kept[0].bytes);
            EXPECT_EQ(run("cmp -s '" + path + "' '" + dir_.file("want") + "'"), 0) << c.what;
        } else {
            ASSERT_GE(now.size(), 8u);
            EXPECT_EQ(be32At(now, 0), 0xCAFEBABEu) << c.what;
            // Stops the test on a wrong count, since the loop below would read entries that are
            // not there.
            ASSERT_EQ(be32At(now, 4), c.kept.size()) << c.what;
            for (std::size_t i = 0; i < c.kept.size(); ++i) {
                const std::size_t e = 8 + 20 * i;
                // Entries are 20 bytes after an 8-byte header, with the offset 8 bytes in: 16 for
                // the first and 36 for the second.
                const std::uint32_t offset = be32At(now, e + 8);
                EXPECT_EQ(be32At(now, e), c.kept[i].cputype) << c.what;
                EXPECT_EQ(be32At(now, e + 12), c.kept[i].bytes.size()) << c.what;
                EXPECT_EQ(be32At(now, e + 16), c.kept[i].align) << c.what;
                // The position itself is left open; only its alignment and the bytes found there
                // count.
                EXPECT_EQ(offset % (1u << c.kept[i].align), 0u) << c.what;
                velmora_test::writeFile(dir_.file("want"), c.kept[i].bytes);
                EXPECT_EQ(run("cmp -s '" + cut(path, offset, c.kept[i].bytes.size(), dir_.file("got")) + "' '" +
                              dir_.file("want") + "'"),
                          0)
                    << c.what << " slice " << i;
            }
        }
        struct stat tmp {};
        EXPECT_NE(::lstat((path + "_temp").c_str(), &tmp), 0) << c.what << ": the temporary file is gone";
    }
}

TEST_F(ThinTest, FilesThatAreNotUniversalAreLeftAlone)
{
    std::string nine;
    put(nine, 0xCAFEBABE);
    put(nine, 9);
    // The table is complete for nine entries, so the count alone causes the refusal and not a
    // short read.
    nine += std::string(9 * 20, '\0');
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The literal is split after \x7f because E is a hex digit and would be taken into the escape.
    // The two-byte file has the start of the magic but ends before the 8-byte header is read.
    for (const Case& c : {Case{"an ELF file", "\x7f" "ELF and more bytes"}, Case{"nine slices", nine},
                          Case{"a short file", "\xca\xfe"}}) {
        const std::string path = dir_.file("plain");
        velmora_test::writeFile(path, c.bytes);
        EXPECT_EQ(qn_thin_universal_binary(path, 1, 0), qn_not_universal) << c.what;
        EXPECT_EQ(velmora_test::readFile(path), c.bytes) << c.what;
    }
}

TEST_F(ThinTest, ALinkAtTheNewFilesNameIsNotFollowed)
{
    const std::string path = dir_.file("bin");
    // Without the link this file would be thinned to its Intel slice, so the error can only come
    // from the occupied name.
    const std::string original = universal({{kI386, 12, sliceBytes(kI386, 300)}, {kPPC, 12, sliceBytes(kPPC, 300)}});
    velmora_test::writeFile(path, original);
    velmora_test::writeFile(dir_.file("elsewhere"), "keep me");
    ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), (path + "_temp").c_str()), 0);
    // An exclusive create fails on an existing link without following it, whether or not its
    // target exists.
    EXPECT_EQ(qn_thin_universal_binary(path, 1, 0), EEXIST);
    EXPECT_EQ(velmora_test::readFile(dir_.file("elsewhere")), "keep me");
    EXPECT_EQ(velmora_test::readFile(path), original);
    struct stat st {};
    // lstat looks at the link itself: the failed create returns before the cleanup that would
    // unlink the temporary name.
    EXPECT_EQ(::lstat((path + "_temp").c_str(), &st), 0) << "what was there is not removed";
}

TEST_F(ThinTest, TheArchitectureWordsOfTheRequest)
{
    struct Case {
        const char* arch;
        const char* variant;
        std::optional<std::uint32_t> word;
    };
    // The name gives the low bits, 1 for ppc and 2 for i386, and the variant adds 0x10000000 for
    // 32 or 0x20000000 for 64. These are not the family numbers of qn_thin_universal_binary, where
    // 1 is Intel. An unknown or empty name gives no word, even with a valid variant.
    for (const Case& c : {Case{"ppc", "", 1u}, Case{"i386", "", 2u}, Case{"ppc", "64", 0x20000001u},
                          Case{"i386", "32", 0x10000002u}, Case{"arm64", "", std::nullopt},
                          Case{"", "64", std::nullopt}})
        EXPECT_EQ(QNEngine::archWord(c.arch, c.variant), c.word) << c.arch << "/" << c.variant;
}

} // namespace
