// The settings notice on a private session bus: one change of
// "KTPromoIgnoreAll" gives one notice, sent after the domain's file holds
// the new value (read with plistutil when the notice arrives), as
// dbus-monitor sees the bus; other keys and unchanged values give none.
#include "app/app_defaults.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "platform/dbus/bus.h"
#include "platform/dbus/distributed_notifications.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "testing/command.h"
#include "testing/private_bus.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

// Two witnesses look at the same changes: a listener that reads the settings file the moment a
// notice arrives, and dbus-monitor, whose output gives the number of signals on the bus.
TEST(SettingsNotice, OneChangeOneNoticeAfterTheFileIsWritten)
{
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    velmora_test::ScratchDir dir("settings-notice");
    // dbus-monitor as the bus's independent witness.
    const std::string seen = dir.file("monitor.txt");
    const pid_t monitor = ::fork();
    ASSERT_GE(monitor, 0);
    // The child only redirects its output and becomes dbus-monitor. If that fails it leaves
    // through _exit, so it neither runs on into the test nor runs the parent's exit handlers.
    if (monitor == 0) {
        const int out = ::open(seen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::execlp("dbus-monitor", "dbus-monitor", "--address", bus.address().c_str(),
                 "type='signal',interface='com.kestrunelabs.Velmora.DistributedNotification'",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string error;
    auto sending = dbus::Connection::openAddress(bus.address(), &error);
    // Sender and listener have separate connections, so a notice has to travel over the bus to be
    // heard.
    auto hearing = dbus::Connection::openAddress(bus.address(), &error);
    ASSERT_TRUE(sending && hearing) << error;
    auto loop = ns::RunLoop::create();
    auto sender = ns::DistributedNotificationCenter::create(sending);
    // Heard on the connection's own thread, at once: the file is read while
    // the sender may still be at work.
    auto listener = ns::DistributedNotificationCenter::create(hearing);
    auto defaults = ns::UserDefaults::create(velmora::kVLApplicationDomain, dir.path());
    const std::string file = defaults->filePath();
    std::mutex mutex;
    std::vector<std::string> fileAtNotice;
    std::vector<std::optional<ns::Dict>> infos;
    // The observer runs on the connection's thread while the test polls from its own, so both
    // lists are touched only under the mutex.
    auto heard = [&] {
        std::lock_guard lock(mutex);
        return infos.size();
    };
    auto token = listener->addObserver(velmora::kVLSettingsChangedNotification,
                                       [&](const ns::DistributedNotificationCenter::Notice& notice) {
                                           // The lock covers both additions and the reading of the
                                           // file. When heard() returns 1, the file's content for
                                           // that notice is therefore already stored.
                                           std::lock_guard lock(mutex);
                                           infos.push_back(notice.userInfo);
                                           fileAtNotice.push_back(velmora_test::command_output(
                                               "plistutil -f xml -i '" + file + "' -o - 2>/dev/null"));
                                       });
    ASSERT_TRUE(listener->sync());
    // The monitor is listening once it printed its own name's signal.
    for (int i = 0; i < 100 && velmora_test::readFile(seen).find("NameAcquired") == std::string::npos; ++i)
        ::usleep(20000);

    auto observer = velmora::PromoIgnoreKVO::create(defaults, sender);
    // Of these three writes only the first may give a notice: the second concerns another key, and
    // the third sets the value that is already there.
    defaults->setObject("KTPromoIgnoreAll", ns::Value(true));
    defaults->setObject("SomethingElse", ns::Value(1));
    defaults->setObject("KTPromoIgnoreAll", ns::Value(true));
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return heard() >= 1; }));
    // Set only after the first notice has been handled; otherwise the file might already hold
    // false when it is read for the first notice.
    defaults->setObject("KTPromoIgnoreAll", ns::Value(false));
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return heard() >= 2; }));
    // Leaves time for a surplus notice to arrive, which the exact count below would then catch.
    velmora_test::runLoopFor(*loop, std::chrono::milliseconds(300));
    std::lock_guard lock(mutex);

    ASSERT_EQ(infos.size(), 2u);
    for (const auto& info : infos) {
        ASSERT_TRUE(info);
        EXPECT_EQ(info->string(velmora::kVLSettingsChangedNotification), velmora::kVLApplicationDomain);
    }
    // The pattern spans the key and the value on the next line, so a true belonging to another key
    // cannot match.
    EXPECT_NE(fileAtNotice[0].find("<key>KTPromoIgnoreAll</key>\n\t<true/>"), std::string::npos) << fileAtNotice[0];
    EXPECT_NE(fileAtNotice[1].find("<key>KTPromoIgnoreAll</key>\n\t<false/>"), std::string::npos) << fileAtNotice[1];
    ::kill(monitor, SIGTERM);
    ::waitpid(monitor, nullptr, 0);
    // Read only after the monitor has ended, so its output file no longer grows while the signals
    // are counted.
    const std::string text = velmora_test::readFile(seen);
    std::size_t count = 0;
    // Counts each place where the monitor printed this string argument; the two changes must give
    // exactly two.
    for (std::size_t at = text.find("string \"4FB28F11095A8DDFC9ED21D844590588\""); at != std::string::npos;
         at = text.find("string \"4FB28F11095A8DDFC9ED21D844590588\"", at + 1))
        ++count;
    EXPECT_EQ(count, 2u) << text;
}

}  // namespace
