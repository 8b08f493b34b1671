/*
 * Moves a finished archive to the place picked in a save panel, by a rename where possible and by
 * copy and removal across file systems. The move and the done callback both run in the panel's
 * completion handler, and the callback runs after a cancel too, with false.
 */
#include "uikit/support/support_archive_saving.h"

#include "base/utilities.h"
#include "platform/qt/file_chooser.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

bool KTMoveSupportArchive(const std::string& from, const std::string& to, std::string* why)
{
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    // A rename cannot cross file systems and reports EXDEV; only that error leads to a copy. The
    // source is removed only once the copy has succeeded.
    if (ec && ec.value() == EXDEV) {
        ec.clear();
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
        if (!ec)
            std::filesystem::remove(from, ec);
    }
    if (ec && why)
        *why = ec.message();
    return !ec;
}

void KTSaveSupportArchive(QWidget* window, const std::string& archivePath, const std::string& message,
                          std::function<void(bool saved)> done)
{
    const std::string name = std::filesystem::path(archivePath).filename().string();
    auto panel = ns::SavePanel::savePanel();
    const std::string extension = std::filesystem::path(archivePath).extension().string();
    // extension() keeps the dot: ".xar" allows "xar", while an empty extension or a lone "." sets
    // no filter.
    if (extension.size() > 1)
        panel->setAllowedFileTypes({extension.substr(1)});
    panel->setNameFieldStringValue(name);
    if (!message.empty())
        panel->setMessage(message);
    panel->beginSheetModalForWindow(window, [panel, archivePath, done](long response) {
        bool saved = false;
        if (response == ns::kModalResponseOK && !panel->URL().empty()) {
            std::error_code ec;
            std::filesystem::remove(panel->URL(), ec);
            std::string why;
            saved = KTMoveSupportArchive(archivePath, panel->URL(), &why);
            if (!saved)
                KTLogError("support save failed: %s", why.c_str());
        }
        if (done)
            done(saved);
    });
}
