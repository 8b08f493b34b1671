/*
 * Keeps a fixed table of open devices behind one mutex. Opening fills the first free slot and
 * hands out its position plus one as the reference, by which lookup and close find it again.
 * Lookup and the sweep ask vanished whether the device is still the one opened, and free the slot
 * if not. The helpers take no lock themselves; the public functions hold it around them.
 */
#include "daemon/devices/device_slots.h"

#include "daemon/partmap/pt_open.h"
#include "daemon/partmap/pt_table.h"
#include "daemon/runner/trace_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_slots_lock;
std::array<VLDeviceSlot, vl_device_slot_count> g_slots;

// The path alone marks a slot as used, which is why free_slot empties it and may leave the old
// reference standing.
bool in_use(const VLDeviceSlot& slot) {
    return slot.path[0] != '\0';
}

// The identity of what a descriptor or node is: the device number of a
// device node, the inode of anything else.
void identity_of(const struct stat& st, dev_t& device, dev_t& inode) {
    // st_rdev names the device itself, so a node recreated for the same device still matches.
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
        device = st.st_rdev;
        inode = 0;
    } else {
        device = st.st_dev;
        inode = static_cast<dev_t>(st.st_ino);
    }
}

// Caller holds the lock.
void free_slot(VLDeviceSlot& slot) {
    if (slot.table)
        pt_close(slot.table);
    slot.table.reset();
    if (slot.descriptor >= 0)
        ::close(slot.descriptor);
    slot.descriptor = -1;
    slot.path[0] = '\0';
    slot.table_type = 0;
    slot.device = 0;
    slot.device_inode = 0;
}

// Whether the slot's device is still behind its path. The path kept may be
// cut to 31 characters; such a slot is judged by its descriptor alone.
bool vanished(const VLDeviceSlot& slot) {
    struct stat open_st {};
    if (::fstat(slot.descriptor, &open_st) != 0)
        return true;
    // The open descriptor keeps a deleted file alive and fstat still succeeds; the link count of 0
    // shows the removal.
    if (S_ISREG(open_st.st_mode) && open_st.st_nlink == 0)
        return true;  // an image file that was removed
    // A path of exactly 31 characters looks the same as a cut one, so it skips the node check too.
    if (std::strlen(slot.path) >= sizeof slot.path - 1)
        return false;
    struct stat node {};
    // Other errors, such as EACCES, do not prove that the device is gone, so the slot is kept.
    if (::stat(slot.path, &node) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    dev_t device = 0, inode = 0;
    identity_of(node, device, inode);
    return device != slot.device || inode != slot.device_inode;
}

}  // namespace

VLDeviceSlot* VLOpenDeviceSlot(const std::string& path) {
    // The lock is held through the open, so other slot calls wait until it succeeds or gives up.
    std::lock_guard<std::mutex> guard(g_slots_lock);
    VLDeviceSlot* slot = nullptr;
    for (auto& s : g_slots) {
        if (!in_use(s)) {
            slot = &s;
            break;
        }
    }
    if (!slot) {
        trace_printf("Too many open devices");
        return nullptr;
    }
    const int fd = pt_waitopen_for_writing(path.c_str());
    if (fd < 0) {
        trace_printf("Couldn't open %s: %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        trace_printf("Couldn't open %s: %s", path.c_str(), std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    // The slot is written only from here on, after open and fstat succeeded, so each failure above
    // leaves it free.
    slot->descriptor = fd;
    std::strncpy(slot->path, path.c_str(), sizeof slot->path - 1);
    slot->path[sizeof slot->path - 1] = '\0';
    slot->reference = static_cast<std::int32_t>(slot - g_slots.data()) + 1;
    identity_of(st, slot->device, slot->device_inode);
    slot->table_type = pt_detect_type(fd);
    return slot;
}

VLDeviceSlot* VLDeviceSlotForReference(std::int32_t reference) {
    if (reference < 1 || reference > vl_device_slot_count)
        return nullptr;
    std::lock_guard<std::mutex> guard(g_slots_lock);
    VLDeviceSlot& slot = g_slots[static_cast<std::size_t>(reference - 1)];
    if (!in_use(slot))
        return nullptr;
    if (vanished(slot)) {
        // Traced before free_slot, which empties the path.
        trace_printf("Device %s of slot %d went away; slot released", slot.path, reference);
        free_slot(slot);
        return nullptr;
    }
    return &slot;
}

// References are reused: once slot 3 is closed, the next device to land there gets 3 again, so a
// caller must drop the number after closing.
bool VLCloseDeviceSlot(std::int32_t reference) {
    if (reference < 1 || reference > vl_device_slot_count)
        return false;
    std::lock_guard<std::mutex> guard(g_slots_lock);
    VLDeviceSlot& slot = g_slots[static_cast<std::size_t>(reference - 1)];
    if (!in_use(slot))
        return false;
    free_slot(slot);
    return true;
}

int VLReleaseVanishedDeviceSlots() {
    std::lock_guard<std::mutex> guard(g_slots_lock);
    int released = 0;
    for (auto& slot : g_slots) {
        if (in_use(slot) && vanished(slot)) {
            trace_printf("Device %s of slot %d went away; slot released", slot.path, slot.reference);
            free_slot(slot);
            ++released;
        }
    }
    return released;
}

// A slot whose device went away still counts until a lookup or sweep frees it.
int VLDeviceSlotsInUse() {
    std::lock_guard<std::mutex> guard(g_slots_lock);
    int count = 0;
    for (const auto& slot : g_slots)
        count += in_use(slot) ? 1 : 0;
    return count;
}
