/*
 * Checks how failure texts are put into their standard form and how reports reach delegates. The
 * routing tests build a proxy on a daemon path that does not exist, so that no command can start,
 * and pass in recorders that keep what they are told. Reports are matched to a recorder by its id,
 * and the proxy's own not-started reports arrive only while the main loop runs, so a test must
 * turn that loop before it looks at the recorders.
 */
#include "tasks/helper_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "platform/foundation/run_loop.h"

namespace {

// An empty wantCode means the result must carry no errCode at all, which differs from a code of 0.
struct Case {
    const char* info;
    const char* wantInfo;
    std::optional<std::int64_t> wantCode;
};

TEST(HelperProxyResults, InfoOfFailuresTakesTheStandardForm)
{
    // Text before the marker is dropped, and only the comma after the code splits: "ERROR,5,a,b"
    // gives "a,b (5)". Leading digits are enough for a code, so " 7x" counts as 7. With 0, a
    // negative number or no second comma, the rest stays whole and no code is set.
    const std::vector<Case> cases = {
        {"ERROR,5,Input/output error", "Input/output error (5)", 5},
        {"ERROR,5,a,b", "a,b (5)", 5},
        {"scan: ERROR,0,x", "0,x", std::nullopt},
        {"ERROR,text", "text", std::nullopt},
        {"ERROR,12", "12", std::nullopt},
        {"ERROR,-3,x", "-3,x", std::nullopt},
        {"ERROR, 7x,y", "y (7)", 7},
        {"no marker here", "no marker here", std::nullopt},
    };
    for (const auto& c : cases) {
        const ns::Dict out = VLStandardizedHelperResults(ns::Dict{{"error", "failed"}, {"info", c.info}});
        EXPECT_EQ(out.get("info").stringValue(), c.wantInfo) << c.info;
        EXPECT_EQ(out.int64("errCode"), c.wantCode) << c.info;
        EXPECT_EQ(out.get("error").stringValue(), "failed");
    }
    // Without an error the text is left alone, marker or not.
    const ns::Dict progress{{"error", ""}, {"info", "ERROR,5,x"}};
    // Comparing whole dictionaries also shows that no errCode was added.
    EXPECT_EQ(VLStandardizedHelperResults(progress), progress);
}

// Keeps one string per callback in order of arrival, so a test can check order and count together.
class DelegateRecorder : public VLUiDelegate {
public:
    explicit DelegateRecorder(std::optional<std::string> id) : id_(std::move(id)) {}
    void progressReport(const ns::Dict& d) override { events.push_back("progress " + d.get("info").stringValue()); }
    void endAsyncCommand(const ns::Dict& d) override
    {
        events.push_back("end " + d.get("error").stringValue() + " " + d.get("info").stringValue());
    }
    void commandDidCancel(const ns::Dict& d) override { events.push_back("cancel " + d.get("error").stringValue()); }
    std::optional<std::string> delegateID() const override { return id_; }
    std::vector<std::string> events;

private:
    std::optional<std::string> id_;
};

void runMainLoopFor(std::chrono::milliseconds time)
{
    // The deadline is counted on the loop's own clock, so both share one time base.
    ns::RunLoop::main()->runUntil(ns::RunLoop::main()->clock()->now() + time);
}

TEST(HelperProxyRouting, WithoutADaemonACommandIsNotStartedAndItsDelegateHearsSoLater)
{
    auto app = std::make_shared<DelegateRecorder>(std::nullopt);
    auto proxy = VLHelperProxy::initWithPath("/nonexistent/velmorad", app, nullptr);
    auto task = std::make_shared<DelegateRecorder>("task-1");
    EXPECT_EQ(proxy->startCommand("startScan:", ns::Dict{{"dev", "loop9"}}, task), -1);
    EXPECT_TRUE(task->events.empty()) << "the report must come after the serial";
    runMainLoopFor(std::chrono::milliseconds(300));
    ASSERT_EQ(task->events.size(), 1u);
    EXPECT_EQ(task->events[0], std::string("end not_started ") + vl_not_started_text);
    // The end report also took the delegate off the proxy's list.
    EXPECT_EQ(proxy->delegateCount(), 0u);

    // A request without a routable delegate goes to the application object.
    EXPECT_EQ(proxy->startCommand("startRebuildVolBitmap:", ns::Dict{}, nullptr), -1);
    runMainLoopFor(std::chrono::milliseconds(300));
    // A count of one also proves that the first command's end went to its task alone and not here
    // as well.
    ASSERT_EQ(app->events.size(), 1u);
    EXPECT_EQ(app->events[0], std::string("end not_started ") + vl_not_started_text);
    // Failed synchronous requests answer their safe values.
    EXPECT_EQ(proxy->getPID(), -1);
    EXPECT_EQ(proxy->openDevice(ns::Dict{{"dev", "loop9"}}), -1);
    EXPECT_EQ(proxy->callDictionary("getHFSInfo:", ns::Dict{}).get("error").stringValue(), "failed");
    EXPECT_FALSE(proxy->installBackgroundMonitor());
    EXPECT_EQ(proxy->setBootVolume(ns::Dict{}), 45);
    // Unlike the requests above, this one reports by throwing and not through a return value.
    EXPECT_THROW(proxy->resetBootVolume(), std::invalid_argument);
}

TEST(HelperProxyRouting, ReportsFindTheirDelegateUntilItsEnd)
{
    auto app = std::make_shared<DelegateRecorder>(std::nullopt);
    auto proxy = VLHelperProxy::initWithPath("/nonexistent/velmorad", app, nullptr);
    auto a = std::make_shared<DelegateRecorder>("A");
    auto b = std::make_shared<DelegateRecorder>("B");
    proxy->startCommand("startScan:", ns::Dict{}, a); // registers A, then not started
    proxy->startCommand("startScan:", ns::Dict{}, b);
    // Before the not-started reports run, both are registered.
    EXPECT_EQ(proxy->delegateCount(), 2u);
    proxy->progressReport(ns::Dict{{"$uid$", "A"}, {"info", "one"}});
    proxy->progressReport(ns::Dict{{"info", "nobody"}});
    proxy->progressReport(ns::Dict{{"$uid$", "Z"}, {"info", "unknown"}});
    // A relayed end only unregisters.
    proxy->endAsyncCommand(ns::Dict{{"$uid$", "B"}, {"$defaultHandler$", true}, {"error", ""}});
    // A cancel ends the registration just as an end does, so A hears nothing after it.
    proxy->commandDidCancel(ns::Dict{{"$uid$", "A"}, {"error", ""}});
    proxy->endAsyncCommand(ns::Dict{{"$uid$", "A"}, {"error", "failed"}}); // second end: dropped
    // The two queued not-started reports run now, but A and B are already unregistered, so neither
    // recorder gets an entry.
    runMainLoopFor(std::chrono::milliseconds(300));
    EXPECT_EQ(a->events, (std::vector<std::string>{"progress one", "cancel "}));
    EXPECT_TRUE(b->events.empty());
    EXPECT_EQ(proxy->delegateCount(), 0u);
}

} // namespace
