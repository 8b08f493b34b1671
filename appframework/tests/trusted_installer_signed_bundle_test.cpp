// The installer with the product's real signature check: a bundle signed by
// the build's signing tool installs; the same bundle with one changed byte,
// or an added file, is refused with the bad-signature error and nothing is
// installed.
#include "appframework/code_signature.h"
#include "appframework/trusted_installer.h"
#include "appframework/tests/trusted_installer_test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace installer_test;

namespace {

// SetUp writes a plan into the bundle, signs the bundle and puts the product's checks back in
// force; the tests then install it as signed or after altering it. The order matters, since the
// plan is covered by the signature and writing it after signing would make every install fail.
class SignedBundle : public InstallerFixture {
public:
    void SetUp() override {
#if defined(VELMORA_CODESIGN_TOOL) && defined(VELMORA_SIGNING_KEY_PATH)
        // GTEST_SKIP returns from SetUp, and the test body does not run either.
        if (!exists(VELMORA_CODESIGN_TOOL) || !exists(VELMORA_SIGNING_KEY_PATH)) {
            GTEST_SKIP() << "the signing tool or key is not built";
        }
#else
        GTEST_SKIP() << "this test program was built without the signing tool";
#endif
        InstallerFixture::SetUp();
        makeFolders(root + "/opt");
        makeFolders(root + "/usr/local/bin");
        // The sample entry has no destination of its own, so it lands in the plan's default folder
        // as /usr/local/bin/sample.
        writePlan(bomPath(), plan(ns::Array{installEntry("Contents/MacOS/vurid", "/opt/vurid", "755", true),
                                            installEntry("Contents/Resources/Payload", "/opt/Payload", "755", true),
                                            installEntry("Contents/Resources/Tools/sample", "", "755", true)},
                                  ns::Array{uninstallEntry("/opt/vurid")}, false, "/usr/local/bin"));
#if defined(VELMORA_CODESIGN_TOOL) && defined(VELMORA_SIGNING_KEY_PATH)
        const auto signing = run(std::string(VELMORA_CODESIGN_TOOL) + " sign --key " +
                                 quote(VELMORA_SIGNING_KEY_PATH) + " " + quote(app));
        ASSERT_EQ(signing.status, 0) << signing.output;
#endif
        // The product's own checks, not the test's.
        KTInstallVerification::setSignatureCheck({});
        KTInstallVerification::setSignedContentCheck({});
    }

    // Empties the two target folders but keeps them, then builds a new installer from the plan now
    // on disk, so each call sees the bundle's current content.
    std::optional<ns::Error> installFresh() {
        ::system(("rm -rf " + quote(root) + "/opt/* " + quote(root) + "/usr/local/bin/*").c_str());
        auto installer = KTTrustedInstaller::initWithBOMURL(bomPath(), app);
        EXPECT_TRUE(installer);
        installer->setInstallRoot(root);
        return installer->install();
    }
};

} // namespace

TEST_F(SignedBundle, AnUntouchedSignedBundleInstalls) {
    EXPECT_EQ(installFresh(), std::nullopt);
    EXPECT_EQ(run("cmp " + quote(app + "/Contents/MacOS/vurid") + " " + quote(inRoot("/opt/vurid"))).status, 0);
    // With --no-dereference, links are compared by their targets and not by what they lead to.
    EXPECT_EQ(run("diff -r --no-dereference " + quote(payload()) + " " + quote(inRoot("/opt/Payload"))).status, 0);
    EXPECT_TRUE(exists(inRoot("/usr/local/bin/sample")));
}

TEST_F(SignedBundle, AChangedOrAddedFileIsRefused) {
    struct {
        const char* name;
        std::function<void(SignedBundle&)> change;
    } const cases[] = {
        {"one byte of a tool changed",
         [](SignedBundle& f) {
             const std::string path = f.app + "/Contents/Resources/Tools/sample";
             std::string bytes = readFile(path);
             // Flipping the lowest bit, for example 0x23 to 0x22, changes the content but not the
             // file's size.
             bytes[0] ^= 1;
             writeFile(path, bytes, 0755);
         }},
        {"a file added to the payload", [](SignedBundle& f) { writeFile(f.payload() + "/added", "added\n"); }},
        {"the plan changed",
         [](SignedBundle& f) {
             writePlan(f.bomPath(), plan(ns::Array{installEntry("Contents/MacOS/vurid", "/opt/evil", "4755")},
                                         ns::Array{}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string backup = dir / "backup.app";
        // Each case must start from the intact signed bundle, or a refusal could stem from the
        // previous change. cp -a keeps modes, links and attributes.
        ASSERT_EQ(run("cp -a " + quote(app) + " " + quote(backup)).status, 0);
        c.change(*this);
        auto error = installFresh();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(ns::NSPOSIXErrorDomain, KTTrustedInstallerErrorBadSignature)) << error->description();
        // Folders made by SetUp may remain; a single file or link in the root fails the case.
        EXPECT_EQ(run("find " + quote(root) + " -mindepth 1 -not -type d").output, "");
        // The altered bundle goes first, because mv would otherwise put the backup inside the
        // existing folder.
        ASSERT_EQ(run("rm -rf " + quote(app) + " && mv " + quote(backup) + " " + quote(app)).status, 0);
    }
    // Restored: installs again.
    EXPECT_EQ(installFresh(), std::nullopt);
}

TEST_F(SignedBundle, APlanSwappedRightAfterTheCheckIsRefused) {
    // The product's check, followed at once by a swap of the plan: the race
    // a writer of the bundle could try.
    KTInstallVerification::setSignatureCheck([this](const std::string& path) {
        // The verdict is taken before the plan is rewritten, so the installer is told that the
        // signature is good. The refusal must therefore come from a later comparison of the plan
        // with the signed content.
        const int result = KTCheckCodeSignatureAtPath(path);
        // The swap is tied to the check of the bundle itself, not of other paths.
        if (path == app) {
            writePlan(bomPath(), plan(ns::Array{installEntry("Contents/MacOS/vurid", "/opt/evil", "4755")}, ns::Array{}));
        }
        return result;
    });
    auto error = installFresh();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ns::NSPOSIXErrorDomain, KTTrustedInstallerErrorBadSignature)) << error->description();
    // Neither the signed plan's files nor /opt/evil may appear.
    EXPECT_EQ(run("find " + quote(root) + " -mindepth 1 -not -type d").output, "");
}
