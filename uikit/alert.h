// KTAlert: how both programs show an alert: a free-standing window above
// the others that blocks nothing, whose buttons call a completion handler
// once with the clicked button's answer (1000, 1001, …), optionally with a
// block of secondary text or a small web page under the texts.
//
//   auto alert = ns::alertWithStyle(ns::AlertStyle::Warning, "The disk is almost full.",
//                                   std::string("Free some space."), {"OK", "Show Files"});
//   KTAlertBeginWithSecondaryText(alert, "See https://example.org/kb/space", [](long answer) { ... });
//
//   auto presenter = KTAlert::create();
//   presenter->setSecondaryInformationURL("https://example.org/notice.html");
//   presenter->setPreferredWidth(600);
//   presenter->beginAlert(alert, handler);
//
// An alert already on the screen is only raised (the second handler is
// never called). When the program is not the active one it asks for the
// user's attention (an agent or background program activates itself
// instead). Alerts open at the same time cascade, each older one moved by a
// title bar's height from the one after it. A link clicked in the web page
// opens in the user's browser (https only) and posts
// KTAlertURLClickNotificationName (object: the alert, user info
// {KTAlertURLKey: the address}); the page itself never navigates. Main
// thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/qt/alert.h"

inline constexpr char KTAlertURLClickNotificationName[] = "KTAlertURLClickNotificationName";
inline constexpr char KTAlertURLKey[] = "KTAlertURLKey";

class KTAlert {
public:
    using CompletionHandler = std::function<void(long response)>;

    static std::shared_ptr<KTAlert> create();

    const std::string& secondaryText() const { return secondaryText_; }
    void setSecondaryText(std::string text) { secondaryText_ = std::move(text); }
    const std::string& secondaryInformationURL() const { return url_; }
    void setSecondaryInformationURL(std::string url) { url_ = std::move(url); }
    double preferredWidth() const { return preferredWidth_; }
    void setPreferredWidth(double width) { preferredWidth_ = width; }
    // Whether mailto links of the web page are opened too.
    void setAllowsMailtoLinks(bool allows) { allowsMailto_ = allows; }

    // Shows alert floating and returns at once; handler (required) is
    // called once with the answer.
    void beginAlert(const std::shared_ptr<ns::Alert>& alert, CompletionHandler handler);
    // Prepares alert as beginAlert does and runs it modally.
    long runModalAlert(const std::shared_ptr<ns::Alert>& alert);
    // The web page when a URL is set, else the secondary text.
    void prepareForAlert(const std::shared_ptr<ns::Alert>& alert);
    void prepareTextForAlert(const std::shared_ptr<ns::Alert>& alert);
    void prepareWebViewForAlert(const std::shared_ptr<ns::Alert>& alert);

    // The windows of the alerts shown with beginAlert and not yet answered,
    // newest first.
    static std::vector<QWidget*> openAlertWindows();
    // Moves the open alerts into a cascade (done after each beginAlert).
    static void cascadeOpenAlerts();

    // The size the web page accessory gets in an alert window of size
    // window (0 × 0 without one) for a preferred width.
    static QSize webViewSizeForWindow(const QSize& window, double preferredWidth);

    KTAlert() = default; // use create()

private:
    std::string secondaryText_;
    std::string url_;
    double preferredWidth_ = 0;
    bool allowsMailto_ = false;
};

// The NSAlert extensions: the usual ways to show an alert.
// Shows alert through a new KTAlert, with text (when given) as secondary
// text in the small font and the secondary text colour.
void KTAlertBeginWithSecondaryText(const std::shared_ptr<ns::Alert>& alert, const std::optional<std::string>& text,
                                   KTAlert::CompletionHandler handler);
// Shows alert through a new KTAlert with the web page at url.
void KTAlertBeginWithSecondaryURL(const std::shared_ptr<ns::Alert>& alert, const std::string& url,
                                  double preferredWidth, KTAlert::CompletionHandler handler);
// The platform's sheet on window; nothing added.
void KTAlertBeginSheetForWindow(const std::shared_ptr<ns::Alert>& alert, QWidget* window,
                                KTAlert::CompletionHandler handler);
