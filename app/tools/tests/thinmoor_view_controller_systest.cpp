// The Find Duplicates page removes through velmorad's test build on an ext4
// loop volume: three copies of a file, one marked and confirmed; velmorad
// leaves a link to the master in its place (readlink), the page recounts,
// and the CSV export (read back with Python's csv module) lists the file
// as removed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QUrl>

#include <set>
#include <sstream>
#include <string>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tests/support/tool_page_on_velmorad.h"
#include "app/presentation/tool_page_support.h"
#include "app/tools/thinmoor_view_controller.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "search/search_controller.h"
#include "search/thinmoor_task.h"
#include "testing/command.h"
#include "testing/files.h"
#include "uikit/tests/support/kit_test_support.h"

namespace thinmoor_page_systest {

using namespace velmorad_test;
using namespace std::chrono_literals;

// Answers a confirmation with the OK tag straight away, so the removal path runs without a dialog
// that the test would have to drive.
class Accepting : public VLConfirmPresenter {
public:
    void beginSheet(const VLConfirmOperationController&, std::function<void(long)> answered) override
    {
        // The answer is given inside beginSheet itself, so the page's confirmed branch has run by
        // the time this call returns.
        answered(VLConfirmOperationController::kOKButtonTag);
    }
    long runModal(const VLConfirmOperationController&) override { return VLConfirmOperationController::kOKButtonTag; }
};

// Adds two pieces of process-wide state to the daemon fixture: the create-aliases default and the
// confirmation presenter.
class ThinmoorPageOnAVolume : public toolpage_test::PageOnVelmorad {
protected:
    void SetUp() override
    {
        PageOnVelmorad::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked again before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        // Clears any stored choice, so a value left in the defaults cannot decide whether a link
        // replaces the removed file.
        toolpage_test::defaults()->removeObjectForKey(QNDuplicateCreateAliasesKey);
        // The presenter is shared by later tests, so the one it displaces is kept for TearDown to
        // put back.
        previous_ = VLConfirmOperationController::setPresenter(std::make_shared<Accepting>());
    }
    void TearDown() override
    {
        if (!IsSkipped()) VLConfirmOperationController::setPresenter(previous_);
        PageOnVelmorad::TearDown();
    }
    std::shared_ptr<VLConfirmPresenter> previous_;
};

TEST_F(ThinmoorPageOnAVolume, AMarkedDuplicateBecomesALinkToItsMasterAndTheExportSaysRemoved)
{
    if (IsSkipped()) return;
    velmora_test::KitBundle artwork;
    std::string why;
    auto volume = mountExt4Volume("volume", 32, why);
    if (!volume) GTEST_SKIP() << why;
    const std::string root = dir_.file("volume") + "/photos";
    // One buffer is written three times, which makes the copies identical. At 6000 bytes they are
    // above the 1023-byte bound that the page gives the duplicate search.
    const std::string bytes = velmora_test::pseudoRandomBytes(6000, 21);
    for (const char* name : {"/a.jpg", "/copies/b.jpg", "/copies/old/c.jpg"}) {
        std::filesystem::create_directories(std::filesystem::path(root + name).parent_path());
        velmora_test::writeFile(root + name, bytes);
    }
    startDaemon();
    ASSERT_TRUE(connectProxy());

    toolpage_test::PageWindow window;
    auto page = VLToolViewController::create<VLThinmoorViewController>(kVLFindDuplicatesToolID);
    page->setRepresentedObject(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(root))));
    window.show(page->view());
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    // The proxy is dropped only once the result list has finished its own work, so both conditions
    // are awaited. The click has already set the proxy, which keeps the wait from passing before
    // the search begins.
    ASSERT_TRUE(toolpage_test::runUntil(
        [&] { return !page->searchProxyTask() && !page->resultsController()->isWorking(); }, 30s));
    auto results = page->resultsController()->searchResults();
    ASSERT_EQ(results.size(), 2u) << "three copies: two duplicates";
    ASSERT_EQ(page->foundItems(), 2u);

    // Both paths are copied out before the removal, so the later checks compare against what the
    // list said beforehand.
    const std::string marked = *results.front()->path();
    const std::string master = results.front()->duplicateOf();
    // Marking a row makes the page swap its button from cancelling to removing, which the title
    // check confirms before the click.
    page->resultsController()->setListState(0, true);
    ASSERT_EQ(page->buttonTitle().toStdString(), "Tharve Folder");
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    // Waiting for the task to appear first matters: the next wait, for no running task, would
    // otherwise pass before the removal had started.
    ASSERT_TRUE(toolpage_test::runUntil([&] { return page->runningTask() != nullptr; }, 10s)) << "the removal starts";
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->runningTask(); }, 60s)) << "the removal ends";
    toolpage_test::settle();

    EXPECT_TRUE(page->removalFailures().empty());
    // readlink prints nothing for a regular file, so a match proves both that the path is now a
    // link and that it points to the master.
    EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("readlink " + velmora_test::shell_quote(marked))),
              master);
    // cmp is silent on equal files and fails on different or missing ones, so "same" is printed
    // only if both can be read and match.
    EXPECT_EQ(velmora_test::command_output("cmp " + velmora_test::shell_quote(master) + " " +
                                           velmora_test::shell_quote(*results.back()->path()) + " && echo same"),
              "same\n")
        << "the master and the other copy are untouched";
    // Two duplicates were listed and one has been removed, so one valid file of 6000 bytes is
    // left.
    EXPECT_EQ(page->foundItems(), 1u) << "the recount";
    EXPECT_EQ(page->progressView()->description().toStdString(),
              "1 file (" + KTNumberByteValue::humanReadableStringFromByteCount(6000).str() +
                  ") found. Mark the file if you recognize and understand its purpose and wish to remove it, or "
                  "cancel to search again.");
    // No mark is left after the removal, so the button goes back to cancelling.
    EXPECT_EQ(page->buttonTitle().toStdString(), "Cancel");

    const std::string csv = dir_.file("results.csv");
    ASSERT_TRUE(page->exportResults(csv, &why)) << why;
    // Opening with newline='' leaves the CRLF row ends to the csv module. Columns 0 and 3 are the
    // path and the removed flag.
    const std::string rows = velmora_test::command_output(
        "/usr/bin/python3 -c " +
        velmora_test::shell_quote("import csv,sys\nfor r in csv.reader(open(sys.argv[1], newline='')): print(r[0] + '|' + r[3])") +
        " " + velmora_test::shell_quote(csv));
    EXPECT_NE(rows.find(marked + "|YES\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find(*results.back()->path() + "|NO\n"), std::string::npos) << rows;
    // rfind with position 0 can match only at the very start, so this checks that the header is
    // the first row.
    EXPECT_EQ(rows.rfind("PATH|REMOVED\n", 0), 0u) << rows;
}

} // namespace thinmoor_page_systest
