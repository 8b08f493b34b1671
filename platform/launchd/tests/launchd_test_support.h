// Scratch folders, file helpers and outside tools for the job-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/launchd/job_places.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

extern char** environ;

namespace launchd::testing {

class ScratchDir : public velmora_test::ScratchDir {
public:
    ScratchDir() : velmora_test::ScratchDir("launchd-test") {}
};

using velmora_test::readFile;
using velmora_test::writeFile;

// Runs argv (no shell) and returns its exit status; what it writes to
// standard output and error goes to *out when given.
inline int runCommand(const std::vector<std::string>& argv, std::string* out = nullptr)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A shell script that appends its arguments, one line per call, to log and
// exits with status.
inline void writeRecordingTool(const std::string& path, const std::string& log, int status)
{
    writeFile(path, "#!/bin/sh\necho \"$*\" >> '" + log + "'\nexit " + std::to_string(status) + "\n", 0755);
}

// Sets the override of a domain for one scope.
class PlacesOverride {
public:
    PlacesOverride(JobDomain domain, const JobPlaces& places) : domain_(domain)
    {
        EXPECT_TRUE(setJobPlacesOverride(domain, places));
    }
    ~PlacesOverride() { clearJobPlacesOverride(domain_); }

private:
    JobDomain domain_;
};

} // namespace launchd::testing
