#include "base/crash_handler.h"

#include "trace/log_folders.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace {

// Everything the handler reads, written before the handler is installed and
// replaced only under installMutex while no crash is being handled.
struct CrashState {
    int folder = -1;
    char program[128] = {};
    char header[1024] = {}; // the "Program", "Version" and "Build" lines
    std::size_t headerLength = 0;
};

CrashState state;
std::string installedFolder;
std::mutex installMutex;
std::atomic<bool> handling{false};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// ---- async-signal-safe text -------------------------------------------------

class Buffer {
public:
    void add(const char* text)
    {
        while (*text && length_ + 1 < sizeof data_)
            data_[length_++] = *text++;
        data_[length_] = '\0';
    }
    void add(const char* text, std::size_t n)
    {
        for (std::size_t i = 0; i < n && length_ + 1 < sizeof data_; ++i)
            data_[length_++] = text[i];
        data_[length_] = '\0';
    }
    void number(unsigned long long value, int width = 0)
    {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value && n < 24);
        while (n < width && n < 24)
            digits[n++] = '0';
        while (n > 0)
            add(&digits[--n], 1);
    }
    void hex(unsigned long long value)
    {
        add("0x");
        for (int shift = 60; shift >= 0; shift -= 4)
            add(&"0123456789abcdef"[(value >> shift) & 0xf], 1);
    }
    const char* data() const { return data_; }
    std::size_t length() const { return length_; }

private:
    char data_[512] = {};
    std::size_t length_ = 0;
};

struct CivilTime {
    long long year;
    unsigned month, day, hour, minute, second;
};

// Days since 1970 to a proleptic Gregorian date (H. Hinnant's algorithm):
// arithmetic only, so the handler may use it.
CivilTime civil(long long seconds)
{
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = static_cast<long long>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60),
            static_cast<unsigned>(rest % 60)};
}

// "2024-05-01<between>12<colon>00<colon>05".
void addTime(Buffer& b, long long seconds, const char* between, const char* colon)
{
    const CivilTime t = civil(seconds);
    b.number(static_cast<unsigned long long>(t.year), 4);
    b.add("-");
    b.number(t.month, 2);
    b.add("-");
    b.number(t.day, 2);
    b.add(between);
    b.number(t.hour, 2);
    b.add(colon);
    b.number(t.minute, 2);
    b.add(colon);
    b.number(t.second, 2);
}

void addName(Buffer& b, const char* program, long long seconds)
{
    b.add(program);
    b.add("_");
    addTime(b, seconds, "-", "");
}

const char* signalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    default:
        return "signal";
    }
}

void writeAll(int fd, const char* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

int createReport(long long seconds)
{
    Buffer name;
    addName(name, state.program, seconds);
    name.add(".crash");
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = ::openat(state.folder, name.data(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        Buffer other;
        addName(other, state.program, seconds);
        other.add("-");
        other.number(static_cast<unsigned long long>(::getpid()));
        other.add(".crash");
        fd = ::openat(state.folder, other.data(), flags, 0600);
    }
    return fd;
}

void handleCrash(int signal, siginfo_t* info, void*)
{
    const int savedErrno = errno;
    // A second fault while reporting (or a crash in another thread at the
    // same time) goes straight to the default action.
    if (!handling.exchange(true) && state.folder >= 0) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const int fd = createReport(now.tv_sec);
        if (fd >= 0) {
            writeAll(fd, state.header, state.headerLength);
            Buffer lines;
            lines.add("Process: ");
            lines.number(static_cast<unsigned long long>(::getpid()));
            lines.add("\nSignal: ");
            lines.number(static_cast<unsigned long long>(signal));
            lines.add(" (");
            lines.add(signalName(signal));
            lines.add(")\nFault address: ");
            lines.hex(info ? reinterpret_cast<unsigned long long>(info->si_addr) : 0);
            lines.add("\nTime: ");
            addTime(lines, now.tv_sec, "T", ":");
            lines.add("Z\nBacktrace:\n");
            writeAll(fd, lines.data(), lines.length());
            void* frames[128];
            const int count = ::backtrace(frames, 128);
            ::backtrace_symbols_fd(frames, count, fd);
            ::fsync(fd);
            ::close(fd);
        }
    }
    // The default action again, unblocked: a fault re-executes the failing
    // instruction, abort() and raise() are repeated, and the process ends
    // as it would have without us.
    struct sigaction original {};
    original.sa_handler = SIG_DFL;
    ::sigemptyset(&original.sa_mask);
    ::sigaction(signal, &original, nullptr);
    sigset_t unblock;
    ::sigemptyset(&unblock);
    ::sigaddset(&unblock, signal);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    errno = savedErrno;
    if (info == nullptr || info->si_code <= 0 || signal == SIGABRT)
        ::raise(signal);
}

void copyText(char* to, std::size_t size, const std::string& text)
{
    std::size_t n = std::min(size - 1, text.size());
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// A value for one header line: no line ends of its own.
std::string oneLine(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

// A program name fit for a file name.
std::string fileNamePart(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += (c == '/' || c == '\0' || c == '\n' || c == '\r') ? '-' : c;
    if (out.empty() || out == "." || out == "..")
        out = "program";
    return out.substr(0, 100);
}

} // namespace

namespace KT {

std::string crash_reports_folder(std::error_code& ec)
{
    const auto logs = trace::logs_root(ec);
    if (ec)
        return {};
    std::filesystem::path root(std::string(logs.c_str()));
    // A user's logs are <state>/Velmora/Logs, root's the machine's log
    // folder itself.
    if (root.filename() == "Logs")
        root = root.parent_path();
    return (root / "Crashes").string();
}

bool install_crash_handler(const crash_identity& identity, const std::string& folder, std::error_code& ec)
{
    ec.clear();
    if (::geteuid() == 0) {
        // Root makes only the last folder: the machine's log folder above it
        // is the package's, with its own owner and mode, and a program run
        // by root does not make it.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
    } else {
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return false;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0700);

    // The unwinder loads its library at its first use, which allocates: use
    // it once now, so that a crash finds it ready.
    void* frames[4];
    ::backtrace(frames, 4);

    // An alternate stack for this thread, so that a stack overflow can still
    // be reported. Other threads report on their own stack.
    static char* alternate = nullptr;
    if (!alternate) {
        const std::size_t size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
        alternate = static_cast<char*>(std::malloc(size));
        if (alternate) {
            stack_t stack{};
            stack.ss_sp = alternate;
            stack.ss_size = size;
            ::sigaltstack(&stack, nullptr);
        }
    }

    std::lock_guard lock(installMutex);
    const std::string header = "Program: " + oneLine(identity.program) + "\nVersion: " + oneLine(identity.version) +
                               "\nBuild: " + oneLine(identity.build) + "\n";
    const int previous = state.folder;
    state.folder = -1; // no crash uses half-written texts
    copyText(state.program, sizeof state.program, fileNamePart(identity.program));
    copyText(state.header, sizeof state.header, header);
    state.headerLength = std::strlen(state.header);
    state.folder = fd;
    if (previous >= 0)
        ::close(previous);
    installedFolder = folder;

    struct sigaction action {};
    action.sa_sigaction = handleCrash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    for (int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
    return true;
}

std::string installed_crash_folder()
{
    std::lock_guard lock(installMutex);
    return installedFolder;
}

std::string crash_report_name(const std::string& program, long long seconds)
{
    Buffer b;
    addName(b, fileNamePart(program).c_str(), seconds);
    b.add(".crash");
    return b.data();
}

} // namespace KT
