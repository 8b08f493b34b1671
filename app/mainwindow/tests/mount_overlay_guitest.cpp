// The mount overlays over a window's content on a made-up machine: panels
// open on the will-mount and will-unmount notifications and close on the
// operation's end; the row stands where its arithmetic says, counted from
// the content's origin in the window; a partition's end finds its drive's
// panel by the parent relation and not by a name prefix; the moves are
// animations that return at once and end at the places computed; pictures
// of a row of panels.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "app/mainwindow/mount_overlay_controller.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "media/tests/fake_machine.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/animation.h"
#include "platform/qt/tests/support/screenshots.h"
#include "uikit/image_manager.h"

namespace mount_overlay_tests {

// A window 1,540 wide whose content (the host) starts 100 in and 40 down
// and is 1,440 wide, as beside a sidebar and below a toolbar.
constexpr int kOffsetX = 100, kOffsetY = 40, kHostWidth = 1440, kHostHeight = 700;

// Where the i-th of a row of k panels stands: the row of k with 20 of
// margin on the right (k 200-wide panels 10 apart, plus 20) centred on the
// host's middle, i.e. first = W/2 - (210 (k-1) + 220) / 2.
int rowX(int i, int k)
{
    const int first = kHostWidth / 2 - (210 * (k - 1) + 220) / 2;
    return kOffsetX + first + 210 * i;
}
int centredX() { return kOffsetX + (kHostWidth - 200) / 2; }
int centredY() { return kOffsetY + (kHostHeight - 200) / 2; }

class MountOverlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}});
        machine.sataDisk("sdaa", "65:160", {{"sdaa1", "65:161"}});
        machine.loopDisk("loop1", "7:1", {{"loop1p1", "259:1"}});
        machine.loopDisk("loop10", "7:10", {{"loop10p1", "259:2"}});
        machine.nvmeDisk("nvme0n1", "259:10", {{"nvme0n1p1", "259:11"}});
        machine.nvmeDisk("nvme0n10", "259:20", {{"nvme0n10p1", "259:21"}});
        machine.usbDisk("sdb", "8:16", {{"sdb1", "8:17"}});
        ASSERT_TRUE(machine.start());
        window.resize(kOffsetX + kHostWidth, kOffsetY + kHostHeight);
        host = new QWidget(&window);
        host->setGeometry(kOffsetX, kOffsetY, kHostWidth, kHostHeight);
        window.show();
        overlays = std::make_unique<VLMountOverlayController>(host, center);
    }
    void TearDown() override { overlays.reset(); }

    void post(const char* name, const std::string& bsdName)
    {
        auto m = machine.media(bsdName);
        ASSERT_TRUE(m) << bsdName;
        center.post(name, m);
    }
    void willMount(const std::string& bsdName) { post(kKTMediaNotificationApplicationWillMount, bsdName); }
    std::vector<int> xs() const
    {
        std::vector<int> out;
        for (auto* panel : overlays->showing())
            out.push_back(panel->pos().x());
        return out;
    }
    static std::vector<int> row(int k)
    {
        std::vector<int> out;
        for (int i = 0; i < k; ++i)
            out.push_back(rowX(i, k));
        return out;
    }
    // Opens panels for the media in order.
    void open(std::initializer_list<const char*> names)
    {
        for (auto n : names)
            willMount(n);
    }

    media_test::NoHomeOrApplicationVolume noHome;
    media_test::FakeMachine machine{"overlay"};
    ns::NotificationCenter center;
    QWidget window;
    QWidget* host = nullptr;
    std::unique_ptr<VLMountOverlayController> overlays;
};

const char* const kSeven[] = {"sda", "sdaa", "loop1", "loop10", "nvme0n1", "nvme0n10", "sdb"};

TEST_F(MountOverlay, PanelsLineUpOverTheContentAndASeventhStaysCentredOutsideTheRow)
{
    willMount("sda");
    QWidget* first = overlays->overlayFor("sda");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parentWidget(), &window);  // a child, never a window of its own
    EXPECT_FALSE(first->isWindow());
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->size(), QSize(200, 200));
    EXPECT_EQ(first->pos(), QPoint(centredX(), centredY()));

    // One showing on 1,440: the first moves to 505 and the new one stands
    // at 715, both counted from the content's left edge.
    willMount("sdaa");
    EXPECT_EQ(xs(), (std::vector<int>{kOffsetX + 505, kOffsetX + 715}));
    EXPECT_EQ(overlays->overlayFor("sdaa")->pos().y(), centredY());

    for (int k = 3; k <= 6; ++k) {
        willMount(kSeven[k - 1]);
        EXPECT_EQ(xs(), row(k)) << k << " panels";
    }
    // 7 panels would need 1,480: the seventh opens centred, outside the row,
    // in front of the others.
    willMount("sdb");
    QWidget* seventh = overlays->overlayFor("sdb");
    ASSERT_TRUE(seventh);
    EXPECT_EQ(overlays->showing().size(), 6u);
    EXPECT_EQ(seventh->pos(), QPoint(centredX(), centredY()));
    EXPECT_EQ(window.children().last(), seventh);  // raised last: on top
    EXPECT_EQ(xs(), row(6));

    // Its end closes it without moving the row.
    post(kKTMediaNotificationMounted, "sdb");
    EXPECT_EQ(overlays->overlayFor("sdb"), nullptr);
    EXPECT_EQ(xs(), row(6));
}

// Closing a panel of the row moves the shorter side towards the gap: the
// row then stands where a row one shorter, shifted by half a pitch, would.
TEST_F(MountOverlay, ClosingAPanelClosesRanksFromTheShorterSide)
{
    struct Case {
        int count, closed;
        std::vector<int> after;  // the remaining panels' x
    };
    const Case cases[] = {
        // The middle of three: the first moves right.
        {3, 1, {rowX(0, 3) + 210, rowX(2, 3)}},
        // The third of four: the first two move right.
        {4, 2, {rowX(0, 4) + 210, rowX(1, 4) + 210, rowX(3, 4)}},
        // The fourth of five: the fifth moves left.
        {5, 3, {rowX(0, 5), rowX(1, 5), rowX(2, 5), rowX(4, 5) - 210}},
        // The first or the last moves nobody.
        {4, 0, {rowX(1, 4), rowX(2, 4), rowX(3, 4)}},
        {4, 3, {rowX(0, 4), rowX(1, 4), rowX(2, 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "closing " << c.closed << " of " << c.count);
        for (int i = 0; i < c.count; ++i)
            willMount(kSeven[i]);
        ASSERT_EQ(xs(), row(c.count));
        QPointer<QWidget> closed = overlays->showing()[c.closed];
        post(kKTMediaNotificationUnmounted, kSeven[c.closed]);
        EXPECT_EQ(xs(), c.after);
        EXPECT_EQ(overlays->overlayFor(kSeven[c.closed]), nullptr);
        EXPECT_TRUE(!closed || !closed->isVisible());
        for (int i = 0; i < c.count; ++i)
            post(kKTMediaNotificationDisappeared, kSeven[i]);
        EXPECT_TRUE(overlays->showing().empty());
    }
}

// The end of a partition's operation closes its drive's panel; a drive
// whose name merely begins the partition's keeps its own.
TEST_F(MountOverlay, APartitionFindsItsDrivesPanelByTheParentRelationNotByItsName)
{
    struct Case {
        const char* opened;  // the drive with a panel
        const char* ended;   // the media whose operation ended
        const char* above;   // the drive the ended media rests on (none: a drive)
        bool closes;
    };
    const Case cases[] = {
        {"sda", "sdaa1", "sdaa", false},        {"sda", "sda1", "sda", true},
        {"loop1", "loop10", nullptr, false},    {"loop1", "loop10p1", "loop10", false},
        {"loop1", "loop1p1", "loop1", true},    {"nvme0n1", "nvme0n10p1", "nvme0n10", false},
        {"nvme0n1", "nvme0n10", nullptr, false}, {"nvme0n1", "nvme0n1p1", "nvme0n1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.opened << " / " << c.ended);
        const auto up = machine.media(c.ended)->parent();
        ASSERT_EQ(up ? up->bsdName() : std::string(), c.above ? std::string(c.above) : std::string());
        willMount(c.opened);
        ASSERT_TRUE(overlays->overlayFor(c.opened));
        post(kKTMediaNotificationUnmounted, c.ended);
        EXPECT_EQ(overlays->overlayFor(c.opened) == nullptr, c.closes);
        post(kKTMediaNotificationDisappeared, c.opened);
        EXPECT_EQ(overlays->overlayFor(c.opened), nullptr);
    }
}

TEST_F(MountOverlay, APanelShowsTheIconTheNameAsPlainTextAndTheOperationsBadge)
{
    // The volume's label names it.
    const std::string shown = machine.media("sdb1")->displayName();
    EXPECT_EQ(shown, "sdb1");

    willMount("sdb1");
    center.post(kKTMediaNotificationApplicationWillUnmount, machine.media("sda"));
    QWidget* mounting = overlays->overlayFor("sdb1");
    QWidget* unmounting = overlays->overlayFor("sda");
    ASSERT_TRUE(mounting && unmounting);
    auto* name = mounting->findChild<QLabel*>("name");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text().toStdString(), shown);
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(name->geometry(), QRect(10, 122, 180, 16));
    EXPECT_EQ(name->palette().color(QPalette::WindowText), QColor(Qt::white));
    auto* icon = mounting->findChild<QLabel*>("icon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->geometry(), QRect(54, 20, 92, 92));
    EXPECT_FALSE(icon->pixmap().isNull());

    auto badgeOf = [](QWidget* panel) {
        auto* badge = panel->findChild<QLabel*>("badge");
        return badge ? badge->pixmap().toImage() : QImage();
    };
    ASSERT_FALSE(badgeOf(mounting).isNull());
    EXPECT_EQ(mounting->findChild<QLabel*>("badge")->geometry(), QRect(84, 148, 32, 32));
    EXPECT_EQ(badgeOf(mounting), VLImageManager::imageWithResourceNamed("mount"));
    EXPECT_EQ(badgeOf(unmounting), VLImageManager::imageWithResourceNamed("unmount"));
    EXPECT_NE(badgeOf(mounting), badgeOf(unmounting));
    // Assistive technology hears the operation.
    EXPECT_EQ(mounting->accessibleName().toStdString(), shown);
    EXPECT_EQ(mounting->accessibleDescription().toStdString(), "Mounting " + shown + "…");
    EXPECT_EQ(unmounting->accessibleDescription().toStdString(),
              "Unmounting " + machine.media("sda")->displayName() + "…");
}

TEST_F(MountOverlay, HiddenMediaARepeatAndAHiddenWindowOpenNothingAndFailureCloses)
{
    // A media hidden from the interface never gets a panel.
    machine.media("sdb")->setSuppressedUI(true);
    ASSERT_TRUE(machine.media("sdb")->suppressedUI());
    willMount("sdb");
    EXPECT_EQ(overlays->overlayFor("sdb"), nullptr);

    // A second will-mount for an open panel is ignored.
    willMount("sda");
    QWidget* panel = overlays->overlayFor("sda");
    willMount("sda");
    EXPECT_EQ(overlays->overlayFor("sda"), panel);
    EXPECT_EQ(overlays->showing().size(), 1u);
    EXPECT_EQ(window.findChildren<QWidget*>("mountOverlay", Qt::FindDirectChildrenOnly).size(), 1);

    // A failed operation closes it.
    center.post(kKTMediaNotificationOpFailure, machine.media("sda"), ns::Dict{{kExtMediaKeyOpFailureType, 1}});
    EXPECT_EQ(overlays->overlayFor("sda"), nullptr);

    // Hiding the window closes what is open; while hidden nothing opens.
    willMount("loop1");
    ASSERT_TRUE(overlays->overlayFor("loop1"));
    window.hide();
    EXPECT_EQ(overlays->overlayFor("loop1"), nullptr);
    EXPECT_TRUE(overlays->showing().empty());
    willMount("loop10");
    EXPECT_EQ(overlays->overlayFor("loop10"), nullptr);
    window.show();
    willMount("loop10");
    EXPECT_TRUE(overlays->overlayFor("loop10"));
}

// With animations on, a new panel's call returns before the others have
// moved, and every panel ends where the row says.
TEST_F(MountOverlay, MovesAreAnimationsThatReturnAtOnceAndEndAtTheComputedPlaces)
{
    struct Scale {
        Scale() { ns::setAnimationDurationScale(1); }
        ~Scale() { ns::setAnimationDurationScale(0); }
    } scale;
    EXPECT_EQ(ns::animationDuration(VLMountOverlayController::kAnimationSeconds), 150);

    open({"sda", "sdaa"});
    // The first is under way to 505; the new one already stands at 715.
    EXPECT_TRUE(overlays->isAnimating());
    EXPECT_EQ(overlays->showing()[0]->pos().x(), centredX());
    EXPECT_EQ(overlays->showing()[1]->pos().x(), kOffsetX + 715);
    // A third while the first still moves: both earlier panels turn to
    // their new places together.
    willMount("loop1");
    EXPECT_EQ(overlays->targetPosition(overlays->showing()[0]).x(), rowX(0, 3));
    EXPECT_EQ(overlays->targetPosition(overlays->showing()[1]).x(), rowX(1, 3));
    EXPECT_EQ(overlays->showing()[2]->pos().x(), rowX(2, 3));
    EXPECT_NE(overlays->showing()[1]->pos().x(), rowX(1, 3));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !overlays->isAnimating(); }, 3000));
    EXPECT_EQ(xs(), row(3));
    for (auto* p : overlays->showing())
        EXPECT_EQ(p->pos().y(), centredY());

    // Closing the middle: the first glides right by 210.
    post(kKTMediaNotificationMounted, "sdaa");
    EXPECT_TRUE(overlays->isAnimating());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !overlays->isAnimating(); }, 3000));
    EXPECT_EQ(xs(), (std::vector<int>{rowX(0, 3) + 210, rowX(2, 3)}));
}

TEST_F(MountOverlay, ScreenshotsOfARowOfPanels)
{
    window.resize(kOffsetX + 1000, kOffsetY + 400);
    host->setGeometry(kOffsetX, kOffsetY, 1000, 400);
    window.setAutoFillBackground(true);
    open({"sda", "loop1"});
    center.post(kKTMediaNotificationApplicationWillUnmount, machine.media("nvme0n1"));
    ASSERT_EQ(overlays->showing().size(), 3u);
    const auto paths = velmora_test::saveScreenshots(window, "mainwindow", "mount-overlays", [] {});
    EXPECT_EQ(paths.size(), 4u);
    for (const auto& p : paths)
        EXPECT_TRUE(QImage(QString::fromStdString(p)).width() > 0) << p;
}

}  // namespace mount_overlay_tests
