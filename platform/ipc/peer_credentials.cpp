#include "platform/ipc/peer_credentials.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

namespace ipc {

namespace {

std::optional<std::string> readSmallFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 64 * 1024) break; // a stat line is far shorter
    }
    ::close(fd);
    return text;
}

} // namespace

std::optional<std::uint64_t> parseStartTimeFromStat(std::string_view statText)
{
    // "pid (comm) state ppid ..." — comm is free text, so count from the
    // last ')': the state is field 3 and the start time field 22.
    const auto close = statText.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = statText.substr(close + 1);
    int field = 2; // the field that ended with ')'
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        if (i >= rest.size()) break;
        std::size_t end = rest.find(' ', i);
        if (end == std::string_view::npos) end = rest.size();
        ++field;
        if (field == 22) {
            std::string_view token = rest.substr(i, end - i);
            while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.remove_suffix(1);
            std::uint64_t value = 0;
            auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
            if (ec != std::errc{} || ptr != token.data() + token.size() || token.empty()) return std::nullopt;
            return value;
        }
        i = end;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> processStartTime(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    return parseStartTimeFromStat(*text);
}

std::optional<std::string> processExecutablePath(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        if (buffer.size() >= 65536) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::string processProgramName(pid_t pid)
{
    std::string program;
    if (auto path = processExecutablePath(pid)) {
        program = path->substr(path->rfind('/') + 1);
        // A program replaced on disk while it runs.
        constexpr std::string_view deleted = " (deleted)";
        if (program.size() > deleted.size() && program.ends_with(deleted))
            program.erase(program.size() - deleted.size());
    }
    if (program.empty() && pid > 0) {
        if (auto comm = readSmallFile("/proc/" + std::to_string(pid) + "/comm")) {
            program = *comm;
            while (!program.empty() && program.back() == '\n') program.pop_back();
        }
    }
    return program;
}

bool PeerCredentials::isSameProcess() const
{
    if (pid <= 0 || startTime == 0) return false;
    auto now = processStartTime(pid);
    return now && *now == startTime;
}

std::optional<PeerCredentials> peerCredentialsOfSocket(int fd, ns::Error* error)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        ns::fail(error, ns::Error::fromErrno());
        return std::nullopt;
    }
    if (length != sizeof cred || cred.pid <= 0) {
        // A socketpair made before credentials existed, or a peer in a pid
        // namespace we cannot see, has no usable pid.
        ns::fail(error, ns::Error::posix(ESRCH));
        return std::nullopt;
    }
    PeerCredentials peer;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    // Start time first, executable second, start time again: if the pid was
    // reused in between, the two readings differ and the path may be of the
    // newcomer, so it is not kept.
    const auto before = processStartTime(cred.pid);
    auto exe = processExecutablePath(cred.pid);
    const auto after = processStartTime(cred.pid);
    if (before && after && *before == *after) {
        peer.startTime = *before;
        if (exe) peer.executablePath = std::move(*exe);
    }
    return peer;
}

} // namespace ipc
