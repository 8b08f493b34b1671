// KTCheckCodeSignatureAtPath: 0 only for the product's own, untouched items.
#include "appframework/code_signature.h"

#include "platform/security/tests/signing_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;

// Relative to the bundle, so the same constant serves the signed original and each case's copy.
constexpr char kTool[] = "Contents/Library/LaunchServices/com.example.tool";

// Every test starts with a freshly made bundle signed with the product's key, and may change or
// sign it again without affecting the others.
class CheckCodeSignature : public ::testing::Test {
protected:
    void SetUp() override
    {
        bundle = dir / "Velmora.app";
        signing_test::makeBundle(bundle);
        // Signed the way the build signs its bundles: the signing tool with
        // the build's key.
        std::string errors;
        // The tool's error output is kept, so that a failed signing shows its cause. The assertion
        // stops the test, because results on a bundle that was never signed would mean nothing.
        ASSERT_EQ(
            signing_test::run({VELMORA_CODESIGN_TOOL, "sign", "--key", VELMORA_SIGNING_KEY_PATH, bundle}, &errors).status,
            0)
            << errors;
    }

    signing_test::TempDir dir;
    std::string bundle;
};

// Alters content while keeping the file's length, so a check that compared only names and sizes
// would miss it.
void changeOneByte(const std::string& path)
{
    std::string bytes = signing_test::readFile(path);
    ASSERT_FALSE(bytes.empty());
    // Exclusive-or with a nonzero value always yields a different byte: 0x41 becomes 0x61, for
    // instance. The middle index is valid for each non-empty file, down to index 0 for a single
    // byte.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    signing_test::writeFile(path, bytes);
}

TEST_F(CheckCodeSignature, Cases)
{
    struct Case {
        const char* name;
        std::string item; // relative to the bundle; "" for the bundle
        // Left null when the item is to stay unchanged; the loop tests for that before calling.
        std::function<void(const std::string& bundle)> change;
        int expected;
    };
    // An item is judged together with its bundle: the last case expects 1 for a tool whose own
    // bytes are untouched, because the bundle around it has lost its signature.
    const Case cases[] = {
        {"the bundle, unchanged", "", nullptr, 0},
        {"a tool inside, unchanged", kTool, nullptr, 0},
        {"the bundle after one byte of a resource changed", "",
         [](auto& b) { changeOneByte(b + "/Contents/Resources/BOM.plist"); }, 1},
        {"the changed resource itself", "Contents/Resources/BOM.plist",
         [](auto& b) { changeOneByte(b + "/Contents/Resources/BOM.plist"); }, 1},
        {"a tool inside after it changed", kTool, [](auto& b) { changeOneByte(b + "/" + kTool); }, 1},
        {"the bundle with a file added", "",
         [](auto& b) { signing_test::writeFile(b + "/Contents/MacOS/helper", "#!/bin/sh\n"); }, 1},
        {"the bundle with a link leading out", "",
         [](auto& b) { fs::create_symlink("/etc/shadow", b + "/Contents/Resources/shadow"); }, 1},
        {"the bundle with its signature removed", "",
         [](auto& b) { fs::remove_all(b + "/Contents/_CodeSignature"); }, 1},
        {"a tool of a bundle whose signature is removed", kTool,
         [](auto& b) { fs::remove_all(b + "/Contents/_CodeSignature"); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's damage out of the next, and the signed
        // original is never altered.
        signing_test::TempDir scratch;
        std::string copy = scratch / "Velmora.app";
        // Links are copied as links. Following them would put other files in their place and so
        // change what was signed.
        fs::copy(bundle, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (c.change)
            c.change(copy);
        std::string path = c.item.empty() ? copy : copy + "/" + c.item;
        EXPECT_EQ(KTCheckCodeSignatureAtPath(path), c.expected);
        // The file URL form must give the same result as the plain path in every case.
        EXPECT_EQ(KTCheckCodeSignatureAtPath("file://" + path), c.expected);
    }
}

TEST_F(CheckCodeSignature, PathThatNamesNothing)
{
    EXPECT_EQ(KTCheckCodeSignatureAtPath(dir / "Missing.app"), 1);
    EXPECT_EQ(KTCheckCodeSignatureAtPath(bundle + "/Contents/MacOS/Missing"), 1);
    EXPECT_EQ(KTCheckCodeSignatureAtPath(""), 1);
}

TEST_F(CheckCodeSignature, UnsignedItems)
{
    signing_test::writeFile(dir / "tool", "not in a bundle");
    EXPECT_EQ(KTCheckCodeSignatureAtPath(dir / "tool"), 1);
    // An ordinary folder that is no bundle fails like any unsigned item.
    EXPECT_EQ(KTCheckCodeSignatureAtPath(dir.path()), 1);
    // A complete bundle that was never signed, so the missing signature is all that sets it apart
    // from the fixture's bundle.
    signing_test::TempDir other;
    signing_test::makeBundle(other / "Plain.app");
    EXPECT_EQ(KTCheckCodeSignatureAtPath(other / "Plain.app"), 1);
    EXPECT_EQ(KTCheckCodeSignatureAtPath(other / "Plain.app/Contents/MacOS/Sample"), 1);
}

TEST_F(CheckCodeSignature, SignedByAnotherIdentity)
{
    signing_test::TempDir keys;
    ASSERT_EQ(signing_test::run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", keys / "other.pem"}).status, 0);
    // Signs the fixture's bundle a second time, now with a key made for this test.
    ASSERT_EQ(signing_test::run({VELMORA_CODESIGN_TOOL, "sign", "--key", keys / "other.pem", bundle}).status, 0);
    // A good signature, only not by the product's key.
    ASSERT_EQ(
        signing_test::run({"openssl", "pkey", "-in", keys / "other.pem", "-pubout", "-out", keys / "other.pub"}).status,
        0);
    // An independent check that the signature does fit CodeResources, so the result of 1 below
    // comes from the key and not from a malformed signature. Ed25519 signs the message itself and
    // not a digest of it, hence -rawin.
    ASSERT_EQ(signing_test::run({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", keys / "other.pub",
                                 "-sigfile", bundle + "/Contents/_CodeSignature/CodeSignature", "-in",
                                 bundle + "/Contents/_CodeSignature/CodeResources"})
                  .status,
              0);
    EXPECT_EQ(KTCheckCodeSignatureAtPath(bundle), 1);
    EXPECT_EQ(KTCheckCodeSignatureAtPath(bundle + "/" + kTool), 1);
    // Signed again by the product's key, it passes again.
    ASSERT_EQ(signing_test::run({VELMORA_CODESIGN_TOOL, "sign", "--key", VELMORA_SIGNING_KEY_PATH, bundle}).status, 0);
    // The same content passes again, which rules out that signing with the other key damaged the
    // bundle.
    EXPECT_EQ(KTCheckCodeSignatureAtPath(bundle), 0);
}

} // namespace
