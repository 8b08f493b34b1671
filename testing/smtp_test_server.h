// Test support: a mail submission server on 127.0.0.1 (python3-aiosmtpd,
// testing/smtp_server.py) that keeps every message it accepts, with a
// certificate of velmora_test::TestCertificate for its TLS.
//
//   velmora_test::TestCertificate certificate;
//   velmora_test::SmtpTestServer server(dir, "starttls", &certificate, {"--login", "me:pw"});
//   if (!server.ready()) GTEST_SKIP() << server.why();
//   ... send to 127.0.0.1:server.port() ...
//   auto mails = server.messages(2);   // waits (bounded) for two
//   mails[0].recipients, mails[0].raw
//
// Header-only so that the test binaries of several modules can use it.
#pragma once

#include "platform/net/tests/support/test_certificate.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora_test {

class SmtpTestServer {
public:
    struct Message {
        std::vector<std::string> recipients;
        std::string raw; // as received, CRLF lines
    };

    // mode: "starttls", "implicit" or "plain"; certificate: for the TLS
    // modes.
    SmtpTestServer(const ScratchDir& dir, const std::string& mode, const TestCertificate* certificate,
                   const std::vector<std::string>& extra = {})
        : out_(dir.file("smtp-" + mode + "-" + std::to_string(++serial())))
    {
        if (::access("/usr/bin/python3", X_OK) != 0 ||
            std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0) {
            why_ = "python3-aiosmtpd is not installed";
            return;
        }
        std::filesystem::create_directories(out_);
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(VELMORA_SOURCE_DIR) + "/testing/smtp_server.py",
                                         out_, mode};
        if (certificate) {
            const std::string cert = out_ + "/server-cert.pem", key = out_ + "/server-key.pem";
            if (!writePem(cert, [&](FILE* f) { return PEM_write_X509(f, certificate->certificate()); }) ||
                !writePem(key, [&](FILE* f) {
                    return PEM_write_PrivateKey(f, certificate->key(), nullptr, nullptr, 0, nullptr, nullptr);
                })) {
                why_ = "cannot write the server's certificate";
                return;
            }
            argv.insert(argv.end(), {"--cert", cert, "--key", key});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            why_ = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // The server's own complaints (refused handshakes) go to a file.
        posix_spawn_file_actions_addopen(&actions, 2, (out_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        char c;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        if (line.rfind("PORT ", 0) != 0) {
            why_ = "the mail server did not start: " + line;
            return;
        }
        port_ = std::stoi(line.substr(5));
    }

    ~SmtpTestServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool ready() const { return port_ > 0; }
    const std::string& why() const { return why_; }
    int port() const { return port_; }

    // The messages accepted so far, in order; waits up to 10 s for at
    // least atLeast of them (0: answers at once).
    std::vector<Message> messages(std::size_t atLeast = 0) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::vector<Message> found;
            for (int n = 1; std::filesystem::exists(out_ + "/" + std::to_string(n) + ".rcpt"); ++n) {
                Message m;
                m.raw = readFile(out_ + "/" + std::to_string(n) + ".eml");
                const std::string list = readFile(out_ + "/" + std::to_string(n) + ".rcpt");
                std::size_t start = 0;
                for (auto nl = list.find('\n'); nl != std::string::npos; nl = list.find('\n', start = nl + 1))
                    m.recipients.push_back(list.substr(start, nl - start));
                found.push_back(std::move(m));
            }
            if (found.size() >= atLeast || std::chrono::steady_clock::now() > end) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    SmtpTestServer(const SmtpTestServer&) = delete;
    SmtpTestServer& operator=(const SmtpTestServer&) = delete;

private:
    static int& serial()
    {
        static int n = 0;
        return n;
    }
    template <class Write>
    static bool writePem(const std::string& path, Write write)
    {
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return false;
        const bool ok = write(f) == 1;
        return std::fclose(f) == 0 && ok;
    }

    std::string out_;
    std::string why_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace velmora_test
