// The restart requests of velmorad (setNextBoot:, clearNextBoot:,
// writeRecoveryContext:) asked of the test daemon over its socket: the
// drive is a loop device laid out as an Ignivane drive, the boot tools are
// scripts that record what they were asked (nothing here changes the
// machine's next start), and the context file is read back with python's
// plistlib.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "app/ignivane/boot/recovery_context_file.h"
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
    boot_->bootByEFI(true);
    boot_->flag("nextset", true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        const std::string file = dir_.file("request.plist");
        ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(c.request), file, ns::PropertyListFormat::XML));
        ::chmod(file.c_str(), 0644);
        auto nobody = velmora_test::runAsUser(65534, 65534, velmora_test::Drop::allIds,
                                              {VELMORAD_PROBE_CLIENT, socket_, "request", c.selector, file});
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

} // namespace
