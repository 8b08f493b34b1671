// The agent's stricter media tests of four tools, installed over the
// registry's (tasks/tool_registry.h) at the agent's start:
//
//   Defragment        not a disk image, HFS+, not solid-state, file system not private
//   Repair            HFS family, exFAT or APFS volume (not an APFS container)
//   Physical Check    a whole, writable, physical disk that is no disk image,
//                     no restricted device and no Drobo
//   Consistency Check HFS family; exFAT or an APFS volume when it can be
//                     unmounted (nothing here checks a mounted APFS volume
//                     in place); nothing else (an APFS container neither)
#pragma once

class KTMedia;

namespace vigilor {

bool VLAgentDefragmentTest(KTMedia& media);
bool VLAgentRepairTest(KTMedia& media);
bool VLAgentPhysicalCheckTest(KTMedia& media);
bool VLAgentConsistencyCheckTest(KTMedia& media);

// Installs the four into the registry.
void VLInstallAgentToolRules();

} // namespace vigilor
