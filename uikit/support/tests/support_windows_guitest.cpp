// The crash-report window and the support window, offscreen: what they
// find and show, what they send (to an HTTPS server on the loopback) and
// only on the user's choice, what they save through the save panel, and
// their accessible names; screenshots in both palettes at both ratios.
#include "uikit/support/crash_reporter.h"
#include "uikit/support/support_info.h"

#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/net/url_session.h"
#include "platform/qt/alert.h"
#include "platform/qt/file_chooser.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "uikit/support/support_utils.h"
#include "uikit/support/tests/journal_fixture.h"
#include "uikit/support/tests/xar_oracle.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

namespace {

using velmora_test::LoopbackHttpServer;
using velmora_test::ScopedEnv;
using velmora_test::ScratchDir;
using Connection = LoopbackHttpServer::Connection;
using Request = LoopbackHttpServer::Request;

// Answers save panels for the user with a path, and counts them.
class SaveRecorder : public ns::FileChooserPresenter {
public:
    // Path handed to the panel as the user's choice. SetUp points it at chosen.xar in the saved
    // folder, and tests wait for a file to appear there.
    std::string answer;
    // Returned as the panel's result. It is OK by default, so the code under test goes on to save.
    long response = ns::kModalResponseOK;
    // Pushed together on each run of a panel, so the same index in both vectors means the same
    // panel.
    std::vector<std::string> names, messages;
    long runModal(ns::SavePanel& panel) override
    {
        names.push_back(panel.nameFieldStringValue());
        messages.push_back(panel.message());
        // The path has to be in the panel before the response goes back, since whoever opened it
        // looks for the choice once it has an OK.
        panel.setURLs({answer});
        return response;
    }
    // Answers through runModal, so sheets and modal panels are recorded alike, but delivers the
    // result from a zero timer: the completion runs on a later turn of the event loop, as with a
    // real sheet, and not inside this call.
    void beginSheet(ns::SavePanel& panel, QWidget*, std::function<void(long)> completion) override
    {
        const long r = runModal(panel);
        QTimer::singleShot(0, [completion, r] { completion(r); });
    }
};

// Records alerts instead of showing them.
class AlertRecorder : public ns::AlertPresenter {
public:
    // Pairs of message text and informative text, in the order the alerts came.
    std::vector<std::pair<std::string, std::string>> shown;
    long runModal(const ns::Alert& alert) override
    {
        shown.emplace_back(alert.messageText(), alert.informativeText());
        return 1000;
    }
    // Unlike the save recorder's sheet, this one completes at once, inside the call. An empty
    // completion is skipped, because calling an empty std::function throws.
    void beginSheet(const ns::Alert& alert, QWidget*, std::function<void(long)> completion) override
    {
        shown.emplace_back(alert.messageText(), alert.informativeText());
        if (completion)
            completion(1000);
    }
};

// Sets a file's access and modification times to the given number of seconds before now, so a
// report can look old without waiting: 3600 makes it an hour old. Fractions of a second are
// dropped.
void touchAgo(const std::string& path, double seconds)
{
    const double when = ns::Date::now().timeIntervalSince1970() - seconds;
    timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Turns the main run loop while it waits, so queued work and timers can proceed on this thread; a
// plain sleep would stall the very windows under test. Callers assert the result, because their
// next steps rely on the condition.
bool waitFor(const std::function<bool()>& condition, int seconds = 60)
{
    return velmora_test::runLoopUntil(*ns::RunLoop::main(), condition, std::chrono::seconds(seconds));
}

// Every widget of a window that a user can act on has an accessible name.
void expectAccessibleNames(QWidget* window)
{
    for (QWidget* w : window->findChildren<QWidget*>()) {
        // isVisibleTo tells whether the widget would show if the window did, so the check also
        // works on a window that is not on screen, and controls hidden on purpose are passed over.
        if (!w->isVisibleTo(window))
            continue;
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
            qobject_cast<QProgressBar*>(w) || qobject_cast<QTreeWidget*>(w)) {
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
            ASSERT_NE(face, nullptr);
            // EXPECT rather than ASSERT, so one run reports every unnamed widget, each with its
            // class and object name.
            EXPECT_FALSE(face->text(QAccessible::Name).isEmpty()) << w->metaObject()->className() << " "
                                                                  << w->objectName().toStdString();
        }
    }
}

// Gives each test its own folders for crash reports, journal, preferences and saved files, and
// swaps process-wide settings (CA file, report and journal folders, both presenters) for test
// ones. Those settings outlive a test object, so one added to SetUp needs its counterpart in
// TearDown.
class SupportWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The loopback server writes its TLS answers with write(2): a client
        // that has gone (a reply too large to take) must not end the test.
        std::signal(SIGPIPE, SIG_IGN);
        // Qt needs an application object before the first widget is built, so this comes ahead of
        // anything that could make a window.
        velmora_test::testApplication();
        // Uploads in these tests go to the loopback server over HTTPS; its certificate has to be
        // accepted, or they would end in a TLS error instead of the reply under test.
        ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate_.caFile(ca_.path())));
        KTSupportUtils::setCrashReportFolders({crashes_.path()});
        auto journal = support_test::writeJournal(journalDir_, {{{{"_COMM", "Velmora"}, {"MESSAGE", "hello"}}, 60}});
        if (journal)
            KTSupportUtils::setJournalFolder(*journal);
        // The setter returns the presenter it replaces, which is kept so that TearDown can put it
        // back.
        previousChooser_ = ns::setFileChooserPresenter(saver_);
        previousAlerts_ = ns::setAlertPresenter(alerts_);
        // Nothing in the fixture creates this file, so its existence later shows that a save took
        // place.
        saver_->answer = saved_ / "chosen.xar";
    }
    void TearDown() override
    {
        // Members are destroyed after TearDown, so the global settings are reset while the folders
        // they name are still there.
        ns::setFileChooserPresenter(previousChooser_);
        ns::setAlertPresenter(previousAlerts_);
        ns::setURLSessionAdditionalCAFile({});
        KTSupportUtils::setCrashReportFolders({});
        KTSupportUtils::setJournalFolder(std::nullopt);
    }

    // Opens the same preferences folder on each call, so a new object sees what an earlier one
    // stored. Tests use this to check what persists.
    std::shared_ptr<ns::UserDefaults> defaults() { return ns::UserDefaults::create("com.kestrunelabs.Velmora2", prefs_.path()); }

    // Each call stands for a fresh launch of the program over the same preferences. Process names
    // and address are set before returning, because tests start the search for reports right away;
    // the names match the prefixes of the report files they write, such as "velmorad_".
    std::shared_ptr<KTCrashReporter> reporter(const std::string& url)
    {
        auto r = KTCrashReporter::create(defaults());
        r->supportLog()->ancillaryProcesses() = {"Velmora", "velmorad", "vlscan"};
        r->supportLog()->setUploadURL(url);
        return r;
    }

    // Walks everything below the folder XDG_RUNTIME_DIR points to. An empty result means that
    // neither a working copy of an archive nor its folder was left behind.
    std::vector<std::string> leftInRuntime() const
    {
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::recursive_directory_iterator(runtime_.path()))
            left.push_back(e.path().string());
        return left;
    }

    velmora_test::TestCertificate certificate_;
    ScratchDir ca_{"win-ca"};
    ScratchDir runtime_{"win-runtime"};
    // Takes its value from runtime_, so it has to stay declared after it: members are initialised
    // in order of declaration.
    ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_.path()};
    ScratchDir crashes_{"win-crashes"};
    ScratchDir journalDir_{"win-journal"};
    ScratchDir prefs_{"win-prefs"};
    ScratchDir saved_{"win-saved"};
    std::shared_ptr<SaveRecorder> saver_ = std::make_shared<SaveRecorder>();
    std::shared_ptr<AlertRecorder> alerts_ = std::make_shared<AlertRecorder>();
    std::shared_ptr<ns::FileChooserPresenter> previousChooser_;
    std::shared_ptr<ns::AlertPresenter> previousAlerts_;
};

// ---- the crash reporter -------------------------------------------------------

TEST_F(SupportWindowTest, NewReportsOpenTheWindowAndNothingIsSentUnasked)
{
    // Counted in the server's handler and read by the test, hence atomic.
    std::atomic<int> requests{0};
    LoopbackHttpServer server([&](const Request&, Connection& c) {
        ++requests;
        c.reply(200, "true");
    }, certificate_);
    const std::string own = crashes_.write("Velmora_2024-01-01-000000.crash", "own");
    const std::string daemon = crashes_.write("velmorad_2024-01-01-000000.crash", "daemon");
    const std::string old = crashes_.write("vlscan_2024-01-01-000000.crash", "old");
    touchAgo(own, 3600);
    touchAgo(daemon, 3600);
    // 25 hours are 90000 seconds, just past a day of 86400, while the other two reports are 3600
    // seconds old. Only those two are expected as new.
    touchAgo(old, 25 * 3600);

    auto r = reporter(server.url("/api/supportlogs/api.php"));
    r->submitNewCrashReportsShowingWindowOnlyFor({"vlfs"}); // not this program's crash: the window all the same
    ASSERT_TRUE(waitFor([&] { return r->window()->isVisible(); }));
    ASSERT_TRUE(r->newCrashReports());
    // A set, because the order in which reports are found is not part of what is checked.
    std::set<std::string> shown;
    for (const auto& report : *r->newCrashReports())
        shown.insert(report.path);
    EXPECT_EQ(shown, (std::set<std::string>{own, daemon})) << "the report of 25 hours ago is not new";
    const std::string listed = r->window()->findChild<QLabel*>("reports")->text().toStdString();
    EXPECT_NE(listed.find("Velmora_2024-01-01-000000.crash"), std::string::npos) << "each report is named";
    EXPECT_NE(listed.find("velmorad_2024-01-01-000000.crash"), std::string::npos);
    EXPECT_TRUE(r->window()->windowFlags() & Qt::WindowStaysOnTopHint);
    // This glibc variable holds the name of the running binary, here the test program, so the
    // message is expected to name this process and not "Velmora".
    EXPECT_NE(r->messageTextField()->text().toStdString().find(program_invocation_short_name), std::string::npos)
        << "APP is the program's name";
    expectAccessibleNames(r->window());
    const auto cutCrash = velmora_test::cutLabels(r->window());
    EXPECT_TRUE(cutCrash.empty()) << velmora_test::describeCut(cutCrash);
    velmora_test::saveScreenshots(*r->window(), "support", "crash-reporter", [&] { r->window()->adjustSize(); });
    // That something does not happen cannot be awaited with a condition, so the loop runs for a
    // fixed 300 ms, giving a stray upload time to reach the server before the count is read.
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(300));
    EXPECT_EQ(requests.load(), 0) << "nothing sent without the user's choice";

    // Declined: remembered, so the next launch shows nothing.
    QTest::mouseClick(r->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(r->window()->isVisible());
    auto next = reporter(server.url("/api/supportlogs/api.php"));
    // The two reports that were offered. The 25-hour-old one was not offered, so declining did not
    // record it.
    EXPECT_EQ(next->existingCrashReports().size(), 2u);
    next->submitNewCrashReportsShowingWindowOnlyForThisProcess();
    // Waits for a list that is both there and empty; a hidden window alone could just mean that
    // the search had not finished.
    ASSERT_TRUE(waitFor([&] { return next->newCrashReports() && next->newCrashReports()->empty(); }));
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(200));
    EXPECT_FALSE(next->window()->isVisible());
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(SupportWindowTest, SendingFromTheWindowCarriesTheCommentAndEndsWithThanks)
{
    std::vector<std::string> bodies;
    std::mutex mutex;
    LoopbackHttpServer server([&](const Request& request, Connection& c) {
        {
            // The body is stored before the reply goes out, so once the window shows its thanks
            // the vector is already filled.
            std::lock_guard lock(mutex);
            bodies.push_back(request.body);
        }
        c.reply(200, "true");
    }, certificate_);
    const std::string own = crashes_.write("Velmora_2024-01-01-000001.crash", "Program: Velmora\n");
    touchAgo(own, 3600);
    auto r = reporter(server.url("/api/supportlogs/api.php"));
    r->submitNewCrashReportsShowingWindowOnlyForThisProcess();
    ASSERT_TRUE(waitFor([&] { return r->window()->isVisible(); }));
    // The button is null in a window without an upload address, and the steps below dereference
    // it.
    ASSERT_NE(r->sendButton(), nullptr);
    QTest::keyClicks(r->emailField(), "ann@example.org");
    QTest::keyClicks(r->commentsField(), "It crashed while I renamed a disk");
    QTest::mouseClick(r->sendButton(), Qt::LeftButton);
    // Read straight after the click, with no turn of the run loop between, so the button has to be
    // disabled by the click itself and not by a later callback.
    EXPECT_FALSE(r->sendButton()->isEnabled()) << "the controls rest while it sends";
    ASSERT_TRUE(waitFor([&] { return r->statusField()->text() == "Thank you!"; }));
    ASSERT_TRUE(waitFor([&] { return !r->window()->isVisible(); }, 10)) << "closes 1.5 s after the thanks";
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find("-CrashReport-"), std::string::npos);
    // Read through a new defaults object, so the address must have been stored and not just held
    // by the window.
    EXPECT_EQ(defaults()->stringForKey(KTCrashReporterEmailKey), "ann@example.org");
    auto next = reporter(server.url("/api/supportlogs/api.php"));
    EXPECT_EQ(next->existingCrashReports().size(), 1u) << "the sent report is handled";
    EXPECT_TRUE(leftInRuntime().empty());
}

TEST_F(SupportWindowTest, AFailedSendKeepsTheWindowOpenWithAnAlert)
{
    // The HTTP status is a success and only the body says "false", so this failure has to be read
    // from the reply's text. The support window's failure test does the reverse: status 500 with
    // "true".
    LoopbackHttpServer server([&](const Request&, Connection& c) { c.reply(200, "false"); }, certificate_);
    const std::string own = crashes_.write("Velmora_2024-01-01-000002.crash", "x");
    touchAgo(own, 60);
    auto r = reporter(server.url("/api/supportlogs/api.php"));
    r->showWindowIfNewCrashReportsExists();
    ASSERT_TRUE(waitFor([&] { return r->window()->isVisible(); }));
    // In this window action 1 sends. In the support window 1 prepares and 2 sends, so the numbers
    // cannot be carried from one to the other.
    r->buttonAction(1);
    ASSERT_TRUE(waitFor([&] { return !alerts_->shown.empty(); }));
    EXPECT_EQ(alerts_->shown[0], std::make_pair(std::string("An error occurred while sending."),
                                                std::string("Please try again.")));
    EXPECT_TRUE(r->window()->isVisible());
    EXPECT_TRUE(r->sendButton()->isEnabled());
    EXPECT_TRUE(r->statusField()->text().isEmpty());
}

TEST_F(SupportWindowTest, OnlyWithAlwaysSendAreOtherProgramsReportsSentSilently)
{
    std::vector<std::string> bodies;
    std::mutex mutex;
    LoopbackHttpServer server([&](const Request& request, Connection& c) {
        std::lock_guard lock(mutex);
        bodies.push_back(request.body);
        c.reply(200, "true");
    }, certificate_);
    const std::string daemon = crashes_.write("velmorad_2024-01-01-000003.crash", "daemon");
    touchAgo(daemon, 3600);
    auto d = defaults();
    d->setObject(KTCrashReporterAlwaysSendKey, true);
    d->setObject(KTCrashReporterEmailKey, "bob@example.org");
    // Written out before the reporter is made, because reporter() opens its own defaults object on
    // the same folder.
    ASSERT_TRUE(d->synchronize());
    auto r = reporter(server.url("/api/supportlogs/api.php"));
    // The one report belongs to velmorad, which is not in this list; with always-send on, it goes
    // out without a window.
    r->submitNewCrashReportsShowingWindowOnlyFor({"Velmora"});
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !bodies.empty();
    }));
    // The server has the body before the reporter has the answer, so the handled list is awaited
    // separately.
    ASSERT_TRUE(waitFor([&] { return r->existingCrashReports().size() == 1; }));
    EXPECT_FALSE(r->window()->isVisible());
    // The archive's Info.xml carries the automatic comment.
    {
        std::lock_guard lock(mutex);
        EXPECT_NE(bodies[0].find("-CrashReport-"), std::string::npos);
        const std::string& body = bodies[0];
        // Cuts the archive out of the multipart body: the part's headers end at the first blank
        // line, and the last "\r\n--" starts the closing delimiter. In
        // "--B\r\nH\r\n\r\nDATA\r\n--B--" the blank line is found at 6, so start is 10, end is 14
        // and the 4 bytes "DATA" remain. Searching backwards keeps an "\r\n--" inside the binary
        // data from cutting it short.
        const std::size_t start = body.find("\r\n\r\n") + 4;
        const std::size_t end = body.rfind("\r\n--");
        ASSERT_LT(start, end);
        const std::string archive = saved_.write("silent.xar", body.substr(start, end - start));
        const std::string info = support_test::xarCat(archive, "Info.xml").text;
        EXPECT_NE(info.find("<comment>Automatic crash report. Possible contact: bob@example.org</comment>"),
                  std::string::npos)
            << info;
        // Entries carry the report's full path without the leading slash: "/a/b.crash" is stored
        // as "a/b.crash".
        EXPECT_EQ(support_test::xarCat(archive, daemon.substr(1)).text, "daemon");
    }
    auto next = reporter(server.url("/api/supportlogs/api.php"));
    next->submitNewCrashReportsShowingWindowOnlyFor({"Velmora"});
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(500));
    std::lock_guard lock(mutex);
    EXPECT_EQ(bodies.size(), 1u) << "a sent report is not sent again";
}

TEST_F(SupportWindowTest, TheProgramsOwnCrashOpensTheWindowEvenWithAlwaysSend)
{
    LoopbackHttpServer server([&](const Request&, Connection& c) { c.reply(200, "true"); }, certificate_);
    touchAgo(crashes_.write("Velmora_2024-01-01-000004.crash", "own"), 60);
    auto d = defaults();
    d->setObject(KTCrashReporterAlwaysSendKey, true);
    ASSERT_TRUE(d->synchronize());
    auto r = reporter(server.url("/api/supportlogs/api.php"));
    // The same setting as in the silent test, but here the report's program is in the list, and
    // that wins over always-send.
    r->submitNewCrashReportsShowingWindowOnlyFor({"Velmora"});
    ASSERT_TRUE(waitFor([&] { return r->window()->isVisible(); }));
}

TEST_F(SupportWindowTest, TheHandledListKeepsOnlyADayOfReportsThatStillExist)
{
    const std::string kept = crashes_.write("Velmora_a.crash", "a");
    touchAgo(kept, 3600);
    auto d = defaults();
    // Three records of which one should survive: a real report an hour old, one whose file does
    // not exist, and one for an existing file but dated two days (172800 seconds) back.
    ns::Array list;
    list.push_back(KTCrashReporter::reportAtPath(kept)->dictionary());
    list.push_back(KTCrashReport{crashes_ / "gone.crash", ns::Date::now()}.dictionary());
    list.push_back(KTCrashReport{kept, ns::Date::now().addingTimeInterval(-2 * 86400)}.dictionary());
    d->setObject(KTCrashReporterReportsKey, list);
    ASSERT_TRUE(d->synchronize());
    auto r = reporter("");
    ASSERT_EQ(r->existingCrashReports().size(), 1u);
    EXPECT_EQ(r->existingCrashReports()[0].path, kept);
    // The surviving record still does its work: the report it names is not offered again.
    EXPECT_FALSE(r->isNewReport(*KTCrashReporter::reportAtPath(kept)));
}

TEST_F(SupportWindowTest, WithoutAnAddressTheCrashWindowSavesOnly)
{
    touchAgo(crashes_.write("Velmora_2024-01-01-000005.crash", "own report"), 60);
    auto r = reporter("");
    r->showWindowIfNewCrashReportsExists();
    ASSERT_TRUE(waitFor([&] { return r->window()->isVisible(); }));
    EXPECT_EQ(r->sendButton(), nullptr) << "no Send without an upload address";
    // Looked up by object name, so renaming the label in the window breaks this test.
    auto* notice = r->window()->findChild<QLabel*>("sendingNotSetUp");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    velmora_test::saveScreenshots(*r->window(), "support", "crash-reporter-save-only");
    QTest::mouseClick(r->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(saver_->answer); }));
    // A file can exist before it is fully written, so the closing of the window is awaited too
    // before the archive is read.
    ASSERT_TRUE(waitFor([&] { return !r->window()->isVisible(); }));
    auto listing = support_test::xarList(saver_->answer);
    ASSERT_EQ(listing.status, 0) << listing.messages;
    EXPECT_TRUE(leftInRuntime().empty()) << "the saved archive left the private folder";
}

// ---- the support window ---------------------------------------------------------

TEST_F(SupportWindowTest, TheItemsShownAreExactlyTheArchivesAndSavingKeepsThem)
{
    auto info = KTSupportInfo::create();
    info->supportLog()->ancillaryProcesses() = {"Velmora"};
    info->supportLog()->setUploadURL("");
    ScratchDir extra("win-extra");
    velmora_test::writeFile(extra / "Logs/one.tlg", std::string(5000, 'x'));
    // Adds the folder, not the file; the list is later expected to name the file inside it.
    info->supportLog()->setHandler([&](KTSupportLogStore& store) { store.addPath(extra / "Logs"); });
    info->showWindow();
    EXPECT_EQ(info->sendButton(), nullptr) << "this build sends nowhere: Save… only";
    EXPECT_FALSE(info->saveButton()->isEnabled()) << "nothing to save before it is prepared";
    EXPECT_FALSE(info->includeFullSystemLog()->isChecked());
    EXPECT_FALSE(info->includeFullSystemProfile()->isChecked());
    EXPECT_FALSE(info->includeScreenshot()->isChecked());
    QTest::keyClicks(info->textField(), "ann@example.org");
    QTest::mouseClick(info->prepareButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return info->preparedArchive().has_value(); }));
    EXPECT_TRUE(info->saveButton()->isEnabled());
    EXPECT_FALSE(info->includeFullSystemLog()->isEnabled()) << "the choices hold while an archive is prepared";

    std::vector<std::string> shown;
    QTreeWidget* list = info->itemList();
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        // Column 0 holds the item's path in the archive, column 1 its size.
        shown.push_back(list->topLevelItem(i)->text(0).toStdString());
        EXPECT_FALSE(list->topLevelItem(i)->text(1).isEmpty()) << "each item with its size";
    }
    // Both lists are sorted before they are compared, so the order of items in the window is not
    // tested.
    std::sort(shown.begin(), shown.end());
    EXPECT_FALSE(std::count(shown.begin(), shown.end(), "System Log.txt")) << "the whole journal only when ticked";
    EXPECT_TRUE(std::count(shown.begin(), shown.end(), "System Log (filtered).txt"));
    EXPECT_TRUE(std::count(shown.begin(), shown.end(), (extra / "Logs/one.tlg").substr(1)));
    expectAccessibleNames(info->window());
    const auto cutInfo = velmora_test::cutLabels(info->window());
    EXPECT_TRUE(cutInfo.empty()) << velmora_test::describeCut(cutInfo);
    velmora_test::saveScreenshots(*info->window(), "support", "support-window-prepared");

    QTest::mouseClick(info->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(saver_->answer); }));
    ASSERT_TRUE(waitFor([&] { return !info->window()->isVisible(); }));
    // Folders are left out here, since the window lists files. The equality works both ways: an
    // item archived but not shown fails as surely as one shown but not archived.
    auto files = support_test::bsdtarFiles(saver_->answer);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, shown) << "bsdtar lists exactly the items the window showed";
    EXPECT_TRUE(leftInRuntime().empty());
}

TEST_F(SupportWindowTest, SendingEndsWithThanksAndTheCompletion)
{
    std::atomic<int> requests{0};
    LoopbackHttpServer server([&](const Request&, Connection& c) {
        ++requests;
        c.reply(200, "true");
    }, certificate_);
    auto info = KTSupportInfo::create();
    info->supportLog()->ancillaryProcesses() = {"Velmora"};
    info->supportLog()->setUploadURL(server.url("/api/supportlogs/api.php"));
    // Zero means that the completion has not run; the wait below relies on final phases being
    // non-zero.
    int phase = 0;
    info->setCompletionHandler([&](int p) { phase = p; });
    info->showWindow();
    ASSERT_NE(info->sendButton(), nullptr);
    EXPECT_FALSE(info->sendButton()->isEnabled()) << "nothing to send before it is prepared and seen";
    velmora_test::saveScreenshots(*info->window(), "support", "support-window");
    info->buttonAction(1);
    // The button turning on marks the end of the preparation, which goes on after the action
    // returns.
    ASSERT_TRUE(waitFor([&] { return info->sendButton()->isEnabled(); }));
    EXPECT_EQ(requests.load(), 0) << "preparing sends nothing";
    QTest::mouseClick(info->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return phase != 0; }));
    EXPECT_EQ(phase, KTSupportLogPhaseSent);
    EXPECT_EQ(info->statusField()->text(), "Thank you!");
    EXPECT_EQ(requests.load(), 1);
    ASSERT_TRUE(waitFor([&] { return !info->window()->isVisible(); }, 10));
    EXPECT_TRUE(leftInRuntime().empty());
}

TEST_F(SupportWindowTest, AFailedSendOffersToSaveTheSetAsideArchive)
{
    // The body says "true" but the status is 500, so the status alone has to make this a failure.
    LoopbackHttpServer server([&](const Request&, Connection& c) { c.reply(500, "true"); }, certificate_);
    auto info = KTSupportInfo::create();
    info->supportLog()->ancillaryProcesses() = {"Velmora"};
    info->supportLog()->setUploadURL(server.url("/api/supportlogs/api.php"));
    int phase = 0;
    info->setCompletionHandler([&](int p) { phase = p; });
    info->showWindow();
    info->buttonAction(1);
    ASSERT_TRUE(waitFor([&] { return info->preparedArchive().has_value(); }));
    // Taken before sending, while the prepared archive is still there to be asked for its name.
    const std::string name = std::filesystem::path(info->preparedArchive()->path).filename().string();
    info->buttonAction(2);
    ASSERT_TRUE(waitFor([&] { return phase != 0; }));
    EXPECT_EQ(phase, KTSupportLogPhaseFailed);
    // No Save click precedes this: the panel opens by itself after the failure, and the recorder
    // answers it with OK.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(saver_->answer); }));
    ASSERT_FALSE(saver_->names.empty());
    EXPECT_EQ(saver_->names.back(), name) << "the panel proposes the archive's own name";
    EXPECT_EQ(saver_->messages.back(),
              "An error occurred while sending. You may save the file and send it to support manually.");
    EXPECT_EQ(support_test::xarList(saver_->answer).status, 0);
    ASSERT_TRUE(waitFor([&] { return !info->window()->isVisible(); }));
    EXPECT_TRUE(leftInRuntime().empty()) << "the set-aside copy is gone once saved";
}

TEST_F(SupportWindowTest, ScreenshotsOnlyWhenTickedAndNeverOfTheSupportWindow)
{
    QWidget main;
    // The title holds ':' and '/', which the file name is expected to replace: "Velmora: Disk/1"
    // becomes "Velmora- Disk-1". A slash left in place would make a subfolder of the entry's name.
    main.setWindowTitle("Velmora: Disk/1");
    main.resize(200, 120);
    main.show();
    auto info = KTSupportInfo::create();
    info->supportLog()->ancillaryProcesses() = {"Velmora"};
    info->supportLog()->setUploadURL("");
    info->showWindow();
    info->includeScreenshot()->setChecked(true);
    info->buttonAction(1);
    ASSERT_TRUE(waitFor([&] { return info->preparedArchive().has_value(); }));
    std::vector<std::string> shots;
    for (const auto& entry : info->preparedArchive()->entries)
        if (entry.name.starts_with("Screenshots/"))
            shots.push_back(entry.name);
    // Comparing the whole list also shows that the support window, open at the same time, was not
    // captured; its picture would be a second entry.
    EXPECT_EQ(shots, std::vector<std::string>{"Screenshots/Velmora- Disk-1.png"});
    // Action 0 gives up the prepared archive, so its working files should go as well.
    info->buttonAction(0);
    EXPECT_TRUE(leftInRuntime().empty()) << "a prepared archive given up is removed";
}

} // namespace
