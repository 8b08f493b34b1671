/*
 * Composes the text of the media line and the task line as VLStyledText, a string with a parallel
 * vector that holds one style for each UTF-16 unit. VLMediaLineText() joins volume names, device,
 * size, model, S.M.A.R.T. state and temperature; VLTaskLineText() joins title, notice, status and
 * progress. Parts are separated by newlines, which lines() later splits for menus that show plain
 * items. Where the caller passes no attribute record for a drive that can have a temperature, the
 * media line reads one itself, in the calling thread.
 */
#include "agent/media_menu_text.h"

#include <algorithm>
#include <cmath>

#include "base/byte_values.h"
#include "base/string_extensions.h"
#include "media/media.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"
#include "tasks/task_text.h"

namespace vigilor {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString localized(const char* english) { return qs(VLLocalized(english)); }

} // namespace

// --- styled text ---------------------------------------------------------------------

void VLStyledText::append(const QString& text, const VLTextStyle& style)
{
    text_ += text;
    // restyle() and remove() use positions in text_ to index styles_, so the two must keep the
    // same length.
    styles_.insert(styles_.end(), static_cast<std::size_t>(text.size()), style);
}

void VLStyledText::append(const VLStyledText& other)
{
    text_ += other.text_;
    styles_.insert(styles_.end(), other.styles_.begin(), other.styles_.end());
}

void VLStyledText::restyle(int start, int length, const std::function<void(VLTextStyle&)>& change)
{
    // The range is clipped to the text: start -2 with length 5 covers 0 to 2, and a negative
    // length covers nothing.
    const int from = std::max(0, start);
    const int to = std::min(static_cast<int>(text_.size()), start + std::max(0, length));
    for (int i = from; i < to; ++i) change(styles_[static_cast<std::size_t>(i)]);
}

void VLStyledText::remove(int start, int length)
{
    const int from = std::max(0, start);
    const int to = std::min(static_cast<int>(text_.size()), start + std::max(0, length));
    if (to <= from) return;
    text_.remove(from, to - from);
    styles_.erase(styles_.begin() + from, styles_.begin() + to);
}

VLTextStyle VLStyledText::styleAt(int index) const
{
    if (index < 0 || index >= static_cast<int>(styles_.size())) return {};
    return styles_[static_cast<std::size_t>(index)];
}

// Merges neighbours of equal style: two bold characters and a plain one give {0, 2, bold} and {2,
// 1, plain}. Runs follow each other without gaps, and an empty text has none.
std::vector<VLStyledText::Run> VLStyledText::runs() const
{
    std::vector<Run> out;
    for (int i = 0; i < static_cast<int>(styles_.size()); ++i) {
        const VLTextStyle& style = styles_[static_cast<std::size_t>(i)];
        if (!out.empty() && out.back().style == style)
            ++out.back().length;
        else
            out.push_back({i, 1, style});
    }
    return out;
}

// Empty parts are dropped, so a doubled newline or a missing model name gives no blank menu item.
QStringList VLStyledText::lines() const { return text_.split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

// --- S.M.A.R.T. and temperature ---------------------------------------------------------

QString VLSMARTWord(std::int32_t status)
{
    // Values from 20 up count as failure. What no test names, such as -1, 1 or 19, falls to the
    // last word, so an unknown state is never shown as verified.
    if (status == 0) return localized("verified");
    if (status == 2) return localized("test aborted by disk");
    if (status == -2) return localized("not supported");
    if (status >= 20) return localized("FAILED!");
    return localized("data could not be obtained");
}

VLStyledText VLTemperatureText(int celsius, VLTextColour colour, const QLocale& locale, const QString& format)
{
    QString value;
    // 40 gives "40°C", or 40 × 1.8 + 32 = "104.0°F" where the system is not metric.
    if (locale.measurementSystem() == QLocale::MetricSystem)
        value = QString::number(celsius) + QStringLiteral("°C");
    else
        value = QString::asprintf("%.1f", celsius * 1.8 + 32) + QStringLiteral("°F");
    const QString pattern = format.isEmpty() ? localized("Temperature: <%@>") : format;
    QString filled = pattern;
    if (const int at = filled.indexOf(QStringLiteral("%@")); at >= 0) filled.replace(at, 2, value);
    VLStyledText text;
    text.append(filled);
    const int open = filled.indexOf(QLatin1Char('<'));
    const int close = open < 0 ? -1 : filled.indexOf(QLatin1Char('>'), open);
    // With the English pattern and 40 degrees the text is "Temperature: <40°C>", with the brackets
    // at 13 and 18. Those six characters are coloured, then the bracket at 18 is removed before
    // the one at 13, since the other order would shift it to 17. A pattern without brackets stays
    // uncoloured.
    if (open >= 0 && close > open) {
        text.restyle(open, close - open + 1, [colour](VLTextStyle& s) { s.colour = colour; });
        text.remove(close, 1);
        text.remove(open, 1);
    }
    return text;
}

std::optional<VLStyledText> VLTemperatureDescription(const KTMedia& media, const KT::smart_attributes& record,
                                                     const QLocale& locale)
{
    if (!media.isWholeDisk() || media.logicalDevice()) return std::nullopt;
    const std::optional<int> celsius = record.temperature();
    if (!celsius) return std::nullopt;
    // The drive's own limits decide the colour; without them there is none.
    VLTextColour colour = VLTextColour::label;
    // The critical limit is tested first, since a value past it may pass the warning test too.
    // With limits of 50 and 60, 65 is red, 55 yellow and 40 green; reaching a limit counts as
    // passing it.
    if (record.critical_temperature && *celsius >= *record.critical_temperature)
        colour = VLTextColour::red;
    else if (record.warning_temperature && *celsius >= *record.warning_temperature)
        colour = VLTextColour::yellow;
    else if (record.critical_temperature || record.warning_temperature)
        colour = VLTextColour::green;
    return VLTemperatureText(*celsius, colour, locale);
}

// --- media line ---------------------------------------------------------------------

namespace {

std::int32_t storedSMARTStatus(const std::shared_ptr<KTMedia>& media)
{
    // The walk does not stop at the first whole disk, so the outermost one wins; without one the
    // media's own fields are used.
    std::shared_ptr<KTMedia> disk = media;
    for (auto m = media->parent(); m; m = m->parent())
        if (m->isWholeDisk()) disk = m;
    // What the media controller read last (its poll keeps it fresh); a
    // drive never read is not known yet.
    const KTMediaFields fields = disk->snapshot();
    // A status of -2 counts even when nothing was read yet; otherwise an update time of 0 gives
    // -1, which VLSMARTWord() turns into "data could not be obtained".
    if (fields.e_lastSMARTUpdate != 0 || fields.e_smartStatus == -2) return fields.e_smartStatus;
    return -1;
}

KT::smart_attributes dmserviceRecord(const std::string& bsdName)
{
    KT::smart_attributes record;
    KT::read_smart_attributes(bsdName, record, std::chrono::seconds(5));
    return record;
}

} // namespace

// VLTemperatureDescription() makes the same test, so the view starts no read whose result could
// not be shown.
bool VLMediaHasTemperature(const KTMedia& media) { return media.isWholeDisk() && !media.logicalDevice(); }

VLStyledText VLMediaLineText(const std::shared_ptr<KTMedia>& media, const VLMediaTextSources& sources,
                             const KT::smart_attributes* record)
{
    VLStyledText text;
    if (!media) return text;
    std::vector<std::shared_ptr<KTMedia>> volumes = media->userAccessibleVolumes();
    for (const auto& logical : media->groupedLogicalVolumes())
        if (std::find(volumes.begin(), volumes.end(), logical) == volumes.end()) volumes.push_back(logical);
    QString names;
    if (!volumes.empty()) {
        std::vector<std::string> list;
        for (const auto& volume : volumes) list.push_back(volume->displayName());
        std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
            return NSString::caseInsensitiveNumericCompare(a, b) < 0;
        });
        const QString separator = localized(", ");
        for (std::size_t i = 0; i < list.size(); ++i) names += (i ? separator : QString()) + qs(list[i]);
    } else {
        names = qs(media->displayName());
    }
    const std::int32_t status = sources.smartStatus ? sources.smartStatus(media) : storedSMARTStatus(media);
    const QString word = VLSMARTWord(status);
    const auto progenitor = media->progenitor();
    const QString model = qs(progenitor ? progenitor->ioRegistryName() : media->ioRegistryName());

    VLStyledText line;
    VLTextStyle bold;
    bold.bold = true;
    line.append(names, bold);
    line.append(QStringLiteral("\n") + qs(media->bsdName()) + QStringLiteral(" (") + qs(media->transportName()) +
                QStringLiteral(")\n"));
    const std::uint64_t used = media->usedSize();
    // A used size of 0 leaves only the total. Otherwise 250 of 1000 gives the fraction 0.25; a
    // total of 0 gives 0.0 and not a division by zero.
    if (used != 0) {
        const std::uint64_t size = media->size();
        const double fraction = size ? static_cast<double>(used) / static_cast<double>(size) : 0.0;
        line.append(qs(media->prettySize()) + QStringLiteral(", ") +
                    qs(KTNumberByteValue::humanReadableStringFromByteCount(used).str()) + QStringLiteral(" (") +
                    qs(VLPercentText(fraction)) + QStringLiteral(") ") + localized("used"));
    } else {
        line.append(qs(media->prettySize()));
    }
    line.append(QStringLiteral("\n") + model + QStringLiteral("\nS.M.A.R.T. "));
    VLTextStyle wordStyle;
    if (status >= 20) wordStyle.colour = VLTextColour::red;
    line.append(word, wordStyle);
    text.append(line);

    if (VLMediaHasTemperature(*media)) {
        // Declared outside the branch because record may point to it until the description is
        // built. The read runs in the calling thread, so a caller on the main thread does better
        // to pass a record, as the item view does.
        KT::smart_attributes read;
        if (!record) {
            read = sources.smartAttributes ? sources.smartAttributes(media->bsdName()) : dmserviceRecord(media->bsdName());
            record = &read;
        }
        if (auto temperature = VLTemperatureDescription(*media, *record, sources.locale)) {
            text.append(QStringLiteral("\n"));
            text.append(*temperature);
        }
    }
    return text;
}

// --- task line ---------------------------------------------------------------------

VLTextColour VLTaskState(const VLTask& task)
{
    // Error comes first, so a task with both is shown as an error.
    if (task.hasError()) return VLTextColour::error;
    if (task.hasWarning()) return VLTextColour::warning;
    return VLTextColour::label;
}

VLStyledText VLTaskLineText(const VLTask& task, const VLTaskController* controller)
{
    VLStyledText text;
    VLTextStyle title;
    title.bold = true;
    title.colour = VLTaskState(task);
    text.append(qs(task.classTitle()), title);
    if ((task.hasError() || task.hasWarning()) && task.media()) {
        VLTextStyle notice;
        notice.italic = true;
        notice.small = true;
        text.append(QStringLiteral("\n"));
        text.append(task.media()->hasFileSystem()
                        ? localized("An issue was detected with this volume, please check the Event Viewer for more "
                                    "information.")
                        : localized("An issue was detected with this disk, please check the Event Viewer for more "
                                    "information."),
                    notice);
        // Together with the newline before the status this leaves an empty line under the notice,
        // which the view shows and lines() drops.
        text.append(QStringLiteral("\n"));
    }
    const std::string status = controller ? controller->statusDescriptionForTask(task) : task.statusDescription();
    text.append(QStringLiteral("\n") + localized("Status") + QStringLiteral(": ") + qs(status));
    if (const std::string progress = task.progressDescription(); !progress.empty())
        text.append(QStringLiteral("\n") + qs(progress));
    return text;
}

} // namespace vigilor
