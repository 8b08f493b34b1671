// Desktop entries: each fixture's verdict (usable or not) is the one
// desktop-file-validate gives the same bytes, and the values read back.
#include "base/desktop_entry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/command.h"
#include "testing/scratch_dir.h"

namespace {

// One desktop file as text, with the name used for its scratch file and for the trace of a
// failure.
struct Fixture {
    const char* name;
    std::string text;
    bool usable;  // what the fixture was written to be
};

const std::vector<Fixture>& fixtures()
{
    // Built on the first call and shared afterwards. The last fixture gives its length, 27,
    // because a string made from the bare literal would stop at the first NUL: it holds 25
    // characters of text and two NUL bytes.
    static const std::vector<Fixture> all = {
        {"app", "[Desktop Entry]\nType=Application\nName=Good\nExec=good %U\n", true},
        {"comments-first", "# made by hand\n\n[Desktop Entry]\nType=Application\nName=Tools\nExec=tools\n", true},
        {"localised", "[Desktop Entry]\nType=Application\nName=x\nName[de_DE@euro]=y\nExec=x\nX-Vendor-Key=1\n", true},
        {"actions",
         "[Desktop Entry]\nType=Application\nName=A\nExec=a\nActions=new;\n\n[Desktop Action new]\nName=New\nExec=a -n\n",
         true},
        {"blanks-around-equals", "[Desktop Entry]\nType = Application\nName = Spaced\nExec = spaced\n", true},
        {"link", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org/\n", true},
        {"empty", "", false},
        {"no-name", "[Desktop Entry]\nType=Application\nExec=x\n", false},
        {"no-type", "[Desktop Entry]\nName=x\nExec=x\n", false},
        {"other-group-first", "[Foo]\nName=x\n[Desktop Entry]\nType=Application\nName=x\nExec=x\n", false},
        {"key-before-group", "Name=x\n[Desktop Entry]\nType=Application\nName=x\nExec=x\n", false},
        {"key-twice", "[Desktop Entry]\nType=Application\nName=x\nName=y\nExec=x\n", false},
        {"group-twice", "[Desktop Entry]\nType=Application\nName=x\nExec=x\n[Desktop Entry]\nName=y\n", false},
        {"garbage-line", "[Desktop Entry]\nType=Application\nName=x\nExec=x\nthis line is garbage\n", false},
        {"not-a-boolean", "[Desktop Entry]\nType=Application\nName=x\nExec=x\nTerminal=yes\n", false},
        {"not-utf8", "[Desktop Entry]\nType=Application\nName=\xff\xfe\nExec=x\n", false},
        {"unknown-type", "[Desktop Entry]\nType=Program\nName=x\nExec=x\n", false},
        {"bad-key", "[Desktop Entry]\nType=Application\nName=x\nExec=x\nKey_With_Underscore=1\n", false},
        {"open-header", "[Desktop Entry]\nType=Application\nName=x\nExec=x\n[Desktop Action a\n", false},
        {"truncated-binary", std::string("[Desktop Entry]\nType=Appl\0\0\0", 27), false},
    };
    return all;
}

TEST(DesktopEntryTest, VerdictsAgreeWithDesktopFileValidate)
{
    // Without the tool there is nothing to compare with, so the test is skipped. The shell's
    // "command -v" prints nothing for a program it cannot find.
    if (velmora_test::command_output("command -v desktop-file-validate").empty())
        GTEST_SKIP() << "desktop-file-validate is not installed";
    velmora_test::ScratchDir dir("desktop-entry");
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.file(std::string(f.name) + ".desktop");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the validator opens the file. Binary mode keeps the bytes as written.
        std::ofstream(path, std::ios::binary) << f.text;
        const auto oracle = velmora_test::run_command(dir, "desktop-file-validate '" + path + "'");
        // The path is put in single quotes, which works as long as neither the scratch folder nor
        // a fixture's name contains one. Exit status 0 is read as usable, a positive one as not
        // usable, and a negative one stops the test as no verdict at all.
        ASSERT_GE(oracle.status, 0);
        const bool oracleUsable = oracle.status == 0;
        // The fixture is what it was written to be, by the oracle's reading.
        ASSERT_EQ(oracleUsable, f.usable) << oracle.out << oracle.err;
        // An empty optional means the entry is usable; otherwise it holds the reason, which must
        // not be an empty text.
        const auto problem = KTDesktopEntryProblem(f.text);
        EXPECT_EQ(!problem.has_value(), oracleUsable) << (problem ? *problem : "no problem") << "\noracle: " << oracle.out;
        if (problem) { EXPECT_FALSE(problem->empty()); }
    }
}

TEST(DesktopEntryTest, ValuesComeFromTheMainGroupWithEscapesResolved)
{
    // The localised Name[fr] stands before the plain Name, so a lookup that ignored the bracket
    // would return "Nom". Backslashes are doubled for C++: the parser itself sees sequences such
    // as \s and \n.
    const std::string text = "# c\n[Desktop Entry]\nType=Application\nName[fr]=Nom\nName = Two\\sWords\\tand\\\\\n"
                             "Comment=a\\nb\nExec=prog\n[Desktop Action x]\nIcon=not-this\nName=Other\n";
    // The blanks around the equals sign are not part of the value, \s has become a space, and the
    // doubled backslash at the end a single one.
    EXPECT_EQ(KTDesktopEntryValue(text, "Name"), "Two Words\tand\\");
    EXPECT_EQ(KTDesktopEntryValue(text, "Comment"), "a\nb");
    EXPECT_EQ(KTDesktopEntryValue(text, "Icon"), std::nullopt) << "a key of another group";
    // A file without the main group gives no value, even though the key exists in another group.
    EXPECT_EQ(KTDesktopEntryValue("[Other]\nName=x\n", "Name"), std::nullopt);
}

} // namespace
