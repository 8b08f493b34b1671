/*
 * Checks three decisions in turn: which file URLs name a local path, whether a connecting process
 * may be served, and whether a bundle path is the installed one that root alone can change. The
 * peer cases start from credentials that describe the running test process and alter one thing at
 * a time, so each refusal has a single cause. The bundle cases build a small tree in a scratch
 * folder and vary its modes and links. A tree made by an ordinary user is not root's, so the
 * accepting bundle cases run only with an effective uid of 0.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "appframework/install_plan.h"
#include "appframework/peer_policy.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::writeFile;

// canonical() follows the /proc link to an absolute path without links. The result serves both as
// the peer's program and as an entry in the allowed list, so the two strings match exactly.
std::string selfExecutable()
{
    return std::filesystem::canonical("/proc/self/exe").string();
}

// Other users (a dropped-privilege client) reach in.
class Scratch : public velmora_test::ScratchDir {
public:
    // Group and others get no write permission, because the bundle checks below expect a refusal
    // when a folder above the bundle can be written by others.
    Scratch() : velmora_test::ScratchDir("peer-policy-test", {.mode = 0755}) {}
};

TEST(FileURL, PathsOfFileURLs)
{
    struct Case {
        const char* url;
        std::optional<std::string> path;
    };
    // Trailing slashes go but inner double ones stay, and the root keeps its single slash. The
    // scheme must be lower case, the host empty or localhost. A query, a fragment, a broken escape
    // or an encoded NUL refuses the whole URL instead of being cut off. The literal for ü is split
    // because the hex escape would otherwise swallow the following "be" as further digits.
    const std::vector<Case> cases = {
        {"file:///opt/kestrune/Velmora.app/", "/opt/kestrune/Velmora.app"},
        {"file:///opt/kestrune/Velmora.app", "/opt/kestrune/Velmora.app"},
        {"file://localhost/opt/Velmora.app/", "/opt/Velmora.app"},
        {"file:///tmp/with%20space/Velmora%2Eapp", "/tmp/with space/Velmora.app"},
        {"file:///tmp/%C3%BCber", "/tmp/\xC3\xBC" "ber"},
        {"file:///", "/"},
        {"file:///a//b///", "/a//b"},
        {"file://otherhost/opt/Velmora.app", std::nullopt},
        {"file:opt/Velmora.app", std::nullopt},
        {"file://", std::nullopt},
        {"/opt/kestrune/Velmora.app", std::nullopt},
        {"https://example.com/Velmora.app", std::nullopt},
        {"FILE:///opt", std::nullopt},
        {"file:///tmp/nul%00byte", std::nullopt},
        {"file:///tmp/bad%zzescape", std::nullopt},
        {"file:///tmp/short%2", std::nullopt},
        {"file:///tmp/x?query=1", std::nullopt},
        {"file:///tmp/x#fragment", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KTPathFromFileURLString(c.url), c.path) << c.url;
    }
    // What the application sends comes back as the path it named.
    for (const std::string path : {"/opt/kestrune/Velmora.app", "/tmp/a b/ü/%41"}) {
        // The last path holds a literal %41. Its percent sign has to be escaped on the way out, or
        // decoding would turn the three characters into "A".
        EXPECT_EQ(KTPathFromFileURLString(KTFileURLString(path, true)), path) << path;
    }
}

ipc::PeerCredentials self()
{
    ipc::PeerCredentials peer;
    peer.pid = ::getpid();
    peer.uid = ::getuid();
    peer.gid = ::getgid();
    peer.executablePath = selfExecutable();
    // The start time tells two processes apart that had the same pid one after the other. It falls
    // back to 0 when it can't be read.
    peer.startTime = ipc::processStartTime(peer.pid).value_or(0);
    return peer;
}

TEST(PeerPolicy, DecisionsForPeers)
{
    KTHelperPeerPolicy policy;
    // The test's own program stands second, so a match has to come from looking past the first
    // entry.
    policy.allowedExecutables = {"/usr/bin/true", selfExecutable()};
    bool administrator = true;
    // The flag is captured by reference, so flipping it changes the answer without building a new
    // policy.
    policy.isAdministrator = [&](const ipc::PeerCredentials&) { return administrator; };

    EXPECT_EQ(KTCheckPeer(policy, self()), KTPeerDecision::allowed);
    administrator = false;
    EXPECT_EQ(KTCheckPeer(policy, self()), KTPeerDecision::notAdministrator);
    administrator = true;

    auto other = self();
    other.executablePath = "/usr/bin/false";
    EXPECT_EQ(KTCheckPeer(policy, other), KTPeerDecision::programNotAllowed);
    // Linux adds this suffix to the /proc exe link once the running file has been unlinked, so the
    // string no longer equals the allowed entry.
    other.executablePath = selfExecutable() + " (deleted)"; // replaced since it started
    EXPECT_EQ(KTCheckPeer(policy, other), KTPeerDecision::programNotAllowed);

    auto reused = self();
    reused.startTime += 1; // another process under the same pid
    EXPECT_EQ(KTCheckPeer(policy, reused), KTPeerDecision::unknownPeer);
    // A peer whose program can't be determined is unknown, which is a different answer from a
    // known program that isn't on the list.
    auto unreadable = self();
    unreadable.executablePath.clear();
    EXPECT_EQ(KTCheckPeer(policy, unreadable), KTPeerDecision::unknownPeer);
    EXPECT_EQ(KTCheckPeer(policy, std::nullopt), KTPeerDecision::unknownPeer);

    // An empty list admits nobody, not even an administrator.
    KTHelperPeerPolicy nobodyAllowed;
    nobodyAllowed.isAdministrator = [](const ipc::PeerCredentials&) { return true; };
    EXPECT_EQ(KTCheckPeer(nobodyAllowed, self()), KTPeerDecision::programNotAllowed);
}

TEST(InstalledBundle, OnlyTheInstalledPlaceOwnedByRoot)
{
    Scratch scratch;
    const std::string bundle = scratch / "opt/Velmora.app";
    writeFile(bundle + "/Contents/Info.plist", "<plist/>");
    std::filesystem::create_symlink(bundle, scratch / "link.app");
    std::string reason;
    // Another place, or nothing there.
    EXPECT_FALSE(KTIsInstalledBundle(scratch / "opt", bundle, &reason));
    EXPECT_FALSE(KTIsInstalledBundle(bundle, scratch / "missing.app", &reason));
    if (::geteuid() != 0) {
        // Not root's: refused even at the right place.
        EXPECT_FALSE(KTIsInstalledBundle(bundle, bundle, &reason));
        EXPECT_NE(reason.find("not root's alone"), std::string::npos) << reason;
        return;
    }
    EXPECT_TRUE(KTIsInstalledBundle(bundle, bundle, &reason)) << reason;
    // A link to the installed place names the same bundle.
    EXPECT_TRUE(KTIsInstalledBundle(scratch / "link.app", bundle, &reason)) << reason;

    struct Change {
        const char* what;
        std::string path;
        mode_t mode;
    };
    for (const auto& change : {Change{"a file writable by the group", bundle + "/Contents/Info.plist", 0664},
                               Change{"a folder writable by others", bundle + "/Contents", 0757},
                               Change{"the bundle writable by the group", bundle, 0775},
                               Change{"a folder above writable by others", scratch / "opt", 0777}}) {
        // The mode is kept so that each change is undone before the next; otherwise a later
        // refusal could come from an earlier change. The mask 07777 drops the file type bits that
        // st_mode also carries.
        struct stat st {};
        ASSERT_EQ(::stat(change.path.c_str(), &st), 0);
        ::chmod(change.path.c_str(), change.mode);
        EXPECT_FALSE(KTIsInstalledBundle(bundle, bundle, &reason)) << change.what;
        ::chmod(change.path.c_str(), st.st_mode & 07777);
    }
    // A sticky folder above (as /tmp is) is not a way in.
    ::chmod((scratch / "opt").c_str(), 01777);
    // In a sticky folder only root, the folder's owner or an entry's owner may rename or remove
    // that entry, so others can't swap the bundle. The same folder with 0777 and no sticky bit was
    // refused above.
    EXPECT_TRUE(KTIsInstalledBundle(bundle, bundle, &reason)) << reason;
    ::chmod((scratch / "opt").c_str(), 0755);
    // A link inside is fine as a link; its own mode means nothing.
    std::filesystem::create_symlink("/etc/passwd", bundle + "/Contents/link");
    // lstat reports mode 0777 for links on Linux, so reading those bits as a file's would refuse
    // this bundle.
    EXPECT_TRUE(KTIsInstalledBundle(bundle, bundle, &reason)) << reason;
}

// What the helper acts on is the checked place, not the caller's path: a
// link in a folder the caller owns can be pointed elsewhere after the check.
TEST(InstalledBundle, GivesBackTheInstalledPlaceNotTheCallersLink)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the installed bundle must be root's";
    }
    Scratch scratch;
    const std::string bundle = scratch / "opt/Velmora.app";
    writeFile(bundle + "/Contents/Info.plist", "<plist/>");
    const std::string users = scratch / "users";
    std::filesystem::create_directories(users);
    // chmod sets the mode exactly, whereas the folder's creation was subject to the umask.
    ASSERT_EQ(::chmod(users.c_str(), 0777), 0);
    std::filesystem::create_symlink(bundle, users + "/link.app");
    // Here the link is in the middle of the asked path, not at its end, so every component has to
    // be resolved.
    std::filesystem::create_symlink(scratch / "opt", users + "/opt");
    const std::string real = std::filesystem::canonical(bundle);

    for (const std::string& asked : {users + "/link.app", users + "/opt/Velmora.app", bundle}) {
        std::string reason;
        // The marker shows whether the output was written: an accepted path replaces it, and the
        // refusal at the end must leave it as it was.
        std::string resolved = "unchanged";
        EXPECT_TRUE(KTIsInstalledBundle(asked, bundle, &reason, &resolved)) << asked << ": " << reason;
        EXPECT_EQ(resolved, real) << asked;
    }
    std::string reason;
    std::string resolved = "unchanged";
    EXPECT_FALSE(KTIsInstalledBundle(users, bundle, &reason, &resolved));
    EXPECT_EQ(resolved, "unchanged");
}

} // namespace
