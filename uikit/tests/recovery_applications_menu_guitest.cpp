// The recovery applications menu from a fake XDG data folder: which
// entries show, their titles and order, the Exec rules, and a choice
// starting the test's recorder with the expected arguments.
#include "uikit/recovery_applications_menu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text_log.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"

namespace {

using Arguments = std::optional<std::vector<std::string>>;

// A null result refuses the whole line and differs from a list with an empty string in it, which
// is a real argument: run "" gives two arguments. Shell syntax outside quotes, such as ; | > $ and
// backquotes, is refused and not passed on as text.
TEST(RecoveryApplicationsMenu, ExecLinesSplitAsDesktopEntriesQuoteThem)
{
    // Field codes vanish and take their argument with them if nothing else is in it: gedit %U
    // gives one argument, while --icon=%i leaves --icon= behind. %% becomes a single percent sign
    // and an unknown code such as %z refuses the line. Inside double quotes a backslash may
    // precede a quote, a dollar sign, a backquote or a backslash, but not n. %U alone is refused
    // since no program is left.
    const std::pair<const char*, Arguments> cases[] = {
        {"gedit %U", std::vector<std::string>{"gedit"}},
        {"\"/opt/My App/run\" --x=1 %f", std::vector<std::string>{"/opt/My App/run", "--x=1"}},
        {"run \"a \\\"quoted\\\" word\" 100%%", std::vector<std::string>{"run", "a \"quoted\" word", "100%"}},
        {"run \"\\$HOME \\\\ \\`x\\`\"", std::vector<std::string>{"run", "$HOME \\ `x`"}},
        {"run --icon=%i  --name=%c", std::vector<std::string>{"run", "--icon=", "--name="}},
        {"  spaced\targs  ", std::vector<std::string>{"spaced", "args"}},
        {"run \"\"", std::vector<std::string>{"run", ""}},
        {"sh -c 'rm -rf ~'", std::nullopt},
        {"run; reboot", std::nullopt},
        {"run | tee x", std::nullopt},
        {"run > /tmp/x", std::nullopt},
        {"run $HOME", std::nullopt},
        {"run `id`", std::nullopt},
        {"run \"unclosed", std::nullopt},
        {"run %z", std::nullopt},
        {"run \"\\n\"", std::nullopt},
        {"%U", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [exec, expected] : cases)
        EXPECT_EQ(KTRecoveryDiskApplicationsMenu::execArguments(exec), expected) << exec;
}

class RecoveryMenu : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        // Installed before any folder is read, because the tests count the warnings that reading
        // produces.
        KT::log::set_logger(log);
        user = dir.file("user/applications");
        system = dir.file("system/applications");
        std::filesystem::create_directories(user);
        std::filesystem::create_directories(system + "/kde");
        recorder = dir.file("recorder");
        record = dir.file("record");
        // Writes one argument per line to a temporary name and renames it at the end. The test
        // waits for the final name to exist, so it cannot read a half-written record. The mode
        // 0755 lets the script be started directly.
        velmora_test::writeFile(recorder,
                                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                                    ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n",
                                0755);
        // The same file name is in both folders with different titles, so the result tells which
        // folder took precedence.
        entry(user, "org.example.Editor.desktop", "Name=Text Editor\nName[de]=Texteditor\nCategories=Utility;TextEditor;\n"
                                                  "Exec=" + recorder + " --new-window %U\n");
        entry(system, "org.example.Editor.desktop", "Name=Old Editor\nCategories=Utility;\nExec=old\n");
        // The program path and an argument with a space are quoted, which a split at plain spaces
        // would break apart.
        entry(system, "org.example.Paint.desktop",
              "Name=Paint\nCategories=Graphics;2DGraphics;\nExec=\"" + recorder + "\" \"--file name\" %f\n");
        // No file named viewer is made by this fixture, and the entry is still expected in the
        // menu: without a TryExec key an absent program does not remove it.
        entry(system, "kde/org.example.Viewer.desktop", "Name=Picture Viewer\nCategories=Graphics;\nExec=viewer %F\n");
        entry(system, "hidden.desktop", "Name=Hidden One\nHidden=true\nExec=hidden\n");
        // Hidden in the user's folder must also suppress the system entry of the same name below,
        // not merely drop itself.
        entry(user, "org.example.Gone.desktop", "Name=Deleted by the user\nHidden=true\nExec=gone\n");
        entry(system, "org.example.Gone.desktop", "Name=Gone\nExec=gone\n");
        entry(system, "nodisplay.desktop", "Name=Helper\nNoDisplay=true\nExec=helper\n");
        entry(system, "gnomeonly.desktop", "Name=GNOME Only\nOnlyShowIn=GNOME;\nExec=g\n");
        entry(system, "kdeonly.desktop", "Name=Konsole\nOnlyShowIn=KDE;\nCategories=System;\nExec=konsole\n");
        entry(system, "notkde.desktop", "Name=Not in KDE\nNotShowIn=KDE;\nExec=n\n");
        entry(system, "com.kestrunelabs.Velmora.desktop", "Name=Velmora\nCategories=System;\nExec=velmora\n");
        // The single quotes make the Exec line unacceptable. This entry is left out with a
        // warning, whereas the hidden, foreign and malformed ones are left out silently.
        entry(system, "badexec.desktop", "Name=Bad\nExec=sh -c 'echo; rm'\n");
        entry(system, "missing.desktop", "Name=Missing\nTryExec=/nonexistent/program\nExec=/nonexistent/program\n");
        entry(system, "zeta.desktop", "Name=zeta\nExec=zeta\n");
        entry(system, "alpha.desktop", "Name=Alpha\nExec=alpha\n");
        velmora_test::writeFile(system + "/link.desktop", "[Desktop Entry]\nType=Link\nName=Web\nURL=https://x\n");
        velmora_test::writeFile(system + "/broken.desktop", "not a desktop entry at all\n");
        // A well-formed entry under the wrong extension, so it is the file name that must keep it
        // out.
        velmora_test::writeFile(system + "/notes.txt", "[Desktop Entry]\nType=Application\nName=Notes\nExec=n\n");
    }
    // The capture belongs to the fixture, so the logger is taken down before the fixture's members
    // go.
    void TearDown() override { KT::log::remove_logger(); }

    static void entry(const std::string& folder, const std::string& name, const std::string& keys)
    {
        velmora_test::writeFile(folder + "/" + name, "[Desktop Entry]\nType=Application\n" + keys);
    }

    // A trailing slash marks an action that opens a submenu, which lets one list of strings check
    // titles, order and kind together.
    static std::vector<std::string> titles(const QMenu* menu)
    {
        std::vector<std::string> out;
        for (QAction* a : menu->actions()) out.push_back(a->text().toStdString() + (a->menu() ? "/" : ""));
        return out;
    }

    velmora_test::ScratchDir dir{"recovery-menu"};
    // Members are built before SetUp() runs, so the environment is in place before any entry is
    // read. KDE decides the OnlyShowIn and NotShowIn cases, and the language keeps the German
    // title of the editor from being picked.
    velmora_test::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", std::string("KDE")};
    velmora_test::ScopedEnv language{"LANGUAGE", std::string("en")};
    std::shared_ptr<velmora_test::TextLogCapture> log = std::make_shared<velmora_test::TextLogCapture>();
    std::string user, system, recorder, record;
};

TEST_F(RecoveryMenu, EntriesAreGroupedByMainCategorySortedAndFilteredAsTheDesktopDoes)
{
    // The folders go in order of precedence, the user's first. The caller owns the menu that comes
    // back.
    std::unique_ptr<QMenu> menu(
        KTRecoveryDiskApplicationsMenu::applicationsMenuFromFolders({user, system}, "com.kestrunelabs.Velmora.desktop"));
    EXPECT_EQ(menu->title(), QStringLiteral("Applications"));
    EXPECT_EQ(titles(menu.get()),
              (std::vector<std::string>{"Accessories/", "Alpha", "Graphics/", "System Tools/", "zeta"}))
        << "case does not count in the order";
    // The positions follow the order checked just above: 0, 2 and 3 are submenus, while 1 and 4
    // are plain programs without a category and have no menu to look into.
    const auto actions = menu->actions();
    EXPECT_EQ(titles(actions[0]->menu()), std::vector<std::string>{"Text Editor"}) << "the user's entry wins";
    EXPECT_EQ(titles(actions[2]->menu()), (std::vector<std::string>{"Paint", "Picture Viewer"}));
    EXPECT_EQ(titles(actions[3]->menu()), std::vector<std::string>{"Konsole"}) << "not the program itself";
    EXPECT_FALSE(titles(menu.get()).empty());

    // Reads the same folders a second time with no own id, so Velmora's entry stays in. This
    // second reading is also why two warnings are expected at the end.
    const auto apps = KTRecoveryDiskApplicationsMenu::applicationsInFolders({user, system}, "");
    bool sawSub = false, sawOwn = false;
    for (const auto& app : apps) {
        // The file kde/org.example.Viewer.desktop gets the id kde-org.example.Viewer.desktop.
        sawSub = sawSub || app.id == "kde-org.example.Viewer.desktop";
        sawOwn = sawOwn || app.id == "com.kestrunelabs.Velmora.desktop";
        EXPECT_NE(app.id, "org.example.Gone.desktop") << "a hidden entry of the user hides the system's";
    }
    EXPECT_TRUE(sawSub) << "ids of entries in subfolders join the folder names with -";
    EXPECT_TRUE(sawOwn) << "kept when it is not the program's own id";
    const auto warnings = log->linesStartingWith(KT::log::level_warning, "");
    ASSERT_EQ(warnings.size(), 2u) << "once for each time the folders were read";
    for (const auto& w : warnings) EXPECT_NE(w.find("badexec.desktop"), std::string::npos) << w;
}

TEST_F(RecoveryMenu, AChoiceStartsTheProgramWithItsArgumentsAndNoShell)
{
    std::unique_ptr<QMenu> menu(KTRecoveryDiskApplicationsMenu::applicationsMenuFromFolders({user, system}, ""));
    QAction* graphics = nullptr;
    // Searches by title, since a position would shift with every entry added to the fixture.
    for (QAction* a : menu->actions())
        if (a->text() == QStringLiteral("Graphics")) graphics = a;
    ASSERT_TRUE(graphics && graphics->menu());
    // value(0) answers null for an empty list where an index would be out of range. The first
    // entry is Paint, which sorts before Picture Viewer.
    QAction* paint = graphics->menu()->actions().value(0);
    ASSERT_TRUE(paint);
    EXPECT_TRUE(paint->isEnabled());
    paint->trigger();
    // The program runs on its own after trigger() returns, so the test polls for its record: 500
    // rounds of 10 milliseconds, about 5 seconds at most.
    for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The script prints a line per argument. Splitting at the space would give two lines, and a %f
    // passed on would add another.
    EXPECT_EQ(velmora_test::readFile(record), "--file name\n") << "one argument, the field code gone";
}

} // namespace
