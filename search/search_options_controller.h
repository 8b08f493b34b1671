// QNSearchOptionsController: the options of a file search as the options
// view shows them: the thresholds as display texts that follow the
// settings, the languages to keep (in step with "QNSkippedLocalizations"),
// the two architecture options of which one always stays on, a sentence
// per kind of search, and the defaults the application registers at start.
//
//   auto options = QNSearchOptionsController::initWithSearchControllers({results}, "TNLargeFilesOptions");
//   options->setDisplayTextObserver([&](const std::string& key) { label->setText(...); });
//   options->descriptionForTag(0);  // "Find files larger than 10 MB and not accessed in the last 30 days."
//
// The controller watches its settings object (NSUserDefaultsDidChangeNotification
// with that object) and compares the six watched keys with what it saw
// last: a threshold that changed tells the display-text observer its key;
// "QNKeep64Bit" and "QNKeep32Bit" both off turns the other one than the
// key that changed back on. The languages are the user's preferred ones
// (QLocale::uiLanguages() unless given), named in English, made once at
// creation. The sizes' unit is the decimal byte-unit name of 10^6 bytes
// ("MB"). Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"
#include "search/thinmoor_task.h" // QNDuplicateCreateAliasesKey

namespace ns {
class UserDefaults;
}
class QNSearchController;
class QNSearchOptionsController;

inline constexpr char QNLargeFileThresholdKey[] = "QNLargeFileThreshold";
inline constexpr char QNLargeFileLastAccessedThresholdKey[] = "QNLargeFileLastAccessedThreshold";
inline constexpr char QNCacheFileLastAccessedThresholdKey[] = "QNCacheFileLastAccessedThreshold";
inline constexpr char QNDuplicateFileThresholdKey[] = "QNDuplicateFileThreshold";
inline constexpr char QNKeep64BitKey[] = "QNKeep64Bit";
inline constexpr char QNKeep32BitKey[] = "QNKeep32Bit";
inline constexpr char QNSkippedLocalizationsKey[] = "QNSkippedLocalizations";
// Read by the Find Large Files page; registered by nobody.
inline constexpr char QNIncludeHiddenItemsKey[] = "ThinmoorIncludeHiddenItems";

// One preferred language of the user.
struct QNLocalization {
    std::string name;       // its English display name (the code when it has none)
    std::string code;
    bool enabled = false;   // kept
    bool uienabled = false; // its check box can be used
    bool operator==(const QNLocalization&) const = default;
};

class QNSearchOptionsControllerDelegate {
public:
    virtual ~QNSearchOptionsControllerDelegate() = default;
    // action 0: changeOptions, 1: saveOptions.
    virtual void optionsControllerDidPerformAction(QNSearchOptionsController&, int action) = 0;
};

class QNSearchOptionsController : public std::enable_shared_from_this<QNSearchOptionsController> {
public:
    // The standard settings and the user's preferred languages unless given.
    static std::shared_ptr<QNSearchOptionsController>
    initWithSearchControllers(std::vector<std::shared_ptr<QNSearchController>> controllers,
                              std::string nibName = "QNSearchOptions",
                              std::shared_ptr<ns::UserDefaults> defaults = nullptr,
                              std::optional<std::vector<std::string>> preferredLanguages = std::nullopt);
    ~QNSearchOptionsController();
    QNSearchOptionsController(const QNSearchOptionsController&) = delete;
    QNSearchOptionsController& operator=(const QNSearchOptionsController&) = delete;

    // Which layout the options view takes: "TNLargeFilesOptions" or "QNSearchOptions".
    const std::string& nibName() const { return nibName_; }
    const std::vector<std::shared_ptr<QNSearchController>>& searchControllers() const { return controllers_; }
    ns::UserDefaults& userDefaults() const { return *defaults_; }

    const std::vector<QNLocalization>& localizations() const { return localizations_; }
    // The codes kept, as last written to "QNSkippedLocalizations".
    const std::vector<std::string>& keepList() const { return keep_; }
    // The user ticked or unticked a language's box: the keep list follows,
    // the boxes are recomputed and the list is written to the settings.
    void setLocalizationEnabled(std::size_t index, bool enabled);
    void enableCheckboxes();

    std::shared_ptr<QNSearchOptionsControllerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::shared_ptr<QNSearchOptionsControllerDelegate> delegate) { delegate_ = std::move(delegate); }
    void changeOptions();
    void saveOptions();

    std::string largeFileThresholdStringValue() const;
    std::string largeFileLastAccessedThresholdStringValue() const;
    std::string cacheFileLastAccessedThresholdStringValue() const;
    std::string duplicateFileThresholdStringValue() const;
    // Told the settings key whose display text changed.
    void setDisplayTextObserver(std::function<void(const std::string& key)> observer)
    {
        textObserver_ = std::move(observer);
    }

    // The sentence of a kind of search (0 to 5); none for another number.
    std::optional<std::string> descriptionForTag(int tag) const;

    // The entries of preferred (by default QLocale::uiLanguages()), none
    // kept; none without preferred languages.
    static std::vector<QNLocalization> languages(const std::optional<std::vector<std::string>>& preferred = std::nullopt);
    static std::vector<std::string> preferredLanguages();
    // The English name of a language code; nullopt when Qt knows none.
    static std::optional<std::string> displayNameForCode(const std::string& code);
    // The defaults in registration order, and as a dictionary.
    static std::vector<std::pair<std::string, ns::Value>>
    defaultsTable(const std::optional<std::vector<std::string>>& preferred = std::nullopt);
    static ns::Dict defaults(const std::optional<std::vector<std::string>>& preferred = std::nullopt);
    // The unit of the size thresholds ("MB").
    static std::string megabyteUnitName();

private:
    QNSearchOptionsController() = default;
    void defaultsChanged();
    std::string daysText(const char* key) const;
    std::string sizeText(const char* key) const;

    std::string nibName_;
    std::vector<std::shared_ptr<QNSearchController>> controllers_;
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::vector<QNLocalization> localizations_;
    std::vector<std::string> keep_;
    std::shared_ptr<QNSearchOptionsControllerDelegate> delegate_;
    std::function<void(const std::string&)> textObserver_;
    // The watched keys as last seen.
    std::vector<std::pair<std::string, ns::Value>> seen_;
    ns::NotificationCenter::ObserverToken token_;
    bool adjusting_ = false;
};
