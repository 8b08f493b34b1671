// The speed test: timed reads of a whole drive's raw device, or timed reads
// and writes of a temporary file on a mounted, writable volume, at 128
// evenly spread places in four sweeps, reported sample by sample and summed
// up as per-direction statistics in bytes per second.
//
//   VLSpeedTest::runSpeedTest("/mnt/usb", [](const ns::Dict* report) {
//       if (!report) return false;       // the last call: the run is over
//       show(*report);                   // a sample, the results or {"error", "info"}
//       return userPressedStop();        // true stops the run
//   });
//
// The run happens on a thread of its own; the progress block is called on
// that thread, in order, and with null exactly once, last.
//
// A volume's temporary file lives in a folder of its own, made fresh (with
// an unguessable name, mode 0700) at the volume's root for each pass, and
// is created there exclusively; neither is ever reached through a symbolic
// link. Whoever runs the test must be able to write the volume's root: the
// daemon runs the whole test with its client's file credentials.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "daemon/devices/raw_disk.h"
#include "platform/foundation/value.h"

// Called with a sample, the results or an error dictionary, and finally
// with null; true asks the run to stop.
using VLSpeedProgress = std::function<bool(const ns::Dict*)>;

namespace VL {

struct SpeedTestIOResult {
    std::uint64_t bytes = 0;
    double seconds = 0;    // the timed interval
    std::error_code error; // system category; bytes and seconds only when clear
};

// What the speed test reads and writes: a drive or a temporary file.
class SpeedTestFile {
public:
    virtual ~SpeedTestFile() = default;
    virtual std::uint64_t size() = 0;     // bytes to test
    virtual std::uint32_t blockSize() = 0;
    virtual SpeedTestIOResult read(void* buffer, std::size_t length, std::uint64_t offset) = 0;
    virtual SpeedTestIOResult write(const void* buffer, std::size_t length, std::uint64_t offset) = 0;
    // A file on a volume (read and written) rather than a drive (read only).
    virtual bool isFile() const { return false; }
};

} // namespace VL

// How the worker found its target.
struct SpeedTestTargetInfo {
    std::string path;               // a drive's node, or the volume's root for a file target
    std::uint64_t maximumFileSize = 0;
    bool isFile = false;
    bool sparse = false;
    bool zeroRuns = false;
};

// Shared by the passes of one run: which pass (1 read, 2 write), how many,
// and the last position reported (never decreases).
struct SpeedTestPhase {
    std::uint64_t index = 1;
    std::uint64_t count = 1;
    std::uint64_t progress = 0;
};

// A whole drive read through its raw node; writes are refused (ENOTSUP).
class SpeedTestDisk : public VL::SpeedTestFile {
public:
    // Null, with the error, when the device cannot be opened.
    static std::shared_ptr<SpeedTestDisk> create(const std::string& path, int* error);
    std::uint64_t size() override;
    std::uint32_t blockSize() override;
    VL::SpeedTestIOResult read(void* buffer, std::size_t length, std::uint64_t offset) override;
    VL::SpeedTestIOResult write(const void* buffer, std::size_t length, std::uint64_t offset) override;

private:
    explicit SpeedTestDisk(const std::string& path) : disk_(path) {}
    KT::RawDisk disk_;
};

// A temporary file on a volume, in a fresh folder of its own; both are
// removed when the target goes. Regions are filled (0xFF) and flushed
// before their first timed read, so that no read times a hole.
class SpeedTestFile : public VL::SpeedTestFile {
public:
    // info.path is the volume's root. Null, with the error (ENOSPC when the
    // test size would be under 100 MiB), when the file cannot be made.
    static std::shared_ptr<SpeedTestFile> create(const SpeedTestTargetInfo& info, int* error);
    ~SpeedTestFile() override;
    std::uint64_t size() override { return testSize_; }
    std::uint32_t blockSize() override { return blockSize_; }
    VL::SpeedTestIOResult read(void* buffer, std::size_t length, std::uint64_t offset) override;
    VL::SpeedTestIOResult write(const void* buffer, std::size_t length, std::uint64_t offset) override;
    bool isFile() const override { return true; }
    const std::string& path() const { return path_; }

    // The test size for a volume with `available` bytes free: half of it
    // under 2 GiB, else all but 2 GiB, capped at 5 GiB (10 GiB with zero
    // runs) on a volume without sparse files; never above the largest file.
    static std::uint64_t testSizeFor(std::uint64_t available, std::uint64_t maximumFileSize, bool sparse, bool zeroRuns);

private:
    SpeedTestFile() = default;
    std::uint64_t currentSize();
    void preallocate(std::size_t length, std::uint64_t offset);

    std::string path_;
    std::string folder_;
    int folderFd_ = -1;
    int fd_ = -1;
    std::uint64_t testSize_ = 0;
    std::uint64_t maximumFileSize_ = 0;
    std::uint32_t blockSize_ = 0;
    bool sparse_ = false;
    bool zeroRuns_ = false;
};

// Writes length bytes of 0xFF at offset and flushes; 0 or an errno value.
int VLSpeedTestFillHole(int fd, std::size_t length, std::uint64_t offset);

// The values within one population standard deviation of their integer
// mean, in their order; fewer than 3 values come back unchanged.
std::vector<std::uint64_t> VLSpeedTestDropOutliers(const std::vector<std::uint64_t>& values);

// One measuring pass over a target: mode bit 0 reads, bit 1 writes (file
// targets only). Answers the pass's statistics, or an empty dictionary when
// it failed or was stopped.
ns::Dict VLSpeedTestMeasure(VL::SpeedTestFile& target, const std::string& path, const VLSpeedProgress& progress,
                            SpeedTestPhase& phase, unsigned mode);

class VLSpeedTest {
public:
    // path: a volume's mount point, else a drive's node. Returns at once.
    static void runSpeedTest(const std::string& path, VLSpeedProgress progress);
    // The same on the calling thread (the worker's body).
    static void runSpeedTestNow(const std::string& path, const VLSpeedProgress& progress);
};

// The volume's root when path is the mount point of a whole mounted volume
// (reached through no symbolic link), else none.
std::optional<std::string> VLSpeedTestVolumeRoot(const std::string& path);

// The prefix of the folders that hold a volume's temporary files.
inline constexpr char vl_speed_test_folder_prefix[] = ".vlspeedtest-";
inline constexpr char vl_speed_test_file_name[] = "D2140C50D7FD4618A416AB59C3E2F899";

// Removes what interrupted runs left at the root of a mounted volume: every
// folder of the prefix that holds nothing but the temporary file. Answers
// how many folders went.
int VLSpeedTestCleanVolume(const std::string& volumeRoot);
