// vltool_timed_read against the faulty_device FUSE disk: reads that succeed,
// fail, hang past the time-out, and reads interrupted by a signal.
#include "drivetools/common/timed_read.h"
#include "testing/faulty_device/faulty_device_client.h"

#include <fcntl.h>
#include <liburing.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kImageSize = 256 * 1024;

void on_signal(int) {}

// Whether this kernel gives the process an io_uring, asked directly.
bool kernel_gives_a_ring() {
    io_uring ring {};
    if (::io_uring_queue_init(8, &ring, 0) != 0) return false;
    ::io_uring_queue_exit(&ring);
    return true;
}

// The read-ahead's two ways of keeping requests in flight: a ring where the
// kernel gives one, and reader threads.
using mechanism = vltool_read_ahead::mechanism;
constexpr mechanism kMechanisms[] = {mechanism::automatic, mechanism::threads};

// Plans requests of `piece` bytes, each from the end of the last, up to
// byte `piece` × `count` of the disk.
void plan_pieces(vltool_read_ahead& ahead, std::size_t piece, std::size_t count) {
    ahead.plan([piece, count](off_t after, off_t& offset, std::size_t& length) {
        offset = after;
        length = piece;
        return after < static_cast<off_t>(piece * count);
    });
}

// A read-ahead set to use `how` keeps its requests on a ring exactly when
// it asked for one and the kernel gives one.
void expect_mechanism(const vltool_read_ahead& ahead, mechanism how) {
    EXPECT_EQ(ahead.uses_ring(), how == mechanism::automatic && kernel_gives_a_ring());
}

class TimedReadSysTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/timed_read.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        image_ = dir_ + "/image";
        // Each 4-byte word holds its own offset: any misplaced byte shows.
        std::vector<std::uint32_t> words(kImageSize / 4);
        for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint32_t>(i * 4);
        std::ofstream(image_, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), kImageSize);
        std::string why;
        dev_ = FaultyDevice::start(image_, why);
        if (!dev_) GTEST_SKIP() << why;
        fd_ = ::open(dev_->disk_path().c_str(), O_RDONLY | O_DIRECT);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) {
            vltool_wait_for_outstanding_reads();
            ::close(fd_);
        }
        dev_.reset();
        std::system(("rm -rf " + dir_).c_str());
    }
    static bool holds_offsets(const char* data, std::size_t length, std::uint64_t offset) {
        for (std::size_t i = 0; i < length; i += 4) {
            std::uint32_t w;
            std::memcpy(&w, data + i, 4);
            if (w != offset + i) return false;
        }
        return true;
    }
    std::string dir_, image_;
    std::unique_ptr<FaultyDevice> dev_;
    int fd_ = -1;
};

TEST_F(TimedReadSysTest, CompletedReadFillsCallersBuffer) {
    alignas(4096) static char buf[8192];
    timespec limit{5, 0};
    ASSERT_EQ(vltool_timed_read(fd_, buf, sizeof buf, 16384, &limit, nullptr), 8192);
    EXPECT_TRUE(holds_offsets(buf, sizeof buf, 16384));
    EXPECT_EQ(vltool_outstanding_reads(), 0u);
}

TEST_F(TimedReadSysTest, WithoutTimeoutIsInvalid) {
    char buf[512];
    errno = 0;
    EXPECT_EQ(vltool_timed_read(fd_, buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(TimedReadSysTest, MediaErrorIsEio) {
    ASSERT_TRUE(dev_->command("fail 4096 512"));
    alignas(4096) static char buf[4096];
    timespec limit{5, 0};
    errno = 0;
    EXPECT_EQ(vltool_timed_read(fd_, buf, sizeof buf, 4096, &limit, nullptr), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(vltool_timed_read(fd_, buf, sizeof buf, 8192, &limit, nullptr), 4096);
}

TEST_F(TimedReadSysTest, HangingReadIsAbandonedAndReaped) {
    ASSERT_TRUE(dev_->command("slow 0 4096 600000"));
    alignas(4096) static char buf[4096];
    std::memset(buf, 0x7e, sizeof buf);
    timespec limit{1, 0};
    errno = 0;
    EXPECT_EQ(vltool_timed_read(fd_, buf, sizeof buf, 0, &limit, nullptr), -1);
    EXPECT_EQ(errno, EIO);
    // The request is still with the kernel; the caller's buffer is untouched
    // and stays so after the request completes.
    EXPECT_EQ(vltool_outstanding_reads(), 1u);
    ASSERT_TRUE(dev_->command("release"));
    vltool_wait_for_outstanding_reads();
    EXPECT_EQ(vltool_outstanding_reads(), 0u);
    for (char c : buf) ASSERT_EQ(c, 0x7e);
}

// A signal interrupts the wait for a read held in a slow range.
struct interrupt_case {
    long seconds;
    bool stop;
    bool reissued;  // the read is issued again and completes after "release"
    int error;      // otherwise the answer is -1 with this errno
};

class TimedReadInterrupt : public TimedReadSysTest, public ::testing::WithParamInterface<interrupt_case> {};

TEST_P(TimedReadInterrupt, AnswersByTimeoutAndStopFlag) {
    const auto c = GetParam();
    struct sigaction sa {}, old {};
    sa.sa_handler = on_signal;  // no SA_RESTART
    ::sigaction(SIGUSR1, &sa, &old);
    ASSERT_TRUE(dev_->command("slow 0 4096 600000"));
    volatile std::sig_atomic_t stop = c.stop ? 1 : 0;
    std::atomic<bool> done{false};
    pthread_t reader = ::pthread_self();
    FaultyDevice* dev = dev_.get();
    // Keep signalling until the first read reached the device and, for a
    // reissued read, until the second one did; then let it through.
    std::thread signaller([&] {
        while (!done && dev->counter("reads") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (!done && (!c.reissued || dev->counter("reads") < 2)) {
            ::pthread_kill(reader, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (c.reissued) dev->command("release");
    });
    alignas(4096) static char buf[4096];
    timespec limit{c.seconds, 0};
    errno = 0;
    ssize_t n = vltool_timed_read(fd_, buf, sizeof buf, 0, &limit, &stop);
    int error = errno;
    done = true;
    signaller.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    if (c.reissued) {
        EXPECT_EQ(n, 4096);
        EXPECT_TRUE(holds_offsets(buf, sizeof buf, 0));
        EXPECT_GE(dev_->counter("reads"), 2u);
    } else {
        EXPECT_EQ(n, -1);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(dev_->counter("reads"), 1u);
    }
    dev_->command("release");
}

INSTANTIATE_TEST_SUITE_P(Cases, TimedReadInterrupt,
                         ::testing::Values(interrupt_case{10, false, true, 0},
                                           // Interrupted in the last second of its time-out while the request
                                           // is still pending: counted as a time-out.
                                           interrupt_case{1, false, false, EIO},
                                           interrupt_case{10, true, false, EINTR}));

// A sequential pass read through vltool_read_ahead in pieces of 24 KiB (the
// last one 16 KiB), four requests in flight, against a plain loop of
// vltool_timed_read as the model: the same answers, the same bytes, and the
// device sees the same number of reads.
struct read_ahead_case {
    const char* name;
    const char* commands;
};

class ReadAheadPass : public TimedReadSysTest, public ::testing::WithParamInterface<read_ahead_case> {};

constexpr std::size_t kPiece = 24 * 1024;

TEST_P(ReadAheadPass, AnswersAsReadsOneAtATime) {
    const auto c = GetParam();
    // The model: each piece read on its own; a failed piece block by block.
    struct answer {
        ssize_t n;
        int error;
        std::vector<char> bytes;
    };
    auto pass = [&](auto&& read_one) {
        std::vector<answer> answers;
        for (std::size_t offset = 0; offset < kImageSize; offset += kPiece) {
            const std::size_t length = std::min(kPiece, kImageSize - offset);
            answer a = read_one(length, offset);
            const bool failed = a.n < 0;
            answers.push_back(std::move(a));
            if (!failed) continue;
            for (std::size_t block = offset; block < offset + length; block += 4096) answers.push_back(read_one(4096, block));
        }
        return answers;
    };
    auto run = [&](auto&& read_one) {
        if (*c.commands) {
            EXPECT_TRUE(dev_->command(c.commands));
        }
        const std::uint64_t before = dev_->counter("reads");
        auto answers = pass(read_one);
        EXPECT_TRUE(dev_->command("clear"));
        return std::make_pair(answers, dev_->counter("reads") - before);
    };
    const timespec limit{5, 0};
    auto [expected, expected_reads] = run([&](std::size_t length, std::size_t offset) {
        alignas(4096) static char buf[kPiece];
        errno = 0;
        ssize_t n = vltool_timed_read(fd_, buf, length, static_cast<off_t>(offset), &limit, nullptr);
        return answer{n, n < 0 ? errno : 0, n < 0 ? std::vector<char>{} : std::vector<char>(buf, buf + length)};
    });
    for (const mechanism how : kMechanisms) {
        SCOPED_TRACE(how == mechanism::threads ? "reader threads" : "automatic");
        vltool_read_ahead ahead(fd_, kPiece, 4, how);
        ahead.plan([](off_t after, off_t& offset, std::size_t& length) {
            if (after >= static_cast<off_t>(kImageSize)) return false;
            offset = after;
            length = std::min<std::size_t>(kPiece, kImageSize - static_cast<std::size_t>(after));
            return true;
        });
        auto [got, got_reads] = run([&](std::size_t length, std::size_t offset) {
            const char* data = nullptr;
            errno = 0;
            ssize_t n = ahead.read(length, static_cast<off_t>(offset), &limit, nullptr, &data);
            return answer{n, n < 0 ? errno : 0, n < 0 ? std::vector<char>{} : std::vector<char>(data, data + length)};
        });
        expect_mechanism(ahead, how);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].n, expected[i].n);
            EXPECT_EQ(got[i].error, expected[i].error);
            EXPECT_TRUE(got[i].bytes == expected[i].bytes);
        }
        EXPECT_EQ(got_reads, expected_reads);
        vltool_wait_for_outstanding_reads();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadAheadPass,
                         ::testing::Values(read_ahead_case{"clean", ""},
                                           // In the third piece, while the ones after it are in flight.
                                           read_ahead_case{"bad block", "fail 53248 512"},
                                           read_ahead_case{"fails once", "fail 53248 512 1"},
                                           read_ahead_case{"bad in the last piece", "fail 258048 512"},
                                           read_ahead_case{"two pieces", "fail 30000 512\nfail 60000 512"}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST_F(TimedReadSysTest, ReadAheadRequestPastItsTimeOutIsEioAndTheNextOnesGoOn) {
    for (const mechanism how : kMechanisms) {
        SCOPED_TRACE(how == mechanism::threads ? "reader threads" : "automatic");
        // The third 16 KiB request hangs; the others are in flight beside it.
        ASSERT_TRUE(dev_->command("slow 32768 512 600000"));
        vltool_read_ahead ahead(fd_, 16384, 4, how);
        plan_pieces(ahead, 16384, 8);
        const timespec limit{1, 0};
        for (std::size_t offset = 0; offset < 8 * 16384; offset += 16384) {
            SCOPED_TRACE(offset);
            const char* data = nullptr;
            errno = 0;
            ssize_t n = ahead.read(16384, static_cast<off_t>(offset), &limit, nullptr, &data);
            if (offset == 32768) {
                EXPECT_EQ(n, -1);
                EXPECT_EQ(errno, EIO);
                EXPECT_GE(vltool_outstanding_reads(), 1u);
                continue;
            }
            ASSERT_EQ(n, 16384);
            EXPECT_TRUE(holds_offsets(data, 16384, offset));
        }
        expect_mechanism(ahead, how);
        ASSERT_TRUE(dev_->command("release"));
        vltool_wait_for_outstanding_reads();
        EXPECT_EQ(vltool_outstanding_reads(), 0u);
    }
}

// A read-ahead destroyed while its request hangs: the request still counts
// as outstanding, and its buffer stays until the kernel answered it.
TEST_F(TimedReadSysTest, ReadAheadDestroyedWhileARequestHangsLeavesItOutstanding) {
    for (const mechanism how : kMechanisms) {
        SCOPED_TRACE(how == mechanism::threads ? "reader threads" : "automatic");
        ASSERT_TRUE(dev_->command("slow 16384 512 600000"));
        const std::uint64_t before = dev_->counter("reads");
        {
            vltool_read_ahead ahead(fd_, 16384, 4, how);
            plan_pieces(ahead, 16384, 4);
            const timespec limit{5, 0};
            const char* data = nullptr;
            ASSERT_EQ(ahead.read(16384, 0, &limit, nullptr, &data), 16384);
            EXPECT_TRUE(holds_offsets(data, 16384, 0));
            // Wait until all four requests reached the device, the hanging one too.
            for (int i = 0; i < 500 && dev_->counter("reads") - before < 4; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GE(vltool_outstanding_reads(), 1u);
        ASSERT_TRUE(dev_->command("release"));
        vltool_wait_for_outstanding_reads();
        EXPECT_EQ(vltool_outstanding_reads(), 0u);
        ASSERT_TRUE(dev_->command("clear"));
    }
}

// Requests dropped at once after they were started, before a reader may
// have taken them: each is either read or never issued, and none stays
// counted as outstanding.
TEST_F(TimedReadSysTest, ReadAheadDroppedRightAfterStartLeavesNothingOutstanding) {
    for (const mechanism how : kMechanisms) {
        SCOPED_TRACE(how == mechanism::threads ? "reader threads" : "automatic");
        for (int round = 0; round < 100; ++round) {
            vltool_read_ahead ahead(fd_, 16384, 4, how);
            plan_pieces(ahead, 16384, 8);
            const timespec limit{5, 0};
            const char* data = nullptr;
            ASSERT_EQ(ahead.read(16384, 0, &limit, nullptr, &data), 16384);
        }
        // Not vltool_wait_for_outstanding_reads: a count that never drops
        // would hang it.
        for (int i = 0; i < 500 && vltool_outstanding_reads() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (vltool_outstanding_reads() != 0 && how == mechanism::automatic) vltool_wait_for_outstanding_reads();
        }
        EXPECT_EQ(vltool_outstanding_reads(), 0u);
    }
}

TEST_F(TimedReadSysTest, ReadAheadShortAnswerAtTheEndHasZerosAfterTheData) {
    for (const mechanism how : kMechanisms) {
        SCOPED_TRACE(how == mechanism::threads ? "reader threads" : "automatic");
        // A piece that reaches past the end of the disk.
        vltool_read_ahead ahead(fd_, 65536, 2, how);
        plan_pieces(ahead, 65536, kImageSize / 65536);
        const timespec limit{5, 0};
        const char* data = nullptr;
        for (std::size_t offset = 0; offset + 65536 <= kImageSize; offset += 65536) {
            ASSERT_EQ(ahead.read(65536, static_cast<off_t>(offset), &limit, nullptr, &data), 65536);
            // The same slot or thread buffer comes back for a later piece:
            // whatever an earlier piece left in it must not show.
            std::memset(const_cast<char*>(data), 0x7e, 65536);
        }
        const off_t tail = static_cast<off_t>(kImageSize - 4096);
        ASSERT_EQ(ahead.read(65536, tail, &limit, nullptr, &data), 4096);
        EXPECT_TRUE(holds_offsets(data, 4096, kImageSize - 4096));
        for (std::size_t i = 4096; i < 65536; ++i) ASSERT_EQ(data[i], 0) << i;
    }
}

}  // namespace
