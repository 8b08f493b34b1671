// The launch's component check and install against velmorad's test build
// (run as root by the test) and the privileged helper's scripted stand-in
// (appframework/tests/helper_client_test_support.h): a Helpers file of the
// bundle that differs from the daemon's copy makes the launch install
// through the helper and try again; the install puts the bundle's copy in
// place, and the retry reaches the daemon. And a listener that is not root
// is never taken for velmorad.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/daemon_launch.h"
#include "app/velmora_controller.h"
#include "appframework/tests/helper_client_test_support.h"
#include "base/filesystem.h"
#include "base/tests/trace_capture.h"
#include "platform/qt/alert.h"
#include "tasks/helper_launcher.h"
#include "platform/foundation/user_defaults.h"
#include "testing/environment.h"
#include "testing/run_as_user.h"
#include "testing/socket_wait.h"
#include "trace/app_log.h"

namespace {

namespace fs = kestrune::filesystem::v1;
using namespace helperclienttest;

// Counts exits instead of ending the process, which would take the test down with it. The
// constructor is protected, so instances come from KTApplication::create, which the friend
// declaration lets in.
class InstallController : public velmora::VelmoraController {
public:
    int exits = 0;

protected:
    InstallController() = default;
    friend class KTApplication;
    void exitProcess(int) override { ++exits; }
};

std::string selfPath()
{
    char buffer[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. A
    // failure gives an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

class ComponentInstall : public HelperClientTest {
protected:
    void SetUp() override
    {
        // Skips before the base class is set up. GoogleTest calls TearDown even after a skip,
        // which is why TearDown begins with the same check and leaves the base alone too.
        if (::geteuid() != 0) GTEST_SKIP() << "velmorad runs only as root";
        HelperClientTest::SetUp();
        defaults_.emplace(ns::kUserDefaultsFolderVariable, folder_ + "/defaults");
        std::filesystem::create_directories(folder_ + "/defaults");
        // The daemon's folder (the shared support folder's "Velmora") and
        // the bundle's Helpers: one tool, whose copies differ.
        std::filesystem::create_directories(folder_ + "/support/Velmora");
        std::filesystem::create_directories(bundle_ + "/Contents/Helpers");
        writeFile(folder_ + "/support/Velmora/vlscan", "the old tool\n");
        writeFile(bundle_ + "/Contents/Helpers/vlscan", "the new tool\n");
        // Differs from anything in the daemon's folder, where it has no counterpart. The test with
        // equal components relies on it to show that only vlscan counts.
        writeFile(bundle_ + "/Contents/Helpers/logsift", "never compared\n");
        // Sends lookups of the shared support folder to the test's own, so the copies compared are
        // the two written above and not those of an installed program.
        fs::detail::set_shared_directory_override(fs::search_directory::application_support,
                                                  fs::path(folder_ + "/support"));
        VLSetLaunchBundlePath(bundle_);
        presenter_ = std::make_shared<Recorder>();
        // The presenter is global to the process. The former one is kept so that TearDown can put
        // it back.
        previous_ = ns::setAlertPresenter(presenter_);
    }
    void TearDown() override
    {
        if (::geteuid() != 0) return;
        // The check matters: daemon_ is -1 when no daemon was started, and kill() with -1 would
        // signal every process root can reach. The wait afterwards reaps the child.
        if (daemon_ > 0) {
            ::kill(daemon_, SIGKILL);
            ::waitpid(daemon_, nullptr, 0);
        }
        // These settings are global and would carry over into the next test. The install seam in
        // particular refers to local variables of a test body that has ended.
        VLSetLaunchBundlePath(std::nullopt);
        velmora::VLSetHelperLaunchSeams({});
        ns::setAlertPresenter(previous_);
        fs::detail::set_shared_directory_override(fs::search_directory::application_support, {});
        HelperClientTest::TearDown();
    }

    // Starts velmorad's test build as a child with its socket, tools and logs inside the test's
    // folder, and returns once it listens. The vlscan copies must be as the test wants them before
    // the controller compares them.
    void startDaemon()
    {
        const std::string socket = folder_ + "/run/com.kestrunelabs.Velmora.sock";
        daemon_ = ::fork();
        ASSERT_GE(daemon_, 0);
        // Only the child sees the changed environment and the redirected output, which goes to
        // daemon.out. execl returns only on failure; _exit then leaves without running the exit
        // handlers inherited from the test, and the daemon never listens.
        if (daemon_ == 0) {
            ::setenv("VELMORA_IPC_SOCKET_DIR", (folder_ + "/run").c_str(), 1);
            const int out = ::open((folder_ + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            const std::string self = selfPath();
            ::execl(VELMORAD_TESTING_PROGRAM, VELMORAD_TESTING_PROGRAM, "--peer", self.c_str(), "--tools",
                    (folder_ + "/support/Velmora").c_str(), "--logs", (folder_ + "/daemon-logs").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Without this wait the controller could try to connect before the socket exists, and the
        // launch would fail for a reason the test isn't about.
        ASSERT_TRUE(velmora_test::wait_until_listening_unseen(socket)) << "velmorad does not listen";
    }

    // Answers each alert with its first button and opens no window, so no test hangs on a
    // question. A sheet's completion runs before beginSheet returns.
    class Recorder : public ns::AlertPresenter {
    public:
        std::vector<std::string> shown;
        long runModal(const ns::Alert& alert) override
        {
            shown.push_back(alert.messageText() + ": " + alert.informativeText());
            return ns::kAlertFirstButtonReturn;
        }
        void beginSheet(const ns::Alert& alert, QWidget*, std::function<void(long)> completion) override
        {
            shown.push_back(alert.messageText());
            if (completion) completion(ns::kAlertFirstButtonReturn);
        }
    };

    // Optional because its value needs the folder the base class sets up. Being a member, it lasts
    // through TearDown and ends with the fixture.
    std::optional<velmora_test::ScopedEnv> defaults_;
    std::shared_ptr<Recorder> presenter_;
    std::shared_ptr<ns::AlertPresenter> previous_;
    pid_t daemon_ = -1;
};

// Follows the whole path: the first launch finds vlscan differing, the install runs once, and the
// retry connects. No alert and no exit may occur on the way.
TEST_F(ComponentInstall, ADifferingHelperIsInstalledThroughTheHelperAndTheRetryConnects)
{
    startDaemon();
    FakeHelper helper(system_.journal);
    auto controller = KTApplication::create<InstallController>();
    int installs = 0;
    velmora::VLHelperLaunchSeams seams;
    seams.install = [&] {
        ++installs;
        const std::int64_t code = KTRunTrustedInstall(0, 0);
        // What the helper's install plan does: the bundle's copy in place.
        writeFile(folder_ + "/support/Velmora/vlscan", velmora_test::readFile(bundle_ + "/Contents/Helpers/vlscan"));
        return code;
    };
    velmora::VLSetHelperLaunchSeams(seams);
    kt_test::trace_capture capture;
    bool completed = false;
    // The result is checked right after the call, so the check, the install and the retry all have
    // to be finished when it returns.
    controller->installAndConnectToHelper([&] { completed = true; });
    EXPECT_TRUE(completed) << velmora_test::readFile(folder_ + "/daemon.out");
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(system_.journal.count(std::string("msg ") + KTHelperInstallMessageType), 1u);
    EXPECT_TRUE(presenter_->shown.empty());
    EXPECT_EQ(controller->exits, 0);
    std::vector<std::string> texts;
    // Takes the first text of each launch record and passes over records without any, for which
    // texts[0] would be out of range.
    for (const auto& r : capture.records(VL::trace_subsystems::launch))
        if (!r.texts.empty()) texts.push_back(r.texts[0]);
    EXPECT_EQ(texts, (std::vector<std::string>{"Launch helper failed: " + std::to_string(kVLLaunchComponentsDiffer),
                                               "Installing", "Install success; retry helper launch"}));
    ASSERT_TRUE(VLDaemonConnectionHolder());
}

TEST_F(ComponentInstall, EqualComponentsConnectAtOnceWithoutAnInstall)
{
    // Makes the two copies equal before anything is launched, which takes away the only reason for
    // an install in this fixture.
    writeFile(folder_ + "/support/Velmora/vlscan", velmora_test::readFile(bundle_ + "/Contents/Helpers/vlscan"));
    startDaemon();
    auto controller = KTApplication::create<InstallController>();
    int installs = 0;
    velmora::VLHelperLaunchSeams seams;
    // Reports success without doing anything. The counter alone shows whether the launch asked for
    // an install.
    seams.install = [&] {
        ++installs;
        return std::int64_t{0};
    };
    velmora::VLSetHelperLaunchSeams(seams);
    bool completed = false;
    controller->installAndConnectToHelper([&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_EQ(installs, 0) << "the logsift copy differs and is never compared";
}

// A program running as nobody listens under velmorad's socket name. The launch has to refuse it
// with -EACCES, and before sending anything, which the empty record shows.
TEST(NonRootListener, IsNeverTakenForVelmorad)
{
    if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
    velmora_test::FolderForUser user("fake-daemon", velmora_test::kNobody, velmora_test::kNobody);
    if (!user.why().empty()) GTEST_SKIP() << user.why();
    const std::string program = user.program(FAKE_VELMORAD);
    ASSERT_EQ(::mkdir(user.file("sock").c_str(), 0755), 0);
    // The folder was made by root, so it is handed to nobody; otherwise the listener could create
    // neither its socket nor its record there.
    ASSERT_EQ(::chown(user.file("sock").c_str(), velmora_test::kNobody, velmora_test::kNobody), 0);
    const std::string socket = user.file("sock") + "/com.kestrunelabs.Velmora.sock";
    const pid_t fake = velmora_test::spawnAsUser(velmora_test::kNobody, velmora_test::kNobody,
                                                 velmora_test::Drop::allIds,
                                                 {program, socket, user.file("sock") + "/record.txt"}, user.file("fake.out"));
    ASSERT_GT(fake, 0);
    // The launch must meet a listener that is already up. The record is expected to be empty at
    // the end, so this wait must not leave a trace in it either.
    ASSERT_TRUE(velmora_test::wait_until_listening_unseen(socket)) << velmora_test::readFile(user.file("fake.out"));
    ASSERT_TRUE(ipc::setSocketFolderOverride(user.file("sock")));
    const int rc = VLLaunchHelperWithArgs(user.file("velmorad"), {}, nullptr, false);
    // Lifted before the results are checked, since the override is global and would lead later
    // tests to this folder.
    ipc::setSocketFolderOverride(std::nullopt);
    ::kill(fake, SIGTERM);
    ::waitpid(fake, nullptr, 0);
    EXPECT_EQ(rc, -EACCES);
    EXPECT_EQ(velmora_test::readFile(user.file("sock") + "/record.txt"), "") << "nothing was said to it";
}

}  // namespace
