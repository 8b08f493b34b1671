// The drive list's rows over a made-up machine while a model tester watches:
// drives plugged, unplugged, mounted and reordered; headings only with file
// items; byte texts with their fraction digits; the selection kept by
// identifier through a disk that goes and comes back; the busy mark.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include <set>

#include "app/mainwindow/sidebar_model.h"
#include "media/media.h"
#include "media/tests/fake_machine.h"
#include "media/tests/media_test_support.h"

namespace sidebar_tests {

std::vector<QString> column(const VLSidebarModel& model, int role = Qt::DisplayRole)
{
    std::vector<QString> out;
    for (int r = 0; r < model.rowCount(); ++r)
        out.push_back(model.data(model.index(r), role).toString());
    return out;
}

std::vector<QString> diskNames(const VLSidebarModel& model)
{
    std::vector<QString> out;
    for (int r = 0; r < model.rowCount(); ++r)
        if (model.kind(r) == VLSidebarModel::DiskRow)
            out.push_back(QString::fromStdString(model.media(r)->bsdName()));
        else if (model.kind(r) == VLSidebarModel::SeparatorRow)
            out.push_back("[" + model.identifier(r) + "]");
        else
            out.push_back(model.identifier(r));
    return out;
}

TEST(SidebarByteText, ShowsNoFractionBelowAGigabyteOneBelowATerabyteAndTwoFromThere)
{
    const QString nb = QString(QChar(0x00a0));
    struct Case {
        std::uint64_t bytes;
        QString text;
    };
    const Case cases[] = {
        {987654321, "988" + nb + "MB"},     // two digits would read 987.65
        {999999999, "1" + nb + "GB"},       // within one of the next unit
        {1234567890, "1.2" + nb + "GB"},    // one digit, not 1.23
        {987654321000, "987.7" + nb + "GB"},
        {1000000000000, "1" + nb + "TB"},
        {1234567890123, "1.23" + nb + "TB"},  // two digits from 10^12 on
        {98765432109876, "98.77" + nb + "TB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VLSidebarByteText(c.bytes).toStdString(), c.text.toStdString()) << c.bytes;
}

class Sidebar : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.virtioDisk("vda", "254:0", {{"vda1", "254:1"}});
        machine.usbDisk("sdb", "8:16", {{"sdb1", "8:17"}});
        machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}, {"sda2", "8:2"}});
        machine.loopDisk("loop3", "7:3", {{"loop3p1", "259:5"}});
        machine.mount("vda1", "254:1", "/");
        ASSERT_TRUE(machine.start());
        ASSERT_TRUE(media_test::FakeMachine::waitFor([&] { return machine.media("vda1")->isRoot(); }));
        model.setBusyQuery([this](const KTMediaRef& m) { return busy.count(m->bsdName()) > 0; });
    }
    KTMediaList disks(std::initializer_list<const char*> names)
    {
        KTMediaList out;
        for (auto n : names)
            out.push_back(machine.media(n));
        return out;
    }

    media_test::NoHomeOrApplicationVolume noHome;
    media_test::FakeMachine machine{"sidebar"};
    VLSidebarModel model;
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    std::set<std::string> busy;
};

TEST_F(Sidebar, ListsTheOverviewFirstThenSortedDrivesAndHeadingsOnlyWithFileItems)
{
    EXPECT_EQ(diskNames(model), std::vector<QString>{velmora::kVLMainPageMarker});
    model.setKnownMedia(disks({"loop3", "sdb", "sda", "vda"}));
    EXPECT_EQ(diskNames(model), (std::vector<QString>{"vda", "sda", "sdb", "loop3"}));

    model.setFileItems({"file:///home/user/Photos", "file:///home/user/notes.txt"});
    EXPECT_EQ(diskNames(model), (std::vector<QString>{"[DRIVES]", "vda", "sda", "sdb", "loop3", "[FILES & FOLDERS]",
                                                       "file:///home/user/Photos", "file:///home/user/notes.txt"}));
    EXPECT_EQ(model.data(model.index(7), VLSidebarModel::NameRole).toString(), "notes.txt");
    EXPECT_FALSE(model.flags(model.index(0)) & Qt::ItemIsSelectable);

    model.setFileItems({});
    EXPECT_EQ(diskNames(model), (std::vector<QString>{"vda", "sda", "sdb", "loop3"}));
}

// "Startup Drive" only on the disk that holds "/"; names come from the
// volume a disk shows; a disk not mounted shows its total.
TEST_F(Sidebar, MarksOnlyTheDiskHoldingTheRootAndShowsTotalsWhileUnmounted)
{
    model.setKnownMedia(disks({"sda", "vda", "sdb"}));
    const auto startup = column(model, VLSidebarModel::StartupRole);
    EXPECT_EQ(startup, (std::vector<QString>{"Startup Drive", "", ""}));
    // sdb's one volume names the row; sda with two volumes shows the drive.
    EXPECT_EQ(model.data(model.index(2), VLSidebarModel::NameRole).toString(), "sdb1");
    const QString sdaName = QString::fromStdString(machine.media("sda")->ioRegistryName());
    EXPECT_TRUE(sdaName.startsWith("Disk sda")) << sdaName.toStdString();
    EXPECT_EQ(model.data(model.index(1), VLSidebarModel::NameRole).toString(), sdaName);
    // Not mounted: the total of the volume shown (100 MiB partitions, the
    // 2,000,000-sector disk).
    EXPECT_EQ(model.data(model.index(2), VLSidebarModel::SizeLineRole).toString(),
              VLSidebarByteText(204800ull * 512));
    EXPECT_EQ(model.data(model.index(1), VLSidebarModel::SizeLineRole).toString(),
              VLSidebarByteText(2000000ull * 512));
    EXPECT_EQ(model.data(model.index(1)).toString(), sdaName + "\n" + VLSidebarByteText(2000000ull * 512));
}

// Plug, unplug, mount and reorder under the tester; the selection stays on
// its disk and comes back with it.
TEST_F(Sidebar, KeepsTheSelectionByIdentifierThroughUnplugAndReplug)
{
    model.setKnownMedia(disks({"vda", "sda"}));
    int told = 0;
    model.setSelectionObserver([&] { ++told; });
    const QString sdaID = QString::fromStdString(machine.media("sda")->persistentID());
    ASSERT_FALSE(sdaID.isEmpty());
    model.select(sdaID);
    EXPECT_EQ(model.selectedRow(), 1);
    EXPECT_EQ(told, 1);

    // Plugged before it in the order: the row moves, the selection follows.
    model.setKnownMedia(disks({"vda", "sda", "sdb", "loop3"}));
    model.setFileItems({"file:///tmp/x"});
    EXPECT_EQ(model.selectedRow(), 2);
    EXPECT_EQ(model.selectedIdentifier(), sdaID);

    // Mounted: its row changes in place.
    // (The fake machine rewrites its mount table in place, so the model may
    // read it once more, half written, before it settles: the window
    // refreshes a row at each of the model's notices, as the test does here.)
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    ASSERT_TRUE(machine.mountAndWait("sdb1", "8:17", "/media/user/sdb1"));
    EXPECT_TRUE(QTest::qWaitFor([&] {
        model.refreshMedia(machine.media("sdb"));
        return model.data(model.index(3), VLSidebarModel::MountedRole).toBool();
    }, 10000));
    ASSERT_FALSE(changed.isEmpty());
    for (const auto& signal : changed) {
        EXPECT_EQ(signal.at(0).toModelIndex().row(), 3) << "only the mounted disk's row changes";
        EXPECT_EQ(signal.at(1).toModelIndex().row(), 3);
    }

    // Unplugged: no selection; the same disk back: not selected again by
    // itself, but its identifier is the same, so the window's selection
    // finds it.
    model.setKnownMedia(disks({"vda", "sdb"}));
    EXPECT_EQ(model.selectedRow(), -1);
    EXPECT_TRUE(model.selectedIdentifier().isEmpty());
    EXPECT_EQ(told, 2);
    model.setKnownMedia(disks({"vda", "sdb", "sda"}));
    EXPECT_EQ(model.rowOfIdentifier(sdaID), 2);

    // Selecting a heading or an unknown identifier clears the selection.
    model.select(sdaID);
    model.select("[DRIVES]");
    EXPECT_EQ(model.selectedRow(), -1);
}

TEST_F(Sidebar, TheBusyMarkFollowsTheDrivesTasksRowByRow)
{
    model.setKnownMedia(disks({"vda", "sda", "sdb"}));
    EXPECT_EQ(column(model, VLSidebarModel::BusyRole), (std::vector<QString>{"false", "false", "false"}));
    busy.insert("sda");
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.refreshMedia(machine.media("sda"));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(column(model, VLSidebarModel::BusyRole), (std::vector<QString>{"false", "true", "false"}));
    busy.clear();
    model.refreshMedia(machine.media("sda"));
    EXPECT_EQ(column(model, VLSidebarModel::BusyRole), (std::vector<QString>{"false", "false", "false"}));
}

}  // namespace sidebar_tests
