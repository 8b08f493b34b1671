// The installer as root: planned owners and set-user-id modes land on the
// destinations, items below a copied folder get the owner but keep their
// modes (never a set-user-id bit of the source), file capabilities are not
// copied, and items that planted links point to keep their owners.
#include "appframework/trusted_installer.h"
#include "appframework/tests/trusted_installer_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

using namespace installer_test;

namespace {

std::string numberFromGetent(const std::string& database, const std::string& name) {
    const std::string line = trimmed(run("getent " + database + " " + quote(name) + " | cut -d: -f3").output);
    return line;
}

class InstallerAsRoot : public InstallerFixture {
public:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to give files to other owners";
        }
        InstallerFixture::SetUp();
        nobody = numberFromGetent("passwd", "nobody");
        nogroup = numberFromGetent("group", "nogroup");
        if (nobody.empty() || nogroup.empty()) {
            GTEST_SKIP() << "no user nobody or group nogroup on this machine";
        }
        // A file the source owner marked set-user-id.
        ::chmod((payload() + "/sub/deep/c.sh").c_str(), 04755);
        // The victim of planted links belongs to someone else.
        writeFile(victim + "/secret", "secret\n", 0640);
        ASSERT_EQ(::chown(victim.c_str(), 1234, 1234), 0);
        ASSERT_EQ(::chown((victim + "/secret").c_str(), 1234, 1234), 0);
        ASSERT_EQ(::symlink((victim + "/secret").c_str(), (payload() + "/to-secret").c_str()), 0);
        ASSERT_EQ(::symlink(victim.c_str(), (payload() + "/sub/to-victim").c_str()), 0);
        makeFolders(root + "/usr/local/libexec/velmora");
        makeFolders(root + "/opt");
    }

    std::string victimState() const {
        return run("find " + quote(victim) + " -printf '%P %y %m %U %G\\n' | LC_ALL=C sort").output;
    }

    const std::string victim = dir / "victim";
    std::string nobody;
    std::string nogroup;
};

} // namespace

TEST_F(InstallerAsRoot, OwnersAndModesAsPlanned) {
    const std::string victimBefore = victimState();
    auto installer =
        installerFor(plan(ns::Array{installEntry("Contents/MacOS/vurid", "/usr/local/libexec/velmora/vurid", "4755", true,
                                                 "nobody", "nogroup"),
                                    installEntry("Contents/Resources/Payload", "/opt/Payload", "750", true, "nobody",
                                                 "nogroup"),
                                    installEntry("Contents/Resources/Tools/sample", "/opt/sample", "700", true)},
                          ns::Array{}));
    ASSERT_TRUE(installer);
    EXPECT_EQ(installer->install(), std::nullopt);

    EXPECT_EQ(statField("%a %u %g", inRoot("/usr/local/libexec/velmora/vurid")), "4755 " + nobody + " " + nogroup);
    EXPECT_EQ(statField("%a %u %g", inRoot("/opt/Payload")), "750 " + nobody + " " + nogroup);
    // Empty user and group as root: root's.
    EXPECT_EQ(statField("%a %u %g", inRoot("/opt/sample")), "700 0 0");

    // Every item below the copied folder, links included, has the owner.
    EXPECT_EQ(itemsNotOwnedBy(inRoot("/opt/Payload"), static_cast<uid_t>(std::stoul(nobody)),
                              static_cast<gid_t>(std::stoul(nogroup))),
              "");
    // Their modes are the source's, except that no set-user-id or
    // set-group-id bit of the source survives.
    EXPECT_EQ(run("find " + quote(inRoot("/opt/Payload")) + " -perm /6000").output, "");
    EXPECT_EQ(statField("%a", inRoot("/opt/Payload/sub/deep/c.sh")), "755");
    EXPECT_EQ(statField("%a", inRoot("/opt/Payload/sub/b.bin")), "604");
    EXPECT_EQ(itemsWithAttribute(inRoot("/opt"), KTQuarantineAttributeName), "");

    // The links' targets keep their owners and modes.
    EXPECT_EQ(victimState(), victimBefore);
}

TEST_F(InstallerAsRoot, AParentLinkToSomeoneElsesFolderIsRefused) {
    const std::string victimBefore = victimState();
    ::rmdir((root + "/opt").c_str());
    ASSERT_EQ(::symlink(victim.c_str(), (root + "/opt").c_str()), 0);
    auto installer = installerFor(plan(ns::Array{installEntry("Contents/MacOS/vurid", "/opt/secret", "4755", false,
                                                              "root", "root")},
                                       ns::Array{uninstallEntry("/opt/secret")}, true));
    auto error = installer->install();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ELOOP) << error->description();
    EXPECT_EQ(victimState(), victimBefore);
    EXPECT_EQ(readFile(victim + "/secret"), "secret\n");
}

TEST_F(InstallerAsRoot, FileCapabilitiesOfTheSourceAreNotCopied) {
    if (run("command -v setcap").status != 0) {
        GTEST_SKIP() << "setcap is not installed";
    }
    const auto set = run("setcap cap_net_raw+ep " + quote(payload() + "/sub/deep/c.sh"));
    if (set.status != 0) {
        GTEST_SKIP() << "this file system takes no capabilities: " << set.output;
    }
    ASSERT_NE(run("getfattr --absolute-names -m - -d " + quote(payload() + "/sub/deep/c.sh")).output.find("security.capability"),
              std::string::npos);
    auto installer = installerFor(plan(ns::Array{installEntry("Contents/Resources/Payload", "/opt/Payload", "755", false,
                                                              "root", "root")},
                                       ns::Array{}));
    EXPECT_EQ(installer->install(), std::nullopt);
    const std::string copied = run("getfattr --absolute-names -m - -d " + quote(inRoot("/opt/Payload/sub/deep/c.sh"))).output;
    EXPECT_EQ(copied.find("security.capability"), std::string::npos) << copied;
}

TEST_F(InstallerAsRoot, AnEmptyUserIsTheEffectiveUser) {
    auto entry = KTInstallResource::installResourceWithDictionary(installEntry("", "/x", "755"), app);
    EXPECT_EQ(entry->uid(), 0u);
    EXPECT_EQ(entry->gid(), 0u);
}
