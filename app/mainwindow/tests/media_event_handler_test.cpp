// The main window's media lists on a manual clock: coalesced reloads, the
// support and suppression rules, and the alerts of failed operations, the
// Drobo warning and a mount that cannot be done.
#include <gtest/gtest.h>

#include "app/mainwindow/media_event_handler.h"
#include "app/tool_selection.h"
#include "media/media_notifications.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "testing/scratch_dir.h"

namespace media_event_tests {

// Stands in for the window: it records what the handler hands over and answers its questions from
// public fields. A test sets the fields, posts a notification, moves the clock where needed, and
// then reads the lists.
class Host : public VLMediaEventHost {
public:
    void setDevices(const KTMediaList& devices) override
    {
        std::vector<std::string> names;
        for (const auto& d : devices)
            names.push_back(d->bsdName());
        // One entry is added per call, so the length of deviceLists is also the number of reloads
        // the handler has made.
        deviceLists.push_back(names);
    }
    bool answersSetVolumes() const override { return keepsVolumes; }
    void setVolumes(const KTMediaList& v) override { volumeLists.push_back(v.size()); }
    std::optional<bool> filterNonUserDevices() const override { return filter; }
    void presentAlert(const VLMediaAlert& alert, std::function<void(int)> done) override
    {
        // The alert is recorded before done runs, and done runs inside this call. With no answer
        // set, done is dropped, as if the alert stayed open.
        alerts.push_back(alert);
        if (answer)
            done(*answer);
    }
    void sendToolSelection(const ns::Dict& selection) override { selections.push_back(selection); }
    bool launchComplete() const override { return launched; }

    std::vector<std::vector<std::string>> deviceLists;
    std::vector<std::size_t> volumeLists;
    std::vector<VLMediaAlert> alerts;
    std::vector<ns::Dict> selections;
    // Empty by default, which means the host gives no ruling of its own on non-user devices.
    std::optional<bool> filter;
    // The code of the button to press: in these tests 1000 stands for the first button and 1001
    // for the second.
    std::optional<int> answer;
    bool keepsVolumes = true;
    bool launched = true;
};

class MediaEvents : public ::testing::Test {
protected:
    // Whatever the handler reports while starting is drained and thrown away, so each test counts
    // its reloads from zero.
    void SetUp() override
    {
        handler.initializeMedia();
        h.drain();
        host.deviceLists.clear();
        host.volumeLists.clear();
    }
    // A drive without a file system of its own (a device in the product's
    // sense), writable unless told.
    KTMediaRef drive(const std::string& name, bool writable = true)
    {
        // No file system type is set, which is what later makes mountMedia refuse such a drive
        // with an alert.
        return media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
            f.set(KTMediaFlag::wholeDisk, true);
            f.set(KTMediaFlag::mediaWritable, writable);
        });
    }
    // An ext4 partition of a drive, mounted at where ("" not mounted).
    KTMediaRef volume(const KTMediaRef& disk, const std::string& name, const std::string& where = "")
    {
        auto v = media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeExt4;
            f.e_where = where;
            // The volume name differs from the device name, "sdd1 volume" against "sdd1", so a
            // test can tell which of the two an alert or a selection uses.
            f.e_volName = name + " volume";
            // The flag is derived from the mount point, so the two cannot disagree: "" gives an
            // unmounted volume, "/media/user/x" a mounted one.
            f.set(KTMediaFlag::mounted, !where.empty());
            f.set(KTMediaFlag::mediaWritable, true);
        });
        // The link lets the handler get from a drive to its volume; the failed unmount below is
        // posted for the drive, yet its alert names the volume.
        media_test::link(disk, v);
        return v;
    }
    void post(const char* name, const KTMediaRef& m, ns::Dict info = {})
    {
        h.center.post(ns::Notification(name, m, std::move(info)));
    }

    media_test::NoHomeOrApplicationVolume noHome;
    media_test::PosterHarness h;
    velmora_test::ScratchDir dir{"media-events"};
    // The settings live in the scratch folder, so the user's own are left alone and a later object
    // can be opened on the same path.
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora", dir.path());
    Host host;
    // Declared last because it is built from the harness, the defaults and the host. Members are
    // destroyed in reverse order, so it also goes before them; moving it up would break both.
    VLMediaEventHandler handler{h.center, h.loop, defaults, host};
};

TEST_F(MediaEvents, ABurstOfAppearancesWithinTenMillisecondsIsOneReload)
{
    post(kKTMediaNotificationAppeared, drive("sdc"));
    h.advance(std::chrono::milliseconds(4));
    post(kKTMediaNotificationAppeared, drive("sda"));
    h.advance(std::chrono::milliseconds(4));
    post(kKTMediaNotificationAppeared, drive("sdb"));
    // The appearances came at 0, 4 and 8 ms. This step reaches 17 ms, 9 ms after the last one, so
    // nothing is due yet, though a wait counted from the first would have ended at 10 ms. The next
    // step reaches 19 ms, 11 ms after the last, and the reload happens.
    h.advance(std::chrono::milliseconds(9));
    EXPECT_TRUE(host.deviceLists.empty()) << "each appearance put the reload off again";
    h.advance(std::chrono::milliseconds(2));
    ASSERT_EQ(host.deviceLists.size(), 1u);
    // The list is sorted by name: the drives were posted as sdc, sda, sdb.
    EXPECT_EQ(host.deviceLists[0], (std::vector<std::string>{"sda", "sdb", "sdc"}));
    // A long further wait shows that the earlier, postponed reloads were dropped and not merely
    // delayed.
    h.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(host.deviceLists.size(), 1u);
}

TEST_F(MediaEvents, TheSameObjectTwiceChangesNothingAndAnEqualNewObjectReplacesIt)
{
    auto first = drive("sda");
    post(kKTMediaNotificationAppeared, first);
    h.advance(std::chrono::milliseconds(20));
    ASSERT_EQ(host.deviceLists.size(), 1u);
    // The very same object is already listed, so not even a reload follows and the count stays at
    // one.
    post(kKTMediaNotificationAppeared, first);
    h.advance(std::chrono::milliseconds(20));
    EXPECT_EQ(host.deviceLists.size(), 1u);

    auto again = drive("sda");
    post(kKTMediaNotificationAppeared, again);
    h.advance(std::chrono::milliseconds(20));
    EXPECT_EQ(host.deviceLists.size(), 2u);
    ASSERT_EQ(handler.devices().size(), 1u);
    // The list still has one entry for the name, and it is the newer object; keeping the first
    // would leave the handler with outdated media.
    EXPECT_EQ(handler.devices()[0], again);

    post(kKTMediaNotificationDisappeared, again);
    h.advance(std::chrono::milliseconds(20));
    ASSERT_EQ(host.deviceLists.size(), 3u);
    // Losing the last drive is reported as a reload with an empty list, so the window can clear
    // what it shows.
    EXPECT_TRUE(host.deviceLists.back().empty());
}

TEST_F(MediaEvents, SuppressionRulesDecideWhatIsListedAsDriveAndAsVolume)
{
    // The first four flags are the input, the last two the expected result. They are filled by
    // position, so the order of the fields must match the rows below.
    struct Case {
        const char* why;
        bool writable;
        bool ignoreReadOnly;
        bool suppressedUI;
        bool keepsVolumes;
        bool listedAsDevice;
        bool volumeListed;
    };
    const Case cases[] = {
        {"a writable drive and its volume", true, false, false, true, true, true},
        {"read-only shown while the setting is off", false, false, false, true, true, true},
        {"read-only hidden with the setting", false, true, false, true, false, false},
        {"hidden from the interface", true, false, true, true, false, false},
        // Without a volume list, a disk with a file system of its own is a
        // device; the partition is not a device.
        {"no volume list", true, false, false, false, true, true},
    };
    // Earlier media are not withdrawn between cases, so each case needs a name of its own: sdq1
    // with volume sdq11, then sdq2 with sdq21, and so on.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The setting and the host's answer are in place before anything is posted, so they hold
        // whenever the handler decides.
        defaults->setObject("monitorIgnoreReadOnly", ns::Value(c.ignoreReadOnly));
        host.keepsVolumes = c.keepsVolumes;
        auto d = drive("sdq" + std::to_string(++n), c.writable);
        auto v = volume(d, d->bsdName() + "1");
        // volume() makes a writable partition, so the case's value has to be put over it;
        // otherwise the read-only rows would have a writable volume.
        v->modify([&](KTMediaFields& f) { f.set(KTMediaFlag::mediaWritable, c.writable); });
        d->setSuppressedUI(c.suppressedUI);
        v->setSuppressedUI(c.suppressedUI);
        post(kKTMediaNotificationAppeared, d);
        post(kKTMediaNotificationAppeared, v);
        h.advance(std::chrono::milliseconds(20));
        EXPECT_EQ(handler.isManagedDevice(d), c.listedAsDevice);
        // This holds in every row: a partition is not a device, even when the host keeps no volume
        // list.
        EXPECT_FALSE(handler.isManagedDevice(v));
        const bool volumeListed = std::any_of(handler.volumes().begin(), handler.volumes().end(),
                                              [&](const KTMediaRef& x) { return x == v; });
        // In the last row the handler still lists the volume itself, although the host says it
        // does not take volumes.
        EXPECT_EQ(volumeListed, c.volumeListed);
    }
}

// The unmount failure of a volume still mounted: with the Active Files
// offer, choosing it sends that tool's selection for the volume; without,
// "OK" does nothing.
TEST_F(MediaEvents, AFailedUnmountOffersToFindTheApplicationsUsingTheVolume)
{
    auto d = drive("sdd");
    auto v = volume(d, "sdd1", "/media/user/Photos");
    // The failure names the operation through the notification it would have ended in, which is
    // how an unmount is told from a mount.
    ns::Dict info{{kExtMediaKeyOpFailureID, std::string(kKTMediaNotificationUnmounted)},
                  {kExtMediaKeyOpFailureError, std::int64_t(16)}};
    for (bool offer : {true, false}) {
        SCOPED_TRACE(offer ? "offered" : "not offered");
        host.alerts.clear();
        host.selections.clear();
        std::vector<std::string> asked;
        // The check captures asked and offer, both local to one round, so it is set anew in each
        // round and again after the loop before another failure is posted.
        handler.setToolCheck([&](const std::string& tool, const KTMediaRef& m) {
            asked.push_back(tool + " " + m->bsdName());
            return offer;
        });
        host.answer = 1000;
        post(kKTMediaNotificationOpFailure, d, info);
        // The clock is not moved: alert, answer and selection all happen within the post.
        ASSERT_EQ(host.alerts.size(), 1u);
        const auto& a = host.alerts[0];
        EXPECT_EQ(a.title, "Unmount Failed");
        EXPECT_EQ(a.message, "\"sdd1 volume\" could not be unmounted. This is most likely because the drive is in use "
                             "by another application.");
        // The tool is asked about once, and for the volume sdd1, not for the drive sdd that the
        // failure was posted for.
        EXPECT_EQ(asked, std::vector<std::string>{std::string(VLActiveFilesToolID) + " sdd1"});
        ASSERT_EQ(a.buttons.size(), 2u);
        EXPECT_EQ(a.buttons[1], "Cancel");
        if (offer) {
            EXPECT_EQ(a.buttons[0], "Find Applications Using \"sdd1 volume\"");
            ASSERT_EQ(host.selections.size(), 1u);
            const ns::Dict& s = host.selections[0];
            EXPECT_EQ(s.get(velmora::kVLSelectionToolKey).stringValue(), VLActiveFilesToolID);
            // The selection carries the device name, while the button shows the volume name.
            EXPECT_EQ(s.get(velmora::kVLSelectionDeviceKey).stringValue(), "sdd1");
            EXPECT_TRUE(s.get(velmora::kVLSelectionAutoRunKey).boolValue());
        } else {
            EXPECT_EQ(a.buttons[0], "OK");
            EXPECT_TRUE(host.selections.empty());
        }
    }
    // Cancel sends nothing.
    host.alerts.clear();
    // This is the second button. The tool is on offer again, so the absence of a selection is due
    // to the choice alone.
    host.answer = 1001;
    handler.setToolCheck([](const std::string&, const KTMediaRef&) { return true; });
    post(kKTMediaNotificationOpFailure, d, info);
    EXPECT_EQ(host.alerts.size(), 1u);
    EXPECT_TRUE(host.selections.empty());
}

// A refusal shows velmorad's reason; the user's own dismissal of the
// authorisation prompt shows nothing; a medium hidden from the interface
// raises nothing.
TEST_F(MediaEvents, ARefusalShowsItsReasonAndADismissedPromptNothing)
{
    auto d = drive("sde");
    auto v = volume(d, "sde1");
    // The failure type is the alert's title and the reason goes into its message. Only part of the
    // message is compared, which leaves the wording around the reason free.
    post(kKTMediaNotificationOpFailure, v,
         ns::Dict{{kExtMediaKeyOpFailureID, std::string(kKTMediaNotificationMounted)},
                  {kExtMediaKeyOpFailureType, std::string("Mount Failed")},
                  {kExtMediaKeyOpFailureError, std::int64_t(0xF8DA0001)},
                  {kExtMediaKeyOpFailureReason, std::string("mount: unknown filesystem type 'vfat'")}});
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].title, "Mount Failed");
    EXPECT_NE(host.alerts[0].message.find("unknown filesystem type 'vfat'"), std::string::npos);

    // A dismissal arrives in two forms, as a numeric error or only as text with the code inside
    // the reason. Both must stay silent, for a mount as well as an unmount, so the count remains
    // at the one alert from above.
    for (const ns::Dict& dismissed :
         {ns::Dict{{kExtMediaKeyOpFailureID, std::string(kKTMediaNotificationMounted)},
                   {kExtMediaKeyOpFailureError, std::int64_t(-60006)}},
          ns::Dict{{kExtMediaKeyOpFailureID, std::string(kKTMediaNotificationUnmounted)},
                   {kExtMediaKeyOpFailureReason,
                    std::string("velmorad: authentication cancelled: mount: (code -60006)")}}}) {
        post(kKTMediaNotificationOpFailure, v, dismissed);
    }
    EXPECT_EQ(host.alerts.size(), 1u);
    // The same volume raised an alert before it was hidden, so the silence that follows comes from
    // this flag.
    v->setSuppressedUI(true);
    post(kKTMediaNotificationOpFailure, v,
         ns::Dict{{kExtMediaKeyOpFailureID, std::string(kKTMediaNotificationMounted)}});
    EXPECT_EQ(host.alerts.size(), 1u);
}

TEST_F(MediaEvents, CannotMountDriveExplainsAndAMountedVolumeGivesNothing)
{
    std::vector<std::string> mounted;
    // The mounter is replaced by a recorder, so nothing is really mounted and the calls can be
    // counted.
    handler.setMounter([&](const KTMediaRef& m) { mounted.push_back(m->bsdName()); });
    auto d = drive("sdf");
    auto v = volume(d, "sdf1");
    handler.mountMedia(v);
    EXPECT_EQ(mounted, std::vector<std::string>{"sdf1"});
    EXPECT_TRUE(host.alerts.empty());

    handler.mountMedia(d);  // no file system
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].title, "Cannot Mount Drive");
    EXPECT_EQ(host.alerts[0].message, "\"" + d->displayName() +
                                          "\" is either not formatted, or is a system owned drive that should not be "
                                          "used.");
    auto m = volume(d, "sdf2", "/media/user/x");
    // For a volume that is already mounted neither list grows: no second mount call and no second
    // alert.
    handler.mountMedia(m);
    EXPECT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(mounted.size(), 1u);
}

// Once per account, after the launch completes, one warning for several
// Drobos; never for a drive without the Drobo vendor.
TEST_F(MediaEvents, TheDroboWarningIsShownOncePerAccountAfterTheLaunch)
{
    // Set before the drives appear, so that the warning has a reason to wait from the start.
    host.launched = false;
    for (const char* name : {"sdg", "sdh"}) {
        auto d = drive(name);
        // This flag is all that sets the two drives apart from the plain ones made elsewhere in
        // these tests; loop4 below goes without it.
        d->modify([](KTMediaFields& f) { f.set(KTMediaFlag::sparseBacking, true); });
        post(kKTMediaNotificationAppeared, d);
    }
    post(kKTMediaNotificationAppeared, drive("loop4"));
    // The clock moves twice while the launch is unfinished, so a check that falls due in that time
    // must hold the warning back and not lose it.
    h.advance(std::chrono::milliseconds(150));
    h.advance(std::chrono::milliseconds(150));
    EXPECT_TRUE(host.alerts.empty()) << "the launch has not completed";
    host.launched = true;
    // Nothing new is posted after the launch completes; moving the clock is enough, so the handler
    // looks again by itself. Two drives give a single alert.
    h.advance(std::chrono::milliseconds(150));
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].title, "Drobo Support");
    h.advance(std::chrono::seconds(1));
    EXPECT_EQ(host.alerts.size(), 1u);

    // Another run of the application under the same account.
    auto reread = ns::UserDefaults::create("com.kestrunelabs.Velmora", dir.path());
    // The flag is read through a second defaults object on the same folder, so it must have got
    // beyond the first handler's own state.
    EXPECT_TRUE(reread->boolForKey("HasSeenDroboWarning"));
    Host other;
    // The second handler shares the centre and the loop but has its own host, so an alert of its
    // own would show up in other and nowhere else.
    VLMediaEventHandler second(h.center, h.loop, reread, other);
    second.displayDroboWarning();
    EXPECT_TRUE(other.alerts.empty());
}

}  // namespace media_event_tests
