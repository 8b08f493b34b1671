// The gathering of launch-item changes into one warning: its texts, its
// action's title and what the action shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/launch_item_change_notification.h"
#include "platform/foundation/run_loop.h"
#include "testing/command.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::ScratchDir;

// Checks how gathered launch-item reports turn into one warning. Most tests go through
// warningAfter, which installs a handler that builds the warning, feeds in the reports and
// triggers delivery itself, so no run loop is needed. The table tests then compare text, action
// title and revealed paths, for watched items and for login lists. The timing test instead lets
// the main run loop deliver. The last two tests call the free functions that choose the paths to
// show and the program that reviews login items.
struct Report {
    std::optional<std::string> item;
    std::vector<std::string> added, changed, removed;
};

// The notification after the reports, delivered by hand.
VLLaunchItemWarning warningAfter(const std::vector<Report>& reports, bool loginList = false, bool reviewable = true)
{
    auto note = VLLaunchItemChangeNotification::create();
    VLLaunchItemWarning warning;
    // The handler fills the local warning by reference while doChangeNotification runs, so it has
    // to be set before delivery. It must read the gathered lists there, because they are expected
    // to be empty once delivery returns.
    note->setNotificationHandler([&](VLLaunchItemChangeNotification& n) {
        warning = loginList ? VLLaunchItemLoginListWarning(n, reviewable) : VLLaunchItemItemWarning(n);
    });
    for (const auto& r : reports) note->noteChangedItem(r.item, r.added, r.changed, r.removed);
    note->doChangeNotification();
    // Delivery by hand must also end the waiting state and clear all the lists, or a later
    // gathering would name these items again.
    EXPECT_FALSE(note->pending());
    EXPECT_TRUE(note->added().empty() && note->changed().empty() && note->removed().empty() && note->items().empty());
    return warning;
}

TEST(LaunchItemChangeNotification, TextsTitlesAndWhatTheActionShows)
{
    const std::string d = "/etc/systemd/system";
    struct Case {
        std::vector<Report> reports;
        std::string moreInformation, title;
        std::vector<std::string> reveal;
    };
    // The title follows what is shown: one path gives "Item", several give "Items", and an
    // addition together with a change counts as "Changed". With removals alone the folder is shown
    // instead. Added and Changed lines end in a newline, the Removed line does not. Two folders
    // are expected in path order, so /etc/cron.d comes first although it was reported second.
    const std::vector<Case> cases = {
        {{{d, {d + "/a.service"}, {}, {}}}, "Added: a.service\n", "Show Added Item in file manager", {d + "/a.service"}},
        {{{d, {}, {d + "/a.service"}, {}}}, "Changed: a.service\n", "Show Changed Item in file manager", {d + "/a.service"}},
        {{{d, {}, {}, {d + "/a.service"}}}, "Removed: a.service", "Show Changed Folder in file manager", {d}},
        // Added and removed within the gathering: named twice, not shown.
        {{{d, {d + "/a.service"}, {}, {}}, {d, {}, {}, {d + "/a.service"}}},
         "Added: a.service\nRemoved: a.service",
         "Show Changed Folder in file manager",
         {d}},
        {{{d, {d + "/a", d + "/b", d + "/c"}, {}, {}}},
         "Added: a, b, and one other item…\n",
         "Show Added Items in file manager",
         {d + "/a", d + "/b", d + "/c"}},
        {{{d, {d + "/n"}, {d + "/c"}, {}}}, "Added: n\nChanged: c\n", "Show Changed Items in file manager",
         {d + "/n", d + "/c"}},
        // Two folders with removals only: both shown.
        {{{d, {}, {}, {d + "/a"}}, {"/etc/cron.d", {}, {}, {"/etc/cron.d/b"}}},
         "Removed: a, and b",
         "Show Changed Folders in file manager",
         {"/etc/cron.d", d}},
        // The watched folder itself and removed items are never "changed".
        {{{d, {}, {d, d + "/x"}, {d + "/x"}}}, "Removed: x", "Show Changed Folder in file manager", {d}},
    };
    for (const auto& c : cases) {
        const auto w = warningAfter(c.reports);
        SCOPED_TRACE(c.moreInformation);
        EXPECT_EQ(w.text, kVLLaunchItemWarningText);
        EXPECT_EQ(w.moreInformation, c.moreInformation);
        EXPECT_EQ(w.actionTitle, c.title);
        EXPECT_EQ(w.cancelActionTitle, "Ignore this Change");
        EXPECT_EQ(w.reveal, c.reveal);
    }
    // A login-list report carries no item. Here reviewable keeps its default of true, so the
    // action's title offers a review and the paths to show are not compared.
    const auto login = warningAfter({{std::nullopt, {"/home/u/.config/autostart/x.desktop"}, {}, {}}}, true);
    EXPECT_EQ(login.moreInformation, "Added: x.desktop\n");
    EXPECT_EQ(login.actionTitle, "Review Login Items");
    EXPECT_EQ(login.cancelActionTitle, "Ignore this Change");
}

TEST(LaunchItemChangeNotification, WithoutAReviewTheLoginListWarningShowsTheEntries)
{
    const std::string u = "/home/u/.config/autostart", x = "/etc/xdg/autostart";
    struct Case {
        std::vector<Report> reports;
        std::string moreInformation, title;
        std::vector<std::string> reveal;
    };
    // Without an item in the report, the folder to show has to come from the entry's own path:
    // removing u + "/x.desktop" shows u. Two such folders are again in path order, x before u.
    const std::vector<Case> cases = {
        {{{std::nullopt, {u + "/x.desktop"}, {}, {}}}, "Added: x.desktop\n", "Show Added Item in file manager",
         {u + "/x.desktop"}},
        {{{std::nullopt, {}, {u + "/x.desktop"}, {}}}, "Changed: x.desktop\n", "Show Changed Item in file manager",
         {u + "/x.desktop"}},
        // Removals only: the folders that held the entries.
        {{{std::nullopt, {}, {}, {u + "/x.desktop"}}}, "Removed: x.desktop", "Show Changed Folder in file manager", {u}},
        {{{std::nullopt, {}, {}, {u + "/x.desktop"}}, {std::nullopt, {}, {}, {x + "/y.desktop"}}},
         "Removed: x.desktop, and y.desktop",
         "Show Changed Folders in file manager",
         {x, u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moreInformation);
        // The two flags select the login-list warning and say that no review is available, which
        // brings back the file manager titles.
        const auto w = warningAfter(c.reports, true, false);
        EXPECT_EQ(w.text, kVLLaunchItemWarningText);
        EXPECT_EQ(w.moreInformation, c.moreInformation);
        EXPECT_EQ(w.actionTitle, c.title);
        EXPECT_EQ(w.cancelActionTitle, "Ignore this Change");
        EXPECT_EQ(w.reveal, c.reveal);
    }
}

TEST(LaunchItemChangeNotification, ReportsWithinTwoSecondsGiveOneDelivery)
{
    auto note = VLLaunchItemChangeNotification::create();
    std::vector<VLLaunchItemWarning> delivered;
    note->setNotificationHandler(
        [&](VLLaunchItemChangeNotification& n) { delivered.push_back(VLLaunchItemItemWarning(n)); });
    auto& loop = *ns::RunLoop::main();
    // Taken before the first report, so the measured wait covers the whole gathering.
    const auto begin = std::chrono::steady_clock::now();
    note->noteChangedItem("/etc/cron.d", {"/etc/cron.d/a"}, {}, {});
    EXPECT_TRUE(note->pending());
    // The second report has to arrive while the first is still pending; 800 ms is well inside the
    // two seconds.
    velmora_test::runLoopFor(loop, std::chrono::milliseconds(800));
    note->noteChangedItem("/etc/init.d", {"/etc/init.d/b"}, {}, {});
    ASSERT_TRUE(velmora_test::runLoopUntil(loop, [&] { return !delivered.empty(); }));
    const auto waited = std::chrono::steady_clock::now() - begin;
    // The bound is 100 ms short of two seconds, to leave room for timer tolerance.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    // Running on past another full gathering time would reveal a second delivery caused by the
    // second report. Stopping at the first one would miss it.
    velmora_test::runLoopFor(loop, std::chrono::milliseconds(2500));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].moreInformation, "Added: a, and b\n");
    EXPECT_FALSE(note->pending());
    // A later report starts a new gathering.
    note->noteChangedItem("/etc/cron.d", {}, {}, {"/etc/cron.d/a"});
    ASSERT_TRUE(velmora_test::runLoopUntil(loop, [&] { return delivered.size() == 2; }));
    // Only the removal is named, so nothing of the first delivery was carried over.
    EXPECT_EQ(delivered[1].moreInformation, "Removed: a");
}

TEST(LaunchItemChangeNotification, WhatIsGoneIsShownThroughItsFolder)
{
    ScratchDir dir("vl-lin-reveal");
    const std::string kept = dir.write("kept", "x");
    // The existing file is shown itself. The two missing ones share a folder, which is listed
    // once, after the file.
    EXPECT_EQ(VLLaunchItemRevealPaths({kept, dir / "gone", dir / "gone-too"}),
              (std::vector<std::string>{kept, dir.path()}));
}

TEST(LaunchItemChangeNotification, TheProgramThatReviewsLoginItems)
{
    // Stands in for the PATH lookup, so the choice does not depend on the machine running the
    // test. The list is captured by value because the returned function outlives the parameter.
    auto with = [](std::vector<std::string> installed) {
        return [installed](const std::string& name) {
            return std::find(installed.begin(), installed.end(), name) != installed.end();
        };
    };
    using V = std::vector<std::string>;
    // Both programs are installed, so the desktop decides: KDE takes systemsettings with the
    // autostart module as its argument.
    EXPECT_EQ(VLLoginItemsReviewCommand("KDE", with({"systemsettings", "gnome-tweaks"})),
              (V{"systemsettings", "kcm_autostart"}));
    // The desktop value may be a colon-separated list; GNOME is found as its second part.
    EXPECT_EQ(VLLoginItemsReviewCommand("ubuntu:GNOME", with({"systemsettings", "gnome-tweaks"})), (V{"gnome-tweaks"}));
    // On KDE without systemsettings, gnome-tweaks is still used. The reverse does not hold: XFCE
    // with only systemsettings gets an empty command.
    EXPECT_EQ(VLLoginItemsReviewCommand("KDE", with({"gnome-tweaks"})), (V{"gnome-tweaks"}));
    EXPECT_EQ(VLLoginItemsReviewCommand("XFCE", with({"systemsettings"})), (V{}));
    EXPECT_TRUE(VLProgramOnPath("sh"));
    const std::string sh = VLProgramPathOnPath("sh");
    ASSERT_FALSE(sh.empty());
    std::string shells = velmora_test::command_output("command -v sh"); // the shell's own lookup
    shells = shells.substr(0, shells.find('\n'));
    // Both paths are resolved first, since /bin may be a link to /usr/bin and the two lookups may
    // name the same program differently.
    EXPECT_EQ(std::filesystem::canonical(sh), std::filesystem::canonical(shells));
    EXPECT_FALSE(VLProgramOnPath("no-such-program-here"));
    EXPECT_FALSE(VLProgramOnPath("/bin/sh")); // names only
}

} // namespace
