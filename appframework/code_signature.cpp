#include "appframework/code_signature.h"

#include "base/utilities.h"
#include "platform/security/code_signature.h"

int KTCheckCodeSignatureAtPath(const std::string& path)
{
    // The product's code requirement is its signing key: the public half is
    // built into the program, so an item passes only when that key signed
    // it and nothing it covers has changed since.
    const security::PublicKey& requirement = security::builtInPublicKey();
    auto result = security::verifyCodeSignature(path, requirement);
    if (result.ok())
        return 0;
    KTLogWarning("code signature of %s: %s: %s", path.c_str(), security::statusName(result.status),
                 result.reason.c_str());
    return 1;
}
