// The password of the user's mail server, kept in the desktop's Secret
// Service (libsecret: GNOME Keyring, KWallet's service ...), never in the
// defaults or a file of ours. Keyed by the server's host, port and user.
//
//   ns::storeMailPassword(server, "s3cret");        // false: no Secret Service
//   auto password = ns::mailPassword(server);       // nullopt: none stored
//
// Each call talks to the service synchronously (a worker thread or a
// short wait on the main thread); nothing here logs the password.
#pragma once

#include <optional>
#include <string>

namespace ns {

struct MailServer;

// error, when given, says why a call failed (the service's message).
bool storeMailPassword(const MailServer& server, const std::string& password, std::string* error = nullptr);
std::optional<std::string> mailPassword(const MailServer& server, std::string* error = nullptr);
bool clearMailPassword(const MailServer& server, std::string* error = nullptr);

} // namespace ns
