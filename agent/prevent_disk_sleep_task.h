// VLPreventDiskSleepTask ("Keep Drives Awake"): keeps a spinning drive from
// spinning down while the user works. Once a minute it has velmorad read the
// first block of each physical drive behind its media (keepDiskAwake:, a
// read-only request that returns nothing read), so the drive's own idle
// timer never runs out.
//
//   auto task = VLPreventDiskSleepTask::taskWithMedia(disk); // null: not served
//   controller->addTask(task);   // the agent's controller offers it a run
//
// Which drives: a whole disk that is writable, not a disk image (a loop
// device counts as one), not solid-state (the kernel's queue/rotational 0)
// and readable (not restricted). A run happens only while one of the
// drive's volumes is mounted; the agent's task controller adds its own
// rule (the setting is on, mains power, the user is at the machine, no
// disk utility runs, internal drives only when so set).
//
// A run reads every member of the drive once: for a RAID set or a volume
// group, each physical drive it rests on, as its whole disk (velmorad reads
// whole disks only), each disk once, solid-state members left out. The
// reads go out from the background queue; the run ends on the main queue
// whatever velmorad answered, and the task is due again 60 s later.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/scheduled_task.h"

class VLPreventDiskSleepTask : public VLScheduledTask {
public:
    static constexpr char kClassName[] = "VLPreventDiskSleepTask";
    // The class as the task controller offers it every media.
    static VLTaskClass taskClass();
    // A task for a drive this class keeps awake; null for any other media.
    static std::shared_ptr<VLPreventDiskSleepTask> taskWithMedia(const std::shared_ptr<KTMedia>& media);
    // The kernel names of the whole disks one run reads, in the order of
    // the drive's physical members.
    static std::vector<std::string> disksToRead(KTMedia& media);

    // What reads one block of a whole disk: true when it was read. By
    // default velmorad's keepDiskAwake: through the helper proxy; tests put
    // another in place (null restores the default). Called off the main
    // thread.
    using BlockReader = std::function<bool(const std::string& bsdName)>;
    static void setBlockReader(BlockReader reader);

    std::string className() const override { return kClassName; }
    std::string classTitle() const override;
    double runInterval() const override { return 60; }
    // The schedule's test, and only while a volume of the drive is mounted.
    bool canRun() const override;
    bool start() override;
    // A run of one block per drive is not cut short.
    void stop() override {}

protected:
    friend class VLTask;
    explicit VLPreventDiskSleepTask(std::shared_ptr<KTMedia> media) : VLScheduledTask(std::move(media)) {}
    void commonInit() override;
};
