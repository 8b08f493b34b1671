// The analytics controller against a loopback HTTP server: the build's host
// decides, nothing is posted before the user opts in, tool and task events
// after it, nothing after opting out; the properties carry no volume name,
// path or serial of the fixtures; and its small conversions, as tables.
#include "app/analytics_controller.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/media_identifiers.h"
#include "appframework/application.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "tasks/task.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"

namespace {

using json = nlohmann::json;
using velmora::VLAnalyticsController;
using velmora_test::LoopbackHttpServer;
using velmora_test::ScratchDir;

// The serial, the volume name and the parts of the path are distinctive texts, so finding one in a
// request body means that it leaked from the fixtures.
constexpr char kSerial[] = "WD-WX41A9C7Z2Q8";
constexpr char kVolumeName[] = "Holiday Photos";
constexpr char kPath[] = "/home/ann/Private Letters/draft.txt";

// An empty build host wins over any setting, which is what the last test relies on to get a client
// that has no host. An empty setting leaves the build's host alone, and a setting may carry a
// port.
TEST(AnalyticsHost, OnlyAHostTheBuildNamesCanBeReplacedByTheSetting)
{
    struct Case {
        const char* build;
        const char* setting;
        const char* expected;
    } cases[] = {
        {"", "", ""},
        {"", "stats.example.org", ""},
        {"aa.example.org", "", "aa.example.org"},
        {"aa.example.org", "staging.example.org:8443", "staging.example.org:8443"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velmora::VLAnalyticsHost(c.build, c.setting), c.expected) << c.build << " / " << c.setting;
}

// The conversion is all or nothing: one value that JSON cannot hold, even inside a nested
// dictionary, makes the whole result null. An empty dictionary gives null as well, not an empty
// object.
TEST(AnalyticsParams, DictionariesBecomeJSONAndWhatJSONCannotHoldBecomesNull)
{
    struct Case {
        const char* what;
        ns::Dict params;
        json expected;
    } cases[] = {
        {"none", ns::Dict{}, nullptr},
        {"flat", ns::Dict{{"tool", "scan"}, {"canceled", false}, {"count", 3}},
         json{{"tool", "scan"}, {"canceled", false}, {"count", 3}}},
        {"nested", ns::Dict{{"paths", ns::Dict{{"count", 1}}}, {"list", ns::Array{1, "two", 2.5}}},
         json{{"paths", {{"count", 1}}}, {"list", json::array({1, "two", 2.5})}}},
        {"large unsigned", ns::Dict{{"size", std::uint64_t(18446744073709551615ull)}},
         json{{"size", 18446744073709551615ull}}},
        {"data", ns::Dict{{"blob", ns::Data{}}}, nullptr},
        {"date inside", ns::Dict{{"when", ns::Dict{{"at", ns::Date::now()}}}}, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(velmora::VLAnalyticsParamsToJSON(c.params), c.expected) << c.what;
}

// A size is rounded up to the next power of two, counted in decimal gigabytes. 1000000000 bytes
// still fit the first class and one byte more moves to 2 GB. 500107862016 bytes are about 500.1 GB
// and land in 512; 1000204886016 are about 1000.2 GB, pass 512 and land in 1024, which is written
// as 1 TB. Zero counts as not known.
TEST(AnalyticsParams, SizeClassesArePowersOfTwoOfGigabytes)
{
    struct Case {
        std::uint64_t bytes;
        const char* expected;
    } cases[] = {
        {0, "unknown"},
        {1, "<= 1 GB"},
        {1000000000ull, "<= 1 GB"},
        {1000000001ull, "<= 2 GB"},
        {500107862016ull, "<= 512 GB"},
        {1000204886016ull, "<= 1 TB"},
        {4000787030016ull, "<= 4 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(velmora::VLAnalyticsSizeClass(c.bytes), c.expected) << c.bytes;
}

// The first row passes the shorter word first on purpose. Replaced in that order, "S123456789"
// would turn into "#789" and keep part of the identifier, so the function itself has to put the
// longer word first.
TEST(MediaIdentifiers, EveryOccurrenceIsReplacedLongestWordFirst)
{
    struct Case {
        std::string text;
        std::vector<std::string> words;
        std::string expected;
    } cases[] = {
        {"S123456 and S123456789", {"S123456", "S123456789"}, "# and #"},
        {"no identifier here", {"S123456"}, "no identifier here"},
        {"Photos: Photos", {"Photos"}, "#: #"},
        {"", {"Photos"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(VLRedactWords(c.text, c.words, "#"), c.expected) << c.text;
}

// A task of the tool "scan" with the given flags, paths or medium.
class AnalyticsTask : public VLTask {
public:
    std::string toolID() const override { return "scan"; }
    void lowImpact() { setFlags(vltask::kLowImpact); }

protected:
    // The constructors are protected, so VLTask::create needs this friendship to build the task.
    friend class VLTask;
    explicit AnalyticsTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    explicit AnalyticsTask(std::vector<std::string> paths) : VLTask(std::move(paths)) {}
};

// Runs a real controller against a loopback server, with defaults in a scratch folder and one disk
// that has one volume. The tests look in two places: the server's requests show what was posted,
// the captured log shows which events were made, posted or not.
class AnalyticsControllerTest : public ::testing::Test {
protected:
    LoopbackHttpServer server{[](const LoopbackHttpServer::Request&, LoopbackHttpServer::Connection& c) {
        c.reply(200, R"({"success":true})", {});
    }};
    ScratchDir dir{"analytics"};
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    std::shared_ptr<velmora_test::TextLogCapture> log = std::make_shared<velmora_test::TextLogCapture>();
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    std::shared_ptr<KTMedia> disk, volume;
    std::shared_ptr<VLAnalyticsController> controller;

    void SetUp() override
    {
        // The logger is set before the controller is made, so that its lines are captured from the
        // start.
        KT::log::set_logger(log);
        KT::log::set_level(4);
        disk = media_test::makeMedia("sdy", table, [](KTMediaFields& f) {
            // Disk and volume fall into the same size class: 1000.2 GB and 999 GB both give "<= 1
            // TB". The class expected in the tests therefore does not tell which of the two was
            // measured.
            f.e_media.set("Size", std::uint64_t(1000204886016ull));
            f.e_devBlockSize = 512;
            // The serial number is set on the disk only and the volume name on the volume only, so
            // a text about the volume that holds both needs words from both media to be redacted.
            f.e_values.set(kKTMediaSerialNumberKey, kSerial);
        });
        disk->setIOTransport(2);
        volume = media_test::makeMedia("sdy1", table, [](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t(999000000000ull));
            f.e_devBlockSize = 4096;
            f.e_fsType = kKTMediaFSTypeExFAT;
            f.e_volName = kVolumeName;
        });
        volume->setIOTransport(2);
        media_test::link(disk, volume);

        VLAnalyticsController::Environment environment;
        environment.defaults = defaults;
        // The port is known only once the server runs, so the host is put together here.
        environment.options.host = "127.0.0.1:" + std::to_string(server.port());
        environment.options.scheme = "http";
        environment.options.clock.obtain_reference = [] {};
        // Finds a medium by its exact BSD name. A file path matches neither, and the null result
        // lets the tests cover items that are not media.
        environment.mediaNamed = [this](const std::string& name) -> std::shared_ptr<KTMedia> {
            for (const auto& m : {disk, volume})
                if (m->bsdName() == name) return m;
            return nullptr;
        };
        environment.allMedia = [this] { return std::vector<std::shared_ptr<KTMedia>>{disk, volume}; };
        controller = VLAnalyticsController::create(std::move(environment));
    }
    void TearDown() override
    {
        // The controller goes first, while the logger is still there to take whatever it logs as
        // it ends.
        controller.reset();
        KT::log::remove_logger();
    }

    void optIn(bool on)
    {
        // Only the stored setting changes; nothing is called on the controller. Switching on is
        // itself an event, so the expected lists begin with "analytics_enabled" and the counts
        // waited for include it.
        defaults->setObject(KT::Analytics::kEnabledDefaultsKey, on);
    }

    // What a tool page posts.
    void toolFinished(const std::string& item, const std::string& error)
    {
        // The item is a BSD name or a file path. The key here is "cancelled", while the posted
        // property is spelled "canceled".
        ns::NotificationCenter::defaultCenter().post(
            velmora::VLAnalyticsToolDidFinish,
            ns::Dict{{"toolID", "scan"}, {"item", item}, {"cancelled", false}, {"operation", "Scan"},
                     {"message", ""}, {"error", error}});
    }
    void toolStarted(const std::string& item)
    {
        ns::NotificationCenter::defaultCenter().post(velmora::VLAnalyticsToolDidStart,
                                                     ns::Dict{{"toolID", "scan"}, {"item", item}});
    }

    // Each posted event's document (the "properties" form field), in the
    // order of the client's event index (posts run side by side and may
    // arrive in another order).
    std::vector<json> documents()
    {
        std::vector<json> out;
        for (const auto& request : server.requests()) {
            const std::string& body = request.body;
            const std::string marker = "name=\"properties\"";
            std::size_t at = body.find(marker);
            EXPECT_NE(at, std::string::npos) << body;
            if (at == std::string::npos) continue;
            // The part's headers end at the first blank line, whose four characters are skipped;
            // the document then runs to the next boundary. JSON escapes line breaks inside
            // strings, so no string value can end it early.
            at = body.find("\r\n\r\n", at) + 4;
            const std::size_t end = body.find("\r\n--", at);
            out.push_back(json::parse(body.substr(at, end - at)));
        }
        // An event without an index counts as -1, sorts to the front and fails the check below.
        std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
            return a.value("event_index", -1) < b.value("event_index", -1);
        });
        // The indexes must run 0, 1, 2 without a gap or a repeat, so an event that was numbered
        // but never arrived, or arrived twice, is noticed here.
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i].value("event_index", -1), static_cast<int>(i)) << "every posted event is one of these";
        return out;
    }
    static std::vector<std::string> names(const std::vector<json>& docs)
    {
        std::vector<std::string> out;
        for (const auto& d : docs) out.push_back(d.value("event_name", std::string()));
        return out;
    }
    std::size_t loggedEvents(const std::string& name) const
    {
        const auto lines = log->lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            // The name must be followed by a space or end the line, so "task_stop" does not count
            // a longer name that begins with it.
            return line.rfind("[event] " + name + " ", 0) == 0 || line == "[event] " + name;
        });
    }
};

TEST_F(AnalyticsControllerTest, NothingLeavesBeforeOptInThenToolEventsThenNothingAfterOptOut)
{
    // Before the user's yes: tool, task and menu events and the quit event.
    toolStarted("sdy1");
    toolFinished(kPath, "");
    VLTask::postAnalyticsEvent("task_run", "scan", {});
    controller->addEventToClient("menu_open_url", ns::Dict{{"url", "help"}});
    ns::NotificationCenter::defaultCenter().post(NSApplicationWillTerminateNotification);
    EXPECT_EQ(loggedEvents("quit"), 0u) << "no quit event while analytics are off";
    EXPECT_EQ(loggedEvents("menu_open_url"), 1u) << "the menu event reaches the client, whose switch holds it";

    optIn(true);
    // The error text carries the volume name and the serial number on purpose: the loop at the end
    // checks that both are gone, while the check on "could not be read" makes sure the rest of the
    // message survives.
    toolFinished("sdy1", std::string("The volume ") + kVolumeName + " (" + kSerial + ") could not be read.");
    toolFinished(kPath, "");
    // Three are the switch event and the two finished tools. They must be answered before opting
    // out, or a post still under way could blur the two phases.
    ASSERT_TRUE(server.waitForHandled(3));
    optIn(false);
    toolFinished("sdy1", "");
    VLTask::postAnalyticsEvent("task_run", "scan", {});
    // The last request of the opted-in phase has been answered: any post of
    // the opted-out phase would be queued behind a marker we add now.
    optIn(true);
    controller->addEventToClient("marker", {});
    ASSERT_TRUE(server.waitForHandled(5));

    const auto docs = documents();
    EXPECT_EQ(names(docs),
              (std::vector<std::string>{"analytics_enabled", "task_stop", "task_stop", "analytics_enabled", "marker"}));
    // The list comparison above does not stop the test, so this guards the indexing below.
    ASSERT_GE(docs.size(), 3u);
    const json& described = docs[1]["event_props"]["disk"];
    // Compares the whole object, so any additional property, such as a name or serial number,
    // would fail here.
    EXPECT_EQ(described, (json{{"connection", "external"}, {"medium", "HDD"},
                          {"filesystem", std::string(KTMediaFileSystemShortName(kKTMediaFSTypeExFAT))},
                          {"size_class", "<= 1 TB"}}));
    EXPECT_EQ(docs[1]["event_props"]["canceled"], false);
    EXPECT_EQ(docs[1]["event_props"]["tool"], "scan");
    EXPECT_NE(docs[1]["event_props"]["err_info"].get<std::string>().find("could not be read"), std::string::npos);
    EXPECT_EQ(docs[2]["event_props"]["paths"], (json{{"count", 1}}));
    EXPECT_FALSE(docs[2]["event_props"].contains("disk"));
    // Switching off is logged once but is not in the posted list above: the event is made and
    // stays on the machine.
    EXPECT_EQ(loggedEvents("analytics_disabled"), 1u);

    for (const auto& request : server.requests())
        for (const std::string& secret : {std::string(kSerial), std::string(kVolumeName), std::string("/home/ann"),
                                         std::string("Private Letters"), volume->persistentID(), disk->persistentID()})
            if (!secret.empty()) { EXPECT_EQ(request.body.find(secret), std::string::npos) << secret; }
}

// Suspending is reported as "task_stop" with "suspend" set and resuming as "task_run" with
// "resume" set; the names alone do not tell them from a real start or finish.
TEST_F(AnalyticsControllerTest, TasksSendTheirMediumOrPathCountAndLowImpactTasksNothing)
{
    optIn(true);
    auto onDisk = VLTask::create<AnalyticsTask>(volume);
    auto onFiles = VLTask::create<AnalyticsTask>(std::vector<std::string>{"/tmp/a", "/tmp/b"});
    auto quiet = VLTask::create<AnalyticsTask>(volume);
    quiet->lowImpact();
    // The handlers are called directly with a made-up notification name, so no task has to run.
    auto post = [](const std::shared_ptr<VLTask>& task) { return ns::Notification("task", task); };
    // Comes first, so that an event wrongly sent for it would shift every expected entry after
    // "analytics_enabled".
    controller->taskDidRun(post(quiet));
    controller->taskDidSuspend(post(onDisk));
    controller->taskDidResume(post(onFiles));
    controller->taskDidFinish(post(onFiles));
    ns::NotificationCenter::defaultCenter().post(NSApplicationWillTerminateNotification);
    ns::NotificationCenter::defaultCenter().post(NSApplicationWillTerminateNotification);
    // Five are the switch event, three task events and a single quit, although termination is
    // announced twice.
    ASSERT_TRUE(server.waitForHandled(5));

    const auto docs = documents();
    EXPECT_EQ(names(docs), (std::vector<std::string>{"analytics_enabled", "task_stop", "task_run", "task_stop", "quit"}));
    ASSERT_EQ(docs.size(), 5u);
    EXPECT_EQ(docs[1]["event_props"]["suspend"], true);
    EXPECT_EQ(docs[1]["event_props"]["disk"]["filesystem"], std::string(KTMediaFileSystemShortName(kKTMediaFSTypeExFAT)));
    EXPECT_EQ(docs[2]["event_props"]["resume"], true);
    EXPECT_EQ(docs[2]["event_props"]["paths"], (json{{"count", 2}}));
    EXPECT_FALSE(docs[3]["event_props"].contains("resume"));
    EXPECT_EQ(loggedEvents("quit"), 1u) << "the quit event once";
}

TEST_F(AnalyticsControllerTest, WithoutAHostNothingIsPostedEvenAfterOptIn)
{
    // The fixture's controller has to go first; it has a working host and would post the same tool
    // event to the server.
    controller.reset();
    VLAnalyticsController::Environment environment;
    environment.defaults = defaults;
    // The setting names the running server, but the build's host is empty, so the result is empty
    // too.
    environment.options.host = velmora::VLAnalyticsHost("", "127.0.0.1:" + std::to_string(server.port()));
    environment.options.scheme = "http";
    controller = VLAnalyticsController::create(std::move(environment));
    optIn(true);
    toolFinished(kPath, "");
    EXPECT_EQ(loggedEvents("task_stop"), 1u) << "the event is made and logged";
    // A client with a host, made next, reaches the server: the first one's
    // post, had there been one, would have come before its own.
    controller.reset();
    VLAnalyticsController::Environment withHost;
    withHost.defaults = defaults;
    withHost.options.host = "127.0.0.1:" + std::to_string(server.port());
    withHost.options.scheme = "http";
    controller = VLAnalyticsController::create(std::move(withHost));
    // The setting is still on when this client is made, so no "analytics_enabled" comes first and
    // its only event is "task_stop" with index 0.
    toolFinished(kPath, "");
    ASSERT_TRUE(server.waitForHandled(1));
    EXPECT_EQ(names(documents()), (std::vector<std::string>{"task_stop"}));
}

} // namespace
