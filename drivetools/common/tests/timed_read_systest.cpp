// vltool_timed_read against the faulty_device FUSE disk: reads that succeed,
// fail, hang past the time-out, and reads interrupted by a signal.
#include "drivetools/common/timed_read.h"
#include "testing/faulty_device/faulty_device_client.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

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

}  // namespace
