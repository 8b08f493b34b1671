// System-test support of the copy and clone tasks: small ext4 volumes on
// loop devices, mounted in a folder under /run that only root can change
// (velmorad copies between such mount points only), and rsync's list of
// what differs between two folders.
//
//   std::string why;
//   if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
//   clone_test::MountedVolumes volumes;
//   if (!volumes.make(scratch, {"from", "to"}, why)) GTEST_SKIP() << why;
//   ... copy volumes.points[0] onto volumes.points[1] ...
//   EXPECT_EQ(clone_test::rsyncDifferences(volumes.points[0], volumes.points[1]), "");
#pragma once

#include <sys/stat.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace clone_test {

struct MountedVolumes {
    std::string base;
    std::vector<std::unique_ptr<velmora_test::loop_device>> loops;
    std::vector<std::string> points;

    // One 16 MiB ext4 volume per name, its image in scratch, mounted at
    // base/name; false with the reason when the machine refuses a step.
    bool make(const std::string& scratch, const std::vector<std::string>& names, std::string& why)
    {
        char pattern[] = "/run/velmora-copy-XXXXXX";
        if (!::mkdtemp(pattern)) {
            why = "cannot make a folder under /run";
            return false;
        }
        base = pattern;
        for (const auto& name : names) {
            const std::string image = scratch + "/" + name + ".img";
            velmora_test::writeFile(image, std::string(16 << 20, '\0'));
            if (std::system(("mkfs.ext4 -q -F " + image + " >/dev/null 2>&1").c_str()) != 0) {
                why = "no mkfs.ext4";
                return false;
            }
            auto loop = velmora_test::loop_device::attach(image, why);
            if (!loop) return false;
            const std::string point = base + "/" + name;
            if (::mkdir(point.c_str(), 0755) != 0 || !loop->mount_at(point, "ext4", why)) return false;
            loops.push_back(std::move(loop));
            points.push_back(point);
        }
        return true;
    }
    ~MountedVolumes()
    {
        for (auto& loop : loops) loop->unmount();
        if (!base.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(base, ec);
        }
    }
};

// rsync's itemized list of every file that is missing, differs or is extra
// in to, leaving out folder times (no part of a copy's contents), ext4's
// lost+found and the clone tool's own store marker. `options`: more of
// rsync's, such as "-H -A -X" to compare hard links, ACLs and extended
// attributes too.
inline std::string rsyncDifferences(const std::string& from, const std::string& to, const std::string& options = "")
{
    const std::string listing = velmora_test::command_output(
        "rsync -n -a --checksum -i --delete " + (options.empty() ? std::string() : options + " ") +
        "--exclude=/lost+found --exclude=/.com.kestrunelabs.backup '" + from + "/' '" + to + "/' 2>&1");
    std::string differences;
    std::size_t at = 0;
    while (at < listing.size()) {
        const auto end = listing.find('\n', at);
        const std::string line = listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? listing.size() : end + 1;
        if (!line.empty() && line.rfind(".d..t", 0) != 0) differences += line + "\n";
    }
    return differences;
}

} // namespace clone_test
