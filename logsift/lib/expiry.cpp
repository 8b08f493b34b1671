#include "logsift/lib/expiry.h"

#include "base/process.h"
#include "platform/foundation/file_descriptor.h"
#include "trace/log_folders.h"
#include "trace/rotation.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KT::trace {

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string resolved(const std::string& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r)
        return {};
    std::string out(r);
    std::free(r);
    return out;
}

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Expires the folder open at `folder` and its sub-folders. Entries are read
// with fstatat and folders entered with O_NOFOLLOW, so the walk never leaves
// the folder through a link; only trace logs are handed to the retention
// rule.
int expire_in(int folder, const std::string& path, std::int64_t limit, std::uint64_t options) {
    std::vector<log_entry> entries;
    if (const int error = list_log_folder(folder, path, entries))
        return error;
    std::vector<log_entry> logs;
    std::vector<const log_entry*> folders;
    for (const log_entry& e : entries) {
        if (e.kind == log_entry::directory)
            folders.push_back(&e);
        else if (e.kind == log_entry::regular && is_trace_log_name(e.name))
            logs.push_back(e);
    }

    // The same rule as the rotation of a program's own folder; the list
    // holds only trace-log names.
    retain_logs(logs, limit, options);

    for (const log_entry* sub : folders) {
        const ns::FileDescriptor at(::openat(folder, sub->name.c_str(), folder_flags));
        if (!at)
            return errno;
        if (const int error = expire_in(at.get(), sub->path, limit, options))
            return error;
    }
    return 0;
}

}  // namespace

bool is_trace_log_name(std::string_view name) noexcept {
    // The name must have a stem: ".tlg" alone is a hidden file, not a log.
    if (name.size() <= 4 || name.front() == '.')
        return false;
    return ends_with(name, ".tlg") || (name.size() > 8 && ends_with(name, ".tlg.zip"));
}

std::vector<std::string> expiry_roots() {
    std::vector<std::string> roots;
    std::error_code ec;
    const kestrune::filesystem::v1::path user = logs_root(ec);
    if (!ec && !user.empty()) {
        std::string r = resolved(user.native().bytes());
        if (!r.empty())
            roots.push_back(std::move(r));
    }
    // The machine's folder, whoever runs logsift (root reads it; anyone
    // else gets the permission errors of the file system).
    const std::string machine = detail::logs_root_for(0, 0, nullptr, nullptr, ec);
    if (!machine.empty()) {
        std::string r = resolved(machine);
        if (!r.empty() && std::find(roots.begin(), roots.end(), r) == roots.end())
            roots.push_back(std::move(r));
    }
    return roots;
}

bool inside_logs_folder(const std::string& folder, const std::vector<std::string>& roots) {
    const std::string r = resolved(folder);
    if (r.empty())
        return false;
    for (const std::string& root : roots) {
        if (r == root)
            return true;
        const std::string prefix = root == "/" ? root : root + "/";
        if (r.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

void expire_trace_logs(const std::string& folder, std::int64_t time_limit_us, std::uint64_t options,
                       std::error_code& ec) noexcept {
    ec.clear();
    int error;
    try {
        error = 0;
        const bool switched = with_real_user_credentials([&] {
            std::error_code ec;
            const ns::FileDescriptor at = open_log_folder(folder, ec);
            error = at ? expire_in(at.get(), folder, time_limit_us, options) : ec.value();
        });
        if (!switched)
            error = EPERM;
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    } catch (...) {
        error = EIO;
    }
    if (error != 0)
        ec.assign(error, std::generic_category());
}

void expire_folder(const std::string& folder, std::ostream& err) {
    const auto report = [&](const std::string& why) {
        err << "Expire exception: Expire old logs failed. " << folder << ": " << why << std::endl;
    };
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        report(std::generic_category().message(errno));
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        report(std::generic_category().message(ENOTDIR));
        return;
    }
    // The resolved folder is expired, so that what was checked is what is
    // worked on.
    const std::string target = resolved(folder);
    if (target.empty() || !inside_logs_folder(target, expiry_roots())) {
        report("not inside a logs folder; nothing was removed");
        return;
    }
    const std::int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    std::error_code ec;
    expire_trace_logs(target, now_us - 86'400'000'000LL, rotation_options(true, 3), ec);
    if (ec)
        report(ec.message());
}

}  // namespace KT::trace
