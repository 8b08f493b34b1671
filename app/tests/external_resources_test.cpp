// The external-resources file: read only when it is safe to, and only its
// display, search and monitor keys are taken; the settings velmorad gets
// lose their window and private keys.
#include "app/external_resources.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/plist.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::ScratchDir;

// Writes dict as an XML property list and returns its path. The mode is set again with chmod
// because the umask may take bits away when the file is created: with a umask of 022, 0664 would
// become 0644 and the group-writable case would test an ordinary file.
std::string writeList(const ScratchDir& dir, const std::string& name, const ns::Dict& dict, mode_t mode = 0644)
{
    const std::string path = dir.file(name);
    EXPECT_TRUE(ns::writePropertyListToFile(ns::Value(dict), path, ns::PropertyListFormat::XML, nullptr, mode));
    ::chmod(path.c_str(), mode);
    return path;
}

// Holds only keys that pass both the pruning and the list of allowed keys, since tests of each
// expect it back unchanged. A key added here has to pass both as well.
const ns::Dict kGood{{"SuppressNonUserDrives", false}, {"monitorFrag", false}, {"QNLargeFileThreshold", 50}};

TEST(ExternalResources, AFileOfTheUsersOwnIsReadAndPruned)
{
    ScratchDir dir("resources");
    ns::Dict withPruned = kGood;
    withPruned.set("RecentFiles", ns::Array{"/a"});
    withPruned.set("KTCrashReporter_Reports", ns::Array{});
    const std::string path = writeList(dir, "good.plist", withPruned);
    const auto read = velmora::VLReadExternalResources(path, ::getuid());
    ASSERT_TRUE(read);
    // Comparing whole dictionaries catches a pruned key that was left in as well as a good key or
    // value that was lost.
    EXPECT_EQ(ns::Value(*read), ns::Value(kGood));
}

TEST(ExternalResources, UnsafeFilesChangeNothing)
{
    ScratchDir dir("resources");
    const std::string good = writeList(dir, "good.plist", kGood);
    struct Case {
        const char* name;
        std::string path;
    };
    std::vector<Case> cases;
    const std::string link = dir.file("link.plist");
    // The target is a file that would be accepted, so the link itself is the only reason for the
    // refusal.
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    cases.push_back({"a link to a good file", link});
    cases.push_back({"group-writable", writeList(dir, "group.plist", kGood, 0664)});
    // 0646 gives the write bit to others but not to the group, so this case and the 0664 one above
    // each test a single bit.
    cases.push_back({"writable by all", writeList(dir, "all.plist", kGood, 0646)});
    // Over 1 MiB: a large string value.
    cases.push_back({"2 MiB", writeList(dir, "big.plist", ns::Dict{{"SuppressiPods", std::string(2u << 20, 'x')}})});
    // This one parses as a property list, but its root is an array, so it is the type of the root
    // that gets it refused.
    cases.push_back({"no dictionary", dir.write("array.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>")});
    cases.push_back({"not a property list", dir.write("junk.plist", "junk")});
    const std::string folder = dir.file("folder.plist");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    cases.push_back({"a folder", folder});
    const std::string fifo = dir.file("fifo.plist");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // reader that simply opened the path would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    cases.push_back({"a FIFO (never waited on)", fifo});
    cases.push_back({"missing", dir.file("missing.plist")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(velmora::VLReadExternalResources(c.path, ::getuid()));
    }
}

TEST(ExternalResources, SomeoneElsesFileIsRefusedRootsIsRead)
{
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ScratchDir dir("resources");
    const std::string other = writeList(dir, "other.plist", kGood);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    // The process is root in this test and could open any of these files; what decides is the
    // file's owner against the uid passed in. Owner 65534 is refused for uid 1000 and accepted for
    // 65534.
    EXPECT_FALSE(velmora::VLReadExternalResources(other, 1000)) << "uid 1000 reads uid 65534's";
    EXPECT_TRUE(velmora::VLReadExternalResources(other, 65534)) << "uid 65534 reads its own";
    // No chown is needed: the process runs as root, so the new file already belongs to uid 0.
    const std::string roots = writeList(dir, "root.plist", kGood);
    EXPECT_TRUE(velmora::VLReadExternalResources(roots, 1000)) << "root's file is read for anyone";
}

TEST(ExternalResources, OnlyDisplaySearchAndMonitorKeysAreTaken)
{
    ns::Dict crafted = kGood;
    for (const char* forbidden : {"DoNotConfirmOperations", "AllowSystemFiles", "EmailTo", "KTServiceHost", "AAEnabled",
                                  "VLAutomaticallyCheckForUpdates", "BetaUpdateChannel", "SUFeedURL", "NSWindow Frame"})
        crafted.set(forbidden, true);
    // Each forbidden key was added to the good ones, so the result equals kGood only if all of
    // them are dropped and nothing else is.
    const ns::Dict allowed = velmora::VLAllowedExternalResources(crafted);
    EXPECT_EQ(ns::Value(allowed), ns::Value(kGood));
}

TEST(StripResources, WindowAndPrivateKeysNeverReachTheDaemon)
{
    const ns::Dict settings{{"NSWindow Frame Main", "0 0 10 10"},
                            {"NSNavLastRootDirectory", "/"},
                            {"cfgData", ns::Data(std::string_view("x"))},
                            {"RecentFiles", ns::Array{}},
                            {"RecentFolders", ns::Array{}},
                            {"KTCrashReporter_Reports", ns::Array{}},
                            {"BadBlockThreshold", 10},
                            {"ANSWER", 1},
                            {"log_level", 0}};
    const ns::Dict stripped = velmora::VLStripResources(settings);
    // The NS prefix counts only at the start of a key, so ANSWER, with NS at its second letter, is
    // kept. The keys come back sorted with capitals first, not in the order they were written
    // above.
    EXPECT_EQ(stripped.keys(), (std::vector<std::string>{"ANSWER", "BadBlockThreshold", "log_level"}))
        << "a key that holds NS further on stays";
    // Pruning is the milder of the two: it drops the recent files but keeps cfgData and the window
    // frame, which stripping removes.
    const ns::Dict pruned = velmora::VLPruneResources(settings);
    EXPECT_TRUE(pruned.contains("cfgData"));
    EXPECT_TRUE(pruned.contains("NSWindow Frame Main"));
    EXPECT_FALSE(pruned.contains("RecentFiles"));
}

}  // namespace
