/*
 * Exercises the fixed table of device slots on sparse image files in a scratch folder, so no real
 * disk or root right is needed. The tests follow a slot from open through lookup by its 1-based
 * reference to close, and check the in-use count after each change. The table is shared by the
 * whole process, so the fixture empties it after every test; otherwise one test's slots would
 * shift the references the next one expects.
 */
#include "daemon/devices/device_slots.h"

#include "daemon/partmap/pt_partition.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using velmora_test::ScratchDir;

class DeviceSlots : public ::testing::Test {
protected:
    void TearDown() override {
        // References run from 1 to the slot count. Closing a free slot merely answers false, so
        // the loop need not know which ones a test left open.
        for (int r = 1; r <= vl_device_slot_count; ++r)
            VLCloseDeviceSlot(r);
    }
    std::string image(const std::string& name) {
        const std::string path = dir.file(name);
        velmora_test::writeFile(path, "");
        // Extends the empty file to 4 MiB without writing data, so it reads as zeros and carries
        // no partition table until a test writes one.
        EXPECT_EQ(::truncate(path.c_str(), 4 << 20), 0);
        return path;
    }
    ScratchDir dir{"slots"};
};

TEST_F(DeviceSlots, EightOpenTheNinthIsRefusedAndAClosedSlotIsReused) {
    std::vector<VLDeviceSlot*> slots;
    for (int i = 0; i < vl_device_slot_count; ++i) {
        VLDeviceSlot* slot = VLOpenDeviceSlot(image("d" + std::to_string(i) + ".img"));
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->reference, i + 1);
        EXPECT_GE(slot->descriptor, 0);
        slots.push_back(slot);
    }
    // The table is full at this point, so a valid image is still refused.
    EXPECT_EQ(VLOpenDeviceSlot(image("ninth.img")), nullptr);
    EXPECT_EQ(VLDeviceSlotsInUse(), vl_device_slot_count);
    // A slot in the middle is freed, so getting reference 3 again shows that the gap is filled.
    EXPECT_TRUE(VLCloseDeviceSlot(3));
    EXPECT_FALSE(VLCloseDeviceSlot(3)) << "a free slot cannot be closed twice";
    VLDeviceSlot* again = VLOpenDeviceSlot(image("again.img"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->reference, 3);
    // The expected text is cut to 31 characters as well, because the scratch folder may make the
    // full path longer than the slot keeps.
    EXPECT_STREQ(again->path, dir.file("again.img").substr(0, 31).c_str());
}

TEST_F(DeviceSlots, TheTableTypeIsDetectedWhenTheSlotOpens) {
    const std::string gpt = image("gpt.img");
    // sgdisk writes a real GPT into the image before the slot opens, as the type is read at that
    // moment.
    ASSERT_EQ(velmora_test::run_command(dir, "sgdisk -n1:2048:+1M " + gpt).status, 0);
    VLDeviceSlot* slot = VLOpenDeviceSlot(gpt);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->table_type, pt_type_gpt);
    VLDeviceSlot* blank = VLOpenDeviceSlot(image("blank.img"));
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(blank->table_type, pt_type_unknown);
}

TEST_F(DeviceSlots, ALongPathIsKeptAsItsFirst31Characters) {
    const std::string path = image("a-name-long-enough-to-pass-forty-characters.img");
    ASSERT_GT(path.size(), 40u);
    VLDeviceSlot* slot = VLOpenDeviceSlot(path);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(std::string(slot->path), path.substr(0, 31));
}

TEST_F(DeviceSlots, ASlotWhoseDeviceWentAwayIsReleased) {
    const std::string kept = image("kept.img");
    const std::string gone = image("gone.img");
    const std::string swapped = image("swapped.img");
    VLDeviceSlot* a = VLOpenDeviceSlot(kept);
    VLDeviceSlot* b = VLOpenDeviceSlot(gone);
    VLDeviceSlot* c = VLOpenDeviceSlot(swapped);
    ASSERT_TRUE(a && b && c);
    const int ra = a->reference, rb = b->reference, rc = c->reference;
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    // Another file now answers to the slot's path.
    ASSERT_EQ(::unlink(swapped.c_str()), 0);
    // The slot's open descriptor keeps the unlinked file's inode in use, so the new file under the
    // same name must have a different one.
    image("swapped.img");
    // The lookup itself drops the slot: the count falls from 3 to 2 before any explicit release.
    EXPECT_EQ(VLDeviceSlotForReference(rb), nullptr);
    EXPECT_EQ(VLDeviceSlotsInUse(), 2);
    // Only the swapped image is left to find, hence 1. The kept slot must survive with the same
    // pointer.
    EXPECT_EQ(VLReleaseVanishedDeviceSlots(), 1);
    EXPECT_EQ(VLDeviceSlotForReference(rc), nullptr);
    EXPECT_EQ(VLDeviceSlotForReference(ra), a);
    EXPECT_EQ(VLDeviceSlotsInUse(), 1);
}

TEST_F(DeviceSlots, AHolderGivesTheSlotBackOnEveryPath) {
    const std::string path = image("held.img");
    auto early_return = [&](bool fail) {
        // The holder is a local, so both the early return and the normal one pass through its
        // destructor.
        VLDeviceSlotHolder held(VLOpenDeviceSlot(path));
        if (!held)
            return -1;
        if (fail)
            return 1;
        return 0;
    };
    EXPECT_EQ(early_return(true), 1);
    EXPECT_EQ(VLDeviceSlotsInUse(), 0);
    // Stack unwinding has to release the slot too, which the count of 0 afterwards confirms.
    EXPECT_THROW(
        {
            VLDeviceSlotHolder held(VLOpenDeviceSlot(path));
            ASSERT_TRUE(held);
            throw std::runtime_error("worker failed");
        },
        std::runtime_error);
    EXPECT_EQ(VLDeviceSlotsInUse(), 0);
    VLDeviceSlotHolder none(nullptr);
    EXPECT_FALSE(none);
}

TEST_F(DeviceSlots, AMissingDeviceAnswersNoneAndLeavesTheSlotFree) {
    EXPECT_EQ(VLOpenDeviceSlot(dir.file("missing.img")), nullptr);
    EXPECT_EQ(VLDeviceSlotsInUse(), 0);
    VLDeviceSlot* slot = VLOpenDeviceSlot(image("present.img"));
    ASSERT_NE(slot, nullptr);
    // Reference 1 shows that the failed open did not use up the first slot.
    EXPECT_EQ(slot->reference, 1);
}

}  // namespace
