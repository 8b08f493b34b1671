#include "clone/tool/tool_process.h"

#include "base/io_priority.h"
#include "base/process.h"
#include "clone/output/output_entry.h"
#include "clone/output/progress.h"
#include "clone/backup/sync_records.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {
void on_stop_signal(int)
{
    vlfsclone::stop_flag().store(1, std::memory_order_relaxed);
}
}  // namespace

int vlfsclone_lower_io_priority()
{
    using KT::sink::entry;
    auto& out = KT::sink::standard_output();
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (nice > 0 && errno == 0) {
        if (KT::set_io_priority(KT::io_priority::throttled))
            entry::info(out, 0) << "Reduced I/O priority enabled.\n";
        else
            entry::info(out, 0) << "Reduced I/O priority failed.\n";
        return 0;
    }
    KT::io_priority now = KT::io_priority::standard;
    if (KT::get_io_priority(now) && now != KT::io_priority::throttled)
        return 0;
    if (KT::set_io_priority(KT::io_priority::standard))
        return 0;
    entry::error(out, ENOTSUP) << "I/O throttle detected. This is not a supported config.\n";
    return ENOTSUP;
}

void vlfsclone_install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGHUP, SIGTERM, SIGINT, SIGQUIT})
        ::sigaction(signal, &action, nullptr);
}

namespace vlfsclone {

int open_log_file(const std::string& path, int& error)
{
    // Something other than a file (a device, a pipe) is not even opened:
    // opening some devices has effects of its own.
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
        error = S_ISLNK(seen.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    // A tool that runs as root for another user opens (and creates) the
    // file with that user's rights, so the file is the user's and the
    // kernel checks every folder of the path as the user.
    int fd = -1;
    int open_error = 0;
    const bool opened = KT::with_real_user_credentials([&] {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        open_error = errno;
    });
    if (!opened || fd < 0) {
        // O_NOFOLLOW reports a link at the name as ELOOP.
        error = opened ? open_error : EPERM;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        error = S_ISREG(st.st_mode) ? EPERM : EINVAL;
        ::close(fd);
        return -1;
    }
    if (::ftruncate(fd, 0) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace vlfsclone

void vlfsclone_print_exit(const std::function<void()>& finish, int status)
{
    if (finish)
        finish();
    // Every line was written whole when its entry ended, so nothing of the
    // run is still queued here.
    if (const auto count = vlfsclone::warning_count().load(); count != 0)
        std::cout << count << " warnings were encountered." << std::endl;
    if (const auto count = KT::backup::left_out_count().load(); count != 0)
        std::cout << count << (count == 1 ? " item was" : " items were") << " left out by built-in rules." << std::endl;
    std::cout.flush();
    std::fflush(stdout);
    std::exit(status);
}
