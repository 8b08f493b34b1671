// ns::SavePanel and ns::OpenPanel: asking the user for a file to write, or
// for files and folders to open, over QFileDialog (Qt's own dialog, so that
// the program decides which items can be chosen).
//
//   auto panel = ns::SavePanel::savePanel();
//   panel->setAllowedFileTypes({"dmg"});
//   panel->setNameFieldStringValue("Backup.dmg");
//   panel->setValidator([](const std::string& path, std::string* why) { ... });
//   if (panel->runModal() == ns::kModalResponseOK) write(panel->URL());
//
//   auto open = ns::OpenPanel::openPanel();
//   open->setCanChooseDirectories(true);
//   open->setAllowsMultipleSelection(true);
//   open->setShouldEnable([](const std::string& path) { return !isMountPoint(path); });
//   open->beginSheetModalForWindow(window, [open](long r) { if (r == ns::kModalResponseOK) use(open->URLs()); });
//
// Showing goes through the process's FileChooserPresenter: the QFileDialog
// one by default, or one a test installed with setFileChooserPresenter,
// which answers for the user and sets the chosen paths. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace ns {

inline constexpr long kModalResponseOK = 1;

class SavePanel : public std::enable_shared_from_this<SavePanel> {
public:
    using Validator = std::function<bool(const std::string& path, std::string* why)>;
    using EnableTest = std::function<bool(const std::string& path)>;

    static std::shared_ptr<SavePanel> savePanel();
    virtual ~SavePanel() = default;
    virtual bool isOpenPanel() const { return false; }

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    // A line of text shown in the panel.
    const std::string& message() const { return message_; }
    void setMessage(std::string message) { message_ = std::move(message); }
    // The accept button's title (empty: the dialog's own).
    const std::string& prompt() const { return prompt_; }
    void setPrompt(std::string prompt) { prompt_ = std::move(prompt); }
    const std::string& nameFieldStringValue() const { return name_; }
    void setNameFieldStringValue(std::string name) { name_ = std::move(name); }
    // The folder shown first (empty: the dialog's choice).
    const std::string& directoryURL() const { return directory_; }
    void setDirectoryURL(std::string folder) { directory_ = std::move(folder); }
    // File name extensions without the dot; empty: any file.
    const std::vector<std::string>& allowedFileTypes() const { return types_; }
    void setAllowedFileTypes(std::vector<std::string> types) { types_ = std::move(types); }
    bool canCreateDirectories() const { return canCreateDirectories_; }
    void setCanCreateDirectories(bool can) { canCreateDirectories_ = can; }
    bool showsHiddenFiles() const { return showsHidden_; }
    void setShowsHiddenFiles(bool shows) { showsHidden_ = shows; }

    // The delegate's question whether a chosen path may be taken; false
    // with why keeps the panel open and shows why.
    const Validator& validator() const { return validator_; }
    void setValidator(Validator validator) { validator_ = std::move(validator); }
    // The delegate's question whether an item can be chosen at all.
    const EnableTest& shouldEnable() const { return shouldEnable_; }
    void setShouldEnable(EnableTest test) { shouldEnable_ = std::move(test); }

    // Shows the panel and waits: kModalResponseOK with the choice made, or
    // kModalResponseCancel.
    long runModal();
    // Shows it on window without waiting; completion gets the answer. A
    // null window runs it modally.
    void beginSheetModalForWindow(QWidget* window, std::function<void(long response)> completion);

    // The path chosen (the first, for an open panel); empty before.
    std::string URL() const { return urls_.empty() ? std::string() : urls_.front(); }
    const std::vector<std::string>& URLs() const { return urls_; }
    // For presenters: the paths the user chose.
    void setURLs(std::vector<std::string> urls) { urls_ = std::move(urls); }

    SavePanel() = default; // use savePanel()

private:
    std::string title_;
    std::string message_;
    std::string prompt_;
    std::string name_;
    std::string directory_;
    std::vector<std::string> types_;
    bool canCreateDirectories_ = true;
    bool showsHidden_ = false;
    Validator validator_;
    EnableTest shouldEnable_;
    std::vector<std::string> urls_;
};

class OpenPanel : public SavePanel {
public:
    static std::shared_ptr<OpenPanel> openPanel();
    bool isOpenPanel() const override { return true; }

    bool canChooseFiles() const { return canChooseFiles_; }
    void setCanChooseFiles(bool can) { canChooseFiles_ = can; }
    bool canChooseDirectories() const { return canChooseDirectories_; }
    void setCanChooseDirectories(bool can) { canChooseDirectories_ = can; }
    bool allowsMultipleSelection() const { return multiple_; }
    void setAllowsMultipleSelection(bool allows) { multiple_ = allows; }
    // Whether links are followed to what they point at (the default).
    bool resolvesAliases() const { return resolvesAliases_; }
    void setResolvesAliases(bool resolves) { resolvesAliases_ = resolves; }

    OpenPanel() = default; // use openPanel()

private:
    bool canChooseFiles_ = true;
    bool canChooseDirectories_ = false;
    bool multiple_ = false;
    bool resolvesAliases_ = true;
};

// What shows file choosers. Called on the main thread; sets the panel's
// URLs when the user chose.
class FileChooserPresenter {
public:
    virtual ~FileChooserPresenter() = default;
    virtual long runModal(SavePanel& panel) = 0;
    virtual void beginSheet(SavePanel& panel, QWidget* window, std::function<void(long response)> completion) = 0;
};

std::shared_ptr<FileChooserPresenter> fileChooserPresenter();
// Installs presenter (null: the QFileDialog one) and returns the one it
// replaces.
std::shared_ptr<FileChooserPresenter> setFileChooserPresenter(std::shared_ptr<FileChooserPresenter> presenter);
std::shared_ptr<FileChooserPresenter> fileDialogPresenter();

} // namespace ns
