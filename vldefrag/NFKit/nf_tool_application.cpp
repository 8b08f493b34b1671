/*
 * Drives a tool from one thread by polling a wake-up pipe, a signal pipe and standard input. Other
 * threads and the signal handler only write a byte to a pipe, so the events themselves run inside
 * run's loop. Bytes read from input collect in input_, and cutLine takes them out again as lines.
 * terminate is a request: the loop goes on serving events until terminated_ is set.
 */
#include "vldefrag/NFKit/nf_tool_application.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace vldefrag {
namespace {

int g_signal_pipe[2] = {-1, -1};

void on_signal(int number)
{
    const int saved = errno;
    // write is async-signal-safe, and errno is put back because the interrupted code may be about
    // to read it.
    const char byte = static_cast<char>(number);
    (void)!write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void NFToolApplication::postWakeUp()
{
    // When the pipe is full the byte is lost without harm, since unread bytes already wake the
    // loop.
    const char byte = 0;
    (void)!write(wake_pipe_[1], &byte, 1);
}

std::optional<std::string> NFToolApplication::cutLine()
{
    std::optional<NFToolEvent> event = input_.cut();
    if (!event) return std::nullopt;
    return event->data.value_or(std::string());
}

int NFToolApplication::run(int argc, char** argv)
{
    // Non-blocking ends let the draining loops below stop on an empty pipe and keep the handler
    // from blocking.
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("vldefrag: pipe");
        return 0;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGQUIT, SIGTERM}) sigaction(number, &action, nullptr);
    signal(SIGHUP, SIG_IGN);

    argumentsEvent(argc, argv);
    while (!terminated_) {
        if (!inputHeldBack()) {
            // One line per pass, so that terminated_ and the hold are checked again before the
            // next.
            if (std::optional<std::string> line = cutLine()) {
                stringEvent(*line);
                continue;
            }
        }
        // After the end of input the descriptor would report ready at once every time, and the
        // loop would spin.
        const bool want_input = !inputHeldBack() && !input_ended_;
        pollfd fds[3] = {{wake_pipe_[0], POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, want_input ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("vldefrag: poll");
            break;
        }
        char bytes[64];
        if (fds[0].revents & POLLIN) {
            // Emptied before the event, so a wake-up posted while wakeUpEvent runs causes another
            // pass; several earlier ones merge into one.
            while (read(wake_pipe_[0], bytes, sizeof bytes) > 0) {
            }
            wakeUpEvent();
        }
        if (fds[1].revents & POLLIN) {
            while (read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
            }
            terminate();
        }
        if (want_input && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[4096];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) {
                input_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                input_ended_ = true;
                terminate();
            }
        }
    }
    std::fflush(stdout);
    return 0;
}

} // namespace vldefrag
