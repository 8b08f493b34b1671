// The two accessory views alerts carry under their texts: a block of plain
// secondary text, and a small web page.
//
//   auto* text = new ns::AlertTextAccessory("Details at https://example.org/kb/42.");
//   alert->setAccessoryView(text);
//
//   auto* page = new ns::AlertWebPageView;
//   page->setLinkClickHandler([](const QUrl& url) { ns::openURL(url); });
//   page->load("https://example.org/notice.html");
//   alert->setAccessoryView(page);
//
// Both are read-only and selectable. Text is never taken as markup: only
// https addresses in it become links, and a click on one opens it with the
// desktop's browser (ns::openURL).
//
// The web page is fetched only from an https address, over a verified TLS
// connection (platform/net), at most 1 MiB within 10 seconds, and shown as
// HTML without scripts, style sheets or images from anywhere (nothing but
// the page's own text is loaded). A link clicked in it is handed to the
// link handler only when it is https (mailto too, when allowed); any other
// is ignored and logged, and the page never navigates. Main thread only.
#pragma once

#include <QTextBrowser>
#include <QUrl>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace ns {

class URLSessionDataTask;

class AlertTextAccessory : public QTextBrowser {
public:
    explicit AlertTextAccessory(const std::string& text = {}, QWidget* parent = nullptr);

    void setPlainText(const std::string& text);
    const std::string& plainText() const { return text_; }

    // The HTML the view shows for text: every character escaped, https
    // addresses (without a trailing full stop, comma, colon, semicolon,
    // closing bracket, question or exclamation mark) made links.
    static QString htmlWithLinks(const std::string& text);

    // Draws the text in the palette's secondary colour (the window text at
    // half opacity), following palette changes.
    void setUsesSecondaryTextColour(bool uses);

protected:
    QVariant loadResource(int type, const QUrl& name) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColours();

    std::string text_;
    bool secondary_ = false;
    bool applying_ = false;
};

class AlertWebPageView : public QTextBrowser {
public:
    enum class State { idle, loading, loaded, failed };

    static constexpr std::size_t kMaximumPageBytes = 1024 * 1024;
    static constexpr double kTimeoutSeconds = 10.0;

    explicit AlertWebPageView(QWidget* parent = nullptr);
    ~AlertWebPageView() override;

    // Fetches and shows the page; an address that is not https is refused
    // at once, with the reason shown in the view.
    void load(const std::string& url);

    State state() const { return state_; }
    const std::string& url() const { return url_; }
    // Why the page is not shown (failed only).
    const std::string& failureReason() const { return failure_; }

    // Called with each clicked link the policy lets through.
    void setLinkClickHandler(std::function<void(const QUrl&)> handler) { linkHandler_ = std::move(handler); }
    void setAllowsMailto(bool allows) { allowsMailto_ = allows; }
    // Called once the page is shown or has failed.
    void setFinishHandler(std::function<void()> handler) { finishHandler_ = std::move(handler); }

    // Whether a click on url is handed on.
    bool allowsLink(const QUrl& url) const;

protected:
    QVariant loadResource(int type, const QUrl& name) override;

private:
    void fail(const std::string& reason);
    void linkClicked(const QUrl& url);

    State state_ = State::idle;
    std::string url_;
    std::string failure_;
    bool allowsMailto_ = false;
    std::function<void(const QUrl&)> linkHandler_;
    std::function<void()> finishHandler_;
    std::shared_ptr<URLSessionDataTask> task_;
    std::shared_ptr<bool> alive_;
};

} // namespace ns
