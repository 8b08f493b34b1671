#include "tasks/operations/set_icon_task.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <functional>

#include "base/filesystem.h"
#include "base/volume_icon.h"
#include "media/media.h"
#include "platform/foundation/error.h"
#include "platform/foundation/queue.h"
#include "platform/workspace/workspace.h"
#include "tasks/helper_proxy.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"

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

// The icon's bytes and the PNG of its largest picture (none when no
// picture could be read). They are made when the task is made, on the
// caller's (the main) thread: Qt's image plugins are loaded and kept by the
// thread that first reads an image, and a worker thread that ends before
// the process leaves them behind it.
struct IconData {
    std::string bytes;
    std::optional<std::string> png;
};

std::optional<IconData> iconData(std::optional<std::string> bytes)
{
    if (!bytes || bytes->empty()) return std::nullopt;
    IconData data{std::move(*bytes), std::nullopt};
    data.png = VLSetIconTask::pngOfLargestImage(data.bytes);
    return data;
}

// The most memory one decoded picture may take, in MiB.
constexpr int kIconDecodeLimitMiB = 64;

} // namespace

std::vector<QImage> VLSetIconTask::iconPictures(QImageReader& reader)
{
    reader.setAllocationLimit(kIconDecodeLimitMiB);
    std::vector<QImage> pictures;
    const int count = std::max(reader.imageCount(), 1);
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !reader.jumpToImage(i)) break;
        QImage image = reader.read();
        if (!image.isNull()) pictures.push_back(std::move(image));
    }
    return pictures;
}

std::optional<std::string> VLSetIconTask::pngOfLargestImage(const std::string& iconBytes)
{
    QByteArray data = QByteArray::fromRawData(iconBytes.data(), static_cast<qsizetype>(iconBytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&buffer);
    // An icns holds one picture per size: the largest is the one kept.
    QImage best;
    for (QImage& image : iconPictures(reader))
        if (best.isNull() || qint64(image.width()) * image.height() > qint64(best.width()) * best.height())
            best = std::move(image);
    if (best.isNull()) return std::nullopt;
    // Halved until it is within what velmorad writes beside the icns.
    for (;;) {
        QByteArray png;
        QBuffer out(&png);
        if (!out.open(QIODevice::WriteOnly) || !best.save(&out, "PNG")) return std::nullopt;
        if (static_cast<std::size_t>(png.size()) <= KTVolumeIconWriteLimit)
            return std::string(png.constData(), static_cast<std::size_t>(png.size()));
        if (best.width() <= 16 || best.height() <= 16) return std::nullopt;
        best = best.scaled(best.width() / 2, best.height() / 2, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
}

namespace {

std::shared_ptr<VLBlockTask> volumeIconTask(const std::shared_ptr<KTMedia>& media, bool removes,
                                           std::optional<IconData> icon)
{
    if (!media) return nullptr;
    auto block = [media, removes, icon = std::move(icon)](std::optional<ns::Error>& error) {
        auto storage = media->storageProxy();
        if (!storage || !storage->isMounted() || !storage->isWritable()) {
            error = iconError(30, "The icon could not be changed because the drive is read-only.");
            return;
        }
        ns::Dict request{{"mountpath", storage->mountPoint()}};
        if (!removes) {
            if (!icon) {
                error = iconError(22, "The icon could not be changed because the image is invalid.");
                return;
            }
            // The desktop's file managers show the PNG; velmorad decodes
            // nothing. An icon whose pictures Qt cannot read (a newer icns
            // entry kind) still becomes the volume's icns, without the
            // desktop's form.
            request.set("icon", ns::Value(ns::Data(icon->bytes)));
            if (icon->png)
                request.set("png", ns::Value(ns::Data(*icon->png)));
            else
                VLLog(3, "volume icon for %s: no picture could be read, set without its PNG form",
                      storage->mountPoint().c_str());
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
    std::optional<std::string> bytes;
    if (icnsPath) {
        std::string why;
        if (auto image = workspace::load_image(*icnsPath, why)) bytes = std::move(image->bytes);
    }
    return volumeIconTask(media, !icnsPath, iconData(std::move(bytes)));
}

std::shared_ptr<VLBlockTask> VLSetIconTask::taskWithMediaIconData(const std::shared_ptr<KTMedia>& media,
                                                                  std::string icnsBytes)
{
    return volumeIconTask(media, false, iconData(std::move(icnsBytes)));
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
