#include "tasks/media_claims.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "media/media_notifications.h"
#include "platform/dbus/bus.h"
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

}  // namespace
