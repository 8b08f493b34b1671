// Snapshots of sources on thinly provisioned LVM volumes.
//
// A source whose file system lies on a thin logical volume is read from a
// thin snapshot of that volume: the snapshot needs no space set aside, is
// made with lvcreate, activated, mounted read-only (nosuid, nodev, noexec)
// in a private folder made by mkdtemp inside the snapshot folder, and is
// unmounted and removed with lvremove when the object goes. Volumes that
// are not thin (a classic snapshot would need a size chosen in advance and
// is dropped by the kernel when it fills up) are copied live.
//
//     std::error_code ec;
//     auto snapshot = KT::LvmThinSnapshot::create("/srv/data/Projects", ec);
//     if (snapshot)
//         read_from(snapshot->pathFor("/srv/data/Projects"));  // .../snap.Ab12Cd/Projects
//
// The LVM tools run through /usr/bin/env with a fixed search path, never the
// caller's. Volume-group and volume names come from lvs and are checked
// against the characters LVM allows in them before they reach a command.
#pragma once

#include "clone/backup/run/backup_run.h"

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace KT {

// What the LVM snapshots use of the system; the default is the real one.
struct lvm_system {
    // Runs the tool named first in `words` with the rest as its arguments:
    // its exit status (-1 when it could not be started), its standard
    // output in `out` when given.
    std::function<int(const std::vector<std::string>& words, std::string* out)> run;
    // mount(2) of `device` (file system `type`, data `options`) read-only,
    // nosuid, nodev and noexec at `folder`: 0, or the errno.
    std::function<int(const std::string& device, const std::string& folder, const std::string& type,
                      const std::string& options)>
        mount;
    // umount2(2) of `folder`, never following a link: 0, or the errno.
    std::function<int(const std::string& folder)> unmount;
    // Where the kernel's sysfs is.
    std::string sysfs = "/sys";
    // The root-owned folder the private snapshot folders are made in.
    std::string snapshot_folder = "/run/velmora/snapshots";
    // Whether the process may make snapshots (the LVM tools need root).
    std::function<bool()> privileged;
};

// The system's own tools, sysfs and mount calls.
lvm_system real_lvm_system();
// What the snapshots use now, and a replacement for a while (tests).
lvm_system current_lvm_system();
class scoped_lvm_system {
public:
    explicit scoped_lvm_system(lvm_system replacement);
    ~scoped_lvm_system();
    scoped_lvm_system(const scoped_lvm_system&) = delete;
    scoped_lvm_system& operator=(const scoped_lvm_system&) = delete;

private:
    lvm_system saved_;
};

class LvmThinSnapshot final : public LocalSnapshot {
public:
    ~LvmThinSnapshot() override;

    // Snapshots the thin volume holding `p`. An empty result and the
    // reason on failure: ENOTSUP when `p` is not on a thin logical volume,
    // EPERM without the privilege to make one, EIO when lvcreate refuses,
    // the errno of the folder or of the mount otherwise. Nothing is left
    // behind by a failure.
    static std::unique_ptr<LvmThinSnapshot> create(const std::string& p, std::error_code& ec);
    // The mount point of the volume that holds `p` when that volume is a
    // logical volume of LVM (thin or not); empty otherwise.
    static std::string origin_mount_point(const std::string& p);

    bool remove(std::error_code& ec) override;
    std::string pathFor(const std::string& p) const override;
    std::string path() const override { return folder; }

    std::string group;        // the volume group
    std::string origin_root;  // the folder of the volume mounted at `volume` ("/" for the whole volume)
};

}  // namespace KT
