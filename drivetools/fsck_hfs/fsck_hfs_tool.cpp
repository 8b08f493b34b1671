#include "drivetools/fsck_hfs/fsck_hfs_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "drivetools/common/device_access.h"
#include "hfsvolume/hfs_check.h"
#include "systools/fsck_wrappers/fsck_wrapper.h"

namespace {

constexpr int kFailed = 8;

enum class action { verify, repair, rebuild };

struct options {
    action what = action::verify;
    bool plist = false;
    std::string device;
};

bool parse(int argc, char** argv, options& o)
{
    int c;
    ::opterr = 0;
    while ((c = ::getopt(argc, argv, "dfnlqyxr")) != -1) {
        switch (c) {
        case 'y': o.what = action::repair; break;
        case 'r': o.what = action::rebuild; break;
        case 'n':
        case 'l': o.what = action::verify; break;
        case 'x': o.plist = true; break;
        case 'd':
        case 'f':
        case 'q': break;
        default: return false;
        }
    }
    if (::optind + 1 != argc || argv[::optind][0] == '\0') return false;
    o.device = argv[::optind];
    return true;
}

void report(fsck_messages& out, const hfs_check_result& result)
{
    for (const auto& problem : result.problems) out.send("ERROR", problem);
}

} // namespace

int fsck_hfs_main(int argc, char** argv)
{
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [-n | -y | -l | -r] [-d] [-f] [-x] device\n", argc > 0 ? argv[0] : "fsck_hfs");
        return kFailed;
    }
    fsck_messages out(o.plist);
    const std::vector<std::string> device{o.device};
    out.send("VERIFY", "Checking file system on %1$@.", device);
    const bool repair = o.what != action::verify;
    const int fd = repair ? device_access::open_for_writing(o.device, O_RDWR) : hfs_open_device(o.device.c_str(), O_RDONLY);
    if (fd < 0) {
        out.send("FAIL", errno == EBUSY ? "The volume %1$@ is in use and cannot be repaired."
                                        : "The volume %1$@ could not be opened.",
                 device);
        return kFailed;
    }
    hfs_volume* opened = nullptr;
    if (hfs_volume_open(fd, &opened, nullptr) != 0 || opened == nullptr) {
        ::close(fd);
        out.send("FAIL", "The volume %1$@ is not an HFS+ volume.", device);
        return kFailed;
    }
    hfs_volume_ptr volume(opened);
    out.send("INFORMATION", "Checking the catalog, the extents and the allocation bitmap.", {}, 1);
    hfs_check_result found;
    int rc = hfs_volume_verify(volume.get(), &found);
    if (rc == 0) report(out, found);
    if (rc == 0 && o.what == action::rebuild) {
        out.send("REPAIR", "Rebuilding the catalog B-tree.");
        hfs_check_result after;
        rc = hfs_volume_rebuild_catalog(volume.get(), &after);
        if (rc != 0 && !after.problems.empty()) {
            out.send("INFORMATION", "Problems left after the rebuild:", {}, 1);
            report(out, after);
        }
        found = after;
    } else if (rc == 0 && repair && !found.problems.empty()) {
        out.send("REPAIR", "Repairing file system.");
        hfs_check_result after;
        rc = hfs_volume_repair(volume.get(), &after);
        if (rc == 0) {
            found = after;
        } else if (!after.problems.empty()) {
            out.send("INFORMATION", "Problems left after the repair:", {}, 1);
            report(out, after);
        }
    }
    volume.reset();
    ::close(fd);
    if (rc != 0 || !found.problems.empty()) {
        out.send("FAIL",
                 repair ? "The volume %1$@ could not be repaired." : "The volume %1$@ was found corrupt and needs to be repaired.",
                 device);
        return kFailed;
    }
    out.send("SUCCESS", repair ? "The volume %1$@ was repaired successfully." : "The volume %1$@ appears to be OK.",
             device);
    return 0;
}
