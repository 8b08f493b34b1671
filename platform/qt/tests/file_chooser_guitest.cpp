// File choosers: the presenter seam, and Qt's dialog driven as a user
// would: types, name, prompt, message, the delegate's refusal, items that
// cannot be chosen, folders taken rather than entered.
#include "platform/qt/file_chooser.h"

#include <gtest/gtest.h>

#include <QAbstractProxyModel>
#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/qt/alert.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

// Stands in for the user without showing a dialog: it puts the prepared paths into the panel and
// gives the prepared response. The paths are set whatever the response is, so a cancelled panel
// receives them too.
class Recorder : public ns::FileChooserPresenter {
public:
    long runModal(ns::SavePanel& panel) override
    {
        seen.push_back(&panel);
        panel.setURLs(answer);
        return response;
    }
    void beginSheet(ns::SavePanel& panel, QWidget* window, std::function<void(long)> completion) override
    {
        seen.push_back(&panel);
        windows.push_back(window);
        panel.setURLs(answer);
        // Copies both the completion and the current response, so the answer is fixed when the
        // sheet begins. Changing response afterwards affects later panels but not this pending
        // one.
        pending = [completion, r = response] { completion(r); };
    }
    std::vector<ns::SavePanel*> seen;
    std::vector<QWidget*> windows;
    std::vector<std::string> answer;
    long response = ns::kModalResponseOK;
    std::function<void()> pending;
};

TEST(FileChooser, ThePresenterAnswersForTheUserAndSetsThePaths)
{
    velmora_test::testApplication();
    auto recorder = std::make_shared<Recorder>();
    // The presenter is shared by the whole process, so the former one is kept and put back on the
    // last line of the test.
    const auto previous = ns::setFileChooserPresenter(recorder);
    EXPECT_EQ(ns::fileChooserPresenter(), recorder);

    auto save = ns::SavePanel::savePanel();
    save->setAllowedFileTypes({"dmg"});
    recorder->answer = {"/tmp/Backup.dmg"};
    EXPECT_EQ(save->runModal(), ns::kModalResponseOK);
    EXPECT_EQ(save->URL(), "/tmp/Backup.dmg");
    EXPECT_FALSE(save->isOpenPanel());

    auto open = ns::OpenPanel::openPanel();
    open->setAllowsMultipleSelection(true);
    QWidget window;
    // Read by the recorder when the sheet begins, so it has to be set before the call below.
    recorder->answer = {"/a", "/b"};
    std::vector<long> answers;
    open->beginSheetModalForWindow(&window, [&](long r) { answers.push_back(r); });
    EXPECT_EQ(recorder->windows, std::vector<QWidget*>{&window});
    EXPECT_TRUE(answers.empty()) << "later, not at once";
    // Runs the stored completion, which plays the user closing the sheet.
    recorder->pending();
    EXPECT_EQ(answers, std::vector<long>{ns::kModalResponseOK});
    EXPECT_EQ(open->URLs(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(open->isOpenPanel());

    recorder->response = ns::kModalResponseCancel;
    // With no window the request goes to runModal instead of beginSheet, so pending is not
    // involved and the answer is there on return.
    open->beginSheetModalForWindow(nullptr, [&](long r) { answers.push_back(r); });
    EXPECT_EQ(answers.back(), ns::kModalResponseCancel) << "no window: modal, answered at once";
    EXPECT_EQ(ns::setFileChooserPresenter(previous), recorder);
}

// Acts on each modal window the dialog brings up, in turn; after 20
// seconds it gives up and closes them, so a failing test cannot hang.
class Driver {
public:
    // Must be built before the blocking runModal call, since the timer does its work inside that
    // call's event loop. A step that returns false is tried again on a later tick, which is how it
    // waits for its window to appear.
    explicit Driver(std::vector<std::function<bool(QWidget*)>> steps) : steps_(std::move(steps))
    {
        timer_.setInterval(5);
        deadline_.start();
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            // Checked before the steps, so it also closes a dialog that stays open after all of
            // them have run. The 20 seconds count from construction and not from the last step.
            if (modal && deadline_.hasExpired(20000)) {
                if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
                return;
            }
            // last_ is set only while a step runs. If that step starts an event loop of its own,
            // the tick inside it skips the window being handled; clearing it afterwards lets a
            // later step act on the same dialog again.
            if (!modal || !modal->isVisible() || next_ >= steps_.size() || modal == last_) return;
            last_ = modal;
            if (steps_[next_](modal)) ++next_;
            last_ = nullptr;
        });
        timer_.start();
    }
    // The number of steps that returned true, so a test can tell a full run from one ended by the
    // deadline.
    std::size_t done() const { return next_; }

private:
    std::vector<std::function<bool(QWidget*)>> steps_;
    std::size_t next_ = 0;
    QWidget* last_ = nullptr;
    // Being a member, the timer ends with the driver, and its connection with it, so the lambda
    // cannot run on a driver that is gone.
    QTimer timer_;
    QElapsedTimer deadline_;
};

// Types the name into the dialog's name field, as a user would (selectFile
// leaves a field that has the focus alone).
void typeName(QFileDialog* dialog, const std::string& path)
{
    if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        field->setText(QString::fromStdString(path));
    else
        dialog->selectFile(QString::fromStdString(path));
}

// The first name is refused, a message box gives the reason, and the same dialog then takes a
// second name. Only that one ends runModal.
TEST(FileChooser, TheSaveDialogShowsTheSettingsAndKeepsARefusedNameOpen)
{
    velmora_test::testApplication();
    const auto previous = ns::setFileChooserPresenter(nullptr);
    velmora_test::ScratchDir dir("save-panel");
    auto panel = ns::SavePanel::savePanel();
    panel->setAllowedFileTypes({"dmg"});
    panel->setDirectoryURL(dir.path());
    panel->setNameFieldStringValue("Backup.dmg");
    panel->setPrompt("Create");
    panel->setMessage("Choose where the disk image goes.");
    std::vector<std::string> asked;
    // Refuses any path containing "taken" and logs every path it is asked about. The log shows
    // that each attempt was checked once and in order.
    panel->setValidator([&](const std::string& path, std::string* why) {
        asked.push_back(path);
        if (path.find("taken") != std::string::npos) {
            *why = "That name is taken.";
            return false;
        }
        return true;
    });
    bool sawSettings = false, sawRefusal = false;
    Driver driver({
        [&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog) return false;
            // Stored in a flag and checked after runModal, so that a wrong setting does not stop
            // the driver from finishing the dialog.
            sawSettings = dialog->nameFilters().join(";").contains("*.dmg") &&
                          dialog->labelText(QFileDialog::Accept) == "Create" &&
                          dialog->findChild<QLabel*>("message") &&
                          dialog->acceptMode() == QFileDialog::AcceptSave;
            typeName(dialog, dir.file("taken.dmg"));
            // Accepting is put off until this step has returned and been counted. Called directly,
            // it would open the refusal box while the driver still stood at step one, and that
            // step would not accept a message box. The cast is needed because accept is public in
            // QDialog but protected in QFileDialog; the call is virtual and still reaches the file
            // dialog.
            QTimer::singleShot(0, dialog, [dialog] { static_cast<QDialog*>(dialog)->accept(); });
            return true;
        },
        [&](QWidget* w) {
            // Until the refusal box is up the active window is still the file dialog, so the cast
            // gives null and the driver tries again.
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box) return false;
            sawRefusal = box->text() == "That name is taken.";
            box->button(QMessageBox::Ok)->click();
            return true;
        },
        [&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog) return false;
            // The refused dialog was not closed, so a new name can be typed into it.
            typeName(dialog, dir.file("fresh.dmg"));
            QTimer::singleShot(0, dialog, [dialog] { static_cast<QDialog*>(dialog)->accept(); });
            return true;
        },
    });
    EXPECT_EQ(panel->runModal(), ns::kModalResponseOK);
    EXPECT_EQ(driver.done(), 3u);
    EXPECT_TRUE(sawSettings);
    EXPECT_TRUE(sawRefusal);
    EXPECT_EQ(panel->URL(), dir.file("fresh.dmg"));
    EXPECT_EQ(asked, (std::vector<std::string>{dir.file("taken.dmg"), dir.file("fresh.dmg")}));
    ns::setFileChooserPresenter(previous);
}

TEST(FileChooser, AnOpenDialogTakesFoldersAndFilesAndCannotChooseWhatTheDelegateRefuses)
{
    velmora_test::testApplication();
    const auto previous = ns::setFileChooserPresenter(nullptr);
    velmora_test::ScratchDir dir("open-panel");
    // Both are ordinary folders, so any difference in how they are shown comes from the delegate's
    // answer.
    std::filesystem::create_directories(dir.file("Photos"));
    std::filesystem::create_directories(dir.file("Mounted"));
    velmora_test::writeFile(dir.file("notes.txt"), "x");
    auto panel = ns::OpenPanel::openPanel();
    panel->setCanChooseDirectories(true);
    panel->setAllowsMultipleSelection(true);
    panel->setDirectoryURL(dir.path());
    panel->setShouldEnable([](const std::string& path) { return path.find("Mounted") == std::string::npos; });
    bool refusedGreyed = false, photosEnabled = false;
    Driver driver({[&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog) return false;
        auto* proxy = dialog->proxyModel();
        auto* model = dialog->findChild<QFileSystemModel*>();
        // If either model is missing, both flags stay false and the expectations after runModal
        // fail.
        if (proxy && model) {
            // The file system model knows items by path, but the greying shows in the proxy on top
            // of it, so each index is mapped before its flags are read.
            const QModelIndex mounted = proxy->mapFromSource(model->index(QString::fromStdString(dir.file("Mounted"))));
            const QModelIndex photos = proxy->mapFromSource(model->index(QString::fromStdString(dir.file("Photos"))));
            refusedGreyed = !(proxy->flags(mounted) & Qt::ItemIsEnabled);
            photosEnabled = (proxy->flags(photos) & Qt::ItemIsEnabled) != 0;
        }
        dialog->selectFile(QString::fromStdString(dir.file("Photos")));
        // Deferred for the same reason as in the save test: the step has to return before the
        // dialog closes.
        QTimer::singleShot(0, dialog, [dialog] { static_cast<QDialog*>(dialog)->accept(); });
        return true;
    }});
    EXPECT_EQ(panel->runModal(), ns::kModalResponseOK);
    EXPECT_TRUE(refusedGreyed);
    EXPECT_TRUE(photosEnabled);
    EXPECT_EQ(panel->URLs(), std::vector<std::string>{dir.file("Photos")}) << "the folder is taken, not entered";
    ns::setFileChooserPresenter(previous);
}

} // namespace
