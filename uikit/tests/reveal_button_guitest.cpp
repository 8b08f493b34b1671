// The reveal button asks the session's file manager to show its item: a
// mock org.freedesktop.FileManager1 on a private session bus records the
// call.
#include "uikit/reveal_button.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>

#include <string>

#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "platform/workspace/file_manager.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

constexpr char kPath[] = "/org/freedesktop/FileManager1";

TEST(RevealButton, AClickAsksTheFileManagerToShowTheItem)
{
    // The bus and the mock depend on programs of the machine, so failing to start them skips the
    // test. Once the mock is up, later failures count as real ones.
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    if (!bus.startMock(workspace::kFileManagerName, kPath, workspace::kFileManagerName)) GTEST_SKIP() << bus.why();
    // The signature ass is an array of strings, the items' URIs, followed by one string. A call
    // with other types would not match the mocked method.
    ASSERT_TRUE(bus.mock(workspace::kFileManagerName, kPath,
                         "AddMethods('" + std::string(workspace::kFileManagerName) +
                             "', [('ShowItems', 'ass', '', '')])"))
        << bus.why();
    // Set before the button is made and clicked, so the request goes to the private bus and not to
    // the desktop's own session.
    velmora_test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());

    KTRevealButton button;
    button.setItemPath("/home/jane/Videos/Holiday 2023.mkv");
    button.resize(16, 16);
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);

    const std::string out = bus.dir().file("calls");
    // Asks the mock for its recorded calls and writes each name with the first argument, the list
    // of URIs. The second argument is not compared.
    ASSERT_TRUE(bus.python("o = dbus.Interface(bus.get_object('" + std::string(workspace::kFileManagerName) +
                           "', '" + kPath + "'), 'org.freedesktop.DBus.Mock')\n"
                           "with open('" + out + "', 'w') as f:\n"
                           "    for (t, name, args) in o.GetCalls():\n"
                           "        f.write(name + ' ' + ' '.join(str(a) for a in args[0]) + '\\n')\n"))
        << bus.why();
    // The path must arrive as a file URI with its space encoded as %20. Exactly one line also
    // means that one click made one call.
    EXPECT_EQ(velmora_test::readFile(out), "ShowItems file:///home/jane/Videos/Holiday%202023.mkv\n");
}

TEST(RevealButton, WithoutAnItemNothingIsAsked)
{
    KTRevealButton button;
    std::string why;
    // With no path set, reveal() must refuse by itself and give a reason. No private bus is needed
    // here.
    EXPECT_FALSE(button.reveal(why));
    EXPECT_FALSE(why.empty());
}

TEST(RevealButton, TheGlyphFillsTheFramesSquareAndIsNamedForAssistiveTechnology)
{
    // The side is the smaller of width and height, and the rest is split evenly: (30 - 16) / 2 = 7
    // on the left. In the second frame the side is 12 and y is 3 + (20 - 12) / 2 = 7.
    EXPECT_EQ(KTRevealButtonCell::imageRectForFrame(QRectF(0, 0, 30, 16)), QRectF(7, 0, 16, 16));
    EXPECT_EQ(KTRevealButtonCell::imageRectForFrame(QRectF(2, 3, 12, 20)), QRectF(2, 7, 12, 12));
    KTRevealButton button;
    EXPECT_FALSE(button.accessibleName().isEmpty());
    EXPECT_TRUE(button.text().isEmpty()) << "no title";
    button.resize(16, 16);
    QImage image = velmora_test::renderAt(button, 2);
    EXPECT_GT(velmora_test::coloursIn(image), 1u) << "the glyph is drawn";
    // Scaled up with the button: the ring reaches the edge of a larger frame.
    button.resize(48, 32);
    const QImage large = velmora_test::renderAt(button, 1).convertToFormat(QImage::Format_ARGB32);
    // In a 48 by 32 frame the glyph's square begins at x = 8, so x = 2 lies outside it and shows
    // the bare background.
    const QColor background = large.pixelColor(2, 16);
    EXPECT_NE(large.pixelColor(9, 16), background) << "the ring's left side at x = 8 + 0.75";
    button.setDown(true);
    const QImage pressed = velmora_test::renderAt(button, 1).convertToFormat(QImage::Format_ARGB32);
    // (24, 16) is the centre of the frame and is compared with the same pixel of the unpressed
    // picture, so both are rendered at scale 1.
    EXPECT_NE(pressed.pixelColor(24, 16), large.pixelColor(24, 16)) << "a momentary change while pressed";
    EXPECT_EQ(velmora_test::saveScreenshots(button, "cells", "reveal-button-pressed").size(), 4u);
    button.setDown(false);
    EXPECT_EQ(velmora_test::saveScreenshots(button, "cells", "reveal-button").size(), 4u);
}

} // namespace
