// The installer's alerts on the screen: KTAppInstaller's alert requests
// shown through the process's alert presenter (platform/qt/alert.h).
//
//   KTAppInstaller installer;
//   installer.setAlertPresenter(KTAppInstallerAlertPresenter());
//   installer.installWithUpgradePath(upgrade, bundlePath);
#pragma once

#include "appframework/app_installer.h"

// Shows each request modally as a warning (or critical) alert with its
// buttons in order, and answers the index of the button pressed, or -1 when
// the alert closed without one.
KTAppInstaller::AlertPresenter KTAppInstallerAlertPresenter();
