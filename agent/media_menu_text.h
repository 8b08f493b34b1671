// The text of the status menu's drive items, one model for every place that
// shows it: the tray's exported menu (each line a plain item, the state
// shown by an icon), the rich item views of the agent's status window and of
// a menu drawn by the agent itself (agent/media_menu_item_view.h).
//
//   VLMediaTextSources sources;                  // the stored S.M.A.R.T. state, dmservice's record
//   VLStyledText media = VLMediaLineText(*disk, sources);
//   media.lines();                               // {"Data 9, Data 10", "sda (SATA)", …}
//   VLStyledText task = VLTaskLineText(*scan, controller.get());
//
// A media line: the names (its user volumes and grouped logical volumes,
// sorted as people sort numbered names, else its own name) in bold, the
// kernel name and transport, the size with the use when the use is known,
// the drive's model, "S.M.A.R.T. <word>" (the word red from status 20 up),
// and the temperature when the drive reports one. A task line: the task
// class's name (bold, in the error or warning colour), the notice of an
// issue, the status and the progress.
//
// The temperature is the drive's raw one in °C (attribute 194's raw low
// byte, smartctl's current temperature, NVMe's composite temperature),
// never the normalised attribute value; it is written in °C where the
// locale measures in metric units, else in °F. Its colour comes from the
// drive's own warning and critical temperatures where it reports them (red
// at or above the critical one, yellow at or above the warning one, green
// below), else the text keeps the label colour.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "smartservice/smart_attributes.h"

class KTMedia;
class VLTask;
class VLTaskController;

namespace vigilor {

enum class VLTextColour { label, error, warning, red, yellow, green };

struct VLTextStyle {
    bool bold = false;
    bool italic = false;
    bool small = false; // the small system font size
    VLTextColour colour = VLTextColour::label;
    friend bool operator==(const VLTextStyle&, const VLTextStyle&) = default;
};

// Text with a style per character.
class VLStyledText {
public:
    struct Run {
        int start = 0;
        int length = 0;
        VLTextStyle style;
    };

    void append(const QString& text, const VLTextStyle& style = {});
    void append(const VLStyledText& other);
    // Changes the style of [start, start + length) (clipped to the text).
    void restyle(int start, int length, const std::function<void(VLTextStyle&)>& change);
    // Removes [start, start + length) with its styles.
    void remove(int start, int length);

    const QString& string() const { return text_; }
    bool isEmpty() const { return text_.isEmpty(); }
    VLTextStyle styleAt(int index) const;
    // Runs of equal style covering the text, in order.
    std::vector<Run> runs() const;
    // The lines of the text that are not empty.
    QStringList lines() const;

private:
    QString text_;
    std::vector<VLTextStyle> styles_;
};

// The word of a S.M.A.R.T. status code after "S.M.A.R.T.".
QString VLSMARTWord(std::int32_t status);

// "Temperature: <value>" (format is the localised one; the part between
// "<" and ">" takes colour and the marks go; a format without them in that
// order keeps its marks and no colour).
VLStyledText VLTemperatureText(int celsius, VLTextColour colour, const QLocale& locale,
                               const QString& format = QString());

// The temperature of a whole disk's record; none for a media that is not a
// whole disk, a logical device, or a record without a temperature.
std::optional<VLStyledText> VLTemperatureDescription(const KTMedia& media, const KT::smart_attributes& record,
                                                     const QLocale& locale);

// Where a media line's facts come from.
struct VLMediaTextSources {
    // The S.M.A.R.T. status code of a media (default: the whole disk's as
    // the media controller's poll stored it; -1 before its first reading).
    std::function<std::int32_t(const std::shared_ptr<KTMedia>&)> smartStatus;
    // The attribute record of a whole disk (default: dmservice's answer
    // through KT::read_smart_attributes, at most a few seconds).
    std::function<KT::smart_attributes(const std::string& bsdName)> smartAttributes;
    QLocale locale;
};

// record: the whole disk's attributes when already read; null reads them
// now through sources.smartAttributes.
VLStyledText VLMediaLineText(const std::shared_ptr<KTMedia>& media, const VLMediaTextSources& sources,
                             const KT::smart_attributes* record = nullptr);
// Whether a media line shows a temperature read from the media's own record.
bool VLMediaHasTemperature(const KTMedia& media);

// A task's line; controller answers the status (null: the task's own).
VLStyledText VLTaskLineText(const VLTask& task, const VLTaskController* controller);

// The line's state for an icon: error, warning or none (label).
VLTextColour VLTaskState(const VLTask& task);

} // namespace vigilor
