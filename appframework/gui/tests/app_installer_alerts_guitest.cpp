// The installer's alerts reach the process's alert presenter with their
// style, texts and buttons, and the presenter's answer comes back as the
// index of the button (-1 for an alert closed without one).
#include "appframework/gui/app_installer_alerts.h"

#include "platform/qt/alert.h"
#include "platform/qt/tests/support/qt_test_application.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Swaps the process-wide alert presenter for a recorder that answers at once, so the installer's
// alert function runs without a window or a user. Each call to show hands over an alert; the
// recorder copies its parts and returns the scripted answer, and the test checks which button
// index comes back.
class Answering : public ns::AlertPresenter {
public:
    long answer = ns::kAlertFirstButtonReturn;
    ns::AlertStyle style = ns::AlertStyle::Informational;
    std::string message, informative;
    std::vector<std::string> buttons;

    long runModal(const ns::Alert& alert) override
    {
        style = alert.alertStyle();
        message = alert.messageText();
        informative = alert.informativeText();
        buttons = alert.buttonTitles();
        return answer;
    }
    // The completion is never called here, so code that switched to a sheet fails the test by this
    // message.
    void beginSheet(const ns::Alert&, QWidget*, std::function<void(long)>) override { ADD_FAILURE() << "no sheets"; }
};

TEST(AppInstallerAlerts, ShownAsRequestedAndAnsweredByButtonIndex)
{
    velmora_test::testApplication();
    auto presenter = std::make_shared<Answering>();
    auto previous = ns::setAlertPresenter(presenter);
    const auto show = KTAppInstallerAlertPresenter();

    KTAppInstaller::AlertRequest prompt{false, "Copy to Computer?", "<b>Velmora</b> & more",
                                        {"Copy to the kestrune Folder and Relaunch", "Continue", "Quit"}};
    struct Case {
        long answer;
        int expected;
    };
    // The prompt has three buttons, so the valid indexes are 0 to 2. The third button's code gives
    // 2; the code one above it would give 3, which names no button and must become -1.
    for (const Case& c : {Case{ns::kAlertFirstButtonReturn, 0}, Case{ns::kAlertThirdButtonReturn, 2},
                          Case{ns::kModalResponseCancel, -1}, Case{ns::kAlertThirdButtonReturn + 1, -1}}) {
        presenter->answer = c.answer;
        EXPECT_EQ(show(prompt), c.expected) << c.answer;
    }
    EXPECT_EQ(presenter->style, ns::AlertStyle::Warning);
    EXPECT_EQ(presenter->message, prompt.message);
    EXPECT_EQ(presenter->informative, prompt.informative);
    EXPECT_EQ(presenter->buttons, prompt.buttons);

    presenter->answer = ns::kAlertFirstButtonReturn;
    EXPECT_EQ(show({true, "Copy Error", "could not be copied", {"Quit"}}), 0);
    EXPECT_EQ(presenter->style, ns::AlertStyle::Critical);
    // The presenter is shared by the whole process. The checks above are all EXPECT, so a failed
    // one still reaches this line and later tests get the earlier presenter back.
    ns::setAlertPresenter(previous);
}

} // namespace
