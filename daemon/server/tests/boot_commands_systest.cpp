// The restart requests of velmorad (setNextBoot:, clearNextBoot:,
// writeRecoveryContext:, takeRecoveryContext:) asked of the test daemon
// over its socket: the drive is a loop device laid out as an Ignivane
// drive, the boot tools are scripts that record what they were asked
// (nothing here changes the machine's next start), the context file is
// read back, and written for the daemon to take, with python's plistlib;
// the running system's root is a folder of the test (--system-root).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "boot/recovery_context_file.h"
#include "daemon/server/tests/support/boot_drive.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "platform/foundation/plist.h"
#include "testing/command.h"
#include "testing/run_as_user.h"

namespace {

using namespace velmorad_test;
namespace fs = std::filesystem;

class BootCommands : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        std::string why;
        drive_ = BootDrive::make(dir_, why);
        if (!drive_) GTEST_SKIP() << why;
        boot_ = std::make_unique<BootRoot>(dir_);
        extraDaemonArgs_ = {"--boot-root", boot_->folder()};
        startDaemon();
        proxy_ = connectProxy();
        ASSERT_TRUE(proxy_);
    }
    void TearDown() override
    {
        proxy_.reset();
        VelmoradTest::TearDown();
        drive_.reset();
    }
    // {status, text} of a request.
    std::pair<std::int64_t, std::string> ask(const char* selector, const ns::Dict& request)
    {
        const ns::Dict reply = proxy_->callDictionary(selector, request);
        return {reply.int64("status").value_or(-1),
                reply.string("text").value_or(reply.string("info").value_or(""))};
    }
    std::string contextFile() const
    {
        return drive_->mountPoint() + "/" + VLRecoveryContextFolder + "/" + VLRecoveryContextFileName;
    }

    std::unique_ptr<BootDrive> drive_;
    std::unique_ptr<BootRoot> boot_;
    std::shared_ptr<VLHelperProxy> proxy_;
};

// The next start is chosen from the facts velmorad reads of the drive: the
// GRUB entry of its root file system, or the firmware entry of its EFI
// system partition (made outside the boot order when missing).
TEST_F(BootCommands, NextStartIsTheDrivesGrubOrFirmwareEntry)
{
    if (IsSkipped()) return;
    for (const auto& c : nextBootCases(drive_->loop().name())) {
        SCOPED_TRACE(c.name);
        boot_->bootByEFI(c.efi);
        boot_->flag("created", c.entryExists);
        boot_->takeToolLines();
        const auto [status, text] = ask("setNextBoot:", ns::Dict{{"dev", drive_->rootName()}});
        EXPECT_EQ(status, 0) << text;
        EXPECT_EQ(boot_->takeToolLines(), c.tools);
    }
    // Back to the usual start: a one-time firmware choice is taken back.
    boot_->flag("nextset", true);
    EXPECT_EQ(ask("clearNextBoot:", {}).first, 0);
    EXPECT_EQ(boot_->takeToolLines(), (std::vector<std::string>{"efibootmgr ", "efibootmgr [--delete-bootnext]"}));
    // A failing tool is a failure.
    boot_->flag("fail", true);
    EXPECT_NE(ask("setNextBoot:", ns::Dict{{"dev", drive_->rootName()}}).first, 0);
}

// Only names of the kernel's disk table are taken, never a path, and only
// a volume of a drive; nothing is run for anything else.
TEST_F(BootCommands, NamesOutsideTheDiskTableAreRefused)
{
    if (IsSkipped()) return;
    const std::string file = contextFile();
    for (const ns::Value& dev : {ns::Value("no-such-disk"), ns::Value("/dev/" + drive_->rootName()),
                                 ns::Value("../" + drive_->rootName()), ns::Value(""), ns::Value(7)}) {
        SCOPED_TRACE(dev.description());
        EXPECT_EQ(ask("setNextBoot:", ns::Dict{{"dev", dev}}).first, ENOENT);
        EXPECT_EQ(ask("writeRecoveryContext:", ns::Dict{{"dev", dev}, {"selection", ns::Dict{{"ID", "T"}}}}).first,
                  ENOENT);
    }
    // The whole disk is no volume to start.
    EXPECT_EQ(ask("setNextBoot:", ns::Dict{{"dev", drive_->loop().name()}}).first, EINVAL);
    EXPECT_TRUE(boot_->takeToolLines().empty());
    EXPECT_FALSE(fs::exists(file));
}

// A user who is no administrator is refused every restart request.
TEST_F(BootCommands, APeerThatIsNoAdministratorIsRefused)
{
    if (IsSkipped()) return;
    const struct {
        const char* selector;
        ns::Dict request;
    } cases[] = {
        {"setNextBoot:", {{"dev", drive_->rootName()}}},
        {"clearNextBoot:", {}},
        {"writeRecoveryContext:", {{"dev", drive_->rootName()}, {"selection", ns::Dict{{"ID", "T"}}}}},
    };
    const std::string client = userClient();
    if (client.empty()) GTEST_SKIP() << forUser_.why();
    boot_->bootByEFI(true);
    boot_->flag("nextset", true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        const std::string file = dir_.file("request.plist");
        ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(c.request), file, ns::PropertyListFormat::XML));
        ::chmod(file.c_str(), 0644);
        auto nobody = velmora_test::runAsUser(65534, 65534, velmora_test::Drop::allIds,
                                              {client, socket_, "request", c.selector, file});
        const std::string selector = c.selector;
        EXPECT_NE(nobody.out.find(selector.substr(0, selector.size() - 1) + " error " +
                                  vld::notAuthorisedText(c.selector)),
                  std::string::npos)
            << nobody.out << nobody.err;
    }
    EXPECT_TRUE(boot_->takeToolLines().empty());
    EXPECT_FALSE(fs::exists(contextFile()));
}

// The context lands in the volume's root-owned folder, readable as a
// property list by another reader; only a tool selection is written.
TEST_F(BootCommands, ContextIsWrittenIntoTheVolumesRootFolder)
{
    if (IsSkipped()) return;
    const ns::Dict selection{{"ID", "2585AAC1-B380-4C44-ADE8-A5DC6B931D62"}, {"autoRun", false}, {"deviceID", "P-7"}};
    const auto [status, text] =
        ask("writeRecoveryContext:", ns::Dict{{"dev", drive_->rootName()}, {"selection", selection}});
    ASSERT_EQ(status, 0) << text;
    struct stat st {};
    ASSERT_EQ(::lstat(contextFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::lstat((drive_->mountPoint() + "/" + VLRecoveryContextFolder).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 022, 0u);
    const std::string read = velmora_test::command_output(
        "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "print(sorted(d.items()))' '" + contextFile() + "'");
    EXPECT_EQ(read, "[('ID', '2585AAC1-B380-4C44-ADE8-A5DC6B931D62'), ('autoRun', False), ('deviceID', 'P-7')]\n");

    for (const ns::Value& bad : {ns::Value(ns::Dict{{"ID", "T"}, {"other", "x"}}), ns::Value(ns::Dict{{"autoRun", true}}),
                                 ns::Value(ns::Dict{{"ID", 5}}), ns::Value("text")}) {
        SCOPED_TRACE(bad.description());
        EXPECT_EQ(ask("writeRecoveryContext:", ns::Dict{{"dev", drive_->rootName()}, {"selection", bad}}).first,
                  EINVAL);
    }
}

// A link planted on the way to the context, or in its place, is never
// followed: nothing is written where it leads.
TEST_F(BootCommands, ALinkWhereTheContextGoesIsNotFollowed)
{
    if (IsSkipped()) return;
    const std::string elsewhere = dir_.file("elsewhere");
    const ns::Dict request{{"dev", drive_->rootName()}, {"selection", ns::Dict{{"ID", "T"}}}};
    const std::string root = drive_->mountPoint();
    const struct {
        const char* link;    // below the volume's root
        const char* folders; // made first, below the volume's root
        bool written;        // the context is written (in the link's place)
    } cases[] = {
        {"var", "", false},
        {"var/lib", "var", false},
        {"var/lib/velmora", "var/lib", false},
        {"var/lib/velmora/RecoveryContext.plist", "var/lib/velmora", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        fs::remove_all(root + "/var");
        fs::remove_all(elsewhere);
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
        if (*c.folders) fs::create_directories(root + "/" + c.folders);
        const std::string target = fs::path(c.link).filename() == VLRecoveryContextFileName
                                       ? elsewhere + "/planted.plist"
                                       : elsewhere;
        ASSERT_EQ(::symlink(target.c_str(), (root + "/" + c.link).c_str()), 0);
        const auto status = ask("writeRecoveryContext:", request).first;
        EXPECT_EQ(status, c.written ? 0 : EPERM);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        struct stat st {};
        EXPECT_EQ(::lstat(contextFile().c_str(), &st) == 0 && S_ISREG(st.st_mode), c.written);
    }
}

// --- taking the running system's context ---------------------------------------------

class TakeContext : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        root_ = makeSystemRoot();
        startDaemon();
        // The shared helper proxy, as the application asks it.
        ASSERT_TRUE(connectProxy());
    }
    // Writes the context file below root as another program would: root's
    // folders (0755) and a file of root's (0644) holding plist as XML, or
    // raw bytes when raw is given.
    std::string plant(const std::string& root, const std::string& plistPython,
                      const std::optional<std::string>& raw = std::nullopt)
    {
        const std::string folder = root + "/" + VLRecoveryContextFolder;
        fs::create_directories(folder);
        for (fs::path p = folder; p.string().size() > root.size(); p = p.parent_path())
            fs::permissions(p, fs::perms(0755));
        const std::string file = folder + "/" + VLRecoveryContextFileName;
        if (raw) {
            velmora_test::writeFile(file, *raw, 0644);
        } else {
            const auto r = velmora_test::run_command(dir_, "python3 -c 'import plistlib,sys; plistlib.dump(" +
                                                                  plistPython +
                                                                  ", open(sys.argv[1], \"wb\"))' '" + file + "'");
            EXPECT_EQ(r.status, 0) << r.err;
            ::chmod(file.c_str(), 0644);
        }
        return file;
    }
    // {status, the selection taken or null}.
    std::pair<std::int64_t, ns::Value> take()
    {
        const ns::Dict reply = VLHelperProxy::shared()->callDictionary("takeRecoveryContext:", ns::Dict{});
        return {reply.int64("status").value_or(-1), reply.get("selection")};
    }

    std::string root_;
};

// A tool selection is read and deleted in one step: a second take finds
// none. A file that holds no tool selection is consumed without one.
TEST_F(TakeContext, AContextIsTakenOnce)
{
    if (IsSkipped()) return;
    const std::string file =
        plant(root_, "{\"ID\": \"2585AAC1-B380-4C44-ADE8-A5DC6B931D62\", \"autoRun\": False, \"deviceID\": \"P-7\", "
                     "\"LastBootMediaID\": \"P-9\"}");
    const auto [status, selection] = take();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(selection, ns::Value(ns::Dict{{"ID", "2585AAC1-B380-4C44-ADE8-A5DC6B931D62"},
                                            {"autoRun", false},
                                            {"deviceID", "P-7"},
                                            {"LastBootMediaID", "P-9"}}));
    EXPECT_FALSE(fs::exists(file));
    const auto again = take();
    EXPECT_EQ(again.first, ENOENT);
    EXPECT_TRUE(again.second.isNull());

    const struct {
        const char* name;
        const char* plist;
        std::optional<std::string> raw;
    } bad[] = {
        {"no property list", "", std::string("not a property list")},
        {"no dictionary", "[\"ID\"]", std::nullopt},
        {"no ID", "{\"autoRun\": False}", std::nullopt},
        {"a key of no selection", "{\"ID\": \"T\", \"other\": \"x\"}", std::nullopt},
        {"a value of the wrong type", "{\"ID\": \"T\", \"autoRun\": \"yes\"}", std::nullopt},
        {"larger than a context", "{\"ID\": \"T\", \"path\": \"x\" * 70000}", std::nullopt},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        const std::string planted = plant(root_, c.plist, c.raw);
        const auto [badStatus, badSelection] = take();
        EXPECT_EQ(badStatus, ENOENT);
        EXPECT_TRUE(badSelection.isNull()) << badSelection.description();
        EXPECT_FALSE(fs::exists(planted));
    }
}

// A link at any folder of the way to the context, or in the file's place,
// is not followed: nothing is read where it leads, nothing deleted.
TEST_F(TakeContext, ALinkOnTheWayIsRefusedAndNothingDeleted)
{
    if (IsSkipped()) return;
    const std::string elsewhere = dir_.file("elsewhere");
    for (const char* link : {"var", "var/lib", "var/lib/velmora", "var/lib/velmora/RecoveryContext.plist"}) {
        SCOPED_TRACE(link);
        fs::remove_all(root_ + "/var");
        fs::remove_all(elsewhere);
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
        // The real context lies elsewhere; the system root holds the
        // folders above the link and the link to it.
        const std::string target = plant(elsewhere, "{\"ID\": \"T\"}");
        plant(root_, "{\"ID\": \"T\"}");
        fs::remove_all(root_ + "/" + link);
        fs::create_symlink(elsewhere + "/" + link, root_ + "/" + link);
        const auto [status, selection] = take();
        EXPECT_EQ(status, ENOENT);
        EXPECT_TRUE(selection.isNull()) << selection.description();
        EXPECT_TRUE(fs::exists(target));
        EXPECT_TRUE(fs::is_symlink(root_ + "/" + link));
    }
}

// Only a regular file of root's in folders only root may change is taken:
// anything a user could have planted or swapped stays where it is, unread.
TEST_F(TakeContext, WhatAUserCouldHavePlantedIsNeitherReadNorDeleted)
{
    if (IsSkipped()) return;
    const std::string folder = root_ + "/" + VLRecoveryContextFolder;
    const std::string file = folder + "/" + VLRecoveryContextFileName;
    const struct {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"a file of a user's", [&] { ASSERT_EQ(::chown(file.c_str(), 1000, 1000), 0); }},
        {"a folder in the file's place",
         [&] {
             fs::remove(file);
             ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
         }},
        {"a folder of a user's", [&] { ASSERT_EQ(::chown(folder.c_str(), 1000, 1000), 0); }},
        {"a folder others may write", [&] { ASSERT_EQ(::chmod((root_ + "/var").c_str(), 0777), 0); }},
        {"a pipe in the file's place",
         [&] {
             fs::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ + "/var");
        plant(root_, "{\"ID\": \"T\"}");
        c.spoil();
        const auto [status, selection] = take();
        EXPECT_EQ(status, ENOENT);
        EXPECT_TRUE(selection.isNull()) << selection.description();
        struct stat st {};
        EXPECT_EQ(::lstat(file.c_str(), &st), 0) << "left where it is";
    }
}

// A user who is no administrator is refused, and the context stays.
TEST_F(TakeContext, APeerThatIsNoAdministratorIsRefused)
{
    if (IsSkipped()) return;
    const std::string client = userClient();
    if (client.empty()) GTEST_SKIP() << forUser_.why();
    const std::string file = plant(root_, "{\"ID\": \"T\"}");
    const std::string request = dir_.file("request.plist");
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dict{}), request, ns::PropertyListFormat::XML));
    ::chmod(request.c_str(), 0644);
    auto nobody = velmora_test::runAsUser(65534, 65534, velmora_test::Drop::allIds,
                                          {client, socket_, "request", "takeRecoveryContext:", request});
    EXPECT_NE(nobody.out.find("takeRecoveryContext error " + vld::notAuthorisedText("takeRecoveryContext:")),
              std::string::npos)
        << nobody.out << nobody.err;
    EXPECT_TRUE(fs::exists(file));
}

} // namespace
