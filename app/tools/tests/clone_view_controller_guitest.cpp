// The Clone page over drives and volumes described as media records
// (app/clone/tests/support/clone_media.h): the minimum target size, which
// candidates the chooser offers and the trace record of each answer, the
// chooser's order, the checks of an image destination on real folders, and
// the questions asked before a clone starts.
#include "app/tools/clone_view_controller.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <QAbstractButton>

#include <cerrno>
#include <string>
#include <vector>

#include "app/clone/clone_task.h"
#include "app/clone/tests/support/clone_media.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "base/byte_values.h"
#include "media/media.h"
#include "tasks/task.h"
#include "tasks/task_group.h"
#include "tasks/tool_registry.h"
#include <QDir>
#include <algorithm>
#include <cmath>
#include "platform/qt/tests/support/screenshots.h"
#include "testing/scratch_dir.h"

namespace {

using namespace toolpage_test;
using MediaPtr = std::shared_ptr<KTMedia>;

// Decimal gigabyte, 10^9 bytes, while clone_test::MiB is used for small sizes beside it. The ull
// suffix makes products such as 100 * GB 64 bits wide; they would not fit in 32.
constexpr std::uint64_t GB = 1000ull * 1000 * 1000;

// Stands in for the confirmation dialog so that no test waits for a user. A question is kept as
// its message, " | " and the title of the OK button, and it is answered at once with the preset
// answer. Tests can therefore check the wording and the number of questions as well as what
// follows from the answer.
class CloneConfirmations : public VLConfirmPresenter {
public:
    std::vector<std::string> asked;
    // Cancel by default: a test that triggers the question without setting an answer does not
    // start a clone.
    long answer = VLConfirmOperationController::kCancelButtonTag;
    // The callback runs before beginSheet returns, so whatever the page does with the answer has
    // begun by the time the click that asked for it comes back to the test.
    void beginSheet(const VLConfirmOperationController& panel, std::function<void(long)> answered) override
    {
        asked.push_back(panel.message() + " | " + panel.okButtonTitle());
        answered(answer);
    }
    long runModal(const VLConfirmOperationController& panel) override
    {
        asked.push_back(panel.message() + " | " + panel.okButtonTitle());
        return answer;
    }
};

class ClonePage : public ::testing::Test {
protected:
    // The presenters and the defaults are shared by the whole process, so the ones found here are
    // kept and put back in TearDown. A DoNotConfirmOperations value left in the defaults is
    // removed, so that it cannot influence the tests which count questions. The help key is set
    // before reloadHiddenToolHelp so that the reload sees the new value.
    void SetUp() override
    {
        velmora_test::testApplication();
        defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        defaults()->removeObjectForKey("DoNotConfirmOperations");
        VLToolViewController::reloadHiddenToolHelp();
        previousAlerts = ns::setAlertPresenter(alerts);
        previousConfirm = VLConfirmOperationController::setPresenter(confirmations);
    }
    void TearDown() override
    {
        page.reset();
        ns::setAlertPresenter(previousAlerts);
        VLConfirmOperationController::setPresenter(previousConfirm);
    }
    // Describes a whole disk with a GUID partition scheme and no parent. It has no file system and
    // is not mounted; volumes are added below it with volume().
    MediaPtr drive(const std::string& bsd, std::uint64_t size, std::uint32_t block = 512)
    {
        auto d = records.add(bsd, nullptr, {kKTMediaFSTypeUnknown, "GUID_partition_scheme", size, "", false,
                                            {KTMediaFlag::wholeDisk}});
        // The block size is no part of the values given to add(), so it is set afterwards. A raw
        // copy depends on it, as the test on matching blocks shows.
        d->modify([block](KTMediaFields& f) { f.e_devBlockSize = block; });
        return d;
    }
    // A mounted volume (at "/nonexistent/mnt/<bsd>") with used bytes in use (the
    // probe's free blocks say so: nothing is there to measure).
    MediaPtr volume(const std::string& bsd, const MediaPtr& disk, KTMediaFSType type, std::uint64_t size,
                    std::uint64_t used, const std::string& name)
    {
        auto v = records.add(bsd, disk, {type, "Apple_HFS", size, name, true});
        // Usage is expressed as free blocks of 4096 bytes, and the division drops a remainder. 60
        // GB with 20 GB used leaves 40 GB, exactly 9,765,625 blocks, but 70 GB free is
        // 17,089,843.75 blocks and loses 3072 bytes. Tests that need the exact figure should read
        // usedSize() back. Keep used no larger than size: the unsigned subtraction would wrap.
        v->modify([size, used](KTMediaFields& f) {
            f.e_probedAttributes.set("fsBlockSize", static_cast<std::uint64_t>(4096));
            f.e_probedAttributes.set("fsFreeBlockCount", static_cast<std::uint64_t>((size - used) / 4096));
        });
        return v;
    }
    // Makes a new page for source, replacing an earlier one. The provider is set before the
    // represented object, so that the page already has the described media when it learns its
    // source. The ASSERT ends this helper but not the calling test, which would go on without a
    // chooser.
    void open(const MediaPtr& source)
    {
        page = VLToolViewController::create<VLCloneViewController>(VLCloneToolID);
        page->setMediaProvider(records.table);
        page->setRepresentedObject(VLRepresentedObject(source));
        window.show(page->view());
        ASSERT_TRUE(page->chooser());
    }

    clone_test::MediaRecords records;
    PageWindow window;
    std::shared_ptr<VLCloneViewController> page;
    std::shared_ptr<AnsweringPresenter> alerts = std::make_shared<AnsweringPresenter>();
    std::shared_ptr<ns::AlertPresenter> previousAlerts;
    std::shared_ptr<CloneConfirmations> confirmations = std::make_shared<CloneConfirmations>();
    std::shared_ptr<VLConfirmPresenter> previousConfirm;
};

TEST_F(ClonePage, TheMinimumSizeIsTheDataWithTenPercentHeadroom)
{
    // 100 GB with 30 GB used: 33 GB.
    auto a = drive("xda", 100 * GB + 40 * clone_test::MiB);
    // The volume is 409,600 bytes short of 100 GB and the drive is 40 MiB larger than 100 GB, so
    // 42,352,640 bytes of the drive lie outside the volume. That makes the figure for the drive
    // differ visibly from the one for its volume.
    auto mac = volume("xda1", a, kKTMediaFSTypeHFSPlusJ, 100 * GB - 4096 * 100, 30 * GB - 4096 * 100, "Mac");
    const std::uint64_t used = mac->usedSize();
    // Adding 5 before the integer division rounds a tenth to the nearest byte: 14 gives 1 and 15
    // gives 2. usedSize() is read back because the free block count was rounded when the volume
    // was described.
    EXPECT_EQ(VLCloneViewController::minimumDiskSizeForSource(mac), used + (used + 5) / 10);
    // The whole drive: what lies outside the volume counts as data too.
    const std::uint64_t outside = a->size() - mac->size();
    // The tenth is taken of the sum, not of the used bytes alone, so the space outside the volume
    // gets headroom too.
    EXPECT_EQ(VLCloneViewController::minimumDiskSizeForSource(a),
              outside + used + static_cast<std::uint64_t>(std::llround((outside + used) * 0.1)));
    // A full volume: the data itself, no headroom.
    auto b = drive("xdb", 10 * GB);
    // Used equals size, so the free block count is 0. A tenth on top would ask for 8.8 GB, more
    // than the volume itself holds; the expected minimum stays at 8 GB.
    auto full = volume("xdb1", b, kKTMediaFSTypeHFSPlusJ, 8 * GB, 8 * GB, "Full");
    EXPECT_EQ(VLCloneViewController::minimumDiskSizeForSource(full), 8 * GB);
    // An APFS container whose volume is not mounted: its size plus the
    // partition map's room.
    auto c = drive("xdc", 50 * GB);
    auto container = records.add("xdc2", c, {kKTMediaFSTypeAPFS, "Apple_APFS", 40 * GB, "", false,
                                             {KTMediaFlag::apfsContainer}});
    records.add("xdc3", container, {kKTMediaFSTypeAPFS, "41504653-0000-11AA-AA11-00306543ECAC", 40 * GB, "Data", false});
    // The figure is checked if the container counts its unmounted volume as accessible to the
    // user. The sum is then 40,209,756,160 bytes, with no ten percent added.
    if (!container->userAccessibleVolumes().empty()) {
        EXPECT_EQ(VLCloneViewController::minimumDiskSizeForSource(container), 40 * GB + 209'756'160ull);
    }
    // Without a source the minimum is 0, so callers may ask before one is set.
    EXPECT_EQ(VLCloneViewController::minimumDiskSizeForSource(nullptr), 0u);
}

TEST_F(ClonePage, TheChooserOffersOnlyTargetsTheCloneCanUse)
{
    auto a = drive("xda", 100 * GB);
    auto mac = volume("xda1", a, kKTMediaFSTypeHFSPlusJ, 60 * GB, 20 * GB, "Mac");
    auto other = volume("xda2", a, kKTMediaFSTypeHFSPlusJ, 30 * GB, 1 * GB, "Other");
    open(mac);
    // The page is opened before the candidates are described because two of them are sized from
    // its minimum. With 20 GB in use on the source that is about 22 GB.
    const std::uint64_t minimum = page->minimumDiskSize();
    // The boundary is inclusive: a drive of exactly the minimum is offered, and one a single byte
    // smaller is refused with both numbers in its record.
    auto exact = drive("xdb", minimum);
    auto below = drive("xdc", minimum - 1);
    // Two volumes on one drive make each a candidate of its own. Both have 90 GB, well above the
    // minimum, so the refusal of the FAT one comes from its type and not from its size.
    auto twoVolumes = drive("xdd", 200 * GB);
    auto hfsPart = volume("xdd1", twoVolumes, kKTMediaFSTypeHFSPlusJ, 90 * GB, 1 * GB, "Spare");
    auto fatPart = volume("xdd2", twoVolumes, kKTMediaFSTypeFAT, 90 * GB, 1 * GB, "Stick");
    auto lone = drive("xde", 200 * GB);
    // The sole volume of its drive is neither shown nor recorded, in contrast to xdd1, which has a
    // sibling. The empty record is part of what is expected.
    auto onlyVolume = volume("xde1", lone, kKTMediaFSTypeHFSPlusJ, 190 * GB, 1 * GB, "Lone");
    struct Case {
        MediaPtr target;
        bool shown;
        std::string record;
    };
    // The source volume and its own drive are large enough, so their records show that the
    // exclusion comes before a verdict on size. The record names the source's drive through its
    // storage proxy.
    const Case cases[] = {
        {mac, false, "ignored Mac -- pre-excluded"},
        {a, false, "ignored " + a->storageProxy()->displayName() + " -- pre-excluded"},
        {exact, true, "allowed " + exact->displayName()},
        {below, false,
         "ignored " + below->displayName() + " -- too small: " + std::to_string(minimum) + " > " +
             std::to_string(minimum - 1)},
        {hfsPart, true, "allowed Spare"},
        {fatPart, false, "ignored Stick -- volume type does not match"},
        {onlyVolume, false, ""},
        // A sibling partition of the source is no exclusion.
        {other, true, "allowed Other"},
    };
    // The same verdict is asked for twice, from the filter itself and through the call the chooser
    // makes, because the two must agree or the list would show something other than what the trace
    // says.
    for (const auto& c : cases) {
        const auto outcome = page->filterCandidate(c.target);
        EXPECT_EQ(outcome.shown, c.shown) << c.target->bsdName();
        EXPECT_EQ(outcome.record, c.record) << c.target->bsdName();
        EXPECT_EQ(page->chooserShouldDisplayMedia(*page->chooser(), c.target), c.shown) << c.target->bsdName();
    }
}

TEST_F(ClonePage, AWholeDriveSourceNeedsMatchingBlocksOrAFileCopy)
{
    // An ext4 drive: no file copy, so a raw copy needs the same block size.
    auto a = drive("xda", 20 * GB);
    volume("xda1", a, kKTMediaFSTypeExt4, 19 * GB, 2 * GB, "Linux");
    open(a);
    // The cases below rest on this: if a file copy were possible, a different block size would not
    // have to rule a target out.
    ASSERT_FALSE(page->fileCopyIsSupported());
    auto same = drive("xdb", 40 * GB);
    // As large as the accepted drive xdb, differing from it in the 4096-byte blocks, so that the
    // block size alone explains the refusal.
    auto other = drive("xdc", 40 * GB, 4096);
    auto many = drive("xdd", 40 * GB);
    auto part = volume("xdd1", many, kKTMediaFSTypeExt4, 19 * GB, 1 * GB, "P1");
    volume("xdd2", many, kKTMediaFSTypeExt4, 19 * GB, 1 * GB, "P2");
    struct Case {
        MediaPtr target;
        bool shown;
        std::string why;
    };
    const Case cases[] = {
        {same, true, ""},
        {other, false, "block size does not match (raw copy)"},
        {part, false, "no viable plan"},
    };
    for (const auto& c : cases) {
        const auto outcome = page->filterCandidate(c.target);
        EXPECT_EQ(outcome.shown, c.shown) << c.target->bsdName();
        // Just the reason after the dashes is compared; the names before it are covered by the
        // test of the chooser's targets.
        if (!c.why.empty()) { EXPECT_NE(outcome.record.find(" -- " + c.why), std::string::npos) << outcome.record; }
    }
    // A partition of a drive whose file system cannot be copied file by file.
    auto p = volume("xda9", a, kKTMediaFSTypeExt4, 100 * clone_test::MiB, 10 * clone_test::MiB, "Small");
    // The page is opened again with a partition as the source. The drive xdb, accepted a moment
    // ago for the whole disk, is now refused, and the record names the source "Small" and not the
    // candidate, since the obstacle lies with the source.
    open(p);
    EXPECT_EQ(page->filterCandidate(same).record, "ignored Small -- source volume does not support FS copy");
    EXPECT_NE(page->suitableDriveNotFoundDescription().find("please connect a new"), std::string::npos);
}

TEST_F(ClonePage, AnImageIsRefusedOnTheSourceWithoutRoomOrWithoutLargeFiles)
{
    auto a = drive("xda", 100 * GB);
    auto mac = volume("xda1", a, kKTMediaFSTypeHFSPlusJ, 60 * GB, 20 * GB, "Mac");
    open(mac);
    // An image needs more than a drive does: the slack is added to the minimum size of the target.
    const std::uint64_t need = page->minimumDiskSize() + VLCloneViewController::kDiskImageSlack;
    struct Case {
        const char* what;
        VLCloneViewController::ImageDestination at;
        int code;
        std::string reason;
    };
    // Free space must exceed the need, not just equal it. With exactly the need free, the
    // shortfall reported is one byte, and one byte more is accepted. A destination whose volume is
    // unknown gets the same answer as one on the source. The last case has enough room, so its
    // refusal is due to large files alone.
    const Case cases[] = {
        {"on the source's volume", {std::string("/nonexistent/mnt/xda1/"), 1000 * GB, true}, EINVAL, "same as the source"},
        {"no volume", {std::nullopt, 1000 * GB, true}, EINVAL, "same as the source"},
        {"exactly the need free", {std::string("/srv"), need, true}, ENOSPC,
         "another " + KTNumberByteValue::humanReadableStringFromByteCount(1).str() + " is needed"},
        {"one byte more", {std::string("/srv"), need + 1, true}, 0, ""},
        {"no large files", {std::string("/srv"), need + 1, false}, EPERM, "does not support large files"},
    };
    for (const auto& c : cases) {
        // The probe's answer replaces the figures of the machine running the test, so the path may
        // be the same in all cases. It holds c by reference and is therefore set anew in each
        // round.
        page->setImageDestinationProbe([&c](const std::string&) { return c.at; });
        ns::Error error;
        const bool ok = page->validateDiskImagePath("/srv/images/mac.img", &error);
        EXPECT_EQ(ok, c.code == 0) << c.what;
        if (c.code == 0) continue;
        EXPECT_EQ(error.code(), c.code) << c.what;
        const auto reason = error.userInfo().string(ns::NSLocalizedFailureReasonErrorKey).value_or("");
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
        std::string why;
        // validateURL has to give the same verdict and the very text found in the error, so that
        // both ways of checking a path tell the user the same thing.
        EXPECT_FALSE(page->validateURL("/srv/images/mac.img", &why));
        EXPECT_EQ(why, reason);
    }
}

TEST_F(ClonePage, TheRunningSystemsFiguresOfARealFolder)
{
    velmora_test::ScratchDir dir("clone-image");
    const auto at = VLCloneViewController::probeImageDestination(dir.path());
    // Fatal, because the path is dereferenced further down.
    ASSERT_TRUE(at.volumePath);
    struct statvfs st {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast comes
    // before the multiplication so that the product is computed in 64 bits.
    const std::uint64_t oracle = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    // Others write meanwhile: within a megabyte.
    EXPECT_LT(at.available > oracle ? at.available - oracle : oracle - at.available, 1024u * 1024);
    // rfind with position 0 looks for a match at the very start, so this says that the folder's
    // path begins with the path of its volume.
    EXPECT_EQ(std::string(dir.path()).rfind(*at.volumePath, 0), 0u) << *at.volumePath;
}

TEST_F(ClonePage, ChoosingATargetAndTheEraseQuestion)
{
    auto a = drive("xda", 100 * GB);
    auto mac = volume("xda1", a, kKTMediaFSTypeHFSPlusJ, 60 * GB, 20 * GB, "Mac");
    auto b = drive("xdb", 200 * GB);
    auto store = volume("xdb1", b, kKTMediaFSTypeHFSPlusJ, 190 * GB, 1 * GB, "Store");
    open(mac);
    EXPECT_EQ(page->progressDescription().toStdString(),
              "Please select a destination from above or connect a new drive.");
    EXPECT_FALSE(page->progressButton()->isEnabled());
    EXPECT_EQ(page->suggestedDiskImageName(), std::optional<std::string>("Mac"));
    // The delegate call is made directly, without a selection in the list, so this covers the
    // page's reaction to a choice and not the chooser's own handling of it.
    page->chooserDidChooseMedia(*page->chooser(), b);
    EXPECT_TRUE(page->progressButton()->isEnabled());
    EXPECT_EQ(page->progressDescription().toStdString(),
              "Click " + page->defaultButtonTitle().toStdString() + " to duplicate Mac to " + b->displayName() + ".");
    page->chooserDidChooseMedia(*page->chooser(), nullptr);
    EXPECT_FALSE(page->progressButton()->isEnabled());
    // Null media means "nothing chosen" unless the chooser holds an image path, so the path is set
    // before the call. The same call without it disabled the button just above. The home folder is
    // shown to the user as "~".
    page->chooser()->setChosenDiskImageURL(QDir::homePath().toStdString() + "/mac.img");
    page->chooserDidChooseMedia(*page->chooser(), nullptr);
    EXPECT_NE(page->progressDescription().toStdString().find("to ~/mac.img."), std::string::npos);
    EXPECT_FALSE(page->prefersFileCopy());
    EXPECT_FALSE(page->usingCopySet());
    velmora_test::saveScreenshots(window.window, "pages", "clone-chooser");
}

TEST_F(ClonePage, TheEraseQuestionComesFirstAndItsCancelStartsNothing)
{
    auto a = drive("xda", 100 * GB);
    auto mac = volume("xda1", a, kKTMediaFSTypeHFSPlusJ, 60 * GB, 20 * GB, "Mac");
    auto b = drive("xdb", 200 * GB);
    volume("xdb1", b, kKTMediaFSTypeHFSPlusJ, 190 * GB, 1 * GB, "Store");
    open(mac);
    // Pending events are handled first, so that the chooser has its list before the row of the
    // target is looked up.
    settle();
    const auto& listed = page->chooser()->content();
    const auto at = std::find(listed.begin(), listed.end(), b);
    ASSERT_NE(at, listed.end());
    // The row is selected in the view, unlike a bare delegate call, so that the chooser itself
    // holds the target; the last check needs that.
    page->chooser()->view()->setSelectionIndexes(VLIndexSet{static_cast<std::size_t>(at - listed.begin())});
    settle();
    ASSERT_EQ(page->chooser()->chosenMedia(), b);
    // Drops whatever was asked while the page opened, so that the count of one below belongs to
    // the click.
    confirmations->asked.clear();
    page->progressButtonClicked(page->progressButton());
    ASSERT_EQ(confirmations->asked.size(), 1u);
    // The drive was chosen, yet the question must name "Store", the volume on it whose contents
    // are at stake.
    EXPECT_NE(confirmations->asked[0].find("Store"), std::string::npos) << confirmations->asked[0];
    EXPECT_NE(confirmations->asked[0].find(" | " + VLToolRegistry::shortNameOfTool(VLCloneToolID)), std::string::npos)
        << confirmations->asked[0];
    EXPECT_FALSE(page->busy());
    EXPECT_TRUE(page->statusContent().isEmpty());
    EXPECT_TRUE(page->chooser()->view()->isVisible()) << "the chooser stays with the target kept";
    EXPECT_EQ(page->chooser()->chosenMedia(), b);
}

TEST_F(ClonePage, AStepIsFollowedInTheStatusList)
{
    auto a = drive("xda", 100 * GB);
    auto mac = volume("xda1", a, kKTMediaFSTypeHFSPlusJ, 60 * GB, 20 * GB, "Mac");
    open(mac);
    // The step is not run; the test posts its notifications by hand and so decides exactly what
    // the page hears and when.
    auto step = VLBlockTask::taskWithBlock([](std::optional<ns::Error>&) {});
    step->setName("Copying");
    // Reads the first row afresh at each use. With an empty list, value(0) gives an invalid
    // QVariant and toMap() an empty map, so a lost row shows up as a failed comparison and not as
    // a crash.
    const auto entryOf = [&] { return page->statusContent().value(0).toMap(); };
    page->taskDidRun(ns::Notification(VLTaskDidRun, std::static_pointer_cast<VLTask>(step)));
    ASSERT_EQ(page->statusContent().size(), 1);
    EXPECT_EQ(entryOf().value("status").toInt(), 5);
    // The row carries the task's instance ID, and updateTaskStatusEntryForID finds its row by that
    // ID.
    EXPECT_EQ(entryOf().value("__task").toString().toStdString(), step->instanceID());
    struct Case {
        int level;
        int status;
    };
    for (const Case c : {Case{2, 5}, Case{3, 5}, Case{1, 5}, Case{4, 2}}) {
        // The row goes back to status 5 before each message, so that a change made by one level
        // cannot be mistaken for the effect of the next. Of the four levels, 4 is the one that
        // moves it, to 2.
        page->updateTaskStatusEntryForID(step->instanceID(), std::nullopt, 5);
        ns::Dict info{{VLTaskMessageKey, std::string("Level ") + std::to_string(c.level)},
                      {VLTaskMessageLevelKey, static_cast<std::int64_t>(c.level)}};
        page->taskMessage(ns::Notification(VLTaskMessageNotification, std::static_pointer_cast<VLTask>(step), info));
        EXPECT_EQ(entryOf().value("status").toInt(), c.status) << c.level;
    }
    page->taskDidFinish(ns::Notification(VLTaskDidFinish, std::static_pointer_cast<VLTask>(step)));
    EXPECT_EQ(entryOf().value("status").toInt(), 2);
    // Another ID changes nothing.
    page->updateTaskStatusEntryForID("no such task", std::string("x"), 4);
    EXPECT_EQ(entryOf().value("status").toInt(), 2);
    // A finished step keeps its row; resetState is what empties the list.
    page->resetState();
    EXPECT_TRUE(page->statusContent().isEmpty());
}

} // namespace
