// Whether a Debian package owns a path: the one test of how the installed
// suite is changed. A bundle that a package owns is updated, repaired and
// removed only through the package manager (PackageKit, apt); a bundle that
// installed itself is updated from the maker's signed feed and removed by
// vurid.
//
//   if (auto package = KTPackageOwningPath(bundle->bundlePath()))
//       KTRemovePackage(*package);          // "velmora"
//   else
//       runTrustedUninstall();
//
// The answer is dpkg's own: `dpkg-query -S` run with an argument vector on
// the path, its wildcard characters escaped so that the path matches only
// itself, and only an output line that names exactly that path counts.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The first package that dpkg's database lists as holding path (an
// absolute path), or nullopt when none does, the path is not absolute, or
// dpkg-query is missing or fails. adminDir names another database than the
// system's (dpkg-query --admindir; tests).
std::optional<std::string> KTPackageOwningPath(const std::string& path, const std::string& adminDir = {});

// The owners that `dpkg-query -S` output names for exactly path, in its
// order: lines of "package[, package…]: path". Diversion lines ("diversion
// by … from: path", "local diversion to: path") and other paths' lines name
// no owner.
std::vector<std::string> KTPackagesInSearchOutput(const std::string& output, const std::string& path);
