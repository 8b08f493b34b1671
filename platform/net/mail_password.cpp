#include "platform/net/mail_password.h"

#include "platform/net/mail_submission.h"

#include <libsecret/secret.h>

#include <string>

namespace ns {

namespace {

const SecretSchema* schema()
{
    static const SecretSchema s = {
        "com.kestrunelabs.Velmora2.MailServer",
        SECRET_SCHEMA_NONE,
        {
            {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

bool failed(GError* gerror, std::string* error)
{
    if (!gerror) return false;
    if (error) *error = gerror->message ? gerror->message : "the Secret Service failed";
    g_error_free(gerror);
    return true;
}

} // namespace

bool storeMailPassword(const MailServer& server, const std::string& password, std::string* error)
{
    GError* gerror = nullptr;
    const std::string label = "Velmora mail server " + server.user + "@" + server.host;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   password.c_str(), nullptr, &gerror, "server", server.host.c_str(),
                                                   "port", server.port, "user", server.user.c_str(), nullptr);
    if (failed(gerror, error)) return false;
    return ok;
}

std::optional<std::string> mailPassword(const MailServer& server, std::string* error)
{
    GError* gerror = nullptr;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &gerror, "server", server.host.c_str(), "port",
                                               server.port, "user", server.user.c_str(), nullptr);
    if (failed(gerror, error)) return std::nullopt;
    if (!found) return std::nullopt;
    std::string password(found);
    secret_password_free(found);
    return password;
}

bool clearMailPassword(const MailServer& server, std::string* error)
{
    GError* gerror = nullptr;
    secret_password_clear_sync(schema(), nullptr, &gerror, "server", server.host.c_str(), "port", server.port,
                               "user", server.user.c_str(), nullptr);
    return !failed(gerror, error);
}

} // namespace ns
