/*
 * Runs the recovery set-up against folders in a scratch directory and checks what it leaves there:
 * the autostart entry, the copied application bundle, the marker file and the log lines. Small
 * builders at the top make a bundle and a minimal system root. The tests then go from the entry
 * text, through the install that writes it, up to the pre and post steps that wrap a copy. Log
 * output is caught by a CapturedLines object that has to exist before the call under test, and
 * most tests compare its whole text, so an extra line fails them too.
 */
#include "clone/setup/recovery_setup.h"

#include "backupconfig/fsitem/item.h"
#include "media/media.h"

#include "clone/setup/tests/store_payload.h"
#include "testing/captured_lines.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

namespace {

using velmora_test::CapturedLines;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;

// An empty argument leaves its key out altogether, which is how the "no identifier" bundle is
// made. Values go into the XML unescaped, so pass text without markup characters.
std::string info_plist(const std::string& identifier, const std::string& executable)
{
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    if (!identifier.empty())
        body += "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n";
    if (!executable.empty())
        body += "<key>CFBundleExecutable</key><string>" + executable + "</string>\n";
    return body + "</dict>\n</plist>\n";
}

// An application bundle as the build assembles one.
std::string make_app(const std::string& folder, const std::string& name, const std::string& identifier)
{
    const std::string app = folder + "/" + name;
    // The executable named here has to match the file written under Contents/MacOS, because the
    // expected autostart entry points at that path.
    writeFile(app + "/Contents/Info.plist", info_plist(identifier, "Velmora"));
    writeFile(app + "/Contents/MacOS/Velmora", "#!/bin/sh\n", 0755);
    writeFile(app + "/Contents/Resources/en.lproj/Localizable.strings", "{}");
    return app;
}

// A small Debian-like root.
void make_system(const std::string& root)
{
    // Both files are needed: KT::is_system_volume is declared to want etc/os-release together with
    // an init program. The post set-up cases use the same root as a target that holds a system.
    writeFile(root + "/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\n");
    writeFile(root + "/sbin/init", "x", 0755);
}

using recovery_test::payload;

TEST(RecoveryAutostart, EntryStartsTheApplicationWithItsRecoveryArgument)
{
    ScratchDir dir("autostart");
    // The second case covers two layers of escaping in the desktop entry format. Inside a quoted
    // argument, a double quote, dollar, backtick or backslash takes a backslash in front; the
    // string value then doubles every backslash. So a dollar sign ends up behind two backslashes
    // in the file, and the single backslash between y and z becomes four.
    struct Case {
        std::string executable;
        std::string exec;  // the Exec value as written in the file
    } cases[] = {
        {"/opt/kestrune/Velmora.app/Contents/MacOS/Velmora",
            "\"/opt/kestrune/Velmora.app/Contents/MacOS/Velmora\" -KestruneRecovery"},
        {"/opt/my apps/V\"$x`y\\z", "\"/opt/my apps/V\\\\\"\\\\$x\\\\`y\\\\\\\\z\" -KestruneRecovery"},
    };
    for (const auto& c : cases) {
        const std::string text = KT::recovery_autostart_entry("Velmora", c.executable);
        // The newlines on both sides make the match cover the whole line, so text after the
        // argument would fail.
        EXPECT_NE(text.find("\nExec=" + c.exec + "\n"), std::string::npos) << text;
        writeFile(dir.file("entry.desktop"), text);
        // Needs desktop-file-validate on the machine running the tests.
        const auto check = velmora_test::run_command(dir, "desktop-file-validate " + dir.file("entry.desktop"));
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(check.out, "") << "no warnings either";
    }
    // An empty string means refusal. A newline in either value would let it add lines of its own,
    // here a second group header or another Exec key, and a relative executable path is refused as
    // well.
    EXPECT_EQ(KT::recovery_autostart_entry("Velmora", "/opt/x\n[Desktop Entry]"), "");
    EXPECT_EQ(KT::recovery_autostart_entry("Vel\nExec=evil", "/opt/x"), "");
    EXPECT_EQ(KT::recovery_autostart_entry("Velmora", "relative/x"), "");
}

TEST(RecoveryApp, CopiedOntoTheTargetAndStartedAtLogin)
{
    ScratchDir dir("recapp");
    const std::string app = make_app(dir.file("build"), "Velmora.app", "com.kestrunelabs.velmora");
    const std::string target = dir.file("target");
    std::filesystem::create_directories(target);
    CapturedLines lines;
    EXPECT_EQ(KT::install_recovery_app(target, app), 0);
    EXPECT_EQ(lines.text(), "");
    const std::string copied = target + "/opt/kestrune/Velmora.app";
    // The paths reach the shell unquoted, so the scratch path must not hold spaces. diff -r
    // compares names and contents, not permission bits.
    EXPECT_EQ(std::system(("diff -r " + app + " " + copied + " >/dev/null").c_str()), 0);
    const std::string entry = readFile(target + "/etc/xdg/autostart/com.kestrunelabs.velmora.desktop");
    // The entry holds the path as the started copy will see it, without the target prefix.
    EXPECT_EQ(entry, KT::recovery_autostart_entry("Velmora", "/opt/kestrune/Velmora.app/Contents/MacOS/Velmora"));
    // Two empty strings would also pass the comparison above.
    EXPECT_FALSE(entry.empty());
}

TEST(RecoveryApp, RefusesWhatIsNotAnApplicationBundle)
{
    ScratchDir dir("recapp-bad");
    // The bundle identifier becomes the name of the autostart file. With "../../../etc/evil", the
    // three steps up from etc/xdg/autostart would reach the target's root and name
    // etc/evil.desktop there.
    struct Case {
        const char* what;
        std::string app;
    } cases[] = {
        {"not named .app", make_app(dir.file("a"), "Velmora", "com.kestrunelabs.velmora")},
        {"no identifier", make_app(dir.file("b"), "Velmora.app", "")},
        {"identifier that names a folder", make_app(dir.file("c"), "Velmora.app", "../../../etc/evil")},
        {"missing", dir.file("d/Velmora.app")},
    };
    for (const auto& c : cases) {
        const std::string target = dir.file(std::string("target-") + c.what);
        std::filesystem::create_directories(target);
        CapturedLines lines;
        EXPECT_EQ(KT::install_recovery_app(target, c.app), EINVAL) << c.what;
        EXPECT_EQ(lines.text(), "WARN," + std::to_string(EINVAL) + ",invalid recovery app\n") << c.what;
        // With neither folder present, the bundle must have been checked before anything was
        // written.
        EXPECT_FALSE(std::filesystem::exists(target + "/opt")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(target + "/etc")) << c.what;
    }
}

TEST(RecoveryApp, AutostartFolderReachedThroughALinkIsNotWritten)
{
    ScratchDir dir("recapp-link");
    const std::string app = make_app(dir.file("build"), "Velmora.app", "com.kestrunelabs.velmora");
    const std::string target = dir.file("target");
    const std::string elsewhere = dir.file("elsewhere");
    std::filesystem::create_directories(target + "/etc/xdg");
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, target + "/etc/xdg/autostart");
    CapturedLines lines;
    // The failure comes back as 1, not as an errno value, and the log line carries the same
    // number.
    EXPECT_EQ(KT::install_recovery_app(target, app), 1);
    EXPECT_EQ(lines.text(), "WARN,1,Failed to write " + target + "/etc/xdg/autostart/com.kestrunelabs.velmora.desktop\n");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(RecoverySetup, PreSetupOnlyForASystemSourceAndAnotherTarget)
{
    ScratchDir dir("recpre");
    const std::string system = dir.file("system");
    make_system(system);
    const std::string plain = dir.file("plain");
    writeFile(plain + "/file", "x");
    const std::string target = dir.file("target");
    std::filesystem::create_directories(target);
    struct Case {
        std::string source, target, lines;
    } cases[] = {
        {system, target, "INFO,pre recovery setup: " + target + "\nINFO,pre system setup: " + target + "\n"},
        {plain, target, ""},
        {system, "/", ""},
        {system, dir.file("missing"), ""},
    };
    // An empty expected text means the step did nothing. Level 1 is needed to catch the INFO
    // lines, and their order shows that the recovery step reports before the system step it calls.
    for (const auto& c : cases) {
        CapturedLines lines(1);
        KT::recovery_pre_setup(payload(c.source, c.target));
        EXPECT_EQ(lines.text(), c.lines) << c.source << " -> " << c.target;
    }
    // A payload of the wrong type is a caller's mistake: the exception gets out instead of
    // becoming a log line.
    EXPECT_THROW(KT::recovery_pre_setup(std::any(std::string("/x"))), std::bad_any_cast);
}

TEST(RecoverySetup, PostSetupMarksAndInstallsOnlyAfterASuccessfulCopy)
{
    ScratchDir dir("recpost");
    const std::string app = make_app(dir.file("build"), "Velmora.app", "com.kestrunelabs.velmora");
    // The source is "/" throughout, so the cases differ only in target and outcome. The nullptr
    // makes an empty std::function, which would throw if called, so it has to be tested first and
    // counts as no success.
    struct Case {
        const char* what;
        bool system_target;
        std::function<bool()> succeeded;
        bool set_up;
    } cases[] = {
        {"successful copy", true, [] { return true; }, true},
        {"failed copy", true, [] { return false; }, false},
        {"outcome unknown", true, nullptr, false},
        {"target holds no system", false, [] { return true; }, false},
    };
    for (const auto& c : cases) {
        const std::string target = dir.file(std::string("t-") + c.what);
        std::filesystem::create_directories(target);
        if (c.system_target)
            make_system(target);
        // Taken before the call, so that a refused set-up can be shown to have left the tree as it
        // was.
        const auto before = velmora_test::tree_listing(target);
        CapturedLines lines(1);
        KT::recovery_post_setup(payload("/", target), kestrune::u8string(app), c.succeeded);
        if (!c.set_up) {
            EXPECT_EQ(lines.text(), "") << c.what;
            EXPECT_EQ(velmora_test::tree_listing(target), before) << c.what << ": nothing may change";
            EXPECT_FALSE(KTMedia::isKestruneRecoveryVolumeAtMountedPath(target)) << c.what;
            continue;
        }
        // A folder is not a mount point, so the system steps stop at once;
        // the recovery steps still run.
        EXPECT_EQ(lines.text(), "WARN," + std::to_string(ENOTSUP) + ",Target is not a mount point: " + target + "\n" +
                                    "INFO,post recovery setup: " + target + "\n" + "INFO,installing recovery app: " + app +
                                    "\n")
            << c.what;
        struct stat st {};
        // lstat makes a symbolic link fail the regular-file check below. ASSERT stops here because
        // st means nothing after a failed call.
        ASSERT_EQ(::lstat((target + "/" + KT::recovery_marker_name).c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        EXPECT_TRUE(std::filesystem::exists(target + "/etc/xdg/autostart/com.kestrunelabs.velmora.desktop"));
        // The disk model knows the volume for the suite's recovery volume.
        EXPECT_TRUE(KTMedia::isKestruneRecoveryVolumeAtMountedPath(target)) << c.what;
    }
    // A target of "/" is never set up.
    CapturedLines lines(1);
    // The outcome is success here, so the target alone has to cause the refusal; otherwise the
    // test would write to the running system.
    KT::recovery_post_setup(payload("/", "/"), kestrune::u8string(app), [] { return true; });
    EXPECT_EQ(lines.text(), "");
    EXPECT_THROW(KT::recovery_post_setup(std::any(42), kestrune::u8string(app), [] { return true; }), std::bad_any_cast);
}

TEST(RecoverySetup, FailedInstallIsReportedAsAnError)
{
    ScratchDir dir("recpost-bad");
    const std::string target = dir.file("target");
    make_system(target);
    CapturedLines lines;
    KT::recovery_post_setup(payload("/", target), kestrune::u8string(dir.file("none.app")), [] { return true; });
    const std::string out = lines.text();
    // Searched for rather than compared whole, since the system steps add their own mount point
    // warning. The installer's EINVAL appears twice: in its own WARN line and in the ERROR line of
    // the post set-up.
    EXPECT_NE(out.find("WARN," + std::to_string(EINVAL) + ",invalid recovery app\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR," + std::to_string(EINVAL) + ",Failed to install " + dir.file("none.app") + "\n"),
        std::string::npos)
        << out;
}

}  // namespace
