// The command server's volume requests that read or change a volume in
// place and answer at once: the HFS+ header dictionaries, a new volume
// identifier, the journal switch and the rename. Every write goes through
// the drive tools' exclusive open, so a mounted or held volume is refused
// rather than changed under its file system; the Linux label tools run
// only while that claim keeps the device to them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "daemon/app/helper_app.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/server/command_server.h"
#include "daemon/server/tool_records.h"
#include "drivetools/common/device_access.h"
#include "hfsvolume/hfs_edit.h"
#include "hfsvolume/volume_info.h"
#include "platform/iokit/content.h"
#include "systools/newfs_hfs/hfs_format.h"

namespace {

ns::Dict failed(const std::string& info)
{
    return ns::Dict{{"error", "failed"}, {"info", info}};
}

// The device of a request opened for writing with the exclusive claim, and
// the HFS+ volume on it when there is one.
struct claimed_volume {
    int fd = -1;
    int error = 0;
    hfs_volume_ptr volume;

    explicit claimed_volume(const std::string& device)
    {
        fd = device_access::open_for_writing(device, O_RDWR);
        if (fd < 0) {
            error = errno;
            return;
        }
        hfs_volume* v = nullptr;
        if (hfs_volume_open(fd, &v, nullptr) == 0) volume.reset(v);
    }
    ~claimed_volume()
    {
        volume.reset();
        if (fd >= 0) ::close(fd);
    }
    claimed_volume(const claimed_volume&) = delete;
    claimed_volume& operator=(const claimed_volume&) = delete;

    // The answer for a device that could not be opened or holds no HFS+.
    ns::Dict refusal() const
    {
        if (fd < 0 && error == EBUSY) return failed(VLLocalizedString("The volume is in use."));
        return failed(VLLocalizedString("Could not open volume."));
    }
};

std::string changeFailureText(int rc)
{
    switch (rc) {
    case EBUSY: return VLLocalizedString("The volume's journal holds changes that were not written yet.");
    case ENOSPC: return VLLocalizedString("There is not enough free space on the volume.");
    default: return VLLocalizedString("Could not update volume.");
    }
}

// Runs a Linux label tool on the device under the exclusive claim; its
// output, or none when the claim was refused or the tool failed (ended with
// a status above `worst_success`).
bool runLabelTool(const std::string& device, const std::vector<std::string>& command,
                  device_access::tool_claim claim, std::string* output, int worst_success = 0)
{
    KT::launch_options launch;
    launch.environment = KT::minimal_environment();
    int status = -1;
    const bool ran = device_access::run_claimed(device, claim, [&] {
        status = KT::launch_and_read(
            command.front(), std::vector<std::string>(command.begin() + 1, command.end()),
            [&](const char* data, long length) {
                if (data) output->append(data, static_cast<std::size_t>(length));
                return true;
            },
            launch);
    });
    return ran && status >= 0 && status <= worst_success;
}

} // namespace

ns::Dict VLHFSInfoSummary(const ns::Dict& info)
{
    const std::uint64_t blockSize = info.uint64("blockSize").value_or(0);
    const std::uint64_t sectors = blockSize * info.uint64("totalBlocks").value_or(0) / 512;
    const std::uint64_t embed = info.uint64(kHFSInfoEmbedExtentOffset).value_or(0);
    std::uint64_t freeBlocks = info.uint64("freeBlocks").value_or(0);
    const std::uint64_t zoneCount = info.uint64(kHFSInfoMetadataZoneBlockCount).value_or(0);
    if (zoneCount > 0) {
        // The free space outside the metadata zone. A zone with more free
        // blocks than the volume (a damaged header) counts as no free space.
        const std::uint64_t zoneUsed = info.uint64(kHFSInfoMetadataZoneUsedBlocks).value_or(0);
        freeBlocks = freeBlocks + zoneUsed > zoneCount ? freeBlocks + zoneUsed - zoneCount : 0;
    }
    return ns::Dict{{"error", ""},
                    {"block_size", blockSize},
                    {"totalBlocks", sectors},
                    {"embedded_start", embed / 512},
                    {"embedded_total_blocks", embed != 0 ? sectors : 0},
                    {"free_blocks", blockSize * freeBlocks / 512},
                    {"lastused", info.uint64(kHFSInfoLastUsedBlock).value_or(0)}};
}

ns::Dict Controller::getHFSInfo(const ns::Dict& request)
{
    const auto device = VLKnownDevicePath(request.get("dev"));
    if (!device) return {};
    return VLHFSVolumeUsageInfo(*device).value_or(ns::Dict{});
}

ns::Dict Controller::getHFSInfoSummary(const ns::Dict& request)
{
    const auto device = VLKnownDevicePath(request.get("dev"));
    const auto info = device ? VLHFSVolumeUsageInfo(*device) : std::nullopt;
    if (!info) return failed(VLLocalizedString("The volume format is not supported."));
    return VLHFSInfoSummary(*info);
}

ns::Dict Controller::initUUID(const ns::Dict& request)
{
    const auto device = VLKnownDevicePath(request.get("dev"));
    if (!device) return failed(VLLocalizedString("Could not open volume."));
    {
        claimed_volume claimed(*device);
        if (claimed.fd < 0) return claimed.refusal();
        if (claimed.volume) {
            if (hfs_volume_generate_id(claimed.volume.get()) != 0)
                return failed(VLLocalizedString("Could not update volume."));
            return {};
        }
    }
    // An ext2, ext3 or ext4 copy gets its new UUID from the file system's own
    // tool, so that the copy and its source are never taken for one another
    // (mounts and links by UUID).
    const std::string type = iokit::make_blkid_probe()(request.get("dev").stringValue()).string("TYPE").value_or("");
    if (type != "ext2" && type != "ext3" && type != "ext4") return failed(VLLocalizedString("Could not open volume."));
    // tune2fs changes the UUID of a volume with checksummed metadata only
    // when it was checked after it was last mounted: e2fsck checks it first
    // (preen mode: it repairs only what needs no one's decision). Status 1
    // says it corrected such things and the volume is clean now; from 2 up
    // the volume keeps its UUID.
    std::string output;
    // (e2fsck claims the device itself).
    if (!runLabelTool(*device, {"/usr/sbin/e2fsck", "-f", "-p", *device}, device_access::tool_claim::its_own,
                      &output, 1) ||
        !runLabelTool(*device, {"/usr/sbin/tune2fs", "-U", "random", *device}, device_access::tool_claim::held_for_it,
                      &output))
        return failed(VLLocalizedString("Could not update volume."));
    device_access::flush_device(*device);
    return {};
}

ns::Dict Controller::setJournal(const ns::Dict& request)
{
    const auto device = VLKnownDevicePath(request.get("dev"));
    if (!device) return failed(VLLocalizedString("Could not open volume."));
    const bool on = request.get("type").stringValue() != "disable";
    claimed_volume claimed(*device);
    if (!claimed.volume) return claimed.refusal();
    if (const int rc = hfs_volume_set_journaled(claimed.volume.get(), on)) return failed(changeFailureText(rc));
    return ns::Dict{{"error", ""}};
}

ns::Dict Controller::renameVolume(const ns::Dict& request)
{
    const auto device = VLKnownDevicePath(request.get("dev"));
    if (!device) return failed(VLLocalizedString("Could not open volume."));
    const std::string name = request.get("name").stringValue();
    {
        claimed_volume claimed(*device);
        if (claimed.fd < 0) return claimed.refusal();
        if (claimed.volume) {
            const auto units = newfs_hfs::hfs_unicode_name(name);
            if (!units || units->empty()) return failed(VLLocalizedString("The name is not valid for this volume."));
            if (const int rc = hfs_volume_rename(claimed.volume.get(), *units)) return failed(changeFailureText(rc));
            return ns::Dict{{"error", ""}};
        }
    }
    // FAT and exFAT labels are written by the file systems' own tools, with
    // the name in a place where it cannot be read as an option: after the
    // end of fatlabel's options, inside tune.exfat's option argument.
    const std::string type = iokit::make_blkid_probe()(request.get("dev").stringValue()).string("TYPE").value_or("");
    std::vector<std::string> command;
    auto claim = device_access::tool_claim::held_for_it;
    if (type == "vfat") {
        command = {"/usr/sbin/fatlabel", "--", *device, vl_fat_volume_name(name)};
    } else if (type == "exfat") {
        command = {"/usr/sbin/tune.exfat", "--set-label=" + vl_exfat_volume_name(name), *device};
        claim = device_access::tool_claim::its_own;  // tune.exfat claims the device itself
    } else {
        return failed(VLLocalizedString("The volume format is not supported."));
    }
    std::string output;
    if (!runLabelTool(*device, command, claim, &output)) {
        return failed(output.empty() ? VLLocalizedString("Could not update volume.") : output);
    }
    device_access::flush_device(*device);
    return ns::Dict{{"error", ""}};
}

std::int32_t Controller::startResizeVolume(const ns::Dict& request)
{
    const auto device = VLKnownDevicePath(request.get("dev"));
    if (!device) return -1;
    std::vector<std::string> args{"-B", VLSuiteToolBundlePath()};
    if (request.contains("size")) {
        // A size is a whole number of bytes; anything else is no request.
        const auto size = request.get("size").int64();
        if (!size || *size <= 0) return -1;
        args.insert(args.end(), {"-r", std::to_string(*size)});
    } else {
        args.push_back("-g");
    }
    args.push_back(*device);
    auto command = Command::commandWithPath(VLToolsFolder() + "/vlfs");
    adoptCommand(command, request);
    std::weak_ptr<Controller> weak = weak_from_this();
    command->setOutputHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleResizeVolumeOutput(c);
    });
    command->setExitHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleResizeVolumeEnd(c);
    });
    // A partition table just changed may keep the device busy a moment.
    if (const int fd = pt_waitopen_for_writing(device->c_str()); fd >= 0) ::close(fd);
    if (!command->launchWithArgs(args)) return -1;
    return command->serial();
}

// vlfs ends with status 0 only once the volume has its new size: any other
// end is a failure, whether or not the tool said why (it refuses a parent
// that is not velmorad without a word).
void Controller::handleResizeVolumeEnd(const CommandRef& command)
{
    const int status = command->exitStatus();
    if (status != 0 && command->results().get("error").stringValue().empty()) {
        command->results().set("error", "failed");
        if (status > 0) command->results().set("errCode", status);
        command->results().set("info", VLLocalizedString("The file system could not be resized."));
    }
    handleCommandEnd(command);
}

void Controller::handleResizeVolumeOutput(const CommandRef& command)
{
    if (command->terminating()) return;
    while (auto line = command->get_line()) {
        if (command->do_abort.load()) {
            command->terminate();
            command->do_abort = false;
            return;
        }
        if (line->rfind("ERROR,", 0) == 0) {
            command->results().set("error", "failed");
            command->results().set("info", *line);
            return;
        }
    }
}
