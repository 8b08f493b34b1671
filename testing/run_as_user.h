// Runs a program for a test as another user, the way a privileged tool is
// reached by one: with that user's real ids and root as the effective user
// (a set-uid program, or root started by the user), or with every id
// dropped (runuser). Needs root; a test skips when geteuid() != 0.
//
// What the user runs or reads comes from a FolderForUser, never from the
// build tree: a checkout may lie below a folder that only root may enter.
//
//   velmora_test::FolderForUser reach("vlse", 65534, 65534);
//   if (!reach.why().empty()) GTEST_SKIP() << reach.why();
//   const std::string tool = reach.program(VLSE_PATH);
//   auto r = velmora_test::runAsUser(65534, 65534, velmora_test::Drop::realIdsOnly,
//                                    {tool, "-z", path});
//   EXPECT_NE(r.status, 0) << r.err;
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace velmora_test {

// Debian's unprivileged user "nobody"; its group, "nogroup", has the same id.
inline constexpr uid_t kNobody = 65534;

enum class Drop {
    realIdsOnly, // real uid/gid the user's, effective and saved root
    allIds,      // every id the user's
};

// Who runs a tool in a test of its privileged paths.
struct Caller {
    const char* name;
    uid_t uid;
    gid_t gid;
    Drop drop;
};

// Root working for the user (the user's real ids, effective root), the user
// alone, and root itself, which has no user to stand for.
inline std::vector<Caller> callersFor(uid_t uid, gid_t gid)
{
    return {{"root_for_user", uid, gid, Drop::realIdsOnly}, {"user", uid, gid, Drop::allIds},
            {"root", 0, 0, Drop::realIdsOnly}};
}

struct RunAsResult {
    int status = -1; // exit status; -1 when the program did not exit
    std::string out;
    std::string err;
};

inline std::string readWhole(std::FILE* file)
{
    std::string text;
    std::rewind(file);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    return text;
}

// In a forked child (only async-signal-safe calls): standard input from
// /dev/null, output and errors to the descriptors given, the user's ids,
// the root folder, then exec; 126 when the ids are refused, 127 when exec
// fails.
[[noreturn]] inline void execAsUser(uid_t uid, gid_t gid, Drop drop, char* const* args, int out, int err)
{
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    const uid_t effective = drop == Drop::allIds ? uid : 0;
    const gid_t effectiveGroup = drop == Drop::allIds ? gid : 0;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, effectiveGroup, effectiveGroup) != 0 ||
        ::setresuid(uid, effective, effective) != 0 || ::chdir("/") != 0)
        ::_exit(126);
    ::execv(args[0], args);
    ::_exit(127);
}

// Runs argv[0] (a path) with standard input from /dev/null, in the root
// folder: the test's own working folder may be one the user cannot enter.
inline RunAsResult runAsUser(uid_t uid, gid_t gid, Drop drop, const std::vector<std::string>& argv)
{
    RunAsResult result;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr || argv.empty()) {
        if (out) std::fclose(out);
        if (err) std::fclose(err);
        return result;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) execAsUser(uid, gid, drop, args.data(), ::fileno(out), ::fileno(err));
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    result.out = readWhole(out);
    result.err = readWhole(err);
    std::fclose(out);
    std::fclose(err);
    return result;
}

// Starts argv[0] as runAsUser does, without waiting: its standard output
// and error go to the file `output` (created 0644), standard input is
// /dev/null, the working folder "/". The child's pid (the caller ends and
// reaps it), or -1 when it could not be started.
inline pid_t spawnAsUser(uid_t uid, gid_t gid, Drop drop, const std::vector<std::string>& argv,
                         const std::string& output)
{
    if (argv.empty()) return -1;
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) execAsUser(uid, gid, drop, args.data(), out, out);
    ::close(out);
    return pid;
}

// Runs `work` (returning an int from 0 to 255) in a forked child that has
// given up every id for the user's: for code under test that must meet the
// permission checks root passes. Its result; -1 when the child could not
// drop its ids or did not exit. Call it from a test of one thread.
template <class Work>
int inChildAsUser(uid_t uid, gid_t gid, Work work)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(255);
        ::_exit(work() & 0xff);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

// Whether the user (every id theirs, no other group) may reach path as
// access(2) asks with mode. Needs root.
inline bool userMayAccess(uid_t uid, gid_t gid, const std::string& path, int mode)
{
    return inChildAsUser(uid, gid, [&] { return ::access(path.c_str(), mode) == 0 ? 0 : 1; }) == 0;
}

// A scratch folder that a user can enter, holding copies of what a test
// runs as that user or has that user read: the build tree, and the
// source tree, may lie below a folder that only root may enter (a checkout
// in a private folder), where nothing is run or read from as another
// user. The folder is 0755 below the temporary folder, programs copied
// into it 0755 and files 0644; it is removed with them at the end.
//
// why() is empty when the user reaches the folder and every copy in it;
// otherwise it says what stands in the way, and the test skips with it.
class FolderForUser : public ScratchDir {
public:
    FolderForUser(const std::string& prefix, uid_t uid, gid_t gid)
        : ScratchDir(prefix, ScratchOptions{0755}), uid_(uid), gid_(gid)
    {
        if (::geteuid() != 0)
            why_ = "needs root to act as another user";
        else if (!userMayAccess(uid_, gid_, path(), X_OK))
            why_ = "user " + std::to_string(uid_) + " cannot enter the temporary folder " + path();
    }

    const std::string& why() const { return why_; }

    // Copies the program at `from` into the folder, as `name` (its own name
    // when empty), 0755; its path there. A shared library it needs that the
    // user cannot load (ldd run as the user is the judge) is named in why().
    std::string program(const std::string& from, const std::string& name = {})
    {
        const std::string to = copy(from, name, 0755);
        if (why_.empty() && !userMayAccess(uid_, gid_, to, X_OK)) {
            why_ = "user " + std::to_string(uid_) + " cannot run " + to;
        } else if (why_.empty()) {
            const RunAsResult libraries = runAsUser(uid_, gid_, Drop::allIds, {"/usr/bin/ldd", to});
            if (libraries.out.find("not found") != std::string::npos)
                why_ = "user " + std::to_string(uid_) + " cannot load every library of " + from + ":\n" +
                       libraries.out;
        }
        return to;
    }

    // Copies the file at `from` into the folder, as `name` (its own name
    // when empty), 0644; its path there.
    std::string fixture(const std::string& from, const std::string& name = {})
    {
        const std::string to = copy(from, name, 0644);
        if (why_.empty() && !userMayAccess(uid_, gid_, to, R_OK))
            why_ = "user " + std::to_string(uid_) + " cannot read " + to;
        return to;
    }

private:
    std::string copy(const std::string& from, const std::string& name, mode_t mode)
    {
        const std::string to = file(name.empty() ? std::filesystem::path(from).filename().string() : name);
        std::error_code ec;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
        EXPECT_FALSE(ec) << "copying " << from << ": " << ec.message();
        EXPECT_EQ(::chmod(to.c_str(), mode), 0) << to;
        return to;
    }

    uid_t uid_;
    gid_t gid_;
    std::string why_;
};

// A user's folder beside a root-only one, and the user's links into it:
//
//   <top>/user/              the user's, 0755
//   <top>/root/secret        root's, 0600, in a 0700 folder
//   <top>/user/file-link     -> <top>/root/secret
//   <top>/user/folder-link   -> <top>/root
//
// The links belong to the user, as links the user planted do. The top is
// a FolderForUser: the programs the user runs on these files go there.
struct UserAndRootFolders {
    UserAndRootFolders(uid_t uid, gid_t gid, const std::string& secretBytes)
        : top("user-root", uid, gid)
    {
        user = top / "user";
        root = top / "root";
        secret = root + "/secret";
        fileLink = user + "/file-link";
        folderLink = user + "/folder-link";
        ok = ::mkdir(user.c_str(), 0755) == 0 && ::chown(user.c_str(), uid, gid) == 0 &&
             ::mkdir(root.c_str(), 0700) == 0;
        writeFile(secret, secretBytes, 0600);
        ok = ok && ::symlink(secret.c_str(), fileLink.c_str()) == 0 &&
             ::lchown(fileLink.c_str(), uid, gid) == 0 && ::symlink(root.c_str(), folderLink.c_str()) == 0 &&
             ::lchown(folderLink.c_str(), uid, gid) == 0;
    }

    // A file of the user's in the user's folder; its path.
    std::string userFile(const std::string& name, const std::string& bytes, uid_t uid, gid_t gid) const
    {
        const std::string path = user + "/" + name;
        writeFile(path, bytes, 0644);
        return ::chown(path.c_str(), uid, gid) == 0 ? path : std::string();
    }

    FolderForUser top;
    std::string user, root, secret, fileLink, folderLink;
    bool ok = false;
};

inline RunAsResult runAs(const Caller& caller, const std::vector<std::string>& argv)
{
    return runAsUser(caller.uid, caller.gid, caller.drop, argv);
}

} // namespace velmora_test
