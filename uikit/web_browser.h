// KTWebBrowser: a small browser window for the program's own documents
// (its help): back and forward buttons, a home button, and a text browser.
//
//   KTWebBrowser* help = KTWebBrowser::webBrowserWithURL(QUrl::fromLocalFile(indexPath));
//
// Only local documents are shown: files inside the bundle's Resources
// folder and qrc: resources. A clicked https link opens in the user's
// browser (ns::openURL); any other link is not followed. No web engine is
// involved: documents are HTML as QTextBrowser shows it, without scripts.
// Alt+Left and Alt+Right go back and forward. Main thread only.
#pragma once

#include <QTextBrowser>
#include <QUrl>
#include <QWidget>

class QToolButton;

class KTWebBrowser : public QWidget {
public:
    explicit KTWebBrowser(QWidget* parent = nullptr);

    // A browser whose home page is url, shown and centred; it goes home
    // when url is valid. The caller keeps it (it is not deleted on close).
    static KTWebBrowser* webBrowserWithURL(const QUrl& url);

    QUrl homepage() const { return homepage_; }
    void setHomepage(const QUrl& url) { homepage_ = url; }

    // Loads the home page; without one, beeps (ns::beep) and loads nothing.
    void goHome();
    // 0: back, 1: forward; anything else does nothing.
    void goBackForward(int segment);
    // Centres the window on its screen and shows it.
    void showWindow();

    // Whether url is a document the browser shows itself.
    bool isLocalDocument(const QUrl& url) const;

    QTextBrowser* webView() const;
    QToolButton* backButton() const { return back_; }
    QToolButton* forwardButton() const { return forward_; }
    QToolButton* homeButton() const { return home_; }

private:
    class View;
    void followLink(const QUrl& url);
    void loaded();

    QUrl homepage_;
    View* view_;
    QToolButton* back_;
    QToolButton* forward_;
    QToolButton* home_;
};
