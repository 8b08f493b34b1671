// Ed25519 keys and signatures against published test vectors and against
// the openssl command line.
#include "platform/security/code_signature.h"
#include "platform/security/tests/signing_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace std::string_literals;

namespace {

using signing_test::readFile;
using signing_test::run;
using signing_test::TempDir;
using signing_test::writeFile;

// Takes two digits at a time, so "af82" gives the bytes 0xaf and 0x82. An empty string gives an
// empty vector, and a lone last digit is dropped because the loop needs i + 1 inside the string.
std::vector<std::uint8_t> fromHex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Writes the high four bits first, so 0xd7 becomes "d7". The digits are lower case because the
// results are compared as text with the lower-case strings in kVectors.
std::string toHex(const std::uint8_t* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// A PKCS #8 PEM of a raw Ed25519 seed, made by the openssl command from the
// DER form (a fixed 16-byte prefix, then the seed).
std::string pemOfSeed(const TempDir& dir, const std::string& seedHex)
{
    // The prefix is constant and includes the DER lengths, so it fits only a 32-byte seed, that is
    // 64 hex digits.
    auto der = fromHex("302e020100300506032b657004220420" + seedHex);
    writeFile(dir / "seed.der", std::string(der.begin(), der.end()));
    auto r = run({"openssl", "pkey", "-inform", "DER", "-in", dir / "seed.der"});
    // An ASSERT can't be used here, as it returns without a value. After a failure the output
    // still goes back, and the caller's check of the parsed key has to stop the test.
    EXPECT_EQ(r.status, 0);
    return r.output;
}

// RFC 8032, section 7.1, tests 1-3.
struct Vector {
    const char* name;
    // The 32-byte seed in hex, which pemOfSeed wraps; the public key is derived from it.
    const char* secret;
    const char* publicKey;
    // Hex as well, not text: "72" is a message of one byte, and "" is the empty message.
    const char* message;
    const char* signature;
};
const Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Keys, PublishedVectorsSignAndVerify)
{
    TempDir dir;
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.name);
        std::string why;
        auto key = security::PrivateKey::fromPEM(pemOfSeed(dir, v.secret), &why);
        // ASSERT leaves the whole test, so the vectors after a failing one aren't tried.
        ASSERT_TRUE(key) << why;
        EXPECT_EQ(toHex(key->publicKey().raw().data(), 32), v.publicKey);
        // For TEST 1 the vector is empty and its data() may be null, so sign and verify must cope
        // with such a pointer when the size is 0.
        auto message = fromHex(v.message);
        auto signature = key->sign(message.data(), message.size());
        ASSERT_TRUE(signature);
        // Ed25519 signing is deterministic: the same key and message give the same 64 bytes, which
        // is why the signature can be compared with a published one.
        EXPECT_EQ(toHex(signature->data(), signature->size()), v.signature);
        EXPECT_TRUE(key->publicKey().verify(message.data(), message.size(), *signature));

        // Any flipped bit of the signature or the message is refused.
        for (std::size_t bit : {0u, 255u, 511u}) {
            auto damaged = *signature;
            // Bit 0 is the lowest bit of byte 0, bit 255 the highest of byte 31, and bit 511 the
            // highest of byte 63. That touches both ends of the signature and the end of its first
            // half, R; the second half is S.
            damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(key->publicKey().verify(message.data(), message.size(), damaged)) << bit;
        }
        // The added byte is zero, so a verifier that ignored the length or trailing zeros would be
        // caught. TEST 1 goes from no bytes to one.
        auto longer = message;
        longer.push_back(0);
        EXPECT_FALSE(key->publicKey().verify(longer.data(), longer.size(), *signature));
    }
}

TEST(Ed25519Keys, KeyFilesAgreeWithOpenssl)
{
    TempDir dir;
    std::string why;
    auto key = security::PrivateKey::generate(&why);
    ASSERT_TRUE(key) << why;
    ASSERT_TRUE(security::writePrivateKeyFile(*key, dir / "private.pem", &why)) << why;
    ASSERT_TRUE(security::writePublicKeyFile(key->publicKey(), dir / "public.pem", &why)) << why;

    struct stat st;
    ASSERT_EQ(::stat((dir / "private.pem").c_str(), &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type. Equality
    // therefore means the owner may read and write and nobody else has access.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // openssl derives the same public key from our private key file...
    auto derived = run({"openssl", "pkey", "-in", dir / "private.pem", "-pubout"});
    ASSERT_EQ(derived.status, 0);
    // Compared as text, so our PEM must match openssl's down to line breaks and the final newline.
    EXPECT_EQ(derived.output, readFile(dir / "public.pem"));
    // ...and reads our public key file as Ed25519.
    auto text = run({"openssl", "pkey", "-pubin", "-in", dir / "public.pem", "-text", "-noout"});
    EXPECT_NE(text.output.find("ED25519 Public-Key"), std::string::npos) << text.output;

    auto reread = security::PrivateKey::fromPEMFile(dir / "private.pem", &why);
    ASSERT_TRUE(reread) << why;
    // Comparing public keys is enough to show the private key survived, since each is derived from
    // its seed.
    EXPECT_EQ(reread->publicKey(), key->publicKey());
    auto rereadPublic = security::PublicKey::fromPEMFile(dir / "public.pem", &why);
    ASSERT_TRUE(rereadPublic) << why;
    EXPECT_EQ(*rereadPublic, key->publicKey());

    // A key file is never replaced (nor written through a link).
    EXPECT_FALSE(security::writePrivateKeyFile(*key, dir / "private.pem", &why));
    ::symlink((dir / "elsewhere.pem").c_str(), (dir / "link.pem").c_str());
    // The link dangles, as elsewhere.pem was never made. An existence check that follows links
    // would find nothing there, and a plain create would then write the key to the link's target.
    EXPECT_FALSE(security::writePrivateKeyFile(*key, dir / "link.pem", &why));
    // A nonzero result means the target still doesn't exist, so the refusal came before anything
    // was created through the link.
    EXPECT_NE(::access((dir / "elsewhere.pem").c_str(), F_OK), 0);
}

TEST(Ed25519Keys, SignaturesCrossOpenssl)
{
    TempDir dir;
    ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", dir / "private.pem"}).status, 0);
    ASSERT_EQ(run({"openssl", "pkey", "-in", dir / "private.pem", "-pubout", "-out", dir / "public.pem"}).status, 0);
    // The s suffix keeps the full length. Built from a plain literal, the string would end at the
    // NUL, after "a manifest", and the test would no longer cover embedded NULs.
    std::string message = "a manifest\0with a NUL byte and more"s;
    writeFile(dir / "message", message);

    std::string why;
    auto key = security::PrivateKey::fromPEMFile(dir / "private.pem", &why);
    ASSERT_TRUE(key) << why;
    auto publicKey = security::PublicKey::fromPEMFile(dir / "public.pem", &why);
    ASSERT_TRUE(publicKey) << why;

    // Ours, checked by openssl.
    auto ours = key->sign(message.data(), message.size());
    ASSERT_TRUE(ours);
    writeFile(dir / "ours.sig", std::string(ours->begin(), ours->end()));
    // With -rawin openssl takes the message itself as input, not a digest of it. The exit status
    // carries the verdict.
    EXPECT_EQ(run({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", dir / "public.pem", "-sigfile",
                   dir / "ours.sig", "-in", dir / "message"})
                  .status,
              0);
    // openssl's, checked by us.
    ASSERT_EQ(run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", dir / "private.pem", "-in", dir / "message",
                   "-out", dir / "theirs.sig"})
                  .status,
              0);
    std::string theirs = readFile(dir / "theirs.sig");
    // Must come before the copy below, which writes as many bytes as the file holds and doesn't
    // check the room in signature.
    ASSERT_EQ(theirs.size(), security::kEd25519SignatureLength);
    security::Signature signature;
    std::copy(theirs.begin(), theirs.end(), signature.begin());
    EXPECT_TRUE(publicKey->verify(message.data(), message.size(), signature));
    // One byte less, so the message ends in "mor": the signature must cover the last byte too.
    EXPECT_FALSE(publicKey->verify(message.data(), message.size() - 1, signature));
}

TEST(Ed25519Keys, RefusesOtherKeysAndEncryptedKeys)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> make; // openssl arguments writing dir/key.pem
    };
    const Case cases[] = {
        {"RSA", {"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"}},
        {"P-256", {"openssl", "genpkey", "-quiet", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}},
        {"X25519", {"openssl", "genpkey", "-algorithm", "X25519"}},
        {"encrypted Ed25519", {"openssl", "genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:secret"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the table is const and the output path is known only once dir exists.
        auto argv = c.make;
        argv.push_back("-out");
        argv.push_back(dir / "key.pem");
        // Clears the previous case's key, so that a stale file can't stand in for this one. In the
        // first round there is nothing to remove, which isn't an error.
        std::filesystem::remove(dir / "key.pem");
        ASSERT_EQ(run(argv).status, 0);
        std::string why;
        EXPECT_FALSE(security::PrivateKey::fromPEMFile(dir / "key.pem", &why));
        // why is new in each round, so the text must come from this refusal.
        EXPECT_FALSE(why.empty());
        // The encrypted case is left out because its public half is an ordinary Ed25519 key, with
        // no reason to be refused; openssl would also need the passphrase to read the file.
        if (std::string(c.name) != "encrypted Ed25519") {
            auto pub = run({"openssl", "pkey", "-in", dir / "key.pem", "-pubout"});
            ASSERT_EQ(pub.status, 0);
            EXPECT_FALSE(security::PublicKey::fromPEM(pub.output, &why));
        }
    }
    std::string why;
    EXPECT_FALSE(security::PublicKey::fromPEM("not a key", &why));
    EXPECT_FALSE(security::PrivateKey::fromPEMFile(dir / "missing.pem", &why));
    // The message has to name the file that couldn't be read. The refusal of "not a key" just
    // before shares why, but had no path to report.
    EXPECT_NE(why.find("missing.pem"), std::string::npos);
}

} // namespace
