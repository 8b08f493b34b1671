/*
 * Turns a settings object into the texts and check boxes of an options view, and writes the user's
 * language choices back to it. Creation reads the stored keep list once, adds the first preferred
 * language, and records the watched settings before subscribing to change notices. Each later
 * notice is compared with that record, so the display-text observer hears only keys whose value
 * differs. The texts hold no state: they are built from the settings at each call. The language
 * entries, the keep list and the check box flags are held here and must change together, as
 * setLocalizationEnabled does.
 */
#include "search/search_options_controller.h"

#include <QLocale>
#include <QString>
#include <QStringList>

#include <algorithm>

#include "base/byte_values.h"
#include "base/foundation_extensions.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "search/search_controller.h"

namespace {

// The keys whose changes the controller acts on.
const char* const kWatchedKeys[] = {QNLargeFileThresholdKey, QNCacheFileLastAccessedThresholdKey,
                                    QNLargeFileLastAccessedThresholdKey, QNDuplicateFileThresholdKey,
                                    QNKeep64BitKey, QNKeep32BitKey};

// Compares whole codes, so "en" does not match "en-GB"; a regional variant is kept or dropped as a
// language of its own.
bool contains(const std::vector<std::string>& list, const std::string& code)
{
    return std::find(list.begin(), list.end(), code) != list.end();
}

// Keeps the order and drops values that are not strings; an absent array gives an empty list.
std::vector<std::string> stringsOf(const std::optional<ns::Array>& array)
{
    std::vector<std::string> out;
    if (!array) return out;
    for (const auto& value : *array)
        if (const std::string* s = value.stringPtr()) out.push_back(*s);
    return out;
}

// The "system" answer of the application delegate: this system runs 64-bit code.
constexpr bool kSixtyFourBitSystem = true;

} // namespace

std::shared_ptr<QNSearchOptionsController>
QNSearchOptionsController::initWithSearchControllers(std::vector<std::shared_ptr<QNSearchController>> controllers,
                                                     std::string nibName, std::shared_ptr<ns::UserDefaults> defaults,
                                                     std::optional<std::vector<std::string>> preferredLanguages)
{
    auto self = std::shared_ptr<QNSearchOptionsController>(new QNSearchOptionsController());
    self->nibName_ = std::move(nibName);
    self->controllers_ = std::move(controllers);
    self->defaults_ = defaults ? std::move(defaults) : ns::UserDefaults::standardUserDefaults();
    // This also decides which keys defaultsChanged looks at: it walks seen_, so a key that is not
    // recorded here is never reported.
    for (const char* key : kWatchedKeys) self->seen_.emplace_back(key, self->defaults_->objectForKey(key));

    self->localizations_ = languages(preferredLanguages);
    self->keep_ = stringsOf(self->defaults_->arrayForKey(QNSkippedLocalizationsKey));
    // The first preferred language is kept whatever the settings say. With preferred languages
    // "de", "en" and a stored list of "en", keep_ becomes "en", "de". The addition lives in memory
    // until setLocalizationEnabled next writes the list.
    if (!self->localizations_.empty() && !contains(self->keep_, self->localizations_.front().code))
        self->keep_.push_back(self->localizations_.front().code);
    // Has to come before enableCheckboxes, which derives uienabled from these flags.
    for (auto& entry : self->localizations_) entry.enabled = contains(self->keep_, entry.code);
    self->enableCheckboxes();

    // The callback holds a weak pointer: a shared one would let the subscription keep the
    // controller alive, and the destructor that ends the subscription would not run.
    std::weak_ptr<QNSearchOptionsController> weak = self;
    self->token_ = ns::NotificationCenter::defaultCenter().addObserver(
        ns::NSUserDefaultsDidChangeNotification, self->defaults_.get(), nullptr, [weak](const ns::Notification&) {
            if (auto me = weak.lock()) me->defaultsChanged();
        });
    return self;
}

QNSearchOptionsController::~QNSearchOptionsController()
{
    // The token is still empty if creation ended early, for example by an exception before the
    // subscription.
    if (token_) ns::NotificationCenter::defaultCenter().removeObserver(token_);
}

// --- languages -----------------------------------------------------------------

std::vector<std::string> QNSearchOptionsController::preferredLanguages()
{
    std::vector<std::string> out;
    // The order of preference is kept, because the first entry gets special treatment at creation
    // and in enableCheckboxes.
    for (const QString& language : QLocale::system().uiLanguages()) {
        const std::string code = language.toStdString();
        if (!code.empty() && !contains(out, code)) out.push_back(code);
    }
    return out;
}

std::optional<std::string> QNSearchOptionsController::displayNameForCode(const std::string& code)
{
    const QLocale locale(QString::fromStdString(code));
    // QLocale falls back to the C locale for a code it does not know, so that result means "no
    // name"; languages() then shows the code itself.
    if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage) return std::nullopt;
    QString name = QLocale::languageToString(locale.language());
    // A code that names a region too ("en-GB", "pt_BR") says which.
    const QString text = QString::fromStdString(code);
    // The text of the code is tested first because QLocale supplies a likely territory even for a
    // bare language: "en" must stay "English", while "en-GB" becomes "English (United Kingdom)".
    if (text.contains(QLatin1Char('-')) || text.contains(QLatin1Char('_'))) {
        if (locale.territory() != QLocale::AnyTerritory)
            name += QStringLiteral(" (") + QLocale::territoryToString(locale.territory()) + QStringLiteral(")");
    }
    return name.toStdString();
}

std::vector<QNLocalization> QNSearchOptionsController::languages(const std::optional<std::vector<std::string>>& preferred)
{
    std::vector<QNLocalization> out;
    // Only an absent list falls back to the system's languages; a list that is given but empty
    // yields no entries.
    for (const auto& code : preferred ? *preferred : preferredLanguages()) {
        QNLocalization entry;
        entry.code = code;
        entry.name = displayNameForCode(code).value_or(code);
        out.push_back(std::move(entry));
    }
    return out;
}

// Keeps the user from unticking the first language or the last one kept. With entries en, de, fr
// and en, de kept, en is locked while de and fr can be used. If de were the only one kept, de
// would be locked and en and fr usable. Must run after every change of keep_ or of an enabled
// flag.
void QNSearchOptionsController::enableCheckboxes()
{
    const bool several = keep_.size() >= 2;
    for (std::size_t i = 0; i < localizations_.size(); ++i) {
        auto& entry = localizations_[i];
        entry.uienabled = several && i > 0 ? true : !entry.enabled;
    }
}

// An index past the end is ignored. The entry's uienabled is not consulted, so the caller must
// offer only boxes that can be used.
void QNSearchOptionsController::setLocalizationEnabled(std::size_t index, bool enabled)
{
    if (index >= localizations_.size()) return;
    auto& entry = localizations_[index];
    entry.enabled = enabled;
    if (enabled) {
        // A language ticked again goes to the end: en, de, fr becomes en, fr, de after de is
        // unticked and ticked. The sentence for tag 4 lists the languages in that order.
        if (!contains(keep_, entry.code)) keep_.push_back(entry.code);
    } else {
        keep_.erase(std::remove(keep_.begin(), keep_.end(), entry.code), keep_.end());
    }
    enableCheckboxes();
    ns::Array list;
    for (const auto& code : keep_) list.push_back(ns::Value(code));
    // Written last, so that whoever reacts to the settings change already finds the entries and
    // the keep list up to date.
    defaults_->setObject(QNSkippedLocalizationsKey, ns::Value(list));
}

// --- actions and changes -------------------------------------------------------------

void QNSearchOptionsController::changeOptions()
{
    if (delegate_) delegate_->optionsControllerDidPerformAction(*this, 0);
}

void QNSearchOptionsController::saveOptions()
{
    if (delegate_) delegate_->optionsControllerDidPerformAction(*this, 1);
}

// Works in two passes: the first records all new values, the second acts on them. An observer that
// writes a setting, and so causes a nested call, therefore does not get the same change reported
// twice.
void QNSearchOptionsController::defaultsChanged()
{
    // Set while the correction below writes its key. A notice arriving during that write would
    // otherwise report the key here and again after the write.
    if (adjusting_) return;
    std::vector<std::string> changed;
    for (auto& [key, last] : seen_) {
        ns::Value now = defaults_->objectForKey(key);
        if (now == last) continue;
        last = std::move(now);
        changed.push_back(key);
    }
    for (const auto& key : changed) {
        if (key == QNKeep64BitKey || key == QNKeep32BitKey) {
            // If 32-bit is off and the user turns 64-bit off, 32-bit is written as true and the
            // observer hears "QNKeep32Bit", then "QNKeep64Bit". If both went off before one
            // notice, 64-bit comes first in the watched order, so 32-bit is turned back on and
            // 64-bit stays off.
            if (!defaults_->boolForKey(QNKeep64BitKey) && !defaults_->boolForKey(QNKeep32BitKey)) {
                const char* other = key == QNKeep64BitKey ? QNKeep32BitKey : QNKeep64BitKey;
                adjusting_ = true;
                defaults_->setObject(other, ns::Value(true));
                adjusting_ = false;
                // The notice of this write was ignored, so the new value is recorded by hand;
                // otherwise the next notice would report it as a fresh change.
                for (auto& [seenKey, last] : seen_)
                    if (seenKey == other) last = defaults_->objectForKey(other);
                if (textObserver_) textObserver_(other);
            }
            if (textObserver_) textObserver_(key);
            continue;
        }
        if (textObserver_) textObserver_(key);
    }
}

// --- texts -------------------------------------------------------------------------

std::string QNSearchOptionsController::megabyteUnitName()
{
    // The units rise in steps of 1000 from single bytes, so index 2 is 10^6.
    return KTDecimalByteUnits()[2];
}

std::string QNSearchOptionsController::sizeText(const char* key) const
{
    return std::to_string(defaults_->integerForKey(key)) + " " + megabyteUnitName();
}

std::string QNSearchOptionsController::daysText(const char* key) const
{
    const std::int64_t days = defaults_->integerForKey(key);
    // Only exactly 1 takes the singular; 0 reads "0 days".
    if (days == 1) return "1 day";
    return std::to_string(days) + " days";
}

std::string QNSearchOptionsController::largeFileThresholdStringValue() const
{
    return sizeText(QNLargeFileThresholdKey);
}

std::string QNSearchOptionsController::duplicateFileThresholdStringValue() const
{
    return sizeText(QNDuplicateFileThresholdKey);
}

std::string QNSearchOptionsController::largeFileLastAccessedThresholdStringValue() const
{
    return daysText(QNLargeFileLastAccessedThresholdKey);
}

std::string QNSearchOptionsController::cacheFileLastAccessedThresholdStringValue() const
{
    return daysText(QNCacheFileLastAccessedThresholdKey);
}

std::optional<std::string> QNSearchOptionsController::descriptionForTag(int tag) const
{
    switch (tag) {
    case 0:
        return "Find files larger than " + largeFileThresholdStringValue() + " and not accessed in the last " +
               largeFileLastAccessedThresholdStringValue() + ".";
    case 1:
        if (defaults_->boolForKey(QNDuplicateCreateAliasesKey))
            return "Find duplicate files larger than " + duplicateFileThresholdStringValue() +
                   " and replace them with aliases.";
        return "Find duplicate files larger than " + duplicateFileThresholdStringValue() + ".";
    case 2:
        return std::string("Find files not associated with any application. This may include files not registered "
                           "with the system but still critical to application use.");
    case 3:
        return "Find cache and temporary items not accessed in the last " +
               cacheFileLastAccessedThresholdStringValue() + ".";
    case 4: {
        std::string text = "Find localized resources for any language except ";
        // Reads the stored list, not keep_, so the sentence can name languages that have no entry
        // in localizations_.
        const auto kept = stringsOf(defaults_->arrayForKey(QNSkippedLocalizationsKey));
        const std::size_t n = kept.size();
        // One language gives "English.", two "English and German.", three "English, German, and
        // French.".
        for (std::size_t i = 0; i < n; ++i) {
            text += displayNameForCode(kept[i]).value_or(kept[i]);
            if (i + 1 == n) text += ".";
            else if (n == 2) text += " and ";
            else if (i + 2 == n) text += ", and ";
            else text += ", ";
        }
        return text;
    }
    case 5: {
        const bool keep64 = defaults_->boolForKey(QNKeep64BitKey);
        const bool keep32 = defaults_->boolForKey(QNKeep32BitKey);
        // The sentence names what is not kept. This test comes first, so the 32-bit option has no
        // influence once 64-bit is off.
        if (!keep64) return std::string("Find applications that contain support for non-Intel or 64-bit Intel processors.");
        if (!kSixtyFourBitSystem || keep32)
            return std::string("Find applications that contain support for non-Intel processors.");
        return std::string("Find applications that contain support for non-Intel or 32-bit Intel processors.");
    }
    default:
        return std::nullopt;
    }
}

// --- defaults ---------------------------------------------------------------------

std::vector<std::pair<std::string, ns::Value>>
QNSearchOptionsController::defaultsTable(const std::optional<std::vector<std::string>>& preferred)
{
    ns::Array keep;
    std::vector<std::string> codes;
    // Keeps the first two languages, and "en" as well if it comes later: de, fr, it, en gives de,
    // fr, en. Empty codes use up no place.
    for (const auto& entry : languages(preferred)) {
        if (entry.code.empty()) continue;
        if (codes.size() < 2) codes.push_back(entry.code);
        else if (entry.code == "en" && !contains(codes, "en")) codes.push_back(entry.code);
    }
    for (const auto& code : codes) keep.push_back(ns::Value(code));
    // Sizes are in megabytes and ages in days, as sizeText and daysText print them. The 32-bit
    // option defaults to on, so one architecture is kept even where the 64-bit default is false.
    return {
        {QNLargeFileThresholdKey, ns::Value(10)},
        {QNLargeFileLastAccessedThresholdKey, ns::Value(30)},
        {QNCacheFileLastAccessedThresholdKey, ns::Value(14)},
        {QNDuplicateFileThresholdKey, ns::Value(1)},
        {QNDuplicateCreateAliasesKey, ns::Value(true)},
        {QNKeep64BitKey, ns::Value(NSProcessInfo::isProcessor64bitCapable())},
        {QNKeep32BitKey, ns::Value(true)},
        {QNSkippedLocalizationsKey, ns::Value(keep)},
    };
}

ns::Dict QNSearchOptionsController::defaults(const std::optional<std::vector<std::string>>& preferred)
{
    ns::Dict out;
    for (auto& [key, value] : defaultsTable(preferred)) out.set(key, std::move(value));
    return out;
}
