// vlcodesign: signs bundle folders and checks their signatures.
//
//   vlcodesign sign --key <private.pem> <bundle>
//   vlcodesign verify [--pubkey <public.pem>] <bundle or item>
//   vlcodesign genkey <private.pem> <public.pem>
//
// Exit status 0 on success, 1 when a check fails or an operation cannot be
// done (the reason on stderr), 2 for a bad command line. verify without
// --pubkey checks against the key built into this program.
#include "platform/security/code_signature.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kUsageError = 2;

int usage()
{
    std::fputs("usage: vlcodesign sign --key <private.pem> <bundle>\n"
               "       vlcodesign verify [--pubkey <public.pem>] <bundle or item>\n"
               "       vlcodesign genkey <private.pem> <public.pem>\n",
               stderr);
    return kUsageError;
}

int failure(const std::string& text)
{
    std::fprintf(stderr, "vlcodesign: %s\n", text.c_str());
    return 1;
}

int sign(const std::vector<std::string>& args)
{
    if (args.size() != 3 || args[0] != "--key")
        return usage();
    std::string error;
    auto key = security::PrivateKey::fromPEMFile(args[1], &error);
    if (!key)
        return failure(error);
    if (!security::signBundle(args[2], *key, &error))
        return failure(error);
    return 0;
}

int verify(const std::vector<std::string>& args)
{
    std::optional<security::PublicKey> key;
    std::size_t next = 0;
    if (args.size() == 3 && args[0] == "--pubkey") {
        std::string error;
        key = security::PublicKey::fromPEMFile(args[1], &error);
        if (!key)
            return failure(error);
        next = 2;
    } else if (args.size() != 1) {
        return usage();
    }
    auto result = security::verifyCodeSignature(args[next], key ? *key : security::builtInPublicKey());
    if (!result.ok())
        return failure(args[next] + ": " + security::statusName(result.status) + ": " + result.reason);
    return 0;
}

int genkey(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        return usage();
    std::string error;
    auto key = security::PrivateKey::generate(&error);
    if (!key)
        return failure(error);
    if (!security::writePrivateKeyFile(*key, args[0], &error))
        return failure(error);
    if (!security::writePublicKeyFile(key->publicKey(), args[1], &error))
        return failure(error);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "sign")
        return sign(args);
    if (command == "verify")
        return verify(args);
    if (command == "genkey")
        return genkey(args);
    return usage();
}
