// The device the defragmenter works on: its path, its open descriptor, its
// geometry, whether a mounted file system uses it, and the gate through
// which the task threads take turns on it. An unmounted device is claimed
// exclusively and opened for writing through the drive tools' exclusive
// open (read-only where the system refuses that); a mounted one is only
// read.
//
//   VLDefragError error;
//   std::unique_ptr<HFSPlusVolume> volume = VLDefragVolume::initWithDevice("/dev/sdb2", false, &error);
//   if (!volume) print(error.description());
#pragma once

#include "vldefrag/NFKit/nf_thread_gate.h"
#include "vldefrag/defrag_error.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vldefrag {

class HFSPlusVolume;

class VLDefragVolume {
public:
    // Opens the device and the HFS Plus or HFSX volume on it. Null with the
    // error ("Unsupported volume format." for a device without HFS Plus or
    // HFSX). With `safe_boot`, a device mounted read-only only counts as
    // not mounted (its attributes are then checked as for an unmounted
    // one).
    static std::unique_ptr<HFSPlusVolume> initWithDevice(const std::string& path, bool safe_boot, VLDefragError* error);
    virtual ~VLDefragVolume();
    VLDefragVolume(const VLDefragVolume&) = delete;
    VLDefragVolume& operator=(const VLDefragVolume&) = delete;

    const std::string& path() const { return path_; }
    bool isMounted() const { return mounted_; }
    bool isWritable() const { return writable_; }
    std::uint32_t deviceBlockSize() const { return device_block_size_; }
    std::uint64_t deviceSize() const { return device_size_; }

    // The volume's gate (NFThreadGate): close waits for it, open gives it
    // up, yield lets every thread waiting now have it once.
    void closeGate() { gate_.close(); }
    void openGate() { gate_.open(); }
    void yieldGate() { gate_.yield(); }

    // Device-relative transfers, at most 1 MiB a request; a range beyond
    // the device fails. The write does not check that the device is
    // writable: its caller does.
    bool read(void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error) const;
    bool write(const void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error);
    // Waits until everything written so far is on the device (nothing to
    // do on a device opened read-only).
    bool sync(VLDefragError* error);

protected:
    VLDefragVolume() = default;
    bool writable_ = false;
    bool mounted_ = false;

private:
    bool openDevice(const std::string& path, bool safe_boot, VLDefragError* error);

    NFThreadGate gate_;
    std::string path_;
    int fd_ = -1;
    std::uint32_t device_block_size_ = 512;
    std::uint64_t device_size_ = 0;
};

} // namespace vldefrag
