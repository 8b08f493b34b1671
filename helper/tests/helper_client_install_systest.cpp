// The application's helper client against the helper program built for
// tests, each in its own process over a real socket: blessing the bundle's
// copy of the helper into a scratch root, replacing an installed helper of
// another version, then installing a signed bundle's plan below an install
// root and uninstalling it. The service manager's part (starting the helper
// when its socket is first used) is played by the test, which starts the
// helper on its socket itself. Needs root: blessing writes root-owned
// files, and the helper acts only for a root-owned bundle.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appframework/helper_client.h"
#include "helper/tests/helper_test_support.h"
#include "platform/launchd/embedded_plist.h"
#include "platform/launchd/job_places.h"
#include "platform/launchd/service_management.h"

namespace {

using namespace vurid_test;

// Only so that a broken client fails instead of hanging the run.
constexpr auto kPatience = std::chrono::minutes(2);

struct stat statOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// For failure messages: the error with its details.
std::string describe(const std::optional<ns::Error>& error)
{
    return error ? error->description() + " " + ns::Value(error->userInfo()).description() : "no error";
}

bool sameFile(const std::string& a, const std::string& b)
{
    return runCommand({"cmp", "-s", a, b}) == 0;
}

std::optional<ns::Error> await(const std::function<void(KTTrustedInstallClient::Completion)>& start)
{
    auto promise = std::make_shared<std::promise<std::optional<ns::Error>>>();
    auto future = promise->get_future();
    start([promise](std::optional<ns::Error> error) { promise->set_value(std::move(error)); });
    if (future.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the completion never ran";
        return ns::Error("test", -1);
    }
    return future.get();
}

struct Connected {
    std::shared_ptr<KTSMJobClient> job;
    std::optional<ns::Error> error;
};

Connected connect()
{
    auto promise = std::make_shared<std::promise<Connected>>();
    auto future = promise->get_future();
    KTSMJobClient::connectToPrivilegedServiceNamed(
        kService, KTSMJobClient::ConnectHandler(
                      [promise](std::shared_ptr<KTSMJobClient> job, std::optional<ns::Error> error) {
                          promise->set_value(Connected{std::move(job), std::move(error)});
                      }));
    if (future.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the connecting handler never ran";
        return {};
    }
    return future.get();
}

class HelperClientSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "blessing writes root-owned files and the helper acts only for a root-owned bundle";
        }
        bundle = makeSignedBundle(scratch / "opt");
        // The bundle carries the helper as the application bundle does,
        // signed with the rest.
        bundledHelper = bundle.path + "/Contents/Library/LaunchServices/" + kService;
        writeFile(bundledHelper, readFile(VURID_TESTING_PROGRAM), 0755);
        std::string out;
        ASSERT_EQ(runCommand({VELMORA_CODESIGN_TOOL, "sign", "--key", VELMORA_SIGNING_KEY_PATH, bundle.path}, &out), 0)
            << out;

        // The install root stands in for a system: the folders that hold
        // the plan's items exist there as they do on every machine.
        installRoot = scratch / "root";
        for (const char* folder : {"/usr/local/bin", "/opt/kestrune/Velmora", "/var/log"}) {
            std::filesystem::create_directories(installRoot + folder);
        }
        jobRoot = scratch / "jobs";
        socketFolder = scratch / "sock";
        std::filesystem::create_directories(socketFolder);

        // The same places the helper is given on its command line.
        launchd::JobPlaces places;
        places.unitFolder = jobRoot + "/etc/systemd/system";
        places.helperFolder = jobRoot + "/usr/local/libexec/velmora";
        places.socketFolder = socketFolder;
        places.systemdRuntimeFolder = jobRoot + "/run/systemd/system"; // absent: no service manager
        places.systemctl = jobRoot + "/bin/systemctl";
        places.pkexec = jobRoot + "/bin/pkexec";
        places.applicationBundle = bundle.path;
        places.polkitActionsFolder = jobRoot + "/usr/share/polkit-1/actions";
        ASSERT_TRUE(launchd::setJobPlacesOverride(launchd::JobDomain::System, places));
        ASSERT_TRUE(ipc::setSocketFolderOverride(socketFolder));
        installedProgram = launchd::jobProgramPath(launchd::JobDomain::System, kService);
        unitFiles = {places.unitFolder + "/" + kService + ".service", places.unitFolder + "/" + kService + ".socket"};

        KTSMJobClient::Environment environment;
        const std::string bundlePath = bundle.path;
        environment.mainBundlePath = [bundlePath] { return bundlePath; };
        environment.sleep = [this](std::uint64_t microseconds) {
            std::function<void(std::uint64_t)> hook;
            {
                std::lock_guard lock(mutex);
                sleeps.push_back(microseconds);
                hook = onSleep;
            }
            if (hook) hook(microseconds);
        };
        KTSMJobClient::setEnvironment(environment);
    }

    void TearDown() override
    {
        KTSMJobClient::resetEnvironment();
        launchd::clearJobPlacesOverride(launchd::JobDomain::System);
        ipc::setSocketFolderOverride(std::nullopt);
    }

    std::vector<std::string> helperOptions(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> out = {"--allowed-peers", selfExecutable(), "--bundle-path",   bundle.path,
                                        "--socket-folder", socketFolder,     "--job-root",      jobRoot};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    void startHelper(std::optional<HelperProcess>& slot, const std::string& program, const std::string& logName,
                     const std::vector<std::string>& extra = {})
    {
        slot.emplace(program, socketFolder, helperOptions(extra), scratch / logName);
    }

    // What the helpers this test started wrote.
    std::string helperLogs() const
    {
        std::string out;
        for (const char* name : {"helper.log", "old-helper.log", "new-helper.log"}) {
            if (exists(scratch / name)) out += std::string("--- ") + name + "\n" + readFile(scratch / name);
        }
        return out;
    }

    std::vector<std::uint64_t> recordedSleeps()
    {
        std::lock_guard lock(mutex);
        return sleeps;
    }

    // The plan's items below the install root, checked against the bundle
    // with cmp and diff; owners and modes from stat.
    void expectInstalled()
    {
        const std::string tool = installRoot + "/usr/local/bin/vltool";
        const struct stat st = statOf(tool);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 04755u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_TRUE(sameFile(bundle.tool, tool));
        std::string diff;
        EXPECT_EQ(runCommand({"diff", "-r", bundle.data, installRoot + "/opt/kestrune/Velmora/data"}, &diff), 0)
            << diff;
        const struct stat logs = statOf(installRoot + "/var/log/velmora");
        EXPECT_TRUE(S_ISDIR(logs.st_mode));
        EXPECT_EQ(logs.st_mode & 07777, 0755u);
    }

    void expectUninstalled()
    {
        EXPECT_FALSE(exists(installRoot + "/usr/local/bin/vltool"));
        EXPECT_FALSE(exists(installRoot + "/opt/kestrune/Velmora"));
        EXPECT_FALSE(exists(installRoot + "/var/log/velmora"));
    }

    Scratch scratch;
    FixtureBundle bundle;
    std::string bundledHelper;
    std::string installRoot;
    std::string jobRoot;
    std::string socketFolder;
    std::string installedProgram;
    std::vector<std::string> unitFiles;

    std::mutex mutex;
    std::vector<std::uint64_t> sleeps;
    std::function<void(std::uint64_t)> onSleep;
};

TEST_F(HelperClientSystemTest, BlessesTheBundlesHelperThenInstallsAndUninstallsThroughIt)
{
    // Listening already, as the service manager listens for a job it will
    // start on the first connection.
    std::optional<HelperProcess> helper;
    startHelper(helper, VURID_TESTING_PROGRAM, "helper.log");

    auto connected = connect();
    ASSERT_TRUE(connected.job) << describe(connected.error);
    EXPECT_FALSE(connected.error);

    // Blessed: the bundle's copy, root's, with both units.
    const struct stat program = statOf(installedProgram);
    EXPECT_EQ(program.st_uid, 0u);
    EXPECT_EQ(program.st_mode & 07777, 0755u);
    EXPECT_TRUE(sameFile(bundledHelper, installedProgram));
    for (const auto& unit : unitFiles) EXPECT_TRUE(exists(unit)) << unit;
    EXPECT_EQ(recordedSleeps(), std::vector<std::uint64_t>{200'000}) << "one wait, before reaching the new helper";

    auto error = await([&](auto done) { KTTrustedInstallClient::installUsingJob(connected.job, installRoot, done); });
    ASSERT_FALSE(error) << describe(error) << "\n" << helperLogs();
    expectInstalled();

    error = await(
        [&](auto done) { KTTrustedInstallClient::uninstallUsingJob(connected.job, false, installRoot, done); });
    ASSERT_FALSE(error) << describe(error) << "\n" << helperLogs();
    expectUninstalled();
    EXPECT_TRUE(exists(bundle.path + "/Contents/Info.plist")) << "the bundle stays without the trash flag";
    // The helper's job went with the product.
    EXPECT_FALSE(exists(installedProgram));
    for (const auto& unit : unitFiles) EXPECT_FALSE(exists(unit)) << unit;
    EXPECT_TRUE(helper->running()) << readFile(scratch / "helper.log");
}

TEST_F(HelperClientSystemTest, AHelperOfAnotherVersionRemovesItselfAndTheBundlesCopyTakesItsPlace)
{
    // An installed helper that differs from the bundle's copy only in its
    // CFBundleVersion: the same number of characters, so the embedded
    // property list keeps its size.
    const auto bundledInfo = launchd::copyInfoDictionaryForExecutable(bundledHelper);
    ASSERT_TRUE(bundledInfo);
    const std::string version = bundledInfo->string("CFBundleVersion").value_or("");
    ASSERT_FALSE(version.empty());
    std::string older = version;
    older.back() = older.back() == '0' ? '1' : '0';
    std::string bytes = readFile(VURID_TESTING_PROGRAM);
    const std::string from = "<key>CFBundleVersion</key>";
    const auto key = bytes.find(from);
    ASSERT_NE(key, std::string::npos);
    const auto at = bytes.find("<string>" + version + "</string>", key);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at + 8, version.size(), older);
    const std::string oldBundle = scratch / "old/Velmora.app";
    writeFile(oldBundle + "/Contents/Library/LaunchServices/" + kService, bytes, 0755);
    // objcopy reads the section without our code.
    const std::string section = scratch / "old-info.plist";
    ASSERT_EQ(runCommand({"objcopy", "-O", "binary", "--only-section=.kt_info_plist",
                          oldBundle + "/Contents/Library/LaunchServices/" + kService, section}),
              0);
    ASSERT_NE(readFile(section).find("<string>" + older + "</string>"), std::string::npos);

    ns::Error blessError;
    ASSERT_TRUE(launchd::JobBless(launchd::JobDomain::System, kService, oldBundle, &blessError))
        << blessError.description();
    ASSERT_TRUE(sameFile(oldBundle + "/Contents/Library/LaunchServices/" + kService, installedProgram));

    std::optional<HelperProcess> oldHelper;
    std::optional<HelperProcess> newHelper;
    startHelper(oldHelper, installedProgram, "old-helper.log");
    bool programGoneBeforeBlessing = false;
    // The client's waits: for the old helper to leave, and for the new one
    // to be started on its socket.
    onSleep = [&](std::uint64_t microseconds) {
        if (microseconds == 1'000'000) {
            EXPECT_EQ(oldHelper->wait(), 0) << readFile(scratch / "old-helper.log");
            programGoneBeforeBlessing = !exists(installedProgram);
        } else if (!newHelper) {
            startHelper(newHelper, installedProgram, "new-helper.log");
        }
    };

    auto connected = connect();
    ASSERT_TRUE(connected.job) << describe(connected.error);
    EXPECT_TRUE(programGoneBeforeBlessing) << "removeSelf_ deletes the installed program";
    EXPECT_EQ(recordedSleeps(), (std::vector<std::uint64_t>{1'000'000, 200'000}));
    EXPECT_TRUE(sameFile(bundledHelper, installedProgram)) << "the bundle's copy is installed";

    const auto error =
        await([&](auto done) { KTTrustedInstallClient::installUsingJob(connected.job, installRoot, done); });
    ASSERT_FALSE(error) << describe(error) << "\n" << helperLogs();
    expectInstalled();
    ASSERT_TRUE(newHelper);
    EXPECT_TRUE(newHelper->running()) << readFile(scratch / "new-helper.log");
}

TEST_F(HelperClientSystemTest, TheSameVersionIsUsedAsItIsAndTheTrashFlagTravels)
{
    ns::Error blessError;
    ASSERT_TRUE(launchd::JobBless(launchd::JobDomain::System, kService, bundle.path, &blessError))
        << blessError.description();
    const struct stat before = statOf(installedProgram);
    const std::string home = scratch / "home";
    std::filesystem::create_directories(home);
    std::optional<HelperProcess> helper;
    startHelper(helper, installedProgram, "helper.log", {"--console-uid", "0", "--console-home", home});

    auto connected = connect();
    ASSERT_TRUE(connected.job) << describe(connected.error);
    // Not blessed again: the very same file, and no wait.
    const struct stat after = statOf(installedProgram);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(recordedSleeps().empty());

    auto error = await([&](auto done) { KTTrustedInstallClient::installUsingJob(connected.job, installRoot, done); });
    ASSERT_FALSE(error) << describe(error) << "\n" << helperLogs();
    expectInstalled();

    error =
        await([&](auto done) { KTTrustedInstallClient::uninstallUsingJob(connected.job, true, installRoot, done); });
    ASSERT_FALSE(error) << describe(error) << "\n" << helperLogs();
    expectUninstalled();
    EXPECT_FALSE(exists(bundle.path)) << "the trash flag moves the bundle";
    EXPECT_TRUE(exists(home + "/.local/share/Trash/files/Velmora.app/Contents/Info.plist"));
    EXPECT_FALSE(exists(installedProgram));
}

TEST_F(HelperClientSystemTest, AFailedInstallReturnsTheHelpersErrorAndKeepsTheHelper)
{
    std::optional<HelperProcess> helper;
    startHelper(helper, VURID_TESTING_PROGRAM, "helper.log");
    auto connected = connect();
    ASSERT_TRUE(connected.job);

    // Changed after signing: the helper refuses the bundle.
    writeFile(bundle.data + "/a.txt", "changed after signing\n");
    const auto error =
        await([&](auto done) { KTTrustedInstallClient::installUsingJob(connected.job, installRoot, done); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), ns::NSPOSIXErrorDomain);
    EXPECT_EQ(error->code(), 88);
    EXPECT_FALSE(exists(installRoot + "/usr/local/bin/vltool"));
    EXPECT_FALSE(exists(installRoot + "/opt/kestrune/Velmora/data"));
    EXPECT_TRUE(exists(installedProgram)) << "only a successful uninstall removes the helper";
}

} // namespace
