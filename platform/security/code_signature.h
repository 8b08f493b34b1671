// Code signatures of bundle folders: an Ed25519 signature over a manifest of
// the SHA-256 digests of every file in the bundle.
//
// A signed bundle holds, next to its contents,
//   <bundle>/Contents/_CodeSignature/CodeResources  the manifest, a binary
//       property list: {"Version": 1, "Files": {relative path: <32-byte
//       SHA-256>}, "Links": {relative path: link target text}, "Folders":
//       [relative paths]}; every item below the bundle folder except these
//       two files is listed, so an added, removed or changed item shows;
//   <bundle>/Contents/_CodeSignature/CodeSignature  the 64-byte Ed25519
//       signature over the exact bytes of CodeResources.
// Relative paths use "/" and never hold "." or ".." components.
//
// Verification never follows a symbolic link: the tree is walked with
// openat(O_NOFOLLOW) from the bundle folder, each file is read once through
// its descriptor, and a link must name an item that stays inside the bundle.
// A device, FIFO or socket inside makes a bundle invalid, and signing
// refuses such a bundle.
//
//   auto key = security::PrivateKey::fromPEMFile("/path/private.pem", &why);
//   if (!security::signBundle("/build/Velmora.app", *key, &why)) ...
//
//   auto result = security::verifyCodeSignature(path, security::builtInPublicKey());
//   if (result.ok()) {
//       // bytes the caller read into memory, checked against the signed list
//       bool same = result.manifest->matches(result.itemPath, bytes.data(), bytes.size());
//   }
//
// Keys live in memory as their raw 32-byte forms; OpenSSL does the
// arithmetic. Nothing here prompts for a passphrase: an encrypted private key
// file is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace security {

inline constexpr char kCodeSignatureFolder[] = "Contents/_CodeSignature";
inline constexpr char kManifestPath[] = "Contents/_CodeSignature/CodeResources";
inline constexpr char kSignaturePath[] = "Contents/_CodeSignature/CodeSignature";

inline constexpr std::size_t kEd25519KeyLength = 32;
inline constexpr std::size_t kEd25519SignatureLength = 64;
inline constexpr std::size_t kSHA256Length = 32;

// The version written into new manifests and the only one read.
inline constexpr std::int64_t kManifestVersion = 1;

using Digest256 = std::array<std::uint8_t, kSHA256Length>;
using Signature = std::array<std::uint8_t, kEd25519SignatureLength>;

class PublicKey {
public:
    explicit PublicKey(const std::array<std::uint8_t, kEd25519KeyLength>& raw) : raw_(raw) {}

    // An Ed25519 "PUBLIC KEY" PEM (SubjectPublicKeyInfo). nullopt and a
    // reason for anything else.
    static std::optional<PublicKey> fromPEM(std::string_view pem, std::string* error = nullptr);
    static std::optional<PublicKey> fromPEMFile(const std::string& path, std::string* error = nullptr);

    const std::array<std::uint8_t, kEd25519KeyLength>& raw() const { return raw_; }
    std::string toPEM() const;

    // True when signature is a valid Ed25519 signature of message by this key.
    bool verify(const void* message, std::size_t size, const Signature& signature) const;

    friend bool operator==(const PublicKey&, const PublicKey&) = default;

private:
    std::array<std::uint8_t, kEd25519KeyLength> raw_;
};

// The key the build signs with, compiled into this library (the build makes
// it at configure time, or takes the one named by VELMORA_SIGNING_KEY).
const PublicKey& builtInPublicKey();

// An Ed25519 private key. Its bytes are wiped when the object goes.
class PrivateKey {
public:
    ~PrivateKey();
    PrivateKey(const PrivateKey& other) = default;
    PrivateKey& operator=(const PrivateKey& other) = default;

    // A fresh key from the system's random source.
    static std::optional<PrivateKey> generate(std::string* error = nullptr);
    // An unencrypted Ed25519 "PRIVATE KEY" PEM (PKCS #8).
    static std::optional<PrivateKey> fromPEM(std::string_view pem, std::string* error = nullptr);
    static std::optional<PrivateKey> fromPEMFile(const std::string& path, std::string* error = nullptr);

    PublicKey publicKey() const;
    std::string toPEM() const;
    // nullopt only when OpenSSL fails (out of memory).
    std::optional<Signature> sign(const void* message, std::size_t size) const;

private:
    explicit PrivateKey(const std::array<std::uint8_t, kEd25519KeyLength>& seed);
    std::array<std::uint8_t, kEd25519KeyLength> seed_;
};

// Writes a key file that only its owner may read (mode 0600). An existing
// file is not replaced: the call fails with the reason.
bool writePrivateKeyFile(const PrivateKey& key, const std::string& path, std::string* error = nullptr);
bool writePublicKeyFile(const PublicKey& key, const std::string& path, std::string* error = nullptr);

// The signed list of a bundle's items.
struct Manifest {
    std::int64_t version = kManifestVersion;
    std::map<std::string, Digest256, std::less<>> files;
    std::map<std::string, std::string, std::less<>> links;
    std::set<std::string, std::less<>> folders;

    // The SHA-256 of the regular file at relativePath, or null when the
    // manifest lists none there.
    const Digest256* digestOf(std::string_view relativePath) const;
    // True when the manifest lists a regular file at relativePath whose
    // digest is the SHA-256 of the given bytes.
    bool matches(std::string_view relativePath, const void* bytes, std::size_t size) const;

    // The binary property list of the manifest (deterministic: keys sorted);
    // empty when a path cannot be stored (a name that is not UTF-8).
    std::vector<std::uint8_t> encode() const;
    // nullopt and a reason when bytes are not a manifest of a known version,
    // or list a path that is empty, absolute or holds "." or "..".
    static std::optional<Manifest> decode(std::span<const std::uint8_t> bytes, std::string* error = nullptr);

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Computes the manifest of the bundle folder and writes the two signature
// files (replacing earlier ones). Fails, with the reason, on an item that
// cannot be signed: a device, FIFO or socket, a link leading out of the
// bundle, an unreadable file.
bool signBundle(const std::string& bundlePath, const PrivateKey& key, std::string* error = nullptr);

enum class SignatureStatus {
    valid,
    notFound,      // the path names nothing, or cannot be opened
    notSigned,     // no enclosing bundle, no signature files, or the item is not listed
    badSignature,  // the signature does not verify with the key, or is damaged
    badManifest,   // the signed manifest cannot be read
    modified,      // an item was changed, added or removed
    unsafeItem,    // a device, FIFO, socket, or a link leading out of the bundle
    ioError,       // an item could not be read
};

// Text for logs: "valid", "not found", ...
const char* statusName(SignatureStatus status);

struct VerificationResult {
    SignatureStatus status = SignatureStatus::notFound;
    std::string reason;          // for people; names the first offending item
    std::string bundlePath;      // the enclosing signed bundle, when one was found
    std::string itemPath;        // path of the checked item relative to the bundle ("" for the bundle)
    std::optional<Manifest> manifest; // the signed manifest, set only when ok()

    bool ok() const { return status == SignatureStatus::valid; }
};

// Verifies whatever path names:
// - a folder that holds Contents/_CodeSignature: the whole bundle;
// - an item below such a folder (the nearest one upward): the bundle's
//   signature and that item: a regular file's digest, or for a folder every
//   item below it (nothing added, removed or changed there). A symbolic link
//   as the item itself is refused (notSigned);
// - anything else: notSigned, or notFound when path names nothing.
// The folders above the item are resolved as the system resolves them (a
// link among them is followed; itemPath is then the item's real place in
// the bundle); the item itself is never followed. A "file://" URL is
// accepted as well as a path.
VerificationResult verifyCodeSignature(const std::string& path, const PublicKey& key);

// The same for an item named relative to a bundle folder ("" for the whole
// bundle). relativePath must not hold "." or ".." components.
VerificationResult verifyBundleItem(const std::string& bundlePath, const std::string& relativePath,
                                    const PublicKey& key);

} // namespace security
