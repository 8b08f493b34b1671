// The open-file task end to end: VLFindAppsUsingPathsTask asks
// velmorad_testing which programs use a mounted volume and its device; the
// answer for the volume is what `fuser -m` finds, whatever the programs hold
// deep inside it (an open file, a working folder, a mapping).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "tasks/operations/find_apps_task.h"
#include "testing/command.h"
#include "testing/files.h"

namespace {

using namespace velmorad_test;

// The executables of the processes `fuser` names for its arguments.
std::set<std::string> fuserPrograms(const std::string& arguments)
{
    // A set, because several processes of one program count once. The helpers forked by holder()
    // run this test's own executable, so the two in the last case give a single name.
    std::set<std::string> programs;
    // fuser writes the process ids to standard output and the rest to standard error, so dropping
    // the latter leaves only numbers to parse.
    std::istringstream pids(velmora_test::command_output("fuser " + arguments + " 2>/dev/null"));
    pid_t pid = 0;
    while (pids >> pid) {
        char target[4096];
        const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
        // readlink adds no terminating zero, so the length comes from n. When the link can't be
        // read, the bare pid stands in, and the process still counts in the comparison.
        programs.insert(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::to_string(pid));
    }
    return programs;
}

// A child process that uses `path` in one way and waits to be killed.
enum class Use { openFile, workingFolder, mapping };
// Returns only once the child reports over the pipe that it has the path in use, so callers need
// no delay. The caller must kill and reap the returned pid; -1 means failure, with no child left
// behind.
pid_t holder(const std::string& path, Use use)
{
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = false;
        if (use == Use::workingFolder) {
            ok = ::chdir(path.c_str()) == 0;
        } else {
            const int fd = ::open(path.c_str(), O_RDONLY);
            ok = fd >= 0;
            // The descriptor is closed after mapping, which leaves the mapping as the child's only
            // use of the file.
            if (ok && use == Use::mapping) {
                ok = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) != MAP_FAILED;
                ::close(fd);
            }
        }
        const char answer = ok ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &answer, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    // If the child dies before answering, read returns 0 instead of blocking, because the parent
    // has already closed its own write end.
    const bool ok = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
    if (!ok && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    // After a failed fork this is -1 too: the read finds no writer, and the branch above is
    // skipped because pid is not positive.
    return pid;
}

class FindAppsTaskEndToEnd : public VelmoradTest {};

TEST_F(FindAppsTaskEndToEnd, TheProgramsUsingAVolumeAreThoseFuserFinds)
{
    std::string why;
    auto loop = mountExt4Volume("vol", 8, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string mount = dir_.file("vol");
    ::mkdir((mount + "/a").c_str(), 0755);
    ::mkdir((mount + "/a/b").c_str(), 0755);
    velmora_test::writeFile(mount + "/a/b/held", std::string(8192, 'h'));
    velmora_test::writeFile(mount + "/a/mapped", std::string(8192, 'm'));
    startDaemon();
    ASSERT_TRUE(connectProxy());

    auto media = KTMedia::initWithDeviceName(loop->name(), {});
    // The first answer is expected to carry this mount point, the second the device path.
    media->modify([&](KTMediaFields& f) {
        f.set(KTMediaFlag::mounted, true);
        f.e_where = mount;
    });
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Use>> uses;
    } cases[] = {
        {"nobody", {}},
        {"a file deep inside", {{mount + "/a/b/held", Use::openFile}}},
        {"a working folder and a mapping", {{mount + "/a/b", Use::workingFolder}, {mount + "/a/mapped", Use::mapping}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pid_t> holders;
        for (const auto& [path, use] : c.uses) {
            holders.push_back(holder(path, use));
            ASSERT_GT(holders.back(), 0) << path;
        }
        auto task = VLFindAppsUsingPathsTask::taskWithMedia(media);
        std::vector<ns::Dict> answers;
        // Registered before run() so that no early answer is missed.
        auto token = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskProgressUpdate, task.get(), nullptr, [&](const ns::Notification& n) {
                if (n.userInfo().contains("fspath")) answers.push_back(n.userInfo());
            });
        task->run();
        ASSERT_TRUE(task->running());
        EXPECT_TRUE(runUntil([&] { return task->terminated(); }, 20000ms));
        // The observer writes to answers by reference, so it must go before that vector leaves
        // scope.
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        // Both oracles run while the holders are still alive. With -m fuser covers the whole file
        // system; without it, only the device node itself.
        const std::set<std::string> volumeOracle = fuserPrograms("-m '" + mount + "'");
        const std::set<std::string> deviceOracle = fuserPrograms("'/dev/" + loop->name() + "'");
        for (pid_t pid : holders) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        EXPECT_FALSE(task->hasError());
        // One answer per path: the mount point, then the device.
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].get("fspath").stringValue(), mount);
        EXPECT_EQ(answers[1].get("fspath").stringValue(), "/dev/" + loop->name());
        auto programs = [](const ns::Dict& answer) {
            std::set<std::string> names;
            if (const ns::Array* list = answer.get("fspaths").arrayPtr())
                for (const auto& v : *list) names.insert(v.stringValue());
            return names;
        };
        EXPECT_EQ(programs(answers[0]), volumeOracle);
        EXPECT_EQ(programs(answers[1]), deviceOracle);
        // Keeps the comparison from passing on two empty sets: "nobody" must give no programs, the
        // other cases at least one.
        EXPECT_EQ(volumeOracle.empty(), c.uses.empty()) << "the oracle sees the holders";
    }
}

} // namespace
