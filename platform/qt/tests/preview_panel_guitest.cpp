// The shared preview panel: a picture, the first 64 KiB of a large text,
// an unknown type and a picture whose header claims 100000 × 100000
// pixels (refused, the facts shown), a pipe it must not wait on, keys and
// the controller that takes the panel over.
#include "platform/qt/preview_panel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <QApplication>
#include <QImage>
#include <QImageWriter>
#include <QKeyEvent>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

// A PNG whose header chunk claims a picture of that size, with a few
// bytes of pixel data and its end: small on the disk, huge once decoded.
std::string pngHeaderClaiming(std::uint32_t width, std::uint32_t height)
{
    // PNG stores its integers with the highest byte first: 100000 is 0x000186A0 and becomes the
    // bytes 00 01 86 A0.
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // A PNG chunk is length, type, data and checksum. The length counts the data alone, while the
    // checksum covers type and data, hence the joined body.
    auto chunk = [&](const std::string& type, const std::string& data) {
        const std::string body = type + data;
        const auto crc = static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
    };
    // Far less data than the claimed size needs: 100000 × 100000 is ten thousand million pixels,
    // about 40 GB at four bytes each.
    const std::string pixels(64, '\0');
    std::string compressed(128, '\0');
    // Goes into compress as the room available, 128 bytes, and comes back as the number written.
    // The resize below cuts the buffer to it, so the chunk's length and checksum cover real data
    // only.
    uLongf length = compressed.size();
    ::compress(reinterpret_cast<Bytef*>(compressed.data()), &length, reinterpret_cast<const Bytef*>(pixels.data()),
               pixels.size());
    compressed.resize(length);
    // The byte strings are given explicit lengths because the header fields contain zero bytes, at
    // which a plain C string would end.
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5)) +
           chunk("IDAT", compressed) + chunk("IEND", "");
}

// Plays all three roles the panel talks to. When it gains control it names itself as data source
// and delegate, and from then on the panel asks it for items and offers it keys.
class Items : public ns::PreviewPanelDataSource, public ns::PreviewPanelDelegate, public ns::PreviewPanelController {
public:
    long numberOfPreviewItemsInPreviewPanel(ns::PreviewPanel&) override { return static_cast<long>(paths.size()); }
    std::optional<std::string> previewPanelPreviewItemAtIndex(ns::PreviewPanel&, long index) override
    {
        // Any index outside the list gives no item instead of reading past the vector.
        if (index < 0 || index >= static_cast<long>(paths.size())) return std::nullopt;
        return paths[static_cast<std::size_t>(index)];
    }
    bool previewPanelHandleEvent(ns::PreviewPanel&, QKeyEvent* event) override
    {
        keys.push_back(event->key());
        // True means the key was dealt with and the panel should not act on it. Each key is logged
        // first, so the list also holds those left to the panel.
        return event->key() == Qt::Key_Return;
    }
    void beginPreviewPanelControl(ns::PreviewPanel& panel) override
    {
        ++begun;
        panel.setDataSource(self);
        panel.setDelegate(self);
    }
    void endPreviewPanelControl(ns::PreviewPanel& panel) override
    {
        ++ended;
        // Clears both links, so the panel does not go on asking a controller that has lost it.
        panel.setDataSource({});
        panel.setDelegate({});
    }
    std::vector<std::string> paths;
    std::vector<int> keys;
    // Weak because an object that owned itself would never be freed. It has to be set right after
    // creation; before that, the panel would be handed an empty pointer.
    std::weak_ptr<Items> self;
    int begun = 0, ended = 0;
};

// Shares its name with the panel class, so the real one is always written with its ns:: prefix
// here.
class PreviewPanel : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        items = std::make_shared<Items>();
        items->self = items;
        QImage picture(40, 30, QImage::Format_RGB32);
        picture.fill(QColor(20, 120, 220));
        ASSERT_TRUE(picture.save(QString::fromStdString(dir.file("photo.png")), "PNG"));
        std::string text;
        while (text.size() < 2 * 1024 * 1024) text += "line of a large log file, again and again\n";
        velmora_test::writeFile(dir.file("big.log"), text);
        // 5 + 600 = 605 bytes, the size the facts are expected to show. The explicit length keeps
        // the leading zero byte.
        velmora_test::writeFile(dir.file("data.bin"), std::string("\x00\x01\x02\xff\xfe", 5) + std::string(600, '\x03'));
        velmora_test::writeFile(dir.file("huge.png"), pngHeaderClaiming(100000, 100000));
        ::mkfifo(dir.file("pipe").c_str(), 0600);
        // The tests select items by their place in this list, 0 to 4, so its order must not change
        // without them.
        items->paths = {dir.file("photo.png"), dir.file("big.log"), dir.file("data.bin"), dir.file("huge.png"),
                        dir.file("pipe")};
        panel = ns::PreviewPanel::sharedPreviewPanel();
        // Calls beginPreviewPanelControl on items, which connects the data source; this is why the
        // tests find begun at 1.
        panel->takeControl(items);
    }
    void TearDown() override
    {
        // The panel is shared and outlives the fixture, so control is given up before items goes
        // away.
        panel->takeControl(nullptr);
        panel->orderOut();
    }

    velmora_test::ScratchDir dir{"preview"};
    std::shared_ptr<Items> items;
    ns::PreviewPanel* panel = nullptr;
};

TEST_F(PreviewPanel, EachKindOfItemIsShownAsItCanBeWithoutOpeningAnything)
{
    EXPECT_TRUE(ns::PreviewPanel::sharedPreviewPanelExists());
    EXPECT_EQ(ns::PreviewPanel::sharedPreviewPanel(), panel) << "one shared panel";
    EXPECT_EQ(items->begun, 1);
    panel->reloadData();
    EXPECT_EQ(panel->numberOfPreviewItems(), 5);

    panel->setCurrentPreviewItemIndex(0);
    EXPECT_EQ(panel->shown(), ns::PreviewPanel::Shown::image);
    EXPECT_EQ(panel->shownImage().size(), QSize(40, 30));
    EXPECT_TRUE(panel->factsText().contains(QStringLiteral("40 × 30 pixels")));

    panel->setCurrentPreviewItemIndex(1);
    EXPECT_EQ(panel->shown(), ns::PreviewPanel::Shown::text);
    // Counted in bytes, not characters. The log is plain ASCII, so the cut cannot split a
    // character and the size matches exactly.
    EXPECT_EQ(panel->shownText().toUtf8().size(), ns::PreviewPanel::kTextPreviewBytes);
    EXPECT_TRUE(panel->shownText().startsWith(QStringLiteral("line of a large log file")));
    // The facts give the size of the whole file, not of the part shown, written with the locale's
    // digit grouping.
    EXPECT_TRUE(panel->factsText().contains(QLocale().toString(qlonglong(std::filesystem::file_size(dir.file("big.log"))))));

    panel->setCurrentPreviewItemIndex(2);
    EXPECT_EQ(panel->shown(), ns::PreviewPanel::Shown::facts);
    EXPECT_TRUE(panel->factsText().contains(QStringLiteral("data.bin")));
    EXPECT_TRUE(panel->factsText().contains(QStringLiteral("605 bytes")));

    panel->setCurrentPreviewItemIndex(3);
    EXPECT_EQ(panel->shown(), ns::PreviewPanel::Shown::facts) << "not decoded";
    EXPECT_TRUE(panel->shownImage().isNull());
    EXPECT_TRUE(panel->factsText().contains(QStringLiteral("100000 × 100000 pixels"))) << panel->factsText().toStdString();
    EXPECT_TRUE(panel->factsText().contains(QStringLiteral("too large to preview")));

    panel->setCurrentPreviewItemIndex(4); // would block for ever if the pipe were opened for reading
    EXPECT_EQ(panel->shown(), ns::PreviewPanel::Shown::facts);
    EXPECT_TRUE(panel->factsText().contains(QStringLiteral("pipe")));

    // Five items end at index 4, so 99 is brought back to 4.
    panel->setCurrentPreviewItemIndex(99);
    EXPECT_EQ(panel->currentPreviewItemIndex(), 4) << "kept within the items";
}

TEST_F(PreviewPanel, IcnsPicturesAreShownWhenTheImageFormatsAreInstalled)
{
    if (!QImageWriter::supportedImageFormats().contains("icns")) GTEST_SKIP() << "no icns image format installed";
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(QColor(200, 40, 40));
    ASSERT_TRUE(icon.save(QString::fromStdString(dir.file("Volume.icns")), "ICNS"));
    // Shown directly by path; the file is not among the controller's items.
    panel->showItem(dir.file("Volume.icns"));
    EXPECT_EQ(panel->shown(), ns::PreviewPanel::Shown::image);
    EXPECT_FALSE(panel->shownImage().isNull());
}

TEST_F(PreviewPanel, KeysGoToTheDelegateFirstThenMoveAndCloseThePanel)
{
    panel->makeKeyAndOrderFront();
    panel->setCurrentPreviewItemIndex(0);
    auto press = [&](int key) {
        // Traced from index 0: Right moves to 1, Return is taken by the delegate and changes
        // nothing, Left goes back to 0, and the second Left stays at 0 without wrapping round.
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
        QApplication::sendEvent(panel, &event);
    };
    press(Qt::Key_Right);
    EXPECT_EQ(panel->currentPreviewItemIndex(), 1);
    press(Qt::Key_Return); // the delegate takes it
    EXPECT_EQ(panel->currentPreviewItemIndex(), 1);
    press(Qt::Key_Left);
    press(Qt::Key_Left);
    EXPECT_EQ(panel->currentPreviewItemIndex(), 0);
    EXPECT_TRUE(panel->isVisible());
    press(Qt::Key_Space);
    EXPECT_FALSE(panel->isVisible()) << "space toggles it off";
    // Even the keys that the panel itself acted on are listed, which shows that the delegate was
    // asked first each time.
    EXPECT_EQ(items->keys, (std::vector<int>{Qt::Key_Right, Qt::Key_Return, Qt::Key_Left, Qt::Key_Left, Qt::Key_Space}));
}

TEST_F(PreviewPanel, AnotherControllerTakesThePanelOver)
{
    auto other = std::make_shared<Items>();
    other->self = other;
    other->paths = {dir.file("data.bin")};
    panel->takeControl(other);
    // The former controller is told that it lost the panel, and only then can the new one be the
    // sole source of items.
    EXPECT_EQ(items->ended, 1);
    EXPECT_EQ(other->begun, 1);
    EXPECT_EQ(panel->currentController(), other);
    panel->reloadData();
    EXPECT_EQ(panel->numberOfPreviewItems(), 1);
    EXPECT_EQ(panel->currentPath(), dir.file("data.bin"));
    // Hands the panel back before other, a local object, goes out of scope, and checks that the
    // change works in this direction too.
    panel->takeControl(items);
    EXPECT_EQ(other->ended, 1);
}

} // namespace
