/*
 * Works out what a clone will do, as data. VLMakeClonePlan resolves the source to its storage
 * volume and hands it to the file-level builder if that volume is an APFS container or mounted,
 * otherwise to the block builder. The builders append steps and groups to the plan's members in
 * running order and fill in the volume pairs and byte total alongside. Media are only queried, so
 * a plan reflects their state at the moment of the call and goes stale if they are mounted,
 * unmounted or formatted afterwards.
 */
#include "app/clone/clone_plans.h"

#include <algorithm>

#include "app/clone/clone_trace.h"
#include "media/media.h"

namespace {

using MediaPtr = std::shared_ptr<KTMedia>;
using Step = VLCloneStep;
using Kind = VLCloneStep::Kind;

// A null media matches nothing, not even another null, so a volume that could not be resolved
// cannot pass for one already taken. Distinct objects that isEqual accepts count as one media.
bool sameMedia(const MediaPtr& a, const MediaPtr& b) { return a && b && (a == b || a->isEqual(*b)); }

bool contains(const std::vector<MediaPtr>& list, const MediaPtr& media)
{
    return std::any_of(list.begin(), list.end(), [&](const MediaPtr& m) { return sameMedia(m, media); });
}

std::string nameOf(const MediaPtr& media) { return media ? media->bsdName() : std::string("none"); }

Step mountStep(const MediaPtr& media, bool readOnly, bool privateMount, bool support)
{
    Step s;
    s.kind = Kind::mount;
    s.media = media;
    s.readOnly = readOnly;
    s.privateMount = privateMount;
    s.support = support;
    return s;
}

// ignoreFailure is set on every unmount built here: the copy is already finished by then, so a
// volume that refuses to unmount must not count against the clone.
Step unmountStep(const MediaPtr& media, bool support)
{
    Step s;
    s.kind = Kind::unmount;
    s.media = media;
    s.ignoreFailure = true;
    s.support = support;
    return s;
}

Step copyStep(const MediaPtr& source, const MediaPtr& target)
{
    Step s;
    s.kind = Kind::copy;
    s.media = source;
    s.target = target;
    return s;
}

bool isPreboot(const MediaPtr& media) { return (media->APFSRoles() & KTMediaAPFSRolePreBoot) != 0; }

// Both volumes serve the same purpose next to a system: EFI partitions,
// recovery volumes, or preboot volumes.
bool sameSupportKind(const MediaPtr& p, const MediaPtr& q)
{
    // Both sides must share the same role. An EFI partition against a recovery volume fails all
    // three tests and is not paired.
    return (p->isEFI() && q->isEFI()) ||
           (p->isPossibleOSXRecoveryVolume() && q->isPossibleOSXRecoveryVolume()) ||
           (isPreboot(p) && isPreboot(q));
}

// The support volumes of X that have a counterpart among Y's, each as a
// support group followed by the unmounts of both sides. A counterpart is
// never a volume in taken (the main targets and the counterparts paired so
// far): two support volumes of one kind must not be copied, or a recovery
// volume initialised, onto a volume that already holds another copy.
void addSupportVolumes(VLClonePlan& plan, std::vector<MediaPtr>& taken)
{
    const MediaPtr& x = plan.source;
    const MediaPtr& y = plan.target;
    const auto targets = y->volumePartitionsForCopying();
    for (const auto& p : x->volumePartitionsForCopying()) {
        // The list may include the cloned volume itself, which the main copy handles.
        if (sameMedia(p, x)) continue;
        MediaPtr q;
        // The first free candidate of the same kind wins, in the target's own order. With two EFI
        // partitions on the source and one on the target, the first takes it and the second ends
        // with q null. The test against p keeps a volume from being copied onto itself when both
        // sides share a drive.
        for (const auto& candidate : targets)
            if (!contains(taken, candidate) && !sameMedia(candidate, p) && sameSupportKind(p, candidate)) {
                q = candidate;
                break;
            }
        // A support volume without a counterpart is left out and the plan stays valid. Only the
        // main volumes are required to have a target.
        if (!q) continue;
        taken.push_back(q);

        VLCloneGroup group;
        group.kind = VLCloneGroup::Kind::supportVolume;
        group.media = p;
        VLCloneTrace(5, "fscopy support volume %@ to %@", p->bsdName(), q->bsdName());
        const bool recovery = p->isPossibleOSXRecoveryVolume();
        // The format has to be the group's first step, because the mounts and the copy below work
        // on the file system it creates. Recovery volumes on APFS skip it.
        if (recovery && !p->APFS()) {
            VLCloneTrace(5, "Init non-APFS recovery volume %@", q->bsdName());
            Step init;
            init.kind = Kind::initializeVolume;
            init.media = q;
            // Formatting needs a concrete type, so an unknown source type falls back to
            // kKTMediaFSTypeHFSPlusJ.
            init.fsType = p->fsType() == kKTMediaFSTypeUnknown ? kKTMediaFSTypeHFSPlusJ : p->fsType();
            init.name = p->volumeName();
            init.support = true;
            group.steps.push_back(std::move(init));
        }
        group.steps.push_back(mountStep(p, true, true, true));
        group.steps.push_back(mountStep(q, false, true, true));
        Step copy = copyStep(p, q);
        copy.support = true;
        copy.weighted = true;
        if (recovery || isPreboot(p)) {
            VLCloneTrace(5, "%@ is a recovery/preboot vol", p->bsdName());
            // Only a flag: the task is given plan.volumePairs when it is built, not a list stored
            // in the step.
            copy.bootSetup = true;
        }
        group.steps.push_back(std::move(copy));
        plan.members.emplace_back(std::move(group));
        plan.members.emplace_back(unmountStep(p, true));
        plan.members.emplace_back(unmountStep(q, true));
        // Adds to the total that weighted copies are measured against. A 1 GB recovery partition
        // beside a 99 GB volume makes 100 GB, so finishing the partition's copy stands for 0.01 of
        // the clone.
        if (!p->APFS()) plan.totalBytes += static_cast<double>(p->size());
    }
}

// Leaves the plan without members and with noCounterpart set when the target has no storage volume
// or a container's volumes cannot all be paired. The kind is switched to apfsContainer before the
// pairing is tried, because the failure message in startClone is chosen by it.
void makeFileLevelPlan(VLClonePlan& plan, const VLCloneTargetItem& item)
{
    plan.kind = VLClonePlan::Kind::fileLevel;
    plan.target = item.media ? item.media->storageProxy() : nullptr;
    if (!plan.target) {
        // A disk-image file has no volume to copy files into.
        VLCloneTrace(1, "fscopy %@: the target has no volume", nameOf(plan.source));
        plan.noCounterpart = true;
        return;
    }
    const MediaPtr& x = plan.source;
    const MediaPtr& y = plan.target;
    std::vector<Step> mainCopies;
    std::vector<MediaPtr> taken;
    if (x->APFSReferenceContainer()) {
        plan.kind = VLClonePlan::Kind::apfsContainer;
        VLCloneTrace(5, "fscopy APFS container %@ to %@", x->bsdName(), y->bsdName());
        mainCopies = VLCopyAPFSUserVolumes(x, y, plan.volumePairs);
        if (mainCopies.empty()) {
            plan.noCounterpart = true;
            return;
        }
        plan.totalBytes += static_cast<double>(x->size());
        for (const auto& pair : plan.volumePairs) taken.push_back(pair.second);
    } else {
        VLCloneTrace(5, "fscopy %@ to %@", x->bsdName(), y->bsdName());
        plan.volumePairs.emplace_back(x, y);
        Step copy = copyStep(x, y);
        copy.weighted = true;
        copy.mainCopy = true;
        copy.announce = true;
        mainCopies.push_back(std::move(copy));
        plan.totalBytes += static_cast<double>(x->size());
        taken.push_back(y);
    }
    // Support volumes are paired only now, when taken holds all the main targets, yet their
    // members go in ahead of the main copies. That is why the main copies wait in a local list
    // until the next line.
    addSupportVolumes(plan, taken);
    for (auto& step : mainCopies) plan.members.emplace_back(std::move(step));
}

void makeBlockPlan(VLClonePlan& plan, const MediaPtr& media, const VLCloneTargetItem& item)
{
    plan.kind = VLClonePlan::Kind::block;
    plan.target = item.media;
    const MediaPtr& x = plan.source;
    // Without a target media the path must be set, since it is dereferenced here.
    VLCloneTrace(5, "block_copy %@ to %@", x->bsdName(), item.media ? item.media->bsdName() : *item.path);
    Step copy;
    copy.kind = Kind::copy;
    copy.verify = true;
    copy.mainCopy = true;
    MediaPtr followUp;
    // A drive target starts with the whole drive as the follow-up media. An image path leaves
    // followUp null, so no layout or volume ID step is planned for it.
    if (item.isDrive()) {
        followUp = item.media;
        const auto sourceVolumes = media->userAccessibleVolumes();
        const auto targetVolumes = item.media->userAccessibleVolumes();
        if (sourceVolumes.size() == 1 && targetVolumes.size() == 1) {
            const MediaPtr& from = sourceVolumes.front();
            const MediaPtr& to = targetVolumes.front();
            // Volume-to-volume copying needs room for the whole source volume: 100 GB onto 120 GB
            // qualifies, 100 GB onto 80 GB falls back to copying the whole media. The follow-up
            // then works on the target volume instead of the drive.
            if (from->content() == "Apple_HFS" && to->content() == "Apple_HFS" && to->size() >= from->size()) {
                copy.media = from;
                copy.target = to;
                followUp = to;
            }
        }
    }
    // A copy still without media means the volume-to-volume case was not chosen.
    if (!copy.media) {
        copy.media = media;
        copy.target = item.media;
        copy.targetPath = item.path;
    }
    plan.members.emplace_back(std::move(copy));
    if (followUp) {
        VLCloneGroup group;
        group.kind = VLCloneGroup::Kind::followUp;
        group.media = followUp;
        Step fit;
        fit.kind = Kind::fitLayout;
        fit.media = x;
        fit.target = followUp;
        group.steps.push_back(std::move(fit));
        Step id;
        id.kind = Kind::newVolumeID;
        id.media = followUp;
        group.steps.push_back(std::move(id));
        plan.members.emplace_back(std::move(group));
    }
}

} // namespace

// All or nothing: one source volume without a match clears pairs and drops the steps already
// built, so a container is not copied in part. Names must match exactly, including case. A
// container without user volumes also gives an empty list, which the caller treats as no
// counterpart.
std::vector<VLCloneStep> VLCopyAPFSUserVolumes(const MediaPtr& sourceContainer, const MediaPtr& targetContainer,
                                               std::vector<std::pair<MediaPtr, MediaPtr>>& pairs)
{
    pairs.clear();
    std::vector<Step> out;
    auto candidates = targetContainer->userAccessibleVolumes();
    for (const auto& v : sourceContainer->userAccessibleVolumes()) {
        MediaPtr t;
        const std::string name = v->volumeName();
        if (name.empty()) {
            VLCloneTrace(2, "APFS source %@ name is nil", v->bsdName());
        } else {
            for (auto it = candidates.begin(); it != candidates.end(); ++it) {
                const std::string candidateName = (*it)->volumeName();
                if (candidateName.empty()) {
                    VLCloneTrace(2, "APFS target %@ name is nil", (*it)->bsdName());
                    continue;
                }
                if (candidateName == name) {
                    t = *it;
                    // Erasing invalidates the iterator, so the break has to follow. With two
                    // source volumes called Data and a single Data on the target, the second finds
                    // nothing and the whole plan is refused.
                    candidates.erase(it); // a target volume serves one source volume
                    break;
                }
            }
        }
        if (!t) {
            VLCloneTrace(1, "target for APFS volume %@ in container %@ not found in target container %@",
                         v->bsdName(), sourceContainer->bsdName(), targetContainer->bsdName());
            pairs.clear();
            return {};
        }
        VLCloneTrace(5, "target %@ selected for APFS source %@", t->bsdName(), v->bsdName());
        if (v->isRoot()) VLCloneTrace(5, "target APFS container root vol is %@", t->bsdName());
        pairs.emplace_back(v, t);
        // Read while planning, before the mount step changes it. A volume that was already mounted
        // gets no unmount step and so stays mounted.
        const bool wasMounted = v->isMounted();
        Step mountSource = mountStep(v, true, false, false);
        Step mountTarget = mountStep(t, false, false, true);
        Step copy = copyStep(v, t);
        copy.weighted = true;
        copy.mainCopy = true;
        for (Step* s : {&mountSource, &mountTarget, &copy}) {
            s->announce = true;
            out.push_back(std::move(*s));
        }
        if (!wasMounted) {
            Step unmount = unmountStep(v, false);
            unmount.announce = true;
            out.push_back(std::move(unmount));
        }
    }
    return out;
}

VLClonePlan VLMakeClonePlan(const MediaPtr& source, const VLCloneTargetItem& target)
{
    VLClonePlan plan;
    plan.source = source ? source->storageProxy() : nullptr;
    if (!plan.source) {
        plan.noCounterpart = true;
        return plan;
    }
    // The mount state decides between files and blocks. beginTaskWithItem relies on this: to get a
    // block copy it queues an unmount of the source ahead of the clone task, and the plan is made
    // only when that task starts.
    if (plan.source->APFSReferenceContainer() || plan.source->isMounted())
        makeFileLevelPlan(plan, target);
    else
        makeBlockPlan(plan, source, target);
    return plan;
}

// Gives texts such as "mount sdb1 private ro" or "copy sdb1->sdc1 boot". Flags such as support,
// weighted and announce are not shown, so two steps can read alike and still differ.
std::string VLDescribeCloneStep(const VLCloneStep& s)
{
    std::string out;
    switch (s.kind) {
    case Kind::initializeVolume: out = "init " + nameOf(s.media); break;
    case Kind::mount:
        out = "mount " + nameOf(s.media);
        if (s.privateMount) out += " private";
        if (s.readOnly) out += " ro";
        break;
    case Kind::unmount: out = "unmount " + nameOf(s.media); break;
    case Kind::copy:
        out = "copy " + nameOf(s.media) + "->" + (s.target ? nameOf(s.target) : s.targetPath.value_or("none"));
        if (s.bootSetup) out += " boot";
        if (s.verify) out += " verify";
        break;
    case Kind::fitLayout: out = "fit " + nameOf(s.media) + "->" + nameOf(s.target); break;
    case Kind::newVolumeID: out = "newid " + nameOf(s.media); break;
    }
    return out;
}

// A group is put in brackets, as in "[mount sdb1 private ro, mount sdc1 private, copy sdb1->sdc1];
// unmount sdb1; unmount sdc1; copy sdb2->sdc2".
std::string VLDescribeClonePlan(const VLClonePlan& plan)
{
    std::string out;
    for (const auto& member : plan.members) {
        if (!out.empty()) out += "; ";
        if (const auto* step = std::get_if<VLCloneStep>(&member)) {
            out += VLDescribeCloneStep(*step);
            continue;
        }
        const auto& group = std::get<VLCloneGroup>(member);
        out += "[";
        for (std::size_t i = 0; i < group.steps.size(); ++i)
            out += (i ? ", " : "") + VLDescribeCloneStep(group.steps[i]);
        out += "]";
    }
    return out;
}
