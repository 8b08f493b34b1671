// A small HTTP/1.1 server on 127.0.0.1 for tests of the HTTP client; made
// with a TestCertificate it speaks HTTPS (its url() says https).
//
// It listens on an ephemeral loopback port, reads each request (head and a
// Content-Length body), records it and hands it to the test's handler, which
// writes whatever bytes it likes back: a well-formed answer through reply(),
// or something broken through send(). Every connection is closed after one
// answer. Every wait is bounded, and the destructor closes what is still
// open, so a failing test cannot hang on it.
//
// Header-only so that the test binaries of several modules can use it.
#pragma once

#include "platform/net/tests/support/test_certificate.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora_test {

class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string rawHead;

        // First value of a header (case-insensitive name), or "" when absent.
        std::string header(const std::string& name) const
        {
            for (const auto& [k, v] : headers)
                if (strcasecmp(k.c_str(), name.c_str()) == 0)
                    return v;
            return {};
        }
        bool hasHeader(const std::string& name) const
        {
            for (const auto& [k, v] : headers)
                if (strcasecmp(k.c_str(), name.c_str()) == 0)
                    return true;
            return false;
        }
    };

    class Connection {
    public:
        Connection(int fd, int stopFd, SSL* tls = nullptr) : fd_(fd), stopFd_(stopFd), tls_(tls) {}

        void send(const std::string& bytes)
        {
            std::size_t at = 0;
            while (at < bytes.size()) {
                ssize_t n = LoopbackHttpServer::write(fd_, tls_, bytes.data() + at, bytes.size() - at);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return;
                at += static_cast<std::size_t>(n);
            }
        }

        // A complete answer with Content-Length and "Connection: close".
        void reply(int status, const std::string& body = {},
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   bool withContentLength = true)
        {
            std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
            for (const auto& [k, v] : headers)
                head += k + ": " + v + "\r\n";
            if (withContentLength)
                head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            head += "Connection: close\r\n\r\n";
            send(head + body);
        }

        // Waits until the client closes its end or the server stops, at most
        // limit. Returns true when the client closed.
        bool waitForPeerClose(std::chrono::milliseconds limit = std::chrono::seconds(30))
        {
            auto deadline = std::chrono::steady_clock::now() + limit;
            char sink[512];
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return false;
                pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
                int r = ::poll(fds, 2, static_cast<int>(left.count()));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0 || (fds[1].revents & POLLIN))
                    return false;
                ssize_t n = LoopbackHttpServer::read(fd_, tls_, sink, sizeof sink);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                    return true;
            }
        }

        int fd() const { return fd_; }

        // Reads one more request from the connection (the one a client
        // sends through a tunnel it opened with CONNECT); false when none
        // came within 10 seconds.
        bool readRequest(Request& request) { return LoopbackHttpServer::readRequest(fd_, stopFd_, tls_, request); }

    private:
        static const char* reason(int status)
        {
            switch (status) {
            case 200: return "OK";
            case 204: return "No Content";
            case 301: return "Moved Permanently";
            case 302: return "Found";
            case 304: return "Not Modified";
            case 404: return "Not Found";
            case 500: return "Internal Server Error";
            default: return "Status";
            }
        }
        int fd_;
        int stopFd_;
        SSL* tls_;
    };

    using Handler = std::function<void(const Request&, Connection&)>;

    explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) { listen(); }

    // The same server over TLS, presenting certificate (which clients
    // trust through its authority).
    LoopbackHttpServer(Handler handler, const TestCertificate& certificate) : handler_(std::move(handler))
    {
        tls_ = SSL_CTX_new(TLS_server_method());
        if (!tls_ || SSL_CTX_use_certificate(tls_, certificate.certificate()) != 1 ||
            SSL_CTX_use_PrivateKey(tls_, certificate.key()) != 1)
            throw std::runtime_error("TLS set-up failed");
        listen();
    }

private:
    void listen()
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        if (listenFd_ < 0 || stopFd_ < 0)
            throw std::runtime_error("socket/eventfd failed");
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 16) != 0)
            throw std::runtime_error("bind/listen on 127.0.0.1 failed");
        socklen_t length = sizeof address;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

public:

    ~LoopbackHttpServer()
    {
        std::uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
        acceptThread_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(connectionThreads_);
        }
        for (auto& t : threads)
            t.join();
        ::close(listenFd_);
        ::close(stopFd_);
        if (tls_)
            SSL_CTX_free(tls_);
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "/") const
    {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Waits (bounded) until count requests have been handled completely.
    bool waitForHandled(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(mutex_);
        return handledChanged_.wait_for(lock, limit, [&] { return handled_ >= count; });
    }

    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

private:
    void acceptLoop()
    {
        for (;;) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            int r = ::poll(fds, 2, 60 * 1000);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || (fds[1].revents & POLLIN))
                return;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(mutex_);
            connectionThreads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static ssize_t read(int fd, SSL* tls, char* buffer, std::size_t size)
    {
        if (!tls)
            return ::recv(fd, buffer, size, 0);
        const int n = SSL_read(tls, buffer, static_cast<int>(size));
        if (n > 0)
            return n;
        return SSL_get_error(tls, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }

    static ssize_t write(int fd, SSL* tls, const char* bytes, std::size_t size)
    {
        if (!tls)
            return ::send(fd, bytes, size, MSG_NOSIGNAL);
        const int n = SSL_write(tls, bytes, static_cast<int>(size));
        return n > 0 ? n : -1;
    }

    // Reads until the head is complete and the body has Content-Length bytes.
    static bool readRequest(int fd, int stopFd, SSL* tls, Request& request)
    {
        std::string data;
        std::size_t headEnd = std::string::npos;
        std::size_t bodyLength = 0;
        char buffer[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodyLength)
                break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            if (!tls || SSL_pending(tls) == 0) {
                pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
                int r = ::poll(fds, 2, static_cast<int>(left.count()));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0 || (fds[1].revents & POLLIN))
                    return false;
            }
            ssize_t n = read(fd, tls, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            data.append(buffer, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos) {
                headEnd = data.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    request.rawHead = data.substr(0, headEnd + 4);
                    parseHead(request);
                    std::string length = request.header("Content-Length");
                    bodyLength = length.empty() ? 0 : std::stoul(length);
                }
            }
        }
        request.body = data.substr(headEnd + 4, bodyLength);
        return true;
    }

    static void parseHead(Request& request)
    {
        const std::string& head = request.rawHead;
        std::size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        std::size_t a = first.find(' '), b = first.rfind(' ');
        request.method = first.substr(0, a);
        request.target = (a != std::string::npos && b > a) ? first.substr(a + 1, b - a - 1) : std::string();
        std::size_t at = lineEnd + 2;
        while (at < head.size()) {
            std::size_t end = head.find("\r\n", at);
            if (end == std::string::npos || end == at)
                break;
            std::string line = head.substr(at, end - at);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::size_t v = line.find_first_not_of(' ', colon + 1);
                request.headers.emplace_back(line.substr(0, colon),
                                             v == std::string::npos ? std::string() : line.substr(v));
            }
            at = end + 2;
        }
    }

    void serve(int fd)
    {
        // TLS writes to a client that went (a page load cancelled as its
        // window closed) raise SIGPIPE in this thread: held here, the
        // write fails with EPIPE instead of ending the test program.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL* tls = nullptr;
        bool ready = true;
        if (tls_) {
            // A client that never finishes its handshake cannot hold the
            // thread past the time-out.
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            tls = SSL_new(tls_);
            ready = tls && SSL_set_fd(tls, fd) == 1 && SSL_accept(tls) == 1;
        }
        Request request;
        if (ready && readRequest(fd, stopFd_, tls, request)) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            Connection connection(fd, stopFd_, tls);
            handler_(request, connection);
        }
        if (tls) {
            SSL_shutdown(tls);
            SSL_free(tls);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        std::lock_guard lock(mutex_);
        ++handled_;
        handledChanged_.notify_all();
    }

    Handler handler_;
    SSL_CTX* tls_ = nullptr;
    int listenFd_ = -1;
    int stopFd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::condition_variable handledChanged_;
    std::vector<std::thread> connectionThreads_;
    std::vector<Request> requests_;
    std::size_t handled_ = 0;
};

// A loopback port with no listener: bound once to get a free number, then
// closed, so a connection attempt is refused.
inline std::uint16_t closedLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace velmora_test
