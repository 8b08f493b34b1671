// The file managers' secure erase in the agent: which items are kept, the
// alerts in their order with their texts, the tasks queued for what was
// confirmed, and the refusal of velmorad's administrator action, which
// queues nothing and leaves a notification with the tool selection. The
// alerts are answered by a script of the test; items are files of a scratch
// folder; volumes are media of a provider of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/agent_service_controller.h"
#include "app/tool_selection.h"
#include "daemon/protocol/daemon_protocol.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "tasks/operations/shred_task.h"
#include "tasks/task_controller.h"
#include "testing/files.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"

namespace {

using vigilor::VLAgentServiceController;
using vigilor::VLServiceAlert;

// Sends secure-erase selections through a VLAgentServiceController whose surroundings are played
// by the test. Volumes supplies the media, QueueOnly takes the tasks without running them, and the
// fixture joins both to scripted alert answers and a settable authorization result. A selection
// passes through the alerts, then the authorization, and ends in the queue or in a notification;
// the fixture records what arrives at each stage. queued() turns the queue into short texts to
// compare. The script, the authorization result and the queue must be in place before the
// controller is made and called.
class Volumes : public KTMediaProvider {
public:
    KTMediaList media() const override
    {
        KTMediaList all;
        for (const auto& [path, m] : byPath) all.push_back(m);
        return all;
    }
    // The map is keyed by mount point, so a device name needs a walk over the values. A name that
    // matches none gives null.
    KTMediaRef mediaWithBSDName(std::string_view name) const override
    {
        for (const auto& [path, m] : byPath)
            if (m->bsdName() == name) return m;
        return nullptr;
    }
    // The match is exact: "/media/usb" finds sdb1, while "/media/usb/" or a path inside the volume
    // finds nothing. The view is copied into a string because the map's default comparison looks
    // up by its own key type.
    KTMediaRef mediaMountedAtPath(std::string_view path) const override
    {
        const auto it = byPath.find(std::string(path));
        return it == byPath.end() ? nullptr : it->second;
    }
    // One argument sets both writable flags, so a read-only volume here is read-only as a device
    // and as a file system. Adding a second volume at the same mount point replaces the first.
    void add(const std::string& name, const std::string& mountPoint, bool writable, bool sparse = false,
             const std::string& volumeName = {})
    {
        auto media = KTMedia::initWithDeviceName(name, {});
        media->modify([&](KTMediaFields& f) {
            // The name may be empty, as for sr0, loop3 and sdc1. The two-volume test relies on
            // this: sdc1 is then shown as "disk2", the last part of its mount point.
            f.e_volName = volumeName;
            f.set(KTMediaFlag::mediaWritable, writable);
            f.set(KTMediaFlag::volumeWritable, writable);
            f.set(KTMediaFlag::sparseLoopBacking, sparse);
            f.set(KTMediaFlag::mounted, true);
            f.e_where = mountPoint;
        });
        byPath[mountPoint] = media;
    }
    std::map<std::string, KTMediaRef> byPath;
};

// Records the controller's start of its queue instead of running tasks.
class QueueOnly : public VLTaskController {
public:
    // Tasks stay in the queue because nothing takes them out, which lets queued() read them after
    // the request has returned.
    void runNextTask() override { ++runs; }
    int runs = 0;
};

// Holds the four inputs a test may change (mounted paths, system files, answers, authorization
// result) and the records it checks afterwards (alerts, notes, the authorization count and the
// queue).
class ServiceController : public ::testing::Test {
protected:
    void SetUp() override
    {
        volumes_ = std::make_shared<Volumes>();
        tasks_ = VLTaskController::make<QueueOnly>();
        // The mounted paths and the provider's media are two separate lists. "/" is mounted here
        // but has no medium, and a test that brings a new volume has to extend both.
        mounted_ = {"/", "/media/usb", "/media/cdrom", "/media/image"};
        volumes_->add("sdb1", "/media/usb", true, false, "USB");
        volumes_->add("sr0", "/media/cdrom", false);
        // The loop device is writable, so its sparse backing is what sets it apart from the USB
        // volume when it is left out.
        volumes_->add("loop3", "/media/image", true, true);
    }
    // Makes a fresh controller for each call. The callbacks capture the fixture and read its
    // members when they run, but the media provider and the queue are copied as pointers now, so a
    // test that replaces tasks_ must do so before calling this.
    std::shared_ptr<VLAgentServiceController> controller()
    {
        VLAgentServiceController::Environment env;
        env.runAlert = [this](const VLServiceAlert& alert) {
            alerts_.push_back(alert);
            // Answers are used up from the front, and an empty script answers 0, the index of the
            // confirming button. With {1, 0} the first alert is cancelled, the second confirmed,
            // and a third would be confirmed too.
            const long answer = answers_.empty() ? 0 : answers_.front();
            if (!answers_.empty()) answers_.erase(answers_.begin());
            return answer;
        };
        env.mountedVolumePaths = [this] { return mounted_; };
        env.media = volumes_;
        // A path counts as a system file when the test has put exactly that string in system_, so
        // an ordinary scratch file can play the part.
        env.possibleSystemFile = [this](const std::string& path) { return system_.count(path) > 0; };
        env.authorize = [this] {
            // Counting the calls lets a test tell that no authorization was asked for from one
            // that was asked for and granted.
            ++authorizations_;
            return authorization_;
        };
        env.notify = [this](const std::string& title, const std::string& text, const ns::Dict& info) {
            notes_.push_back({title, text, info});
        };
        env.tasks = tasks_;
        return VLAgentServiceController::create(env);
    }
    std::string file(const std::string& name)
    {
        velmora_test::writeFile(dir_.file(name), "x", 0644);
        return dir_.file(name);
    }
    // The folder gets one file, so that it is a folder with contents to destroy, and both belong
    // to whoever runs the test.
    std::string folder(const std::string& name)
    {
        ::mkdir(dir_.file(name).c_str(), 0755);
        velmora_test::writeFile(dir_.file(name + "/inside"), "x", 0644);
        return dir_.file(name);
    }
    // The queued tasks: "paths <p> <p>" or "media <bsd name>", with their low-priority mark.
    std::vector<std::string> queued() const
    {
        std::vector<std::string> out;
        for (const auto& t : tasks_->tasks()) {
            // The cast gives null for a task of another class, and the && then fails the
            // expectation without touching the pointer. The check runs for each queued task in
            // every test that calls this.
            auto shred = std::dynamic_pointer_cast<VLShredTask>(t);
            EXPECT_TRUE(shred && shred->lowPriority());
            // A task with a medium is a free-space erase and is named by its device; one without
            // is an erase of paths, listed in the order the task holds them.
            std::string text = t->media() ? "media " + t->media()->bsdName() : "paths";
            if (!t->media())
                for (const auto& p : t->paths()) text += " " + p;
            out.push_back(text);
        }
        return out;
    }

    struct Note {
        std::string title, text;
        ns::Dict info;
    };
    velmora_test::ScratchDir dir_{"service"};
    std::shared_ptr<Volumes> volumes_;
    std::shared_ptr<QueueOnly> tasks_;
    std::vector<std::string> mounted_;
    std::set<std::string> system_;
    std::vector<long> answers_;
    std::vector<VLServiceAlert> alerts_;
    // 0 stands for a granted action, so tests that don't set it go through to the queue.
    std::int64_t authorization_ = 0;
    int authorizations_ = 0;
    std::vector<Note> notes_;
};

// The volume is asked about first and the folder second, but the queue holds the paths before the
// medium.
TEST_F(ServiceController, AFolderAndAVolumeAreConfirmedInTurnAndQueuedAsTwoTasks)
{
    const std::string notes = folder("Notes");
    controller()->secureEraseService({"/media/usb", notes});
    ASSERT_EQ(alerts_.size(), 2u);
    EXPECT_EQ(alerts_[0].message, "Do you want to securely erase the free space on the following volume?");
    EXPECT_EQ(alerts_[0].informative, "USB");
    EXPECT_EQ(alerts_[0].buttons, (std::vector<std::string>{"Erase Free Space", "Cancel"}));
    EXPECT_EQ(alerts_[1].message, "Are you sure you want to destroy the following folder?");
    EXPECT_EQ(alerts_[1].informative, "Notes\n\nAll items contained in the folder will also be destroyed. The items "
                                      "cannot be recovered once destroyed.");
    EXPECT_EQ(alerts_[1].buttons, (std::vector<std::string>{"Destroy All Items", "Cancel"}));
    EXPECT_EQ(alerts_[1].iconPaths, std::vector<std::string>{notes});
    // The order is the reverse of the alerts: the chosen items come before the free space of the
    // volume.
    EXPECT_EQ(queued(), (std::vector<std::string>{"paths " + notes, "media sdb1"}));
    EXPECT_EQ(tasks_->runs, 1);
    // One authorization covers both tasks, and the queue is started once for the two together.
    EXPECT_EQ(authorizations_, 1);
    EXPECT_TRUE(notes_.empty());
}

// The first three selections lose all their items and end in the single no-items alert. The last
// keeps one of four, which shows that unusable items are dropped without refusing the rest.
TEST_F(ServiceController, WhatCannotOrMayNotBeErasedIsLeftOutAndNothingLeftIsSaidSo)
{
    const std::string kept = file("kept");
    const std::string system = file("system");
    system_.insert(system);
    // The link points at a file that is itself acceptable, so its refusal is due to being a link.
    // In the last case, where both are selected, the file is queued once under its own path.
    ASSERT_EQ(::symlink(kept.c_str(), dir_.file("link").c_str()), 0);
    struct Case {
        std::vector<std::string> selection;
        std::vector<std::string> queued; // empty: the no-items alert
    };
    const std::vector<Case> cases = {
        {{"/media/cdrom"}, {}},                        // a read-only volume
        {{"/media/image"}, {}},                        // a volume on a sparse image
        {{dir_.file("missing"), dir_.file("link"), system, "relative"}, {}},
        {{kept, dir_.file("link"), "/media/cdrom", system}, {"paths " + kept}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.selection));
        // The fixture is shared by all cases, so the alerts and the queue start afresh each time.
        // The new queue must exist before controller() copies the pointer.
        alerts_.clear();
        tasks_ = VLTaskController::make<QueueOnly>();
        controller()->secureEraseService(c.selection);
        EXPECT_EQ(queued(), c.queued);
        // This has to stop the test on an empty list, because the checks after the loop read
        // alerts_.back().
        ASSERT_FALSE(alerts_.empty());
        if (c.queued.empty()) {
            ASSERT_EQ(alerts_.size(), 1u);
            EXPECT_EQ(alerts_[0].title, "No Vaild Items");
            EXPECT_EQ(alerts_[0].informative, vigilor::kVLNoValidItemsMessage);
            EXPECT_EQ(alerts_[0].buttons, std::vector<std::string>{"OK"});
            EXPECT_EQ(tasks_->runs, 0);
        }
    }
    // The one kept file: its own alert, with its name.
    EXPECT_EQ(alerts_.back().message, "Are you sure you want to destroy the following file?");
    // These checks depend on the order of the cases: the last alert recorded belongs to the last
    // case, the one that keeps a file.
    EXPECT_EQ(alerts_.back().informative, "kept\n\nThe file cannot be recovered once destroyed.");
    EXPECT_EQ(alerts_.back().buttons.front(), "Destroy File");
}

// As the user (every id dropped): what velmorad would refuse is left out
// before anything is confirmed. A file the user owns in a folder the user
// cannot change (a volume's top folder that root owns) cannot be removed;
// a folder of the user's holding a file of root's cannot be overwritten
// whole. Only the user's file in the user's folder is offered.
TEST_F(ServiceController, WhatTheUserCannotRemoveOrOverwriteIsLeftOutAsVelmoradWouldRefuseIt)
{
    velmora_test::FolderForUser top("service-user", velmora_test::kNobody, velmora_test::kNobody);
    // Giving files to another user needs privileges the test may not have, so the reason is
    // reported and the test skipped.
    if (!top.why().empty()) GTEST_SKIP() << top.why();
    const auto own = [](const std::string& path) {
        ASSERT_EQ(::chown(path.c_str(), velmora_test::kNobody, velmora_test::kNobody), 0) << path;
    };
    // The volume's top folder: root's, 0755.
    const std::string locked = top.file("locked");
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    // The file is made first and handed over afterwards. Its folder stays root's with mode 0755,
    // so the user may write the file but can't remove its name.
    velmora_test::writeFile(locked + "/mine", "x", 0644);
    own(locked + "/mine");
    // "mine" and "Mine" are two entries, a file and a folder, so both kinds are tried in the
    // locked place.
    ASSERT_EQ(::mkdir((locked + "/Mine").c_str(), 0755), 0);
    own(locked + "/Mine");
    // A folder of the user's.
    const std::string open = top.file("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    own(open);
    velmora_test::writeFile(open + "/mine", "x", 0644);
    own(open + "/mine");
    ASSERT_EQ(::mkdir((open + "/Mixed").c_str(), 0755), 0);
    own(open + "/Mixed");
    ASSERT_EQ(::mkdir((open + "/Mixed/deep").c_str(), 0755), 0);
    own(open + "/Mixed/deep");
    // This file is not handed over and lies two levels down, in folders that are the user's.
    // Looking at "Mixed" and its direct entries would not reveal it; the check must go down the
    // whole tree.
    velmora_test::writeFile(open + "/Mixed/deep/roots", "x", 0644);
    ASSERT_EQ(::mkdir((open + "/Clean").c_str(), 0755), 0);
    own(open + "/Clean");
    velmora_test::writeFile(open + "/Clean/inside", "x", 0644);
    own(open + "/Clean/inside");
    struct Case {
        std::vector<std::string> selection;
        std::vector<std::string> queued; // empty: the no-items alert
    };
    // The first three cases refuse one item each. The last puts two refused items before two good
    // ones and expects the good ones in their selected order.
    const std::vector<Case> cases = {
        {{locked + "/mine"}, {}},
        {{locked + "/Mine"}, {}},
        {{open + "/Mixed"}, {}},
        {{locked + "/mine", open + "/Mixed", open + "/mine", open + "/Clean"},
         {"paths " + open + "/mine " + open + "/Clean"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.selection));
        // In the child: 0 when the queue and the alerts are as expected.
        const int result = velmora_test::inChildAsUser(velmora_test::kNobody, velmora_test::kNobody, [&] {
            alerts_.clear();
            tasks_ = VLTaskController::make<QueueOnly>();
            controller()->secureEraseService(c.selection);
            // The queue is compared first, so 1 is reported even if the alert is wrong too; 2
            // means that the queue was rightly empty but the user was not told so.
            if (queued() != c.queued) return 1;
            if (c.queued.empty() && (alerts_.size() != 1 || alerts_[0].title != "No Vaild Items")) return 2;
            return 0;
        });
        EXPECT_EQ(result, 0) << "1: other items queued, 2: no \"No Vaild Items\" alert";
    }
}

// The volumes form one group and the files and folders another, each with an alert of its own, so
// an answer to one leaves the other as it was.
TEST_F(ServiceController, CancellingOneAlertDropsOnlyItsGroup)
{
    const std::vector<std::string> files = {file("c"), file("a"), file("b")};
    answers_ = {1, 0}; // cancel the volume, confirm the items
    controller()->secureEraseService({"/media/usb", files[0], files[1], files[2]});
    ASSERT_EQ(alerts_.size(), 2u);
    EXPECT_EQ(alerts_[1].message, "Are you sure you want to destroy the following items?");
    // The alert sorts the names, so c, a, b is shown as "a, b, and c", while the queued task below
    // keeps the order of the selection.
    EXPECT_EQ(alerts_[1].informative, "a, b, and c\n\nAll items contained in any folder will also be destroyed. "
                                      "The items cannot be recovered once destroyed.");
    EXPECT_EQ(queued(), (std::vector<std::string>{"paths " + files[0] + " " + files[1] + " " + files[2]}));

    // Both cancelled: nothing asked of velmorad, nothing queued.
    alerts_.clear();
    // -1 counts as a refusal just as the Cancel button's 1 does; 0 is what confirms.
    answers_ = {1, -1};
    tasks_ = VLTaskController::make<QueueOnly>();
    // The first half of the test has already asked once, so the count must go back to 0 to show
    // that no further request is made.
    authorizations_ = 0;
    controller()->secureEraseService({"/media/usb", files[0]});
    EXPECT_EQ(alerts_.size(), 2u);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(authorizations_, 0);
    // Two volumes: the plural text, the names (a path where there is none).
    alerts_.clear();
    mounted_.push_back("/media/disk2");
    volumes_->add("sdc1", "/media/disk2", true);
    // Both volumes share one alert, so a single answer is enough.
    answers_ = {0};
    controller()->secureEraseService({"/media/usb", "/media/disk2"});
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].message, "Do you want to securely erase the free space on the following volumes?");
    EXPECT_EQ(alerts_[0].informative, "disk2, and USB");
    // One confirmation still gives one task for each volume, in the order selected, though the
    // alert lists disk2 first.
    EXPECT_EQ(queued(), (std::vector<std::string>{"media sdb1", "media sdc1"}));
}

// The alerts are confirmed by the empty script, so the authorization result is what stops the
// erase here.
TEST_F(ServiceController, ARefusedAdministratorActionQueuesNothingAndNotifiesWithTheSelection)
{
    const std::string secret = file("secret");
    // A denial and a cancelled prompt must come out alike: nothing queued and one notification.
    for (const std::int64_t code : {vld::kAuthorizationDenied, vld::kAuthorizationCanceled}) {
        SCOPED_TRACE(code);
        notes_.clear();
        authorization_ = code;
        controller()->secureEraseService({secret});
        EXPECT_TRUE(queued().empty());
        // The queue is the same in both rounds and its count is not reset, so 0 after the second
        // round covers both.
        EXPECT_EQ(tasks_->runs, 0);
        ASSERT_EQ(notes_.size(), 1u);
        const auto selection = notes_[0].info.dict(vigilor::kVLServiceToolSelectionKey);
        ASSERT_TRUE(selection);
        EXPECT_EQ(selection->string(velmora::kVLSelectionToolKey), VLSecureEraseToolID);
        EXPECT_EQ(selection->string(velmora::kVLSelectionPathKey), secret);
        EXPECT_EQ(selection->get(velmora::kVLSelectionAutoRunKey).boolValue(true), false) << "the user confirms there";
    }
    // A volume alone: the selection names its drive.
    notes_.clear();
    // authorization_ still holds the cancelled code from the loop's last round, which is why this
    // request is refused as well.
    controller()->secureEraseService({"/media/usb"});
    ASSERT_EQ(notes_.size(), 1u);
    const auto selection = notes_[0].info.dict(vigilor::kVLServiceToolSelectionKey);
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->string(velmora::kVLSelectionDeviceKey), "sdb1");
    // The selected file must still exist after two refused requests.
    EXPECT_TRUE(::access(secret.c_str(), F_OK) == 0);
}

} // namespace
