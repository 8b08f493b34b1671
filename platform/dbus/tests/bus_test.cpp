// The sd-bus layer without a bus: what it refuses before sending anything.
#include "platform/dbus/bus.h"

#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

namespace {

// Failures have to show in the result itself: a connection that cannot be opened is null with an
// error text, and a match rule that cannot be written is an empty string.
TEST(DbusConnection, UnreachableBusIsNoConnection)
{
    velmora_test::ScratchDir dir("dbus-none");
    std::string error;
    EXPECT_EQ(dbus::Connection::openAddress("unix:path=" + dir.file("no-bus"), &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(DbusMatchRule, TextQuotesFieldsAndRefusesWhatCannotBeQuoted)
{
    EXPECT_EQ((dbus::MatchRule{"org.a", "/p", "org.a.I", "M", ""}).text(),
              "type='signal',sender='org.a',path='/p',interface='org.a.I',member='M'");
    EXPECT_EQ((dbus::MatchRule{"", "", "org.a.I", "", ""}).text(), "type='signal',interface='org.a.I'");
    EXPECT_EQ((dbus::MatchRule{"org.freedesktop.DBus", "", "", "NameOwnerChanged", "org.a"}).text(),
              "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.a'");
    // A quote inside a value would end it early, and the rest could be read as further keys, as
    // with member='X' in the second case. A backslash is refused as well.
    EXPECT_EQ((dbus::MatchRule{"", "", "", "", "a'b"}).text(), "");
    EXPECT_EQ((dbus::MatchRule{"", "/p',member='X", "", "", ""}).text(), "");
    EXPECT_EQ((dbus::MatchRule{"", "", "a\\b", "", ""}).text(), "");
}

} // namespace
