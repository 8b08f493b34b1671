// The recovery context on a volume: written by the normal system, taken
// (read and deleted) once by the Ignivane system, and only from a folder
// that root alone may change. Root-owned folders need root: the tests skip
// without it. At start-up the application, which runs as the user, has a
// test velmorad take it over its socket.
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/ignivane/recovery_context.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media_notifications.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "platform/foundation/run_loop.h"

namespace {

namespace fs = std::filesystem;
using velmora_test::ScratchDir;

constexpr char kTool[] = "2585AAC1-B380-4C44-ADE8-A5DC6B931D62";

std::string contextFile(const std::string& root)
{
    return root + "/" + VLRecoveryContextFolder + "/" + VLRecoveryContextFileName;
}

// A volume that the disk model takes for an Ignivane system: the suite's
// marker and a Linux system release file at its root.
void makeIgnivaneRoot(const std::string& root)
{
    velmora_test::writeFile(root + "/.com.kestrunelabs.recoverydisk", "");
    velmora_test::writeFile(root + "/etc/os-release", "ID=debian\n");
}

class RecoveryContext : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "root-owned folders need root";
    }
    ScratchDir volume_{"ignivane-volume"};
};

TEST_F(RecoveryContext, WrittenAsAnXMLPropertyListInARootOnlyFolder)
{
    const ns::Dict selection{{"ID", kTool}, {"autoRun", false}, {"dev", "sdb2"}, {"deviceID", "P-1234"}};
    std::string why;
    ASSERT_TRUE(VLWriteRecoveryContext(volume_.path(), selection, &why)) << why;

    const std::string file = contextFile(volume_.path());
    // Read back by an independent reader of property lists.
    const std::string xml = velmora_test::command_output("plistutil -f xml -i '" + file + "' -o -");
    EXPECT_NE(xml.find("<key>deviceID</key>\n\t<string>P-1234</string>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<key>autoRun</key>\n\t<false/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<key>ID</key>\n\t<string>" + std::string(kTool) + "</string>"), std::string::npos) << xml;

    struct stat st {};
    ASSERT_EQ(::stat((volume_.path() + "/" + VLRecoveryContextFolder).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0022, 0u) << "nobody but root may write the folder";
    // Only the file itself is left: no temporary file of the atomic write.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(volume_.path() + "/" + VLRecoveryContextFolder))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{VLRecoveryContextFileName});

    // Taken once: read, then gone.
    const auto taken = VLTakeRecoveryContext(volume_.path());
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, selection);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(VLTakeRecoveryContext(volume_.path()));
}

TEST_F(RecoveryContext, UnreadableContextIsStillDeleted)
{
    ASSERT_TRUE(VLWriteRecoveryContext(volume_.path(), {{"ID", kTool}}));
    velmora_test::writeFile(contextFile(volume_.path()), "not a property list");
    EXPECT_FALSE(VLTakeRecoveryContext(volume_.path()));
    EXPECT_FALSE(fs::exists(contextFile(volume_.path())));
}

// Someone other than root could have planted or swapped the selection: it
// is neither written through, read nor deleted.
TEST_F(RecoveryContext, FolderOrFileThatOthersCanChangeIsRefused)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> spoil;
    } cases[] = {
        {"folder writable by others",
         [](const std::string& root) { fs::permissions(root + "/var/lib/velmora", fs::perms(0777)); }},
        {"folder owned by a user",
         [](const std::string& root) { ASSERT_EQ(::chown((root + "/var/lib/velmora").c_str(), 1000, 1000), 0); }},
        {"a link on the way",
         [](const std::string& root) {
             fs::rename(root + "/var/lib", root + "/var/elsewhere");
             fs::create_symlink("elsewhere", root + "/var/lib");
         }},
        {"file owned by a user",
         [](const std::string& root) {
             ASSERT_EQ(::chown((root + "/var/lib/velmora/RecoveryContext.plist").c_str(), 1000, 1000), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir root("ignivane-volume");
        ASSERT_TRUE(VLWriteRecoveryContext(root.path(), {{"ID", kTool}}));
        const std::string file = fs::canonical(contextFile(root.path()));
        const std::string before = velmora_test::readFile(file);
        c.spoil(root.path());
        EXPECT_FALSE(VLTakeRecoveryContext(root.path()));
        EXPECT_TRUE(fs::exists(file)) << "a context that fails the rules is left alone";
        std::string why;
        if (std::string(c.name) != "file owned by a user") {
            EXPECT_FALSE(VLWriteRecoveryContext(root.path(), {{"ID", "other"}}, &why));
            EXPECT_EQ(velmora_test::readFile(file), before) << "nothing written through";
        }
    }
}

// A volume root reached through a link anywhere on its path is refused,
// not only one that is itself a link.
TEST_F(RecoveryContext, ALinkOnTheWayToTheVolumeIsNotFollowed)
{
    ScratchDir outer("ignivane-outer");
    fs::create_directories(outer.file("real/vol"));
    fs::create_symlink("real", outer.file("alias"));
    const std::string throughLink = outer.file("alias/vol");
    std::string why;
    EXPECT_FALSE(VLWriteRecoveryContext(throughLink, {{"ID", kTool}}, &why));
    EXPECT_FALSE(fs::exists(outer.file("real/vol/var")));
    ASSERT_TRUE(VLWriteRecoveryContext(outer.file("real/vol"), {{"ID", kTool}}, &why)) << why;
    EXPECT_FALSE(VLTakeRecoveryContext(throughLink));
    EXPECT_TRUE(fs::exists(contextFile(outer.file("real/vol"))));
}

TEST_F(RecoveryContext, ALinkInTheFilesPlaceIsNotFollowed)
{
    ASSERT_TRUE(VLWriteRecoveryContext(volume_.path(), {{"ID", kTool}}));
    const std::string target = volume_.file("elsewhere.plist");
    fs::rename(contextFile(volume_.path()), target);
    fs::create_symlink(target, contextFile(volume_.path()));
    EXPECT_FALSE(VLTakeRecoveryContext(volume_.path()));
    EXPECT_TRUE(fs::exists(target));
    // Writing replaces the link and leaves its target as it was.
    const std::string before = velmora_test::readFile(target);
    ASSERT_TRUE(VLWriteRecoveryContext(volume_.path(), {{"ID", "new"}}));
    EXPECT_FALSE(fs::is_symlink(contextFile(volume_.path())));
    EXPECT_EQ(velmora_test::readFile(target), before);
}

// --- the start-up read --------------------------------------------------------------------

class ContextAtStartUp : public RecoveryContext {
protected:
    VLRecoveryContextLoader::Environment environment()
    {
        VLRecoveryContextLoader::Environment env;
        env.systemRoot = volume_.path();
        // Taken here as root; the application asks velmorad (below).
        env.takeContext = [root = volume_.path()] { return VLTakeRecoveryContext(root); };
        env.center = &center_;
        env.bsdNameForPersistentID = [this](const std::string& id) -> std::optional<std::string> {
            if (known_ && id == "P-1234") return std::string("sdc2");
            return std::nullopt;
        };
        env.sendToolSelection = [this](const ns::Dict& selection) { sent_.push_back(selection); };
        return env;
    }
    void probe()
    {
        center_.post(kKTMediaNotificationProbed);
        velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(20));
    }
    ns::NotificationCenter center_;
    bool known_ = false;
    std::vector<ns::Dict> sent_;
};

TEST_F(ContextAtStartUp, SelectsTheToolOnceItsMediaIsFoundUnderItsNameHere)
{
    makeIgnivaneRoot(volume_.path());
    ASSERT_TRUE(VLWriteRecoveryContext(volume_.path(), {{"ID", kTool},
                                                        {"autoRun", false},
                                                        {"dev", "sdb2"},
                                                        {"deviceID", "P-1234"},
                                                        {"LastBootMediaID", "P-9"}}));
    auto loader = VLRecoveryContextLoader::start(environment());
    EXPECT_FALSE(fs::exists(contextFile(volume_.path()))) << "read once, at start-up";
    probe();
    EXPECT_TRUE(sent_.empty()) << "the media is not known yet";
    known_ = true;
    probe();
    probe();
    ASSERT_EQ(sent_.size(), 1u);
    const ns::Dict expected{{"ID", kTool}, {"autoRun", false}, {"dev", "sdc2"}, {"deviceID", "P-1234"}};
    EXPECT_EQ(sent_[0], expected);
}

TEST_F(ContextAtStartUp, PathResourceIsConsumedWithoutSelecting)
{
    makeIgnivaneRoot(volume_.path());
    ASSERT_TRUE(VLWriteRecoveryContext(volume_.path(), {{"ID", kTool}, {"autoRun", false}, {"path", "/home/a"}}));
    known_ = true;
    auto loader = VLRecoveryContextLoader::start(environment());
    probe();
    EXPECT_TRUE(sent_.empty());
    EXPECT_FALSE(fs::exists(contextFile(volume_.path())));
}

TEST_F(ContextAtStartUp, NormalSystemNeverReadsOrDeletesIt)
{
    ASSERT_TRUE(VLWriteRecoveryContext(volume_.path(), {{"ID", kTool}, {"deviceID", "P-1234"}}));
    known_ = true;
    auto loader = VLRecoveryContextLoader::start(environment());
    probe();
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(fs::exists(contextFile(volume_.path())));
}

TEST_F(ContextAtStartUp, InstalledLoaderRunsOnceAtWillFinishLaunching)
{
    makeIgnivaneRoot(volume_.path());
    ASSERT_TRUE(VLWriteRecoveryContext(volume_.path(), {{"ID", kTool}, {"deviceID", "P-1234"}}));
    known_ = true;
    VLRecoveryContextLoader::installAtLaunch(environment());
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(contextFile(volume_.path()))) << "nothing before the application starts";
    center_.post("NSApplicationWillFinishLaunchingNotification");
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(contextFile(volume_.path())));
    probe();
    ASSERT_EQ(sent_.size(), 1u);
    // A second notice starts no second read.
    ASSERT_TRUE(VLWriteRecoveryContext(volume_.path(), {{"ID", kTool}, {"deviceID", "P-1234"}}));
    center_.post("NSApplicationWillFinishLaunchingNotification");
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(contextFile(volume_.path())));
}

// --- the start-up read through velmorad ---------------------------------------------------

class ContextThroughDaemon : public velmorad_test::VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        root_ = makeSystemRoot();
        makeIgnivaneRoot(root_);
        startDaemon();
        // The shared helper proxy, which the loader asks.
        ASSERT_TRUE(connectProxy());
    }
    // One launch of the application on the Ignivane system: the loader
    // starts with the file-system rights of a user, as the application has
    // them, and the media is found at the first probe.
    std::vector<ns::Dict> launch()
    {
        std::vector<ns::Dict> sent;
        VLRecoveryContextLoader::Environment env;
        env.systemRoot = root_;
        env.center = &center_;
        env.bsdNameForPersistentID = [](const std::string& id) -> std::optional<std::string> {
            if (id == "P-1234") return std::string("sdc2");
            return std::nullopt;
        };
        env.sendToolSelection = [&sent](const ns::Dict& selection) { sent.push_back(selection); };
        // Linux keeps these per thread; the daemon has the connection's
        // credentials from its socket already.
        const int uid = ::setfsuid(65534);
        const int gid = ::setfsgid(65534);
        auto loader = VLRecoveryContextLoader::start(env);
        ::setfsgid(static_cast<gid_t>(gid));
        ::setfsuid(static_cast<uid_t>(uid));
        center_.post(kKTMediaNotificationProbed);
        velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(20));
        return sent;
    }

    std::string root_;
    ns::NotificationCenter center_;
};

// The tool is selected at the first launch after the restart, and not again
// at the next: the context is gone although the user could not delete it.
TEST_F(ContextThroughDaemon, ToolIsSelectedOnceNotAgainAtTheNextLaunch)
{
    if (IsSkipped()) return;
    ASSERT_TRUE(VLWriteRecoveryContext(root_, {{"ID", kTool}, {"autoRun", false}, {"deviceID", "P-1234"}}));
    const auto first = launch();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], (ns::Dict{{"ID", kTool}, {"autoRun", false}, {"dev", "sdc2"}, {"deviceID", "P-1234"}}));
    EXPECT_FALSE(fs::exists(contextFile(root_)));
    EXPECT_TRUE(launch().empty()) << "selected again at the next launch";
}

} // namespace
