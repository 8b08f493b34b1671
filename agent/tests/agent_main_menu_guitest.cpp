// The agent's window commands without a menu bar: each shown window gets
// Close, Copy, Cut, Paste and Select All on the standard keys; the text
// commands reach the focused field, Close closes the window from its key.
#include "agent/agent_main_menu.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/qt/tests/support/qt_test_application.h"

namespace {

TEST(AgentMainMenu, AShownWindowAnswersTheFiveCommands)
{
    velmora_test::testApplication();
    vigilor::VLAgentMainMenu menu;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit("drive health");
    auto* label = new QLabel("no commands");
    layout->addWidget(field);
    layout->addWidget(label);
    EXPECT_EQ(vigilor::VLAgentMainMenu::shortcut(&window, "Copy"), nullptr);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const std::pair<const char*, QKeySequence::StandardKey> keys[] = {
        {"Close", QKeySequence::Close}, {"Copy", QKeySequence::Copy}, {"Cut", QKeySequence::Cut},
        {"Paste", QKeySequence::Paste}, {"Select All", QKeySequence::SelectAll}};
    for (const auto& [name, key] : keys) {
        SCOPED_TRACE(name);
        QShortcut* s = vigilor::VLAgentMainMenu::shortcut(&window, name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->key(), QKeySequence(key));
    }

    field->setFocus();
    field->deselect();
    Q_EMIT vigilor::VLAgentMainMenu::shortcut(&window, "Select All")->activated();
    EXPECT_EQ(field->selectedText(), "drive health");
    Q_EMIT vigilor::VLAgentMainMenu::shortcut(&window, "Cut")->activated();
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(QApplication::clipboard()->text(), "drive health");
    Q_EMIT vigilor::VLAgentMainMenu::shortcut(&window, "Paste")->activated();
    EXPECT_EQ(field->text(), "drive health");
    // A widget without the command is left alone.
    label->setFocus();
    Q_EMIT vigilor::VLAgentMainMenu::shortcut(&window, "Cut")->activated();
    EXPECT_EQ(label->text(), "no commands");

    // Close from its key.
    QTest::keySequence(&window, QKeySequence(QKeySequence::Close));
    EXPECT_FALSE(window.isVisible());
}

} // namespace
