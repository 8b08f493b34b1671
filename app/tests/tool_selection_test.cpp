// Tool selections: what a selection holds for each resource, what a
// selection from another process must be to be believed, and how the
// receiver holds one until it can be shown (on a clock and a scheduler of
// the test's own, so no test waits for real time).
#include "app/tool_selection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "base/tests/trace_capture.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

// The one tool identifier that the checks in this file accept as known.
constexpr char kActiveFiles[] = "FA063F0F-6981-4589-A784-F50275EAA2C4";

TEST(ToolSelections, EachResourceGivesItsKeys)
{
    struct Case {
        const char* name;
        velmora::VLSelectionResource resource;
        std::optional<std::string> path;
    };
    // The file URL must come out decoded, with "%20" turned into a space. A web URL and a null
    // medium still give a selection, but one with neither a path nor a device.
    const Case cases[] = {
        {"none", std::monostate{}, std::nullopt},
        {"a path", std::string("/home/jane/a b"), std::string("/home/jane/a b")},
        {"a file URL", velmora::VLFileURL{"file:///home/jane/a%20b"}, std::string("/home/jane/a b")},
        {"a web URL", velmora::VLFileURL{"https://example.org/a"}, std::nullopt},
        {"no media", std::shared_ptr<KTMedia>(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto selection = velmora::VLToolSelectionWithID(std::string(kActiveFiles), c.resource, true);
        ASSERT_TRUE(selection);
        EXPECT_EQ(selection->string("ID"), kActiveFiles);
        EXPECT_EQ(selection->boolean("autoRun"), true);
        EXPECT_EQ(selection->string("path"), c.path);
        EXPECT_FALSE(selection->contains("dev"));
        // The tool and autoRun make two keys and a path makes three. Checking the size catches any
        // key that the lines above do not ask about.
        EXPECT_EQ(selection->size(), c.path ? 3u : 2u);
    }
    // Without a tool identifier there is no selection at all, even when the resource is a usable
    // path.
    EXPECT_FALSE(velmora::VLToolSelectionWithID(std::nullopt, std::string("/tmp")));
    EXPECT_EQ(velmora::VLToolSelectionWithID(std::string(kActiveFiles), std::monostate{})->boolean("autoRun"), false);
}

TEST(ToolSelections, ASelectionFromOutsideIsBelievedOnlyWhenWellFormed)
{
    velmora_test::ScratchDir dir("selections");
    // A real file is needed because a selection that names a missing path is refused, as the
    // "gone" case shows.
    const std::string file = dir.write("item", "x");
    // The two judges are replaced so that the outcome does not depend on the tools or disks of the
    // machine: one tool and the disk "sdb" are known, nothing else.
    velmora::VLSelectionChecks checks;
    checks.knownTool = [](const std::string& tool) { return tool == kActiveFiles; };
    checks.knownDevice = [](const std::string& device) { return device == "sdb"; };
    struct Case {
        const char* name;
        ns::Dict selection;
        bool believed;
    };
    // An empty selection is accepted, while a key that is present with the wrong kind of value is
    // refused. "_vl.main_" passes although knownDevice would say no to it, so that name is
    // accepted by a rule of its own.
    const Case cases[] = {
        {"a known tool on a known disk", ns::Dict{{"ID", kActiveFiles}, {"dev", "sdb"}, {"deviceID", "X"}}, true},
        {"a known tool on an item", ns::Dict{{"ID", kActiveFiles}, {"path", file}, {"autoRun", true}}, true},
        {"no tool (an update check)", ns::Dict{}, true},
        {"the overview page for a disk", ns::Dict{{"ID", kActiveFiles}, {"dev", "_vl.main_"}}, true},
        {"an unknown tool", ns::Dict{{"ID", "rm -rf"}, {"dev", "sdb"}}, false},
        {"a tool that is no text", ns::Dict{{"ID", 5}}, false},
        {"an unknown disk", ns::Dict{{"ID", kActiveFiles}, {"dev", "sdz"}}, false},
        {"a device path", ns::Dict{{"ID", kActiveFiles}, {"dev", "/dev/sdb"}}, false},
        {"a relative path", ns::Dict{{"ID", kActiveFiles}, {"path", "item"}}, false},
        {"a missing path", ns::Dict{{"ID", kActiveFiles}, {"path", dir.file("gone")}}, false},
        {"autoRun of another kind", ns::Dict{{"ID", kActiveFiles}, {"autoRun", "yes"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const auto believed = velmora::VLCheckOutsideSelection(c.selection, why, checks);
        EXPECT_EQ(believed.has_value(), c.believed) << why;
        // A refusal must come with a reason. The rest of the loop body reads the accepted
        // selection, which does not exist in this case.
        if (!believed) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        // Marked, so that its run always confirms; keys of no meaning left out.
        EXPECT_EQ(believed->boolean(velmora::kVLSelectionFromOutsideKey), true);
    }
    // An unknown key does not make the selection invalid. It is accepted and the key is dropped,
    // so it cannot reach the code that acts on the selection.
    ns::Dict extra{{"ID", kActiveFiles}, {"dev", "sdb"}, {"command", "/bin/sh"}};
    std::string why;
    const auto believed = velmora::VLCheckOutsideSelection(extra, why, checks);
    ASSERT_TRUE(believed);
    EXPECT_FALSE(believed->contains("command"));
    // A path named with a device keeps the device: the medium wins.
    EXPECT_FALSE(velmora::VLCheckOutsideSelection(ns::Dict{{"ID", kActiveFiles}, {"dev", "sdb"}, {"path", "rel"}}, why,
                                                  checks)
                     ->contains("path"));
}

TEST(ToolSelections, TheKernelsDiskTableIsTheDefaultJudgeOfDevices)
{
    // Appended to /sys/class/block, the empty name and ".." both lead to folders that exist. They
    // must be refused for their form, since a test for existence would let them through.
    EXPECT_FALSE(velmora::VLKernelKnowsDisk(""));
    EXPECT_FALSE(velmora::VLKernelKnowsDisk(".."));
    EXPECT_FALSE(velmora::VLKernelKnowsDisk("../../etc"));
    EXPECT_FALSE(velmora::VLKernelKnowsDisk("vlnosuchdisk"));
    // A device the machine has, when it has any.
    if (::access("/sys/class/block/loop0", F_OK) == 0) { EXPECT_TRUE(velmora::VLKernelKnowsDisk("loop0")); }
}

// The receiver on a clock and a scheduler of the test's own.
class Receiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora::VLToolSelectionReceiver::Hooks hooks;
        // The hooks read the fixture's fields each time they are called, so a test changes what
        // the receiver sees by setting launched_ or visible_ between two calls of pass.
        hooks.launchComplete = [this] { return launched_; };
        hooks.mainWindowVisible = [this] { return visible_; };
        hooks.select = [this](const ns::Dict& s) { shown_.push_back(s); };
        hooks.checkForUpdate = [this] { ++updateChecks_; };
        // Only queues the block with the time it falls due. Nothing runs until a test calls pass,
        // so the receiver is never called back from inside its own request.
        hooks.after = [this](std::chrono::milliseconds delay, std::function<void()> block) {
            pending_.push_back({now_ + delay, std::move(block)});
        };
        hooks.now = [this] { return now_; };
        receiver_ = velmora::VLToolSelectionReceiver::create(std::move(hooks));
    }
    // Runs the scheduled blocks as time passes, span in steps.
    void pass(std::chrono::milliseconds span)
    {
        // The end is fixed before the loop, because now_ moves while the blocks run.
        const auto end = now_ + span;
        while (true) {
            // Takes the earliest block. Of several due at the same time min_element returns the
            // first, so they run in the order they were scheduled.
            auto next = std::min_element(pending_.begin(), pending_.end(),
                                         [](const auto& a, const auto& b) { return a.first < b.first; });
            // A block due exactly at the end still runs: after pass(200ms) from zero, one
            // scheduled for 200 ms has been called.
            if (next == pending_.end() || next->first > end) break;
            // The clock is set to the block's own time before it runs, so a delay it asks for
            // counts from there. A block that reschedules itself every 100 ms therefore runs about
            // ten times in one pass of 1000 ms.
            now_ = next->first;
            // The block is moved out and its entry erased before the call. It may schedule another
            // one, and that push_back could invalidate the iterator and move the entry being run.
            auto block = std::move(next->second);
            pending_.erase(next);
            ++runs_;
            block();
        }
        // Time reaches the end of the span even if no block was due, so consecutive passes add up.
        now_ = end;
    }
    ns::Dict selection(const char* device) { return ns::Dict{{"ID", kActiveFiles}, {"dev", device}}; }

    bool launched_ = false;
    bool visible_ = false;
    std::chrono::steady_clock::time_point now_{};
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> pending_;
    std::vector<ns::Dict> shown_;
    int updateChecks_ = 0;
    int runs_ = 0;
    std::shared_ptr<velmora::VLToolSelectionReceiver> receiver_;
};

TEST_F(Receiver, AnEarlySelectionWaitsForTheLaunchAndTheWindow)
{
    receiver_->toolSelectionReceived(selection("sdb"));
    pass(1000ms);
    EXPECT_TRUE(shown_.empty());
    // Ten tries fit into the second. Asking for nine leaves room for where the first one falls.
    EXPECT_GE(runs_, 9) << "asked again every 0.1 s";
    launched_ = true;
    pass(3000ms);
    EXPECT_TRUE(shown_.empty()) << "the window is not visible";
    visible_ = true;
    pass(1100ms);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].string("dev"), "sdb");
    EXPECT_FALSE(receiver_->holding());
    // Five more seconds would bring out a leftover retry that delivers the selection again.
    pass(5000ms);
    EXPECT_EQ(shown_.size(), 1u) << "shown once";
}

TEST_F(Receiver, ANewerSelectionReplacesTheOneHeldAndTheDropIsLogged)
{
    kt_test::trace_capture capture;
    receiver_->toolSelectionReceived(selection("sdb"));
    pass(300ms);
    receiver_->toolSelectionReceived(selection("sdc"));
    // Both conditions become true only after the second selection has arrived, so the first never
    // had a chance to be shown and its absence is due to the replacement.
    launched_ = visible_ = true;
    pass(500ms);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].string("dev"), "sdc");
    bool logged = false;
    for (const auto& r : capture.records(0))
        if (!r.texts.empty() && r.texts[0].find("Tool selection dropped (a newer selection came)") == 0) logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(Receiver, AWindowThatNeverShowsDropsTheSelectionAfterThirtySeconds)
{
    kt_test::trace_capture capture;
    // The launch is complete from the start, so the window is all that the selection waits for.
    launched_ = true;
    receiver_->toolSelectionReceived(selection("sdb"));
    // The two passes enclose the limit: at 29 seconds the selection is still held, at 31 it is
    // gone.
    pass(29000ms);
    EXPECT_TRUE(receiver_->holding());
    pass(2000ms);
    EXPECT_FALSE(receiver_->holding());
    EXPECT_TRUE(pending_.empty()) << "no more deliveries";
    EXPECT_TRUE(shown_.empty());
    // Drops are counted, not just noticed, so that a second message for the same selection fails
    // the test.
    int drops = 0;
    for (const auto& r : capture.records(0))
        if (!r.texts.empty() && r.texts[0].find("Tool selection dropped (the main window did not show)") == 0) ++drops;
    EXPECT_EQ(drops, 1);
}

TEST_F(Receiver, ASelectionWithoutAToolAsksForAnUpdateCheckAtOnceAfterTheLaunch)
{
    kt_test::trace_capture capture;
    // The device alone does not make this a selection to show: without "ID" it counts as a request
    // for an update check. visible_ stays false throughout, so the check must not wait for the
    // window.
    receiver_->toolSelectionReceived(ns::Dict{{"dev", "sdb"}});
    pass(200ms);
    EXPECT_EQ(updateChecks_, 0);
    launched_ = true;
    pass(200ms);
    EXPECT_EQ(updateChecks_, 1);
    EXPECT_TRUE(shown_.empty());
    // The matching record must also have level 7. If several match, the last one decides.
    bool processed = false;
    for (const auto& r : capture.records(0))
        if (!r.texts.empty() && r.texts[0].rfind("Processed tool selection: ", 0) == 0) processed = r.level == 7;
    EXPECT_TRUE(processed);
}

}  // namespace
