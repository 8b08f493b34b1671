// What the install client sends to the helper and how the helper's answer
// (or its silence) becomes the caller's outcome; the uninstall that runs a
// step of the caller's only once the helper is reached.
#include <cerrno>

#include "appframework/tests/helper_client_test_support.h"

namespace {

using namespace helperclienttest;

// These strings repeat what FakeHelper and FakeSystem write into the journal, letter for letter,
// because the tests look for whole entries or compare the whole list. A change of wording in the
// fakes has to be made here too.
const std::string kModifyRight = launchd::kJobModifyRight;
const std::string kUninstallEntry = std::string("msg ") + KTHelperUninstallMessageType;
const std::string kRemoveEntry = std::string("remove ") + KTPrivilegedHelperLabel;
// BSD's EBADRPC, which the client reports for a request without a usable
// reply.
constexpr std::int64_t kNoReply = 72;

// Turns an absent entry and an entry of another type into two different texts, so a failed
// comparison shows which it was and a test can expect "(absent)" directly.
std::string stringOf(const MessagePtr& message, const char* key)
{
    const auto value = message->objectForKey(key);
    return value ? value->string().value_or("(not a string)") : "(absent)";
}

// Calls start with a completion and blocks until that completion runs; an empty result means
// success. The main run loop does not turn meanwhile, so a completion that depended on it would
// time out when the test itself runs on the main thread.
std::optional<ns::Error> waitForCompletion(const std::function<void(KTTrustedInstallClient::Completion)>& start,
                                           bool* onMainThread = nullptr)
{
    // Shared with the completion, which may still run after the wait has timed out and this frame
    // is gone. A promise takes one value only, so a second call of the completion would throw.
    auto promise = std::make_shared<std::promise<std::pair<std::optional<ns::Error>, bool>>>();
    auto future = promise->get_future();
    start([promise](std::optional<ns::Error> error) { promise->set_value({std::move(error), ns::isMainThread()}); });
    if (future.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "the completion never ran";
        // A non-empty error, so that a test expecting success fails as well, with a code that none
        // of the tests expects. onMainThread stays untouched on this path.
        return ns::Error("test", -1);
    }
    auto [error, main] = future.get();
    if (onMainThread) *onMainThread = main;
    return error;
}

// --- install: the answer decides the result ----------------------------------------------

struct AnswerCase {
    // GoogleTest finds this through the argument's type and prints the case's name in failure
    // messages instead of its raw bytes.
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
    // Also becomes the test's suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    Answer answer;
    ns::Error error; // with Answer::failure
    // The number the caller gets back: 0 for success, otherwise the code of the error, whatever
    // its domain.
    std::int64_t expect;
};

class InstallAnswerTest : public HelperClientTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(InstallAnswerTest, BecomesTheResultOfRunTrustedInstall)
{
    const AnswerCase& c = GetParam();
    // With the same version installed and bundled, the client uses the helper that is already
    // there: the uninstall tests with this setup see no "bless" entry in the journal.
    installJob("1.0.9", "1.0.9");
    FakeHelper helper(system_.journal);
    helper.answerWith(c.answer, c.error);

    // runTrustedInstall yields nullopt after a timeout, which equals none of the expected codes.
    EXPECT_EQ(runTrustedInstall(0, 0), c.expect);

    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->type(), std::optional<std::string>(KTHelperInstallMessageType));
    // The comparison includes the order of the keys. wireKeys has already dropped the out-of-band
    // ones, so an extra entry such as a root would show up here.
    EXPECT_EQ(wireKeys(requests[0]), (std::vector<std::string>{KTHelperURLKey, KTIPCMessageTypeKey}))
        << "no install root unless one is given";
    EXPECT_EQ(stringOf(requests[0], KTHelperURLKey), bundleURL());
    // An install never removes the helper.
    EXPECT_EQ(system_.journal.countPrefix("remove"), 0u);
}

// The error's code passes through unchanged: code 88 in the "KTTrustedInstaller" domain comes back
// as 88, just as EPERM comes back from the POSIX domain.
INSTANTIATE_TEST_SUITE_P(
    Answers, InstallAnswerTest,
    ::testing::Values(AnswerCase{"success", Answer::success, {}, 0},
                      AnswerCase{"posix_failure", Answer::failure, ns::Error::posix(EPERM), EPERM},
                      AnswerCase{"installer_failure", Answer::failure, ns::Error("KTTrustedInstaller", 88), 88},
                      AnswerCase{"no_reply", Answer::hangUp, {}, kNoReply},
                      // An error entry that holds no error is not a success.
                      AnswerCase{"unreadable_error", Answer::unreadable, {}, kNoReply}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(HelperClientTest, NoReplyIsAPosixErrorWithItsOwnDescription)
{
    FakeHelper helper(system_.journal);
    helper.answerWith(Answer::hangUp);
    // The job is built straight on a connection, so no installed job has to be scripted and the
    // whole error can be examined, not just its code. The helper above must be listening before
    // this line connects.
    auto job = KTSMJobClient::jobClientWithConnection(KTSMJobClient::privilegedConnection(KTPrivilegedHelperLabel),
                                                      KTPrivilegedHelperLabel);
    ASSERT_TRUE(job->connection());

    // Starts as true so that the check at the end passes only if the completion really ran and
    // reported another thread.
    bool onMain = true;
    const auto error = waitForCompletion([&](auto done) { KTTrustedInstallClient::installUsingJob(job, done); },
                                         &onMain);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), ns::NSPOSIXErrorDomain);
    EXPECT_EQ(error->code(), kNoReply);
    // Linux calls 72 something else; the error says what happened.
    EXPECT_EQ(error->localizedDescription(), "RPC struct is bad");
    EXPECT_FALSE(onMain);
}

TEST_F(HelperClientTest, InstallRootTravelsAsADirectoryURL)
{
    FakeHelper helper(system_.journal);
    auto job = KTSMJobClient::jobClientWithConnection(KTSMJobClient::privilegedConnection(KTPrivilegedHelperLabel),
                                                      KTPrivilegedHelperLabel);
    ASSERT_TRUE(job->connection());

    const auto error = waitForCompletion([&](auto done) {
        KTTrustedInstallClient::installUsingJob(job, std::string("/tmp/stage root/velmora"), done);
    });
    EXPECT_FALSE(error) << error->description();

    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(stringOf(requests[0], KTHelperRootKey), "file:///tmp/stage%20root/velmora/");
    EXPECT_EQ(stringOf(requests[0], KTHelperURLKey), bundleURL());
    // The tag is checked before the request reaches the handler, so by the time the reply has
    // completed the call the count is settled: one request, one verified tag.
    EXPECT_EQ(helper.verifiedTags(), 1);
}

// Both uninstalls use one job. That works because the scripted removal only writes to the journal:
// the helper goes on listening and answers the second request too.
TEST_F(HelperClientTest, UninstallRootTravelsAsADirectoryURLOnlyWhenGiven)
{
    FakeHelper helper(system_.journal);
    auto job = KTSMJobClient::jobClientWithConnection(KTSMJobClient::privilegedConnection(KTPrivilegedHelperLabel),
                                                      KTPrivilegedHelperLabel);
    ASSERT_TRUE(job->connection());

    EXPECT_FALSE(waitForCompletion([&](auto done) {
        KTTrustedInstallClient::uninstallUsingJob(job, true, std::string("/srv/stage"), done);
    }));
    EXPECT_FALSE(waitForCompletion([&](auto done) { KTTrustedInstallClient::uninstallUsingJob(job, false, done); }));

    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(stringOf(requests[0], KTHelperRootKey), "file:///srv/stage/");
    // Comparing optionals makes a missing key fail the check without being dereferenced.
    EXPECT_EQ(requests[0]->objectForKey(KTHelperUninstallHostKey), std::optional<ns::Value>(ns::Value(true)));
    EXPECT_EQ(stringOf(requests[1], KTHelperRootKey), "(absent)");
    EXPECT_EQ(requests[1]->objectForKey(KTHelperUninstallHostKey), std::optional<ns::Value>(ns::Value(false)));
    // Each successful uninstall removed the helper's job.
    EXPECT_EQ(system_.journal.count(kRemoveEntry), 2u);
}

// Only the URL entry is replaced; the caller's other entry must arrive as it was put. The helper
// answers this made-up type like an ordinary request, hence no error.
TEST_F(HelperClientTest, SendMessageSetsTheBundleURLOverWhatTheCallerPut)
{
    FakeHelper helper(system_.journal);
    auto job = KTSMJobClient::jobClientWithConnection(KTSMJobClient::privilegedConnection(KTPrivilegedHelperLabel),
                                                      KTPrivilegedHelperLabel);
    auto message = KTIPCMessage::messageWithType("KTprobe");
    message->setObject(ns::Value("file:///somewhere/else.app/"), KTHelperURLKey);
    message->setObject(ns::Value(7), "n");

    const auto error = waitForCompletion([&](auto done) { KTTrustedInstallClient::sendMessage(message, job, done); });
    EXPECT_FALSE(error);
    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(stringOf(requests[0], KTHelperURLKey), bundleURL());
    EXPECT_EQ(requests[0]->objectForKey("n"), std::optional<ns::Value>(ns::Value(7)));
}

// No helper is started and there is no connection to fail. The completion must still run, with the
// same code 72 as for a lost reply, or the caller would wait forever.
TEST_F(HelperClientTest, SendMessageWithoutAJobReportsNoReply)
{
    const auto error = waitForCompletion([&](auto done) {
        KTTrustedInstallClient::sendMessage(KTIPCMessage::messageWithType(KTHelperInstallMessageType), nullptr, done);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kNoReply);
}

// --- uninstall ------------------------------------------------------------------------------

struct TrashCase {
    friend void PrintTo(const TrashCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    // An int, as KTRunTrustedInstall takes it: 0 keeps the bundle and any other value trashes it,
    // which the case with 2 pins down.
    int moveToTrash;
    bool expectHost;
};

class UninstallTest : public HelperClientTest, public ::testing::WithParamInterface<TrashCase> {};

TEST_P(UninstallTest, AlwaysSaysWhetherToTrashTheBundleAndThenRemovesTheHelper)
{
    const TrashCase& c = GetParam();
    installJob("1.0.9", "1.0.9");
    FakeHelper helper(system_.journal);

    EXPECT_EQ(runTrustedInstall(1, c.moveToTrash), 0);

    const auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]->type(), std::optional<std::string>(KTHelperUninstallMessageType));
    EXPECT_EQ(wireKeys(requests[0]),
              (std::vector<std::string>{KTHelperUninstallHostKey, KTHelperURLKey, KTIPCMessageTypeKey}));
    const auto host = requests[0]->objectForKey(KTHelperUninstallHostKey);
    ASSERT_TRUE(host);
    // Checked before the value is read: the flag has to travel as a boolean, not as the caller's
    // int.
    ASSERT_TRUE(host->isBoolean()) << host->description();
    EXPECT_EQ(host->boolean(), c.expectHost);
    EXPECT_EQ(stringOf(requests[0], KTHelperURLKey), bundleURL());

    // The helper goes after the successful uninstall, with a prompt of its
    // own.
    const std::vector<std::string> expected{
        kUninstallEntry,
        "authorize " + kModifyRight + " Uninstall Velmora\n\n",
        kRemoveEntry,
        "activate",
    };
    // The whole list is compared, so order counts and any extra step, such as a blessing or a
    // sleep, fails the test. The helper writes its "msg" entry before it answers, which puts the
    // request ahead of the removal.
    EXPECT_EQ(system_.journal.entries(), expected);
    // Only blessing and removal add to this list, so a single right here belongs to the
    // authorization that the removal was given.
    EXPECT_EQ(system_.authorizationRights, std::vector<std::string>{kModifyRight});
}

INSTANTIATE_TEST_SUITE_P(Trash, UninstallTest,
                         ::testing::Values(TrashCase{"keep_bundle", 0, false}, TrashCase{"trash_bundle", 1, true},
                                           TrashCase{"any_nonzero_flag", 2, true}),
                         [](const ::testing::TestParamInfo<TrashCase>& info) { return std::string(info.param.name); });

TEST_F(HelperClientTest, FailedUninstallKeepsTheHelperAndReturnsItsError)
{
    installJob("1.0.9", "1.0.9");
    FakeHelper helper(system_.journal);
    helper.answerWith(Answer::failure, ns::Error::posix(EACCES));

    EXPECT_EQ(runTrustedInstall(1, 1), EACCES);
    // The request is the only entry: after a failure there is no prompt, no removal and no
    // activation.
    EXPECT_EQ(system_.journal.entries(), std::vector<std::string>{kUninstallEntry});
}

// A lost reply leaves open whether the uninstall took place, so it counts as a failure and the
// helper stays.
TEST_F(HelperClientTest, UninstallWithoutReplyKeepsTheHelper)
{
    installJob("1.0.9", "1.0.9");
    FakeHelper helper(system_.journal);
    helper.answerWith(Answer::hangUp);

    EXPECT_EQ(runTrustedInstall(1, 0), kNoReply);
    EXPECT_EQ(system_.journal.countPrefix("remove"), 0u);
}

// The uninstall itself has succeeded by the time the removal fails, so the caller still gets 0 and
// the failure goes only to the log.
TEST_F(HelperClientTest, UninstallSucceedsEvenWhenTheHelperCannotBeRemoved)
{
    installJob("1.0.9", "1.0.9");
    FakeHelper helper(system_.journal);
    system_.removeFailure = ns::Error(launchd::kJobErrorDomain, launchd::kJobErrorInternalFailure,
                                      ns::Dict{{ns::NSLocalizedDescriptionKey, "unit folder is read-only"}});

    EXPECT_EQ(runTrustedInstall(1, 0), 0);
    // One attempt, with no retry after the failure.
    EXPECT_EQ(system_.journal.count(kRemoveEntry), 1u);
    const auto lines = log_->linesStartingWith(KT::log::level_error, "Failed to uninstall system daemon job: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("unit folder is read-only"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].back(), '\n');
}

// The current helper is installed, so reaching it needs no prompt and the refusal hits only the
// one for the removal. The removal is then never called, and the refusal is logged at debug level,
// where a removal that fails is logged as an error.
TEST_F(HelperClientTest, UninstallSucceedsWhenTheRemovalPromptIsRefused)
{
    installJob("1.0.9", "1.0.9");
    FakeHelper helper(system_.journal);
    system_.authorizationGranted = false;

    EXPECT_EQ(runTrustedInstall(1, 0), 0);
    EXPECT_EQ(system_.journal.countPrefix("remove"), 0u);
    EXPECT_EQ(log_->linesStartingWith(KT::log::level_debug, "Failed to get right " + kModifyRight + ": ").size(), 1u);
}

// No job is installed and the authorization for a blessing is refused. KTRunTrustedInstall reports
// ENOTCONN here, whereas KTRunTrustedUninstall reports the same refusal as
// KTHelperClientErrorCanceled, as the "prompt_refused" case below shows.
TEST_F(HelperClientTest, UninstallWhenNoHelperCanBeHadIsNotConnected)
{
    system_.authorizationGranted = false;
    EXPECT_EQ(runTrustedInstall(1, 1), ENOTCONN);
    EXPECT_EQ(system_.journal.countPrefix("remove"), 0u);
}

// --- the uninstall that reaches the helper before anything is stopped ----------------

std::optional<std::int64_t> runTrustedUninstall(bool moveToTrash, Journal& journal)
{
    // Shared with the detached thread, which may set the value after the wait here has given up.
    auto promise = std::make_shared<std::promise<std::int64_t>>();
    auto future = promise->get_future();
    std::thread([promise, moveToTrash, &journal] {
        // The step writes into the same journal as the helper, which is what lets the test compare
        // its position with that of the request.
        promise->set_value(KTRunTrustedUninstall(moveToTrash, [&journal] { journal.add("before"); }));
    }).detach();
    if (future.wait_for(kPatience) != std::future_status::ready) {
        ADD_FAILURE() << "KTRunTrustedUninstall never returned";
        return std::nullopt;
    }
    return future.get();
}

struct UninstallCase {
    friend void PrintTo(const UninstallCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    bool helperInstalled;     // the current helper is installed and listens
    bool authorizationGranted;
    // Used up one per attempt, after which blessing succeeds. A case that must fail on a second
    // attempt as well therefore lists its code twice.
    std::vector<std::int64_t> blessOutcomes; // launchd codes; 0: success
    Answer answer;
    ns::Error error;
    std::int64_t expect;
    // Stands for the request too: the test expects both or neither.
    bool beforeRuns;
};

class TrustedUninstallTest : public HelperClientTest, public ::testing::WithParamInterface<UninstallCase> {};

TEST_P(TrustedUninstallTest, RunsTheStepBeforeTheRequestOnlyOnceTheHelperIsReached)
{
    const UninstallCase& c = GetParam();
    // Stays null unless the case has an installed helper. The checks on the requests below use it
    // without a test for null, so a case with beforeRuns set must also set helperInstalled.
    std::unique_ptr<FakeHelper> helper;
    if (c.helperInstalled) {
        installJob("1.0.9", "1.0.9");
        helper = std::make_unique<FakeHelper>(system_.journal);
        helper->answerWith(c.answer, c.error);
    }
    {
        // The scripted callbacks read these fields under the same mutex. It is released before the
        // client runs, or they would block on it, and taken only after installJob, which locks it
        // itself.
        std::lock_guard lock(system_.mutex);
        system_.authorizationGranted = c.authorizationGranted;
        for (auto code : c.blessOutcomes)
            system_.blessOutcomes.push_back(code == 0 ? ns::Error() : ns::Error(launchd::kJobErrorDomain, code));
    }

    EXPECT_EQ(runTrustedUninstall(true, system_.journal), c.expect);

    // A copy, so the iterators below stay valid even if something is still being added to the
    // journal.
    const auto entries = system_.journal.entries();
    const auto before = std::find(entries.begin(), entries.end(), "before");
    const auto request = std::find(entries.begin(), entries.end(), kUninstallEntry);
    EXPECT_EQ(before != entries.end(), c.beforeRuns);
    EXPECT_EQ(request != entries.end(), c.beforeRuns) << "the request goes exactly when the step before it ran";
    if (c.beforeRuns) {
        // If the request were missing, its iterator would be the end and this would pass; the
        // check on the request above catches that case.
        EXPECT_LT(before, request);
        const auto requests = helper->requests();
        ASSERT_FALSE(requests.empty());
        const auto host = requests[0]->objectForKey(KTHelperUninstallHostKey);
        ASSERT_TRUE(host);
        EXPECT_TRUE(host->boolValue(false));
    }
}

// The same code that the scripted authorization reports when it is refused, here coming from the
// blessing itself.
constexpr std::int64_t kDismissedBlessing = launchd::kJobErrorAuthorizationFailure;
constexpr std::int64_t kInternalBlessing = launchd::kJobErrorInternalFailure;
constexpr std::int64_t kMustBeEnabledBlessing = launchd::kJobErrorJobMustBeEnabled;

// "pkexec_dismissed" lists its code once on purpose of the outcome: a second attempt would succeed
// and end like "blessed_but_unreachable", with ENOTCONN instead of the cancel. The two cases that
// list a code twice keep failing if the client tries again.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, TrustedUninstallTest,
    ::testing::Values(
        UninstallCase{"helper_answers_success", true, true, {}, Answer::success, {}, 0, true},
        UninstallCase{"helper_answers_failure", true, true, {}, Answer::failure, ns::Error::posix(EPERM), EPERM, true},
        // The user's own no: nothing is stopped, nothing is sent.
        UninstallCase{"prompt_refused", false, false, {}, Answer::success, {}, KTHelperClientErrorCanceled, false},
        UninstallCase{"pkexec_dismissed", false, true, {kDismissedBlessing}, Answer::success, {}, KTHelperClientErrorCanceled,
                      false},
        UninstallCase{"bless_failed", false, true, {kInternalBlessing, kInternalBlessing}, Answer::success, {}, ENOTCONN, false},
        UninstallCase{"must_be_enabled", false, true, {kMustBeEnabledBlessing, kMustBeEnabledBlessing}, Answer::success, {},
                      KTTrustedInstallErrorBlessFailed, false},
        // Blessed, but nothing listens: a failure, not a cancel.
        UninstallCase{"blessed_but_unreachable", false, true, {0}, Answer::success, {}, ENOTCONN, false}),
    [](const ::testing::TestParamInfo<UninstallCase>& info) { return std::string(info.param.name); });

} // namespace
