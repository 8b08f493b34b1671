// A bundle with a plan and a payload, and an install root, for the trusted
// installer's tests.
#pragma once

#include "appframework/tests/installer_test_support.h"
#include "appframework/trusted_installer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

namespace installer_test {

// <scratch>/Velmora.app with
//   Contents/MacOS/vurid                         a program (0755)
//   Contents/Resources/Tools/sample              a tool (0755)
//   Contents/Resources/Payload/                  a folder tree: files of
//       several modes, a hidden file, a relative link, a nested folder, the
//       quarantine attribute on several items and another user attribute
// and an empty install root <scratch>/root.
class InstallerFixture : public ::testing::Test {
public:
    void SetUp() override {
        writeFile(app + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.kestrunelabs.Velmora</string>"
                  "<key>CFBundleExecutable</key><string>Velmora</string></dict></plist>\n");
        writeFile(app + "/Contents/MacOS/vurid", "#!/bin/sh\necho helper\n", 0755);
        writeFile(app + "/Contents/Resources/Tools/sample", std::string("sample\0tool\n", 12), 0755);
        writeFile(payload() + "/a.txt", "alpha\n", 0640);
        writeFile(payload() + "/.hidden", "hidden\n", 0600);
        writeFile(payload() + "/sub/b.bin", std::string("\x00\x01\x02\xff binary", 12), 0604);
        writeFile(payload() + "/sub/deep/c.sh", "#!/bin/sh\n", 0755);
        ASSERT_EQ(::symlink("a.txt", (payload() + "/link").c_str()), 0);
        ::chmod((payload() + "/sub").c_str(), 0750);
        setAttribute(payload() + "/a.txt", KTQuarantineAttributeName, "0083;5f000000;Browser;");
        setAttribute(payload() + "/sub/deep/c.sh", KTQuarantineAttributeName, "0083;5f000000;Browser;");
        setAttribute(payload() + "/sub", KTQuarantineAttributeName, "0083;5f000000;Browser;");
        setAttribute(payload(), KTQuarantineAttributeName, "0083;5f000000;Browser;");
        setAttribute(payload() + "/a.txt", "user.keep", "kept");
        makeFolders(root);
    }

    std::string payload() const { return app + "/Contents/Resources/Payload"; }
    std::string bomPath() const { return app + "/Contents/Resources/BOM.plist"; }
    std::string inRoot(const std::string& path) const { return root + path; }

    // An installer for plan, with the install root set.
    std::shared_ptr<KTTrustedInstaller> installerFor(const ns::Dict& thePlan, bool withRoot = true) {
        writePlan(bomPath(), thePlan);
        auto installer = KTTrustedInstaller::initWithBOMURL(bomPath(), app);
        EXPECT_TRUE(installer);
        if (installer && withRoot) {
            installer->setInstallRoot(root);
        }
        return installer;
    }

    // Everything below folder, one line per item: relative path, type, mode
    // and link target, as find(1) prints them; sorted.
    static std::string listing(const std::string& folder) {
        return run("cd " + quote(folder) + " && find . -mindepth 1 -printf '%P %y %m %l\\n' | LC_ALL=C sort").output;
    }

    // Items below folder (and folder itself) whose owner or group differ.
    static std::string itemsNotOwnedBy(const std::string& folder, uid_t uid, gid_t gid) {
        return trimmed(run("find " + quote(folder) + " \\( ! -uid " + std::to_string(uid) + " -o ! -gid " +
                           std::to_string(gid) + " \\) -print")
                           .output);
    }

    ScratchFolder dir;
    SignatureSeam seam;
    const std::string app = dir / "Velmora.app";
    const std::string root = dir / "root";
};

} // namespace installer_test
