// Test support: a root of the test's own for a process that already has a
// mount namespace of its own (run under `unshare -m`, or after
// enter_private_mount_namespace): the system's root file system seen
// through an overlay whose changes land in a tmpfs, with /proc, /dev and
// /sys bound in. A test adds files at "/" through it without writing into
// the real root; the mounts end with the namespace.
//
//     velmora_test::OverlayRoot root(folder);          // an empty folder
//     if (!root.why().empty()) { ... refused ... }
//     velmora_test::writeFile(root.path() + "/.marker", "");
//     if (!root.enter()) { ... root.why() ... }        // "/" is the overlay
//     ...
//     root.leave();                                    // the real root again
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora_test {

class OverlayRoot {
public:
    explicit OverlayRoot(const std::string& folder) : layers_(folder + "/layers"), root_(folder + "/root")
    {
        // The overlay's options are a comma-separated list.
        if (folder.find_first_of(",:\\") != std::string::npos) {
            why_ = "the folder's path has a character the overlay's options cannot hold: " + folder;
            return;
        }
        std::error_code ec;
        std::filesystem::create_directories(layers_, ec);
        std::filesystem::create_directories(root_, ec);
        if (ec) {
            why_ = "cannot make " + root_ + ": " + ec.message();
            return;
        }
        // A tmpfs for the changes: the folder itself may lie on a file
        // system an overlay cannot write to (an overlay, as in a container).
        if (::mount("tmpfs", layers_.c_str(), "tmpfs", 0, "mode=0700") != 0) {
            why_ = std::string("no tmpfs: ") + std::strerror(errno);
            return;
        }
        layersMounted_ = true;
        std::filesystem::create_directories(layers_ + "/upper", ec);
        std::filesystem::create_directories(layers_ + "/work", ec);
        const std::string options = "lowerdir=/,upperdir=" + layers_ + "/upper,workdir=" + layers_ + "/work";
        if (::mount("overlay", root_.c_str(), "overlay", 0, options.c_str()) != 0) {
            why_ = std::string("no overlay of the root: ") + std::strerror(errno);
            return;
        }
        rootMounted_ = true;
        for (const char* system : {"/proc", "/dev", "/sys"}) {
            const std::string target = root_ + system;
            if (::mount(system, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                why_ = std::string("cannot bind ") + system + ": " + std::strerror(errno);
                return;
            }
        }
    }
    ~OverlayRoot()
    {
        leave();
        if (rootMounted_) ::umount2(root_.c_str(), MNT_DETACH);
        if (layersMounted_) ::umount2(layers_.c_str(), MNT_DETACH);
    }
    OverlayRoot(const OverlayRoot&) = delete;
    OverlayRoot& operator=(const OverlayRoot&) = delete;

    // Empty when the root is ready.
    const std::string& why() const { return why_; }
    // The new root as the real one sees it.
    const std::string& path() const { return root_; }

    // Makes the overlay the process's "/" (and its working folder).
    bool enter()
    {
        if (!why_.empty() || realRoot_ >= 0) return why_.empty();
        realRoot_ = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        workingFolder_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (realRoot_ < 0 || workingFolder_ < 0 || ::chdir(root_.c_str()) != 0 || ::chroot(".") != 0 ||
            ::chdir("/") != 0) {
            why_ = std::string("cannot enter the root: ") + std::strerror(errno);
            leave();
            return false;
        }
        return true;
    }
    // Back to the real root and the working folder of before.
    void leave()
    {
        if (realRoot_ >= 0 && ::fchdir(realRoot_) == 0) (void)::chroot(".");
        if (realRoot_ >= 0) ::close(realRoot_);
        if (workingFolder_ >= 0) {
            (void)::fchdir(workingFolder_);
            ::close(workingFolder_);
        }
        realRoot_ = workingFolder_ = -1;
    }

private:
    std::string layers_;
    std::string root_;
    std::string why_;
    bool layersMounted_ = false;
    bool rootMounted_ = false;
    int realRoot_ = -1;
    int workingFolder_ = -1;
};

} // namespace velmora_test
