// A clone's copy plan: the members of the clone task's subtask group, in
// running order, worked out from the source and the target before anything
// runs. The plan is data; the clone task turns it into tasks
// (clone_task.cpp), so each rule below can be checked without a daemon.
//
//   VLClonePlan plan = VLMakeClonePlan(source, VLCloneTargetItem{targetDrive});
//   if (plan.noCounterpart) fail();
//   VLDescribeClonePlan(plan);   // "fscopy sdb2 -> sdc2: [group sdb1: ...]"
//
// Three plans:
// - file level, one volume: the support volumes (EFI, recovery, preboot)
//   copied to their counterparts on the target, each in a support group
//   followed by the unmounts of both sides, then the volume itself;
// - file level, an APFS container: the support volumes as above, then each
//   user volume into the target container's volume of the same name;
// - block: the whole media (or, for two single-volume HFS drives, volume to
//   volume), then, for a drive target, a follow-up group that fits the
//   layout to the target and gives the copy a new volume ID.
//
// A target volume receives at most one copy, and never one that a support
// initialisation would erase afterwards: the main targets are reserved
// before the support volumes are paired, and every support counterpart
// serves one support volume only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "media/fs_types.h"

class KTMedia;

// The target of a clone: a media, or the path of a disk-image file.
struct VLCloneTargetItem {
    std::shared_ptr<KTMedia> media;
    std::optional<std::string> path;
    bool isDrive() const { return media != nullptr; }
};

struct VLCloneStep {
    enum class Kind {
        initializeVolume, // erase media as fsType named name
        mount,
        unmount,
        copy,             // media -> target (or targetPath)
        fitLayout,        // reset the target's partition map, else grow its volume
        newVolumeID,
    };
    Kind kind = Kind::mount;
    std::shared_ptr<KTMedia> media;
    std::shared_ptr<KTMedia> target;
    std::optional<std::string> targetPath;
    bool readOnly = false;
    bool privateMount = false;
    bool ignoreFailure = false;
    bool support = false;     // a support task: its failure only warns
    bool weighted = false;    // copy: its progress counts by its source's size
    bool bootSetup = false;   // copy: receives the volume pairs as boot set-up list
    bool verify = false;      // block copy: verified after writing
    bool mainCopy = false;    // a copy whose error decides the clone's end
    bool announce = false;    // its start posts the clone's status as a message
    KTMediaFSType fsType = 0; // initializeVolume
    std::string name;         // initializeVolume
};

struct VLCloneGroup {
    enum class Kind { supportVolume, followUp };
    Kind kind = Kind::supportVolume;
    std::shared_ptr<KTMedia> media;
    std::vector<VLCloneStep> steps;
};

using VLCloneMember = std::variant<VLCloneStep, VLCloneGroup>;

struct VLClonePlan {
    enum class Kind { fileLevel, apfsContainer, block };
    Kind kind = Kind::block;
    std::shared_ptr<KTMedia> source; // the source storage volume (X)
    std::shared_ptr<KTMedia> target; // the target storage volume (Y), or a block copy's target media
    std::vector<VLCloneMember> members;
    // Source and target volumes of the main copies; the boot set-up list of
    // the recovery and preboot copies.
    std::vector<std::pair<std::shared_ptr<KTMedia>, std::shared_ptr<KTMedia>>> volumePairs;
    double totalBytes = 0;
    // A file-level plan found no target volume: an APFS source volume has no
    // same-named volume left in the target container, or a drive target has
    // no storage volume. Nothing is to be copied.
    bool noCounterpart = false;
};

// The plan for copying the source (the clone task's media) to target.
VLClonePlan VLMakeClonePlan(const std::shared_ptr<KTMedia>& source, const VLCloneTargetItem& target);

// The APFS part of a file-level plan: for each user volume of the source
// container, the volume of the target container with the same name (each
// target volume taken once), with read-only mount, mount, copy and, for a
// volume that was not mounted, an unmount after the copy. Empty when a source
// volume has no counterpart. pairs receives the (source, target) volumes.
std::vector<VLCloneStep> VLCopyAPFSUserVolumes(
    const std::shared_ptr<KTMedia>& sourceContainer, const std::shared_ptr<KTMedia>& targetContainer,
    std::vector<std::pair<std::shared_ptr<KTMedia>, std::shared_ptr<KTMedia>>>& pairs);

// One line per member, for trace records and tests.
std::string VLDescribeClonePlan(const VLClonePlan& plan);
std::string VLDescribeCloneStep(const VLCloneStep& step);
