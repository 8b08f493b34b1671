/*
 * Shows an installer request as a modal alert and turns the answer into a button index.
 */
#include "appframework/gui/app_installer_alerts.h"

#include "platform/qt/alert.h"

KTAppInstaller::AlertPresenter KTAppInstallerAlertPresenter()
{
    return [](const KTAppInstaller::AlertRequest& request) {
        auto alert = ns::alertWithStyle(request.critical ? ns::AlertStyle::Critical : ns::AlertStyle::Warning,
                                        request.message, request.informative, request.buttons);
        const long answer = alert->runModal();
        // Button answers count up from the first, so the second button gives 1.
        const long index = answer - ns::kAlertFirstButtonReturn;
        return index >= 0 && index < static_cast<long>(request.buttons.size()) ? static_cast<int>(index) : -1;
    };
}
