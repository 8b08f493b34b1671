/*
 * Decides which media four tools accept in the agent. Each test is a pure question to the media,
 * and the installer hands them to the tool registry, keyed by tool identifier, so it must run
 * before the registry's answers are relied on.
 */
#include "agent/agent_tool_rules.h"

#include "media/media.h"
#include "tasks/tool_registry.h"

namespace vigilor {

namespace {

constexpr char kDefragment[] = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
constexpr char kRepair[] = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";
constexpr char kPhysicalCheck[] = "09CF171A-391F-4DDD-BAA5-1E35737A3D1E";
constexpr char kConsistencyCheck[] = "60501E6C-7FDF-4389-9C66-7A0D6E92D07D";

// A range check that relies on the enum's order: the HFS types must stay contiguous, from
// kKTMediaFSTypeHFS to kKTMediaFSTypeHFSPlusCSJ.
bool hfsFamily(KTMediaFSType type) { return type >= kKTMediaFSTypeHFS && type <= kKTMediaFSTypeHFSPlusCSJ; }

} // namespace

bool VLAgentDefragmentTest(KTMedia& m)
{
    return !m.isDiskImage() && m.isHFSPlus() && !m.isSolidState() && !m.isFilesystemPrivate();
}

bool VLAgentRepairTest(KTMedia& m)
{
    const KTMediaFSType type = m.fsType();
    return hfsFamily(type) || type == kKTMediaFSTypeExFAT || type == kKTMediaFSTypeAPFS;
}

bool VLAgentPhysicalCheckTest(KTMedia& m)
{
    // A loop device the test build presents as a physical drive counts as one.
    const bool diskImage = m.isDiskImage() && !VLToolRegistry::isMediaOnDrivePresentedAsPhysical(m);
    return !m.restrictedDevice() && m.isWritable() && m.isWholeDisk() && !m.logicalDevice() && !diskImage &&
           !m.isDrobo();
}

bool VLAgentConsistencyCheckTest(KTMedia& m)
{
    const KTMediaFSType type = m.fsType();
    if (hfsFamily(type)) return true;
    // Unlike the HFS family, accepted above whatever its mount state, these two also need
    // canUnmount(), so one type can give different answers over time.
    if (type == kKTMediaFSTypeExFAT || type == kKTMediaFSTypeAPFS) return m.canUnmount();
    return false;
}

void VLInstallAgentToolRules()
{
    VLToolRegistry::installMediaTests({{kDefragment, VLAgentDefragmentTest},
                                       {kRepair, VLAgentRepairTest},
                                       {kPhysicalCheck, VLAgentPhysicalCheckTest},
                                       {kConsistencyCheck, VLAgentConsistencyCheckTest}});
}

} // namespace vigilor
