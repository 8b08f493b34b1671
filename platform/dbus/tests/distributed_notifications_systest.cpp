// Notices between a user's processes on a private bus: user-info
// dictionaries there and back, notices without one, lists too large to send
// or to accept, malformed lists from a program of another kind
// (python3-dbus), and another user's notices, which are never heard.
#include "platform/dbus/distributed_notifications.h"

#include "platform/dbus/bus.h"
#include "platform/foundation/run_loop.h"
#include "testing/private_bus.h"
#include "testing/run_as_user.h"
#include "testing/run_loop_wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace {

using velmora_test::PrivateBus;

class DistributedNotices : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus_.ready())
            GTEST_SKIP() << bus_.why();
        std::string error;
        auto hearing = dbus::Connection::openAddress(bus_.address(), &error);
        auto sending = dbus::Connection::openAddress(bus_.address(), &error);
        ASSERT_TRUE(hearing && sending) << error;
        listener_ = ns::DistributedNotificationCenter::create(hearing, loop_);
        sender_ = ns::DistributedNotificationCenter::create(sending);
        token_ = listener_->addObserver("", [this](const auto& notice) { heard_.push_back(notice); });
        listener_->setRefusalHandler(
            [this](const std::string& name, const std::string& why) { refused_.push_back(name + ": " + why); });
        ASSERT_TRUE(listener_->sync());
    }

    // python3-dbus sends a notice signal with the given Python arguments,
    // and stays on the bus a moment: a notice is believed once the bus has
    // named its sender's uid, which it no longer can for a sender gone.
    bool sendFromPython(const std::string& arguments)
    {
        return bus_.python("import time\nm = dbus.lowlevel.SignalMessage('" +
                           std::string(ns::kDistributedNotificationPath) + "', '" +
                           ns::kDistributedNotificationInterface + "', '" + ns::kDistributedNotificationMember +
                           "')\nm.append(" + arguments + ")\nbus.send_message(m)\nbus.flush()\ntime.sleep(0.3)\n");
    }

    // Its folder is open to every user: the stranger below sends on it.
    PrivateBus bus_{PrivateBus::Type::session, velmora_test::ScratchOptions{0755}};
    std::shared_ptr<ns::RunLoop> loop_ = ns::RunLoop::create();
    std::shared_ptr<ns::DistributedNotificationCenter> listener_;
    std::shared_ptr<ns::DistributedNotificationCenter> sender_;
    std::unique_ptr<ns::DistributedNotificationCenter::Token> token_;
    std::vector<ns::DistributedNotificationCenter::Notice> heard_;
    std::vector<std::string> refused_;
};

TEST_F(DistributedNotices, UserInfoArrivesAsItWasSentAndNoticesWithoutItStillDo)
{
    const ns::Dict info{{"ID", "FA063F0F-6981-4589-A784-F50275EAA2C4"},
                        {"autoRun", true},
                        {"path", "/home/jane/a \xc3\xa9 \"b\"\n"},
                        {"nested", ns::Dict{{"n", 7}}}};
    ASSERT_TRUE(sender_->postNotification("VLSelectToolNotification", "", info));
    ASSERT_TRUE(sender_->postNotification("plain", "sdb"));
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop_, [&] { return heard_.size() >= 2; }));
    ASSERT_EQ(heard_.size(), 2u);
    EXPECT_EQ(heard_[0].name, "VLSelectToolNotification");
    ASSERT_TRUE(heard_[0].userInfo);
    EXPECT_EQ(ns::Value(*heard_[0].userInfo), ns::Value(info));
    EXPECT_EQ(heard_[1].name, "plain");
    EXPECT_EQ(heard_[1].object, "sdb");
    EXPECT_FALSE(heard_[1].userInfo);
    EXPECT_TRUE(refused_.empty());
}

TEST_F(DistributedNotices, ListsOverTheLimitAreNeitherSentNorTaken)
{
    // Sent by us: refused before it leaves.
    const std::string large(ns::kDistributedUserInfoLimit, 'x');
    EXPECT_FALSE(sender_->postNotification("big", "", ns::Dict{{"v", large}}));
    // A list just under the limit goes.
    EXPECT_TRUE(sender_->postNotification("fits", "", ns::Dict{{"v", std::string(60000, 'y')}}));
    // Sent by another program: the notice is dropped and said so; what
    // follows still arrives.
    ASSERT_TRUE(sendFromPython("'oversized', '', dbus.ByteArray(b'b' * 70000), signature='ssay'")) << bus_.why();
    ASSERT_TRUE(sendFromPython("'malformed', '', dbus.ByteArray(b'bplist00garbage'), signature='ssay'"))
        << bus_.why();
    ASSERT_TRUE(sendFromPython("'xml', '', dbus.ByteArray(b'<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/>"
                               "</plist>'), signature='ssay'"))
        << bus_.why();
    ASSERT_TRUE(sendFromPython("'after', 'x'")) << bus_.why();
    // Each program's notice comes on a connection of its own: the bus keeps
    // no order between them.
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop_, [&] { return heard_.size() >= 2 && refused_.size() >= 3; }));
    velmora_test::runLoopFor(*loop_, std::chrono::milliseconds(200));
    std::vector<std::string> names;
    for (const auto& n : heard_) names.push_back(n.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"after", "fits"}));
    std::sort(refused_.begin(), refused_.end());
    EXPECT_EQ(refused_, (std::vector<std::string>{"malformed: user info is no binary property list",
                                                  "oversized: user info larger than 65536 bytes",
                                                  "xml: user info is no binary property list"}));
}

TEST_F(DistributedNotices, AnotherUsersNoticesAreNeverHeard)
{
    if (::geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
    velmora_test::FolderForUser reach("notices", velmora_test::kNobody, velmora_test::kNobody);
    if (!reach.why().empty()) GTEST_SKIP() << reach.why();
    const std::string script = reach.file("send.py");
    if (!velmora_test::userMayAccess(velmora_test::kNobody, velmora_test::kNobody, bus_.dir().file("bus"),
                                     R_OK | W_OK))
        GTEST_SKIP() << "the private bus cannot be reached by another user";
    velmora_test::writeFile(script,
                            "import dbus\nbus = dbus.bus.BusConnection('" + bus_.address() +
                                "')\nm = dbus.lowlevel.SignalMessage('" + ns::kDistributedNotificationPath + "', '" +
                                ns::kDistributedNotificationInterface + "', '" + ns::kDistributedNotificationMember +
                                "')\nm.append('stranger', '')\nbus.send_message(m)\nbus.flush()\nimport time\ntime.sleep(0.3)\n",
                            0644);
    const auto r = velmora_test::runAsUser(velmora_test::kNobody, velmora_test::kNobody, velmora_test::Drop::allIds,
                                           {PrivateBus::kPython, script});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sender_->postNotification("own", ""));
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop_, [&] { return !heard_.empty(); }));
    velmora_test::runLoopFor(*loop_, std::chrono::milliseconds(200));
    ASSERT_EQ(heard_.size(), 1u);
    EXPECT_EQ(heard_[0].name, "own");
}

}  // namespace
