// Buffers, the rejects chain, flushing and concurrent writers of the trace
// logger, checked on the files it leaves (read by the test's own reader).
#include "trace/logger.h"
#include "trace/stream_sink.h"
#include "trace/writer.h"

#include "support/tlg_file.h"
#include "support/trace_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

using KT::trace::logger;
using tlg_test::value;

// The records after the header records of a log (subsystem 3 at the start).
using tlg_test::user_records;

// The null chain means a record above the threshold has nowhere else to go, and nothing adds this
// logger to the writer thread, so its buffers reach the file by the explicit flush calls in the
// tests. The default threshold of 7 takes the levels 0 to 7.
std::unique_ptr<logger> file_logger(const std::filesystem::path& p, std::size_t size, std::uint8_t threshold = 7) {
    return std::make_unique<logger>(KT::trace::make_nocache_sink(p.string()), nullptr, size, threshold);
}

// The prefix goes in after the last slash, so the folder part is unchanged. A path ending in a
// slash has an empty file name and yields the bare prefix, while an empty path stays empty instead
// of turning into a file in the current folder.
TEST(TraceRejectsPath, PutsThePrefixBeforeTheFileName) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/var/log/vl.tlg", "/var/log/rejects-vl.tlg"},
        {"vl.tlg", "rejects-vl.tlg"},
        {"a/b", "a/rejects-b"},
        {"/x", "/rejects-x"},
        {"dir/", "dir/rejects-"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KT::trace::rejects_path(c.in).native().bytes(), c.out) << c.in;
}

TEST(TraceLogger, ThresholdSendsRecordsToTheMainOrTheRejectsFile) {
    tlg_test::temp_dir dir;
    const auto main_path = dir / "vl.tlg";
    // With a threshold of 5, levels 0 to 5 stay in the main file (six records) and levels 6 and 7
    // move down the chain to the rejects file (two records). The chained logger has threshold 7,
    // so it takes what its owner passes on.
    auto log = KT::trace::open_logger(main_path.string(), 1 << 16, 5);
    ASSERT_NE(log->chained(), nullptr);
    EXPECT_EQ(log->chained()->level_threshold(), 7);
    EXPECT_EQ(log->chained()->buffer_size(), std::size_t{1} << 16);
    for (int level = 0; level <= 7; ++level)
        EXPECT_TRUE(log->write(1000, static_cast<std::uint16_t>(level), static_cast<std::uint8_t>(level),
                               "level %d", level));
    logger::flush(log.get(), 1);  // the chain is flushed with its owner

    const auto main_records = user_records(main_path);
    const auto rejects_records = user_records(dir / "rejects-vl.tlg");
    ASSERT_EQ(main_records.size(), 6u);
    ASSERT_EQ(rejects_records.size(), 2u);
    for (int level = 0; level <= 7; ++level) {
        // Each file numbers its own records from zero, so level 6 is record 0 of the rejects file
        // and level 7 is record 1.
        const auto& r = level <= 5 ? main_records[static_cast<std::size_t>(level)]
                                   : rejects_records[static_cast<std::size_t>(level - 6)];
        EXPECT_EQ(r.body, tlg_test::encode_body(1000, static_cast<std::uint16_t>(level),
                                                static_cast<std::uint8_t>(level), "level %d",
                                                {value::num(static_cast<std::uint64_t>(level))}));
    }
    // Both files carry their own prologue and header records.
    EXPECT_EQ(tlg_test::parse_file(dir / "rejects-vl.tlg").records.front().subsystem, 3);

    struct stat st {};
    ASSERT_EQ(::stat(main_path.c_str(), &st), 0);
    // The mask can only be read by setting it, so the lambda sets 0 and puts the old value back at
    // once. A mask of 022 leaves 0640 as it is, while 077 makes the expected mode 0600. The mask
    // belongs to the whole process, so no other thread may create files in between.
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST(TraceLogger, RejectsBufferIsAtMostOneMebibyte) {
    tlg_test::temp_dir dir;
    auto log = KT::trace::open_logger((dir / "a.tlg").string(), 3 << 20, 5);
    // The main buffer keeps the full 3 MiB asked for; only the chained one is capped, at 1048576
    // bytes. The 64 KiB of the threshold test is below the cap and reaches both loggers unchanged.
    EXPECT_EQ(log->buffer_size(), std::size_t{3} << 20);
    EXPECT_EQ(log->chained()->buffer_size(), std::size_t{1} << 20);
}

TEST(TraceLogger, RecordLargerThanTheBufferBecomesADropRecord) {
    tlg_test::temp_dir dir;
    auto log = file_logger(dir / "t.tlg", 4096);
    const std::string text(5000, 'z');
    // The 5000 characters alone exceed the 4096-byte buffer, so no flush could ever make room. The
    // caller gets false, yet the log still gains one record that tells of the loss.
    EXPECT_FALSE(log->write(9, 9, 3, "%s", text));
    logger::flush(log.get(), 1);
    const auto records = user_records(dir / "t.tlg");
    ASSERT_EQ(records.size(), 1u);
    // The reported size counts the whole record, which is 8 bytes more than its encoded body. The
    // drop record itself has subsystem 1, event 0 and level 2, and replaces the ids 9 and 9 of the
    // refused one.
    const std::size_t refused = 8 + tlg_test::encode_body(9, 9, 3, "%s", {value::str(text)}).size();
    EXPECT_EQ(records[0].body, tlg_test::encode_body(1, 0, 2, "sz=%u", {value::num(refused)}));
}

TEST(TraceLogger, LongStringFitsACutRecordIntoALargeBuffer) {
    tlg_test::temp_dir dir;
    auto log = file_logger(dir / "t.tlg", 2 << 20);
    const std::string text(3 << 20, 'q');
    // The text of 3 MiB is larger than the 2 MiB buffer, but here write succeeds, because the
    // string is cut to 65527 bytes before the record needs its place. With the 4096-byte buffer of
    // the test above even a cut record would not fit.
    EXPECT_TRUE(log->write(9, 9, 3, "%s", text));
    logger::flush(log.get(), 1);
    const auto records = user_records(dir / "t.tlg");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].long_form);
    ASSERT_EQ(records[0].values.size(), 1u);
    EXPECT_EQ(records[0].values[0].text.size(), 65527u);
}

TEST(TraceLogger, UnopenedFileTakesRecordsUntilBothBuffersAreFull) {
    tlg_test::temp_dir dir;
    const auto missing = dir / "no" / "such" / "folder.tlg";
    auto log = file_logger(missing, 1024);
    EXPECT_FALSE(log->is_open());
    int taken = 0;
    // The limit of 1000 ends the loop should a refusal never come. On leaving it, taken is the
    // count of accepted records, as a refused write does not advance it.
    while (taken < 1000 && log->write(5, 5, 3, "record %d", taken))
        ++taken;
    // Two buffers of 1024 bytes and no header records (nothing was opened).
    const std::size_t record = 8 + tlg_test::encode_body(5, 5, 3, "record %d", {value::num(0)}).size();
    // The division is done per buffer because a record is not split between the two. Records of 70
    // bytes would give 2 * (1024 / 70) = 28, while 2048 / 70 would wrongly give 29. One record
    // size serves for the whole run, so a number must take the same room whatever its value.
    EXPECT_EQ(taken, static_cast<int>(2 * (1024 / record)));
    // Flushing a logger whose file did not open must neither fail the program nor create the file
    // or its folders.
    logger::flush(log.get(), 2);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(TraceLogger, FullBuffersDropRecordsUntilAFlushFreesThem) {
    tlg_test::temp_dir dir;
    const auto p = dir / "t.tlg";
    auto log = file_logger(p, 2048);
    // Fill A and B (nothing flushes this logger on its own).
    std::vector<int> taken;
    // The loop stops at the first refusal, so the accepted numbers run from 0 without a gap and
    // both buffers are full when it ends.
    for (int i = 0; i < 1000; ++i) {
        if (log->write(5, 5, 3, "record %d", i))
            taken.push_back(i);
        else
            break;
    }
    ASSERT_FALSE(taken.empty());
    EXPECT_FALSE(log->write(5, 6, 2, "warning"));  // dropped at once
    EXPECT_FALSE(log->write(5, 6, 1, "error"));    // dropped after its retries
    logger::flush(log.get(), 1);
    // The flush has emptied the buffers, so the same logger takes records again without being
    // reopened.
    EXPECT_TRUE(log->write(5, 7, 3, "after the flush"));
    logger::flush(log.get(), 1);

    const auto records = user_records(p);
    // The count is exact: the accepted records plus the one after the flush. The refused warning
    // and error therefore left nothing behind in the file.
    ASSERT_EQ(records.size(), taken.size() + 1);
    for (std::size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(records[i].values, std::vector<value>{value::num(static_cast<std::uint64_t>(taken[i]))});
    EXPECT_EQ(records.back().format, "after the flush");
}

TEST(TraceLogger, StreamSinkHoldsTheLogInMemory) {
    // The stream is declared before the logger whose sink writes to it, so it is destroyed after
    // the logger.
    std::ostringstream bytes;
    auto log = std::make_unique<logger>(std::make_unique<KT::sink::stream_sink>(bytes), nullptr, 1 << 16, 7);
    EXPECT_TRUE(log->is_open());
    log->write(12, 3, 2, "in memory %s", "yes");
    logger::flush(log.get(), 1);
    const std::string data = bytes.str();
    const tlg_test::file f = tlg_test::parse(tlg_test::bytes(data.begin(), data.end()));
    // The header records come first in the stream, so the test looks at the last record and needs
    // no count of the headers.
    ASSERT_FALSE(f.records.empty());
    EXPECT_EQ(f.records.back().body, tlg_test::encode_body(12, 3, 2, "in memory %s", {value::str("yes")}));

    // A stream in the bad state is a sink that is not open.
    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    KT::sink::stream_sink closed(broken);
    EXPECT_FALSE(closed.is_open());
}

// A replaceable steady clock for the 30-second buffer switch.
std::atomic<std::int64_t> g_fake_ns{0};
// A plain function can be handed to set_steady_source. It reads an atomic, so the test may move
// the time while another thread asks for it.
std::chrono::steady_clock::time_point fake_steady() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_fake_ns.load()));
}

TEST(TraceLogger, QuietBufferIsHandedToTheWriterAfterThirtySeconds) {
    struct restore {
        // The clock source is shared by the whole process. The destructor puts the real one back
        // even when a failing ASSERT leaves the test early, so later tests do not run on a frozen
        // clock.
        ~restore() { KT::trace::set_steady_source(nullptr); }
    } restore_clock;
    g_fake_ns = 1'000'000'000'000;
    KT::trace::set_steady_source(fake_steady);

    // Both rounds share one clock that only moves forward, from 1000 s to 1029 s and then to 1060
    // s. What counts is the gap between the two writes of a round: 29 s is below the 30-second
    // limit, 31 s is above it.
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "after 31 s" : "after 29 s");
        tlg_test::temp_dir dir;
        auto log = file_logger(dir / "t.tlg", 1 << 16);
        ASSERT_TRUE(log->write(4, 1, 3, "first"));
        g_fake_ns += quiet ? 31'000'000'000 : 29'000'000'000;
        // The switch happens inside this write, not on a timer. After 31 s the buffer with the
        // first record becomes the inactive one and this record goes into the other; after 29 s
        // both share the active buffer.
        ASSERT_TRUE(log->write(4, 2, 3, "second"));
        // Mode 0 writes the inactive buffer only.
        logger::flush(log.get(), 0);
        auto records = user_records(dir / "t.tlg");
        if (quiet) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].format, "first");
        } else {
            EXPECT_TRUE(records.empty());
        }
        // Mode 1 also writes the active buffer, so both rounds end with the same two records in
        // the same order. The first record must not appear twice in the round where mode 0 already
        // wrote it.
        logger::flush(log.get(), 1);
        records = user_records(dir / "t.tlg");
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].format, "first");
        EXPECT_EQ(records[1].format, "second");
    }
}

// A sink that can hold a write until the test lets it go.
class gated_sink : public KT::trace::sink {
public:
    bool is_open() const override { return true; }
    void sync() override {}
    // The first write after arm() stops here until release(); later ones pass. Clearing armed_
    // before waiting is what makes the stop a single one. The wait gives up m_, so the other
    // methods can lock it meanwhile.
    bool write(const void* data, std::size_t length) override {
        std::unique_lock<std::mutex> lock(m_);
        if (armed_) {
            armed_ = false;
            inside_ = true;
            cv_.notify_all();
            // The condition is tested before sleeping, so a release() that came earlier is not
            // missed. The bytes are stored only after the gate opens, which keeps them out of
            // bytes() while the write is held.
            cv_.wait(lock, [this] { return released_; });
        }
        bytes_.append(static_cast<const char*>(data), length);
        return true;
    }
    void arm() {
        std::lock_guard<std::mutex> lock(m_);
        armed_ = true;
    }
    // Returns once a write is held at the gate. It needs an arm() and a later write from another
    // thread, otherwise it blocks for good.
    void wait_inside() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return inside_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    // Hands out a copy made under the lock, so the caller can parse it while other threads still
    // write.
    std::string bytes() {
        std::lock_guard<std::mutex> lock(m_);
        return bytes_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_, like bytes_. Neither inside_ nor released_ is set back, so one sink can hold
    // a write only once; a test that needs a second stop needs a new sink.
    bool armed_ = false, inside_ = false, released_ = false;
    std::string bytes_;
};

TEST(TraceLogger, FinalFlushMeetingARunningFlushStillWritesEverything) {
    auto owned = std::make_unique<gated_sink>();
    // The logger takes ownership of the sink, so this pointer is valid only as long as the logger
    // lives.
    gated_sink* sink = owned.get();
    auto log = std::make_unique<logger>(std::move(owned), nullptr, 1 << 16, 7);
    ASSERT_TRUE(log->write(8, 1, 3, "before"));
    sink->arm();
    // A mode-1 flush that stops inside the sink, holding the flush flag.
    std::thread running([&] { logger::flush(log.get(), 1); });
    sink->wait_inside();
    // Written while the first flush is held inside the sink, so this record may miss that flush.
    // The final flush has to bring it to the sink.
    ASSERT_TRUE(log->write(8, 2, 1, "ABORT"));
    std::thread final([&] { logger::flush(log.get(), 2); });
    // Give the final flush time to find the flag taken; the outcome is the
    // same either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sink->release();
    running.join();
    final.join();

    const std::string data = sink->bytes();
    const tlg_test::file f = tlg_test::parse(tlg_test::bytes(data.begin(), data.end()));
    // Header records may stand before the two, so the checks count from the end: the older record
    // is last but one and ABORT is last.
    ASSERT_GE(f.records.size(), 2u);
    EXPECT_EQ(f.records[f.records.size() - 2].format, "before");
    EXPECT_EQ(f.records.back().format, "ABORT");
}

TEST(TraceLogger, FlushKeepsTheOrderWhenTheBuffersSwitchUnderIt) {
    auto owned = std::make_unique<gated_sink>();
    gated_sink* sink = owned.get();
    auto log = std::make_unique<logger>(std::move(owned), nullptr, 1024, 7);
    // Counts accepted records only. The number that was refused is used again by the next write,
    // so the sequence in the file has no gap.
    int next = 0;
    // Fill the first buffer and start the second.
    while (log->write(8, 1, 3, "seq %d", next))
        ++next;  // the first refusal: both buffers hold records
    ASSERT_GT(next, 10);
    sink->arm();
    std::thread flushing([&] { logger::flush(log.get(), 1); });
    sink->wait_inside();  // the older buffer is on its way out
    // Meanwhile the newer buffer fills and the writers move on into the
    // emptied one.
    bool all_taken = true;
    // The write stands to the left of the &&, so it runs in each round even after one has failed,
    // and next stays equal to the count of records that should be in the file.
    for (int i = 0; i < 20; ++i)
        all_taken = log->write(8, 1, 3, "seq %d", next++) && all_taken;
    sink->release();
    flushing.join();
    // Checked only after release and join. Leaving the test earlier would destroy a thread that is
    // still joinable, which ends the whole program.
    ASSERT_TRUE(all_taken);

    const std::string data = sink->bytes();
    const tlg_test::file f = tlg_test::parse(tlg_test::bytes(data.begin(), data.end()));
    std::vector<std::uint64_t> seen;
    for (const auto& r : f.records)
        if (r.format == "seq %d")
            seen.push_back(r.values.at(0).number);
    // Everything written before the flush ended is in the file, in order.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(next));
    // The records were numbered from 0, so each number must equal its position. A flush that wrote
    // the newer buffer ahead of the older one would fail at the first position out of order.
    for (std::size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], i) << "record " << i;
}

// Many threads write at once while the writer thread flushes the logger.
// Every record that got a place arrives whole, in its thread's order, in the
// file its level belongs to, and nothing else arrives.
TEST(TraceLogger, ConcurrentWritersLoseNothingTheyWereGiven) {
    struct scenario {
        const char* name;
        std::size_t buffer;
        bool all_taken;  // the buffers are large enough for everything
    } scenarios[] = {{"large buffers", 8 << 20, true}, {"small buffers", 16 << 10, false}};
    constexpr int threads = 6;
    constexpr int per_thread = 4000;
    constexpr std::uint8_t threshold = 4;

    for (const scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        tlg_test::temp_dir dir;
        const auto main_path = dir / "c.tlg";
        std::shared_ptr<logger> log = KT::trace::open_logger(main_path.string(), s.buffer, threshold);
        KT::trace::writer::instance().add(log);

        // Each thread appends only to its own inner vector, and the outer one has its full size
        // before the threads start, so no lock is needed.
        std::vector<std::vector<std::pair<int, int>>> taken(threads);  // (sequence, level)
        std::vector<std::thread> workers;
        std::atomic<int> ready{0};
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                ++ready;
                // Spinning here until all six threads are up makes them begin writing at nearly
                // the same moment, instead of one after another as they are created.
                while (ready.load() < threads) {
                }
                for (int i = 0; i < per_thread; ++i) {
                    // Runs through levels 1 to 7, shifted by the thread number: thread 2 at i = 5
                    // writes level 1 + 7 % 7 = 1. With a threshold of 4, levels 1 to 4 go to the
                    // main file and 5 to 7 to the rejects file.
                    const int level = 1 + (i + t) % 7;
                    // Lengths run from 0 to 89 and the letter names the thread, so bytes mixed
                    // between threads would show. Thread 1 at i = 13 writes (91 + 1) % 90 = 2
                    // letters, "bb".
                    const std::string text(static_cast<std::size_t>((i * 7 + t) % 90), static_cast<char>('a' + t));
                    if (log->write(static_cast<std::uint16_t>(200 + t), static_cast<std::uint16_t>(level),
                                   static_cast<std::uint8_t>(level), "t%u i%u %s", t, i, text))
                        taken[static_cast<std::size_t>(t)].emplace_back(i, level);
                }
            });
        }
        for (auto& w : workers)
            w.join();
        // All workers have been joined, so nothing is written any more. The flush after the
        // removal then brings out whatever the writer thread had not yet drained.
        KT::trace::writer::instance().remove(log.get());
        logger::flush(log.get(), 1);

        std::map<int, std::vector<tlg_test::record>> main_by_thread, rejects_by_thread;
        // The subsystem was 200 plus the thread number, so the subtraction gives the thread back.
        // Pushing in file order keeps the order that is checked below.
        for (auto& r : user_records(main_path))
            main_by_thread[r.subsystem - 200].push_back(r);
        for (auto& r : user_records(dir / "rejects-c.tlg"))
            rejects_by_thread[r.subsystem - 200].push_back(r);

        for (int t = 0; t < threads; ++t) {
            std::vector<std::pair<int, int>> want_main, want_rejects;
            for (const auto& e : taken[static_cast<std::size_t>(t)])
                (e.second <= threshold ? want_main : want_rejects).push_back(e);
            // Only the large buffers promise a place for each record. With the small ones write
            // may refuse some, and the test holds the logger just to those it accepted.
            if (s.all_taken) {
                EXPECT_EQ(taken[static_cast<std::size_t>(t)].size(), static_cast<std::size_t>(per_thread));
            }
            for (auto* pair : {&want_main, &want_rejects}) {
                const bool is_main = pair == &want_main;
                const auto& got = (is_main ? main_by_thread : rejects_by_thread)[t];
                ASSERT_EQ(got.size(), pair->size()) << "thread " << t << (is_main ? " main" : " rejects");
                for (std::size_t k = 0; k < got.size(); ++k) {
                    const auto [i, level] = (*pair)[k];
                    // Rebuilt from the sequence and thread numbers with the same formula as in the
                    // worker; the two must be changed together.
                    const std::string text(static_cast<std::size_t>((i * 7 + t) % 90), static_cast<char>('a' + t));
                    const auto expected = tlg_test::encode_body(
                        static_cast<std::uint16_t>(200 + t), static_cast<std::uint16_t>(level),
                        static_cast<std::uint8_t>(level), "t%u i%u %s",
                        {value::num(static_cast<std::uint64_t>(t)), value::num(static_cast<std::uint64_t>(i)),
                         value::str(text)});
                    if (got[k].body != expected) {
                        ADD_FAILURE() << "thread " << t << " record " << k << " (i=" << i << ") differs";
                        break;
                    }
                }
            }
        }
    }
}

// A burst from one thread, as fast as it can write, at the size programs
// open their main log with: every record is taken and reaches the file,
// whole and in order, whether or not the writer thread drains the buffers
// meanwhile. The records are of the size the default is made for: a path,
// a count, a duration and a small number.
TEST(TraceLogger, BurstOfOneHundredThousandRecordsLosesNone) {
    constexpr int burst = 100000;
    const std::string path = "/Volumes/Data/Users/someone/Documents/report-2024.pdf";
    // The second round has no thread to drain the buffers, so the default size must hold the whole
    // burst by itself until the flush at the end.
    for (const bool drained : {true, false}) {
        SCOPED_TRACE(drained ? "writer thread draining" : "no writer");
        tlg_test::temp_dir dir;
        const auto file = dir / "burst.tlg";
        std::shared_ptr<logger> log = KT::trace::open_logger(file.string(), KT::trace::default_buffer_size, 7);
        if (drained)
            KT::trace::writer::instance().add(log);
        int taken = 0;
        for (int i = 0; i < burst; ++i)
            taken += log->write(1000, 1, 3, "copied %s: %lld bytes in %f s (%d)", path,
                                1048576LL + i, 0.25, i % 100)
                         ? 1
                         : 0;
        if (drained)
            KT::trace::writer::instance().remove(log.get());
        logger::flush(log.get(), 2);
        EXPECT_EQ(taken, burst);

        const auto records = user_records(file);
        ASSERT_EQ(records.size(), static_cast<std::size_t>(burst));
        for (int i = 0; i < burst; ++i) {
            // Numbers are compared as 64-bit patterns, so the double appears as its IEEE 754 bits:
            // 0.25 is 1.0 times 2 to the power -2, with the exponent field 1023 - 2 = 1021, or
            // 0x3FD, and a zero fraction.
            const std::vector<value> expected = {value::str(path),
                                                 value::num(static_cast<std::uint64_t>(1048576LL + i)),
                                                 value::num(0x3FD0000000000000ull),  // 0.25
                                                 value::num(static_cast<std::uint64_t>(i % 100))};
            if (records[static_cast<std::size_t>(i)].values != expected) {
                // One report is enough. After a lost or swapped record the following ones would
                // differ too and flood the output.
                ADD_FAILURE() << "record " << i << " differs";
                break;
            }
        }
    }
}

}  // namespace
