/*
 * Runs child programs in two ways and writes the diagnostic lines around them. One run_process()
 * collects both streams through KT::run_tool, the other cuts the output of KT::launch_and_read
 * into lines for a callback while the child is running. Both pass the minimal environment and
 * report a failed start through cannotStart(). run_process_with_dbg() wraps the collecting one and
 * logs through dbg_line().
 */
#include "makeignivane/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "base/process.h"
#include "base/run_tool.h"

namespace mkiv {

namespace {

[[noreturn]] void cannotStart(const std::string& program, int error)
{
    throw std::runtime_error("run_process: cannot start " + program + ": " + std::strerror(error));
}

} // namespace

RunProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments)
{
    KT::tool_options options;
    options.environment = KT::minimal_environment();
    ns::Data out, err;
    const KT::tool_result r = KT::run_tool(program, arguments, ns::Data(), &out, &err, options);
    if (r.end == KT::tool_end::not_started) cannotStart(program, r.error);
    RunProcessResult result;
    result.stdOut.assign(reinterpret_cast<const char*>(out.bytes()), out.length());
    result.stdErr.assign(reinterpret_cast<const char*>(err.bytes()), err.length());
    // A child ended by a signal has 128 plus the signal number as its status, so 137 becomes 9.
    result.exitCode = r.end == KT::tool_end::signaled ? r.status - 128 : r.status;
    return result;
}

int run_process(const std::string& program, const std::vector<std::string>& arguments,
    const std::function<void(const std::string&)>& onStdOut, const std::function<void(const std::string&)>&)
{
    // The terminal launcher answers -1 both for a start that failed and for
    // a child ended by a signal: the start is judged here first.
    if (::access(program.c_str(), X_OK) != 0) cannotStart(program, errno);
    // Holds the start of an unfinished line, as a read may end anywhere: "ab" followed by "c\nd"
    // delivers "abc\n" and keeps "d".
    std::string buffer;
    // Keeps a callback's exception until the launcher has returned, so that it does not unwind
    // through launch_and_read().
    std::exception_ptr failure;
    auto deliver = [&](std::string line) {
        // Removes only the carriage return directly before the line feed; one elsewhere in the
        // line stays.
        if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') line.erase(line.size() - 2, 1);
        onStdOut(line);
    };
    KT::launch_options options;
    options.environment = KT::minimal_environment();
    options.kill_grace = std::chrono::milliseconds(0);
    const int code = KT::launch_and_read(program, arguments,
        [&](const char* data, long length) {
            if (failure) return false;
            try {
                // Null data marks the end of the output, when a last line without a line feed is
                // still to be delivered.
                if (data) {
                    buffer.append(data, static_cast<std::size_t>(length));
                    std::size_t end;
                    while ((end = buffer.find('\n')) != std::string::npos) {
                        std::string line = buffer.substr(0, end + 1);
                        buffer.erase(0, end + 1);
                        deliver(std::move(line));
                    }
                } else if (!buffer.empty()) {
                    deliver(std::move(buffer));
                    // A moved-from string has unspecified content, so it is emptied explicitly.
                    buffer.clear();
                }
            } catch (...) {
                failure = std::current_exception();
                return false;
            }
            return true;
        },
        options);
    if (failure) std::rethrow_exception(failure);
    return code;
}

void dbg_line(const char* module, int line, const std::string& text)
{
    // Standard error is unbuffered: the line goes out piece by piece.
    std::fputs(module, stderr);
    std::fprintf(stderr, "(%d): ", line);
    // Written by length and not as a format: percent signs and zero bytes in a tool's output go
    // through unchanged.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
}

std::string dbg_quote(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string dbg_exe_with_args(const std::string& program, const std::vector<std::string>& arguments)
{
    std::string out = dbg_quote(program);
    for (const auto& a : arguments) out += " " + dbg_quote(a);
    return out;
}

RunProcessResult run_process_with_dbg(const std::string& program, const std::vector<std::string>& arguments)
{
    MKIV_DBG("run_process: " + dbg_exe_with_args(program, arguments));
    RunProcessResult r = run_process(program, arguments);
    if (!r.stdOut.empty()) MKIV_DBG("stdOut: " + r.stdOut);
    if (!r.stdErr.empty()) MKIV_DBG("stdErr: " + r.stdErr);
    MKIV_DBG("exitCode: " + std::to_string(r.exitCode));
    return r;
}

} // namespace mkiv
