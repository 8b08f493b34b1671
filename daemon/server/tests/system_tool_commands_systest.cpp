// The system-tool requests end to end against the test build of velmorad:
// the process test, the preference-file check (plistutil is the oracle of
// good and damaged files), the programs using an item (lsof is the oracle),
// the volume icon on a mounted loop volume (getfattr reads the flag) and
// the permission repair that Linux has no meaning for.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "base/volume_icon.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

// A program running under a name of the test's own, optionally with a file
// open as its standard input; killed at the end.
class Sleeper {
public:
    // Returns once the child shows up as `program` in /proc. The path must be absolute and free of
    // links, because the kernel reports the resolved path and the two are compared as plain text.
    Sleeper(const std::string& program, const std::string& input = "/dev/null")
    {
        // A copy and not a link: /proc/<pid>/exe names the file a link leads to, so every sleeper
        // would show up as the system's own sleep.
        velmora_test::writeFile(program, velmora_test::readFile("/bin/sleep"), 0755);
        pid_ = ::fork();
        // The child must never return into the test code: either exec replaces it, or _exit ends
        // it without running the parent's exit handlers. The sleep of 30 seconds ends by itself
        // should the test die before the destructor runs.
        if (pid_ == 0) {
            // Opened in the child only, so that the test process does not itself become a user of
            // the file.
            const int fd = ::open(input.c_str(), O_RDONLY);
            if (fd >= 0) ::dup2(fd, 0);
            ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until the program runs in the child, not the fork of this one.
        const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
        // At most 500 tries 10 ms apart, about five seconds. After that the constructor returns
        // without an error, and a program that did not start shows in the expectations of the
        // test.
        for (int i = 0; i < 500; ++i) {
            char buffer[4096];
            // readlink adds no terminating null, so the string is built from the returned length.
            const ssize_t n = ::readlink(exe.c_str(), buffer, sizeof buffer);
            if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == program) break;
            std::this_thread::sleep_for(10ms);
        }
    }
    // The wait after the kill reaps the child, so that no zombie is left in the process table for
    // later tests.
    ~Sleeper()
    {
        // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The paths a preference check reported good and damaged; each report is
// held against the oracle (true: the file is good, with what it said).
struct PrefsVerdicts {
    // As sets they make the order of the reports irrelevant, and a path reported twice counts
    // once.
    std::set<std::string> ok, failed;
};
// Splits the progress events by their verdict and asks the oracle about each path. The checks are
// EXPECTs, so one wrong report does not hide the ones after it. The oracle fills its second
// argument with text for the failure message.
template <class Events>
PrefsVerdicts prefsVerdicts(const Events& events, const std::function<bool(const std::string&, std::string&)>& oracle)
{
    PrefsVerdicts v;
    for (const auto& e : events) {
        if (e.kind != "progress") continue;
        const std::string info = e.dict.get("info").stringValue();
        // The text is "<path>: <verdict>", so "/p/good.plist: OK" gives "/p/good.plist". The cut
        // is at the first ": ", so a path used in these tests must not contain one itself. Without
        // a separator the whole text is taken as the path.
        const std::string path = info.substr(0, info.find(": "));
        const bool failed = e.dict.get("failed").boolValue();
        if (failed) {
            v.failed.insert(path);
            EXPECT_EQ(e.dict.get("fspath").stringValue(), path);
            // The 2 is the length of ": "; the report must go on after it.
            EXPECT_GT(info.size(), path.size() + 2) << "the report says what is wrong";
        } else {
            EXPECT_TRUE(info.ends_with(": OK")) << info;
            v.ok.insert(path);
        }
        std::string said;
        // The oracle runs while the comparison is evaluated, before the message is put together,
        // so `said` is filled by the time it is printed.
        EXPECT_EQ(oracle(path, said), !failed) << path << ": " << said;
    }
    return v;
}

// The tests call startDaemon() themselves, which lets a test prepare things first, as the one that
// sets daemonProgram_ does.
class SystemToolsTest : public VelmoradTest {
protected:
    // The executables of the processes lsof names for its arguments.
    static std::set<std::string> lsofPrograms(const std::string& arguments)
    {
        std::set<std::string> names;
        // With -t lsof prints bare process ids, one to a line. The arguments reach a shell as they
        // are, so callers quote their paths.
        const std::string pids = velmora_test::command_output("lsof -t " + arguments + " 2>/dev/null");
        std::size_t at = 0;
        while (at < pids.size()) {
            // For "12\n34" the first round takes "12" and moves to 3. The second finds no newline,
            // so substr runs to the end and yields "34", and `at` becomes the size, which ends the
            // loop.
            const auto end = pids.find('\n', at);
            const std::string pid = pids.substr(at, end - at);
            at = end == std::string::npos ? pids.size() : end + 1;
            // Only the test process itself is left out. A child it forked has a pid of its own and
            // stays in, even though it runs the same program.
            if (pid.empty() || std::to_string(::getpid()) == pid) continue;
            // The full path from /proc is used because lsof shortens the command names it prints.
            names.insert(velmora_test::trimmed(velmora_test::command_output("readlink /proc/" + pid + "/exe")));
        }
        return names;
    }
};

TEST_F(SystemToolsTest, AProcessIsFoundByItsProgramsNameOrPathButNeverTheDaemonItself)
{
    // The pid in the names keeps processes of another run of this test from matching.
    const std::string tag = std::to_string(::getpid());
    // The daemon runs under a name no other process has.
    daemonProgram_ = dir_.file("tools/VelmoradSelf" + tag);
    // The copy has to exist under its new name before startDaemon().
    velmora_test::writeFile(daemonProgram_, velmora_test::readFile(VELMORAD_TESTING_PROGRAM), 0755);
    startDaemon();
    ns::Error error;
    auto client = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(client) << error.description();
    const std::string program = dir_.file("VelmoraSleeper" + tag);
    Sleeper sleeper(program);
    struct Case {
        std::string name;
        bool running;
    };
    // A name matches in any letter case and a full path matches too, but a name lacking the pid at
    // its end does not: the whole name counts, not a prefix. The daemon's own name and path are
    // false although it is running, and so is the empty name.
    const Case cases[] = {
        {"velmorasleeper" + tag, true},
        {"VELMORASLEEPER" + tag, true},
        {program, true},
        {"VelmoraSleeper", false},
        {"VelmoradSelf" + tag, false},
        {daemonProgram_, false},
        {"", false},
    };
    for (const Case& c : cases) {
        const auto reply = client->call("isProcessRunning:", {ns::Value(c.name)});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.result, ns::Value(c.running)) << c.name;
    }
}

TEST_F(SystemToolsTest, EachPropertyListFileIsReportedGoodOrDamagedAsPlistutilFindsIt)
{
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    const std::string prefs = makeFolders("prefs", 0);
    ::mkdir((prefs + "/sub").c_str(), 0755);
    ::mkdir((prefs + "/it's \"quoted\"").c_str(), 0755);
    const std::string good = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>a</key><integer>1</integer></dict></plist>\n";
    // Cut off after the key, so neither the dict nor the plist is closed.
    const std::string damaged = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>a</key>";
    velmora_test::writeFile(prefs + "/good.plist", good);
    velmora_test::writeFile(prefs + "/sub/nested.plist", good);
    // A space and both kinds of quotes in the folder's name: the path must come back unchanged in
    // the report.
    velmora_test::writeFile(prefs + "/it's \"quoted\"/in.plist", good);
    velmora_test::writeFile(prefs + "/bad.plist", damaged);
    // Expected in neither set below: an empty property list is passed over without a report.
    velmora_test::writeFile(prefs + "/empty.plist", "");
    // This file and the next two hold damaged content on purpose. If one of them were checked
    // after all, it would turn up among the failed paths.
    velmora_test::writeFile(prefs + "/notes.txt", damaged);
    velmora_test::writeFile(prefs + "/._good.plist", damaged);
    velmora_test::writeFile(prefs + "/com.epson.printer.plist", damaged);
    velmora_test::writeFile(dir_.file("outside.plist"), damaged);
    // The target is damaged and lies outside the folder, so following the link would add
    // link.plist to the failed set.
    ASSERT_EQ(::symlink(dir_.file("outside.plist").c_str(), (prefs + "/link.plist").c_str()), 0);

    // The second path does not exist; the run must still end without an error.
    auto task = runTask(proxy, "startVerifyPreferenceFiles:",
                    ns::Dict{{"fspaths", ns::Array{ns::Value(prefs), ns::Value(dir_.file("missing"))}}});
    // The oracle: plistutil converts the good ones and says ERROR for the
    // others (its exit status is 0 either way).
    const auto [ok, failed] = prefsVerdicts(task->events, [&](const std::string& path, std::string& said) {
        // Copied to a plain name first, because the quote in one of the paths would end the
        // quoting of the shell command.
        velmora_test::writeFile(dir_.file("oracle.plist"), velmora_test::readFile(path));
        // Error output is merged in, since the word ERROR is what the verdict rests on.
        said = velmora_test::command_output("plistutil -i '" + dir_.file("oracle.plist") + "' -o - 2>&1");
        return !said.empty() && said.find("ERROR") == std::string::npos;
    });
    EXPECT_EQ(ok, (std::set<std::string>{prefs + "/good.plist", prefs + "/sub/nested.plist",
                                         prefs + "/it's \"quoted\"/in.plist"}));
    EXPECT_EQ(failed, std::set<std::string>{prefs + "/bad.plist"});
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(task->events.empty());
    EXPECT_EQ(task->events.back().kind, "end");
    // Damaged files are findings and not a failure of the task, so the end event carries no error.
    EXPECT_EQ(task->events.back().dict.get("error").stringValue(), "");
}

TEST_F(SystemToolsTest, EachDesktopEntryIsReportedGoodOrDamagedAsDesktopFileValidateFindsIt)
{
    if (velmora_test::command_output("command -v desktop-file-validate").empty())
        GTEST_SKIP() << "desktop-file-validate is not installed";
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    const std::string autostart = makeFolders("autostart", 0);
    const std::string applications = makeFolders("applications", 0);
    ::mkdir((applications + "/vendor").c_str(), 0755);
    const std::string good = "[Desktop Entry]\nType=Application\nName=Good\nExec=good\n";
    velmora_test::writeFile(autostart + "/good.desktop", good);
    velmora_test::writeFile(autostart + "/no-name.desktop", "[Desktop Entry]\nType=Application\nExec=x\n");
    // Ends in the middle of the Exec key, leaving a line without "=".
    velmora_test::writeFile(autostart + "/cut.desktop", "[Desktop Entry]\nType=Application\nName=Cut\nExe");
    velmora_test::writeFile(applications + "/vendor/nested.desktop", good);
    velmora_test::writeFile(applications + "/twice.desktop",
                            "[Desktop Entry]\nType=Application\nName=A\nName=B\nExec=x\n");
    // Unlike an empty property list, an empty desktop entry is reported as damaged.
    velmora_test::writeFile(applications + "/empty.desktop", "");
    // Only desktop entries are checked in these folders, and only property
    // lists in the others.
    velmora_test::writeFile(applications + "/stray.plist", "<plist><dict>");
    const std::string prefs = makeFolders("prefs", 0);
    velmora_test::writeFile(prefs + "/stray.desktop", "not an entry");
    // A link is not followed, whatever it points to.
    velmora_test::writeFile(dir_.file("outside.desktop"), "garbage");
    ASSERT_EQ(::symlink(dir_.file("outside.desktop").c_str(), (autostart + "/link.desktop").c_str()), 0);

    // One request carries both kinds of folder; the key a folder stands under decides which files
    // in it are checked.
    auto task = runTask(proxy, "startVerifyPreferenceFiles:",
                        ns::Dict{{"fspaths", ns::Array{ns::Value(prefs)}},
                                 {"desktopPaths", ns::Array{ns::Value(autostart), ns::Value(applications)}}});
    // The oracle: desktop-file-validate exits non-zero on errors.
    const auto [ok, failed] = prefsVerdicts(task->events, [&](const std::string& path, std::string& said) {
        const auto oracle = velmora_test::run_command(dir_, "desktop-file-validate '" + path + "'");
        said = oracle.out;
        return oracle.status == 0;
    });
    // Every progress report lands in one of the two sets, so comparing them whole also proves that
    // the stray files and the link were not reported.
    EXPECT_EQ(ok, (std::set<std::string>{autostart + "/good.desktop", applications + "/vendor/nested.desktop"}));
    EXPECT_EQ(failed, (std::set<std::string>{autostart + "/no-name.desktop", autostart + "/cut.desktop",
                                             applications + "/twice.desktop", applications + "/empty.desktop"}));
    ASSERT_FALSE(task->events.empty());
    EXPECT_EQ(task->events.back().kind, "end");
    EXPECT_EQ(task->events.back().dict.get("error").stringValue(), "");
}

TEST_F(SystemToolsTest, TheProgramsUsingAFileOrAFoldersContentsAreThoseLsofFinds)
{
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    const std::string folder = makeFolders("used", 0);
    velmora_test::writeFile(folder + "/open", "held open");
    velmora_test::writeFile(folder + "/idle", "not open");
    const std::string program = dir_.file("VelmoraHolder" + std::to_string(::getpid()));
    // The holder has the file open as its standard input for the whole loop.
    Sleeper holder(program, folder + "/open");
    struct Case {
        std::string path;
        std::string lsofArguments;
    };
    // For a folder, lsof's +d looks at the folder and the files directly in it, so the holder of
    // "open" is found through its parent. Nobody holds "idle", which must give an empty answer.
    for (const Case& c : {Case{folder + "/open", "-- '" + folder + "/open'"},
                          Case{folder, "+d '" + folder + "'"},
                          Case{folder + "/idle", "-- '" + folder + "/idle'"}}) {
        auto task = runTask(proxy, "startFindApplicationsUsingPath:", ns::Dict{{"fspath", c.path}});
        // One report and the end event; fatal because both are indexed below.
        ASSERT_EQ(task->events.size(), 2u) << c.path;
        const ns::Dict& report = task->events[0].dict;
        EXPECT_EQ(report.get("fspath").stringValue(), c.path);
        std::set<std::string> names;
        if (const ns::Array* list = report.get("fspaths").arrayPtr())
            for (const auto& v : *list) names.insert(v.stringValue());
        EXPECT_EQ(names, lsofPrograms(c.lsofArguments)) << c.path;
        // Checked apart from lsof: if lsof failed and the daemon found nothing, the two empty sets
        // would still agree.
        EXPECT_EQ(names.count(program), c.path.ends_with("idle") ? 0u : 1u) << c.path;
        EXPECT_EQ(task->events[1].kind, "end");
    }
    ns::Error error;
    auto client = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(client);
    // Without an "fspath" the call answers -1.
    EXPECT_EQ(client->call("startFindApplicationsUsingPath:", {ns::Value(ns::Dict{})}).result, ns::Value(-1));
}

// A program that only maps a file (its descriptor closed again, as a loaded
// library is) uses it too; lsof lists it with its "mem" entries.
TEST_F(SystemToolsTest, AProgramThatMapsAFileUsesIt)
{
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    const std::string mapped = dir_.file("mapped.bin");
    velmora_test::writeFile(mapped, std::string(8192, 'm'));
    // The child sends one byte through this pipe once its mapping is in place, so the daemon is
    // not asked too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // No exec follows, so the child goes on running the test's own executable, which the last
    // expectation relies on.
    const pid_t mapper = ::fork();
    ASSERT_GE(mapper, 0);
    if (mapper == 0) {
        const int fd = ::open(mapped.c_str(), O_RDONLY);
        void* at = fd >= 0 ? ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
        // A mapping outlives its descriptor; closing it leaves the mapping as the only use of the
        // file.
        if (fd >= 0) ::close(fd);
        const char answer = at == MAP_FAILED ? 'n' : 'y';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &answer, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    // The parent's write end is closed by now, so a child that died early makes this read return 0
    // instead of blocking forever.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y');

    auto task = runTask(proxy, "startFindApplicationsUsingPath:", ns::Dict{{"fspath", mapped}});
    // Asked while the child still lives; its mapping is gone once it is killed.
    const std::set<std::string> oracle = lsofPrograms("-- '" + mapped + "'");
    ::kill(mapper, SIGKILL);
    ::waitpid(mapper, nullptr, 0);
    // Checked only after the child is reaped, since a fatal failure leaves the test at once.
    ASSERT_EQ(task->events.size(), 2u);
    std::set<std::string> names;
    if (const ns::Array* list = task->events[0].dict.get("fspaths").arrayPtr())
        for (const auto& v : *list) names.insert(v.stringValue());
    EXPECT_EQ(names, oracle);
    // The mapping process runs this test's program.
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(length, 0);
    EXPECT_EQ(names.count(std::string(self, static_cast<std::size_t>(length))), 1u);
}

TEST_F(SystemToolsTest, AVolumeIconComesAsBytesAndGoesAgain)
{
    const std::string image = dir_.file("volume.img");
    velmora_test::writeFile(image, "");
    // Grows the empty file to 16 MiB (16 << 20 bytes) without writing any data.
    ASSERT_EQ(::truncate(image.c_str(), 16 << 20), 0);
    // -F is needed because the image is a regular file and not a block device.
    if (std::system(("mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "mkfs.ext4 did not run";
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string mount = dir_.file("mnt");
    ::mkdir(mount.c_str(), 0755);
    if (!loop->mount_at(mount, "ext4", why)) GTEST_SKIP() << why;
    ::mkdir((mount + "/folder").c_str(), 0755);
    startDaemon();
    ns::Error error;
    auto client = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(client);
    // The attribute's raw bytes as hex digits without spaces: bytes 04 and 00 give "0400". A
    // missing attribute gives an empty string, which keeps it apart from one set to zero.
    auto flags = [&] {
        return velmora_test::trimmed(velmora_test::command_output(
            "getfattr --only-values -n user.kestrune.finderflags '" + mount + "' 2>/dev/null | od -An -tx1 | tr -d ' '"));
    };
    // The explicit length is needed because the text holds zero bytes; without it the string would
    // end after "icns".
    const std::string icon("icns\x00\x00\x00\x10 icon bytes", 20);
    velmora_test::writeFile(dir_.file("icon.icns"), icon);
    // A refusal is still a successful call: reply.ok stays true and the result is false.
    auto call = [&](const ns::Dict& request) {
        const auto reply = client->call("setCustomIconWithICNSResource:", {ns::Value(request)});
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.result.boolValue();
    };

    // Not the root of a volume, or an icon named by path: refused, nothing made.
    EXPECT_FALSE(call(ns::Dict{{"mountpath", mount + "/folder"}, {"icon", ns::Value(ns::Data(icon))}}));
    EXPECT_FALSE(call(ns::Dict{{"mountpath", mount}, {"fspath", dir_.file("icon.icns")}}));
    // lstat rather than stat, so that even a dangling link of that name would count as something
    // made.
    struct stat st {};
    EXPECT_NE(::lstat((mount + "/.VolumeIcon.icns").c_str(), &st), 0);
    EXPECT_NE(::lstat((mount + "/folder/.VolumeIcon.icns").c_str(), &st), 0);

    ASSERT_TRUE(call(ns::Dict{{"mountpath", mount}, {"icon", ns::Value(ns::Data(icon))}}));
    EXPECT_EQ(std::system(("cmp -s '" + mount + "/.VolumeIcon.icns' '" + dir_.file("icon.icns") + "'").c_str()), 0);
    EXPECT_EQ(flags(), "0400");

    // A request with neither icon nor path removes the icon. The attribute stays behind with its
    // bytes cleared, hence "0000" and not an empty string below.
    ASSERT_TRUE(call(ns::Dict{{"mountpath", mount}}));
    EXPECT_NE(::lstat((mount + "/.VolumeIcon.icns").c_str(), &st), 0);
    EXPECT_EQ(flags(), "0000");
}

// What velmorad refuses of a volume icon, each time before it writes a byte:
// the folder is no mount root, an icon's name holds a link, the bytes are
// over the limit, or a path stands where the bytes should be.
TEST_F(SystemToolsTest, AVolumeIconThatCannotBeWrittenSafelyIsRefusedWithNothingWritten)
{
    std::string why;
    auto loop = mountExt4Volume("mnt", 8, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string mount = dir_.file("mnt");
    ::mkdir((mount + "/folder").c_str(), 0755);
    startDaemon();
    ns::Error error;
    auto client = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(client);
    const std::string icon("icns\x00\x00\x00\x10 icon bytes", 20);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "png bytes";
    const std::string elsewhere = dir_.file("elsewhere.icns");
    velmora_test::writeFile(elsewhere, icon);
    // `prepare` sets up the state just before the request. Where only one part is at fault, such
    // as a png over the limit beside a good icns, the good part must not be written either.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        ns::Dict request;
    } cases[] = {
        {"not the root of a volume", [] {},
         ns::Dict{{"mountpath", mount + "/folder"}, {"icon", ns::Value(ns::Data(icon))}, {"png", ns::Value(ns::Data(png))}}},
        {"a link in place of the icns", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), (mount + "/.VolumeIcon.icns").c_str()), 0); },
         ns::Dict{{"mountpath", mount}, {"icon", ns::Value(ns::Data(icon))}, {"png", ns::Value(ns::Data(png))}}},
        {"a link in place of the volume-info file",
         [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), (mount + "/.xdg-volume-info").c_str()), 0); },
         ns::Dict{{"mountpath", mount}, {"icon", ns::Value(ns::Data(icon))}, {"png", ns::Value(ns::Data(png))}}},
        {"a link in place of the png, on removal",
         [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), (mount + "/.VolumeIcon.png").c_str()), 0); },
         ns::Dict{{"mountpath", mount}}},
        {"an icon over the limit", [] {},
         ns::Dict{{"mountpath", mount}, {"icon", ns::Value(ns::Data(icon + std::string(KTVolumeIconWriteLimit, 'x')))}}},
        {"a png over the limit", [] {},
         ns::Dict{{"mountpath", mount},
                  {"icon", ns::Value(ns::Data(icon))},
                  {"png", ns::Value(ns::Data(png + std::string(KTVolumeIconWriteLimit, 'x')))}}},
        {"an icon path instead of its bytes", [] {}, ns::Dict{{"mountpath", mount}, {"fspath", elsewhere}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the link an earlier case left behind; names that do not exist are simply passed
        // over.
        for (const char* name : {"/.VolumeIcon.icns", "/.VolumeIcon.png", "/.xdg-volume-info"})
            ::unlink((mount + name).c_str());
        c.prepare();
        // Taken after prepare(), so the planted link belongs to the expected state and must itself
        // survive the refusal.
        const auto before = velmora_test::tree_listing(mount);
        const auto reply = client->call("setCustomIconWithICNSResource:", {ns::Value(c.request)});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_FALSE(reply.result.boolValue());
        EXPECT_EQ(velmora_test::tree_listing(mount), before);
        // Without --only-values getfattr prints the attribute's name too, so empty output means it
        // was not set at all, not merely set to nothing.
        EXPECT_EQ(velmora_test::command_output("getfattr --absolute-names -n user.kestrune.finderflags '" + mount +
                                               "' 2>/dev/null"),
                  "");
        // The links' target lies outside the mount and is therefore checked by itself.
        EXPECT_EQ(velmora_test::readFile(elsewhere), icon);
    }
}

TEST_F(SystemToolsTest, PermissionRepairEndsAsNotSupportedOnThisSystem)
{
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    auto task = runTask(proxy, "startRepairPermissions:", ns::Dict{{"dev", "sda1"}});
    // The end event comes alone, with no progress before it.
    ASSERT_EQ(task->events.size(), 1u);
    EXPECT_EQ(task->events[0].kind, "end");
    // "error" holds a short fixed word, while the readable reason is in "info", of which only a
    // part is matched.
    EXPECT_EQ(task->events[0].dict.get("error").stringValue(), "failed");
    EXPECT_NE(task->events[0].dict.get("info").stringValue().find("not supported on this system"), std::string::npos);
}

} // namespace
