/*
 * Fills a text view with the reports of the shown media and saves that text to a file. update()
 * asks for the S.M.A.R.T. status on a work queue, then returns to the main queue, where showText
 * rebuilds the whole document. The async token taken before the question decides whether the
 * answer still belongs to the page. Saving takes the plain text from the view, so the file holds
 * what is on screen without its styling.
 */
#include "app/tools/info_view_controller.h"

#include <QApplication>
#include <QPalette>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <future>
#include <optional>

#include "appframework/gui/gui_application.h"
#include "base/async_queue.h"
#include "base/file_extensions.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/plist.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/file_chooser.h"
#include "tasks/media_information_report.h"
#include "tasks/system_health_analyzer.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"
#include "uikit/extensions.h"

namespace {

// Appends text in format, with the report's bold ranges in bold.
void appendReport(QTextCursor& cursor, const VLStyledText& report, const QTextCharFormat& plain)
{
    // Walks the text once, with at as the end of what has been inserted. For 10 characters and
    // ranges (0,4), (2,3) and (6,10), the first gives bold 0 to 4, the second starts before 4 and
    // is skipped, and the third is cut to length 4: plain 4 to 6, then bold 6 to 10.
    QTextCharFormat bold = plain;
    bold.setFontWeight(QFont::Bold);
    std::size_t at = 0;
    // A sorted copy, because the loop relies on ascending locations and the report is const.
    std::vector<VLStyledText::Range> ranges = report.bold;
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.location < b.location; });
    for (const auto& r : ranges) {
        // Skips overlapping ranges and those that start past the end, for which substr would
        // throw.
        if (r.location < at || r.location > report.text.size()) continue;
        const std::size_t length = std::min(r.length, report.text.size() - r.location);
        cursor.insertText(QString::fromStdString(report.text.substr(at, r.location - at)), plain);
        cursor.insertText(QString::fromStdString(report.text.substr(r.location, length)), bold);
        at = r.location + length;
    }
    cursor.insertText(QString::fromStdString(report.text.substr(at)), plain);
}

} // namespace

void VLInfoViewController::loadToolView()
{
    setDisplayProgressView(false);
    QTextEdit* text = KTScrollableTextView(QRect(0, 0, 100, 100));
    text->setObjectName(QStringLiteral("informationText"));
    text->setAccessibleName(QString::fromStdString(VLLocalized("Information")));
    // The system's text background behind the report.
    text->viewport()->setAutoFillBackground(true);
    text->viewport()->setBackgroundRole(QPalette::Base);
    setToolView(text);
}

// Null before loadToolView; update, showText and saveDocument all stop in that case.
QTextEdit* VLInfoViewController::textView() const { return qobject_cast<QTextEdit*>(toolView()); }

// A controller set through setMediaController wins over the shared one.
std::shared_ptr<KTMediaController> VLInfoViewController::mediaController() const
{
    if (controller_) return controller_;
    std::error_code ec;
    return KTMediaController::mediaController(&ec);
}

void VLInfoViewController::update()
{
    const auto media = mediaObject();
    if (!media || !textView()) return;
    const std::uint64_t token = asyncToken();
    std::weak_ptr<VLToolViewController> weak = shared_from_this();
    // The function and the controller are fetched here, on the main thread, so the work queue uses
    // its own copies and touches no member of the page.
    SMARTRefresh refresh = refresh_;
    if (!refresh) {
        auto controller = mediaController();
        refresh = [controller](const std::shared_ptr<KTMedia>& m) {
            if (controller) controller->SMARTStatus(m);
        };
    }
    // The closure owns the media but holds the page weakly: the question can outlast the page
    // without keeping it alive.
    std::packaged_task<void()> ask([weak, media, token, refresh] {
        refresh(media);
        // Text views may be used only on the main thread, so the answer goes back there before the
        // page is looked at.
        ns::mainQueue().async([weak, media, token] {
            auto page = std::static_pointer_cast<VLInfoViewController>(weak.lock());
            // A result for an item the page no longer shows is dropped.
            if (!page || !page->isAsyncTokenValid(token)) return;
            page->showText(media);
        });
    });
    KT::async::default_queue().async(std::move(ask));
}

void VLInfoViewController::showText(const std::shared_ptr<KTMedia>& media)
{
    QTextEdit* view = textView();
    if (!view) return;
    const auto controller = mediaController();
    QTextDocument* document = view->document();
    // Emptied first, so a repeated update replaces the text and does not append to it.
    document->clear();
    QTextCursor cursor(document);
    // The reports and rules take the view's text colour, which follows the
    // palette (light or dark) as it changes.
    const QTextCharFormat plain;

    std::optional<ns::Error> health;
    // The warning needs both a grade above VLHealthPoor and an error object, since its text comes
    // from that error.
    if (VLSystemHealthAnalyzer::healthOfMedia(media, &health) > VLHealthPoor && health) {
        QTextCharFormat warning;
        warning.setFont(QApplication::font());
        warning.setForeground(KTGUIApplication::errorTextColor());
        cursor.insertText(QString::fromStdString(health->localizedDescription() + "\n\n"), warning);
    }
    auto volumes = media->userAccessibleVolumes();
    // A single volume gets no report of its own here; the item's report below stands alone.
    if (volumes.size() > 1) {
        std::sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) { return a->compare(*b) < 0; });
        for (const auto& volume : volumes) {
            appendReport(cursor, VLMediaInformationReport(volume, controller), plain);
            // Added after the last volume too, which sets the volumes apart from the item's own
            // report that follows.
            cursor.insertText(QString::fromUtf8(kVLInfoReportSeparator), plain);
        }
    }
    appendReport(cursor, VLMediaInformationReport(media, controller), plain);
    // Puts the view back at the top, so the reader starts with the warning or the first report.
    view->moveCursor(QTextCursor::Start);
}

// For "Data" the untranslated proposal is built from "Data Velmora Details" and the extension txt.
std::string VLInfoViewController::proposedFileName(const std::string& displayName)
{
    return NSFileManager::safeFileName(displayName + " " + VLLocalized("Velmora Details"), "txt");
}

// The reason is written only on failure and only if the caller passed why; on success why is left
// untouched.
bool VLInfoViewController::writeReport(const std::string& path, const std::string& text, std::string* why)
{
    ns::Error error;
    if (ns::writeFileAtomically(path, text, &error, 0644)) return true;
    if (why) *why = error.localizedDescription();
    return false;
}

// True means that the save panel was opened, not that a file was written: the choice and the
// writing come later, in the panel's handler.
bool VLInfoViewController::saveDocument()
{
    const auto media = mediaObject();
    QTextEdit* view = textView();
    if (!media || !view) return false;
    logUserAction("save");
    auto panel = ns::SavePanel::savePanel();
    panel->setAllowedFileTypes({"txt"});
    panel->setNameFieldStringValue(proposedFileName(media->displayName()));
    // Taken before the panel opens, so an update that arrives while the user is choosing a file
    // does not change what is saved.
    const std::string text = view->toPlainText().toStdString();
    QWidget* window = view->window();
    panel->beginSheetModalForWindow(window, [panel, text](long response) {
        // A cancelled panel or an empty path ends here without a file or a message.
        if (response != ns::kModalResponseOK || panel->URL().empty()) return;
        std::string why;
        if (!writeReport(panel->URL(), text, &why)) {
            VLLog(1, "Information not saved to %s: %s", panel->URL().c_str(), why.c_str());
            ns::beep();
        }
    });
    return true;
}
