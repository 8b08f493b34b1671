/*
 * Wraps a media or a URL in a QVariant, takes it out again, and builds comparison, log names and
 * tool selections on those two readers. The help functions build on each other too: opening an
 * anchor takes the folder, forms the address and lets the limited-system answer choose the
 * browser. Two process-wide overrides, empty until set, come before the controller and the bundle.
 */
#include "app/presentation/tool_page_support.h"

#include <QFileInfo>
#include <QPointer>

#include "app/application.h"
#include "app/velmora_controller.h"
#include "media/media.h"
#include "platform/foundation/bundle.h"
#include "platform/qt/desktop_services.h"
#include "uikit/web_browser.h"

QVariant VLRepresentedObject(const std::shared_ptr<KTMedia>& media)
{
    if (!media) return {};
    return QVariant::fromValue(media);
}

QVariant VLRepresentedObject(const QUrl& url)
{
    if (!url.isValid()) return {};
    return QVariant::fromValue(url);
}

std::shared_ptr<KTMedia> VLMediaOfObject(const QVariant& object)
{
    if (object.metaType() != QMetaType::fromType<std::shared_ptr<KTMedia>>()) return nullptr;
    return object.value<std::shared_ptr<KTMedia>>();
}

std::optional<QUrl> VLURLOfObject(const QVariant& object)
{
    // The exact type is required because QVariant would also convert a string to a QUrl; a string
    // gives nullopt here.
    if (object.metaType() != QMetaType::fromType<QUrl>()) return std::nullopt;
    return object.toUrl();
}

bool VLObjectsEqual(const QVariant& a, const QVariant& b)
{
    if (!a.isValid() || !b.isValid()) return a.isValid() == b.isValid();
    const auto ma = VLMediaOfObject(a);
    const auto mb = VLMediaOfObject(b);
    if (ma || mb) return ma && mb && ma->isEqual(*mb);
    return a == b;
}

bool VLObjectsIdentical(const QVariant& a, const QVariant& b)
{
    const auto ma = VLMediaOfObject(a);
    const auto mb = VLMediaOfObject(b);
    // Two separate media for which VLObjectsEqual is true still differ here, since the pointers
    // are compared.
    if (ma || mb) return ma == mb;
    if (!a.isValid() || !b.isValid()) return a.isValid() == b.isValid();
    return a == b;
}

std::string VLObjectDisplayName(const QVariant& object)
{
    if (auto media = VLMediaOfObject(object)) return media->displayName();
    if (auto url = VLURLOfObject(object)) {
        const QString name = url->isLocalFile() ? QFileInfo(url->toLocalFile()).fileName() : url->fileName();
        // A local path such as /tmp/dir/ ends in a slash and has no file name, so the whole URL is
        // used instead.
        return name.isEmpty() ? url->toString().toStdString() : name.toStdString();
    }
    return "unknown";
}

std::optional<ns::Dict> VLToolSelectionForObject(const std::string& tool, const QVariant& object, bool autoRun)
{
    velmora::VLSelectionResource resource;
    if (auto media = VLMediaOfObject(object)) {
        resource = media;
    } else if (auto url = VLURLOfObject(object)) {
        if (url->isLocalFile()) resource = url->toLocalFile().toStdString();
        else resource = velmora::VLFileURL{url->toString().toStdString()};
    }
    return velmora::VLApplication::toolSelectionWithID(tool, resource, autoRun);
}

namespace {

std::optional<bool>& limitedOverride()
{
    static std::optional<bool> value;
    return value;
}

std::optional<std::string>& helpFolderOverride()
{
    static std::optional<std::string> value;
    return value;
}

} // namespace

bool VLLimitedSystem()
{
    // The optional is tested, not the bool in it, so an override of false also wins over the
    // controller; nullopt hands the answer back to the controller.
    if (limitedOverride()) return *limitedOverride();
    const auto controller = velmora::VelmoraController::shared();
    return controller && controller->limitedSystem();
}

void VLSetLimitedSystemForTesting(std::optional<bool> limited) { limitedOverride() = limited; }

std::string VLHelpBookFolder()
{
    if (helpFolderOverride()) return *helpFolderOverride();
    const auto bundle = ns::Bundle::mainBundle();
    return (bundle ? bundle->resourcePath() : std::string(".")) + "/help";
}

void VLSetHelpBookFolder(std::optional<std::string> folder) { helpFolderOverride() = std::move(folder); }

QUrl VLHelpBookURL(const std::string& anchor)
{
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(VLHelpBookFolder() + "/index.html"));
    // The anchor is set as a fragment, because a # inside the path given to fromLocalFile would be
    // encoded as part of the file name.
    if (!anchor.empty()) url.setFragment(QString::fromStdString(anchor));
    return url;
}

void VLOpenHelpAnchor(const std::string& anchor)
{
    if (anchor.empty()) return;
    const QUrl url = VLHelpBookURL(anchor);
    if (!VLLimitedSystem()) {
        ns::openURL(url);
        return;
    }
    // A limited system has no desktop to hand the page to: the
    // application's own browser shows it, one window for every anchor.
    static QPointer<KTWebBrowser> browser;
    // QPointer turns null when the browser is destroyed, so the next call makes a new one instead
    // of using a dead pointer.
    if (!browser) {
        browser = KTWebBrowser::webBrowserWithURL(url);
        return;
    }
    browser->setHomepage(url);
    browser->goHome();
    browser->showWindow();
}
