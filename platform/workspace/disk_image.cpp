#include "platform/workspace/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "platform/dbus/bus.h"
#include "platform/foundation/queue.h"

namespace workspace {

namespace {

std::string extensionOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

std::string nameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// A UDIF image ends in a 512-byte trailer that begins with "koly".
bool hasUDIFTrailer(int fd, off_t size)
{
    if (size < 512) return false;
    char magic[4];
    return ::pread(fd, magic, sizeof magic, size - 512) == 4 && std::memcmp(magic, "koly", 4) == 0;
}

bool checkOpen(int fd, const std::string& path, std::string& why)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        why = "\"" + nameOf(path) + "\" cannot be read: " + std::strerror(errno) + ".";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "\"" + nameOf(path) + "\" is not a disk image file.";
        return false;
    }
    const std::string ext = extensionOf(path);
    const bool known = std::any_of(std::begin(kDiskImageTypes), std::end(kDiskImageTypes),
                                   [&](const char* type) { return ext == type; });
    if (!known) {
        why = "\"" + nameOf(path) + "\" is not a disk image file (.img, .iso, .raw or .dmg).";
        return false;
    }
    if (ext == "dmg" && hasUDIFTrailer(fd, st.st_size)) {
        why = "\"" + nameOf(path) +
              "\" is a compressed or segmented disk image, which this system cannot attach. Convert it to a "
              "read/write or raw image first.";
        return false;
    }
    return true;
}

int openImage(const std::string& path)
{
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

} // namespace

bool attachable_disk_image(const std::string& path, std::string& why)
{
    Fd file{openImage(path)};
    return checkOpen(file.fd, path, why);
}

void attach_disk_image(const std::string& path, std::function<void(const attach_result&)> done,
                       std::shared_ptr<ns::Queue> queue, std::shared_ptr<dbus::Connection> bus)
{
    auto finish = [&](attach_result result) {
        if (queue)
            queue->async([done, result] { done(result); });
        else
            done(result);
    };
    auto file = std::make_shared<Fd>();
    file->fd = openImage(path);
    attach_result result;
    if (!checkOpen(file->fd, path, result.why)) return finish(result);
    if (!bus) bus = dbus::Connection::shared(dbus::BusKind::system);
    if (!bus) {
        result.no_service = true;
        result.why = "The system bus cannot be reached.";
        return finish(result);
    }
    if (!dbus::nameHasOwner(*bus, kUDisksName)) {
        result.no_service = true;
        result.why = "udisks2 is not running.";
        return finish(result);
    }
    dbus::MethodCall call;
    call.destination = kUDisksName;
    call.path = kUDisksManagerPath;
    call.interface = kUDisksManagerInterface;
    call.member = "LoopSetup";
    call.arguments = {dbus::UnixFd{file->fd}, dbus::VariantDictionary{{{"read-only", true}}}};
    // The user may be asked for a password first.
    call.timeout = std::chrono::minutes(3);
    // The descriptor stays open until the answer came (the message holds a copy).
    bus->callAsync(
        std::move(call),
        [file, done](const dbus::Reply& reply) {
            attach_result r;
            if (!reply.ok()) {
                r.no_service = reply.error->name == "org.freedesktop.DBus.Error.ServiceUnknown";
                r.why = reply.error->message.empty() ? reply.error->name : reply.error->message;
            } else if (!reply.arguments.empty()) {
                r.device_object = reply.arguments[0].asString().value_or("");
                r.attached = !r.device_object.empty();
                if (!r.attached) r.why = "udisks2 gave no loop device.";
            }
            done(r);
        },
        queue);
}

} // namespace workspace
