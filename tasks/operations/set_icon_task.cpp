#include "tasks/operations/set_icon_task.h"

#include <fstream>
#include <iterator>

#include "media/KTMedia.h"
#include "platform/foundation/error.h"
#include "platform/foundation/queue.h"
#include "tasks/helper_proxy.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"

namespace {

ns::Error iconError(int code, const char* message)
{
    return ns::Error(VLTaskErrorDomain, code, ns::Dict{{ns::NSLocalizedDescriptionKey, VLLocalized(message)}});
}

} // namespace

std::shared_ptr<VLBlockTask> VLSetIconTask::taskWithMedia(const std::shared_ptr<KTMedia>& media,
                                                          std::optional<std::string> icnsPath)
{
    if (!media) return nullptr;
    auto task = VLBlockTask::taskWithQueue(&VLBackgroundQueue(), 0, [media, icnsPath](std::optional<ns::Error>& error) {
        auto storage = media->storageProxy();
        if (!storage || !storage->isMounted() || !storage->isWritable()) {
            error = iconError(30, "The icon could not be changed because the drive is read-only.");
            return;
        }
        ns::Dict request{{"mountpath", storage->mountPoint()}};
        if (icnsPath) {
            std::ifstream in(*icnsPath, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.is_open() || bytes.empty()) {
                error = iconError(22, "The icon could not be changed because the image is invalid.");
                return;
            }
            request.set("icon", ns::Value(ns::Data(bytes)));
        }
        auto proxy = VLHelperProxy::shared();
        if (!proxy || !proxy->setCustomIconWithICNSResource(request)) {
            error = iconError(45, "The icon could not be changed due to an unknown system error.");
            return;
        }
        storage->loadCustomVolumeIcon();
        storage->fsInfoUsingCache(false);
    });
    task->setName(VLLocalized("Set Volume Icon"));
    auto proxy = media->volumeProxy();
    task->setItemName(proxy ? proxy->displayName() : media->displayName());
    return task;
}
