// The Information page over a disk model of a made-up machine: the text it
// shows for a drive with volumes, the health paragraph by level, results
// for an item the page has left, and saving the text.
#include "app/tools/info_view_controller.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

#include <cmath>
#include <filesystem>
#include <future>

#include "app/tools/tests/support/page_test_support.h"
#include "app/presentation/tool_page_support.h"
#include "appframework/gui/gui_application.h"
#include "media/media.h"
#include "media/tests/fake_machine.h"
#include "platform/foundation/main_queue.h"
#include "platform/qt/file_chooser.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/media_information_report.h"
#include "tasks/system_health_analyzer.h"
#include "platform/foundation/user_defaults.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/refused_syscall.h"
#include "testing/scratch_defaults.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

using pages_test::runUntil;

class InfoPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        // The page's own view, not the inline help shown the first time.
        ns::UserDefaults::standardUserDefaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        VLToolViewController::reloadHiddenToolHelp();
        machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}, {"sda2", "8:2"}, {"sda3", "8:3"}});
        machine.sataDisk("sdb", "8:16", {{"sdb1", "8:17"}});
        ASSERT_TRUE(machine.start());
        VLSystemHealthAnalyzer::setSupportFolder(dir.path());
        VLSystemHealthAnalyzer::setMediaProvider(machine.controller());
        page = VLToolViewController::create<VLInfoViewController>(kVLInformationToolID);
        page->setMediaController(machine.controller());
    }
    void TearDown() override
    {
        page.reset();
        VLSystemHealthAnalyzer::setSupportFolder(std::nullopt);
        VLSystemHealthAnalyzer::setMediaProvider(nullptr);
    }
    std::string shown() const { return page->textView() ? page->textView()->toPlainText().toStdString() : ""; }
    // Shows the item and waits for its text.
    std::string show(const std::string& name)
    {
        page->setRepresentedObject(VLRepresentedObject(machine.media(name)));
        EXPECT_TRUE(runUntil([&] { return !shown().empty(); })) << "no text for " << name;
        return shown();
    }
    // The report as plain text reads it: the text view's plain text gives
    // no-break spaces as spaces.
    std::string report(const std::string& name)
    {
        std::string text = VLMediaInformationReport(machine.media(name), machine.controller()).text;
        for (std::size_t at; (at = text.find("\xc2\xa0")) != std::string::npos;) text.replace(at, 2, " ");
        return text;
    }
    // The health store with one drive's score.
    void storeScore(const std::string& drive, double score, long second)
    {
        auto media = machine.media(drive);
        char number[32];
        std::snprintf(number, sizeof number, "%.17g", score);
        velmora_test::writeFile(dir.path() + "/SystemHealth.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" +
                                    media->persistentID() + "</key><dict><key>events</key><integer>4</integer>"
                                    "<key>score</key><real>" + number + "</real></dict></dict></plist>\n");
        const struct timespec times[2] = {{second, 0}, {second, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "/SystemHealth.plist").c_str(), times, 0), 0);
    }

    // Settings in a folder of the test's own (before the first use).
    velmora_test::ScratchDefaults settings{"info-settings"};
    media_test::FakeMachine machine{"info-page"};
    velmora_test::ScratchDir dir{"info-health"};
    std::shared_ptr<VLInfoViewController> page;
};

// A drive with three volumes: each volume's report in the disk model's
// order, each followed by the dotted rule, then the drive's own; the
// labels of the reports in bold.
TEST_F(InfoPage, ADriveWithThreeVolumesShowsTheirReportsThenItsOwn)
{
    ASSERT_EQ(machine.media("sda")->userAccessibleVolumes().size(), 3u);
    const std::string text = show("sda");
    const std::string rule = kVLInfoReportSeparator;
    EXPECT_EQ(text, report("sda1") + rule + report("sda2") + rule + report("sda3") + rule + report("sda"));

    // Each report's bold ranges are bold in the page.
    const VLStyledText drive = VLMediaInformationReport(machine.media("sda"), machine.controller());
    ASSERT_FALSE(drive.bold.empty());
    const QString all = page->textView()->toPlainText();
    const int driveStart = all.size() - QString::fromStdString(drive.text).size();
    for (const auto& range : drive.bold) {
        const int at = driveStart + QString::fromStdString(drive.text.substr(0, range.location)).size();
        QTextCursor cursor(page->textView()->document());
        cursor.setPosition(at + 1);
        EXPECT_EQ(cursor.charFormat().fontWeight(), QFont::Bold) << drive.text.substr(range.location, range.length);
    }
    // A volume alone shows only its own report.
    page->setRepresentedObject(VLRepresentedObject(machine.media("sdb1")));
    ASSERT_TRUE(runUntil([&] { return shown() == report("sdb1"); })) << shown();
}

// The red paragraph comes first only when the drive's health is critical.
TEST_F(InfoPage, OnlyACriticalDriveStartsWithTheRedParagraph)
{
    struct Case {
        double score;
        bool paragraph;
    } cases[] = {{1.0, false}, {0.9, false}, {0.7, false}, {0.3, true}};
    long second = 1000000;
    for (const auto& c : cases) {
        storeScore("sdb", c.score, ++second);
        std::optional<ns::Error> health;
        const int level = VLSystemHealthAnalyzer::healthOfMedia(machine.media("sdb1"), &health);
        page = VLToolViewController::create<VLInfoViewController>(kVLInformationToolID);
        page->setMediaController(machine.controller());
        const std::string text = show("sdb1");
        const std::string paragraph = health ? health->localizedDescription() + "\n\n" : "<none>";
        EXPECT_EQ(text.rfind(paragraph, 0) == 0, c.paragraph) << "score " << c.score << " level " << level << "\n"
                                                              << text;
        EXPECT_TRUE(text.ends_with(report("sdb1"))) << text;
        if (!c.paragraph) continue;
        QTextCursor cursor(page->textView()->document());
        cursor.setPosition(1);
        EXPECT_EQ(cursor.charFormat().foreground().color(), KTGUIApplication::errorTextColor());
        cursor.setPosition(static_cast<int>(QString::fromStdString(paragraph).size()) + 1);
        EXPECT_NE(cursor.charFormat().foreground().color(), KTGUIApplication::errorTextColor());
        QWidget* view = page->view();
        view->resize(640, 420);
        view->show();
        QCoreApplication::processEvents();
        EXPECT_EQ(velmora_test::saveScreenshots(*view, "pages", "information-critical").size(), 4u);
        view->hide();
    }
}

// The S.M.A.R.T. answer for an item the page has left comes late: the text
// of the item shown now stays.
TEST_F(InfoPage, ALateAnswerForAFormerItemLeavesTheNewItemsText)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> asked{0};
    page->setSMARTRefresh([&, released](const std::shared_ptr<KTMedia>& media) {
        ++asked;
        if (media->bsdName() == "sda") released.wait();
    });
    page->setRepresentedObject(VLRepresentedObject(machine.media("sda")));
    ASSERT_TRUE(runUntil([&] { return asked == 1; }));
    page->setRepresentedObject(VLRepresentedObject(machine.media("sdb1")));
    ASSERT_TRUE(runUntil([&] { return shown() == report("sdb1"); })) << shown();
    release.set_value();
    // The former answer arrives and is dropped.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(shown(), report("sdb1"));
}

// What the save panel proposes, and what is written.
class AnsweringChooser : public ns::FileChooserPresenter {
public:
    std::string answer;
    std::string proposed;
    std::vector<std::string> types;
    long runModal(ns::SavePanel& panel) override
    {
        proposed = panel.nameFieldStringValue();
        types = panel.allowedFileTypes();
        if (answer.empty()) return 0;
        panel.setURLs({answer});
        return ns::kModalResponseOK;
    }
    void beginSheet(ns::SavePanel& panel, QWidget*, std::function<void(long)> completion) override
    {
        completion(runModal(panel));
    }
};

TEST_F(InfoPage, SaveProposesTheItemsNameAndWritesTheTextShown)
{
    EXPECT_EQ(VLInfoViewController::proposedFileName("Backup"), "Backup Velmora Details.txt");
    EXPECT_EQ(VLInfoViewController::proposedFileName("../etc/x"), "-etc-x Velmora Details.txt");

    const std::string text = show("sda");
    auto chooser = std::make_shared<AnsweringChooser>();
    chooser->answer = dir.file("saved.txt");
    auto previous = ns::setFileChooserPresenter(chooser);
    EXPECT_TRUE(page->saveDocument());
    ns::setFileChooserPresenter(previous);
    EXPECT_EQ(chooser->proposed, VLInfoViewController::proposedFileName(machine.media("sda")->displayName()));
    EXPECT_EQ(chooser->types, std::vector<std::string>{"txt"});
    EXPECT_EQ(velmora_test::readFile(chooser->answer), text);
}

// The name the save panel proposes for volumes whose names no file can
// carry as they are: the page proposes a single file name the folder takes
// as it is, without a leading dot, of at most 255 bytes, whole UTF-8
// characters, ending in ".txt".
TEST_F(InfoPage, TheProposedFileNameIsOneSafeNameForEveryVolumeName)
{
    const std::string words = " Velmora Details.txt";
    const std::string longName = std::string(300, 'n');
    // 2-byte characters whose cut at 255 bytes would fall inside one.
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
    struct Case {
        std::string volume;
        std::string expected;  // empty: only the rules below
    } cases[] = {
        {"Backup", "Backup" + words},
        {"Photos/2024", "Photos-2024" + words},
        {std::string("Nul\0l", 5), "Nul-l" + words},
        {".hidden", "hidden" + words},
        {"../../etc/passwd", "-..-etc-passwd" + words},
        {longName, ""},
        {accents, ""},
    };
    page->setSMARTRefresh([](const std::shared_ptr<KTMedia>&) {});
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume.substr(0, 40));
        auto media = KTMedia::initWithDeviceName("sdx" + std::to_string(++number), {});
        media->modify([&](KTMediaFields& f) { f.e_volName = c.volume; });
        ASSERT_EQ(media->displayName(), c.volume);
        page->setRepresentedObject(VLRepresentedObject(media));
        ASSERT_TRUE(runUntil([&] { return shown().find("BSD Name: " + media->bsdName() + "\n") != std::string::npos; }))
            << shown();

        velmora_test::ScratchDir folder{"info-names"};
        // The panel's answer: the proposed name in the chosen folder.
        struct InFolder : AnsweringChooser {
            std::string folder;
            long runModal(ns::SavePanel& panel) override
            {
                proposed = panel.nameFieldStringValue();
                panel.setURLs({folder + "/" + proposed});
                return ns::kModalResponseOK;
            }
        };
        auto inFolder = std::make_shared<InFolder>();
        inFolder->folder = folder.path();
        auto previous = ns::setFileChooserPresenter(inFolder);
        EXPECT_TRUE(page->saveDocument());
        ns::setFileChooserPresenter(previous);
        const std::string& name = inFolder->proposed;

        if (!c.expected.empty()) { EXPECT_EQ(name, c.expected); }
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find('\0'), std::string::npos);
        EXPECT_NE(name.front(), '.');
        EXPECT_TRUE(name.ends_with(".txt")) << name;
        EXPECT_TRUE(QString::fromUtf8(name.data(), static_cast<int>(name.size())).toUtf8().toStdString() == name)
            << "a character cut in two";
        // The folder holds exactly that one file, with the text shown.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{name});
        EXPECT_EQ(velmora_test::readFile(folder.path() + "/" + name), shown());
    }
}

// The page at rest, in both palettes and at both pixel ratios.
TEST_F(InfoPage, ScreenshotsOfThePageAtRest)
{
    show("sda");
    QWidget* view = page->view();
    view->resize(640, 420);
    view->show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(page->textView()->toPlainText().isEmpty());
    const auto written = velmora_test::saveScreenshots(*view, "pages", "information-idle");
    EXPECT_EQ(written.size(), 4u);
    for (const auto& path : written) EXPECT_TRUE(std::filesystem::file_size(path) > 0) << path;
    view->hide();
}

// A save that fails at its last step leaves the former file whole and no
// part of the new one beside it.
TEST_F(InfoPage, AFailedSaveLeavesTheFormerFile)
{
    const std::string path = dir.file("report.txt");
    velmora_test::writeFile(path, "former report\n");
    const int answer = velmora_test::inChildRefusing(SYS_rename, EIO, [&] {
        std::string why;
        return VLInfoViewController::writeReport(path, std::string(100000, 'x'), &why) ? 1 : 0;
    });
    if (answer == velmora_test::refusal_unavailable) GTEST_SKIP() << "no seccomp";
    EXPECT_EQ(answer, 0) << "the save did not fail";
    EXPECT_EQ(velmora_test::readFile(path), "former report\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"report.txt"});
}

} // namespace
