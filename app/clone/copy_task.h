// VLCopyTask: one copy made by velmorad with a single "startDuplicateDisk:"
// command. Three kinds, chosen from the items:
// - a block copy (vldupe) of an unmounted source media onto a drive or into
//   an image file: {"dev": source name, "destdev": target name or file path,
//   "verify"};
// - a file-level copy (vlfsclone) of a mounted volume or a folder onto the
//   mounted volume of the target: {"dev": source path, "destdev": target
//   mount point, "boot_uuids", optional "recovery"};
// - the run of a copy set that links the source and the target drive:
//   {"fspaths": [set file], "uuid": set ID, "fullTreeScan": true}.
//
//   auto copy = VLCopyTask::taskWithMedia(source, target);   // null: target not writable
//   copy->setVerify(true);
//   controller->addTaskAndRunNext(copy);
//
// During a block copy velmorad puts each damaged source block to the task
// ({"name": "BADBLK", "addr": offset}); the task asks its UI delegate
// (ignore, cancel, always ignore) and answers with "respondToPrompt:".
// Without a UI delegate the copy fails at once: nobody can decide to lose
// data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tasks/task.h"

class KTVolumeGroup;

inline constexpr char VLCloneToolID[] = "11C93D55-906E-433B-BE54-AD7F6EF1CFDA";
inline constexpr char VLIgnivaneToolID[] = "2585AAC1-B380-4C44-ADE8-A5DC6B931D62";

// One side of a boot set-up pair: a volume or a volume group.
struct VLBootSetupVolume {
    std::shared_ptr<KTMedia> volume;
    std::shared_ptr<KTVolumeGroup> group;
};
// A pair (source, target); an entry of any other length gives nothing.
using VLBootSetupEntry = std::vector<VLBootSetupVolume>;

// The copy set that links a source media to a target drive: its ID and the
// set files that hold it, first file first.
struct VLCopySetLink {
    std::string setID;
    std::vector<std::string> files;
};
using VLCopySetLookup = std::function<std::optional<VLCopySetLink>(const std::shared_ptr<KTMedia>& source,
                                                                   const std::shared_ptr<KTMedia>& target)>;

// The user's copy set of the pair, as the copy-set manager of the process
// (VL::BackupSetChangeManager::instance()) holds it: the set made for the
// source's volume and the target's storage (the volumes a copy set is made
// from), and the file that holds it. Nothing when no set links them or the
// manager cannot be had. The lookup copy tasks use unless another is set.
std::optional<VLCopySetLink> VLDefaultCopySetLookup(const std::shared_ptr<KTMedia>& source,
                                                    const std::shared_ptr<KTMedia>& target);

class VLCopyTask : public VLTask {
public:
    // An item of a copy: a media, or a path (a source folder, a target
    // image file).
    using Item = std::variant<std::shared_ptr<KTMedia>, std::string>;

    // The clone tool's registry name and icon name.
    static std::string toolName();
    static std::string toolIconName();
    // A copy of source onto target when the target is writable; null
    // otherwise (logged as "<target> is not a valid copy target").
    static std::shared_ptr<VLCopyTask> taskWithMedia(std::shared_ptr<KTMedia> source, std::shared_ptr<KTMedia> target);
    // A copy of a media or path onto a media or path, without a
    // writability test; null for an empty source.
    static std::shared_ptr<VLCopyTask> taskWithItem(Item source, Item target);

    // Who finds the copy set linking a source and a target
    // (VLDefaultCopySetLookup at start); none: copy sets are never used.
    static void setCopySetLookup(VLCopySetLookup lookup);

    std::string className() const override { return "VLCopyTask"; }
    std::string toolID() const override { return VLCloneToolID; }
    std::string name() const override;
    std::string iconName() const override;
    bool start() override;
    void stop() override;
    void progressReport(const ns::Dict& report) override;
    void endAsyncCommand(const ns::Dict& result) override;
    std::string progressDescription() const override;
    std::string statusDescription() const override;

    // Builds and sends the command; true when velmorad accepted it.
    bool startCopy();
    // The copy-set command for the pair, or none when no copy set (or no
    // set file) links them.
    std::optional<ns::Dict> copySetArgs(const std::shared_ptr<KTMedia>& source,
                                        const std::shared_ptr<KTMedia>& target);
    // The (source UUID, target UUID) pairs of the boot set-up list.
    ns::Array bootUUIDs() const;
    // A damaged block reported at the byte offset "addr" of the prompt.
    void handleBadBlock(const ns::Dict& prompt);

    bool onlyItemsNecessaryForSystemRecovery() const { return recoveryOnly_; }
    void setOnlyItemsNecessaryForSystemRecovery(bool on) { recoveryOnly_ = on; }
    bool verify() const { return verify_; }
    void setVerify(bool on) { verify_ = on; }
    bool fsCopy() const { return fsCopy_; }
    void setFsCopy(bool on) { fsCopy_ = on; }
    const std::vector<VLBootSetupEntry>& possibleStartupVolumesForBootSetup() const { return bootSetup_; }
    void setPossibleStartupVolumesForBootSetup(std::vector<VLBootSetupEntry> list) { bootSetup_ = std::move(list); }
    const ns::Dict& progressState() const { return progressState_; }
    void setProgressState(ns::Dict state) { progressState_ = std::move(state); }
    // The application bundle named as the recovery source (tests set it;
    // empty: the main bundle's).
    static void setRecoverySourceForTests(std::string path);

protected:
    friend class VLTask;
    explicit VLCopyTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    explicit VLCopyTask(std::vector<std::string> paths) : VLTask(std::move(paths)) {}
    void commonInit() override;

private:
    std::string recoverySource() const;
    void setTargetItem(Item target);

    bool recoveryOnly_ = false;
    bool verify_ = false;
    bool fsCopy_ = false;
    std::vector<VLBootSetupEntry> bootSetup_;
    ns::Dict progressState_;
};
