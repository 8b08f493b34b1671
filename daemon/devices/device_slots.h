// The device slot table: up to eight devices that the daemon keeps open for
// a client (openDevice/closeDevice) or for one of its own workers, each with
// the partition-table type found when it was opened.
//
//   VLDeviceSlot* slot = VLOpenDeviceSlot("/dev/sdb");
//   if (!slot) fail();
//   ... use slot->descriptor, answer slot->reference ...
//   VLCloseDeviceSlot(slot->reference);
//
// Or scoped, for a worker that must give the slot back on every path:
//
//   VLDeviceSlotHolder held(VLOpenDeviceSlot(path));
//   if (!held) return error;
//   ... every return and exception releases the slot ...
//
// A slot's descriptor is opened read-write through the drive tools'
// exclusive open (device_access), so a block device is claimed while the
// slot holds it. A slot whose device went away (its node removed, or the
// node now names another device) is released when it is next looked up or
// swept, never kept open for good.
//
// The table is shared by the main run loop and worker threads; every
// function takes its lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

struct pt_table;

inline constexpr int vl_device_slot_count = 8;

struct VLDeviceSlot {
    std::int32_t reference = 0;   // 1 to 8; the number a client receives and gives back
    int descriptor = -1;          // the open device, read-write
    char path[32] = {};           // at most 31 characters; empty: a free slot
    std::int32_t table_type = 0;  // pt_detect_type of the device at opening
    std::unique_ptr<pt_table> table;  // a table handle the slot's user opened, closed with the slot
    dev_t device = 0;             // st_rdev (or st_ino for an image) at opening
    dev_t device_inode = 0;
};

// The first free slot with the device open, or null ("Too many open
// devices" when all are taken; "Couldn't open %s: %s" when the device does
// not open within about 3 seconds - the slot stays free).
VLDeviceSlot* VLOpenDeviceSlot(const std::string& path);

// The slot with that reference when it is in use and its device is still
// there; a slot whose device went away is released and null answered.
VLDeviceSlot* VLDeviceSlotForReference(std::int32_t reference);

// Closes the slot's descriptor and table and frees it. False for a
// reference that names no slot in use.
bool VLCloseDeviceSlot(std::int32_t reference);

// Releases every slot whose device went away; answers how many.
int VLReleaseVanishedDeviceSlots();

// Slots in use.
int VLDeviceSlotsInUse();

// Holds one slot and releases it when it goes out of scope.
class VLDeviceSlotHolder {
public:
    explicit VLDeviceSlotHolder(VLDeviceSlot* slot) : reference_(slot ? slot->reference : 0), slot_(slot) {}
    ~VLDeviceSlotHolder() { release(); }
    VLDeviceSlotHolder(const VLDeviceSlotHolder&) = delete;
    VLDeviceSlotHolder& operator=(const VLDeviceSlotHolder&) = delete;

    explicit operator bool() const { return slot_ != nullptr; }
    VLDeviceSlot* operator->() const { return slot_; }
    VLDeviceSlot* get() const { return slot_; }
    void release() {
        if (reference_ > 0)
            VLCloseDeviceSlot(reference_);
        reference_ = 0;
        slot_ = nullptr;
    }

private:
    std::int32_t reference_;
    VLDeviceSlot* slot_;
};
