// The Uninstall command against the privileged helper's scripted stand-in
// (a helper service in this process) or a package manager's answer: the
// question's buttons, the order of the steps, what the user's data becomes
// (the Trash's info file as the oracle of the move, the domain files on
// disk), the failure texts, and the agent put back after a cancel or a
// failure.
#include "app/uninstaller.h"

#include <sys/stat.h>

#include "appframework/tests/helper_client_test_support.h"
#include "app/daemon_launch.h"
#include "appframework/trash.h"
#include "platform/foundation/user_defaults.h"

namespace {

using namespace helperclienttest;
using velmora::VLUninstaller;

// The journal entry that stands for the helper's uninstall request. The environment's closures
// write to the same journal, so the request's place can be compared with the agent's steps.
const std::string kUninstallEntry = std::string("msg ") + KTHelperUninstallMessageType;

// Uses lstat, so a symbolic link counts as present even when its target is gone. A failing call of
// whatever cause reads as absent.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Each test gets a scratch home with a support folder and two defaults domains. It sets answer_,
// package_, removal_ or readOnly_, runs the uninstaller on environment(), then reads the journal
// and the recording members. The closures capture this and read the members when they are called,
// so an environment must not outlive its fixture.
class Uninstall : public HelperClientTest {
protected:
    void SetUp() override
    {
        HelperClientTest::SetUp();
        home_ = scratch_.file("home");
        support_ = home_ + "/.local/share/Velmora";
        std::filesystem::create_directories(support_);
        writeFile(support_ + "/CopySets.plist", "sets");
        for (const char* domain : {"com.kestrunelabs.Velmora2", "com.kestrunelabs.Velmora2.Vigilor"}) {
            auto d = ns::UserDefaults::create(domain, scratch_.file("defaults"));
            // A value has to be set and synchronised so that the domain has a file on disk.
            // domainFilesLeft() looks for that file, and the checks that the user's data goes
            // would mean nothing without it.
            d->setObject("BackgroundMonitor", ns::Value(true));
            ASSERT_TRUE(d->synchronize());
            domains_.push_back(d);
        }
    }

    VLUninstaller::Environment environment()
    {
        VLUninstaller::Environment env;
        env.killBackgroundMonitor = [this] { system_.journal.add("kill agent"); };
        env.uninstallJob = [this] { system_.journal.add("remove agent unit"); };
        env.initializeBackgroundMonitor = [this] { system_.journal.add("decide agent"); };
        // Empty by default, which sends the uninstall to the helper. A name in package_ sends it
        // to removePackage instead.
        env.owningPackage = [this] { return package_; };
        env.removePackage = [this](const std::string& package) {
            system_.journal.add("remove package " + package);
            return removal_;
        };
        // The real client call runs here, and only the service at its other end is scripted. That
        // way the helper's answers and errors pass through the same code as in the application.
        env.trustedUninstall = [](bool move, const std::function<void()>& before) {
            return KTRunTrustedUninstall(move, before);
        };
        env.bundleOnReadOnlyVolume = [this] { return readOnly_; };
        env.supportFolder = support_;
        env.domains = domains_;
        // The real move to the Trash, for this process's own user and group but with the scratch
        // home. The Trash therefore appears under home_, where trashInfo() and the file checks
        // read it.
        env.moveToTrash = [this](const std::string& path) {
            KTMoveToTrash(path, KTConsoleUser{::getuid(), ::getgid(), home_}, std::chrono::system_clock::now());
        };
        // Message and informative text are joined with a bar, so one comparison covers both.
        // Questions add up in asked_, while buttons_ holds those of the latest question.
        env.ask = [this](const std::string& message, const std::string& informative,
                         const std::vector<std::string>& buttons) {
            asked_.push_back(message + "|" + informative);
            buttons_ = buttons;
            return answer_;
        };
        env.fail = [this](const std::string& message, const std::string& informative) {
            failures_.push_back(message + "|" + informative);
        };
        // Both hooks write to one list, so a single comparison checks their order too. The prefix
        // tells a menu event from a plain one.
        env.menuEvent = [this](const std::string& name) { events_.push_back("menu_" + name); };
        env.event = [this](const std::string& name) { events_.push_back(name); };
        env.terminate = [this] { ++terminated_; };
        env.relaunch = [this] { ++relaunched_; };
        env.sleep = [](std::chrono::microseconds) {};
        return env;
    }

    // A trashed item's info file carries the item's own name, so the support folder's last
    // component, Velmora, gives Velmora.trashinfo.
    std::string trashInfo() const
    {
        return velmora_test::readFile(home_ + "/.local/share/Trash/info/Velmora.trashinfo");
    }
    // False means that both domains' files are gone. True means that at least one is still there.
    bool domainFilesLeft() const
    {
        for (const auto& d : domains_)
            if (exists(d->filePath())) return true;
        return false;
    }
    // An entry that is not in the journal gets the position past the last one. EXPECT_LT thus
    // fails when its first entry is missing but holds when only its second is, so the second one's
    // presence needs a check of its own.
    std::size_t position(const std::string& entry) const
    {
        const auto entries = system_.journal.entries();
        return static_cast<std::size_t>(std::find(entries.begin(), entries.end(), entry) - entries.begin());
    }

    velmora_test::ScratchDir scratch_{"uninstall"};
    std::string home_, support_;
    std::vector<std::shared_ptr<ns::UserDefaults>> domains_;
    std::optional<std::string> package_;
    KTPackageRemoval removal_{KTPackageStatus::done, 0, {}};
    bool readOnly_ = false;
    // The answer for Cancel. The tests that call uninstallAndRelaunch directly leave it so and
    // still get their uninstall, because the question belongs to uninstall() alone.
    long answer_ = 1001;
    std::vector<std::string> asked_, failures_, events_, buttons_;
    int terminated_ = 0, relaunched_ = 0;
};

// answer and readOnlyBundle are what the test feeds in, the other flags what it expects.
// bundleToTrash is the flag sent in the helper's request; userDataGoes covers the support folder
// and the domain files together.
struct ButtonCase {
    // GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
    // instead of the struct's bytes.
    friend void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    long answer;
    bool readOnlyBundle;
    bool uninstalls;
    bool bundleToTrash;
    bool userDataGoes;
};

// The fixture already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class UninstallButtons : public Uninstall, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(UninstallButtons, EachButtonRemovesWhatItSays)
{
    const ButtonCase& c = GetParam();
    // Puts the helper in place beforehand. The dismissed prompt's test leaves this call out to
    // have no helper installed.
    installJob("1.0.9", "1.0.9");
    FakeHelper helper(system_.journal);
    answer_ = c.answer;
    readOnly_ = c.readOnlyBundle;
    VLUninstaller(environment()).uninstall();

    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0], std::string("Uninstall Velmora|") + velmora::kVLUninstallQuestion);
    // The answers count up from 1000 in this order: 1000 is Uninstall, 1001 Cancel, 1002 Uninstall
    // All. A changed order would change what the numbers in the case table mean.
    EXPECT_EQ(buttons_, (std::vector<std::string>{"Uninstall", "Cancel", "Uninstall All"}));
    const std::vector<std::string> events = c.uninstalls
                                                ? std::vector<std::string>{"menu_uninstall", "will_uninstall"}
                                                : std::vector<std::string>{"menu_uninstall"};
    EXPECT_EQ(events_, events);
    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), c.uninstalls ? 1u : 0u);
    if (c.uninstalls) {
        EXPECT_EQ(requests[0]->type(), std::optional<std::string>(KTHelperUninstallMessageType));
        // The fallback is the opposite of the expected flag, so a value that cannot be read as a
        // boolean fails the check instead of passing by luck.
        EXPECT_EQ(requests[0]->objectForKey(KTHelperUninstallHostKey)->boolValue(!c.bundleToTrash), c.bundleToTrash);
        // The agent stops, and its unit goes, before the helper's request.
        EXPECT_LT(position("kill agent"), position("remove agent unit"));
        // Together with the check above this also proves that the unit's removal took place: a
        // missing entry would sit past the end and could not come before the request.
        EXPECT_LT(position("remove agent unit"), position(kUninstallEntry));
        EXPECT_EQ(terminated_, 1);
    } else {
        EXPECT_EQ(system_.journal.count("kill agent"), 0u);
        EXPECT_EQ(terminated_, 0);
    }
    // Cancelling the question ends things before the agent is touched, and a finished uninstall
    // has no agent to bring back, so neither outcome decides about it again.
    EXPECT_EQ(system_.journal.count("decide agent"), 0u);
    EXPECT_EQ(exists(support_), !c.userDataGoes);
    EXPECT_EQ(domainFilesLeft(), !c.userDataGoes);
    if (c.userDataGoes) {
        // The line breaks on both sides make the whole line match, so a longer path that merely
        // begins with the support folder would not do.
        EXPECT_NE(trashInfo().find("\nPath=" + support_ + "\n"), std::string::npos) << trashInfo();
        EXPECT_EQ(velmora_test::readFile(home_ + "/.local/share/Trash/files/Velmora/CopySets.plist"), "sets");
    } else {
        // When the user's data stays, not even an empty Trash folder may be made.
        EXPECT_FALSE(exists(home_ + "/.local/share/Trash"));
    }
    EXPECT_TRUE(failures_.empty());
}

// The last argument turns each case's name into a part of the test's name, so the names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Buttons, UninstallButtons,
    ::testing::Values(ButtonCase{"cancel", 1001, false, false, false, false},
                      ButtonCase{"uninstall", 1000, false, true, false, false},
                      ButtonCase{"uninstall_all", 1002, false, true, true, true},
                      // A bundle on a read-only volume stays; the user's data goes.
                      ButtonCase{"uninstall_all_read_only_bundle", 1002, true, true, false, true}),
    [](const ::testing::TestParamInfo<ButtonCase>& info) { return std::string(info.param.name); });

TEST_F(Uninstall, ADismissedPromptRemovesNothingLeavesTheAgentAndSaysNothing)
{
    // No helper installed, and the prompt for installing it refused.
    system_.authorizationGranted = false;
    // In effect the first argument asks for a relaunch instead of quitting and the second for the
    // removal of the user's data too. With false and true a success would take the data, so the
    // checks that it stays carry weight.
    EXPECT_FALSE(VLUninstaller(environment()).uninstallAndRelaunch(false, true));
    EXPECT_EQ(system_.journal.count("kill agent"), 0u) << "the agent stops only after a yes";
    EXPECT_EQ(system_.journal.count(kUninstallEntry), 0u);
    // The agent is decided about again after a refusal as well, although it was never stopped.
    EXPECT_EQ(system_.journal.count("decide agent"), 1u);
    EXPECT_TRUE(failures_.empty());
    EXPECT_TRUE(exists(support_));
    EXPECT_TRUE(domainFilesLeft());
    EXPECT_EQ(terminated_, 0);
}

TEST_F(Uninstall, AFailureOfTheHelperSaysWhyWithItsNumberAndPutsTheAgentBack)
{
    struct Case {
        std::int64_t code;
        std::string reason;
    };
    // Code 2 has a sentence of its own, while EPERM falls back to the general one. Either way the
    // alert ends with the code in brackets, "(2)" for the first case.
    for (const Case& c : {Case{2, "some resources were not found. Please re-launch Velmora and try again"},
                          Case{EPERM, "an error occurred"}}) {
        SCOPED_TRACE(c.code);
        installJob("1.0.9", "1.0.9");
        FakeHelper helper(system_.journal);
        helper.answerWith(Answer::failure, ns::Error("KTTrustedInstaller", c.code));
        // Both rounds share one fixture, so the first round's alert must go before the second is
        // counted. The journal is not cleared, which is why the last check expects two entries,
        // one for each round.
        failures_.clear();
        EXPECT_FALSE(VLUninstaller(environment()).uninstallAndRelaunch(false, true));
        ASSERT_EQ(failures_.size(), 1u);
        const std::string expected = std::string(velmora::kVLUninstallFailureTitle) + "|Uninstall failed because " +
                                     c.reason + ". " + velmora::VLContactSupportSentence() + " (" +
                                     std::to_string(c.code) + ")";
        EXPECT_EQ(failures_[0], expected);
        EXPECT_TRUE(exists(support_)) << "nothing of the user's goes after a failure";
        EXPECT_TRUE(domainFilesLeft());
        EXPECT_EQ(terminated_, 0);
    }
    EXPECT_EQ(system_.journal.count("decide agent"), 2u);
}

TEST_F(Uninstall, UninstallAndRelaunchStartsTheApplicationAgainInsteadOfQuitting)
{
    installJob("1.0.9", "1.0.9");
    FakeHelper helper(system_.journal);
    EXPECT_TRUE(VLUninstaller(environment()).uninstallAndRelaunch(true, false));
    EXPECT_EQ(relaunched_, 1);
    EXPECT_EQ(terminated_, 0);
    ASSERT_EQ(helper.requests().size(), 1u);
    // With true as the fallback, only a flag that is really sent as false passes: without the
    // remove-all argument the bundle is not to go to the Trash.
    EXPECT_FALSE(helper.requests()[0]->objectForKey(KTHelperUninstallHostKey)->boolValue(true));
    EXPECT_TRUE(exists(support_));
}

// removal is the package manager's scripted answer. shownNumber is the number expected in the
// alert, which need not be the one in removal: with no PackageKit the answer carries 0 and the
// alert shows ENOTCONN.
struct PackageCase {
    friend void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    KTPackageRemoval removal;
    bool succeeds;
    const char* failureReason; // null: no alert
    std::int64_t shownNumber;
};

class UninstallPackage : public Uninstall, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(UninstallPackage, ThePackageManagerRemovesThePackageAndTheHelperIsNeverAsked)
{
    const PackageCase& c = GetParam();
    // The helper is installed and listening here too, so an empty request list shows that the
    // package way was chosen, not that no helper was there.
    installJob("1.0.9", "1.0.9");
    FakeHelper helper(system_.journal);
    package_ = "velmora";
    removal_ = c.removal;
    VLUninstaller(environment()).uninstallAndRelaunch(false, true);

    EXPECT_EQ(system_.journal.count("remove package velmora"), 1u);
    EXPECT_TRUE(helper.requests().empty()) << "the package's files are the package manager's";
    // The count above has shown that the removal is in the journal, so this comparison really
    // tells the order of two entries.
    EXPECT_LT(position("kill agent"), position("remove package velmora"));
    EXPECT_EQ(terminated_, c.succeeds ? 1 : 0);
    EXPECT_EQ(exists(support_), !c.succeeds);
    EXPECT_EQ(domainFilesLeft(), !c.succeeds);
    // The agent comes back after each outcome but success, the dismissed dialogue included, though
    // that one shows no alert.
    EXPECT_EQ(system_.journal.count("decide agent"), c.succeeds ? 0u : 1u);
    if (!c.failureReason) {
        EXPECT_TRUE(failures_.empty());
    } else {
        ASSERT_EQ(failures_.size(), 1u);
        // The full stop and space belong to the searched text, so the reason has to end there and
        // cannot run on into other words.
        EXPECT_NE(failures_[0].find(std::string("Uninstall failed because ") + c.failureReason + ". "),
                  std::string::npos)
            << failures_[0];
        EXPECT_NE(failures_[0].find("(" + std::to_string(c.shownNumber) + ")"), std::string::npos) << failures_[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, UninstallPackage,
    ::testing::Values(
        PackageCase{"removed", {KTPackageStatus::done, 0, {}}, true, nullptr, 0},
        // polkit's dialogue dismissed: as silent as the helper's.
        PackageCase{"not_authorized", {KTPackageStatus::notAuthorized, 48, "dismissed"}, false, nullptr, 0},
        PackageCase{"failed", {KTPackageStatus::failed, 16, "dpkg failed"}, false, "an error occurred", 16},
        PackageCase{"no_packagekit",
                    {KTPackageStatus::noPackageKit, 0, {}},
                    false,
                    "the package manager could not be reached. Remove the package \"velmora\" with it",
                    ENOTCONN}),
    [](const ::testing::TestParamInfo<PackageCase>& info) { return std::string(info.param.name); });

} // namespace
