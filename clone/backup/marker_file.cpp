/*
 * Creates marker files and copies single items, turning the copy engine's result into an integer
 * code. coordinated_copy is the outer layer that catches runtime errors; coordinated_copy_step
 * picks the options and does the copy.
 */
#include "clone/backup/marker_file.h"

#include "backupconfig/copy/item_copy.h"
#include "base/exception.h"
#include "base/filesystem.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace KT {

void create_marker_file(const FS::Item& item)
{
    const char* p = item.path().c_str();
    // O_NOFOLLOW: a link planted at the marker's name must not make us
    // create or chown whatever it points to.
    const int fd = ::open(p, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Besides plain failures this covers a symbolic link at the name and a FIFO without a reader,
    // on which O_NONBLOCK makes the open fail instead of wait.
    if (fd < 0)
        return;
    (void)::fchown(fd, ::geteuid(), static_cast<gid_t>(-1));
    ::close(fd);
}

int coordinated_copy_step(const FS::Item& source, const FS::Item& target, int flags)
{
    FS::CopyOptions options = 0x3F;
    if (flags & copy_attributes_only) {
        options = 0x26;
    } else {
        // Only the log line depends on this status, so its error is dropped and the copy goes
        // ahead either way.
        std::error_code ec;
        if (kestrune::filesystem::v1::symlink_status(source.path(), 0, ec).type == kestrune::filesystem::v1::file_type::directory)
            if (auto log = KT::trace::global_logger())
                log->write(KT::trace::subsystems::text, 0, 7, "copy recurse: %s", source.path());
    }
    std::shared_ptr<Error> error;
    if (FS::Copy(source, target, options, &error))
        return 0;
    // Without an error object the result is -1, so a failed copy is not taken for 0.
    return error ? static_cast<int>(error->code) : -1;
}

int coordinated_copy(const FS::Item& source, const FS::Item& destination, int options)
{
    try {
        // Every std::runtime_error becomes ENOMEM, whatever its cause; exceptions of other kinds
        // pass to the caller.
        return coordinated_copy_step(source, destination, options);
    } catch (const std::runtime_error& e) {
        print_exception(e, 61);
        return ENOMEM;
    }
}

}  // namespace KT
