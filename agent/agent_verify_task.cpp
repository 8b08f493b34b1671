/*
 * Decides whether a volume may be checked in the background at this moment and passes the run
 * itself to a VLVerifyRun member. canRun() asks the schedule first and then volumeMayBeChecked(),
 * which tells volumes that can be unmounted from volumes in use. start(), progressReport() and
 * endAsyncCommand() forward to run_, which gets this task as an argument. Whether the volume can
 * be unmounted also governs suspending and stopping, so commonInit() and stop() test the same
 * condition.
 */
#include "agent/agent_verify_task.h"

#include <ctime>

#include "base/system_checks.h"
#include "media/fs_types.h"
#include "media/media.h"

namespace {

const VLTaskClassRegistration kAgentVerifyRegistration({"VLAgentVerifyTask", "Verify", "", [](const std::shared_ptr<KTMedia>& m) {
                                                // taskWithMedia() returns null for an unsuitable
                                                // volume, and the cast passes that null on.
                                                return std::static_pointer_cast<VLTask>(
                                                    VLAgentVerifyTask::taskWithMedia(m));
                                            },
                                            true});

// Relies on the enumerators from HFS to HFSPlusCSJ being consecutive: a type inserted between them
// would count as HFS too.
bool verifyHFSFamily(KTMediaFSType type) { return type >= kKTMediaFSTypeHFS && type <= kKTMediaFSTypeHFSPlusCSJ; }

// Whether the volume's APFS container holds a volume that cannot be
// unmounted.
bool containerHoldsVolumeInUse(const KTMedia& volume)
{
    const auto container = volume.parent();
    // With no container there are no siblings to look at, so the volume's own canUnmount() decides
    // alone.
    if (!container) return false;
    for (const auto& sibling : container->children())
        if (sibling && !sibling->canUnmount()) return true;
    return false;
}

} // namespace

std::shared_ptr<VLAgentVerifyTask> VLAgentVerifyTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    // A container is checked through its volumes.
    if (!VLVerifyTask::verifiable(media) || media->fsType() == kKTMediaFSTypeAPFSContainer) return nullptr;
    return VLTask::create<VLAgentVerifyTask>(std::move(media));
}

void VLAgentVerifyTask::commonInit()
{
    VLScheduledTask::commonInit();
    setFlags(vltask::kHighImpact | vltask::kNoFailureMessage);
    if (media() && !media()->canUnmount()) {
        // The second argument clears flags, here the one that permits suspending.
        setFlags(0, vltask::kMaySuspend);
        VLFsckTrace(6, "suspend disabled for %s", media()->bsdName());
    }
    setProgressNotificationIsThrottled(false);
}

int VLAgentVerifyTask::localHour()
{
    const auto seconds = static_cast<std::time_t>(VLScheduledTask::now().timeIntervalSince1970());
    std::tm local{};
    ::tzset();  // the zone may have changed since the last look
    ::localtime_r(&seconds, &local);
    return local.tm_hour;
}

bool VLAgentVerifyTask::canRun() const
{
    // The null test here is what lets volumeMayBeChecked() dereference media() without one.
    if (!VLScheduledTask::canRun() || !media()) return false;
    return volumeMayBeChecked();
}

bool VLAgentVerifyTask::volumeMayBeChecked() const
{
    const KTMedia& volume = *media();
    const std::string device = volume.bsdName();
    if (volume.APFS()) {
        if (volume.canUnmount() && !containerHoldsVolumeInUse(volume)) {
            if (volume.isEncrypted() && !volume.isMounted()) {
                VLFsckTrace(6, "skipping locked encrypted volume %s", device);
                return false;
            }
        } else {
            // A volume in use: the newer system path allows an encrypted
            // one; the hour decides.
            if (volume.isEncrypted()) VLFsckTrace(3, "verify of encrypted volume in use %s allowed", device);
            const int hour = localHour();
            // The hour alone is compared: 21:59 gives 21 and waits, 22:00 gives 22 and passes,
            // 06:59 gives 6 and passes.
            if (hour >= 7 && hour <= 21) {
                VLFsckTrace(7, "APFS Verify delayed (%ld): %s", static_cast<long>(hour), description());
                return false;
            }
            return true;  // a mounted APFS volume may be checked
        }
    }
    int accessError = 0;
    // Missing access holds back only a volume that may belong to Time Machine; others go on to the
    // last tests.
    if (KTFullDiskAccessStatus(nullptr, &accessError) == 1 && volume.isPossibleTimeMachineVolume()) {
        VLFsckTrace(7, "no full disk access for possible Time Machine volume %s", device);
        return false;
    }
    if (!volume.isMounted()) return true;
    return volume.APFS() || verifyHFSFamily(volume.fsType());
}

bool VLAgentVerifyTask::start() { return run_.start(*this, quick_); }

void VLAgentVerifyTask::stop()
{
    if (media() && !media()->canUnmount()) {
        VLFsckTrace(2, "[stop] request for %s ignored", media()->bsdName());
        return;
    }
    killStop();
}

void VLAgentVerifyTask::progressReport(const ns::Dict& report) { run_.progressReport(*this, report, 2); }

void VLAgentVerifyTask::endAsyncCommand(const ns::Dict& result)
{
    // The base class's handling goes in as a callback; the qualified call keeps it from
    // re-entering this override.
    run_.endAsyncCommand(*this, result, [this](const ns::Dict& end) { VLScheduledTask::endAsyncCommand(end); });
}

std::string VLAgentVerifyTask::statusDescription() const
{
    if (running()) return VLVerifyRun::intentDescription(*this);
    return VLScheduledTask::statusDescription();
}

void VLAgentVerifyTask::mockError() { VLVerifyRun::mockError(*this); }
