// The file sink, the writer registration, the test record writers and the
// temporary-folder lookup.
#include "decode_support.h"

#include "base/filesystem.h"
#include "logsift/test_writers.h"
#include "trace/logger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace {

using namespace logsift_test;

// The records of a file as their headers frame them, read by a walk of its
// own: offset, marker and payload length.
struct frame {
    std::size_t offset;
    unsigned char marker;
    std::uint16_t subsystem;
    std::size_t payload;
};

std::vector<frame> frames(const std::string& bytes) {
    std::vector<frame> out;
    std::size_t at = 16;
    auto u16 = [&](std::size_t p) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[p]) |
                                          (static_cast<unsigned char>(bytes[p + 1]) << 8));
    };
    while (at + 16 <= bytes.size()) {
        const auto marker = static_cast<unsigned char>(bytes[at + 15]);
        std::size_t length;
        std::size_t header = 16;
        if (marker == 0xAA) {
            length = u16(at + 16) | (static_cast<std::size_t>(u16(at + 18)) << 16);
            header = 24;
        } else {
            length = u16(at + 12);
        }
        out.push_back({at, marker, u16(at + 8), length});
        at += header + length;
    }
    EXPECT_EQ(at, bytes.size()) << "the records do not end at the end of the file";
    return out;
}

std::shared_ptr<KT::trace::logger> fstream_logger(const fs::path& file) {
    return std::make_shared<KT::trace::logger>(KT::trace::make_fstream_sink(file.string()), nullptr, 2 << 20, 7);
}

void close_log(const std::shared_ptr<KT::trace::logger>& log) { KT::trace::logger::flush(log.get(), 2); }

TEST(FstreamSink, WritesThroughAFileStream) {
    scratch_dir dir;
    const auto file = dir / "s.bin";
    {
        auto sink = KT::trace::make_fstream_sink(file.string());
        ASSERT_TRUE(sink->is_open());
        EXPECT_TRUE(sink->write("abc", 3));
        EXPECT_FALSE(sink->write("abc", 0));
        EXPECT_TRUE(sink->write("def", 3));
        sink->sync();
        EXPECT_EQ(read_file(file), "abcdef");
    }
    // Opening truncates.
    { auto sink = KT::trace::make_fstream_sink(file.string()); }
    EXPECT_EQ(read_file(file), "");
}

TEST(FstreamSink, SinkInAMissingFolderFailsEveryWrite) {
    scratch_dir dir;
    const auto file = dir / "missing" / "s.tlg";
    auto sink = KT::trace::make_fstream_sink(file.string());
    EXPECT_FALSE(sink->is_open());
    EXPECT_FALSE(sink->write("abc", 3));

    auto log = fstream_logger(file);
    log->write(1000, 0, 3, "lost");
    close_log(log);
    EXPECT_FALSE(fs::exists(file));
}

TEST(TestWriters, LongTestStringIsCutAndWrittenLong) {
    scratch_dir dir;
    const auto file = dir / "t.tlg";
    auto log = fstream_logger(file);
    KT::trace::write_test_string(*log, std::string(65529, 'x'));
    KT::trace::write_test_string(*log, "short");
    log->write(1000, 0, 3, "test");
    close_log(log);

    const std::string bytes = read_file(file);
    std::vector<frame> ours;
    for (const auto& f : frames(bytes)) {
        if (f.subsystem != 3)
            ours.push_back(f);
    }
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_EQ(ours[0].marker, 0xAA);
    EXPECT_EQ(ours[0].payload, 8u + 0xFFF8u);
    EXPECT_EQ(ours[1].marker, 0x55);
    EXPECT_EQ(ours[1].payload, 16u);
    EXPECT_EQ(ours[2].marker, 0x55);
    EXPECT_EQ(ours[2].payload, 8u);  // "test" and its NUL, padded

    const auto r = decode_path(file);
    const auto text = messages_of(r, 0);
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text[0], std::string(65527, 'x'));
    EXPECT_EQ(text[1], "short");
    for (const auto& s : r.records) {
        if (s.entry.subsystem == 0) {
            EXPECT_EQ(s.entry.level, 6);
            EXPECT_EQ(s.entry.event, 0);
        }
    }
}

TEST(TestWriters, SeventeenStrings) {
    struct row {
        const char* title;
        std::size_t each;  // bytes of each of the seventeen texts
        unsigned char marker;
    };
    for (const row r : {row{"small", 3, 0x55}, row{"long record", 4000, 0xAA}}) {
        SCOPED_TRACE(r.title);
        scratch_dir dir;
        const auto file = dir / "s.tlg";
        std::vector<std::string> texts;
        std::string expected;
        for (int i = 0; i < 17; ++i) {
            texts.push_back(std::string(r.each, static_cast<char>('a' + i)));
            expected += texts.back();
        }
        std::array<std::string_view, 17> views;
        for (int i = 0; i < 17; ++i)
            views[static_cast<std::size_t>(i)] = texts[static_cast<std::size_t>(i)];
        auto log = fstream_logger(file);
        KT::trace::write_test_strings(*log, views);
        close_log(log);

        std::optional<frame> f;
        for (const auto& x : frames(read_file(file))) {
            if (x.subsystem == 0)
                f = x;
        }
        ASSERT_TRUE(f);
        EXPECT_EQ(f->marker, r.marker);
        EXPECT_EQ(messages_of(decode_path(file), 0), std::vector<std::string>{expected});
    }
}

TEST(TestWriters, WritersGoToTheChainLoggerThatTakesLevelSix) {
    scratch_dir dir;
    auto rejects = std::make_unique<KT::trace::logger>(KT::trace::make_fstream_sink((dir / "r.tlg").string()),
                                                       nullptr, 1 << 20, 7);
    auto main_log = std::make_shared<KT::trace::logger>(KT::trace::make_fstream_sink((dir / "m.tlg").string()),
                                                        std::move(rejects), 1 << 20, 5);
    KT::trace::write_test_string(*main_log, "to the sidecar");
    close_log(main_log);
    EXPECT_TRUE(messages_of(decode_path(dir / "m.tlg"), 0).empty());
    EXPECT_EQ(messages_of(decode_path(dir / "r.tlg"), 0), std::vector<std::string>{"to the sidecar"});

    // No taker at all: nothing is written.
    auto alone = fstream_logger(dir / "a.tlg");
    alone->set_level_threshold(5);
    KT::trace::write_test_string(*alone, "dropped");
    close_log(alone);
    EXPECT_TRUE(messages_of(decode_path(dir / "a.tlg"), 0).empty());
}

TEST(WriterRegistry, AddedLoggerIsHeldByTheRegistry) {
    scratch_dir dir;
    auto log = fstream_logger(dir / "w.tlg");
    KT::trace::add_logger(log);
    // The registry holds its own reference (the writer thread may briefly
    // hold one more while it flushes).
    EXPECT_GE(log.use_count(), 2);
    KT::trace::write_test_string(*log, "registered");
    KT::trace::remove_logger(log.get());
    // Removing one that was never added is harmless.
    auto other = fstream_logger(dir / "o.tlg");
    KT::trace::remove_logger(other.get());
    close_log(other);
    close_log(log);
    EXPECT_EQ(messages_of(decode_path(dir / "w.tlg"), 0), std::vector<std::string>{"registered"});
}

// --- temporary folder --------------------------------------------------------------

class saved_env {
public:
    explicit saved_env(const char* name) : name_(name) {
        if (const char* v = std::getenv(name))
            value_ = v;
    }
    ~saved_env() {
        if (value_)
            ::setenv(name_, value_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    void set(const char* v) {
        if (v)
            ::setenv(name_, v, 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> value_;
};

TEST(TempDirectory, Lookup) {
    scratch_dir dir;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "run");
    write_file(dir / "file", "x");
    const std::string tmp = (dir / "tmp").string(), run = (dir / "run").string(),
                      file = (dir / "file").string(), missing = (dir / "missing").string();
    struct row {
        const char* title;
        const char* tmpdir;
        const char* runtime;
        std::string expected;  // empty: fails
        int error;
    };
    const row rows[] = {
        {"TMPDIR first", tmp.c_str(), run.c_str(), tmp, 0},
        {"empty TMPDIR: runtime folder", "", run.c_str(), run, 0},
        {"no TMPDIR: runtime folder", nullptr, run.c_str(), run, 0},
        {"neither: /tmp", nullptr, nullptr, "/tmp", 0},
        {"both empty: /tmp", "", "", "/tmp", 0},
        {"TMPDIR is a file", file.c_str(), run.c_str(), "", ENOENT},
        {"TMPDIR is missing", missing.c_str(), run.c_str(), "", ENOENT},
        {"runtime folder is missing", nullptr, missing.c_str(), "", ENOENT},
    };
    saved_env tmpdir("TMPDIR"), runtime("XDG_RUNTIME_DIR");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        tmpdir.set(r.tmpdir);
        runtime.set(r.runtime);
        std::error_code ec = std::make_error_code(std::errc::io_error);
        const auto got = kestrune::filesystem::v1::temp_directory_path(ec);
        if (r.expected.empty()) {
            EXPECT_EQ(ec.value(), r.error);
            EXPECT_TRUE(got.native().empty());
            try {
                kestrune::filesystem::v1::temp_directory_path();
                FAIL() << "no exception";
            } catch (const kestrune::filesystem::v1::filesystem_error& e) {
                EXPECT_NE(std::string(e.what()).find("Could not get temporary directory"), std::string::npos)
                    << e.what();
                EXPECT_EQ(e.code().value(), r.error);
            }
        } else {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(got.native().str(), r.expected);
            EXPECT_EQ(kestrune::filesystem::v1::temp_directory_path().native().str(), r.expected);
        }
    }
}

}  // namespace
