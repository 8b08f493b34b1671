#include "tasks/operations/set_icon_task.h"

#include <fstream>
#include <functional>
#include <iterator>

#include "base/filesystem.h"
#include "media/media.h"
#include "platform/foundation/error.h"
#include "platform/foundation/queue.h"
#include "platform/workspace/workspace.h"
#include "tasks/helper_proxy.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"

namespace {

// The error of a failed icon change: the message, then the reason when
// one is known (also kept as the failure reason, with the path it concerns).
ns::Error iconError(int code, const char* message, const std::string& reason = {}, const std::string& path = {})
{
    ns::Dict info{{ns::NSLocalizedDescriptionKey, VLLocalized(message) + (reason.empty() ? "" : " " + reason)}};
    if (!reason.empty()) info.set(ns::NSLocalizedFailureReasonErrorKey, reason);
    if (!path.empty()) info.set(ns::NSFilePathErrorKey, path);
    return ns::Error(VLTaskErrorDomain, code, std::move(info));
}

// Where the pictures of item icons are kept: a folder of the user's own.
std::string itemIconStore(std::string& why)
{
    namespace fs = kestrune::filesystem::v1;
    std::error_code ec;
    const fs::path data =
        fs::special_directory_path(fs::search_domain::user, fs::search_directory::application_support, true, ec);
    if (ec) {
        why = "no data folder: " + ec.message();
        return {};
    }
    return std::string(data.c_str()) + "/Velmora/Icons";
}

} // namespace

namespace {

// Where the icon's bytes come from when the task runs: none removes the icon.
using IconBytes = std::function<std::optional<std::string>()>;

std::shared_ptr<VLBlockTask> volumeIconTask(const std::shared_ptr<KTMedia>& media, bool removes, IconBytes read)
{
    if (!media) return nullptr;
    auto block = [media, removes, read = std::move(read)](std::optional<ns::Error>& error) {
        auto storage = media->storageProxy();
        if (!storage || !storage->isMounted() || !storage->isWritable()) {
            error = iconError(30, "The icon could not be changed because the drive is read-only.");
            return;
        }
        ns::Dict request{{"mountpath", storage->mountPoint()}};
        if (!removes) {
            const std::optional<std::string> bytes = read();
            if (!bytes || bytes->empty()) {
                error = iconError(22, "The icon could not be changed because the image is invalid.");
                return;
            }
            request.set("icon", ns::Value(ns::Data(*bytes)));
        }
        auto proxy = VLHelperProxy::shared();
        if (!proxy || !proxy->setCustomIconWithICNSResource(request)) {
            error = iconError(45, "The icon could not be changed due to an unknown system error.");
            return;
        }
        storage->loadCustomVolumeIcon();
        storage->fsInfoUsingCache(false);
    };
    auto task = VLBlockTask::taskWithQueue(&VLBackgroundQueue(), 0, std::move(block));
    task->setName(VLLocalized("Set Volume Icon"));
    auto proxy = media->volumeProxy();
    task->setItemName(proxy ? proxy->displayName() : media->displayName());
    return task;
}

} // namespace

std::shared_ptr<VLBlockTask> VLSetIconTask::taskWithMedia(const std::shared_ptr<KTMedia>& media,
                                                          std::optional<std::string> icnsPath)
{
    return volumeIconTask(media, !icnsPath, [icnsPath]() -> std::optional<std::string> {
        std::ifstream in(*icnsPath, std::ios::binary);
        if (!in.is_open()) return std::nullopt;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    });
}

std::shared_ptr<VLBlockTask> VLSetIconTask::taskWithMediaIconData(const std::shared_ptr<KTMedia>& media,
                                                                  std::string icnsBytes)
{
    return volumeIconTask(media, false, [bytes = std::move(icnsBytes)] { return std::optional<std::string>(bytes); });
}

std::shared_ptr<VLBlockTask> VLSetIconTask::taskWithPaths(std::vector<std::string> paths,
                                                          std::optional<std::string> imagePath)
{
    auto block = [paths = std::move(paths), imagePath](std::optional<ns::Error>& error) {
        std::string why;
        std::optional<workspace::image> image;
        if (imagePath) {
            image = workspace::load_image(*imagePath, why);
            if (!image) {
                error = iconError(22, "The icon could not be changed because the image is invalid.", why, *imagePath);
                return;
            }
        }
        const std::string store = image ? itemIconStore(why) : std::string();
        if (image && store.empty()) {
            error = iconError(45, "The icon could not be changed due to an unknown system error.", why);
            return;
        }
        for (const auto& path : paths) {
            if (!workspace::set_icon(image, path, store, why)) {
                error = iconError(45, "The icon could not be changed due to an unknown system error.", why, path);
                return;
            }
        }
    };
    // On the main queue: the desktop's metadata is set with the user's rights.
    auto task = VLBlockTask::taskWithQueue(nullptr, 0, std::move(block));
    task->setName(VLLocalized("Set Item Icon"));
    task->setItemName(VLLocalized("Item"));
    return task;
}
