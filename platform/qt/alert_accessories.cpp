/*
 * Provides two text views for use inside alerts: one shows a given text with its https addresses
 * turned into links, the other downloads a single https page and shows its HTML. Both sit on
 * QTextBrowser with its own navigation switched off, so a click arrives as a signal and passes a
 * check of its scheme before anything is opened or reported. Page loads share one session whose
 * completions run on the main queue, where the widgets may be touched. A load ends in the shown
 * page or in a failure text, each followed by the finish handler; a cancelled one ends silently.
 */
#include "platform/qt/alert_accessories.h"

#include <QEvent>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QString>
#include <QVariant>

#include <cstdio>

#include "platform/foundation/main_queue.h"
#include "platform/net/url_session.h"
#include "platform/qt/desktop_services.h"

namespace ns {

namespace {

void makeReadOnly(QTextBrowser& view)
{
    view.setReadOnly(true);
    // Keeps QTextBrowser from loading a clicked link into itself; anchorClicked is still emitted
    // and the views decide there.
    view.setOpenLinks(false);
    view.setOpenExternalLinks(false);
    view.setUndoRedoEnabled(false);
    view.setFrameShape(QFrame::NoFrame);
    view.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                 Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // With both backgrounds off, the alert's own background shows through the text.
    view.viewport()->setAutoFillBackground(false);
    view.setAutoFillBackground(false);
}

void logIgnoredLink(const QUrl& url)
{
    // toDisplayString() leaves out a password contained in the address, so none reaches the log.
    std::fprintf(stderr, "alert: link not followed (only https is): %s\n",
                 url.toDisplayString().toUtf8().constData());
}

// The session of the alerts' pages: completions on the main queue, no
// transfer longer than the pages may take.
const std::shared_ptr<URLSession>& pageSession()
{
    // Made on the first load and never deleted, so no transfer thread has to be stopped during
    // static destruction.
    static const auto* session = [] {
        URLSessionConfiguration configuration = URLSessionConfiguration::ephemeralSessionConfiguration();
        configuration.timeoutIntervalForRequest = AlertWebPageView::kTimeoutSeconds;
        // The request limit counts idle time only; this one also ends a page that keeps trickling
        // in.
        configuration.timeoutIntervalForResource = AlertWebPageView::kTimeoutSeconds;
        configuration.maximumRedirects = 5;
        // Points to the main queue without owning it: the empty owner means that releasing the
        // last copy deletes nothing.
        const std::shared_ptr<Queue> main(std::shared_ptr<void>(), &mainQueue());
        return new std::shared_ptr<URLSession>(URLSession::sessionWithConfiguration(configuration, main));
    }();
    return *session;
}

} // namespace

// --- secondary text ----------------------------------------------------------

AlertTextAccessory::AlertTextAccessory(const std::string& text, QWidget* parent) : QTextBrowser(parent)
{
    makeReadOnly(*this);
    setAccessibleName(QStringLiteral("Details"));
    connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
        if (url.scheme() == QLatin1String("https"))
            openURL(url);
        else
            logIgnoredLink(url);
    });
    setPlainText(text);
}

void AlertTextAccessory::setPlainText(const std::string& text)
{
    // Kept as plain text because applyColours() has to build the HTML anew from it.
    text_ = text;
    setHtml(htmlWithLinks(text));
}

void AlertTextAccessory::setUsesSecondaryTextColour(bool uses)
{
    secondary_ = uses;
    applyColours();
}

void AlertTextAccessory::applyColours()
{
    // setPalette() below sends a palette change, which comes back here through changeEvent(); the
    // flag ends that loop.
    if (applying_) return;
    applying_ = true;
    if (secondary_) {
        QPalette p = palette();
        // Taken from the application's palette, not the view's own, which may still hold the
        // half-transparent colour of an earlier theme.
        QColor text = QGuiApplication::palette().color(QPalette::WindowText);
        text.setAlphaF(0.5f);
        p.setColor(QPalette::Text, text);
        setPalette(p);
    }
    // Links take the palette's link colour when the text is laid out.
    setHtml(htmlWithLinks(text_));
    applying_ = false;
}

void AlertTextAccessory::changeEvent(QEvent* event)
{
    QTextBrowser::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) applyColours();
}

// Builds the HTML from alternating plain and link pieces, with at marking the end of what has been
// written. A match at 4 that is 20 long and ends in ")." is trimmed to 18, so at becomes 22 and
// the two characters go out as plain text.
QString AlertTextAccessory::htmlWithLinks(const std::string& text)
{
    static const QRegularExpression address(QStringLiteral(R"(https://[^\s<>"']+)"));
    const QString source = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QString html;
    qsizetype at = 0;
    auto it = address.globalMatch(source);
    while (it.hasNext()) {
        const auto match = it.next();
        QString link = match.captured(0);
        while (!link.isEmpty() && QStringLiteral(".,:;)]}?!").contains(link.back())) link.chop(1);
        // Skipping leaves at unmoved, so these characters are written with the next plain piece.
        if (link.size() <= 8) continue; // "https://" and nothing after it
        // Escaping is done piece by piece, since escaping the whole source first would shift the
        // match positions.
        html += source.mid(at, match.capturedStart(0) - at).toHtmlEscaped();
        const QString escaped = link.toHtmlEscaped();
        html += QStringLiteral("<a href=\"") + escaped + QStringLiteral("\">") + escaped + QStringLiteral("</a>");
        at = match.capturedStart(0) + link.size();
    }
    html += source.mid(at).toHtmlEscaped();
    // Done after escaping, which would otherwise turn the inserted tags into visible text.
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("<div style=\"white-space: pre-wrap\">") + html + QStringLiteral("</div>");
}

QVariant AlertTextAccessory::loadResource(int, const QUrl&) { return {}; }

// --- web page -----------------------------------------------------------------

AlertWebPageView::AlertWebPageView(QWidget* parent) : QTextBrowser(parent), alive_(std::make_shared<bool>(true))
{
    makeReadOnly(*this);
    setAccessibleName(QStringLiteral("Web page"));
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { linkClicked(url); });
}

AlertWebPageView::~AlertWebPageView()
{
    *alive_ = false;
    // The cancelled completion may still arrive after the view is gone; the cleared alive_ flag
    // makes it return before it uses this.
    if (task_) task_->cancel();
}

bool AlertWebPageView::allowsLink(const QUrl& url) const
{
    if (!url.isValid()) return false;
    if (url.scheme() == QLatin1String("https")) return !url.host().isEmpty();
    return allowsMailto_ && url.scheme() == QLatin1String("mailto");
}

void AlertWebPageView::linkClicked(const QUrl& clicked)
{
    // Resolved before the check, because a relative link has no scheme of its own and would be
    // refused.
    const QUrl url = QUrl(QString::fromStdString(url_)).resolved(clicked);
    if (!allowsLink(url)) {
        logIgnoredLink(url);
        return;
    }
    if (linkHandler_) linkHandler_(url);
}

void AlertWebPageView::fail(const std::string& reason)
{
    // State and reason are set before the finish handler runs, so it can read them.
    state_ = State::failed;
    failure_ = reason;
    setPlainText(QStringLiteral("The page could not be shown: ") + QString::fromStdString(reason));
    if (finishHandler_) finishHandler_();
}

void AlertWebPageView::load(const std::string& address)
{
    if (task_) task_->cancel();
    task_.reset();
    url_ = address;
    failure_.clear();
    const QUrl url(QString::fromStdString(address));
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        // This failure is reported at once: the finish handler runs before load() returns.
        fail("only secure (https) addresses are loaded.");
        return;
    }
    state_ = State::loading;
    setPlainText(QString());
    URLRequest request;
    request.url = address;
    request.timeoutInterval = kTimeoutSeconds;
    request.maximumBodySize = static_cast<std::int64_t>(kMaximumPageBytes);
    std::weak_ptr<bool> alive = alive_;
    task_ = pageSession()->dataTaskWithRequest(
        request, [this, alive](URLBytes data, const URLResponse* response, const URLError* error) {
            // The completion holds a bare this, so the flag must be tested before any member is
            // used.
            const auto living = alive.lock();
            if (!living || !*living) return;
            task_.reset();
            if (error) {
                switch (error->code) {
                case URLErrorDataLengthExceedsMaximum:
                    fail("it is larger than 1 MiB.");
                    break;
                case URLErrorTimedOut:
                    fail("it did not arrive within 10 seconds.");
                    break;
                // A cancelled load changes neither the state nor the text and does not call the
                // finish handler.
                case URLErrorCancelled:
                    break;
                default:
                    fail(error->description);
                }
                return;
            }
            // Only 200 to 299 counts as a page; a 404 fails with its number, and a missing
            // response is reported as 0.
            if (!response || response->statusCode < 200 || response->statusCode > 299) {
                fail("the server answered " + std::to_string(response ? response->statusCode : 0) + ".");
                return;
            }
            // An https page that moved elsewhere is shown only when it
            // stayed on https (the session follows web schemes only).
            if (QUrl(QString::fromStdString(response->url)).scheme() != QLatin1String("https")) {
                fail("only secure (https) addresses are loaded.");
                return;
            }
            state_ = State::loaded;
            // A successful answer without a body is shown as an empty page and still counts as
            // loaded.
            const auto* bytes = data ? reinterpret_cast<const char*>(data->data()) : "";
            setHtml(QString::fromUtf8(bytes, data ? static_cast<qsizetype>(data->size()) : 0));
            if (finishHandler_) finishHandler_();
        });
    // The task is created suspended and stored in task_ first, so that it can be cancelled from
    // the moment it runs.
    task_->resume();
}

// Nothing beyond the page's own text: no images, no style sheets, no
// files of this machine that a page could name.
QVariant AlertWebPageView::loadResource(int, const QUrl&) { return {}; }

} // namespace ns
