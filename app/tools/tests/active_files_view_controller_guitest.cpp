// The Active Files page: what children of the test hold open on a volume
// folder, against /proc/<pid>/fd and lsof -p; the parser over hand-made
// field output (malformed sets, types, duplicates, whole path components,
// the owner rule of the startup volume), a fake lsof's exit status and
// faults, the count texts, and a picture of the list.
#include "app/tools/active_files_view_controller.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QTableView>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_page_support.h"
#include "base/text_log.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/command.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/scratch_defaults.h"
#include "testing/scratch_dir.h"

namespace active_files_page_test {

using namespace std::chrono_literals;
using Row = VLActiveFilesViewController::Row;

// A child that opens the paths (each on a descriptor of its own) and
// sleeps until it is killed.
class Holder {
public:
    // Builds a line such as `exec 3<"$1" 4<"$2"; exec sleep 120`. The paths travel as positional
    // parameters, so spaces, commas or quotes in a name cannot break the script.
    explicit Holder(const std::vector<std::string>& paths)
    {
        std::string script;
        // Descriptors 0 to 2 stay the standard streams, so the first path gets 3. Pass at most
        // seven paths: a shell need only support descriptors up to 9.
        int fd = 3;
        for (std::size_t i = 0; i < paths.size(); ++i) script += " " + std::to_string(fd++) + "<\"$" + std::to_string(i + 1) + "\"";
        pid_ = ::fork();
        if (pid_ == 0) {
            // The trailing "sh" becomes $0, which makes the first path $1. The second exec
            // replaces the shell with sleep under the same process id, so pid_ names the process
            // that holds the files.
            std::vector<std::string> args = {"/bin/sh", "-c", "exec" + script + "; exec sleep 120", "sh"};
            for (const auto& p : paths) args.push_back(p);
            // argv points into the strings of args, so args must be complete before this loop and
            // stay unchanged until execv.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/bin/sh", argv.data());
            ::_exit(127);
        }
        // Until the child sleeps with its descriptors.
        const auto end = std::chrono::steady_clock::now() + 5s;
        // The shell opens its redirections before it becomes sleep, so once the exe link names
        // sleep all the paths are open. If that has not happened after five seconds, the
        // constructor returns without reporting it, and the test's own checks have to notice.
        while (std::chrono::steady_clock::now() < end) {
            std::error_code ec;
            const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
            if (!ec && exe.filename() == "sleep") break;
            std::this_thread::sleep_for(10ms);
        }
    }
    ~Holder()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // What /proc says the child holds open.
    std::set<std::string> openPaths() const
    {
        // The set folds a path open on several descriptors into one entry. It also holds whatever
        // the standard streams point to, so callers filter by folder. If the fd directory cannot
        // be opened, ec takes the error and the result is empty.
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec))
            out.insert(std::filesystem::read_symlink(fd.path(), ec).string());
        return out;
    }

private:
    pid_t pid_ = -1;
};

// The warnings the text logger receives while it lives.
class LogCapture {
public:
    // The logger writes into stream_, so it has to go before the stream does: the destructor's
    // body runs before the members are destroyed. Neither call names a particular logger, so
    // captures should not be nested.
    LogCapture() { KT::log::set_logger(std::make_shared<KT::log::console_logger>(stream_)); }
    ~LogCapture() { KT::log::remove_logger(); }
    std::string text() const { return stream_.str(); }

private:
    std::ostringstream stream_;
};

// lsof's field output: one set per process and per file, fields ending in
// NUL, sets in a newline.
std::string field(char id, const std::string& text) { return std::string(1, id) + text + std::string(1, '\0'); }
// The string_view carries the length of the string, so the NULs inside the field output are kept;
// a plain C string would end at the first one.
ns::Data data(const std::string& bytes) { return ns::Data(std::string_view(bytes)); }

// Joins a row's folder "n" and file name "fname" again: "/v/docs" and "x" give "/v/docs/x". A row
// in which both are equal stands for that path itself. The set hides duplicate rows, so a test
// that is about duplicates must count the rows themselves.
std::set<std::string> fullPaths(const std::vector<Row>& rows)
{
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.at("n") == r.at("fname") ? r.at("n") : r.at("n") + "/" + r.at("fname"));
    return out;
}

// Each test gets two scratch folders, one to act as the volume and one off it. Tests of the parser
// call the static parseLsofData directly; tests of the page call open() first and then run(),
// which uses the page open() made.
class ActiveFilesPage : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        velmora_test::testApplication();
        // The default is written before reloadHiddenToolHelp() is called, so the reload can see
        // it. The folder setting is removed so that a test starts from the page's own default,
        // under which folders are listed.
        ns::UserDefaults::standardUserDefaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        ns::UserDefaults::standardUserDefaults()->removeObjectForKey(kVLActiveFilesShowFoldersKey);
        VLToolViewController::reloadHiddenToolHelp();
        std::filesystem::create_directories(volume.file("docs"));
    }
    void TearDown() override
    {
        // The page goes first, and settle() follows while the fixture is still whole. The lsof
        // path is static and would outlast the test, so a fake one has to be replaced here or the
        // next test would run it.
        page.reset();
        toolpage_test::settle();
        VLActiveFilesViewController::setLsofPath("/usr/bin/lsof");
        vltest::TaskTest::TearDown();
    }
    void open(const std::string& where)
    {
        // The name "Scratch" is what the description texts in the tests begin with. The folder
        // given as where plays the mount point; no real volume is mounted.
        media = media_test::mountedVolume("velmoratest7", kKTMediaFSTypeExt4, "ext4", where,
                                          [](KTMediaFields& f) { f.e_volName = "Scratch"; });
        page = VLToolViewController::create<VLActiveFilesViewController>(kVLActiveFilesToolID);
        page->setRepresentedObject(VLRepresentedObject(media));
        window.show(page->view());
    }
    void run()
    {
        // The run goes on after runTool() returns, so the helper waits until the page is no longer
        // busy. A failed ASSERT here leaves just this helper, not the test that called it, so the
        // tests check rows() themselves.
        page->runTool();
        ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy(); }, 20s)) << "the run ends";
        toolpage_test::settle();
    }

    // Members are destroyed in reverse order, so the page and the window go before the scratch
    // folders and the settings they were used with.
    velmora_test::ScratchDefaults settings{"active-settings"};
    velmora_test::ScratchDir volume{"active-volume"};
    velmora_test::ScratchDir outside{"active-outside"};
    toolpage_test::PageWindow window;
    std::shared_ptr<KTMedia> media;
    std::shared_ptr<VLActiveFilesViewController> page;
};

TEST_F(ActiveFilesPage, TheRowsAreWhatTheChildrenHoldOpenOnTheVolume)
{
    if (!std::filesystem::exists("/usr/bin/lsof")) GTEST_SKIP() << "lsof is not installed";
    const std::string a = volume.file("docs/report.txt"), b = volume.file("notes, draft.txt");
    velmora_test::writeFile(a, "a");
    velmora_test::writeFile(b, "b");
    velmora_test::writeFile(outside.file("elsewhere.txt"), "c");
    // The first child holds a file twice, a folder, and a file off the volume.
    Holder first({a, a, volume.file("docs"), outside.file("elsewhere.txt")});
    // With this child a is open three times, in two processes, while b is open in this one alone.
    Holder second({b, a});
    open(volume.path());
    // Attached before the run, so the tester sees the rows arrive. In Fatal mode a broken model
    // rule aborts the test program instead of merely failing an expectation.
    QAbstractItemModelTester tester(page->tableView()->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    run();
    ASSERT_TRUE(page->rows()) << page->progressView()->description().toStdString();

    // The oracle: what /proc lists for the two children on the volume; a
    // file open twice (or in two processes) once.
    std::set<std::string> expected;
    // The first child gives a and docs, the second b and a again, which makes three paths. The
    // slash after the volume path keeps out a folder whose name merely starts the same, and the
    // file in the other scratch folder drops out too.
    for (const auto* h : {&first, &second})
        for (const auto& p : h->openPaths())
            if (p.rfind(volume.path() + "/", 0) == 0) expected.insert(p);
    ASSERT_EQ(expected.size(), 3u) << "the fixture";
    std::set<std::string> listed;
    // The volume folder itself is let through so that listing it would fail the comparison. Rows
    // off the volume are filtered out here; a stray one would break the count of 3 in the
    // description below.
    for (const auto& p : fullPaths(*page->rows()))
        if (p.rfind(volume.path() + "/", 0) == 0 || p == volume.path()) listed.insert(p);
    EXPECT_EQ(listed, expected);
    // Counted over the rows because the set above would hide a repeated one.
    std::size_t reportRows = 0;
    for (const auto& r : *page->rows())
        if (r.at("n").rfind(volume.path(), 0) == 0 && r.at("fname") == "report.txt") ++reportRows;
    EXPECT_EQ(reportRows, 1u) << "a file open three times is one row";

    // lsof -p as a second reading of the first child.
    std::set<std::string> lsofNames;
    // With -F n each line starts with its field letter, so a name line is "n" followed by the
    // path, and substr(1) removes the letter. The comparison runs one way, since b belongs to the
    // second child and is missing from this output.
    std::istringstream lines(velmora_test::command_output("/usr/bin/lsof -p " + std::to_string(first.pid()) + " -F n"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("n" + volume.path() + "/", 0) == 0) lsofNames.insert(line.substr(1));
    for (const auto& p : lsofNames) EXPECT_TRUE(listed.count(p)) << p;

    for (const auto& r : *page->rows())
        if (r.at("fname") == "report.txt") {
            EXPECT_EQ(r.at("p"), "sleep") << "named after the program";
            EXPECT_EQ(r.at("t"), "REG");
        }
    EXPECT_EQ(page->progressView()->description().toStdString(),
              "Scratch has 3 active items. Click " + page->defaultButtonTitle().toStdString() + " to check again.");
    EXPECT_EQ(page->tableView()->model()->rowCount(), int(page->rows()->size()));
    velmora_test::saveScreenshots(*page->view(), "thinmoor", "active-files");

    // Without folders the open folder goes.
    ns::UserDefaults::standardUserDefaults()->setObject(kVLActiveFilesShowFoldersKey, false);
    // The page is not made anew: the changed default has to take effect on the next run. Of a, b
    // and docs the folder goes, which leaves two rows.
    run();
    ASSERT_TRUE(page->rows());
    for (const auto& r : *page->rows()) EXPECT_NE(r.at("t"), "DIR");
    EXPECT_EQ(page->rows()->size(), 2u);
}

TEST_F(ActiveFilesPage, TheParserKeepsRowsByTypeVolumeAndFirstSighting)
{
    const std::string v = volume.path();
    // A process set applies to the file sets after it until the next one. The socket and the pipe
    // are dropped for their type, and "x/b" because its folder only shares the volume's leading
    // characters. The second "/a" is a repeat although another process holds it.
    const std::string out = field('p', "1") + "\n" +                                       // a process set
                            field('f', "3") + field('t', "REG") + field('n', v + "/a") + "\n" +
                            field('f', "4") + field('t', "DIR") + field('n', v + "/docs") + "\n" +
                            field('f', "5") + field('t', "unix") + field('n', v + "/sock") + "\n" +
                            field('f', "6") + field('t', "FIFO") + field('n', v + "/pipe") + "\n" +
                            field('f', "7") + field('t', "REG") + field('n', v + "x/b") + "\n" + // another volume
                            field('p', "0") + "\n" +                                        // a process id of 0
                            field('f', "8") + field('t', "REG") + field('n', v + "/a") + "\n" + // seen before
                            field('f', "9") + field('t', "REG") + field('n', v + "/c") + "\n";
    struct Case {
        bool folders;
        std::set<std::string> names;
    } cases[] = {{true, {"a", "docs", "c"}}, {false, {"a", "c"}}};
    // The names go into a set, which would hide a second row for "a"; the check on "f" catches it,
    // because the repeat carries descriptor 8 instead of 3.
    for (const auto& c : cases) {
        auto rows = VLActiveFilesViewController::parseLsofData(data(out), v, false, c.folders);
        ASSERT_TRUE(rows);
        std::set<std::string> names;
        for (const auto& r : *rows) names.insert(r.at("fname"));
        EXPECT_EQ(names, c.names) << "folders " << c.folders;
        for (const auto& r : *rows) {
            EXPECT_EQ(r.at("n"), v);
            if (r.at("fname") == "c") { EXPECT_EQ(r.at("p"), "0") << "a process id of 0 is shown as its text"; }
            if (r.at("fname") == "a") { EXPECT_EQ(r.at("f"), "3") << "the first sighting wins"; }
        }
    }
    // Nothing kept: none.
    EXPECT_FALSE(VLActiveFilesViewController::parseLsofData(data(out), "/nowhere", false, true));
    // The home folder is written "~".
    velmora_test::ScopedEnv home{"HOME", v};
    // With HOME set to the volume folder, the folder part of "/docs/x" below it becomes "~/docs".
    // The file set has no "f" field and still makes a row.
    auto rows = VLActiveFilesViewController::parseLsofData(data(field('p', "1") + "\n" + field('t', "REG") +
                                                                field('n', v + "/docs/x") + "\n"),
                                                           v, false, true);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->front().at("n"), "~/docs");
    EXPECT_EQ(rows->front().at("fname"), "x");
}

TEST_F(ActiveFilesPage, MalformedOutputLogsTheFaultAndKeepsTheRowsBeforeIt)
{
    const std::string v = volume.path();
    // One complete row comes before each tail, so a result of 1 means that the fault cost nothing
    // already read.
    const std::string good = field('p', "1") + "\n" + field('t', "REG") + field('n', v + "/a") + "\n";
    // A null log means that nothing may be logged. "Unknown field ID 51" gives the letter Q as its
    // hexadecimal character code. A file set without its final newline is dropped silently, while
    // the same set with the newline makes the second row.
    struct Case {
        const char* name;
        std::string tail;
        const char* log;
        std::size_t rows;
    } cases[] = {
        {"a NUL where an identifier is expected", std::string(1, '\0') + "junk", "Bad len 0", 1},
        {"an unknown field", std::string("Qoops") + '\0' + "\n", "Unknown field ID 51", 1},
        {"no NUL after a field", "tREG", "Final character of a string must be NUL", 1},
        {"no final newline", field('t', "REG") + field('n', v + "/b"), nullptr, 1},
        {"complete", field('t', "REG") + field('n', v + "/b") + "\n", nullptr, 2},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps one case's message from satisfying or spoiling the
        // next.
        LogCapture log;
        auto rows = VLActiveFilesViewController::parseLsofData(data(good + c.tail), v, false, true);
        ASSERT_TRUE(rows) << c.name;
        EXPECT_EQ(rows->size(), c.rows) << c.name;
        if (c.log) {
            EXPECT_NE(log.text().find(std::string("+[VLActiveFilesViewController parseLsofData:forVolume:userOnly:]: ") +
                                      c.log),
                      std::string::npos)
                << c.name << ": " << log.text();
        } else {
            EXPECT_EQ(log.text(), "") << c.name;
        }
    }
}

TEST_F(ActiveFilesPage, AFolderIsOnTheVolumeByWholeComponentsAndTheRootTakesEverything)
{
    // The three paths are a file inside "/media/a", one inside a folder whose name merely begins
    // the same, and "/media/a" itself. A plain prefix comparison would wrongly put "/media/ab/y"
    // on "/media/a".
    const std::string out = field('p', "1") + "\n" + field('t', "REG") + field('n', "/media/a/x") + "\n" +
                            field('t', "REG") + field('n', "/media/ab/y") + "\n" + field('t', "REG") +
                            field('n', "/media/a") + "\n";
    // A trailing slash on the volume changes nothing, and the volume's own path counts as being on
    // it.
    struct Case {
        const char* volume;
        std::set<std::string> paths;
    } cases[] = {{"/media/a", {"/media/a/x", "/media/a"}},
                 {"/media/a/", {"/media/a/x", "/media/a"}},
                 {"/media/ab", {"/media/ab/y"}},
                 {"/", {"/media/a/x", "/media/ab/y", "/media/a"}}};
    for (const auto& c : cases) {
        auto rows = VLActiveFilesViewController::parseLsofData(data(out), c.volume, false, true);
        ASSERT_TRUE(rows) << c.volume;
        EXPECT_EQ(fullPaths(*rows), c.paths) << c.volume;
    }
}

TEST_F(ActiveFilesPage, OnTheStartupVolumeOnlyTheUsersWritableFilesStay)
{
    const std::string mine = volume.file("mine.txt"), readOnly = volume.file("read-only.txt");
    velmora_test::writeFile(mine, "m");
    velmora_test::writeFile(readOnly, "r", 0444);
    // A file of another user: root's own for an ordinary user; for root, a
    // file given to "nobody".
    std::string othersFile = "/etc/hostname";
    // Root owns /etc/hostname, so under root that file would not be another user's. Changing the
    // owner needs root's rights, which is why this branch is limited to it.
    if (::getuid() == 0) {
        othersFile = volume.file("nobodys.txt");
        velmora_test::writeFile(othersFile, "n");
        ASSERT_EQ(::chown(othersFile.c_str(), 65534, 65534), 0) << std::strerror(errno);
    }
    struct stat st {};
    ASSERT_EQ(::stat(othersFile.c_str(), &st), 0) << othersFile;
    ASSERT_NE(st.st_uid, ::getuid()) << "the fixture: a file of another user";
    const std::string out = field('p', "1") + "\n" + field('t', "REG") + field('n', mine) + "\n" + field('t', "REG") +
                            field('n', readOnly) + "\n" + field('t', "REG") + field('n', othersFile) + "\n";
    // The last case keeps the read-only file but still not the other user's. For an ordinary user
    // /etc/hostname is off the volume anyway; under root the file lies on the volume, so its owner
    // is what excludes it.
    struct Case {
        std::string volume;
        bool userOnly;
        std::set<std::string> paths;
    } cases[] = {
        {"/", true, {mine}},                            // the startup volume
        {"/", false, {mine, readOnly, othersFile}},     // no owner rule
        {volume.path(), true, {mine, readOnly}},        // another volume keeps the user's read-only file
    };
    for (const auto& c : cases) {
        auto rows = VLActiveFilesViewController::parseLsofData(data(out), c.volume, c.userOnly, true);
        ASSERT_TRUE(rows);
        EXPECT_EQ(fullPaths(*rows), c.paths) << c.volume << " " << c.userOnly;
    }
}

TEST_F(ActiveFilesPage, AFakeLsofsStatusDecidesWhetherTheRowsCount)
{
    velmora_test::ScratchDir bin{"active-bin"};
    const std::string v = volume.path();
    // A false rows means no result at all, which differs from true with a count of 0, an empty
    // list after a good run. Status 1 is accepted when there is output and is a failure without
    // it. "%@" marks the place of the button's title.
    struct Case {
        const char* name;
        int status;
        std::string output;
        bool rows;
        std::size_t count;
        const char* text;
    } cases[] = {
        {"status 0", 0, field('p', "1") + "\n" + field('t', "REG") + field('n', v + "/a") + "\n", true, 1,
         "Scratch has 1 active item. Click %@ to check again."},
        {"status 1 with output", 1, field('p', "1") + "\n" + field('t', "REG") + field('n', v + "/a") + "\n" +
                                        field('t', "REG") + field('n', v + "/b") + "\n",
         true, 2, "Scratch has 2 active items. Click %@ to check again."},
        {"status 0 with nothing on the volume", 0, field('p', "1") + "\n", true, 0,
         "Scratch has no active items. Click %@ to check again."},
        {"status 1 without output", 1, "", false, 0, "The list of open files could not be read."},
        {"status 2", 2, "", false, 0, "The list of open files could not be read."},
    };
    // One page serves all the cases, so each run also has to replace the rows and the text left by
    // the run before.
    open(v);
    for (const auto& c : cases) {
        // The output goes through a file and cat because it contains NULs, which shell text cannot
        // carry.
        const std::string out = bin.file("out");
        velmora_test::writeFile(out, c.output);
        const std::string script = bin.file("lsof");
        // The script exits with 9 unless its first two arguments are "-F ptn0", so a changed call
        // shows up as a failed case. The warning goes to standard error in every case and must
        // affect neither the rows nor the text.
        velmora_test::writeFile(script,
                                "#!/bin/sh\n[ \"$1 $2\" = \"-F ptn0\" ] || exit 9\ncat " +
                                    velmora_test::shell_quote(out) + "\necho 'lsof: WARNING: some warning' >&2\nexit " +
                                    std::to_string(c.status) + "\n",
                                0755);
        VLActiveFilesViewController::setLsofPath(script);
        run();
        EXPECT_EQ(page->rows().has_value(), c.rows) << c.name;
        if (page->rows()) { EXPECT_EQ(page->rows()->size(), c.count) << c.name; }
        std::string expected = c.text;
        // The failure text has no placeholder and is compared as it stands.
        if (auto at = expected.find("%@"); at != std::string::npos)
            expected.replace(at, 2, page->defaultButtonTitle().toStdString());
        EXPECT_EQ(page->progressView()->description().toStdString(), expected) << c.name;
    }
}

} // namespace active_files_page_test
