// KTHelpViewer: the application's help, the kit's web browser opened on
// the index page of the help book, the folder of HTML pages that the
// bundle's Info.plist names under "CFBundleHelpBookFolder" among its
// Resources.
//
//   KTHelpViewer::showHelp();   // a new window each time; it deletes itself when closed
//
// The page is index.htm, else index.html; with neither, the warning beep
// sounds and no window opens. The window's title is "<application> Help".
// Main thread only.
#pragma once

#include "uikit/web_browser.h"

class KTHelpViewer : public KTWebBrowser {
public:
    explicit KTHelpViewer(QWidget* parent = nullptr);

    // The new help window, or null (after the beep) without an index page.
    static KTHelpViewer* showHelp();
    // The index page of the help book of the kit's bundle; empty when none.
    static QUrl helpIndexURL();
    // "%1 Help" with the bundle's CFBundleName (localised first).
    static QString helpTitle();
};
