#include "tasks/media_claims.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "media/media.h"
#include "media/media_notifications.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/run_loop.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/run_as_user.h"

namespace {

using velmora_test::PrivateBus;

// Another process: sends the notices given as name and object pairs
// (argv: bus address, mode, name, object, name, object, ...), then takes a
// bus name and stays on the bus: until it is ended ("hold"), or for one
// second ("linger"), long enough for the receiver to ask the bus who it is.
constexpr char kSender[] = R"(import dbus, dbus.lowlevel, sys, time
bus = dbus.bus.BusConnection(sys.argv[1])
args = sys.argv[3:]
for name, obj in zip(args[0::2], args[1::2]):
    m = dbus.lowlevel.SignalMessage('/com/kestrunelabs/Velmora/DistributedNotification',
                                    'com.kestrunelabs.Velmora.DistributedNotification', 'Notification')
    m.append(name, obj, signature='ss')
    bus.send_message(m)
bus.request_name('com.kestrunelabs.Velmora.TestHolder' if sys.argv[2] == 'hold' else 'com.kestrunelabs.Velmora.TestOther')
bus.flush()
time.sleep(120 if sys.argv[2] == "hold" else 1)
)";

class MediaClaimNotices : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus_.ready())
            GTEST_SKIP() << bus_.why();
        std::string error;
        auto connection = dbus::Connection::openAddress(bus_.address(), &error);
        ASSERT_TRUE(connection) << error;
        center_ = ns::DistributedNotificationCenter::create(connection);
        claims_ = VLMediaClaimsAdapter::create(nullptr, center_);
        ASSERT_TRUE(center_->sync());
        sender_ = bus_.dir().file("sender.py");
        velmora_test::writeFile(sender_, kSender);
    }

    // Starts a holder of this user that sends the notices and stays.
    bool hold(std::vector<std::string> notices)
    {
        std::vector<std::string> argv = {PrivateBus::kPython, sender_, bus_.address(), "hold"};
        argv.insert(argv.end(), notices.begin(), notices.end());
        return bus_.startService(argv, "com.kestrunelabs.Velmora.TestHolder");
    }

    // Waits (a guard against a hang, not a measure) until done answers true.
    static bool eventually(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The bus folder is open to other users: one test sends as nobody.
    PrivateBus bus_{PrivateBus::Type::session, {.mode = 0755}};
    std::shared_ptr<ns::DistributedNotificationCenter> center_;
    std::shared_ptr<VLMediaClaimsAdapter> claims_;
    std::string sender_;
};

// A claim another process announces is seen until that process
// announces its end; the notices of one sender are taken in order.
TEST_F(MediaClaimNotices, AClaimAndItsEnd)
{
    ASSERT_TRUE(hold({VLMediaNotificationDidClaim, "loop6", kKTMediaNotificationDidReleaseClaim, "loop6",
                      VLMediaNotificationDidClaim, "loop5"}))
        << bus_.why();
    ASSERT_TRUE(eventually([&] { return claims_->claimedElsewhere("loop5"); }));
    EXPECT_FALSE(claims_->claimedElsewhere("loop6"));
    EXPECT_FALSE(claims_->claimedElsewhere("loop4"));
}

// A holder that stays holds; killed, its claim ends with it.
TEST_F(MediaClaimNotices, TheClaimEndsWithItsKilledHolder)
{
    ASSERT_TRUE(hold({VLMediaNotificationDidClaim, "loop7"})) << bus_.why();
    ASSERT_TRUE(eventually([&] { return claims_->claimedElsewhere("loop7"); }));
    ASSERT_TRUE(center_->sync());
    EXPECT_TRUE(claims_->claimedElsewhere("loop7")) << "the holder still holds";
    ASSERT_EQ(::kill(bus_.lastPid(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !claims_->claimedElsewhere("loop7"); }));
}

// The notices this code posts: a claim posted through a center of its own
// connection is heard by the other, and ends when that connection closes.
TEST_F(MediaClaimNotices, PostedNoticesAreHeardAndEndWithTheirConnection)
{
    std::string error;
    auto connection = dbus::Connection::openAddress(bus_.address(), &error);
    ASSERT_TRUE(connection) << error;
    auto poster = ns::DistributedNotificationCenter::create(connection);
    ASSERT_TRUE(poster->postNotification(VLMediaNotificationDidClaim, "loop3"));
    ASSERT_TRUE(eventually([&] { return claims_->claimedElsewhere("loop3"); }));
    // A center does not take its own notices for another process's.
    auto own = VLMediaClaimsAdapter::create(nullptr, poster);
    ASSERT_TRUE(poster->sync());
    ASSERT_TRUE(poster->postNotification(VLMediaNotificationDidClaim, "loop2"));
    ASSERT_TRUE(eventually([&] { return claims_->claimedElsewhere("loop2"); }));
    EXPECT_FALSE(own->claimedElsewhere("loop2"));
    own.reset();
    poster.reset();
    connection.reset();
    ASSERT_TRUE(eventually([&] { return !claims_->claimedElsewhere("loop3") && !claims_->claimedElsewhere("loop2"); }));
}

// A notice from a process of another user is ignored.
TEST_F(MediaClaimNotices, ANoticeFromAnotherUserIsIgnored)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "sending as another user needs root";
    // Every notice handed on, whatever became of its claim since (the other
    // user's process leaves the bus before the test looks).
    std::mutex mutex;
    std::vector<std::string> delivered;
    auto all = center_->addObserver("", [&](const ns::DistributedNotificationCenter::Notice& n) {
        std::lock_guard lock(mutex);
        delivered.push_back(n.object);
    });
    auto other = velmora_test::runAsUser(
        65534, 65534, velmora_test::Drop::allIds,
        {PrivateBus::kPython, sender_, bus_.address(), "linger", VLMediaNotificationDidClaim, "loop9"});
    ASSERT_EQ(other.status, 0) << other.err;
    // A notice of this user's that the bus delivers after it: once that is
    // seen, the other user's notice has been answered too.
    ASSERT_TRUE(hold({VLMediaNotificationDidClaim, "loop10"})) << bus_.why();
    ASSERT_TRUE(eventually([&] { return claims_->claimedElsewhere("loop10"); }));
    EXPECT_FALSE(claims_->claimedElsewhere("loop9"));
    std::lock_guard lock(mutex);
    EXPECT_EQ(delivered, std::vector<std::string>{"loop10"});
}

// --- claims -----------------------------------------------------------------------------

// A disk with one partition, as the disk model links them.
std::pair<std::shared_ptr<KTMedia>, std::shared_ptr<KTMedia>> diskWithPartition(const std::string& disk)
{
    auto whole = KTMedia::initWithDeviceName(disk, {});
    auto part = KTMedia::initWithDeviceName(disk + "p1", {});
    whole->addChild(part);
    part->modify([&](KTMediaFields& f) { f.e_parent = whole; });
    return {whole, part};
}

class MediaClaims : public MediaClaimNotices {
protected:
    struct Answer {
        bool granted;
        std::string refusal;
    };
    // The claim's answer, which comes on the main thread.
    static std::optional<Answer> claim(VLMediaClaimsAdapter& claims, const std::shared_ptr<KTMedia>& media)
    {
        std::optional<Answer> answer;
        claims.claimMedia(media, [&](bool granted, const std::string& refusal) { answer = Answer{granted, refusal}; });
        auto loop = ns::RunLoop::main();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answer && std::chrono::steady_clock::now() < deadline) loop->runOnce(std::chrono::milliseconds(20));
        return answer;
    }

    // Who owns the bus name, as dbus-send asks the bus; empty for no one.
    std::string ownerOf(const std::string& name) const
    {
        const std::string out = velmora_test::command_output(
            "dbus-send --bus=" + bus_.address() +
            " --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.GetNameOwner string:" +
            name + " 2>/dev/null");
        const auto first = out.find_first_not_of(" \t\n");
        return first == std::string::npos ? std::string() : velmora_test::trimmed(out.substr(first));
    }
};

// Claims of one process nest: a partition's claim is its disk's, which the
// process's connection owns on the bus from the first claim until the last
// is given back.
TEST_F(MediaClaims, ClaimsOfOneProcessNestOnTheDisksBusName)
{
    auto [disk, part] = diskWithPartition("loop8");
    const std::string name = VLMediaClaimBusName("loop8");
    const std::string self = center_->uniqueName();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(ownerOf(name), "");

    auto first = claim(*claims_, part);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->granted) << first->refusal;
    EXPECT_EQ(ownerOf(name), self);
    auto second = claim(*claims_, disk);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->granted) << second->refusal;
    EXPECT_EQ(claims_->heldClaims(), (std::map<std::string, int>{{"loop8", 2}}));

    claims_->releaseClaimOnMedia(part);
    ASSERT_TRUE(center_->sync());
    EXPECT_EQ(ownerOf(name), self) << "one claim is still held";
    claims_->releaseClaimOnMedia(disk);
    ASSERT_TRUE(center_->sync());
    EXPECT_EQ(ownerOf(name), "");
    EXPECT_TRUE(claims_->heldClaims().empty());
    claims_->releaseClaimOnMedia(disk);  // nothing is held: nothing happens
    EXPECT_TRUE(claims_->heldClaims().empty());
}

// Another program of the suite that holds the disk refuses this process's
// claim, and the refusal names that program and its process; once it is
// gone (killed: the bus ends its claim with its connection) the claim is
// granted.
TEST_F(MediaClaims, ASecondProgramsClaimIsRefusedWithItsNameUntilItEnds)
{
    ASSERT_TRUE(bus_.startService({VELMORA_CLAIM_HOLDER, "loop9"}, VLMediaClaimBusName("loop9"))) << bus_.why();
    const pid_t holder = bus_.lastPid();
    ASSERT_TRUE(eventually([&] { return claims_->claimedElsewhere("loop9"); })) << "the holder announced its claim";
    auto [disk, part] = diskWithPartition("loop9");
    auto refused = claim(*claims_, part);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->granted);
    EXPECT_EQ(refused->refusal,
              "The disk loop9 is in use by velmora_claim_holder (process " + std::to_string(holder) + ").");
    EXPECT_TRUE(claims_->heldClaims().empty());
    auto other = claim(*claims_, KTMedia::initWithDeviceName("loop10", {}));
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->granted) << "another disk is free";

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !claims_->claimedElsewhere("loop9"); }));
    auto granted = claim(*claims_, disk);
    ASSERT_TRUE(granted);
    EXPECT_TRUE(granted->granted) << granted->refusal;
    EXPECT_EQ(ownerOf(VLMediaClaimBusName("loop9")), center_->uniqueName());
}

// Every kernel name gives a bus name of its own that the bus lets a
// connection own (a name it refused would leave the claim unshared).
TEST_F(MediaClaims, EveryKernelNameGivesADistinctNameTheBusTakes)
{
    const std::vector<std::string> disks = {"sda", "nvme0n1", "dm-0", "md127", "mmcblk0", "sr0", "cciss!c0d0",
                                            "a_b", "a.b", "0disk", "vd_a"};
    std::set<std::string> names;
    for (const auto& d : disks) {
        SCOPED_TRACE(d);
        const std::string name = VLMediaClaimBusName(d);
        names.insert(name);
        auto answer = claim(*claims_, KTMedia::initWithDeviceName(d, {}));
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->granted);
        EXPECT_EQ(ownerOf(name), center_->uniqueName()) << name;
    }
    EXPECT_EQ(names.size(), disks.size());
}

}  // namespace
