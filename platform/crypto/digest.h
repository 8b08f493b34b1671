// Message digests: MD5, SHA-1, SHA-256 and SHA-512 of bytes, of files and of
// streams fed piece by piece.
//
//   crypto::Digest d(crypto::Algorithm::sha256);
//   d.update(header.data(), header.size());
//   d.update(payload.data(), payload.size());
//   std::vector<std::uint8_t> sum = d.final();
//
//   std::error_code ec;
//   auto sum = crypto::digest_file(crypto::Algorithm::sha1, "/etc/hosts", ec);
//
// Backed by OpenSSL's libcrypto (EVP interface). MD5 and SHA-1 are here for
// content identity and compatibility with existing identifiers, not for
// anything that needs collision resistance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace crypto {

enum class Algorithm { md5, sha1, sha256, sha512 };

inline constexpr std::size_t kMD5Length = 16;
inline constexpr std::size_t kSHA1Length = 20;
inline constexpr std::size_t kSHA256Length = 32;
inline constexpr std::size_t kSHA512Length = 64;

// Length in bytes of the digest that the algorithm produces.
std::size_t digest_length(Algorithm algorithm) noexcept;

// "MD5", "SHA-1", "SHA-256" or "SHA-512".
const char* algorithm_name(Algorithm algorithm) noexcept;

// A running digest. Feed it with update(), take the result with final();
// final() leaves the object ready for a new, empty computation. Not shared
// between threads without a lock. Move-only.
class Digest {
public:
    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(Digest&& other) noexcept;
    Digest& operator=(Digest&& other) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    Algorithm algorithm() const noexcept { return algorithm_; }
    std::size_t length() const noexcept { return digest_length(algorithm_); }

    void update(const void* data, std::size_t size);
    void update(std::span<const std::uint8_t> bytes) { update(bytes.data(), bytes.size()); }
    void update(std::string_view text) { update(text.data(), text.size()); }

    // Writes length() bytes to out.
    void final(std::uint8_t* out);
    std::vector<std::uint8_t> final();

    // Drops what was fed so far.
    void reset();

private:
    struct Context;
    Algorithm algorithm_;
    std::unique_ptr<Context> context_;
};

// One-shot digests of a byte range.
std::vector<std::uint8_t> digest(Algorithm algorithm, const void* data, std::size_t size);
inline std::vector<std::uint8_t> digest(Algorithm algorithm, std::span<const std::uint8_t> bytes)
{
    return digest(algorithm, bytes.data(), bytes.size());
}
inline std::vector<std::uint8_t> digest(Algorithm algorithm, std::string_view text)
{
    return digest(algorithm, text.data(), text.size());
}

std::array<std::uint8_t, kMD5Length> md5(const void* data, std::size_t size);
std::array<std::uint8_t, kSHA1Length> sha1(const void* data, std::size_t size);
std::array<std::uint8_t, kSHA256Length> sha256(const void* data, std::size_t size);
std::array<std::uint8_t, kSHA512Length> sha512(const void* data, std::size_t size);

// Reads fd from its current offset to the end of file and digests what it
// read. On a read error ec holds the errno and the result is empty. The
// descriptor stays open and its offset ends where reading stopped.
std::optional<std::vector<std::uint8_t>> digest_fd(Algorithm algorithm, int fd, std::error_code& ec);

// Digest of a file's whole contents. ec holds the errno of a failed open or
// read (ENOENT, EACCES, EISDIR ...); the result is then empty. ec is cleared
// on success.
std::optional<std::vector<std::uint8_t>> digest_file(Algorithm algorithm, const std::string& path,
                                                     std::error_code& ec);

// Hexadecimal text of bytes, two digits per byte in byte order.
std::string to_hex(const std::uint8_t* data, std::size_t size, bool upper_case = false);
inline std::string to_hex(std::span<const std::uint8_t> bytes, bool upper_case = false)
{
    return to_hex(bytes.data(), bytes.size(), upper_case);
}

} // namespace crypto
