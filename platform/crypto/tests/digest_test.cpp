// Digests checked against the coreutils sum programs (md5sum, sha1sum,
// sha256sum, sha512sum) run on the same bytes.
#include "platform/crypto/digest.h"

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

namespace {

// One row per digest algorithm. length counts raw bytes, so the hexadecimal text the tool prints
// is twice as long: 16 bytes for MD5 give 32 digits.
struct AlgorithmCase {
    crypto::Algorithm algorithm;
    const char* tool;
    std::size_t length;
};

const AlgorithmCase kAlgorithms[] = {
    {crypto::Algorithm::md5, "md5sum", 16},
    {crypto::Algorithm::sha1, "sha1sum", 20},
    {crypto::Algorithm::sha256, "sha256sum", 32},
    {crypto::Algorithm::sha512, "sha512sum", 64},
};


// First word of the tool's output: the lower-case hexadecimal digest.
std::string tool_digest(const char* tool, const std::string& path)
{
    // The path is put in single quotes for the shell, so it must not contain a single quote
    // itself.
    std::string command = std::string(tool) + " -b '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    // An empty result equals no real digest, so a tool that cannot be started fails the comparison
    // instead of passing it.
    if (!pipe)
        return {};
    std::string out;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    pclose(pipe);
    return out.substr(0, out.find(' '));
}

// std::mt19937 is fully specified by the standard, so a given seed yields the same bytes on each
// run and a failure can be reproduced.
std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

// name serves both as the file name in the scratch directory and as the label in failure traces.
struct ContentCase {
    const char* name;
    std::string contents;
};

std::vector<ContentCase> contents()
{
    // The utf8 literal is split before the e because a hexadecimal escape would otherwise swallow
    // it as another digit. The chunked case is 200705 bytes: three full chunks and 4097 more.
    return {
        {"empty", ""},
        {"abc", "abc"},
        {"utf8", "Gr\xC3\xBC\xC3\x9F" "e\n"},
        // Crosses the 64 KiB read chunk with an odd remainder.
        {"chunked", random_bytes(3 * 65536 + 4097, 7)},
    };
}

TEST(Digest, FileDigestsMatchCoreutilsSums)
{
    velmora_test::ScratchDir dir("vl-digest");
    for (const auto& c : contents()) {
        std::string path = dir.write(c.name, c.contents);
        for (const auto& a : kAlgorithms) {
            SCOPED_TRACE(std::string(c.name) + " " + a.tool);
            // Starts with an error set, so the check below also proves that digest_file clears ec
            // on success.
            std::error_code ec = std::make_error_code(std::errc::io_error);
            auto sum = crypto::digest_file(a.algorithm, path, ec);
            ASSERT_FALSE(ec) << ec.message();
            ASSERT_TRUE(sum.has_value());
            EXPECT_EQ(sum->size(), a.length);
            EXPECT_EQ(crypto::to_hex(*sum), tool_digest(a.tool, path));
            // The one-shot form over the same bytes agrees.
            EXPECT_EQ(crypto::digest(a.algorithm, std::string_view(c.contents)), *sum);
        }
    }
}

TEST(Digest, FixedSizeFormsAgreeWithTools)
{
    velmora_test::ScratchDir dir("vl-digest");
    const std::string text = random_bytes(1000, 3);
    std::string path = dir.write("t", text);
    EXPECT_EQ(crypto::to_hex(crypto::md5(text.data(), text.size())), tool_digest("md5sum", path));
    EXPECT_EQ(crypto::to_hex(crypto::sha1(text.data(), text.size())), tool_digest("sha1sum", path));
    EXPECT_EQ(crypto::to_hex(crypto::sha256(text.data(), text.size())), tool_digest("sha256sum", path));
    EXPECT_EQ(crypto::to_hex(crypto::sha512(text.data(), text.size())), tool_digest("sha512sum", path));
}

TEST(Digest, StreamingInUnevenPiecesEqualsOneShot)
{
    const std::string data = random_bytes(10000, 11);
    // The sizes sit around the 64-byte block of MD5, SHA-1 and SHA-256 and just below the 128-byte
    // block of SHA-512; 0 checks that an empty update changes nothing.
    const std::size_t pieces[] = {0, 1, 63, 64, 65, 127, 1000, 4096};
    for (const auto& a : kAlgorithms) {
        SCOPED_TRACE(a.tool);
        crypto::Digest d(a.algorithm);
        std::size_t at = 0, k = 0;
        while (at < data.size()) {
            // k advances even for the empty piece, so the loop cannot stall. One round takes 5416
            // of the 10000 bytes; the second ends with 4096 cut down to the 3264 left.
            std::size_t n = std::min(pieces[k++ % std::size(pieces)], data.size() - at);
            d.update(data.data() + at, n);
            at += n;
        }
        EXPECT_EQ(d.final(), crypto::digest(a.algorithm, std::string_view(data)));
    }
}

TEST(Digest, FinalStartsANewComputation)
{
    crypto::Digest d(crypto::Algorithm::sha256);
    d.update(std::string_view("first"));
    auto first = d.final();
    // No reset() comes between: final() alone must have cleared the state, or this digest would
    // cover "firstabc".
    d.update(std::string_view("abc"));
    EXPECT_EQ(d.final(), crypto::digest(crypto::Algorithm::sha256, std::string_view("abc")));
    EXPECT_NE(first, crypto::digest(crypto::Algorithm::sha256, std::string_view("abc")));

    // Input given before reset() must leave no trace, so the result is the digest of empty input.
    d.update(std::string_view("dropped"));
    d.reset();
    EXPECT_EQ(d.final(), crypto::digest(crypto::Algorithm::sha256, std::string_view("")));
}

TEST(Digest, DescriptorIsReadFromItsCurrentOffset)
{
    velmora_test::ScratchDir dir("vl-digest");
    const std::string text = "0123456789abcdef";
    std::string path = dir.write("o", text);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Skips "0123456789", so only "abcdef" is left to be hashed.
    ASSERT_EQ(lseek(fd, 10, SEEK_SET), 10);
    std::error_code ec;
    auto sum = crypto::digest_fd(crypto::Algorithm::sha1, fd, ec);
    close(fd);
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(*sum, crypto::digest(crypto::Algorithm::sha1, std::string_view("abcdef")));
}

TEST(Digest, UnreadableFilesReportTheirErrno)
{
    velmora_test::ScratchDir dir("vl-digest");
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {dir.file("missing"), ENOENT},
        {dir.path(), EISDIR},
        {dir.file("missing/below"), ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::error_code ec;
        auto sum = crypto::digest_file(crypto::Algorithm::sha256, c.path, ec);
        EXPECT_FALSE(sum.has_value());
        EXPECT_EQ(ec, std::error_code(c.error, std::system_category()));
    }
}

TEST(Digest, HexTextIsTwoDigitsPerByteInOrder)
{
    // 0x00 and 0x0F catch a lost leading zero, 0xA0 catches swapped digits.
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF, 0x5c};
    EXPECT_EQ(crypto::to_hex(bytes, sizeof bytes), "000fa0ff5c");
    EXPECT_EQ(crypto::to_hex(bytes, sizeof bytes, true), "000FA0FF5C");
    EXPECT_EQ(crypto::to_hex(bytes, 0), "");
}

TEST(Digest, LengthsAndNames)
{
    for (const auto& a : kAlgorithms) {
        EXPECT_EQ(crypto::digest_length(a.algorithm), a.length);
        EXPECT_EQ(crypto::Digest(a.algorithm).length(), a.length);
    }
    EXPECT_STREQ(crypto::algorithm_name(crypto::Algorithm::sha256), "SHA-256");
}

} // namespace
