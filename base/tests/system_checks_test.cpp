#include "base/system_checks.h"

#include "base/tests/trace_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fda = KT::full_disk_access;

// --- recovery boot -------------------------------------------------------------

TEST(RecoveryBoot, KernelCommandLines)
{
    struct Case {
        const char* cmdline;
        bool recovery;
    } cases[] = {
        {"BOOT_IMAGE=/vmlinuz-6.1.0-13-amd64 root=UUID=0b7e ro quiet\n", false},
        {"BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro single\n", true},
        {"root=/dev/sda1 ro S", true},
        {"root=/dev/sda1 ro s quiet", true},
        {"root=/dev/sda1 1", true},
        {"root=/dev/sda1 3", false},
        {"root=/dev/sda1 rescue", true},
        {"root=/dev/sda1 emergency", true},
        {"root=/dev/sda1 -b", true},
        {"rd.emergency root=/dev/sda1", true},
        {"root=/dev/sda1 systemd.unit=rescue.target", true},
        {"root=/dev/sda1 systemd.unit=emergency.target", true},
        {"rd.systemd.unit=emergency.target root=/dev/sda1", true},
        {"root=/dev/sda1 systemd.unit=\"rescue.target\"", true},
        {"root=/dev/sda1 systemd.unit=graphical.target", false},
        {"root=/dev/sda1 systemd.unit=multi-user.target", false},
        {"root=LABEL=single ro", false},
        {"singleuser=1 Single SS", false},
        {"root=/dev/sda1 init=/bin/sh", false},
        {"acpi_osi=\"Windows single 2015\" root=/dev/sda1", false},
        {"console=ttyS0 -- --firecracker-init", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KT::is_recovery_boot_cmdline(c.cmdline), c.recovery) << c.cmdline;
}

TEST(RecoveryBoot, ReadsTheCommandLineFile)
{
    auto dir = std::filesystem::temp_directory_path() / ("vl-cmdline-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, const std::string& text) {
        std::ofstream((dir / name).string()) << text;
        return (dir / name).string();
    };
    EXPECT_TRUE(KT::is_recovery_boot(write("rescue", "ro quiet systemd.unit=rescue.target\n")));
    EXPECT_FALSE(KT::is_recovery_boot(write("normal", "ro quiet splash\n")));
    EXPECT_FALSE(KT::is_recovery_boot((dir / "missing").string()));
    std::filesystem::remove_all(dir);
    // This process was not started in rescue mode, or the suite's tests would
    // not be running: the machine's own line agrees with the file-based check.
    EXPECT_EQ(KTIsBootedFromRecoveryMedia(), KT::is_recovery_boot("/proc/cmdline"));
}

// --- UUIDs -----------------------------------------------------------------------------

TEST(UUIDText, FieldsAreReadLeastSignificantByteFirst)
{
    KT::uuid_value bytes = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(KT::uuid_string(bytes), "33221100-5544-7766-8899-AABBCCDDEEFF");
    EXPECT_EQ(KT::uuid_string(KT::uuid_value{}), "00000000-0000-0000-0000-000000000000");
}

TEST(UUIDText, GeneratedUUIDsAreRandomVersionFourByPythonsUuidModule)
{
    std::set<std::string> seen;
    std::string args;
    for (int i = 0; i < 200; ++i) {
        std::string text = KT::uuid_string(KT::uuid_generate());
        seen.insert(text);
        if (i < 20)
            args += " " + text;
    }
    EXPECT_EQ(seen.size(), 200u);
    // Python's uuid module parses the text and reads the version and variant.
    std::string command = "python3 -c \"import sys, uuid; "
                          "print(all(uuid.UUID(a).version == 4 and uuid.UUID(a).variant == uuid.RFC_4122 "
                          "and str(uuid.UUID(a)).upper() == a for a in sys.argv[1:]))\"" + args;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[64] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    EXPECT_EQ(std::string(buffer, n), "True\n");
}

// --- Full Disk Access -----------------------------------------------------------------

class FullDiskAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vl-fda-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        fda::set_platform(fda::linux_platform());
        std::error_code ec;
        std::filesystem::permissions(dir_ / "closed", std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The real file operations on a system that has the permission.
    static fda::platform with_permission()
    {
        fda::platform p = fda::linux_platform();
        p.has_permission = true;
        return p;
    }

    std::filesystem::path dir_;
};

TEST_F(FullDiskAccess, LinuxHasNoSuchPermissionAndGrantsAtOnce)
{
    kt_test::trace_capture trace;
    int error = 99;
    EXPECT_EQ(KTFullDiskAccessStatus(path("missing").c_str(), &error), fda::granted);
    EXPECT_EQ(error, 99); // untouched
    EXPECT_EQ(KTFullDiskAccessStatus(nullptr, nullptr), fda::granted);
    EXPECT_TRUE(trace.records(108).empty());
}

TEST_F(FullDiskAccess, ProbesOfOnePath)
{
    std::ofstream(path("file")) << "x";
    std::filesystem::create_directory(path("dir"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(path("missing"), path("dangling"));
    fda::set_platform(with_permission());

    struct Case {
        std::string item;
        int answer;
        int error;
        const char* lastFormat;
    } cases[] = {
        {path("file"), fda::granted, 0, "'%s', %s"},
        {path("dir"), fda::granted, 0, "'%s', %s"},
        {path("missing"), fda::unknown, ENOENT, "'%s', %s"},
        {path("dangling"), fda::unknown, ENOENT, "'%s', %s"},
        {path("fifo"), fda::unknown, 0, "'%s', %s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        kt_test::trace_capture trace;
        int error = -5;
        EXPECT_EQ(KTFullDiskAccessStatus(c.item.c_str(), &error), c.answer);
        EXPECT_EQ(error, c.error);
        auto records = trace.records(108);
        ASSERT_FALSE(records.empty());
        const auto& last = records.back();
        EXPECT_EQ(last.event, 0);
        EXPECT_EQ(last.level, 7);
        EXPECT_EQ(last.format, c.lastFormat);
        const char* words[] = {"ACC", "UACC", "UNK"};
        EXPECT_EQ(last.texts, (std::vector<std::string>{c.item, words[c.answer]}));
    }

    kt_test::trace_capture trace;
    KTFullDiskAccessStatus(path("fifo").c_str(), nullptr);
    auto records = trace.records(108);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].format, "unsupported file type: '%s'");
    EXPECT_EQ(records[0].level, 6);
}

TEST_F(FullDiskAccess, RefusalsWithEPERMMeanNoAccess)
{
    std::filesystem::create_directory(path("Mail"));
    std::ofstream(path("file")) << "x";
    struct Case {
        const char* name;
        std::string item;
        int statError; // injected stat failure, 0 for none
        bool lstatWorks;
        int openError; // injected open failure
        int answer;
        int error;
    } cases[] = {
        {"protected directory", path("Mail"), 0, true, EPERM, fda::denied, EPERM},
        {"protected file", path("file"), 0, true, EPERM, fda::denied, EPERM},
        {"unreadable file", path("file"), 0, true, EACCES, fda::unknown, EACCES},
        {"link to a protected item", path("file"), EPERM, true, 0, fda::denied, 0},
        {"protected and no link", path("file"), EPERM, false, 0, fda::unknown, EPERM},
        {"stat fails otherwise", path("file"), EIO, true, 0, fda::unknown, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fda::platform p = with_permission();
        fda::platform real = fda::linux_platform();
        p.stat_path = [&](const std::string& item, struct ::stat& st) {
            return c.statError ? c.statError : real.stat_path(item, st);
        };
        p.lstat_path = [&](const std::string& item, struct ::stat& st) {
            return c.lstatWorks ? real.lstat_path(item, st) : ENOENT;
        };
        p.open_file = [&](const std::string&) { return c.openError; };
        p.open_dir = [&](const std::string&) { return c.openError; };
        fda::set_platform(p);
        kt_test::trace_capture trace;
        int error = -5;
        EXPECT_EQ(KTFullDiskAccessStatus(c.item.c_str(), &error), c.answer);
        EXPECT_EQ(error, c.error);
        auto records = trace.records(108);
        ASSERT_EQ(records.size(), 2u);
        if (c.statError) {
            EXPECT_EQ(records[0].format, "failed to stat '%s', %d");
            EXPECT_EQ(records[0].numbers, std::vector<std::uint64_t>{static_cast<std::uint64_t>(c.statError)});
        } else {
            EXPECT_EQ(records[0].format, c.item == path("Mail") ? "failed to open dir '%s', %d"
                                                                 : "failed to open file '%s', %d");
        }
        EXPECT_EQ(records[0].level, 7);
    }
}

TEST_F(FullDiskAccess, RealPermissionBitsGiveUnknownNotNoAccess)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads a mode-000 directory";
    std::filesystem::create_directory(path("closed"));
    std::filesystem::permissions(path("closed"), std::filesystem::perms::none);
    fda::set_platform(with_permission());
    int error = 0;
    EXPECT_EQ(KTFullDiskAccessStatus(path("closed").c_str(), &error), fda::unknown);
    EXPECT_EQ(error, EACCES);
}

TEST_F(FullDiskAccess, HomeProbeCombinesTheThreeItems)
{
    std::string home = path("home");
    struct Case {
        const char* name;
        std::vector<const char*> present;   // items that exist (as directories)
        std::vector<const char*> protectedItems; // of those, opened with EPERM
        int answer;
        int error;
    } cases[] = {
        {"mail protected, no safari", {"Library/Mail"}, {"Library/Mail"}, fda::denied, ENOENT},
        {"nothing there", {}, {}, fda::unknown, ENOENT},
        {"only safari, readable", {"Library/Safari"}, {}, fda::granted, 0},
        {"all readable", {"Library/Mail", "Library/Containers/com.apple.mail", "Library/Safari"}, {}, fda::granted, 0},
        {"one protected among readable",
         {"Library/Mail", "Library/Containers/com.apple.mail", "Library/Safari"},
         {"Library/Containers/com.apple.mail"},
         fda::denied,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home);
        std::set<std::string> refused;
        for (const char* item : c.present)
            std::filesystem::create_directories(home + "/" + item);
        for (const char* item : c.protectedItems)
            refused.insert(home + "/" + item);
        fda::platform p = with_permission();
        fda::platform real = fda::linux_platform();
        int askedFor = -2;
        p.console_user = [] { return 4242; };
        p.home_directory = [&](int uid, std::string& out) {
            askedFor = uid;
            out = home;
            return 0;
        };
        p.open_dir = [&](const std::string& item) { return refused.count(item) ? EPERM : real.open_dir(item); };
        fda::set_platform(p);
        kt_test::trace_capture trace;
        int error = -5;
        EXPECT_EQ(KTFullDiskAccessStatus(nullptr, &error), c.answer);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(askedFor, 4242);
        auto records = trace.records(108);
        ASSERT_FALSE(records.empty());
        const char* words[] = {"ACC", "UACC", "UNK"};
        EXPECT_EQ(records.back().texts, (std::vector<std::string>{"", words[c.answer]}));
    }
}

TEST_F(FullDiskAccess, NoConsoleUserMeansThisProcesssUser)
{
    fda::platform p = with_permission();
    int askedFor = -2;
    p.console_user = [] { return -1; };
    p.home_directory = [&](int uid, std::string& out) {
        askedFor = uid;
        out = path("nohome");
        return 0;
    };
    fda::set_platform(p);
    kt_test::trace_capture trace;
    EXPECT_EQ(KTFullDiskAccessStatus(nullptr, nullptr), fda::unknown);
    EXPECT_EQ(askedFor, static_cast<int>(getuid()));
    auto records = trace.records(108);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].format, "console user not found");
    EXPECT_EQ(records[0].level, 2);
}

TEST_F(FullDiskAccess, HomeDirectoryFailureIsUnknown)
{
    fda::platform p = with_permission();
    p.console_user = [] { return 777; };
    p.home_directory = [](int, std::string&) { return ENOENT; };
    fda::set_platform(p);
    {
        kt_test::trace_capture trace;
        int error = -5;
        EXPECT_EQ(KTFullDiskAccessStatus(nullptr, &error), fda::unknown);
        EXPECT_EQ(error, ENOENT);
        auto records = trace.records(108);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].format, "homedir failed for %d: %d");
        EXPECT_EQ(records[0].numbers, (std::vector<std::uint64_t>{777, ENOENT}));
    }
    {
        // Without an error out the failure is not traced, only answered.
        kt_test::trace_capture trace;
        EXPECT_EQ(KTFullDiskAccessStatus(nullptr, nullptr), fda::unknown);
        auto records = trace.records(108);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].format, "'%s', %s");
    }
}

TEST(FullDiskAccessLinux, TheRealHomeLookupFindsThisUser)
{
    fda::platform p = fda::linux_platform();
    EXPECT_FALSE(p.has_permission);
    std::string home;
    ASSERT_EQ(p.home_directory(static_cast<int>(getuid()), home), 0);
    EXPECT_FALSE(home.empty());
    // getent reads the same password database through its own code.
    FILE* pipe = popen(("getent passwd " + std::to_string(getuid()) + " | cut -d: -f6").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    pclose(pipe);
    std::string expected(buffer, n);
    while (!expected.empty() && expected.back() == '\n')
        expected.pop_back();
    EXPECT_EQ(home, expected);
}

} // namespace
