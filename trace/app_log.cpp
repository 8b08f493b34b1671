#include "trace/app_log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "trace/global.h"
#include "trace/logger.h"

namespace KT::trace {

std::uint8_t trace_level_of_log_level(int level)
{
    switch (level) {
    case 0:
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 4: return 4;
    case 10: return 5;
    case 15: return 6;
    case 16: return 7;
    default: return 3;
    }
}

int syslog_priority_of_log_level(int level)
{
    if (level == 0) return LOG_CRIT;
    if (level == 1) return LOG_ERR;
    if (level == 2) return LOG_WARNING;
    if (level == 4) return LOG_NOTICE;
    if (level >= 10) return LOG_DEBUG;
    return LOG_INFO;
}

namespace {

std::mutex g_identifier_mutex;
std::string g_identifier = "Velmora";

}  // namespace

void set_console_identifier(std::string identifier)
{
    std::lock_guard lock(g_identifier_mutex);
    g_identifier = std::move(identifier);
}

std::string console_identifier()
{
    std::lock_guard lock(g_identifier_mutex);
    return g_identifier;
}

}  // namespace KT::trace

namespace {

struct ProgramName {
    std::uint16_t subsystem;
    const char* name;
};

// In the order a log declares them.
constexpr ProgramName kProgramNames[] = {
    {VL::trace_subsystems::swupdate, "swupdate"}, {VL::trace_subsystems::buildinfo, "buildinfo"},
    {VL::trace_subsystems::clone, "clone"},       {VL::trace_subsystems::daemon, "daemon"},
    {VL::trace_subsystems::msgsvc, "msgsvc"},     {VL::trace_subsystems::malware, "malware"},
    {VL::trace_subsystems::launch, "launch"},     {VL::trace_subsystems::fsck, "fsck"},
    {VL::trace_subsystems::vpref, "vpref"},       {VL::trace_subsystems::treg, "treg"},
    {VL::trace_subsystems::bkset, "bkset"},       {VL::trace_subsystems::taskc, "taskc"},
    {VL::trace_subsystems::bktask, "bktask"},
};

// Formats the message into text; false when it cannot be.
bool format(std::string& text, const char* format, va_list arguments)
{
    if (!format) return false;
    va_list sizing;
    va_copy(sizing, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (length < 0) return false;
    text.assign(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<std::size_t>(length));
    return true;
}

void writeRecord(int level, const std::string& text)
{
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(KT::trace::subsystems::text, 0, KT::trace::trace_level_of_log_level(level), "%s", text);
        } catch (const std::exception&) {
        }
    }
}

// The journal's socket (sd_journal_send quietly drops entries when it is
// missing).
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

// The journal when it runs and takes the entry, else standard error in one
// write.
void writeConsole(int level, const std::string& text)
{
    const std::string identifier = KT::trace::console_identifier();
    const int priority = KT::trace::syslog_priority_of_log_level(level);
    struct stat st {};
    if (::stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode) &&
        sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=%s",
                        identifier.c_str(), nullptr) >= 0)
        return;
    const std::string line = identifier + ": " + text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void VLDeclareProgramTraceNames()
{
    for (const auto& entry : kProgramNames) KT::trace::declare_subsystem(entry.subsystem, entry.name);
    KT::trace::declare_event(VL::trace_subsystems::daemon, VL::trace_subsystems::main_event, "main");
}

void VLLogv(int level, const char* format, va_list arguments)
{
    if (!KT::trace::global_logger()) return;
    std::string text;
    if (::format(text, format, arguments)) writeRecord(level, text);
}

void VLLog(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VLLogv(level, format, arguments);
    va_end(arguments);
}

void VLLogLevel(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VLLogv(level, format, arguments);
    va_end(arguments);
}

void VLLogInfo(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    VLLogv(3, format, arguments);
    va_end(arguments);
}

void VLLogConsole(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text;
    const bool formatted = ::format(text, format, arguments);
    va_end(arguments);
    if (!formatted) return;
    writeRecord(level, text);
    writeConsole(level, text);
}
