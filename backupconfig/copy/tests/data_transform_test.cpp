/*
 * Drives KT::transform with pairs of ends, file into callback and stream into file, and checks the
 * bytes that arrive and the way failures come back. Input comes from pattern, so it is the same on
 * each run. The callback sinks note what they are given or answer with a chosen failure, while
 * files written to disk are judged by cmp. A failed transfer must return false and leave its cause
 * in the error_code. The last test covers calls that are refused before or instead of a transfer.
 */
#include "backupconfig/copy/data_transform.h"

#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <sstream>
#include <string>

namespace {

using velmora_test::command_output;
using velmora_test::readFile;
using velmora_test::ScratchDir;

// The low byte of i * 31 repeats every 256 bytes, so i / 977 is added to shift it as the data goes
// on. Bytes 0 and 131072 would both be 0 without it; with it the second is 134, so a chunk that is
// lost or repeated shows up.
std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 977) & 0xff);
    return s;
}

TEST(DataTransform, FileIntoPutAndStreamIntoFileCarryEveryByte)
{
    ScratchDir dir("transform");
    // Empty input, a single byte, exactly 128 KiB, one byte beyond that, and a longer run that is
    // no multiple of it.
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(131072), std::size_t(131073), std::size_t(300001)}) {
        SCOPED_TRACE(size);
        const std::string from = dir.write("from-" + std::to_string(size), pattern(size));
        // A file into a put function.
        std::string collected;
        bool finalised = false;
        auto file = KT::make_file_transform(from, KT::open_in | KT::open_binary);
        auto sink = KT::make_external_transform(
            [&](const void* data, std::size_t n, KT::data_transform::attrs a) -> long {
                // Set only by a call marked end_of_data, so the check below fails if the transfer
                // returns true without telling the sink that it is over, also for size 0.
                if (a == KT::data_transform::end_of_data) finalised = true;
                collected.append(static_cast<const char*>(data), n);
                return static_cast<long>(n);
            },
            0);
        std::error_code ec;
        EXPECT_TRUE(KT::transform(*file, *sink, ec)) << ec.message();
        EXPECT_TRUE(finalised);
        EXPECT_EQ(collected, readFile(from));
        // A stream into a file, checked with cmp.
        std::istringstream in(pattern(size));
        auto source = KT::make_external_transform(in);
        const std::string to = dir / ("to-" + std::to_string(size));
        {
            // The inner scope destroys the sink before cmp opens the file, so the comparison sees
            // what is there once the sink is gone.
            auto out = KT::make_file_transform(to, KT::open_out | KT::open_trunc | KT::open_binary);
            EXPECT_TRUE(KT::transform(*source, *out, ec)) << ec.message();
        }
        EXPECT_EQ(command_output("cmp '" + from + "' '" + to + "' && echo same"), "same\n");
    }
}

TEST(DataTransform, ASinkThatFailsAtTheEndFailsTheTransfer)
{
    ScratchDir dir("transform-fail");
    const std::string from = dir.write("from", pattern(200000));
    struct Case {
        const char* name;
        long last_chunk_answer;  // what put answers for the chunk that ends the data
        long end_answer;         // what put answers to the end of the data
    } cases[] = {{"last chunk refused", 0, 0}, {"end refused", 1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t seen = 0;
        auto file = KT::make_file_transform(from, KT::open_in | KT::open_binary);
        auto sink = KT::make_external_transform(
            [&](const void*, std::size_t n, KT::data_transform::attrs a) -> long {
                if (a == KT::data_transform::end_of_data) {
                    errno = EIO;
                    return c.end_answer;
                }
                seen += n;
                // The running total reaches 200000 only with the chunk that completes the file. An
                // answer of 0 refuses that chunk with ENOSPC; the 1 in the other case merely means
                // accept, so that transfer gets as far as the end call and fails there with -1 and
                // EIO.
                if (seen == 200000 && c.last_chunk_answer <= 0) {
                    errno = ENOSPC;
                    return c.last_chunk_answer;
                }
                return static_cast<long>(n);
            },
            0);
        std::error_code ec;
        EXPECT_FALSE(KT::transform(*file, *sink, ec));
        EXPECT_TRUE(ec);
    }
    // A file sink whose buffered bytes cannot be written out.
    struct stat st {};
    // Writes to /dev/full fail with ENOSPC on Linux. This part stays last because GTEST_SKIP
    // leaves the test.
    if (::stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
    std::istringstream in(pattern(1000));
    auto source = KT::make_external_transform(in);
    auto full = KT::make_file_transform("/dev/full", KT::open_out | KT::open_binary);
    std::error_code ec;
    EXPECT_FALSE(KT::transform(*source, *full, ec));
    EXPECT_EQ(ec.value(), ENOSPC);
}

TEST(DataTransform, WrongUseIsRefused)
{
    ScratchDir dir("transform-wrong");
    const std::string file = dir.write("f", "x");
    std::error_code ec;
    EXPECT_EQ(KT::make_file_transform(file, KT::open_in | KT::open_out, ec), nullptr);
    EXPECT_EQ(ec.value(), EINVAL);
    EXPECT_EQ(KT::make_file_transform(dir / "missing", KT::open_in, ec), nullptr);
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_THROW(KT::make_file_transform(dir / "missing", KT::open_in), std::system_error);
    EXPECT_EQ(KT::make_external_transform(KT::get_function(), 0, KT::put_function(), 0, ec), nullptr);
    EXPECT_EQ(ec.value(), EINVAL);
    // With both a get and a put this transform could serve as either end, which leaves its use as
    // both ends at once as the thing refused.
    auto both = KT::make_external_transform([](void*, std::size_t) -> long { return 0; }, 0,
                                            [](const void*, std::size_t n, KT::data_transform::attrs) -> long {
                                                return static_cast<long>(n);
                                            },
                                            0);
    EXPECT_FALSE(KT::transform(*both, *both, ec));
    EXPECT_EQ(ec.value(), EINVAL);
}

}  // namespace
