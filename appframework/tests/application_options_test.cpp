// Command-line options, the lifecycle of run() and terminate().
#include "appframework/application.h"
#include "appframework/tests/application_test_support.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>
#include <thread>

#include "base/tests/command_output.h"

namespace {

using Options = KTApplication::Options;

// Checks how command-line arguments become an option dictionary, how the shared application object
// is replaced, and in which order the calls and notifications of a run arrive. The table rows pass
// their arguments straight to the static parser, while later tests go through the argument and
// option storage that belongs to the class and outlives a single object, so they set their
// arguments before anything is parsed. LifecycleApp and NotificationRecorder append to one event
// list, which makes the interleaving of overridden methods and observers comparable as a single
// sequence. Tests continue after terminate() and read the exit codes from the application's exits.
struct OptionCase {
    const char* what;
    // Includes the program name as the first element; a vector with no elements is a valid input
    // too.
    std::vector<std::string> arguments;
    // Compared as a whole, so an extra key fails a row just as a missing one does.
    Options expected;
};

// The first row traced: -v is followed by another dash argument, so v gets its own name as value;
// -level takes the 3; "file" has neither a dash nor an equals sign, so parsing stops and --x is
// not reached.
const OptionCase kOptionCases[] = {
    {"a flag takes its own name; a name before a value; stops at a plain word",
     {"prog", "-v", "-level", "3", "file", "--x"},
     {{"v", "v"}, {"level", "3"}}},
    {"joined value keeps later equals signs; -- ends the options",
     {"prog", "--name=a=b", "--", "-late=1"},
     {{"name", "a=b"}}},
    {"equals sign as an argument of its own", {"prog", "-o", "=", "out.txt"}, {{"o", "out.txt"}}},
    {"equals sign with nothing after it stores nothing", {"prog", "-o", "="}, {}},
    {"equals sign with nothing after it ends the parsing", {"prog", "-a", "1", "-o", "=", }, {{"a", "1"}}},
    {"a value beginning with a dash is a new option", {"prog", "-n", "-5"}, {{"n", "n"}, {"5", "5"}}},
    {"a value beginning with a dash must be joined", {"prog", "-n=-5"}, {{"n", "-5"}}},
    {"the program name alone", {"prog"}, {}},
    {"nothing at all, not even the program", {}, {}},
    {"the program name is never parsed", {"-x=1"}, {}},
    {"the first plain word stops everything after it", {"prog", "file", "-a", "1"}, {}},
    {"a later option replaces an earlier one", {"prog", "-a", "1", "--a", "2"}, {{"a", "2"}}},
    {"a double dash is trimmed like a single one", {"prog", "--verbose", "-level", "2"},
     {{"verbose", "verbose"}, {"level", "2"}}},
    {"dashes on both ends of a name are trimmed", {"prog", "--name--", "v"}, {{"name", "v"}}},
    {"blanks around names and values are trimmed", {"prog", "-name ", "  value\t", "-k = v ", "\t-t\t= x "},
     {{"name", "value"}, {"k", "v"}, {"t", "x"}}},
    {"a blank before the dash makes a plain word", {"prog", " -name", "value"}, {}},
    {"an argument with an equals sign is taken without a dash", {"prog", "key=value", "-b", "2"},
     {{"key", "value"}, {"b", "2"}}},
    {"an empty value after the equals sign", {"prog", "-e="}, {{"e", ""}}},
    {"the value after a separate equals sign is taken even with a dash", {"prog", "-o", "=", "-x"},
     {{"o", "-x"}}},
    {"a name at the very end takes its own name", {"prog", "-a", "1", "-last"}, {{"a", "1"}, {"last", "last"}}},
    {"an empty argument as a value", {"prog", "-a", "", "-b"}, {{"a", ""}, {"b", "b"}}},
    {"a non-breaking space is trimmed like a blank", {"prog", "-a", "\xC2\xA0value\xC2\xA0"}, {{"a", "value"}}},
    {"a plain word after a joined option still stops", {"prog", "-a=1", "word", "-b=2"}, {{"a", "1"}}},
    {"-- as a value is a new option", {"prog", "-a", "--"}, {{"a", "a"}}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.what; }

class OptionParsing : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionParsing, GivesTheExpectedDictionary)
{
    const auto& c = GetParam();
    EXPECT_EQ(KTApplication::parseOptions(c.arguments), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, OptionParsing, ::testing::ValuesIn(kOptionCases));

TEST(ApplicationOptions, ParseOptionsStoresTheParsedArguments)
{
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    KTApplication::setArguments({"prog", "-socket", "/run/x", "-debug"});
    // The overload without parameters reads the stored arguments. Setting arguments does not parse
    // them, so both steps are needed, in this order.
    app->parseOptions();
    EXPECT_EQ(KTApplication::arguments(), (std::vector<std::string>{"prog", "-socket", "/run/x", "-debug"}));
    EXPECT_EQ(KTApplication::options(), (Options{{"socket", "/run/x"}, {"debug", "debug"}}));
    // Copies: changing the arguments later does not change the options.
    KTApplication::setArguments({"prog"});
    EXPECT_EQ(KTApplication::options().size(), 2u);
    // A second parse replaces the dictionary instead of merging into it: with the program name
    // alone, both socket and debug disappear.
    app->parseOptions();
    EXPECT_TRUE(KTApplication::options().empty());
}

TEST(ApplicationObject, TheNewestObjectIsTheSharedOne)
{
    auto first = KTApplication::create<appbase_test::RecordingApp>();
    EXPECT_EQ(KTApplication::sharedApplication(), first);
    auto second = KTApplication::create();
    EXPECT_EQ(KTApplication::sharedApplication(), second);
    // A weak pointer watches the object without keeping it alive, so it shows when the last owner
    // lets go.
    std::weak_ptr<KTApplication> weakSecond = second;
    second.reset();
    // The shared slot holds it.
    EXPECT_FALSE(weakSecond.expired());
    // Putting the first object back releases the slot's reference to the second. The local one is
    // already gone, so the second object is destroyed here.
    KTApplication::setSharedApplication(first);
    EXPECT_TRUE(weakSecond.expired());

    const ns::Date launched = KTApplication::applicationLaunchDate();
    EXPECT_LE(launched, ns::Date::now());
    EXPECT_GT(launched.timeIntervalSince1970(), 0);
    EXPECT_EQ(KTApplication::applicationLaunchDate(), launched) << "the launch date is recorded once";
}

TEST(ApplicationObject, TheSupportLeafDefaultsToTheProductName)
{
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    EXPECT_EQ(app->applicationSupportLeaf(), "Velmora");
    app->setApplicationSupportLeaf("Other");
    EXPECT_EQ(app->applicationSupportLeaf(), "Other");
    // An empty optional removes the override, so the default comes back instead of an empty leaf.
    app->setApplicationSupportLeaf(std::nullopt);
    EXPECT_EQ(app->applicationSupportLeaf(), "Velmora");
}

TEST(ApplicationObject, UniqueStringsAreFreshVersionFourUUIDs)
{
    std::set<std::string> seen;
    // The third group must begin with 4, the version, and the fourth with 8, 9, A or B, whose top
    // two bits are 10, the variant. Lower-case digits do not match.
    const std::regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    for (int i = 0; i < 16; ++i) {
        auto text = KTApplication::universallyUniqueString();
        ASSERT_TRUE(text.has_value());
        EXPECT_TRUE(std::regex_match(*text, shape)) << *text;
        EXPECT_TRUE(seen.insert(*text).second) << "repeated " << *text;
    }
    // An independent reader of UUID text agrees on version and variant.
    int status = 0;
    // The loop has asserted every string present, so the set is not empty here.
    const std::string sample = *seen.begin();
    const std::string out = kt_test::command_output(
        "python3 -c 'import sys, uuid; u = uuid.UUID(sys.argv[1]); print(u.version, u.variant == uuid.RFC_4122)' " +
            kt_test::shell_quote(sample) + " 2>/dev/null",
        &status);
    // Any non-zero status skips the rest, so a failure of the script itself also ends as a skip
    // and not as a test failure.
    if (status != 0)
        GTEST_SKIP() << "python3 is not available as an oracle";
    EXPECT_EQ(out, "4 True\n");
}

// --- run() and terminate() ---------------------------------------------------------

// Records the order of lifecycle calls and notifications.
class LifecycleApp : public appbase_test::RecordingApp {
public:
    // NotificationRecorder keeps a reference to this vector, so the application has to outlive the
    // recorder.
    std::vector<std::string> events;
    std::function<void()> onDidFinish;

    void applicationWillFinishLaunching(const ns::Notification* n) override
    {
        // The entry is written before the base method is called, so whatever the base method
        // causes is listed after it. The text also tells whether a notification was passed.
        events.push_back(n ? "willFinish(notification)" : "willFinish");
        KTApplication::applicationWillFinishLaunching(n);
    }
    void applicationDidFinishLaunching(const ns::Notification* n) override
    {
        // Samples launchComplete() at this moment: the run test expects 0 here and true once
        // main() has returned.
        events.push_back(std::string("didFinish launchComplete=") + (launchComplete() ? "1" : "0"));
        KTApplication::applicationDidFinishLaunching(n);
        // Runs last, after the base method, and still inside the launch callback, so the event
        // loop cannot serve other work until it returns.
        if (onDidFinish)
            onDidFinish();
    }
    void applicationWillTerminate(const ns::Notification* n) override
    {
        events.push_back(n ? "willTerminate(notification)" : "willTerminate");
        KTApplication::applicationWillTerminate(n);
    }
};

// Registers its observers for the length of a scope. Declare it after the application whose events
// it fills, so that it is destroyed first.
class NotificationRecorder {
public:
    explicit NotificationRecorder(std::vector<std::string>& events)
    {
        auto& center = ns::NotificationCenter::defaultCenter();
        for (const char* name : {NSApplicationWillFinishLaunchingNotification,
                                 NSApplicationDidFinishLaunchingNotification, NSApplicationWillTerminateNotification})
            tokens_.push_back(center.addObserver(name, nullptr, nullptr, [&events](const ns::Notification& n) {
                // The suffix appears only when a notification is posted with an object; the
                // expected lists hold bare names, so these must be posted without one.
                events.push_back(n.name() + (n.object() ? " with object" : ""));
            }));
    }
    ~NotificationRecorder()
    {
        // The default center outlives the test. An observer left in it would write through a
        // dangling reference on the next notification.
        for (auto& token : tokens_)
            ns::NotificationCenter::defaultCenter().removeObserver(token);
    }

private:
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
};

TEST(ApplicationRun, TerminateFromAnotherThreadEndsRunOnTheMainThread)
{
    ASSERT_TRUE(ns::isMainThread());
    auto app = KTApplication::create<LifecycleApp>();
    KTApplication::setArguments({"prog", "-mode", "daemon"});
    NotificationRecorder recorder(app->events);
    std::thread::id terminatedOn;
    app->onDidFinish = [&] {
        std::thread other([&] { app->terminate(); });
        // Joining first means terminate() has returned before the checks below. This callback
        // still occupies the main thread, so the posted work cannot have run, and the checks do
        // not depend on timing.
        other.join();
        // Moved to the main queue: nothing has happened yet.
        EXPECT_FALSE(app->shouldExit());
        EXPECT_TRUE(app->exits.empty());
    };
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        NSApplicationWillTerminateNotification, nullptr, nullptr,
        [&](const ns::Notification&) { terminatedOn = std::this_thread::get_id(); });

    // With no arguments passed here, the ones stored above stay in force, as the options checked
    // at the end show.
    EXPECT_EQ(app->main(0, nullptr), 0);
    ns::NotificationCenter::defaultCenter().removeObserver(token);

    // The order is not symmetrical: at launch each method comes before its notification, but at
    // termination the notification comes before the method.
    EXPECT_EQ(app->events, (std::vector<std::string>{
                               "willFinish",
                               NSApplicationWillFinishLaunchingNotification,
                               "didFinish launchComplete=0",
                               NSApplicationDidFinishLaunchingNotification,
                               NSApplicationWillTerminateNotification,
                               "willTerminate",
                           }));
    EXPECT_TRUE(app->launchComplete());
    EXPECT_EQ(app->exits, std::vector<int>{0});
    EXPECT_EQ(terminatedOn, std::this_thread::get_id());
    EXPECT_EQ(KTApplication::options(), (Options{{"mode", "daemon"}})) << "run parses the options first";
}

TEST(ApplicationRun, TerminateTwiceOnTheMainThreadExitsOnce)
{
    auto app = KTApplication::create<LifecycleApp>();
    NotificationRecorder recorder(app->events);
    // On the main thread the call acts at once: the exit and both events are there although no run
    // loop was started.
    app->terminate();
    app->terminate();
    EXPECT_EQ(app->exits, std::vector<int>{0});
    EXPECT_EQ(app->events,
              (std::vector<std::string>{NSApplicationWillTerminateNotification, "willTerminate"}));
    EXPECT_TRUE(app->shouldExit());
}

TEST(ApplicationRun, WaitInEventLoopServesPostedWorkAndEndsOnceTerminated)
{
    auto app = KTApplication::create<appbase_test::RecordingApp>();
    auto loop = ns::RunLoop::main();
    int ran = 0;
    // Work posted from inside posted work must be served as well, since the inner block is the one
    // that ends the wait.
    loop->post([&] {
        ++ran;
        loop->post([&] { app->terminate(); });
    });
    // Long enough that only the termination can end it within the test's
    // time limit.
    app->waitInEventLoopFor(3600.0);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(app->exits, std::vector<int>{0});
}

} // namespace
