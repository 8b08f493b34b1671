// The agent's drive and volume lists on a manual clock: which media are
// left out (the disk model's hidden media and APFS reference containers,
// but no read-only rule), an arrival of the same object twice, and an
// equal new object taking the old one's place.
#include <gtest/gtest.h>

#include "agent/velmora_controller.h"
#include "media/media_notifications.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "testing/scratch_dir.h"

namespace {

// Posts made-up media as appearances and checks which of them VelmoraController lists as drives or
// volumes. The fixture hands the controller the harness's notification centre and run loop, and
// the controller's two callbacks record each delivered list as device names. A test calls
// appear(), advances the harness by 20 ms and only then looks, either at the controller's current
// lists or at the recorded ones. The recorded lists show how often a list was delivered, the
// current ones which objects are in it.
std::vector<std::string> names(const KTMediaList& list)
{
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m->bsdName());
    return out;
}

class AgentMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The agent's setting that the main window's read-only rule reads:
        // on, and still without effect here.
        defaults->setObject("monitorIgnoreReadOnly", ns::Value(true));
        controller->initializeMedia(
            h.center, h.loop, [this](const KTMediaList& l) { deviceLists.push_back(names(l)); },
            [this](const KTMediaList& l) { volumeLists.push_back(names(l)); });
        // Whatever the set-up itself delivers is run and dropped here, so the tests can count
        // deliveries from zero.
        h.drain();
        deviceLists.clear();
        volumeLists.clear();
    }
    // The callback runs after the defaults are set and can therefore undo them, as the read-only
    // case does with mediaWritable.
    KTMediaRef drive(const std::string& name, const std::function<void(KTMediaFields&)>& more = {})
    {
        return media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
            f.set(KTMediaFlag::wholeDisk, true);
            f.set(KTMediaFlag::mediaWritable, true);
            if (more) more(f);
        });
    }
    // Only the partition is returned for announcing. Its drive is linked but not posted, so the
    // volume cases of the table add no drive to the device list.
    KTMediaRef volume(const KTMediaRef& disk, const std::string& name, bool writable = true)
    {
        auto v = media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeExt4;
            f.set(KTMediaFlag::mediaWritable, writable);
        });
        media_test::link(disk, v);
        return v;
    }
    void appear(const KTMediaRef& m) { h.center.post(ns::Notification(kKTMediaNotificationAppeared, m)); }

    media_test::NoHomeOrApplicationVolume noHome;
    media_test::PosterHarness h;
    // Members are initialised in this order: dir gives defaults its folder, and defaults is passed
    // to the controller, so neither may move below its user.
    velmora_test::ScratchDir dir{"agent-media"};
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    std::shared_ptr<vigilor::VelmoraController> controller = vigilor::VelmoraController::create(defaults, [] { return false; });
    std::vector<std::vector<std::string>> deviceLists, volumeLists;
};

TEST_F(AgentMedia, HiddenMediaAndApfsContainersAreLeftOutAndReadOnlyMediaAreKept)
{
    // The medium is built by a function so that it is made inside its own case. Both flags false
    // means that it must appear in neither list.
    struct Case {
        const char* what;
        std::function<KTMediaRef()> make;
        bool device, volume;
    };
    const std::vector<Case> cases = {
        {"a plain drive", [&] { return drive("sda"); }, true, false},
        {"a read-only drive", [&] { return drive("sdb", [](KTMediaFields& f) { f.set(KTMediaFlag::mediaWritable, false); }); },
         true, false},
        {"an APFS reference container",
         [&] { return drive("sdc", [](KTMediaFields& f) { f.set(KTMediaFlag::apfsContainer, true); }); }, false, false},
        {"a drive the disk model hides",
         [&] {
             auto d = drive("sdd");
             d->setSuppressedUI(true);
             return d;
         },
         false, false},
        {"a volume", [&] { return volume(drive("sde"), "sde1"); }, false, true},
        {"a read-only volume", [&] { return volume(drive("sdf"), "sdf1", false); }, false, true},
        {"a volume the disk model hides",
         [&] {
             auto v = volume(drive("sdg"), "sdg1");
             v->setSuppressedUI(true);
             return v;
         },
         false, false},
        {"a partition without a file system",
         [&] {
             auto p = media_test::makeMedia("sdh1", nullptr);
             media_test::link(drive("sdh"), p);
             return p;
         },
         false, false},
    };
    // The cases share one controller, so the lists grow from case to case; the checks after the
    // loop rely on that.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KTMediaRef m = c.make();
        // The rule is also asked directly, before the arrival, and must be the opposite of being
        // listed.
        if (m->isVLDevice()) { EXPECT_EQ(controller->suppressDevice(m), !c.device); }
        appear(m);
        h.advance(std::chrono::milliseconds(20));
        // Compares object identity, so an equal object under the same name would not count.
        const auto listed = [&](const KTMediaList& list) {
            return std::any_of(list.begin(), list.end(), [&](const KTMediaRef& x) { return x.get() == m.get(); });
        };
        EXPECT_EQ(listed(controller->devices()), c.device);
        EXPECT_EQ(listed(controller->volumes()), c.volume);
    }
    // What reached the menu last is the lists, in display order.
    ASSERT_FALSE(deviceLists.empty());
    // Of the four announced drives, sdc and sdd are missing.
    EXPECT_EQ(deviceLists.back(), (std::vector<std::string>{"sda", "sdb"}));
    ASSERT_FALSE(volumeLists.empty());
    EXPECT_EQ(volumeLists.back(), (std::vector<std::string>{"sde1", "sdf1"}));
}

TEST_F(AgentMedia, TheSameObjectTwiceReloadsNothingAndAnEqualNewObjectTakesItsPlace)
{
    auto first = drive("sda");
    auto part = volume(first, "sda1");
    appear(first);
    appear(part);
    h.advance(std::chrono::milliseconds(20));
    ASSERT_EQ(deviceLists.size(), 1u);
    ASSERT_EQ(volumeLists.size(), 1u);

    // Same pointers as before: the counts must stay at 1, so a repeated arrival delivers no new
    // list.
    appear(first);
    appear(part);
    h.advance(std::chrono::milliseconds(20));
    EXPECT_EQ(deviceLists.size(), 1u);
    EXPECT_EQ(volumeLists.size(), 1u);

    // A new object with the old name. The recorded names would look the same, so the pointer
    // comparison below is what proves the exchange.
    auto again = drive("sda");
    appear(again);
    h.advance(std::chrono::milliseconds(20));
    EXPECT_EQ(deviceLists.size(), 2u);
    ASSERT_EQ(controller->devices().size(), 1u);
    EXPECT_EQ(controller->devices().front().get(), again.get());
    // sda1 was linked to the replaced drive object and must still be listed.
    EXPECT_EQ(controller->volumes().size(), 1u);
}

} // namespace
