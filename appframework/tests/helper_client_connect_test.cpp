// The job client's decisions: when the installed helper is used as it is,
// when it is asked to leave and a new one blessed, how blessing failures
// and refused prompts reach the caller, and the prompts themselves.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "appframework/tests/helper_client_test_support.h"

namespace {

using namespace helperclienttest;

// Tests compare journal entries as whole strings, so this right and the message entries below must
// appear exactly as the journal writes them. An authorization entry, for example, is "authorize ",
// this right, a space and then the prompt.
const std::string kBlessRight = launchd::kJobBlessRight;
const std::string kRemoveSelfEntry = std::string("msg ") + KTHelperRemoveSelfMessageType;
const std::string kInstallEntry = std::string("msg ") + KTHelperInstallMessageType;

// Gives the position of the first match, or -1 when the entry is absent. Since -1 is smaller than
// any real position, an order check built on it means something only together with a check that
// the earlier entry was recorded.
std::ptrdiff_t indexOf(const std::vector<std::string>& entries, const std::string& entry)
{
    const auto it = std::find(entries.begin(), entries.end(), entry);
    return it == entries.end() ? -1 : it - entries.begin();
}

// The keys a request carried over the wire (out-of-band ones are the
// receiving side's own).
// --- the version check ----------------------------------------------------------

enum class Arguments { program, empty, missing };

struct VersionCase {
    // GoogleTest finds this function by argument-dependent lookup and prints the case name in
    // failure messages instead of the raw bytes of the struct.
    friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    bool job;                   // the system domain has the job
    Arguments arguments;
    ns::Value installedVersion; // null: the key is missing
    ns::Value bundledVersion;
    bool expectInstalled;
};

class VersionCheckTest : public HelperClientTest, public ::testing::WithParamInterface<VersionCase> {};

// Each row scripts the system state, runs the check once, and then reads both the returned answer
// and the journal for side effects. The journal part matters because a negative answer also sends
// a message and waits.
TEST_P(VersionCheckTest, UsesTheInstalledHelperOnlyWhenItsVersionIsTheBundlesCopy)
{
    const VersionCase& c = GetParam();
    {
        std::lock_guard lock(system_.mutex);
        // Arguments::missing matches neither inner condition, so the job then has no
        // ProgramArguments key at all, while Arguments::empty gives it an array without elements.
        // Both leave the check without a program path to look up.
        if (c.job) {
            ns::Dict job{{"Label", KTPrivilegedHelperLabel}};
            if (c.arguments == Arguments::program) job.set("ProgramArguments", ns::Array{installedProgram_});
            if (c.arguments == Arguments::empty) job.set("ProgramArguments", ns::Array{});
            system_.job = job;
        }
        // Both property lists are filled in for every row, even without a job. In the "no_job" row
        // the two versions are equal, so only the absent job can make the answer false.
        ns::Dict installed{{"CFBundleIdentifier", KTPrivilegedHelperLabel}};
        if (!c.installedVersion.isNull()) installed.set("CFBundleVersion", c.installedVersion);
        ns::Dict bundled{{"CFBundleIdentifier", KTPrivilegedHelperLabel}};
        if (!c.bundledVersion.isNull()) bundled.set("CFBundleVersion", c.bundledVersion);
        system_.programInfo[installedProgram_] = installed;
        system_.programInfo[bundledHelper_] = bundled;
    }
    FakeHelper helper(system_.journal);

    EXPECT_EQ(KTSMJobClient::isBlessedJobInstalled(KTPrivilegedHelperLabel), c.expectInstalled);

    // An installed helper that is not the bundle's version is asked to leave
    // and given a second; without a job there is nobody to ask.
    const bool asked = c.job && !c.expectInstalled;
    // The row "older" has a job and expects false, so one message is due. "no_job" also expects
    // false, but asked is false there and the count must be zero.
    EXPECT_EQ(system_.journal.count(kRemoveSelfEntry), asked ? 1u : 0u);
    EXPECT_EQ(system_.journal.count("sleep 1000000"), asked ? 1u : 0u);
    EXPECT_EQ(system_.journal.countPrefix("authorize"), 0u) << "the check never prompts";
    EXPECT_EQ(system_.journal.countPrefix("bless"), 0u);
    if (asked) {
        // The size assertion has to come first, because the lines after it index the first
        // request.
        const auto requests = helper.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The request to leave has the message type as its sole key on the wire. The tag is
        // checked separately through verifiedTags().
        EXPECT_EQ(wireKeys(requests[0]), std::vector<std::string>{KTIPCMessageTypeKey});
        EXPECT_EQ(helper.verifiedTags(), 1);
        // The wait must follow the message, since it is the time the helper gets to leave. Both
        // entries were counted above, so neither position should be the -1 of a missing entry.
        EXPECT_LT(indexOf(system_.journal.entries(), kRemoveSelfEntry),
                  indexOf(system_.journal.entries(), "sleep 1000000"));
    } else {
        EXPECT_TRUE(helper.requests().empty());
    }
}

// Two missing versions do not count as equal, and the integer 109 does not match the string "109",
// so a match needs a value on both sides and the same type. The row names become test names, so
// they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionCheckTest,
    ::testing::Values(
        VersionCase{"same", true, Arguments::program, ns::Value("1.0.9"), ns::Value("1.0.9"), true},
        VersionCase{"older", true, Arguments::program, ns::Value("1.0.8"), ns::Value("1.0.9"), false},
        // Equality, not order: a newer installed helper is replaced too.
        VersionCase{"newer", true, Arguments::program, ns::Value("1.0.10"), ns::Value("1.0.9"), false},
        VersionCase{"installed_without_version", true, Arguments::program, ns::Value(), ns::Value("1.0.9"), false},
        VersionCase{"neither_has_a_version", true, Arguments::program, ns::Value(), ns::Value(), false},
        VersionCase{"bundle_copy_without_version", true, Arguments::program, ns::Value("1.0.9"), ns::Value(), false},
        VersionCase{"number_is_not_the_text", true, Arguments::program, ns::Value(109), ns::Value("109"), false},
        VersionCase{"empty_program_arguments", true, Arguments::empty, ns::Value("1.0.9"), ns::Value("1.0.9"), false},
        VersionCase{"no_program_arguments", true, Arguments::missing, ns::Value("1.0.9"), ns::Value("1.0.9"), false},
        VersionCase{"no_job", false, Arguments::program, ns::Value("1.0.9"), ns::Value("1.0.9"), false}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// No FakeHelper is created, so the request to leave has no receiver. The wait exists for a helper
// that was asked to go, and without one it would only delay the caller.
TEST_F(HelperClientTest, OutdatedHelperThatCannotBeReachedIsNotWaitedFor)
{
    installJob("1.0.8", "1.0.9");
    EXPECT_FALSE(KTSMJobClient::isBlessedJobInstalled(KTPrivilegedHelperLabel));
    EXPECT_EQ(system_.journal.countPrefix("sleep"), 0u);
}

// --- connecting -------------------------------------------------------------------

TEST_F(HelperClientTest, SameVersionIsUsedWithoutAnyPrompt)
{
    installJob("1.0.9", "1.0.9");
    FakeHelper helper(system_.journal);

    // Comparing the whole journal with a single entry rules out a prompt, a blessing, a wait and a
    // request to leave all at once.
    EXPECT_EQ(runTrustedInstall(0, 0), 0);
    EXPECT_EQ(system_.journal.entries(), std::vector<std::string>{kInstallEntry});
    EXPECT_EQ(helper.verifiedTags(), 1);
}

// The application shell calls it on its main thread, which then runs no
// loop until the outcome is known: nothing on the way may need it.
TEST_F(HelperClientTest, RunTrustedInstallWorksOnTheMainThreadItBlocks)
{
    // The test proves something only when its body runs on the main thread, so that is asserted
    // before anything else.
    ASSERT_TRUE(ns::isMainThread());
    installJob("1.0.8", "1.0.9");
    FakeHelper helper(system_.journal);

    struct Watchdog {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // The detached thread can outlive this test body, so it holds its own shared pointer to the
    // mutex, the condition variable and the flag.
    auto watchdog = std::make_shared<Watchdog>();
    std::thread([watchdog] {
        std::unique_lock lock(watchdog->mutex);
        // The predicate form also copes with a notification sent before the wait begins, as it
        // reads the flag first. It yields false only if the time runs out with the flag still
        // unset. Aborting is then the way out, because the blocked main thread could not report a
        // failure itself.
        if (!watchdog->cv.wait_for(lock, kPatience, [&] { return watchdog->done; })) {
            std::fprintf(stderr, "KTRunTrustedInstall blocked the main thread for good\n");
            std::abort();
        }
    }).detach();

    const std::int64_t result = KTRunTrustedInstall(0, 0);
    {
        // The flag changes under the mutex so that the change cannot slip in between the
        // watchdog's look at the flag and its going to sleep, which would lose the notification.
        std::lock_guard lock(watchdog->mutex);
        watchdog->done = true;
    }
    watchdog->cv.notify_all();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(system_.journal.count(kInstallEntry), 1u);
}

TEST_F(HelperClientTest, ConnectingWithoutTheErrorHandsOverTheSameJobOrNone)
{
    // The promise is shared with the handler, so it stays alive for as long as the handler does,
    // whichever thread the handler runs on.
    auto connectJobOnly = [] {
        auto promise = std::make_shared<std::promise<std::shared_ptr<KTSMJobClient>>>();
        auto future = promise->get_future();
        KTSMJobClient::connectToPrivilegedServiceNamed(
            KTPrivilegedHelperLabel, [promise](std::shared_ptr<KTSMJobClient> job) { promise->set_value(job); });
        EXPECT_EQ(future.wait_for(kPatience), std::future_status::ready);
        return future.get();
    };

    installJob("1.0.9", "1.0.9");
    {
        // The inner scope ends the helper's life before the second attempt. The installed version
        // still matches then, so what changes is that nobody answers.
        FakeHelper helper(system_.journal);
        const auto job = connectJobOnly();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->name(), KTPrivilegedHelperLabel);
        EXPECT_TRUE(job->connection());
    }
    // No helper to reach and the prompt refused: no job.
    system_.authorizationGranted = false;
    EXPECT_FALSE(connectJobOnly());
    // The count spans both attempts: the first connected without a prompt, and the second asked
    // once and was refused.
    EXPECT_EQ(system_.journal.countPrefix("authorize"), 1u);
}

TEST_F(HelperClientTest, OtherVersionLeavesBeforeTheNewOneIsBlessedAfterAnInstallPrompt)
{
    installJob("1.0.8", "1.0.9");
    // This one helper object answers throughout, before and after the blessing, which is why it
    // ends up with two verified tags.
    FakeHelper helper(system_.journal);

    EXPECT_EQ(runTrustedInstall(0, 0), 0);

    const auto entries = system_.journal.entries();
    const std::vector<std::string> expected{
        kRemoveSelfEntry,
        "sleep 1000000",
        "authorize " + kBlessRight + " Install Velmora\n\n",
        std::string("bless ") + KTPrivilegedHelperLabel + " " + bundle_,
        "activate",
        "sleep 200000",
        kInstallEntry,
    };
    // Equality of the full list fixes the order as well as the contents: the old helper is told to
    // leave and given its time before the user sees the prompt, and the install message goes out
    // only after activation and a further wait.
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(system_.authorizationRights, std::vector<std::string>{kBlessRight});
    // removeSelf_ and the install both came tagged.
    EXPECT_EQ(helper.verifiedTags(), 2);
}

TEST_F(HelperClientTest, InstalledHelperThatCannotBeReachedIsBlessedAgain)
{
    installJob("1.0.9", "1.0.9");
    // Empty at first, so connecting fails although the versions match. The hook below fills it
    // during blessing, and it holds a reference to this local, so it must not run after the test
    // body ends.
    std::unique_ptr<FakeHelper> helper;
    // The helper starts on its first connection after blessing, as socket
    // activation starts it.
    system_.afterBless = [&] { helper = std::make_unique<FakeHelper>(system_.journal); };

    EXPECT_EQ(runTrustedInstall(0, 0), 0);
    EXPECT_EQ(system_.journal.countPrefix("bless "), 1u);
    EXPECT_EQ(system_.journal.count(kInstallEntry), 1u);
}

TEST_F(HelperClientTest, BlessThatFailsOnceAndThenSucceedsYieldsAJobWithoutError)
{
    // Only the first attempt is scripted to fail. The second finds no scripted outcome left and
    // succeeds.
    system_.blessOutcomes = {ns::Error(launchd::kJobErrorDomain, launchd::kJobErrorInternalFailure)};
    std::unique_ptr<FakeHelper> helper;
    system_.afterBless = [&] { helper = std::make_unique<FakeHelper>(system_.journal); };

    const auto outcome = connectAndWait();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->job);
    EXPECT_FALSE(outcome->error) << outcome->error->description();
    EXPECT_FALSE(outcome->onMainThread);
    EXPECT_EQ(outcome->job->name(), KTPrivilegedHelperLabel);

    const std::string bless = std::string("bless ") + KTPrivilegedHelperLabel + " " + bundle_;
    // One authorization covers both attempts: the retry comes after a wait of 200000 and does not
    // prompt again. Activation follows only the blessing that succeeded.
    const std::vector<std::string> expected{
        "authorize " + kBlessRight + " Install Velmora\n\n", bless, "sleep 200000", bless, "activate", "sleep 200000",
    };
    EXPECT_EQ(system_.journal.entries(), expected);
    // A failure that the retry makes good is logged at debug level only. The error level is kept
    // for a failure that is final.
    EXPECT_EQ(log_->linesStartingWith(KT::log::level_debug, "Failed to bless job: ").size(), 1u);
    EXPECT_TRUE(log_->linesStartingWith(KT::log::level_error, "Failed to bless job: ").empty());

    // The job's connection reaches the helper.
    std::promise<std::optional<ns::Error>> done;
    // The handler receives an empty optional on success, which is what the last expectation of
    // this test checks.
    KTTrustedInstallClient::installUsingJob(outcome->job,
                                            [&done](std::optional<ns::Error> error) { done.set_value(error); });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(future.get());
}

// --- failures of blessing and authorization ------------------------------------------

struct BlessCase {
    friend void PrintTo(const BlessCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    bool authorizationGranted;
    std::vector<std::int64_t> outcomes; // launchd error codes of the attempts in turn; 0: success
    bool helperStarts;                  // a helper can be reached after blessing
    // Counted for one connection. The test connects twice and expects double this number at the
    // end.
    std::size_t expectBlessCalls;
    // Empty means that the handler gets neither a job nor an error, as after a refused prompt or
    // when the blessed helper cannot be reached.
    std::optional<std::int64_t> expectError; // the connecting handler's launchd code
    std::int64_t expectResult;               // KTRunTrustedInstall
};

class BlessFailureTest : public HelperClientTest, public ::testing::WithParamInterface<BlessCase> {
protected:
    // Puts the scripted outcomes back to their start, so it is called before each of the two
    // connections. Without the second call, the second connection would not be sure to meet the
    // same sequence of failures. A code of 0 becomes a default ns::Error, which stands for success
    // in this list.
    void arm()
    {
        const BlessCase& c = GetParam();
        std::lock_guard lock(system_.mutex);
        system_.authorizationGranted = c.authorizationGranted;
        system_.blessOutcomes.clear();
        for (auto code : c.outcomes) {
            system_.blessOutcomes.push_back(code == 0 ? ns::Error()
                                                      : ns::Error(launchd::kJobErrorDomain, code,
                                                                  ns::Dict{{ns::NSLocalizedDescriptionKey, "scripted"}}));
        }
    }
};

// Runs one scenario twice, first through the connecting handler to see the job and error, then
// through the install call to see the number that the caller gets.
TEST_P(BlessFailureTest, ReachesTheCallerAsThePlatformErrorOrNotConnected)
{
    const BlessCase& c = GetParam();
    std::unique_ptr<FakeHelper> helper;
    if (c.helperStarts) {
        system_.afterBless = [&] {
            // A helper that is already running is kept if the hook fires again, as it can in the
            // second half of the test.
            if (!helper) helper = std::make_unique<FakeHelper>(system_.journal);
        };
    }

    arm();
    const auto outcome = connectAndWait();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->job);
    EXPECT_EQ(system_.journal.countPrefix("bless "), c.expectBlessCalls);
    if (c.expectError) {
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->domain(), launchd::kJobErrorDomain);
        EXPECT_EQ(outcome->error->code(), *c.expectError);
    } else {
        EXPECT_FALSE(outcome->error) << outcome->error->description();
    }
    const std::size_t errorLines = log_->linesStartingWith(KT::log::level_error, "Failed to bless job: ").size();
    // An error line is due only when the second attempt also failed with an error that is passed
    // on. "other_failures" has two calls and an error, giving one line, while
    // "pkexec_dismissed_on_retry" has two calls but no error, giving none.
    EXPECT_EQ(errorLines, c.expectError && c.expectBlessCalls == 2 ? 1u : 0u);
    if (!c.authorizationGranted) {
        EXPECT_EQ(log_->linesStartingWith(KT::log::level_debug, "Failed to get right " + kBlessRight + ": ").size(),
                  1u);
    }

    arm();
    EXPECT_EQ(runTrustedInstall(0, 0), c.expectResult);
    // The journal still holds the first connection's entries, so the totals add up: two attempts
    // per connection make four here, and a refused prompt leaves it at zero.
    EXPECT_EQ(system_.journal.countPrefix("bless "), 2 * c.expectBlessCalls);
}

constexpr std::int64_t kInternal = launchd::kJobErrorInternalFailure;
constexpr std::int64_t kDismissed = launchd::kJobErrorAuthorizationFailure;
constexpr std::int64_t kToolNotValid = launchd::kJobErrorToolNotValid;
constexpr std::int64_t kMustBeEnabled = launchd::kJobErrorJobMustBeEnabled;
// The caller's code for a helper that systemd would not enable (0x7BADBEF0).
constexpr std::int64_t kBlessFailed = 2074984176;

// Only a final "must be enabled" error yields kBlessFailed, and the other rows end in ENOTCONN. A
// dismissed dialog stops the attempts at once, so "pkexec_dismissed" sees one blessing and not
// two. In the last row the blessing itself succeeds, and the missing helper alone prevents a job.
INSTANTIATE_TEST_SUITE_P(
    Failures, BlessFailureTest,
    ::testing::Values(
        BlessCase{"prompt_refused", false, {}, true, 0, std::nullopt, ENOTCONN},
        // pkexec's own dialog dismissed: the user is not asked again.
        BlessCase{"pkexec_dismissed", true, {kDismissed}, true, 1, std::nullopt, ENOTCONN},
        BlessCase{"pkexec_dismissed_on_retry", true, {kInternal, kDismissed}, true, 2, std::nullopt, ENOTCONN},
        BlessCase{"must_be_enabled_twice", true, {kMustBeEnabled, kMustBeEnabled}, true, 2, kMustBeEnabled,
                  kBlessFailed},
        BlessCase{"other_failures", true, {kInternal, kToolNotValid}, true, 2, kToolNotValid, ENOTCONN},
        // The last attempt's error decides.
        BlessCase{"must_be_enabled_then_other", true, {kMustBeEnabled, kInternal}, true, 2, kInternal, ENOTCONN},
        BlessCase{"other_then_must_be_enabled", true, {kInternal, kMustBeEnabled}, true, 2, kMustBeEnabled,
                  kBlessFailed},
        BlessCase{"blessed_but_unreachable", true, {0}, false, 1, std::nullopt, ENOTCONN}),
    [](const ::testing::TestParamInfo<BlessCase>& info) { return std::string(info.param.name); });

// --- prompts --------------------------------------------------------------------------

struct PromptCase {
    friend void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    ns::Dict localizable;  // en.lproj/Localizable.strings (empty: none)
    ns::Dict infoPlistStrings; // en.lproj/InfoPlist.strings (empty: none)
    const char* install;
    const char* uninstall;
};

class PromptTest : public HelperClientTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptTest, AreTheLocalisedTextsFilledWithTheBundleNameAndTwoLineFeeds)
{
    const PromptCase& c = GetParam();
    // The files must be in place before the first prompt is requested. With an empty dictionary no
    // file is written, and the key itself serves as the text: "Install %@" becomes "Install
    // Velmora" and two line feeds.
    if (!c.localizable.empty()) writePlist(bundle_ + "/Contents/Resources/en.lproj/Localizable.strings", c.localizable);
    if (!c.infoPlistStrings.empty()) {
        writePlist(bundle_ + "/Contents/Resources/en.lproj/InfoPlist.strings", c.infoPlistStrings);
    }
    EXPECT_EQ(KTSMJobClient::installPrompt(), c.install);
    EXPECT_EQ(KTSMJobClient::uninstallPrompt(), c.uninstall);

    // The prompt is the one the authorizations are asked with.
    EXPECT_TRUE(KTSMJobClient::installBlessedJobWithName(KTPrivilegedHelperLabel));
    // Ties the text returned above to the one really shown. Installing asks for the blessing
    // right, while uninstalling asks for the modify right with its own prompt.
    EXPECT_EQ(system_.journal.count("authorize " + kBlessRight + " " + c.install), 1u);
    EXPECT_TRUE(KTSMJobClient::uninstallSystemDaemonWithName(KTPrivilegedHelperLabel));
    EXPECT_EQ(system_.journal.count(std::string("authorize ") + launchd::kJobModifyRight + " " + c.uninstall), 1u);
}

// In the last row "Install %s %d %@ %@" has only its first %@ replaced, so the second remains in
// the result. That table has no uninstall entry, so the uninstall prompt falls back to its key.
INSTANTIATE_TEST_SUITE_P(
    Prompts, PromptTest,
    ::testing::Values(
        PromptCase{"untranslated", {}, {}, "Install Velmora\n\n", "Uninstall Velmora\n\n"},
        PromptCase{"translated",
                   ns::Dict{{"Install %@", "Allow %@ to install its helper"},
                            {"Uninstall %@", "Allow %@ to remove its helper"}},
                   {},
                   "Allow Velmora to install its helper\n\n",
                   "Allow Velmora to remove its helper\n\n"},
        PromptCase{"localised_name", {}, ns::Dict{{"CFBundleName", "Velmora Pro"}}, "Install Velmora Pro\n\n",
                   "Uninstall Velmora Pro\n\n"},
        // Only the placeholder is filled: other conversions stay text.
        PromptCase{"other_conversions_stay_text",
                   ns::Dict{{"Install %@", "Install %s %d %@ %@"}},
                   {},
                   "Install %s %d Velmora %@\n\n",
                   "Uninstall Velmora\n\n"}),
    [](const ::testing::TestParamInfo<PromptCase>& info) { return std::string(info.param.name); });

// --- the job client ----------------------------------------------------------------------

TEST_F(HelperClientTest, DestroyingTheJobClientClosesItsConnection)
{
    FakeHelper helper(system_.journal);
    auto connection = KTSMJobClient::privilegedConnection(KTPrivilegedHelperLabel);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->aerrorHandler()) << "the privileged connection is tagged";
    // The test keeps its own reference to the connection. It can therefore still query it once the
    // job client is gone, and the closing must come from the client's destruction, not from the
    // last reference being dropped.
    auto job = KTSMJobClient::jobClientWithConnection(connection, KTPrivilegedHelperLabel);
    EXPECT_EQ(job->connection(), connection);
    EXPECT_FALSE(connection->isDead());

    job.reset();
    const auto end = std::chrono::steady_clock::now() + kPatience;
    // The closing is not assumed to be complete when reset() returns, so the state is polled up to
    // a deadline. The expectation after the loop decides the result, whether the loop ended by
    // success or by time.
    while (!connection->isDead() && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(connection->isDead());
}

// With no FakeHelper running, the caller gets a null pointer and not a connection that is already
// dead, so a plain null test is enough to detect this.
TEST_F(HelperClientTest, PrivilegedConnectionToNoHelperIsNull)
{
    EXPECT_FALSE(KTSMJobClient::privilegedConnection(KTPrivilegedHelperLabel));
}

} // namespace
