// Ed25519 keys: PEM files in and out, signing and verification, through
// OpenSSL's EVP interface. Keys are kept as raw bytes between calls so that
// the header needs no OpenSSL type.
#include "platform/security/code_signature.h"
#include "platform/security/failure.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace security {

namespace {

// unique_ptr skips its deleter for null, so a failed OpenSSL constructor simply leaves an empty
// handle, which the callers test for.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

using detail::fail;

// The oldest queued OpenSSL error as text; clears the queue.
std::string opensslReason()
{
    unsigned long code = ERR_get_error();
    std::string text = "unknown OpenSSL error";
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

// Refuses every passphrase prompt: keys here are never encrypted, and a
// build must not stop to ask.
int noPassphrase(char*, int, int, void*)
{
    // A negative result makes the PEM reader fail on an encrypted key. Passing no callback at all
    // would let OpenSSL use its default one, which asks on the terminal.
    return -1;
}

Bio memoryBio(std::string_view bytes)
{
    // The BIO reads the caller's bytes in place without copying them, so they must outlive it.
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string bioContents(BIO* bio)
{
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // The data pointer still belongs to the BIO, hence the copy. An empty or unreadable buffer
    // gives an empty string, which the file writers below treat as an encoding failure.
    return std::string(data, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Reads a small text file whole; key files are a few hundred bytes.
std::optional<std::string> readKeyFile(const std::string& path, std::string* error)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fail(error, path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may overwrite errno, so the read's error is saved first.
            int e = errno;
            ::close(fd);
            fail(error, path + ": " + std::strerror(e));
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The limit is tested after each append: a file of 65536 bytes is accepted, one of 65537
        // is refused, and text never grows past 65536 + 4096 bytes. This also ends the read of an
        // endless source such as a device.
        if (text.size() > 64 * 1024) {
            ::close(fd);
            OPENSSL_cleanse(text.data(), text.size());
            fail(error, path + ": too large for a key file");
            return std::nullopt;
        }
    }
    // The stack buffer may still hold part of a private key. Wiping the returned text is left to
    // the caller, as PrivateKey::fromPEMFile does.
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    return text;
}

// Failures after the file is created also unlink it: a leftover partial file would make O_EXCL
// refuse the next attempt at the same path.
bool writeNewFile(const std::string& path, const std::string& text, mode_t mode, std::string* error)
{
    // O_EXCL: never replace a key, never write through a link planted at path.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return fail(error, path + ": " + std::strerror(errno));
    // The umask may have taken bits away; a private key must not have gained any.
    if (::fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(error, path + ": " + std::strerror(e));
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked. With 119 bytes to write and 50 taken, done
        // becomes 50 and the next call offers the remaining 69.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return fail(error, path + ": " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        return fail(error, path + ": " + std::strerror(e));
    }
    return true;
}

Pkey publicPkey(const std::array<std::uint8_t, kEd25519KeyLength>& raw)
{
    return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

// The 32-byte seed is the whole stored private key; OpenSSL derives the public half from it, which
// is how publicKey() gets its result. The handle is empty on failure.
Pkey privatePkey(const std::array<std::uint8_t, kEd25519KeyLength>& seed)
{
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

} // namespace

// ---- PublicKey

std::optional<PublicKey> PublicKey::fromPEM(std::string_view pem, std::string* error)
{
    Bio bio = memoryBio(pem);
    Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    if (!key) {
        fail(error, "not a public key: " + opensslReason());
        return std::nullopt;
    }
    // The PEM reader accepts other algorithms too, such as RSA, so the type must be checked before
    // the raw bytes are taken.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        fail(error, "not an Ed25519 public key");
        return std::nullopt;
    }
    std::array<std::uint8_t, kEd25519KeyLength> raw{};
    // length goes in as the room available and comes back as the bytes written; anything other
    // than 32 is refused.
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != raw.size()) {
        fail(error, "cannot read the public key: " + opensslReason());
        return std::nullopt;
    }
    return PublicKey(raw);
}

std::optional<PublicKey> PublicKey::fromPEMFile(const std::string& path, std::string* error)
{
    auto text = readKeyFile(path, error);
    if (!text)
        return std::nullopt;
    // fromPEM knows no file name, so its reason is caught here and prefixed with the path. Errors
    // from readKeyFile already carry it.
    std::string why;
    auto key = fromPEM(*text, &why);
    if (!key)
        fail(error, path + ": " + why);
    return key;
}

std::string PublicKey::toPEM() const
{
    Pkey key = publicPkey(raw_);
    Bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    return bioContents(bio.get());
}

bool PublicKey::verify(const void* message, std::size_t size, const Signature& signature) const
{
    Pkey key = publicPkey(raw_);
    MdCtx ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects a
    // digest named here.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    // An empty message may come with a null pointer, so OpenSSL is given the address of a real
    // byte and a size of 0.
    static const std::uint8_t empty = 0;
    const auto* bytes = size ? static_cast<const unsigned char*>(message) : &empty;
    // Ed25519 works only through this one-shot call, not through piecewise updates. The result is
    // 1 for a match, 0 for a mismatch and possibly negative for other errors, so it must be
    // compared with 1 and not used as a truth value.
    bool ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), bytes, size) == 1;
    // A failed check can leave entries in the thread's error queue, which a later opensslReason()
    // would report as its own cause.
    ERR_clear_error();
    return ok;
}

// ---- PrivateKey

PrivateKey::PrivateKey(const std::array<std::uint8_t, kEd25519KeyLength>& seed) : seed_(seed) {}

PrivateKey::~PrivateKey()
{
    // A plain memset just before the object dies could be optimised away; OPENSSL_cleanse is not.
    // Each copy of a key wipes its own array.
    OPENSSL_cleanse(seed_.data(), seed_.size());
}

std::optional<PrivateKey> PrivateKey::generate(std::string* error)
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    std::array<std::uint8_t, kEd25519KeyLength> seed{};
    std::size_t length = seed.size();
    if (!key || EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length) != 1 || length != seed.size()) {
        fail(error, "cannot make a key: " + opensslReason());
        return std::nullopt;
    }
    PrivateKey result(seed);
    // result has its own copy of the seed, so the local array is wiped separately; result's copy
    // goes with its destructor once the returned optional is built.
    OPENSSL_cleanse(seed.data(), seed.size());
    return result;
}

std::optional<PrivateKey> PrivateKey::fromPEM(std::string_view pem, std::string* error)
{
    Bio bio = memoryBio(pem);
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    if (!key) {
        // Encrypted keys end up here as well, since noPassphrase refuses to supply a passphrase.
        fail(error, "not an unencrypted private key: " + opensslReason());
        return std::nullopt;
    }
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        fail(error, "not an Ed25519 private key");
        return std::nullopt;
    }
    std::array<std::uint8_t, kEd25519KeyLength> seed{};
    std::size_t length = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length) != 1 || length != seed.size()) {
        fail(error, "cannot read the private key: " + opensslReason());
        return std::nullopt;
    }
    PrivateKey result(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    return result;
}

std::optional<PrivateKey> PrivateKey::fromPEMFile(const std::string& path, std::string* error)
{
    auto text = readKeyFile(path, error);
    if (!text)
        return std::nullopt;
    std::string why;
    auto key = fromPEM(*text, &why);
    // Wiped before the outcome is looked at, so the PEM text is cleared whether or not it parsed.
    // Nothing reads it afterwards: fromPEM has already copied out the seed.
    OPENSSL_cleanse(text->data(), text->size());
    if (!key)
        fail(error, path + ": " + why);
    return key;
}

PublicKey PrivateKey::publicKey() const
{
    Pkey key = privatePkey(seed_);
    std::array<std::uint8_t, kEd25519KeyLength> raw{};
    std::size_t length = raw.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1)
        ERR_clear_error(); // only when memory runs out; the zero key verifies nothing
    return PublicKey(raw);
}

std::string PrivateKey::toPEM() const
{
    Pkey key = privatePkey(seed_);
    Bio bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, the form fromPEM can read back.
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    std::string text = bioContents(bio.get());
    // The memory BIO's buffer held the key too.
    char* data = nullptr;
    // This must run while bio is alive and after the copy into text, because it clears the buffer
    // the copy was taken from.
    long length = BIO_get_mem_data(bio.get(), &data);
    if (data && length > 0)
        OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    return text;
}

std::optional<Signature> PrivateKey::sign(const void* message, std::size_t size) const
{
    Signature signature{};
    Pkey key = privatePkey(seed_);
    MdCtx ctx(EVP_MD_CTX_new());
    // Passed in as the 64 bytes of room and set by OpenSSL to the length written, which must again
    // be 64.
    std::size_t length = signature.size();
    static const std::uint8_t empty = 0;
    const auto* bytes = size ? static_cast<const unsigned char*>(message) : &empty;
    // The order of the tests matters: the context is set up only once key and ctx exist, and
    // signing needs that setup. Ed25519 is deterministic, so the same key and message give the
    // same signature.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, bytes, size) != 1 || length != signature.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return signature;
}

bool writePrivateKeyFile(const PrivateKey& key, const std::string& path, std::string* error)
{
    // Encoding comes before the file is opened, so a failure here leaves nothing on disk.
    std::string pem = key.toPEM();
    if (pem.empty())
        return fail(error, "cannot encode the private key");
    // The outcome is kept in ok so that the PEM text is wiped after success and failure alike.
    bool ok = writeNewFile(path, pem, 0600, error);
    OPENSSL_cleanse(pem.data(), pem.size());
    return ok;
}

bool writePublicKeyFile(const PublicKey& key, const std::string& path, std::string* error)
{
    std::string pem = key.toPEM();
    if (pem.empty())
        return fail(error, "cannot encode the public key");
    // A public key holds no secret, so others may read the file, and its PEM text needs no wiping.
    return writeNewFile(path, pem, 0644, error);
}

} // namespace security
