#include "platform/crypto/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <unistd.h>

namespace crypto {

namespace {

const EVP_MD* evp_for(Algorithm algorithm)
{
    switch (algorithm) {
    case Algorithm::md5:
        return EVP_md5();
    case Algorithm::sha1:
        return EVP_sha1();
    case Algorithm::sha256:
        return EVP_sha256();
    case Algorithm::sha512:
        return EVP_sha512();
    }
    throw std::invalid_argument("unknown digest algorithm");
}

// Large enough to keep system-call overhead small on big files, small
// enough to live on a worker thread's stack comfortably.
constexpr std::size_t kReadChunk = 64 * 1024;

template <std::size_t N>
std::array<std::uint8_t, N> fixed_digest(Algorithm algorithm, const void* data, std::size_t size)
{
    std::array<std::uint8_t, N> out{};
    Digest d(algorithm);
    d.update(data, size);
    d.final(out.data());
    return out;
}

} // namespace

std::size_t digest_length(Algorithm algorithm) noexcept
{
    switch (algorithm) {
    case Algorithm::md5:
        return kMD5Length;
    case Algorithm::sha1:
        return kSHA1Length;
    case Algorithm::sha256:
        return kSHA256Length;
    case Algorithm::sha512:
        return kSHA512Length;
    }
    return 0;
}

const char* algorithm_name(Algorithm algorithm) noexcept
{
    switch (algorithm) {
    case Algorithm::md5:
        return "MD5";
    case Algorithm::sha1:
        return "SHA-1";
    case Algorithm::sha256:
        return "SHA-256";
    case Algorithm::sha512:
        return "SHA-512";
    }
    return "";
}

struct Digest::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Algorithm algorithm)
    : algorithm_(algorithm), context_(std::make_unique<Context>())
{
    context_->ctx = EVP_MD_CTX_new();
    if (!context_->ctx)
        throw std::bad_alloc();
    reset();
}

Digest::~Digest() = default;
Digest::Digest(Digest&& other) noexcept = default;
Digest& Digest::operator=(Digest&& other) noexcept = default;

void Digest::reset()
{
    if (!context_)
        throw std::logic_error("crypto::Digest used after move");
    if (EVP_DigestInit_ex(context_->ctx, evp_for(algorithm_), nullptr) != 1)
        throw std::runtime_error(std::string("cannot start ") + algorithm_name(algorithm_) + " digest");
}

void Digest::update(const void* data, std::size_t size)
{
    if (!context_)
        throw std::logic_error("crypto::Digest used after move");
    if (size == 0)
        return;
    if (EVP_DigestUpdate(context_->ctx, data, size) != 1)
        throw std::runtime_error(std::string(algorithm_name(algorithm_)) + " digest update failed");
}

void Digest::final(std::uint8_t* out)
{
    if (!context_)
        throw std::logic_error("crypto::Digest used after move");
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(context_->ctx, out, &written) != 1 || written != length())
        throw std::runtime_error(std::string(algorithm_name(algorithm_)) + " digest final failed");
    reset();
}

std::vector<std::uint8_t> Digest::final()
{
    std::vector<std::uint8_t> out(length());
    final(out.data());
    return out;
}

std::vector<std::uint8_t> digest(Algorithm algorithm, const void* data, std::size_t size)
{
    Digest d(algorithm);
    d.update(data, size);
    return d.final();
}

std::array<std::uint8_t, kMD5Length> md5(const void* data, std::size_t size)
{
    return fixed_digest<kMD5Length>(Algorithm::md5, data, size);
}

std::array<std::uint8_t, kSHA1Length> sha1(const void* data, std::size_t size)
{
    return fixed_digest<kSHA1Length>(Algorithm::sha1, data, size);
}

std::array<std::uint8_t, kSHA256Length> sha256(const void* data, std::size_t size)
{
    return fixed_digest<kSHA256Length>(Algorithm::sha256, data, size);
}

std::array<std::uint8_t, kSHA512Length> sha512(const void* data, std::size_t size)
{
    return fixed_digest<kSHA512Length>(Algorithm::sha512, data, size);
}

std::optional<std::vector<std::uint8_t>> digest_fd(Algorithm algorithm, int fd, std::error_code& ec)
{
    ec.clear();
    Digest d(algorithm);
    std::vector<std::uint8_t> buffer(kReadChunk);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec.assign(errno, std::system_category());
            return std::nullopt;
        }
        d.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return d.final();
}

std::optional<std::vector<std::uint8_t>> digest_file(Algorithm algorithm, const std::string& path,
                                                     std::error_code& ec)
{
    ec.clear();
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec.assign(errno, std::system_category());
        return std::nullopt;
    }
    auto result = digest_fd(algorithm, fd, ec);
    ::close(fd);
    return result;
}

std::string to_hex(const std::uint8_t* data, std::size_t size, bool upper_case)
{
    const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0F]);
    }
    return text;
}

} // namespace crypto
