/*
 * Shows the license agreement in a modal dialog and turns the user's answer into a yes or no for
 * the program. The check looks for a stored acceptance of the current version first, runs the
 * viewer only without one, and then either stores the yes or asks the application to end. The
 * standard viewer opens with a waiting text, downloads the agreement, and lets the user agree only
 * once there is text to read. Each button carries a number as a property, which serves both to
 * find the control and as the dialog's result. The link variant shows a clickable address in place
 * of the text and downloads nothing.
 */
#include "appframework/gui/license_viewer.h"

#include "appframework/application.h"
#include "appframework/service_host.h"
#include "base/http.h"
#include "base/string_extensions.h"
#include "base/u8string.h"
#include "base/utilities.h"
#include "base/version_numbers.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>


namespace {

constexpr char kTagProperty[] = "ktTag";

using ns::localized;

std::string applicationName()
{
    auto bundle = ns::Bundle::mainBundle();
    return bundle ? NSBundle::humanReadableName(*bundle) : std::string("Velmora");
}

// Text of the agreement: valid UTF-8 and no NUL inside.
bool isValidUTF8(const std::string& bytes)
{
    // c_str() passes no length, so the validator could stop at a NUL and leave the bytes behind it
    // unchecked; the search for NUL rules that out.
    return bytes.find('\0') == std::string::npos && kestrune::is_valid_utf8(bytes.c_str());
}

std::string formatWith(const std::string& text, const std::string& value)
{
    return NSString::stringByFillingPlaceholders(text, {value});
}

} // namespace

// --- the viewer -----------------------------------------------------------------

KTLicenseViewer::KTLicenseViewer(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QString::fromStdString(localized("License Agreement")));
    textView_ = new QPlainTextEdit(this);
    textView_->setReadOnly(true);
    // A screen reader names the text area by what it holds.
    textView_->setAccessibleName(QString::fromStdString(localized("License Agreement")));
    accept_ = new QPushButton(QString::fromStdString(localized("Agree")), this);
    refuse_ = new QPushButton(QString::fromStdString(localized("Disagree")), this);
    accept_->setProperty(kTagProperty, KTLicenseAcceptTag);
    // 0 is also QDialog::Rejected, so Disagree and closing the window with Escape give the same
    // result.
    refuse_->setProperty(kTagProperty, 0);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(refuse_);
    buttons->addWidget(accept_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(textView_);
    layout->addLayout(buttons);
    for (QPushButton* b : {accept_, refuse_})
        QObject::connect(b, &QPushButton::clicked, this, [this, b] { buttonAction(b); });
    resize(560, 420);
}

// Returns -1 for null and for objects without the property. That keeps untagged widgets apart from
// the refuse button, whose tag is 0.
int KTLicenseViewer::tagOf(const QObject* control)
{
    const QVariant tag = control ? control->property(kTagProperty) : QVariant();
    return tag.isValid() ? tag.toInt() : -1;
}

void KTLicenseViewer::setControlsWithTagEnabled(int tag, bool enabled)
{
    for (QWidget* w : findChildren<QWidget*>())
        if (tagOf(w) == tag)
            w->setEnabled(enabled);
}

void KTLicenseViewer::showText(const QString& text)
{
    textView_->setPlainText(text);
    QPalette palette = textView_->palette();
    palette.setColor(QPalette::Text, QApplication::palette().color(QPalette::Text));
    textView_->setPalette(palette);
}

void KTLicenseViewer::buttonAction(QObject* sender)
{
    const int tag = tagOf(sender);
    // Closing a visible dialog goes through reject(), which sets the result to 0. done() comes
    // after it and sets the tag, which is what exec() returns. A sender without a tag counts as a
    // refusal.
    close();
    done(tag < 0 ? 0 : tag);
}

// Missing, empty and wrongly encoded data all leave text empty and end in the failure message with
// Agree disabled, so nobody can accept an agreement that was not shown. Usable data wins over an
// error given with it, which is then not even logged.
void KTLicenseViewer::setLicenseData(const std::optional<std::string>& data, const std::optional<ns::Error>& error)
{
    std::string text;
    if (data && !data->empty()) {
        if (isValidUTF8(*data))
            text = *data;
        else
            KTLogError("Invalid EULA text encoding: %d", 0); // no encoding but UTF-8 is accepted
    }
    if (!text.empty()) {
        setControlsWithTagEnabled(KTLicenseAcceptTag, true);
        showText(QString::fromStdString(text));
        return;
    }
    const std::string failure =
        formatWith(localized("The license agreement could not be downloaded. Please check your Internet connection. "
                             "If you have a firewall active please whitelist %@."),
                   applicationName());
    setControlsWithTagEnabled(KTLicenseAcceptTag, false);
    if (error)
        KTLogError("Failed to download EULA: %s", error->localizedDescription().c_str());
    showText(QString::fromStdString(failure));
}

std::string KTLicenseViewer::defaultLicenseURL()
{
    // The file name goes through localized() as well, so a translation can point to a different
    // file.
    return KTServiceOriginSetting().url("/resources/eula/" + localized("eula.txt"));
}

bool KTLicenseViewer::runModalWithDefaultLicense()
{
    KTLicenseViewer viewer;
    viewer.showText(QString::fromStdString(localized("Please wait\u2026")));
    viewer.setControlsWithTagEnabled(KTLicenseAcceptTag, false);
    // Modal from the start: exec() on a dialog already shown without
    // modality would leave the rest of the application usable.
    viewer.setWindowModality(Qt::ApplicationModal);
    viewer.show();
    viewer.raise();
    viewer.activateWindow();
    QElapsedTimer drawn;
    drawn.start();
    // The request below holds this thread and no events are handled meanwhile, so about 100 ms of
    // event handling first gives the window time to appear with its waiting text.
    while (drawn.elapsed() < 100)
        QApplication::processEvents(QEventLoop::AllEvents, 20);

    std::optional<std::string> data;
    std::optional<ns::Error> error;
    const std::string url = defaultLicenseURL();
    if (url.empty()) {
        error = ns::Error(KTLicenseHTTPStatusDomain, 0,
                          ns::Dict{{ns::NSLocalizedDescriptionKey, ns::Value(localized("No service host is set."))}});
    } else {
        std::error_code ec;
        // The wait ends with the request's own time-out at the latest.
        KT::net::http::response response = KT::net::get({url, 60, 0}, ec);
        // Only status 200 yields data. A transport failure is reported with its own code, any
        // other status under the HTTP domain, so a 404 becomes an error with code 404. A 200 with
        // an empty body sets no error, and setLicenseData() still shows the failure text.
        if (!ec && response.status() == 200) {
            data = std::string(response.body_text());
        } else if (ec) {
            error = ns::Error(ns::NSURLErrorDomain, ec.value(),
                              ns::Dict{{ns::NSLocalizedDescriptionKey, ns::Value(ec.message())}});
        } else {
            error = ns::Error(KTLicenseHTTPStatusDomain, response.status(),
                              ns::Dict{{ns::NSLocalizedDescriptionKey, ns::Value(localized("Unknown server error."))}});
        }
    }
    viewer.setLicenseData(data, error);
    return viewer.exec() == KTLicenseAcceptTag;
}

// --- the link variant ---------------------------------------------------------------

KTLicenseLinkField::KTLicenseLinkField(const std::string& url, QWidget* parent) : QLabel(parent), url_(url)
{
    // The address goes into rich text, where a quote would end the href and an ampersand would
    // start an entity. Only this copy is escaped; url_ keeps the plain address for the handler.
    const QString link = QString::fromStdString(url).toHtmlEscaped();
    setTextFormat(Qt::RichText);
    setText(QStringLiteral("<a href=\"%1\" style=\"text-decoration: underline;\">%1</a>").arg(link));
    // The label does not follow the link by itself; a press anywhere on it, with any mouse button,
    // reaches mousePressEvent() instead.
    setTextInteractionFlags(Qt::NoTextInteraction);
    setCursor(Qt::PointingHandCursor);
}

void KTLicenseLinkField::mousePressEvent(QMouseEvent* event)
{
    if (handler_ && !url_.empty())
        handler_(url_);
    QLabel::mousePressEvent(event);
}

KTLicenseLinkViewer::KTLicenseLinkViewer(LinkHandler handler, const std::string& url, QWidget* parent)
    : KTLicenseViewer(parent)
{
    // The text area is hidden, not deleted, because the base class's methods still use it. Nothing
    // here disables Agree, so it can be pressed at once.
    textView_->hide();
    linkField_ = new KTLicenseLinkField(url, this);
    linkField_->setLinkHandler(std::move(handler));
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, linkField_);
}

bool KTLicenseLinkViewer::runModalWithHandler(const std::string& url, LinkHandler handler)
{
    KTLicenseLinkViewer viewer(std::move(handler), url);
    return viewer.exec() == KTLicenseAcceptTag;
}

bool KTLicenseLinkViewer::runModal(const std::string& url)
{
    return runModalWithHandler(url, [](const std::string& link) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(link)));
    });
}

// --- the check ----------------------------------------------------------------------

std::string KTLicenseController::acceptedKey(const std::string& version)
{
    // The version is part of the key, so accepting "2.1" stores "KTLicenseAccepted-2.1" and
    // version "2.2" asks again.
    return "KTLicenseAccepted-" + version;
}

KTLicenseController::Dependencies KTLicenseController::defaultDependencies()
{
    Dependencies d;
    d.marketingVersion = []() -> std::optional<std::string> {
        auto bundle = ns::Bundle::mainBundle();
        if (!bundle)
            return std::nullopt;
        return bundle->objectForInfoDictionaryKey("CFBundleShortVersionString").string();
    };
    d.defaults = ns::UserDefaults::standardUserDefaults();
    d.runViewer = [] { return KTLicenseViewer::runModalWithDefaultLicense(); };
    d.terminate = [] {
        if (auto app = KTApplication::sharedApplication())
            app->terminate();
    };
    return d;
}

void KTLicenseController::performDefaultAgreementCheck()
{
    // The answer is dropped here: after a refusal the terminate dependency does the work. A
    // missing version still throws out of this call.
    KTLicenseController(defaultDependencies()).performAgreementCheck();
}

bool KTLicenseController::performAgreementCheck()
{
    const std::optional<std::string> version = deps_.marketingVersion ? deps_.marketingVersion() : std::nullopt;
    if (!version || version->empty())
        throw KTInternalInconsistencyException("Bundle version is missing!");
    const std::string key = acceptedKey(*version);
    // Without a defaults store the question comes up on each check and the answer is not kept.
    if (deps_.defaults && deps_.defaults->boolForKey(key, false))
        return true;
    // A missing viewer counts as a refusal, not as consent.
    if (deps_.runViewer && deps_.runViewer()) {
        if (deps_.defaults)
            deps_.defaults->setObject(key, ns::Value(true));
        return true;
    }
    if (deps_.terminate)
        deps_.terminate();
    // terminate may return to this point, so the caller still needs the false to know that it must
    // not go on.
    return false;
}
