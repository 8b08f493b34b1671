// A child process for the set-uid tests. Started as root, it takes the ids
// that a set-uid root program has when a user starts it (real user and group
// the user's, effective user root), then opens a new trace log in the folder
// and rotates the folder, and prints what happened:
//
//   trace_set_uid_child <uid> <gid> <folder>
//   -> "log=<error number> owner=<owner of the new log, or -1>"
//      "rotate=<error number>"
#include "trace/log_folders.h"
#include "trace/logger.h"
#include "trace/rotation.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s uid gid folder\n", argv[0]);
        return 64;
    }
    const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
    const std::string folder = argv[3];
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, 0, 0) != 0) {
        std::perror("taking the ids");
        return 70;
    }

    std::error_code ec;
    const auto path = KT::trace::unique_log_path(folder, "vl.tlg", ec);
    long owner = -1;
    if (!ec) {
        auto log = KT::trace::open_logger(path, 1 << 16, 7);
        log->write(1000, 0, 3, "written as the user");
        KT::trace::logger::flush(log.get(), 2);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0)
            owner = static_cast<long>(st.st_uid);
    }
    std::printf("log=%d owner=%ld\n", ec.value(), owner);

    const std::int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    KT::trace::rotate_logs(folder, now_us - 24LL * 3600 * 1'000'000, KT::trace::rotation_options(true, 1), ec);
    std::printf("rotate=%d\n", ec.value());
    return 0;
}
