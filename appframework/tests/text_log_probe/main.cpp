// Started by the text log file's system test with a real user other than
// root and an effective user of root (as a set-uid program runs): makes log
// folders and files in the two folders it is given and reports, one
// "key=value" a line, what each attempt gave. The test checks the results
// on disk itself.
//
//   text_log_probe <user folder> <root-only folder>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "appframework/text_log_file.h"

namespace {

void report(const char* key, bool ok)
{
    std::printf("%s=%d errno=%s\n", key, ok ? 1 : 0, ok ? "-" : std::strerror(errno));
}

bool openAndWrite(const std::string& path)
{
    ktlog_handle* log = ktlog_open(path);
    if (!log)
        return false;
    ktlogmsg(log, 3, "written by uid %u euid %u", ::getuid(), ::geteuid());
    ktlog_close(log);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <user folder> <root-only folder>\n", argv[0]);
        return 2;
    }
    const std::string user = argv[1];
    const std::string root = argv[2];
    std::printf("uid=%u euid=%u\n", ::getuid(), ::geteuid());
    report("mkdir_user", KT::text_log_file::create_folder_as_real_user(user + "/Logs/a"));
    report("open_user", openAndWrite(user + "/Logs/a/x.log"));
    report("open_user_again", openAndWrite(user + "/Logs/a/x.log"));
    report("mkdir_root", KT::text_log_file::create_folder_as_real_user(root + "/sub"));
    report("open_root", openAndWrite(root + "/x.log"));
    report("open_through_link", openAndWrite(user + "/evil/x.log"));
    // The credentials are back to the effective user's afterwards.
    const int fd = ::open((root + "/after").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    report("after", fd >= 0);
    if (fd >= 0)
        ::close(fd);
    std::fflush(stdout);
    return 0;
}
