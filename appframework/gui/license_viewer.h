// The end-user licence agreement: the check made at launch, the viewer that
// downloads and shows the agreement, and the variant that shows a link.
//
//   KTLicenseController::performDefaultAgreementCheck(); // returns once accepted
//
// The check remembers acceptance per marketing version (the key names the
// whole version, so 1.0.1 asks again after 1.0.0 was accepted); a refusal
// ends the application. The agreement comes from the maker's service at
// "/resources/eula/" + the localised file name "eula.txt"; the service host
// is the setting KTServiceHost (appframework/service_host.h), and without
// one the viewer shows the failure message and can only be refused.
//
// The viewer accepts only text that is valid UTF-8; anything else, an HTTP
// answer other than 200 (whose body is never shown), an empty body and a
// failed transfer show the failure message, with the accept button
// disabled.
#pragma once

#include "base/exception.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

#include <QDialog>
#include <QLabel>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class QMouseEvent;
class QPlainTextEdit;
class QPushButton;

namespace ns {
class UserDefaults;
}

// The tag of the accept button; the refuse button has 0.
inline constexpr int KTLicenseAcceptTag = 1;
inline constexpr char KTLicenseHTTPStatusDomain[] = "HTTPStatusDomain";

class KTLicenseViewer : public QDialog {
public:
    KTLicenseViewer(QWidget* parent = nullptr);

    // Shows the viewer, downloads the agreement (the calling thread waits,
    // bounded by the request's time-out), shows it and runs the window
    // modally; true when the user accepted.
    static bool runModalWithDefaultLicense();
    // The URL of the agreement: <scheme>://<host>/resources/eula/<eula.txt
    // localised>; empty without a service host.
    static std::string defaultLicenseURL();

    // Shows the text (data of non-zero length that is valid UTF-8) with the
    // accept button enabled, or the failure message with it disabled.
    void setLicenseData(const std::optional<std::string>& data, const std::optional<ns::Error>& error);
    // Closes the window and ends the modal session with the sender's tag.
    void buttonAction(QObject* sender);

    QPlainTextEdit* textView() const { return textView_; }
    QPushButton* acceptButton() const { return accept_; }
    QPushButton* refuseButton() const { return refuse_; }

    // Enables or disables every control of the window with that tag.
    void setControlsWithTagEnabled(int tag, bool enabled);
    static int tagOf(const QObject* control);

protected:
    void showText(const QString& text);
    QPlainTextEdit* textView_ = nullptr;
    QPushButton* accept_ = nullptr;
    QPushButton* refuse_ = nullptr;
};

// A text field that shows its URL as a link and hands a click on it to its
// handler.
class KTLicenseLinkField : public QLabel {
public:
    using LinkHandler = std::function<void(const std::string& url)>;
    explicit KTLicenseLinkField(const std::string& url, QWidget* parent = nullptr);
    void setLinkHandler(LinkHandler handler) { handler_ = std::move(handler); }
    const LinkHandler& linkHandler() const { return handler_; }
    const std::string& linkURL() const { return url_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    std::string url_;
    LinkHandler handler_;
};

// The variant that shows a link instead of the agreement text.
class KTLicenseLinkViewer : public KTLicenseViewer {
public:
    using LinkHandler = std::function<void(const std::string& url)>;

    explicit KTLicenseLinkViewer(LinkHandler handler, const std::string& url, QWidget* parent = nullptr);
    // Runs the window modally with a handler that opens the link with the
    // desktop; true when the answer was the accept tag.
    static bool runModal(const std::string& url);
    static bool runModalWithHandler(const std::string& url, LinkHandler handler);

    KTLicenseLinkField* linkField() const { return linkField_; }

private:
    KTLicenseLinkField* linkField_ = nullptr;
};

class KTLicenseController {
public:
    struct Dependencies {
        // The running bundle's marketing version (CFBundleShortVersionString).
        std::function<std::optional<std::string>()> marketingVersion;
        std::shared_ptr<ns::UserDefaults> defaults;
        std::function<bool()> runViewer;  // shows the agreement, true when accepted
        std::function<void()> terminate;  // ends the application
    };
    // The main bundle, the standard defaults, the viewer and the
    // application's terminate.
    static Dependencies defaultDependencies();

    explicit KTLicenseController(Dependencies dependencies) : deps_(std::move(dependencies)) {}

    static void performDefaultAgreementCheck();
    // Returns when the agreement is accepted for this version (now or
    // before); otherwise ends the application and answers false.
    // KTInternalInconsistencyException "Bundle version is missing!" without
    // a marketing version.
    bool performAgreementCheck();

    // The defaults key that remembers acceptance of a version.
    static std::string acceptedKey(const std::string& version);

private:
    Dependencies deps_;
};
