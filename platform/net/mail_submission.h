// Mail submission to the user's own SMTP server (libcurl): one message per
// call, TLS always required and verified, never plain text.
//
//   ns::MailServer server{"smtp.example.org", 587, "me@example.org", password};
//   ns::MailMessage message{"me@example.org", "you@example.org", "Velmora: Verify", "Disk is fine."};
//   ns::MailResult r = ns::submitMail(server, message);   // blocks; run it on a worker queue
//   if (!r.sent) show(r.detail);                          // the server's answer, or why it failed
//
// A server of implicit TLS (usually port 465) speaks TLS from the first
// byte; any other must offer STARTTLS, and one that does not is refused
// before anything is sent. The certificate is checked against the system's store (and the
// tests' extra authority, see ns::setURLSessionAdditionalCAFile) and the
// host name. Addresses must be one plain addr-spec; header values lose CR
// and LF and are encoded when they are not ASCII; the body is text/plain
// in UTF-8. The password is handed to libcurl only, never written anywhere.
#pragma once

#include <string>
#include <string_view>

namespace ns {

inline constexpr int kMailSubmissionPort = 587;
inline constexpr int kMailImplicitTLSPort = 465;

struct MailServer {
    std::string host; // a host name or an IP address, nothing else
    int port = kMailSubmissionPort;
    std::string user; // empty: no login
    std::string password;
    // TLS from the first byte; false: STARTTLS, required.
    bool implicitTLS = false;
};

// The security a port usually has: implicit TLS on 465, STARTTLS elsewhere.
inline bool isImplicitTLSPort(int port) { return port == kMailImplicitTLSPort; }

struct MailMessage {
    std::string from;
    std::string to;
    std::string subject;
    std::string body;
};

struct MailResult {
    bool sent = false;
    // The server's last answer code (250, 550 ...); 0 when none came.
    int serverCode = 0;
    // Why it was not sent: the server's answer, or the failure of the
    // connection or of TLS. Empty once sent.
    std::string detail;
};

// One address "local@domain" of printable ASCII without spaces, CR, LF,
// commas, semicolons, angle brackets or quotes, and at most 254 bytes.
bool isPlainMailAddress(std::string_view address);
// A host name (letters, digits, '-' and '.') or an IPv4 address.
bool isMailServerHost(std::string_view host);

// A header's value: CR and LF removed; encoded as RFC 2047 words (UTF-8,
// Base64) when it holds a byte outside printable ASCII.
std::string mailHeaderValue(std::string_view value);
// The whole message as it goes on the wire (CRLF lines): From, To,
// Subject, Date, MIME headers and the Base64 body. Addresses must have
// been checked.
std::string mailMessageText(const MailMessage& message);

// Sends the message; blocks until the server accepted or refused it, at
// most about 30 seconds.
MailResult submitMail(const MailServer& server, const MailMessage& message);

} // namespace ns
