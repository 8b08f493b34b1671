/*
 * Finds the index page of the help book in the resource bundle and opens it in a browser window.
 * showHelp asks helpIndexURL for the page first and builds a viewer once there is one. The
 * window's title comes from helpTitle, at construction and again whenever the page or the history
 * changes.
 */
#include "uikit/help_viewer.h"

#include "platform/foundation/bundle.h"
#include "platform/qt/desktop_services.h"
#include "uikit/image_manager.h"

#include <QCoreApplication>
#include <QFileInfo>

KTHelpViewer::KTHelpViewer(QWidget* parent) : KTWebBrowser(parent)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(helpTitle());
    // The browser names its window after each page; the help keeps its own.
    QObject::connect(webView(), &QTextBrowser::sourceChanged, this, [this](const QUrl&) { setWindowTitle(helpTitle()); });
    QObject::connect(webView(), &QTextBrowser::historyChanged, this, [this] { setWindowTitle(helpTitle()); });
}

QUrl KTHelpViewer::helpIndexURL()
{
    const auto bundle = VLImageManager::resourceBundle();
    if (!bundle) return {};
    const auto folder = bundle->infoDictionary().string("CFBundleHelpBookFolder");
    if (!folder || folder->empty()) return {};
    // index.htm wins when both pages exist. The isFile test also passes over a directory of that
    // name or a path with nothing behind it.
    for (const char* type : {"htm", "html"}) {
        if (auto path = bundle->pathForResource("index", type, *folder); path && QFileInfo(QString::fromStdString(*path)).isFile())
            return QUrl::fromLocalFile(QString::fromStdString(*path));
    }
    return {};
}

QString KTHelpViewer::helpTitle()
{
    QString name;
    if (const auto bundle = VLImageManager::resourceBundle()) {
        // A localised name that is present but empty skips the plain dictionary, and the
        // application's name then fills in below. A bundle name of "Notes" gives "Notes Help".
        auto localized = bundle->localizedInfoDictionary().string("CFBundleName");
        if (!localized) localized = bundle->infoDictionary().string("CFBundleName");
        if (localized) name = QString::fromStdString(*localized);
    }
    if (name.isEmpty()) name = QCoreApplication::applicationName();
    return QCoreApplication::translate("KTHelpViewer", "%1 Help").arg(name);
}

KTHelpViewer* KTHelpViewer::showHelp()
{
    const QUrl index = helpIndexURL();
    if (index.isEmpty()) {
        ns::beep();
        return nullptr;
    }
    auto* viewer = new KTHelpViewer;
    // The homepage has to be set before goHome is called.
    viewer->setHomepage(index);
    viewer->showWindow();
    viewer->goHome();
    return viewer;
}
