// The global logger slot, the name declarations and the writer thread.
#include "trace/global.h"
#include "trace/logger.h"
#include "trace/writer.h"

#include "support/tlg_file.h"
#include "support/trace_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

using KT::trace::logger;
using tlg_test::value;

std::vector<tlg_test::record> records_of(const std::filesystem::path& p) {
    return tlg_test::parse_file(p).records;
}

bool has_record(const std::filesystem::path& p, const std::string& format) {
    for (const auto& r : records_of(p))
        if (r.format == format)
            return true;
    return false;
}

// The same while the writer may still be appending: a last record that is
// only partly in the file yet counts as not there.
bool has_record_so_far(const std::filesystem::path& p, const std::string& format) {
    try {
        return has_record(p, format);
    } catch (const std::exception&) {
        return false;
    }
}

// Waits for a condition that another thread brings about; gives up after
// a generous limit so that a fault fails the test instead of hanging it.
bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Leaves the process without a global logger whatever the test did.
struct global_reset {
    ~global_reset() { KT::trace::set_global_logger(nullptr); }
};

TEST(TraceGlobal, WithoutALoggerCallSitesSkip) {
    global_reset reset;
    KT::trace::set_global_logger(nullptr);
    EXPECT_EQ(KT::trace::global_logger(), nullptr);
    KT::trace::declare_subsystem(1004, "mine");  // nothing to write to
    KT::trace::flush_global_logger(1);
}

TEST(TraceGlobal, DeclarationsGoToTheLogAndItsRejectsFile) {
    global_reset reset;
    tlg_test::temp_dir dir;
    KT::trace::set_global_logger(KT::trace::open_logger((dir / "g.tlg").string(), 1 << 16, 5));
    KT::trace::declare_subsystem(1004, "mine");
    KT::trace::declare_event(1004, 5, "five");
    KT::trace::flush_global_logger(1);

    for (const char* name : {"g.tlg", "rejects-g.tlg"}) {
        SCOPED_TRACE(name);
        const auto records = records_of(dir / name);
        ASSERT_GE(records.size(), 2u);
        const auto& subsystem = records[records.size() - 2];
        const auto& event = records.back();
        EXPECT_EQ(subsystem.body, tlg_test::encode_body(3, 1, 0, "%u=%s", {value::num(1004), value::str("mine")}));
        EXPECT_EQ(event.body,
                  tlg_test::encode_body(3, 2, 0, "%u=%s", {value::num(0x2000503ECull), value::str("five")}));
    }
}

TEST(TraceGlobal, ReplacingTheLoggerFlushesTheOldOne) {
    global_reset reset;
    tlg_test::temp_dir dir;
    KT::trace::set_global_logger(KT::trace::open_logger((dir / "old.tlg").string(), 1 << 20, 5));
    {
        auto log = KT::trace::global_logger();
        ASSERT_NE(log, nullptr);
        log->write(1000, 1, 3, "kept %d", 1);
        log->write(1000, 1, 6, "kept in the rejects file");
    }
    KT::trace::set_global_logger(KT::trace::open_logger((dir / "new.tlg").string(), 1 << 20, 5));
    // The old logger is gone; its file holds what it was given.
    EXPECT_TRUE(has_record(dir / "old.tlg", "kept %d"));
    EXPECT_TRUE(has_record(dir / "rejects-old.tlg", "kept in the rejects file"));
    EXPECT_FALSE(has_record(dir / "new.tlg", "kept %d"));
}

TEST(TraceGlobal, GroupRecordsOpenAndClose) {
    tlg_test::temp_dir dir;
    auto log = std::make_unique<logger>(KT::trace::make_nocache_sink((dir / "g.tlg").string()), nullptr, 1 << 16, 3);
    log->begin_group("scan");
    log->write(2, 2, 0, "g::%s", "scan");
    logger::flush(log.get(), 1);
    const auto records = records_of(dir / "g.tlg");
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2].body, tlg_test::encode_body(2, 1, 0, "g::%s", {value::str("scan")}));
    EXPECT_EQ(records.back().body, tlg_test::encode_body(2, 2, 0, "g::%s", {value::str("scan")}));
}

// The writer thread by its name in /proc.
std::string writer_tid() {
    KT::trace::writer::instance();
    std::string found;
    eventually([&] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "logsift_writer") {
                found = task.path().filename().string();
                return true;
            }
        }
        return false;
    });
    return found;
}

TEST(TraceWriter, ThreadRunsInTheIdleIoClass) {
    const std::string tid = writer_tid();
    ASSERT_FALSE(tid.empty()) << "no thread named logsift_writer";
    // ionice (util-linux) reads the thread's I/O priority independently.
    const std::string out = tlg_test::run_ok({"ionice", "-p", tid});
    EXPECT_EQ(out, "idle\n");
}

TEST(TraceWriter, RequestedFlushWritesTheGlobalLogger) {
    global_reset reset;
    tlg_test::temp_dir dir;
    const auto p = dir / "w.tlg";
    KT::trace::set_global_logger(KT::trace::open_logger(p.string(), 1 << 20, 5));
    KT::trace::global_logger()->write(1000, 1, 3, "lone record");
    EXPECT_FALSE(has_record(p, "lone record"));
    KT::trace::request_flush(1);
    EXPECT_TRUE(eventually([&] { return has_record(p, "lone record"); }));
}

TEST(TraceWriter, IdlePeriodWritesALoneRecordOfARegisteredLogger) {
    auto& w = KT::trace::writer::instance();
    const auto saved = w.idle_period();
    struct restore {
        KT::trace::writer& w;
        std::chrono::milliseconds period;
        ~restore() { w.set_idle_period(period); }
    } restore_period{w, saved};
    tlg_test::temp_dir dir;
    const auto p = dir / "r.tlg";
    std::shared_ptr<logger> log = KT::trace::open_logger(p.string(), 1 << 20, 5);
    w.add(log);
    log->write(1000, 1, 3, "waits for the idle period");
    w.set_idle_period(std::chrono::milliseconds(20));
    EXPECT_TRUE(eventually([&] { return has_record(p, "waits for the idle period"); }));
    w.remove(log.get());
}

TEST(TraceWriter, FillingABufferWakesTheWriter) {
    tlg_test::temp_dir dir;
    const auto p = dir / "f.tlg";
    std::shared_ptr<logger> log = KT::trace::open_logger(p.string(), 4096, 5);
    auto& w = KT::trace::writer::instance();
    w.add(log);
    // More than one buffer's worth: the switch to the second buffer wakes
    // the writer, which writes the first without being asked.
    for (int i = 0; i < 200; ++i)
        log->write(1000, 1, 3, "filler %d", i);
    EXPECT_TRUE(eventually([&] { return has_record_so_far(p, "filler %d"); }));
    w.remove(log.get());
    // Once the writer is done with the log, every record in it is whole.
    KT::trace::logger::flush(log.get(), 1);
    EXPECT_TRUE(has_record(p, "filler %d"));
}

}  // namespace
