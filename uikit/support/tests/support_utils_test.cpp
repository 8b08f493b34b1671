// The single diagnostics of a support log: journal fixtures read through
// the journal-folder seam, the system profile against the system's tools,
// crash-report folders and a fake coredumpctl on PATH, and the suite's
// process names from a bundle's install plan.
#include "uikit/support/support_utils.h"

#include "platform/foundation/bundle.h"
#include "testing/environment.h"
#include "testing/fake_tool.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "uikit/support/tests/journal_fixture.h"
#include "uikit/support/tests/xar_oracle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

using velmora_test::ScopedEnv;
using velmora_test::ScratchDir;

// Plain substring search with regard to case. An empty part is found in every text, so callers
// that look for the absence of a value have to skip empty ones.
bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A journal with one entry for each reason to be kept or dropped: process name, cut-off name, age,
// another program, and the agent, which is found by its user unit.
class SupportJournal : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string unit = KTSupportAgentUserUnit;
        // The second value of an entry is its age in seconds: 3600 is an hour ago, 2 * 86400 two
        // days. The agent's entry has a command name that the tests do not ask for, so its line
        // can reach the filtered log only through the unit.
        auto folder = support_test::writeJournal(
            dir_, {
                      {{{"_COMM", "Velmora"}, {"MESSAGE", "application line"}}, 3600},
                      {{{"_COMM", "velmorad"}, {"MESSAGE", "daemon line"}}, 120},
                      // the kernel keeps 15 bytes of a command name
                      {{{"_COMM", "com.kestrunelab"}, {"MESSAGE", "helper line"}}, 60},
                      {{{"_COMM", "Velmora"}, {"MESSAGE", "two days ago"}}, 2 * 86400},
                      {{{"_COMM", "sshd"}, {"MESSAGE", "another program"}}, 30},
                      {{{"_COMM", "Vigilor"}, {"_SYSTEMD_USER_UNIT", unit}, {"MESSAGE", "agent line"}}, 20},
                  });
        // Skipping in SetUp also skips the test body, so the tests may take the journal for
        // granted.
        if (!folder)
            GTEST_SKIP() << "systemd-journal-remote is not installed";
        KTSupportUtils::setJournalFolder(*folder);
    }
    void TearDown() override { KTSupportUtils::setJournalFolder(std::nullopt); }

    ScratchDir dir_{"journal"};
};

TEST_F(SupportJournal, TheFilteredLogHoldsTheLastDayOfTheSuitesProcesses)
{
    // The last name is longer than a journal entry can show. Cut to its first 15 bytes it is
    // "com.kestrunelab", the name in the fixture.
    const std::string log =
        KTSupportUtils::systemLogForProcesses({"Velmora", "velmorad", "com.kestrunelabs.Velmora.vurid"});
    EXPECT_TRUE(has(log, "application line")) << log;
    EXPECT_TRUE(has(log, "daemon line"));
    EXPECT_TRUE(has(log, "helper line")) << "a name longer than the kernel keeps matches by its first 15 bytes";
    EXPECT_FALSE(has(log, "two days ago")) << "only the last 24 hours";
    EXPECT_FALSE(has(log, "another program"));
    EXPECT_TRUE(has(log, std::string(KTSupportAgentUserUnit) + ":\n")) << log;
    EXPECT_TRUE(has(log, "agent line")) << "the agent's user unit, under its heading";
    // One whole piece of an output line, host, command name and message, fixes the format and not
    // just the presence of the text.
    EXPECT_TRUE(has(log, "testhost Velmora: application line")) << "short-iso lines";
}

TEST_F(SupportJournal, NothingMatchingIsNoText)
{
    // The agent's section may still be there for an unknown name, so only the application's line
    // is ruled out. Without any name the result is empty, although the journal does hold an agent
    // line.
    EXPECT_FALSE(has(KTSupportUtils::systemLogForProcesses({"nothing-here"}), "application line"));
    EXPECT_EQ(KTSupportUtils::systemLogForProcesses({}), "");
    // Without a match of the agent either, journalctl's "-- No entries --"
    // is not taken for a log.
    ScratchDir other("journal-empty");
    // A journal with neither the asked process nor the agent in it. It replaces the fixture's
    // folder for the rest of the test, and TearDown clears the setting.
    auto folder = support_test::writeJournal(other, {{{{"_COMM", "sshd"}, {"MESSAGE", "x"}}, 10}});
    ASSERT_TRUE(folder);
    KTSupportUtils::setJournalFolder(*folder);
    EXPECT_EQ(KTSupportUtils::systemLogForProcesses({"Velmora"}), "");
}

// Neither the age nor the process filter applies here: the entry from two days ago and the other
// program's line, both missing from the filtered log, have to appear.
TEST_F(SupportJournal, TheWholeLogIsTheBootsJournal)
{
    const std::string log = KTSupportUtils::wholeSystemLog();
    for (const char* line : {"application line", "daemon line", "helper line", "two days ago", "another program",
                             "agent line"})
        EXPECT_TRUE(has(log, line)) << line;
}

// ---- system profile ---------------------------------------------------------

class SupportProfile : public ::testing::Test {
protected:
    ScratchDir bin_{"profile-bin"};
};

// Compares the profile with what the same tools say on the machine running the test, so no fixed
// values are needed. The second half turns that round and uses the machine's real serial numbers
// and UUIDs as texts that must not occur.
TEST_F(SupportProfile, TheShortProfileNamesTheSystemTheMachineAndTheDisksWithoutSerials)
{
    const std::string profile = KTSupportUtils::systemProfile(true);
    std::ifstream release("/etc/os-release");
    std::string first;
    std::getline(release, first);
    EXPECT_TRUE(has(profile, first)) << "the os-release file";
    // The output keeps its line end, so the profile has to contain this as the end of a line and
    // with the same options in the same order.
    const std::string uname = support_test::run("uname -srvm").text;
    EXPECT_TRUE(has(profile, uname)) << profile;
    EXPECT_TRUE(has(profile, "\"blockdevices\"")) << "lsblk's JSON";
    EXPECT_TRUE(has(profile, "MemTotal: "));
    EXPECT_FALSE(has(profile, "== lspci"));

    // No serial number of any disk of this machine, nor an identifier.
    std::istringstream serials(support_test::run("lsblk -dn -o SERIAL 2>/dev/null").text);
    std::string serial;
    while (std::getline(serials, serial)) {
        // lsblk prints a blank line for a device without a serial, and an empty string would be
        // found in any text. Very short values are skipped too, as they could turn up by chance.
        if (serial.size() >= 4) {
            EXPECT_FALSE(has(profile, serial)) << "a serial number left the machine";
        }
    }
    // Asked without -d, so partitions and their file systems are covered as well as whole disks.
    std::istringstream uuids(support_test::run("lsblk -n -o UUID 2>/dev/null").text);
    std::string uuid;
    while (std::getline(uuids, uuid)) {
        if (uuid.size() >= 4) {
            EXPECT_FALSE(has(profile, uuid));
        }
    }
}

TEST_F(SupportProfile, TheFullProfileAddsTheBusesWhereTheirToolsAreInstalled)
{
    // Fakes placed in front on PATH give the same bus output on every machine, whether or not the
    // real tools are installed.
    velmora_test::fake_tool(bin_, "lspci", "echo '00:00.0 \"Host bridge\" \"Fake Vendor\" \"Fake Bridge\"'");
    velmora_test::fake_tool(bin_, "lsusb", "echo 'Bus 001 Device 001: ID 1d6b:0002 Fake root hub'");
    {
        // The old PATH is read before the variable is changed, so the real tools stay reachable
        // behind the fakes. The inner block ends this setting before the tools are looked up
        // below.
        ScopedEnv path("PATH", bin_.path() + ":" + std::getenv("PATH"));
        const std::string full = KTSupportUtils::systemProfile(false);
        // A section is a heading with the command as it was run, followed directly by its output.
        EXPECT_TRUE(has(full, "== lspci -mm\n00:00.0 \"Host bridge\"")) << full;
        EXPECT_TRUE(has(full, "== lsusb\nBus 001 Device 001"));
        EXPECT_FALSE(has(KTSupportUtils::systemProfile(true), "Fake root hub")) << "the short form leaves them out";
    }
    // Neither tool on PATH: no section, and no error text in their place.
    ScratchDir empty("profile-empty");
    // Builds a PATH that has uname and lsblk but no bus tools. Their places must be looked up now,
    // while the normal PATH still applies; after it is narrowed below, the lookup would find
    // nothing new.
    for (const char* tool : {"uname", "lsblk"}) {
        std::string where = support_test::run(std::string("command -v ") + tool).text;
        where = where.substr(0, where.find('\n'));
        ASSERT_FALSE(where.empty()) << tool;
        std::filesystem::create_symlink(where, empty / tool);
    }
    ScopedEnv path("PATH", empty.path());
    const std::string without = KTSupportUtils::systemProfile(false);
    // The bare tool name is searched for, so a heading without a body would fail this just as a
    // "not found" message would.
    EXPECT_FALSE(has(without, "lspci"));
    EXPECT_FALSE(has(without, "lsusb"));
    EXPECT_TRUE(has(without, "\"blockdevices\""));
}

// ---- crash reports ------------------------------------------------------------

class SupportCrashReports : public ::testing::Test {
protected:
    // The order matters: results come folder by folder, the user's before the machine's, and
    // reports made from core dumps are written to the user's.
    void SetUp() override { KTSupportUtils::setCrashReportFolders({user_.path(), machine_.path()}); }
    void TearDown() override { KTSupportUtils::setCrashReportFolders({}); }

    ScratchDir user_{"crashes-user"};
    ScratchDir machine_{"crashes-machine"};
    ScratchDir bin_{"crashes-bin"};
};

// Only .crash and .ips files count, in subfolders too. Hidden files, hidden folders, symbolic
// links and folders that are themselves named like a report are left out, the last together with
// what they contain.
TEST_F(SupportCrashReports, TheFoldersAreWalkedForReportsOnly)
{
    velmora_test::writeFile(user_ / "Velmora_2024-05-01-120000.crash", "a");
    velmora_test::writeFile(user_ / "vlscan_2024-05-01-120000.ips", "b");
    velmora_test::writeFile(user_ / ".Velmora_hidden.crash", "c");
    velmora_test::writeFile(user_ / "notes.txt", "d");
    std::filesystem::create_directories(user_ / "sub");
    velmora_test::writeFile(user_ / "sub/velmorad_2024-05-01-120000.crash", "e");
    std::filesystem::create_directories(user_ / ".hidden");
    velmora_test::writeFile(user_ / ".hidden/Velmora_x.crash", "f");
    std::filesystem::create_directories(user_ / "odd.crash");
    velmora_test::writeFile(user_ / "odd.crash/Velmora_inside.crash", "g");
    std::filesystem::create_symlink(user_ / "Velmora_2024-05-01-120000.crash", user_ / "Velmora_link.crash");
    velmora_test::writeFile(machine_ / "velmorad_2024-05-02-000000.crash", "h");

    ScopedEnv path("PATH", bin_.path() + ":" + std::getenv("PATH")); // no coredumpctl of the test's
    const auto paths = KTSupportUtils::crashReportPaths({"Velmora"});
    // The reports of velmorad and vlscan are listed although only "Velmora" was asked for: the
    // names do not filter what lies in the folders. Within a folder the paths are in byte order,
    // so "V" comes before "s" and "s" before "v".
    const std::vector<std::string> expected = {user_ / "Velmora_2024-05-01-120000.crash",
                                               user_ / "sub/velmorad_2024-05-01-120000.crash",
                                               user_ / "vlscan_2024-05-01-120000.ips",
                                               machine_ / "velmorad_2024-05-02-000000.crash"};
    EXPECT_EQ(paths, expected);

    // Here the names do filter. No match gives nullopt and not an empty list, so callers test the
    // optional before they read it.
    const auto velmora = KTSupportUtils::crashReportsForProcesses({"velmora"});
    ASSERT_TRUE(velmora) << "names compare without regard to case";
    EXPECT_EQ(*velmora, std::vector<std::string>{user_ / "Velmora_2024-05-01-120000.crash"});
    EXPECT_EQ(KTSupportUtils::crashReportsForProcesses({"vlfs"}), std::nullopt);
    // The process name in the file name has to match as a whole: "velmorad_1.crash" belongs to
    // velmorad and not to Velmora, although it begins with that name. Without an underscore the
    // name ends at the extension.
    EXPECT_TRUE(KTSupportUtils::crashReportPathMatchesAnyProcessName("/x/VELMORAD_1.crash", {"velmorad"}));
    EXPECT_FALSE(KTSupportUtils::crashReportPathMatchesAnyProcessName("/Velmora/x.crash", {"Velmora"}))
        << "the file name counts, not its folder";
    EXPECT_FALSE(KTSupportUtils::crashReportPathMatchesAnyProcessName("/x/velmorad_1.crash", {"Velmora"}))
        << "the daemon's report is not the application's";
    EXPECT_TRUE(KTSupportUtils::crashReportPathMatchesAnyProcessName("/x/Velmora.crash", {"Velmora"}));
}

TEST_F(SupportCrashReports, CoreDumpsOfTheSuitesProgramsBecomeTextReports)
{
    // 12:00:05 UTC on 1 May 2024, the time that the report's name carries as 2024-05-01-120005.
    const long long crashed = 1714564805;
    const std::string calls = bin_ / "calls";
    // Stands in for coredumpctl and appends its arguments to a file, one line per call, so the
    // test can later see exactly what was asked. The listing gives the time in microseconds, here
    // 1714564805123456, which has to be cut down to seconds. Its second dump is of a program that
    // was not asked for and must not become a report.
    velmora_test::fake_tool(bin_, "coredumpctl",
                            "echo \"$*\" >> '" + calls + "'\n"
                            "case \"$1\" in\n"
                            "--json=short) echo '[{\"time\":" + std::to_string(crashed) +
                                "123456,\"pid\":4242,\"uid\":1000,\"gid\":1000,\"sig\":11,\"corefile\":\"present\","
                                "\"exe\":\"/opt/kestrune/Velmora.app/Contents/MacOS/Velmora\",\"size\":1},"
                                "{\"time\":1,\"pid\":7,\"uid\":1000,\"gid\":1000,\"sig\":6,\"corefile\":\"none\","
                                "\"exe\":\"/usr/bin/other\",\"size\":0}]' ;;\n"
                            "info) printf '           PID: 4242 (Velmora)\\n        Signal: 11 (SEGV)\\n' ;;\n"
                            "esac");
    ScopedEnv path("PATH", bin_.path() + ":" + std::getenv("PATH"));
    const auto paths = KTSupportUtils::crashReportPaths({"Velmora", "velmorad"});
    ASSERT_EQ(paths.size(), 1u);
    // Program, crash time and process number together form the name, so the same dump leads to the
    // same file on the next listing.
    const std::string report = user_ / "Velmora_2024-05-01-120005_coredump-4242.crash";
    EXPECT_EQ(paths[0], report);
    EXPECT_EQ(velmora_test::readFile(report), "           PID: 4242 (Velmora)\n        Signal: 11 (SEGV)\n");
    struct stat st {};
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, crashed) << "dated with the crash";
    // Readable and writable by the owner only, since a report tells what the user was running.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Listed again: the kept report, without asking for its text again.
    EXPECT_EQ(KTSupportUtils::crashReportPaths({"Velmora"}), paths);
    const std::string asked = velmora_test::readFile(calls);
    // Three calls in all: the listing, one info, and the listing again. Process numbers are
    // reused, so info is narrowed to the second of the crash, from 1714564805 to 1714564806, as
    // well as to 4242.
    EXPECT_EQ(asked, "--json=short --no-pager\n"
                     "info --no-pager --since=@1714564805 --until=@1714564806 4242\n"
                     "--json=short --no-pager\n")
        << "only the listing and info: never the core itself";
}

// A tool that answers in plain words counts as having no dumps; nothing is thrown, and with both
// folders empty the result is empty.
TEST_F(SupportCrashReports, AListingThatIsNotJSONIsNoReport)
{
    velmora_test::fake_tool(bin_, "coredumpctl", "echo 'No coredumps found.'");
    ScopedEnv path("PATH", bin_.path() + ":" + std::getenv("PATH"));
    EXPECT_TRUE(KTSupportUtils::crashReportPaths({"Velmora"}).empty());
}

// ---- process names --------------------------------------------------------------

TEST(SupportProcessNames, ComeFromThePlanTheLaunchServicesAndThisProcess)
{
    // Lays out a small application bundle on disk: programs, a login item, launch services and an
    // install plan. The file modes matter, because what is not executable must not be taken for a
    // program.
    ScratchDir dir("names");
    const std::string app = dir / "Velmora.app";
    velmora_test::writeFile(app + "/Contents/Info.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>CFBundleIdentifier</key><string>com.kestrunelabs.Velmora</string></dict></plist>\n");
    velmora_test::writeFile(app + "/Contents/MacOS/velmorad", "#!/bin/sh\n", 0755);
    velmora_test::writeFile(app + "/Contents/MacOS/vlscan", "#!/bin/sh\n", 0755);
    // Named in the plan below but without an execute bit, so it has to be missing from the list.
    velmora_test::writeFile(app + "/Contents/Resources/readme.txt", "not a program", 0644);
    std::filesystem::create_directories(app + "/Contents/Library/LoginItems/Vigilor.app");
    velmora_test::writeFile(app + "/Contents/Library/LaunchServices/com.kestrunelabs.Velmora.vurid", "x", 0755);
    // Hidden but executable, while the next file is visible but not executable. Each fails for one
    // reason alone, so the two rules are tested apart.
    velmora_test::writeFile(app + "/Contents/Library/LaunchServices/.hidden", "x", 0755);
    velmora_test::writeFile(app + "/Contents/Library/LaunchServices/notes.txt", "x", 0644);
    // One resource of the plan. Only the source path, relative to the bundle, differs between the
    // entries; the other keys are filled with fixed values.
    auto entry = [](const std::string& from) {
        return "<dict><key>CSV</key><false/><key>From</key><string>" + from +
               "</string><key>To</key><string>/opt/x</string><key>User</key><string></string>"
               "<key>Group</key><string></string><key>Mask</key><string>755</string></dict>";
    };
    velmora_test::writeFile(app + "/Contents/Resources/BOM.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>Install</key><dict><key>Resources</key><array>" +
                                entry("Contents/MacOS/velmorad") + entry("Contents/MacOS/vlscan") +
                                entry("Contents/Resources/readme.txt") + entry("Contents/Library/LoginItems/Vigilor.app") +
                                "</array></dict><key>Uninstall</key><dict><key>Resources</key><array/></dict>"
                                "</dict></plist>\n");
    auto bundle = ns::Bundle::bundleWithPath(app);
    ASSERT_TRUE(bundle);
    auto listed = KTSupportUtils::installerExecutablesAndBundles(*bundle);
    ASSERT_TRUE(listed);
    // Full paths in the order of the plan. The login item is a folder and is listed as a bundle,
    // not for an execute bit of a program file.
    EXPECT_EQ(*listed, (std::vector<std::string>{app + "/Contents/MacOS/velmorad", app + "/Contents/MacOS/vlscan",
                                                 app + "/Contents/Library/LoginItems/Vigilor.app"}));
    const auto names = KTSupportUtils::allProcessNames(bundle);
    // Names are file names without their last extension: "Vigilor.app" gives "Vigilor", and
    // "com.kestrunelabs.Velmora.vurid" gives "com.kestrunelabs.Velmora". The running test program
    // counts as one of the processes.
    const std::set<std::string> expected = {program_invocation_short_name, "velmorad", "vlscan", "Vigilor",
                                            "com.kestrunelabs.Velmora"};
    EXPECT_EQ(names, expected) << "the helper's name loses what looks like an extension, as every name does";

    // No plan: only this process and the launch services.
    std::filesystem::remove(app + "/Contents/Resources/BOM.plist");
    // A missing plan is told apart from an empty one by nullopt. Collecting the names goes on
    // without it and loses only those that came from the plan.
    EXPECT_EQ(KTSupportUtils::installerExecutablesAndBundles(*bundle), std::nullopt);
    EXPECT_EQ(KTSupportUtils::allProcessNames(bundle),
              (std::set<std::string>{program_invocation_short_name, "com.kestrunelabs.Velmora"}));
}

// Both calls answer nullopt, so callers have to manage without a sample and without a suggested
// address.
TEST(SupportProcessNames, SamplesAndTheAddressBookAreNotBuilt)
{
    EXPECT_EQ(KTSupportUtils::sampleProcess("Velmora"), std::nullopt);
    EXPECT_EQ(KTSupportUtils::userEmail(), std::nullopt);
}

} // namespace
