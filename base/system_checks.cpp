#include "base/system_checks.h"

#include "base/text_utils.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

// --- recovery boot -----------------------------------------------------------------

namespace KT {

namespace {

// Kernel command-line words, split as the kernel does: at blanks, with
// double quotes grouping and dropped.
std::vector<std::string> cmdline_words(std::string_view cmdline)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (char c : cmdline) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0')) {
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

} // namespace

bool is_recovery_boot_cmdline(std::string_view cmdline)
{
    // The words systemd (and SysV init before it) take for rescue and
    // emergency mode, and the unit switches that name those targets.
    static const std::string_view modeWords[] = {"single", "s", "S", "1", "rescue", "rd.rescue",
                                                 "emergency", "rd.emergency", "-b"};
    static const std::string_view unitKeys[] = {"systemd.unit=", "rd.systemd.unit="};
    for (const std::string& word : cmdline_words(cmdline)) {
        for (auto mode : modeWords)
            if (word == mode)
                return true;
        for (auto key : unitKeys) {
            if (word.starts_with(key)) {
                std::string_view unit = std::string_view(word).substr(key.size());
                if (unit == "rescue.target" || unit == "emergency.target")
                    return true;
            }
        }
    }
    return false;
}

bool is_recovery_boot(const std::string& cmdline_path)
{
    std::ifstream in(cmdline_path, std::ios::binary);
    if (!in)
        return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return is_recovery_boot_cmdline(text);
}

// --- UUIDs ---------------------------------------------------------------------------

uuid_value uuid_generate()
{
    std::array<std::uint8_t, 16> text{}; // in text order
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::getrandom(text.data() + got, text.size() - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::system_category(), "getrandom");
        got += static_cast<std::size_t>(n);
    }
    text[6] = static_cast<std::uint8_t>((text[6] & 0x0F) | 0x40); // version 4: random
    text[8] = static_cast<std::uint8_t>((text[8] & 0x3F) | 0x80); // RFC 4122 variant
    return {text[3], text[2], text[1], text[0], text[5], text[4], text[7], text[6],
            text[8], text[9], text[10], text[11], text[12], text[13], text[14], text[15]};
}

std::string uuid_string(const uuid_value& u)
{
    return string_printf("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[3], u[2], u[1],
                         u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

// --- Full Disk Access ---------------------------------------------------------------------

namespace full_disk_access {

namespace {

// The user of the active session on the first seat, as logind records it.
int seat0_active_user()
{
    std::ifstream in("/run/systemd/seats/seat0");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("ACTIVE_UID=")) {
            try {
                return std::stoi(line.substr(11));
            } catch (...) {
                return -1;
            }
        }
    }
    return -1;
}

int home_of(int uid, std::string& home)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0)
            return rc;
        if (!found || !found->pw_dir || !*found->pw_dir)
            return ENOENT;
        home = found->pw_dir;
        return 0;
    }
}

int errno_of(int rc)
{
    return rc == 0 ? 0 : errno;
}

std::mutex platform_mutex;

platform& current()
{
    static platform* p = new platform(linux_platform());
    return *p;
}

platform snapshot()
{
    std::lock_guard lock(platform_mutex);
    return current();
}

const char* trace_word(int answer)
{
    switch (answer) {
    case granted:
        return "ACC";
    case denied:
        return "UACC";
    default:
        return "UNK";
    }
}

template <class... Args>
void trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::udp, 0, level, format, args...);
}

// Probes one item with the error out already cleared.
int probe(const platform& p, const std::string& path, int* error)
{
    struct ::stat st{};
    if (int e = p.stat_path(path, st); e != 0) {
        trace(7, "failed to stat '%s', %d", path, e);
        struct ::stat lst{};
        if (p.lstat_path(path, lst) == 0 && e == EPERM)
            return denied;
        if (error)
            *error = e;
        return unknown;
    }
    int e = 0;
    if (S_ISREG(st.st_mode)) {
        e = p.open_file(path);
        if (e == 0)
            return granted;
        trace(7, "failed to open file '%s', %d", path, e);
    } else if (S_ISDIR(st.st_mode)) {
        e = p.open_dir(path);
        if (e == 0)
            return granted;
        trace(7, "failed to open dir '%s', %d", path, e);
    } else {
        trace(6, "unsupported file type: '%s'", path);
        return unknown;
    }
    if (error)
        *error = e;
    return e == EPERM ? denied : unknown;
}

std::string join(const std::string& base, const char* leaf)
{
    if (base.empty() || base.back() == '/')
        return base + leaf;
    return base + "/" + leaf;
}

} // namespace

platform linux_platform()
{
    platform p;
    p.has_permission = false;
    p.console_user = seat0_active_user;
    p.home_directory = home_of;
    p.stat_path = [](const std::string& path, struct ::stat& st) { return errno_of(::stat(path.c_str(), &st)); };
    p.lstat_path = [](const std::string& path, struct ::stat& st) { return errno_of(::lstat(path.c_str(), &st)); };
    p.open_file = [](const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "re");
        if (!f)
            return errno;
        std::fclose(f);
        return 0;
    };
    p.open_dir = [](const std::string& path) {
        DIR* d = ::opendir(path.c_str());
        if (!d)
            return errno;
        ::closedir(d);
        return 0;
    };
    return p;
}

void set_platform(platform p)
{
    platform real = linux_platform();
    if (!p.console_user)
        p.console_user = real.console_user;
    if (!p.home_directory)
        p.home_directory = real.home_directory;
    if (!p.stat_path)
        p.stat_path = real.stat_path;
    if (!p.lstat_path)
        p.lstat_path = real.lstat_path;
    if (!p.open_file)
        p.open_file = real.open_file;
    if (!p.open_dir)
        p.open_dir = real.open_dir;
    std::lock_guard lock(platform_mutex);
    current() = std::move(p);
}

} // namespace full_disk_access
} // namespace KT

bool KTIsBootedFromRecoveryMedia()
{
    return KT::is_recovery_boot();
}

int KTFullDiskAccessStatus(const char* path, int* error)
{
    using namespace KT::full_disk_access;
    platform p = snapshot();
    if (!p.has_permission)
        return granted;
    if (error)
        *error = 0;

    int answer;
    if (path) {
        answer = probe(p, path, error);
    } else {
        int uid = p.console_user();
        if (uid == -1) {
            trace(2, "console user not found");
            uid = static_cast<int>(::getuid());
        }
        std::string home;
        if (int e = p.home_directory(uid, home); e != 0) {
            if (error) {
                trace(2, "homedir failed for %d: %d", uid, e);
                *error = e;
            }
            answer = unknown;
        } else {
            bool anyAccess = false, anyRefused = false;
            for (const char* item : {"Library/Mail", "Library/Containers/com.apple.mail", "Library/Safari"}) {
                if (error)
                    *error = 0;
                int one = probe(p, join(home, item), error);
                anyRefused |= one == denied;
                anyAccess |= one == granted;
            }
            answer = anyRefused ? denied : anyAccess ? granted : unknown;
        }
    }
    trace(7, "'%s', %s", path ? path : "", trace_word(answer));
    return answer;
}
