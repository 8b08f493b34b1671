// Test support: a media controller over a made-up machine (testing/fake_sysfs.h)
// with a mount table of the test's own. The machine holds drives of several
// kinds; the test picks which, mounts volumes by writing the table, and
// waits until the controller's table shows what it made.
//
//     media_test::FakeMachine machine("order");
//     machine.virtioDisk("vda", "254:0", {{"vda1", "254:1"}});
//     machine.mount("vda1", "254:1", "/");
//     ASSERT_TRUE(machine.start());
//     auto disks = machine.wholeDisks();
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/media_controller.h"
#include "testing/fake_sysfs.h"
#include "testing/files.h"
#include "testing/pipe.h"
#include "testing/scratch_dir.h"

namespace media_test {

// A request service that knows every disk and grants every request at
// once without doing anything: tests derive from it and override the
// requests they watch. An unlock is refused.
class GrantingRequests : public diskarb::request_client {
public:
    bool knows(const std::string&) const override { return true; }
    void mount(const std::string&, const std::optional<std::string>&, const std::vector<std::string>&,
               diskarb::request_done done) override { done({}); }
    void unmount(const std::string&, std::uint32_t, diskarb::request_done done) override { done({}); }
    void eject(const std::string&, diskarb::request_done done) override { done({}); }
    void rename(const std::string&, const std::string&, diskarb::request_done done) override { done({}); }
    void claim(const std::string&, diskarb::request_done done) override { done({}); }
    void unclaim(const std::string&) override {}
    void unlock(const std::string&, diskarb::secret, unlock_done done) override { done({1, "no"}, ""); }
    void lock(const std::string&, diskarb::request_done done) override { done({}); }
};

class FakeMachine {
public:
    using Partitions = std::vector<std::pair<std::string, std::string>>;  // name, major:minor

    explicit FakeMachine(const std::string& name) : dir_(name), sys_(dir_ / "sys")
    {
        velmora_test::writeFile(dir_ / "cmdline", "BOOT_IMAGE=/vmlinuz ro\n");
        writeMounts();
        writeSwaps();
    }
    ~FakeMachine()
    {
        controller_.reset();
        if (!other_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(other_, ec);
        }
        if (pair_[0] >= 0) {
            ::close(pair_[0]);
            ::close(pair_[1]);
        }
    }
    FakeMachine(const FakeMachine&) = delete;
    FakeMachine& operator=(const FakeMachine&) = delete;

    velmora_test::fake_sysfs& sys() { return sys_; }
    std::string folder() const { return dir_.path(); }
    // A folder on another file system than the running system's (shared
    // memory), made on first use and removed with the machine: volumes
    // mounted below folder() lie on "/" and count as the root volume's.
    // Empty when there is no such file system.
    std::string otherFileSystemFolder()
    {
        if (!other_.empty())
            return other_;
        std::string pattern = "/dev/shm/velmora-volumes-XXXXXX";
        struct stat here {}, root {};
        if (!::mkdtemp(pattern.data()))
            return {};
        if (::stat(pattern.c_str(), &here) != 0 || ::stat("/", &root) != 0 || here.st_dev == root.st_dev) {
            std::error_code ec;
            std::filesystem::remove_all(pattern, ec);
            return {};
        }
        other_ = pattern;
        return other_;
    }

    // Drives of each attachment the registry tells apart, each with ext4
    // partitions of 100 MiB.
    void virtioDisk(const std::string& name, const std::string& dev, const Partitions& parts = {})
    {
        sys_.disk(name, dev, kSectors, "pci0000:00/0000:00:04.0/virtio" + std::to_string(++count_));
        partitions(name, parts);
    }
    // `sectors` 512-byte units (by default about 1 GB).
    void sataDisk(const std::string& name, const std::string& dev, const Partitions& parts = {},
                  std::uint64_t sectors = kSectors)
    {
        const std::string n = std::to_string(++count_);
        sys_.disk(name, dev, sectors,
                  "pci0000:00/0000:00:1f.2/ata" + n + "/host" + n + "/target" + n + ":0:0/" + n + ":0:0:0")
            .device_file("model", "Disk " + name);
        partitions(name, parts);
    }
    void usbDisk(const std::string& name, const std::string& dev, const Partitions& parts = {},
                 std::uint64_t sectors = kSectors)
    {
        const std::string n = std::to_string(++count_);
        const std::string port = "pci0000:00/0000:00:14.0/usb1/1-" + n;
        sys_.file("devices/" + port + "/idVendor", "0781");
        sys_.file("devices/" + port + "/idProduct", "5581");
        sys_.disk(name, dev, sectors, port + "/1-" + n + ":1.0/host" + n + "/target" + n + ":0:0/" + n + ":0:0:0")
            .device_file("model", "Stick " + name);
        partitions(name, parts);
    }
    // An SD card in the machine's built-in reader (on a USB port the
    // firmware calls fixed): an internal drive on the Secure Digital bus.
    void cardReaderDisk(const std::string& name, const std::string& dev, const Partitions& parts = {},
                        std::uint64_t sectors = kSectors)
    {
        const std::string n = std::to_string(++count_);
        const std::string port = "pci0000:00/0000:00:14.0/usb1/1-" + n;
        sys_.file("devices/" + port + "/idVendor", "0bda");
        sys_.file("devices/" + port + "/removable", "fixed");
        sys_.disk(name, dev, sectors, port + "/1-" + n + ":1.0/rtsx_usb_sdmmc." + n + "/mmc_host/mmc" + n + "/card")
            .device_file("type", "SD");
        partitions(name, parts);
    }
    void nvmeDisk(const std::string& name, const std::string& dev, const Partitions& parts = {})
    {
        sys_.disk(name, dev, kSectors, "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme" + std::to_string(++count_),
                  false);
        partitions(name, parts);
    }
    // A loop device over backing (by default a file that does not exist).
    void loopDisk(const std::string& name, const std::string& dev, const Partitions& parts = {},
                  const std::string& backing = {})
    {
        sys_.disk(name, dev, kSectors)
            .block_file("loop/backing_file", backing.empty() ? "/var/tmp/" + name + ".img" : backing);
        partitions(name, parts);
    }

    // Adds a line to the mount table (a volume of the device at where, ext4
    // unless fsType names another, read-only when asked) and, once started,
    // tells the controller that the table changed.
    void mount(const std::string& name, const std::string& dev, const std::string& where,
               const std::string& fsType = "ext4", bool readOnly = false)
    {
        const std::string how = readOnly ? "ro" : "rw";
        mounts_.push_back(std::to_string(40 + mounts_.size()) + " 1 " + dev + " / " + where + " " + how +
                          ",relatime - " + fsType + " /dev/" + name + " " + how);
        writeMounts();
    }
    // The same once started, telling the controller again until the
    // volume reads mounted (a change told while the controller was busy
    // with an earlier scan can be folded into it); false after 10 s.
    bool mountAndWait(const std::string& name, const std::string& dev, const std::string& where)
    {
        mount(name, dev, where);
        int round = 0;
        return waitFor([&] {
            if (++round % 40 == 0)
                (void)!::write(mountChanges_.write, "x", 1);
            auto m = media(name);
            return m && m->isMounted();
        });
    }
    // Where the controller's mount, unmount and claim requests go (before
    // start); none: the controller has no request service.
    void setRequests(std::shared_ptr<diskarb::request_client> requests) { requests_ = std::move(requests); }
    // Adds a line to the list of swap areas in use: a device ("/dev/sda3")
    // or a file.
    void swapOn(const std::string& source, bool file = false)
    {
        swaps_.push_back(source + (file ? "\tfile\t1024\t0\t-2" : "\tpartition\t1024\t0\t-2"));
        writeSwaps();
    }
    void unmountAll()
    {
        mounts_.clear();
        writeMounts();
    }

    // Starts the controller; true once every device made so far is in its
    // table.
    bool start()
    {
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair_) != 0)
            return false;
        KTMediaControllerOptions options;
        options.sysfsRoot = sys_.root();
        options.mountinfo = dir_ / "mountinfo";
        options.cmdline = dir_ / "cmdline";
        options.swaps = dir_ / "swaps";
        options.probe = sys_.probe();
        options.ueventFd = pair_[1];
        options.mountChangeFd = mountChanges_.read;
        options.hooks.probe = [](const KTMediaRef&) {};
        options.requests = requests_;
        std::error_code ec;
        controller_ = KTMediaController::create(options, ec);
        if (!controller_)
            return false;
        return waitFor([&] {
            return std::all_of(names_.begin(), names_.end(),
                               [&](const std::string& n) { return controller_->mediaWithBSDName(n) != nullptr; });
        });
    }

    const std::shared_ptr<KTMediaController>& controller() const { return controller_; }
    KTMediaRef media(const std::string& name) const { return controller_->mediaWithBSDName(name); }
    // The whole disks the controller knows, in no particular order.
    KTMediaList wholeDisks() const
    {
        KTMediaList out;
        for (const auto& m : controller_->media())
            if (m->isWholeDisk())
                out.push_back(m);
        return out;
    }

    // Waits up to 10 s of real time for `done` (the controller works on
    // threads of its own).
    static bool waitFor(const std::function<bool()>& done)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    static constexpr std::uint64_t kSectors = 2000000;
    void partitions(const std::string& disk, const Partitions& parts)
    {
        names_.push_back(disk);
        sys_.tags(disk, {{"PTTYPE", "gpt"}});
        unsigned number = 0;
        for (const auto& [name, dev] : parts) {
            ++number;
            sys_.partition(disk, name, dev, number, 2048 + (number - 1) * 204800, 204800);
            sys_.tags(name, {{"PART_ENTRY_SCHEME", "gpt"},
                             {"PART_ENTRY_TYPE", "0fc63daf-8483-4772-8e79-3d69d8477de4"},
                             {"TYPE", "ext4"},
                             {"VERSION", "1.0"},
                             {"USAGE", "filesystem"},
                             {"UUID", "3e6be9de-8139-11d1-9106-a43f08d8" + std::to_string(1000 + names_.size()) +
                                          std::to_string(number)},
                             {"LABEL", name}});
            names_.push_back(name);
        }
    }
    void writeSwaps()
    {
        std::string text = "Filename\tType\tSize\tUsed\tPriority\n";
        for (const auto& l : swaps_)
            text += l + "\n";
        velmora_test::writeFile(dir_ / "swaps", text);
    }
    void writeMounts()
    {
        std::string text;
        for (const auto& l : mounts_)
            text += l + "\n";
        velmora_test::writeFile(dir_ / "mountinfo", text);
        if (controller_)
            (void)!::write(mountChanges_.write, "x", 1);
    }

    velmora_test::ScratchDir dir_;
    velmora_test::fake_sysfs sys_;
    velmora_test::Pipe mountChanges_;
    int pair_[2] = {-1, -1};
    int count_ = 0;
    std::vector<std::string> names_;
    std::vector<std::string> mounts_;
    std::shared_ptr<diskarb::request_client> requests_;
    std::vector<std::string> swaps_;
    std::string other_;
    std::shared_ptr<KTMediaController> controller_;
};

}  // namespace media_test
