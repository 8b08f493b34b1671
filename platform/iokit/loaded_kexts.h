// The kernel's loaded modules: the Linux counterpart of the loaded-kernel-
// extension list, read from /proc/modules below an injectable root.
//
//   if (auto modules = iokit::loadedKernelModules())
//       for (const auto& name : *modules) ...   // "ext4", "snd_hda_intel", ...
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace iokit {

// The names of the loaded modules, in the kernel's order; nullopt when the
// list cannot be read (no /proc, a kernel without modules). root ("" for
// the running system) is put before "/proc/modules".
std::optional<std::vector<std::string>> loadedKernelModules(const std::string& root = {});

// A module name as the kernel keeps it: "-" is "_" ("snd-hda-intel" and
// "snd_hda_intel" name one module).
std::string canonicalModuleName(std::string name);

} // namespace iokit
