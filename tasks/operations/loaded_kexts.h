// KTCountLoadedKexts: how many of the given kernel modules are loaded.
//
//   unsigned count = 0;
//   KTCountLoadedKexts({"talpa_core"}, &count, KTCountLoadedKextsExact);
//
// Exact (mode bit 0): the number of loaded modules whose name is one of the
// texts (as the kernel compares module names: "-" and "_" alike). Otherwise:
// the number of pairs of a loaded module and a text that its name contains,
// compared without regard to case. The count is 0 first, and stays 0 when
// the module list cannot be read. The list is /proc/modules below root ("":
// the running system).
#pragma once

#include <string>
#include <vector>

inline constexpr unsigned KTCountLoadedKextsExact = 1;

void KTCountLoadedKexts(const std::vector<std::string>& texts, unsigned* count, unsigned mode,
                        const std::string& root = {});
