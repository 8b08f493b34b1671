/*
 * Opens a new trace file for the agent and makes it the process's global logger. The folder must
 * lie below the logs root; the root is made by path, the levels below it one by one through
 * descriptors, and the trace layer then checks the folder before a file name is chosen. Each
 * failure returns an empty path, and the logger is installed only after every step has succeeded.
 */
#include "agent/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/file_descriptor.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/log_folders.h"
#include "trace/logger.h"

namespace vigilor {

namespace {

namespace fs = kestrune::filesystem::v1;

// With these flags a link or a plain file in the folder's place fails to open, which matters
// because mkdir reports EEXIST for those too.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// mkdir -p of the logs root (the user's own state folders) with 0700.
bool makeRoot(const std::string& root)
{
    std::string partial;
    std::size_t at = 0;
    // The search starts after the leading slash: "/home/u/logs" gives "/home", "/home/u" and then
    // the whole path. Levels that exist keep their mode.
    while (at != std::string::npos) {
        at = root.find('/', at + 1);
        partial = root.substr(0, at);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

} // namespace

std::string VLAgentTraceFolder()
{
    std::error_code ec;
    const fs::path folder = KT::trace::logs_directory(kestrune::u8string("Velmora"), ec);
    if (folder.empty()) return {};
    return folder.native().bytes() + "/vg";
}

std::string VLOpenAgentTraceLog(std::error_code& ec)
{
    ec.clear();
    const std::string folder = VLAgentTraceFolder();
    const std::string root = KT::trace::logs_root(ec).native().bytes();
    // The slash is part of the comparison, so with the root "/a/logs" a folder "/a/logsx" is
    // refused. An error set by logs_root is kept.
    if (folder.empty() || root.empty() || folder.compare(0, root.size() + 1, root + "/") != 0) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    if (!makeRoot(root)) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    // Below the root: each level made 0750 in its parent's descriptor and
    // opened without following a link.
    ns::FileDescriptor at(::open(root.c_str(), kFolderFlags));
    if (!at.valid()) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    // For "x/vg" the first round takes "x" and leaves "vg", the second takes "vg" and leaves
    // nothing.
    std::string rest = folder.substr(root.size() + 1);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string part = rest.substr(0, slash);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        if (::mkdirat(at.get(), part.c_str(), 0750) != 0 && errno != EEXIST) {
            ec.assign(errno, std::generic_category());
            return {};
        }
        ns::FileDescriptor next(::openat(at.get(), part.c_str(), kFolderFlags));
        if (!next.valid()) {
            ec.assign(errno, std::generic_category());
            return {};
        }
        // The level just opened becomes the parent of the next one.
        at = std::move(next);
    }
    // The same walk once more with the ownership check of the trace layer.
    const ns::FileDescriptor own = KT::trace::open_own_log_folder(folder, ec);
    if (!own.valid()) return {};
    const fs::path file = KT::trace::unique_log_path(fs::path(folder), fs::path("vg.tlg"), ec);
    if (file.empty()) return {};
    auto logger = KT::trace::open_logger(file, kVLAgentTraceBuffer, kVLAgentTraceThreshold);
    if (!logger) {
        // The logger comes back without a reason, so a general error stands in.
        ec = std::make_error_code(std::errc::io_error);
        return {};
    }
    KT::trace::set_global_logger(std::move(logger));
    VLDeclareProgramTraceNames();
    return file.native().bytes();
}

} // namespace vigilor
