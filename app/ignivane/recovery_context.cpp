#include "app/ignivane/recovery_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>

#include "appframework/application.h"
#include "media/KTMedia.h"
#include "media/KTMediaController.h"
#include "media/media_notifications.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/plist.h"

namespace {

// A context is a few keys; anything larger is not one of ours.
constexpr std::size_t kMaxContextBytes = 64 * 1024;

using Fd = ns::FileDescriptor;

void say(std::string* why, const std::string& text)
{
    if (why) *why = text;
}

// A folder only root may change: root's, and writable by neither its group
// nor others.
bool rootsAlone(int fd, const std::string& name, std::string* why)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        say(why, name + ": " + std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        say(why, name + " is not a folder of root's that only root may write");
        return false;
    }
    return true;
}

// The context folder under root, opened without following a link, every
// folder on the way checked; created (0755) where missing when create.
Fd openContextFolder(const std::string& root, bool create, std::string* why)
{
    Fd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (at.get() < 0) {
        say(why, root + ": " + std::strerror(errno));
        return {};
    }
    if (!rootsAlone(at.get(), root, why)) return {};
    std::string walked = root;
    std::istringstream parts(VLRecoveryContextFolder);
    for (std::string part; std::getline(parts, part, '/');) {
        walked += "/" + part;
        if (create && ::mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            say(why, walked + ": " + std::strerror(errno));
            return {};
        }
        Fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            say(why, walked + ": " + std::strerror(errno));
            return {};
        }
        if (!rootsAlone(next.get(), walked, why)) return {};
        at = std::move(next);
    }
    return at;
}

std::string temporaryName()
{
    std::random_device random;
    std::ostringstream name;
    name << "." << VLRecoveryContextFileName << "." << std::hex << random() << random();
    return name.str();
}

} // namespace

bool VLWriteRecoveryContext(const std::string& volumeRoot, const ns::Dict& selection, std::string* why)
{
    const Fd folder = openContextFolder(volumeRoot, true, why);
    if (folder.get() < 0) return false;
    ns::Error error;
    const auto bytes = ns::dataFromPropertyList(ns::Value(selection), ns::PropertyListFormat::XML, &error);
    if (!bytes) {
        say(why, "the selection is no property list");
        return false;
    }
    // Written beside the file and renamed over it: a reader sees the old
    // context or the new one, never a part.
    const std::string temp = temporaryName();
    Fd file(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) {
        say(why, std::string("temporary file: ") + std::strerror(errno));
        return false;
    }
    const std::string_view data = bytes->view();
    std::size_t done = 0;
    bool ok = ::fchmod(file.get(), 0644) == 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(file.get()) == 0 && ::renameat(folder.get(), temp.c_str(), folder.get(), VLRecoveryContextFileName) == 0;
    if (!ok) {
        say(why, std::string("writing the context: ") + std::strerror(errno));
        ::unlinkat(folder.get(), temp.c_str(), 0);
        return false;
    }
    ::fsync(folder.get());
    return true;
}

std::optional<ns::Dict> VLTakeRecoveryContext(const std::string& systemRoot)
{
    const Fd folder = openContextFolder(systemRoot, false, nullptr);
    if (folder.get() < 0) return std::nullopt;
    Fd file(::openat(folder.get(), VLRecoveryContextFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        // A link in the file's place is left where it is; nothing else of
        // ours can be there.
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return std::nullopt;
    std::optional<ns::Dict> context;
    if (static_cast<std::uint64_t>(st.st_size) <= kMaxContextBytes) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        if (auto dict = ns::propertyListFromData(std::string_view(bytes)).dict()) context = std::move(*dict);
    }
    // Read once: the file goes whether or not it held a context.
    ::unlinkat(folder.get(), VLRecoveryContextFileName, 0);
    return context;
}

// --- the start-up read ----------------------------------------------------------------

std::shared_ptr<VLRecoveryContextLoader> VLRecoveryContextLoader::start(Environment environment)
{
    if (!environment.isRecoveryVolume) environment.isRecoveryVolume = &KTMedia::isKestruneRecoveryVolumeAtMountedPath;
    if (!environment.bsdNameForPersistentID) {
        environment.bsdNameForPersistentID = [](const std::string& id) -> std::optional<std::string> {
            const auto provider = KTMediaController::mediaProvider();
            if (!provider) return std::nullopt;
            if (const auto media = KTMedia::mediaWithPersistentID(*provider, id)) return media->bsdName();
            return std::nullopt;
        };
    }
    if (!environment.center) environment.center = &ns::NotificationCenter::defaultCenter();
    auto loader = std::shared_ptr<VLRecoveryContextLoader>(new VLRecoveryContextLoader(std::move(environment)));
    // On a normal system the context is neither read nor deleted.
    if (!loader->env_.isRecoveryVolume(loader->env_.systemRoot)) return loader;
    const auto context = VLTakeRecoveryContext(loader->env_.systemRoot);
    if (!context) return loader;
    const auto deviceID = context->string(VLToolSelectionDeviceIDKey);
    // A path resource: the file is consumed and nothing is selected.
    if (!deviceID || deviceID->empty()) return loader;
    loader->context_ = *context;
    loader->deviceID_ = *deviceID;
    std::weak_ptr<VLRecoveryContextLoader> weak = loader;
    loader->probed_ = loader->env_.center->addObserver(kKTMediaNotificationProbed, nullptr, &ns::mainQueue(),
                                                       [weak](const ns::Notification&) {
                                                           if (auto self = weak.lock()) self->mediaProbed();
                                                       });
    return loader;
}

VLRecoveryContextLoader::~VLRecoveryContextLoader()
{
    if (probed_ && env_.center) env_.center->removeObserver(probed_);
}

void VLRecoveryContextLoader::mediaProbed()
{
    if (deviceID_.empty()) return;
    const auto name = env_.bsdNameForPersistentID(deviceID_);
    if (!name) return;
    ns::Dict selection = context_;
    selection.remove(VLToolSelectionLastBootMediaIDKey);
    selection.set(VLToolSelectionDevKey, *name);
    deviceID_.clear();
    if (env_.sendToolSelection) env_.sendToolSelection(selection);
}

void VLRecoveryContextLoader::installAtLaunch(Environment environment)
{
    ns::NotificationCenter& center = environment.center ? *environment.center : ns::NotificationCenter::defaultCenter();
    auto token = std::make_shared<ns::NotificationCenter::ObserverToken>();
    *token = center.addObserver(NSApplicationWillFinishLaunchingNotification, nullptr, &ns::mainQueue(),
                                [&center, token, environment](const ns::Notification&) {
                                    // One delivery only.
                                    if (!center.removeObserver(*token)) return;
                                    // Kept for the life of the process and
                                    // never destroyed, as the observer that
                                    // made it is gone now.
                                    new std::shared_ptr<VLRecoveryContextLoader>(start(environment));
                                });
}
