/*
 * Shows help documents in a window of its own and keeps the view to local ones. The home page and
 * clicked links go through followLink(), which resolves the link, asks isLocalDocument(), and then
 * loads it, hands an https address to the desktop or logs it to stderr. The view repeats the check
 * in loadResource(), since the images and style sheets of a page arrive there without a click.
 * When the page or the history changes, the view's signals end in loaded(), which refreshes the
 * buttons and the title from the view's state.
 */
#include "uikit/web_browser.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>

#include "platform/foundation/bundle.h"
#include "platform/qt/desktop_services.h"
#include "uikit/image_manager.h"

// The text browser of the window: it reads nothing but local documents.
class KTWebBrowser::View : public QTextBrowser {
public:
    View(KTWebBrowser* owner) : QTextBrowser(owner), owner_(owner) {}

    // An empty QVariant leaves the resource out of the page. The check needs the resolved address,
    // because a page may name its image relatively, and a relative URL alone does not count as a
    // local file.
    QVariant loadResource(int type, const QUrl& name) override
    {
        const QUrl url = source().resolved(name);
        if (!owner_->isLocalDocument(url)) return {};
        return QTextBrowser::loadResource(type, url);
    }

private:
    KTWebBrowser* owner_;
};

namespace {

QToolButton* navigationButton(QWidget* parent, const char* name, const char* themeIcon, QStyle::StandardPixmap fallback,
                              const QString& accessibleName)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    QIcon icon = QIcon::fromTheme(QLatin1String(themeIcon));
    // Without a matching icon theme the icon is null; the style's own icon keeps the button from
    // being blank.
    if (icon.isNull()) icon = parent->style()->standardIcon(fallback);
    button->setIcon(icon);
    button->setAutoRaise(true);
    button->setAccessibleName(accessibleName);
    button->setToolTip(accessibleName);
    return button;
}

} // namespace

KTWebBrowser::KTWebBrowser(QWidget* parent)
    : QWidget(parent, Qt::Window),
      view_(new View(this)),
      back_(navigationButton(this, "backButton", "go-previous", QStyle::SP_ArrowBack, QStringLiteral("Back"))),
      forward_(navigationButton(this, "forwardButton", "go-next", QStyle::SP_ArrowForward, QStringLiteral("Forward"))),
      home_(navigationButton(this, "homeButton", "go-home", QStyle::SP_DirHomeIcon, QStringLiteral("Home")))
{
    setObjectName(QStringLiteral("webBrowser"));
    setAccessibleName(QStringLiteral("Help"));
    resize(720, 560);
    view_->setObjectName(QStringLiteral("webView"));
    view_->setAccessibleName(QStringLiteral("Document"));
    // With this off, a click only emits anchorClicked, so followLink() alone decides where it
    // leads.
    view_->setOpenLinks(false);
    view_->setOpenExternalLinks(false);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(6, 4, 6, 4);
    bar->addWidget(back_);
    bar->addWidget(forward_);
    bar->addWidget(home_);
    bar->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(bar);
    layout->addWidget(view_, 1);

    back_->setEnabled(false);
    forward_->setEnabled(false);
    QObject::connect(back_, &QToolButton::clicked, this, [this] { goBackForward(0); });
    QObject::connect(forward_, &QToolButton::clicked, this, [this] { goBackForward(1); });
    QObject::connect(home_, &QToolButton::clicked, this, [this] { goHome(); });
    QObject::connect(view_, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { followLink(url); });
    // loaded() only reads the view's state, so running it for both signals of one page change does
    // no harm.
    QObject::connect(view_, &QTextBrowser::sourceChanged, this, [this](const QUrl&) { loaded(); });
    QObject::connect(view_, &QTextBrowser::historyChanged, this, [this] { loaded(); });
    auto* backKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Left), this);
    QObject::connect(backKey, &QShortcut::activated, this, [this] { goBackForward(0); });
    auto* forwardKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Right), this);
    QObject::connect(forwardKey, &QShortcut::activated, this, [this] { goBackForward(1); });
}

KTWebBrowser* KTWebBrowser::webBrowserWithURL(const QUrl& url)
{
    auto* browser = new KTWebBrowser;
    browser->setHomepage(url);
    browser->showWindow();
    // With an invalid url goHome() would only beep.
    if (url.isValid()) browser->goHome();
    return browser;
}

QTextBrowser* KTWebBrowser::webView() const { return view_; }

bool KTWebBrowser::isLocalDocument(const QUrl& url) const
{
    if (url.scheme() == QLatin1String("qrc")) return true;
    if (!url.isLocalFile()) return false;
    const auto bundle = VLImageManager::resourceBundle();
    // Without a bundle only qrc: documents pass.
    if (!bundle) return false;
    // Inside Resources once links are resolved: no way out through "..".
    const QString root = QFileInfo(QString::fromStdString(bundle->resourcePath())).canonicalFilePath();
    const QString file = QFileInfo(url.toLocalFile()).canonicalFilePath();
    // canonicalFilePath() is empty for a file that does not exist, so such a file is refused. The
    // added slash keeps sibling folders out: with root /App/Resources, /App/Resources/a.html
    // passes and /App/Resources2/a.html does not.
    return !root.isEmpty() && !file.isEmpty() && file.startsWith(root + QLatin1Char('/'));
}

void KTWebBrowser::goHome()
{
    if (!homepage_.isValid() || homepage_.isEmpty()) {
        ns::beep();
        return;
    }
    followLink(homepage_);
}

void KTWebBrowser::goBackForward(int segment)
{
    if (segment == 0)
        view_->backward();
    else if (segment == 1)
        view_->forward();
}

void KTWebBrowser::showWindow()
{
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
}

void KTWebBrowser::followLink(const QUrl& link)
{
    // A relative link takes the current page as its base: from help/index.html, ../faq.html leads
    // to the faq.html beside the help folder. An absolute link comes out unchanged.
    const QUrl url = view_->source().isEmpty() ? link : view_->source().resolved(link);
    if (isLocalDocument(url)) {
        view_->setSource(url);
        return;
    }
    if (url.scheme() == QLatin1String("https")) {
        ns::openURL(url);
        return;
    }
    std::fprintf(stderr, "help: link not followed: %s\n", url.toDisplayString().toUtf8().constData());
}

void KTWebBrowser::loaded()
{
    back_->setEnabled(view_->isBackwardAvailable());
    forward_->setEnabled(view_->isForwardAvailable());
    const QString title = view_->documentTitle();
    setWindowTitle(title.isEmpty() ? QStringLiteral("Help") : title);
}
