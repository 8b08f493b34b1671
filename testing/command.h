// Test support: runs a shell command line of the test's own making and
// captures its exit status, standard output and standard error through
// files of a scratch folder (input from /dev/null).
//
//     const auto r = velmora_test::run_command(dir, "vlscan -e /dev/loop3");
//     EXPECT_EQ(r.status, 16) << r.err;
#pragma once

#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace velmora_test {

struct command_result {
    int status = -1;  // the exit status; -1 when the command did not exit
    std::string out;
    std::string err;
};

inline command_result run_command(const ScratchDir& dir, const std::string& command) {
    const std::string line = command + " >" + dir.file("out") + " 2>" + dir.file("err") + " </dev/null";
    const int raw = std::system(line.c_str());
    command_result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(dir.file("out"));
    r.err = readFile(dir.file("err"));
    return r;
}

}  // namespace velmora_test
