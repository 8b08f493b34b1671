// Zipped logs: archives made by the `zip` command are read through
// KT::unzip_stream (its bytes checked against `unzip -p`), and archives made
// with KT::zip_add_file are checked with `unzip -l`, `unzip -p`, `unzip -t`.
#include "decode_support.h"

#include "base/error.h"
#include "logsift/decoder.h"
#include "logsift/zip_input.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <stdexcept>

#include <minizip/zip.h>

namespace {

using namespace logsift_test;

std::string zip_files(const scratch_dir& dir, const std::string& archive, const std::vector<std::string>& names) {
    std::string command = "cd " + shell_quoted(dir.path()) + " && zip -q -X " + shell_quoted(archive);
    for (const auto& n : names)
        command += " " + shell_quoted(n);
    int status = -1;
    run_command(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << command;
    return (dir / archive).string();
}

std::string stream_bytes(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A log of more than one 128 KiB read of the stream.
void write_big_log(const fs::path& file, int records) {
    write_log(file, [&](KT::trace::logger& l) {
        for (int i = 0; i < records; ++i)
            l.write(1000, 1, 3, "record %d of %s", i, "a fairly long text argument to fill the log");
    });
}

TEST(ZipInput, ZippedLogDecodesLikeTheLogItself) {
    scratch_dir dir;
    write_big_log(dir / "big.tlg", 5000);
    ASSERT_GT(fs::file_size(dir / "big.tlg"), 2 * KT::unzip_buf::read_size);
    const std::string archive = zip_files(dir, "big.tlg.zip", {"big.tlg"});

    const auto plain = decode_path(dir / "big.tlg");
    KT::unzip_stream in(archive);
    const auto zipped = decode(in, KT::trace::no_watch);
    const auto expected = messages_of(plain, 1000);
    ASSERT_EQ(expected.size(), 5000u);
    EXPECT_EQ(messages_of(zipped, 1000), expected);
    EXPECT_EQ(zipped.output, plain.output);
}

TEST(ZipInput, StreamBytesAreThoseOfUnzip) {
    scratch_dir dir;
    write_big_log(dir / "big.tlg", 3000);
    const std::string archive = zip_files(dir, "big.zip", {"big.tlg"});
    const std::string oracle = run_command("unzip -p " + shell_quoted(archive));
    ASSERT_FALSE(oracle.empty());

    KT::unzip_stream in(archive);
    EXPECT_EQ(stream_bytes(in), oracle);

    // Put back across a refill: the last bytes of one read stay available.
    KT::unzip_stream again(archive);
    std::string first(KT::unzip_buf::read_size, '\0');
    again.read(first.data(), static_cast<std::streamsize>(first.size()));
    ASSERT_TRUE(again.good());
    const int next = again.get();  // refills
    ASSERT_EQ(next, static_cast<unsigned char>(oracle[KT::unzip_buf::read_size]));
    ASSERT_TRUE(again.unget());
    ASSERT_TRUE(again.unget());
    EXPECT_EQ(again.get(), static_cast<unsigned char>(oracle[KT::unzip_buf::read_size - 1]));
    EXPECT_EQ(again.get(), next);
}

TEST(ZipInput, OnlyTheFirstMemberIsRead) {
    scratch_dir dir;
    write_log(dir / "a.tlg", [](KT::trace::logger& l) { l.write(1000, 0, 3, "from a"); });
    write_log(dir / "b.tlg", [](KT::trace::logger& l) { l.write(1000, 0, 3, "from b"); });
    const std::string archive = zip_files(dir, "two.zip", {"a.tlg", "b.tlg"});
    KT::unzip_stream in(archive);
    EXPECT_EQ(messages_of(decode(in, KT::trace::no_watch), 1000), std::vector<std::string>{"from a"});
}

TEST(ZipInput, ArchivesThatCannotBeOpened) {
    scratch_dir dir;
    write_file(dir / "text.zip", "this is not a zip archive at all\n");
    // The end-of-central-directory record alone: an archive without members.
    write_file(dir / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    for (const char* name : {"missing.zip", "text.zip", "empty.zip"}) {
        SCOPED_TRACE(name);
        try {
            KT::unzip_stream in((dir / name).string());
            FAIL() << "opened";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Failed to open input file.");
        }
    }
    // The oracle agrees that the empty archive has no member.
    EXPECT_NE(run_command("unzip -l " + shell_quoted(dir / "empty.zip") + " 2>&1").find("empty"), std::string::npos);
}

TEST(ZipInput, ZipThatIsNotATraceLog) {
    scratch_dir dir;
    write_file(dir / "notes.txt", "plain text, long enough to hold a prologue\n");
    write_file(dir / "tiny.txt", "tiny");
    struct row {
        const char* member;
        const char* error;
    };
    for (const row r : {row{"notes.txt", "File was written with a different byte order (not supported yet)."},
                        row{"tiny.txt", "Failed to read prologue."}}) {
        SCOPED_TRACE(r.member);
        const std::string archive = zip_files(dir, std::string(r.member) + ".zip", {r.member});
        KT::unzip_stream in(archive);
        try {
            decode(in, KT::trace::no_watch);
            FAIL() << "decoded";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), r.error);
        }
    }
}

TEST(ZipInput, CannotSeekSoNoStartNearEnd) {
    scratch_dir dir;
    write_log(dir / "l.tlg", [](KT::trace::logger& l) { l.write(1000, 0, 3, "x"); });
    const std::string archive = zip_files(dir, "l.zip", {"l.tlg"});
    KT::unzip_stream in(archive);
    EXPECT_EQ(in.tellg(), std::istream::pos_type(-1));
    in.clear();
    try {
        decode(in, KT::trace::no_watch | KT::trace::start_near_end);
        FAIL() << "decoded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid stream pos. Can't fast-forward. Seek may not be supported.");
    }
}

// A stored archive whose member claims a compression method that no reader
// knows: the archive opens, its member does not.
std::string unknown_method_zip(const scratch_dir& dir) {
    write_log(dir / "m.tlg", [](KT::trace::logger& l) { l.write(1000, 0, 3, "x"); });
    int status = -1;
    run_command("cd " + shell_quoted(dir.path()) + " && zip -q -0 -X m.zip m.tlg", &status);
    EXPECT_EQ(status, 0);
    std::string bytes = read_file(dir / "m.zip");
    const std::size_t local = bytes.find(std::string("PK\x03\x04", 4));
    const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
    EXPECT_EQ(local, 0u);
    EXPECT_NE(central, std::string::npos);
    bytes[local + 8] = 99;
    bytes[central + 10] = 99;
    write_file(dir / "m.zip", bytes);
    return (dir / "m.zip").string();
}

TEST(ZipInput, MemberThatCannotBeOpenedReadsAsNothing) {
    scratch_dir dir;
    KT::unzip_stream in(unknown_method_zip(dir));
    try {
        decode(in, KT::trace::no_watch);
        FAIL() << "decoded";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Failed to read prologue.");
    }
}

TEST(ZipInput, FailuresAreTracedInTheGlobalLog) {
    scratch_dir dir;
    const std::string unknown = unknown_method_zip(dir);
    const auto global = dir / "global.tlg";
    KT::trace::set_global_logger(KT::trace::open_logger(kestrune::filesystem::v1::path(global.string()), 1 << 20, 7));
    const std::string missing = (dir / "missing.zip").string();
    EXPECT_THROW(KT::unzip_stream{missing}, std::invalid_argument);
    { KT::unzip_stream opened(unknown); }
    KT::trace::set_global_logger(nullptr);  // flushes the log it replaces

    const auto r = decode_path(global);
    std::vector<std::string> failures;
    for (const auto& s : r.records) {
        if (s.entry.subsystem == 0 && s.entry.level == 1)
            failures.push_back(s.entry.message);
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"unzOpen '" + missing + "' failed", "unzOpenCurrentFile failed"}));
}

// The archive's member data: where it begins (after the local header, its
// name and its extra field) and where the central directory begins.
std::pair<std::size_t, std::size_t> member_data(const std::string& bytes) {
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    EXPECT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
    const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
    EXPECT_NE(central, std::string::npos);
    return {30 + u16(26) + u16(28), central};
}

// Archives whose member is damaged, each found damaged by `unzip -t`: a
// stored member with one letter of a record's text changed (its checksum
// no longer matches), and a deflated member with a stretch of its
// compressed data overwritten. Once the member has been read as far as it
// goes, the stream buffer says that this is no end; the decode fails
// instead of passing off what it read as the log, after the records it
// could read (every one of the stored member, whose damage shows only at
// its end).
TEST(ZipInput, DamagedMemberIsAFailureNotAnEnd) {
    struct row {
        const char* title;
        const char* zip_level;
    };
    for (const row r : {row{"stored", "-0"}, row{"deflated", "-6"}}) {
        SCOPED_TRACE(r.title);
        const bool stored = std::string(r.zip_level) == "-0";
        scratch_dir dir;
        write_big_log(dir / "big.tlg", 5000);
        int status = -1;
        run_command("cd " + shell_quoted(dir.path()) + " && zip -q -X " + r.zip_level + " big.zip big.tlg", &status);
        ASSERT_EQ(status, 0);
        std::string bytes = read_file(dir / "big.zip");
        const auto [data, central] = member_data(bytes);
        ASSERT_LT(data + 4096, central);
        if (stored) {
            const std::size_t text = bytes.find("fairly", data + (central - data) / 2);
            ASSERT_LT(text, central);
            bytes[text] = 'F';
        } else {
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(data + (central - data) / 2), 512, '\xA5');
        }
        write_file(dir / "big.zip", bytes);
        const std::string archive = (dir / "big.zip").string();
        run_command("unzip -t -q " + shell_quoted(archive) + " >/dev/null 2>&1", &status);
        ASSERT_NE(status, 0) << "unzip finds the archive sound";

        KT::unzip_stream in(archive);
        std::vector<char> block(4096);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
        EXPECT_THROW(in.rdbuf()->in_avail(), std::runtime_error);

        KT::unzip_stream again(archive);
        std::size_t shown = 0;
        std::ostringstream out, diag;
        try {
            KT::trace::decode_stream(
                again,
                [&](const KT::trace::decoded_entry& e, unsigned long) {
                    shown += e.subsystem == 1000 ? 1 : 0;
                    return e.message;
                },
                KT::trace::no_watch, out, diag);
            ADD_FAILURE() << "decoded " << shown << " records without a word of the damage";
        } catch (const std::exception& e) {
            if (stored) {
                EXPECT_STREQ(e.what(), "Zipped input is damaged.");
                EXPECT_EQ(shown, 5000u);
            }
        }
    }
}

// A sound member read to its end is an end: nothing is raised.
TEST(ZipInput, SoundMemberReadToItsEndIsAnEnd) {
    scratch_dir dir;
    write_big_log(dir / "big.tlg", 3000);
    const std::string archive = zip_files(dir, "big.zip", {"big.tlg"});
    KT::unzip_stream in(archive);
    EXPECT_EQ(stream_bytes(in), read_file(dir / "big.tlg"));
    EXPECT_EQ(in.rdbuf()->in_avail(), -1);
}

TEST(ZipInput, IsZipPath) {
    struct row {
        const char* path;
        bool zipped;
    };
    const row rows[] = {
        {"log.zip", true},   {"/a/b/log.tlg.zip", true}, {".zip", true},      {"log.ZIP", false},
        {"log.tlg", false},  {"zip", false},             {"log.zipx", false}, {"a.zip/b", false},
        {"log.", false},     {"", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(KT::is_zip_path(r.path), r.zipped) << r.path;
}

// --- the zip writer ------------------------------------------------------------------

TEST(ZipWriter, AddedFilesAreReadBackByUnzip) {
    scratch_dir dir;
    fs::create_directories(dir / "sub");
    std::string data(10000, '\0');  // more than two 4096-byte pieces
    std::mt19937 random(7);
    for (auto& c : data)
        c = static_cast<char>(random());
    write_file(dir / "sub" / "data.bin", data);
    write_file(dir / "notes.txt", "some notes\n");
    write_file(dir / "empty.txt", "");

    const std::string archive = (dir / "out.zip").string();
    zipFile zf = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    std::shared_ptr<KT::Error> error;
    EXPECT_TRUE(KT::zip_add_file(zf, (dir / "sub" / "data.bin").string(), "", &error));
    EXPECT_TRUE(KT::zip_add_file(zf, (dir / "notes.txt").string(), "renamed.txt", &error));
    EXPECT_TRUE(KT::zip_add_file(zf, (dir / "empty.txt").string(), "", &error));
    EXPECT_EQ(error, nullptr);
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);

    int status = -1;
    const std::string listing = run_command("unzip -Z1 " + shell_quoted(archive), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(listing, "data.bin\nrenamed.txt\nempty.txt\n");
    run_command("unzip -tq " + shell_quoted(archive), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run_command("unzip -p " + shell_quoted(archive) + " data.bin"), data);
    EXPECT_EQ(run_command("unzip -p " + shell_quoted(archive) + " renamed.txt"), "some notes\n");
    EXPECT_EQ(run_command("unzip -p " + shell_quoted(archive) + " empty.txt"), "");
    // Deflated, as the rotation stores logs.
    EXPECT_NE(run_command("unzip -v " + shell_quoted(archive)).find("Defl"), std::string::npos);
}

TEST(ZipWriter, MissingFileReportsCantOpenFile) {
    scratch_dir dir;
    const std::string archive = (dir / "out.zip").string();
    zipFile zf = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    std::shared_ptr<KT::Error> error;
    EXPECT_FALSE(KT::zip_add_file(zf, (dir / "missing.tlg").string(), "", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "KT::Zip");
    EXPECT_EQ(error->code, -1);
    EXPECT_EQ(error->message.str(), "Can't open file.");
    // Without an error slot the answer is the same.
    EXPECT_FALSE(KT::zip_add_file(zf, (dir / "missing.tlg").string()));
    zipClose(zf, nullptr);
}

TEST(ZipWriter, RoundTripThroughTheReader) {
    scratch_dir dir;
    write_big_log(dir / "r.tlg", 2000);
    const std::string archive = (dir / "r.tlg.zip").string();
    zipFile zf = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    ASSERT_TRUE(KT::zip_add_file(zf, (dir / "r.tlg").string()));
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
    EXPECT_EQ(run_command("unzip -p " + shell_quoted(archive)), read_file(dir / "r.tlg"));
    KT::unzip_stream in(archive);
    EXPECT_EQ(messages_of(decode(in, KT::trace::no_watch), 1000), messages_of(decode_path(dir / "r.tlg"), 1000));
}

}  // namespace
