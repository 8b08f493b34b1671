/*
 * Turns a panel's settings into a QFileDialog and the user's choice back into the panel's URLs. A
 * panel hands itself to the current presenter; the default one clears the old URLs, builds a
 * dialog from the settings and answers OK or 0. The title, folder and file types are read once,
 * when the dialog is built, while the validator is read from the panel each time the user accepts.
 */
#include "platform/qt/file_chooser.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>

#include <utility>

namespace ns {

namespace {

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Items the panel's test refuses are shown, but cannot be chosen.
class EnableFilter : public QIdentityProxyModel {
public:
    explicit EnableFilter(SavePanel::EnableTest test) : test_(std::move(test)) {}

    // Clearing both flags greys the item out and keeps it from being selected. Without a test, or
    // for a row without a path, the model's own flags stand.
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        Qt::ItemFlags flags = QIdentityProxyModel::flags(index);
        if (!test_ || !index.isValid()) return flags;
        const QString path = index.data(QFileSystemModel::FilePathRole).toString();
        if (!path.isEmpty() && !test_(path.toStdString())) flags &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        return flags;
    }

private:
    SavePanel::EnableTest test_;
};

// The dialog of one panel: accepts only what the panel allows.
class PanelDialog : public QFileDialog {
public:
    // The panel must already be owned by a shared_ptr, or shared_from_this() throws
    // std::bad_weak_ptr. The pointer kept here lets a caller drop its own while a sheet is still
    // open.
    PanelDialog(SavePanel& panel, QWidget* parent) : QFileDialog(parent), panel_(panel.shared_from_this())
    {
        // Comes first because the proxy model and the grid layout used below need Qt's own dialog,
        // not the system's.
        setOption(QFileDialog::DontUseNativeDialog, true);
        setObjectName(QStringLiteral("fileChooser"));
        if (!panel.title().empty()) setWindowTitle(q(panel.title()));
        setAccessibleName(panel.title().empty() ? (panel.isOpenPanel() ? QStringLiteral("Open") : QStringLiteral("Save"))
                                                : q(panel.title()));
        if (!panel.directoryURL().empty()) setDirectory(q(panel.directoryURL()));
        if (!panel.prompt().empty()) setLabelText(QFileDialog::Accept, q(panel.prompt()));
        setOption(QFileDialog::ReadOnly, !panel.canCreateDirectories());
        if (panel.showsHiddenFiles()) setFilter(filter() | QDir::Hidden);
        QStringList patterns;
        // All types go into one filter: {"dmg", "iso"} becomes "*.dmg *.iso".
        for (const auto& type : panel.allowedFileTypes()) patterns << QStringLiteral("*.") + q(type);
        if (!patterns.isEmpty()) setNameFilter(patterns.join(QLatin1Char(' ')));

        if (auto* open = dynamic_cast<OpenPanel*>(&panel)) {
            setAcceptMode(QFileDialog::AcceptOpen);
            // Only a panel for folders alone gets the folder mode. When files are allowed too, a
            // file mode is used and accept() takes folders itself.
            if (!open->canChooseFiles() && open->canChooseDirectories()) {
                setFileMode(QFileDialog::Directory);
                setOption(QFileDialog::ShowDirsOnly, true);
            } else {
                setFileMode(open->allowsMultipleSelection() ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
            }
            setOption(QFileDialog::DontResolveSymlinks, !open->resolvesAliases());
        } else {
            setAcceptMode(QFileDialog::AcceptSave);
            setFileMode(QFileDialog::AnyFile);
            // A name typed without an extension gets the first type: "Backup" with {"dmg"} is
            // answered as "Backup.dmg".
            if (!panel.allowedFileTypes().empty()) setDefaultSuffix(q(panel.allowedFileTypes().front()));
            if (!panel.nameFieldStringValue().empty()) selectFile(q(panel.nameFieldStringValue()));
        }
        if (panel.shouldEnable()) setProxyModel(new EnableFilter(panel.shouldEnable()));
        if (!panel.message().empty()) {
            auto* label = new QLabel(q(panel.message()), this);
            label->setObjectName(QStringLiteral("message"));
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            // Rows count from 0, so rowCount() is the first row past the dialog's own.
            if (auto* grid = qobject_cast<QGridLayout*>(layout()))
                grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }

    // Checks the choice against the panel before taking it.
    void accept() override
    {
        const QStringList chosen = selectedFiles();
        auto* open = dynamic_cast<OpenPanel*>(panel_.get());
        if (open && open->canChooseDirectories() && open->canChooseFiles() && !chosen.isEmpty()) {
            // Files and folders both: a folder is taken, not entered.
            bool all = true;
            for (const QString& path : chosen) all = all && QFileInfo::exists(path);
            if (!all) {
                // A name that does not exist is left to QFileDialog's own handling of missing
                // files.
                QFileDialog::accept();
                return;
            }
            if (!checked(chosen)) return;
            panel_->setURLs(paths(chosen));
            // QFileDialog::accept() would enter a single chosen folder, so QDialog's version is
            // called to close the dialog with it.
            QDialog::accept();
            return;
        }
        if (open) {
            for (const QString& path : chosen) {
                const QFileInfo info(path);
                // Comes before checked(), so that walking into a folder neither asks the validator
                // nor stores URLs.
                if (info.isDir() && !open->canChooseDirectories()) {
                    QFileDialog::accept(); // enters the folder
                    return;
                }
            }
        }
        if (!checked(chosen)) return;
        // Stored first, because accept() can emit finished, and a sheet's completion may read
        // URLs() right then.
        panel_->setURLs(paths(chosen));
        QFileDialog::accept();
    }

private:
    static std::vector<std::string> paths(const QStringList& chosen)
    {
        std::vector<std::string> out;
        for (const QString& p : chosen) out.push_back(p.toStdString());
        return out;
    }

    // Stops at the first refused path, so at most one message appears. The enable test is asked
    // again because a typed name bypasses the greyed items; its refusal is silent, while the
    // validator's is explained in a box. An empty list passes.
    bool checked(const QStringList& chosen)
    {
        for (const QString& path : chosen) {
            if (panel_->shouldEnable() && !panel_->shouldEnable()(path.toStdString())) return false;
            std::string why;
            if (panel_->validator() && !panel_->validator()(path.toStdString(), &why)) {
                QMessageBox box(QMessageBox::Warning, windowTitle(), q(why.empty() ? "This item cannot be used." : why),
                                QMessageBox::Ok, this);
                box.setTextFormat(Qt::PlainText);
                box.exec();
                return false;
            }
        }
        return true;
    }

    std::shared_ptr<SavePanel> panel_;
};

class FileDialogPresenter final : public FileChooserPresenter {
public:
    long runModal(SavePanel& panel) override
    {
        panel.setURLs({});
        PanelDialog dialog(panel, nullptr);
        return dialog.exec() == QDialog::Accepted ? kModalResponseOK : 0;
    }

    void beginSheet(SavePanel& panel, QWidget* window, std::function<void(long)> completion) override
    {
        panel.setURLs({});
        auto* dialog = new PanelDialog(panel, window);
        // The dialog outlives this call and deletes itself when closed.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(Qt::WindowModal);
        QObject::connect(dialog, &QDialog::finished, dialog, [completion](int result) {
            if (completion) completion(result == QDialog::Accepted ? kModalResponseOK : 0);
        });
        dialog->open();
    }
};

// Holds null until a presenter is installed; fileChooserPresenter() reads null as the default one.
std::shared_ptr<FileChooserPresenter>& fileChooserSlot()
{
    static auto* slot = new std::shared_ptr<FileChooserPresenter>;
    return *slot;
}

} // namespace

std::shared_ptr<SavePanel> SavePanel::savePanel() { return std::make_shared<SavePanel>(); }
std::shared_ptr<OpenPanel> OpenPanel::openPanel() { return std::make_shared<OpenPanel>(); }

// The returned shared_ptr lasts until the call ends, so replacing the presenter meanwhile does not
// destroy the one in use.
long SavePanel::runModal() { return fileChooserPresenter()->runModal(*this); }

void SavePanel::beginSheetModalForWindow(QWidget* window, std::function<void(long)> completion)
{
    if (!window) {
        const long response = runModal();
        if (completion) completion(response);
        return;
    }
    fileChooserPresenter()->beginSheet(*this, window, std::move(completion));
}

std::shared_ptr<FileChooserPresenter> fileDialogPresenter()
{
    static auto* presenter = new std::shared_ptr<FileChooserPresenter>(std::make_shared<FileDialogPresenter>());
    return *presenter;
}

std::shared_ptr<FileChooserPresenter> fileChooserPresenter()
{
    return fileChooserSlot() ? fileChooserSlot() : fileDialogPresenter();
}

std::shared_ptr<FileChooserPresenter> setFileChooserPresenter(std::shared_ptr<FileChooserPresenter> presenter)
{
    auto previous = std::exchange(fileChooserSlot(), std::move(presenter));
    // An empty slot is answered as the default presenter, so passing the result back restores what
    // was in force.
    return previous ? previous : fileDialogPresenter();
}

} // namespace ns
