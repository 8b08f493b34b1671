// The crash handler, through a program that really crashes: the report is
// read back line by line, and the process must still end by its signal.
#include "base/crash_handler.h"

#include "testing/environment.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawn so that the
// probe starts with this process's environment.
extern char** environ;

namespace {

using velmora_test::ScratchDir;

// Runs the probe; its wait status.
int runProbe(const std::string& folder, const char* mode)
{
    // A local copy, because argv needs writable char pointers and a string literal gives none. It
    // must outlive the posix_spawn call, which reads both the path and argv[0] from it.
    std::string probe = VELMORA_CRASH_PROBE;
    // The probe gets the report folder as its first argument and the kind of crash as its second.
    // The null pointer ends the list. The const_casts only satisfy the signature: posix_spawn does
    // not write to the strings.
    std::vector<char*> argv = {probe.data(), const_cast<char*>(folder.c_str()), const_cast<char*>(mode), nullptr};
    // No core file of the probe in the working folder.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, probe.c_str(), nullptr, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    int status = 0;
    // Blocks until the probe has ended, so its report can be read as soon as runProbe returns. The
    // status is the raw wait status: callers take it apart with WIFSIGNALED, WTERMSIG and
    // WEXITSTATUS.
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
}

// One crash file as read back: the "key: value" lines before "Backtrace:" go into fields, the
// lines after it into backtrace, unparsed.
struct Report {
    std::string name;
    std::map<std::string, std::string> fields;
    std::vector<std::string> backtrace;
    mode_t mode = 0;
};

// Parses each file in the folder, in whatever order the directory gives them. A folder that does
// not exist makes directory_iterator throw, which fails the calling test.
std::vector<Report> reports(const std::string& folder)
{
    std::vector<Report> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        Report r;
        r.name = entry.path().filename().string();
        struct stat st {};
        ::stat(entry.path().c_str(), &st);
        // Keeps the permission, set-id and sticky bits and drops the file type, so a plain private
        // file compares equal to 0600.
        r.mode = st.st_mode & 07777;
        std::ifstream in(entry.path());
        std::string line;
        bool inTrace = false;
        while (std::getline(in, line)) {
            if (inTrace) {
                r.backtrace.push_back(line);
                continue;
            }
            if (line == "Backtrace:") {
                inTrace = true;
                continue;
            }
            // Splits at the first colon followed by a space: "Signal: 11 (SIGSEGV)" has it at 6,
            // so the key is "Signal" and the value starts at 8. The colons inside a time of day
            // have no space after them. A line without the separator adds no field.
            const auto colon = line.find(": ");
            if (colon != std::string::npos)
                r.fields[line.substr(0, colon)] = line.substr(colon + 2);
        }
        found.push_back(r);
    }
    return found;
}

// One way to crash: the word passed to the probe, the signal it must die of, and the text expected
// in the report's Signal field.
struct CrashCase {
    const char* mode;
    int signal;
    const char* signalLine;
};

const CrashCase kCases[] = {
    {"segv", SIGSEGV, "11 (SIGSEGV)"},
    {"abort", SIGABRT, "6 (SIGABRT)"},
    {"fpe", SIGFPE, "8 (SIGFPE)"},
    {"stack", SIGSEGV, "11 (SIGSEGV)"}, // reported from the alternate stack
};

class CrashHandler : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashHandler, WritesOneReportAndTheProcessStillDiesOfItsSignal)
{
    ScratchDir dir("crash");
    // Only the parent is made here. The handler has to make Crashes itself, and when run as root
    // it makes nothing above that folder, so the parent must be there first.
    std::filesystem::create_directories(dir / "State/Velmora");
    const std::string folder = dir / "State/Velmora/Crashes";
    const int status = runProbe(folder, GetParam().mode);
    // An assertion that stops the test, since WTERMSIG means something only for a process that a
    // signal ended.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), GetParam().signal);

    auto found = reports(folder);
    // Stops the test on any other count, because found[0] is read next.
    ASSERT_EQ(found.size(), 1u);
    const Report& r = found[0];
    EXPECT_TRUE(r.name.starts_with("CrashProbe_")) << r.name;
    EXPECT_TRUE(r.name.ends_with(".crash")) << r.name;
    EXPECT_EQ(r.mode, 0600u);
    EXPECT_EQ(r.fields.at("Program"), "CrashProbe");
    EXPECT_EQ(r.fields.at("Version"), "9.8.7");
    EXPECT_EQ(r.fields.at("Build"), "654");
    EXPECT_EQ(r.fields.at("Signal"), GetParam().signalLine);
    EXPECT_TRUE(r.fields.at("Fault address").starts_with("0x"));
    // "0x" and sixteen hexadecimal digits, the full width of a 64-bit address: 2 + 16 = 18.
    EXPECT_EQ(r.fields.at("Fault address").size(), 18u);
    EXPECT_GT(std::stoll(r.fields.at("Process")), 0);
    // The time differs from run to run, so only its length is compared with that of a sample in
    // the same form, 20 characters.
    EXPECT_EQ(r.fields.at("Time").size(), std::string("2024-05-01T12:00:00Z").size());
    ASSERT_FALSE(r.backtrace.empty());
    // One matching line is enough: the flag stays true once set, so lines of another form do not
    // fail the test.
    bool frame = false;
    for (const auto& line : r.backtrace)
        frame = frame || line.find("[0x") != std::string::npos;
    EXPECT_TRUE(frame) << "backtrace_symbols_fd writes frames as name(+offset)[address]";
    // The probe's own executable appears in its frames.
    bool probe = false;
    for (const auto& line : r.backtrace)
        probe = probe || line.find("crash_probe") != std::string::npos;
    EXPECT_TRUE(probe);
}

// Uses the mode as the suffix of the test name, so a failure reads as segv or fpe instead of an
// index. GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Signals, CrashHandler, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(CrashHandlerSegv, TheFaultAddressIsTheOneDereferenced)
{
    ScratchDir dir("crash");
    runProbe(dir.path(), "segv");
    auto found = reports(dir.path());
    ASSERT_EQ(found.size(), 1u);
    // The segv probe reads through a null pointer, so the address is zero, still written with all
    // sixteen digits.
    EXPECT_EQ(found[0].fields.at("Fault address"), "0x0000000000000000");
}

TEST(CrashHandlerSegv, ATakenNameIsNeverOverwritten)
{
    ScratchDir dir("crash");
    // Every name of the coming seconds is taken already.
    const long long now = ::time(nullptr);
    // Takes six names, from now - 1 to now + 4, so that the second in which the probe crashes is
    // covered even if the clock ticks on before it starts.
    for (long long t = now - 1; t < now + 5; ++t)
        std::ofstream(dir / KT::crash_report_name("CrashProbe", t)) << "taken";
    runProbe(dir.path(), "abort");
    // A prepared file holds only the word "taken", which has no separator and so gives no fields.
    // The presence of "Program" therefore tells a real report from a prepared file.
    int taken = 0;
    std::vector<Report> fresh;
    for (const auto& r : reports(dir.path()))
        if (r.fields.count("Program"))
            fresh.push_back(r);
        else
            ++taken;
    EXPECT_EQ(taken, 6) << "no taken file was written to";
    ASSERT_EQ(fresh.size(), 1u);
    // With the plain name in use, the report's name ends in a dash, the process id and ".crash".
    // The id is taken from the report itself, since runProbe does not return it.
    EXPECT_NE(fresh[0].name.find("-" + fresh[0].fields.at("Process") + ".crash"), std::string::npos)
        << fresh[0].name;
}

TEST(CrashHandlerSegv, RootMakesNoFolderAboveItsCrashFolder)
{
    ScratchDir dir("crash");
    // Neither "missing" nor the folder below it exists, so the outcome depends on whether parents
    // may be made.
    const std::string folder = dir / "missing/Crashes";
    const int status = runProbe(folder, "segv");
    if (::geteuid() == 0) {
        // The machine's log folder belongs to the package: without it the
        // handler is not installed and the program says so.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // The probe left by itself with code 3 instead of crashing, so no signal is expected in
        // this branch.
        EXPECT_EQ(WEXITSTATUS(status), 3);
        EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    } else {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(reports(folder).size(), 1u) << "a user's folders are made as needed";
    }
}

TEST(CrashHandlerNames, AreTheProgramAndTheUTCTime)
{
    EXPECT_EQ(KT::crash_report_name("Velmora", 0), "Velmora_1970-01-01-000000.crash");
    // 1714564805 is 12:00:05 on 1 May 2024 in UTC. A name made from local time would differ on a
    // machine in another zone.
    EXPECT_EQ(KT::crash_report_name("Velmora", 1714564805), "Velmora_2024-05-01-120005.crash");
    // A leap day in a century year: 2000 divides by 400, so 29 February exists.
    EXPECT_EQ(KT::crash_report_name("Velmora", 951782400), "Velmora_2000-02-29-000000.crash");
    EXPECT_EQ(KT::crash_report_name("a/b", 0), "a-b_1970-01-01-000000.crash") << "no folder in a name";
}

TEST(CrashHandlerFolder, IsBesideTheUsersLogsOrTheMachinesLogs)
{
    velmora_test::ScopedEnv state("XDG_STATE_HOME", "/home/u/.state");
    std::error_code ec;
    const std::string folder = KT::crash_reports_folder(ec);
    ASSERT_FALSE(ec);
    // For root the folder does not come from XDG_STATE_HOME, so only its last part is checked.
    if (::getuid() == 0) {
        EXPECT_TRUE(folder.ends_with("/Crashes")) << folder;
    } else {
        EXPECT_EQ(folder, "/home/u/.state/Velmora/Crashes");
    }
}

} // namespace
