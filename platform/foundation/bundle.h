// ns::Bundle: a folder that holds a program with its Info.plist and its
// resources. Two layouts are recognised:
//
//   Velmora.app/Contents/Info.plist           an application bundle
//   Velmora.app/Contents/MacOS/<executable>
//   Velmora.app/Contents/Resources/...        resources, and <lang>.lproj/
//
//   tool/Info.plist                           a plain folder (tools' bundles)
//   tool/Resources/...                        or resources at the top
//
// Localised resources sit in Resources/<lang>.lproj/. Strings tables are
// property-list dictionaries named <table>.strings in those folders (table
// "Localizable" by default; "InfoPlist" localises Info.plist values).
//
// The preferred languages come from the environment: the colon-separated
// list in LANGUAGE, then the first set of LC_ALL, LC_MESSAGES and LANG
// ("fr_FR.UTF-8" offers fr_FR, fr-FR and fr). English ("en", "English")
// always ends the list, and a string found nowhere is the key.
//
// A Bundle reads its Info.plist once, when it is made; strings tables are
// read on first use and kept. Every operation is safe from any thread.
#pragma once

#include "platform/foundation/value.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

inline constexpr char kCFBundleIdentifierKey[] = "CFBundleIdentifier";
inline constexpr char kCFBundleNameKey[] = "CFBundleName";
inline constexpr char kCFBundleExecutableKey[] = "CFBundleExecutable";
inline constexpr char kCFBundleVersionKey[] = "CFBundleVersion";
inline constexpr char kCFBundleShortVersionStringKey[] = "CFBundleShortVersionString";
inline constexpr char kCFBundleDevelopmentRegionKey[] = "CFBundleDevelopmentRegion";

class Bundle {
public:
    // The bundle at path, or null when path is not a folder.
    static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);
    // The bundle of the running executable (/proc/self/exe): the .app folder
    // when the executable sits in <bundle>/Contents/MacOS/, otherwise the
    // executable's folder. Made on first use and kept.
    static std::shared_ptr<Bundle> mainBundle();
    // The rule mainBundle applies, for a given executable path.
    static std::string bundlePathForExecutable(const std::string& executable);
    // The languages to look for, most wanted first, English last; read from
    // the environment at each call.
    static std::vector<std::string> preferredLanguages();

    const std::string& bundlePath() const { return path_; }
    // <bundle>/Contents for an application bundle, the bundle folder otherwise.
    const std::string& contentsPath() const { return contents_; }
    const std::string& resourcePath() const { return resources_; }
    // The file named by CFBundleExecutable in Contents/MacOS (application
    // bundle) or at the top (plain folder); nullopt without that key.
    std::optional<std::string> executablePath() const;

    // The Info.plist dictionary; empty when the file is missing or invalid.
    const Dict& infoDictionary() const { return info_; }
    // infoDictionary with the values of the best InfoPlist strings table.
    Dict localizedInfoDictionary() const;
    // From the unlocalised Info.plist only.
    const Value& objectForInfoDictionaryKey(std::string_view key) const { return info_[key]; }
    std::optional<std::string> bundleIdentifier() const { return info_.string(kCFBundleIdentifierKey); }
    std::optional<std::string> versionString() const { return info_.string(kCFBundleVersionKey); }
    std::optional<std::string> shortVersionString() const { return info_.string(kCFBundleShortVersionStringKey); }

    // The names of the <lang>.lproj folders in resourcePath, sorted.
    std::vector<std::string> localizations() const;

    // The path of name.type (type empty: name alone; a leading dot is
    // allowed) in resourcePath, then in the .lproj folders in order of
    // preference; nullopt when none has it. subdirectory, when given, is
    // looked in below each of those folders.
    std::optional<std::string> pathForResource(std::string_view name, std::string_view type,
                                               std::string_view subdirectory = {}) const;

    // The text for key in table (empty: "Localizable") of the most preferred
    // localisation that has it; otherwise value, or key when value is empty.
    std::string localizedString(std::string_view key, std::string_view value = {},
                                std::string_view table = {}) const;

    // Reads now the table (empty: "Localizable") of the .lproj folder of
    // every preferred language, present or not, so that later lookups in
    // that table read nothing more from the disk: a program that takes a
    // bundle from someone else reads it once, with that someone's rights.
    void loadStringsTable(std::string_view table = {}) const;

private:
    explicit Bundle(std::string path);

    // The folders to search, in order: each preferred .lproj that exists.
    std::vector<std::string> localizedFolders() const;
    // A strings table of one .lproj folder, read once.
    const Dict& stringsTable(const std::string& lprojFolder, std::string_view table) const;

    std::string path_;
    std::string contents_;
    std::string resources_;
    bool applicationLayout_ = false;
    Dict info_;

    mutable std::mutex mutex_;
    mutable std::map<std::string, Dict, std::less<>> tables_; // "<folder>/<table>.strings" -> table
};

// The text for key in the main bundle's "Localizable" table; key itself when
// there is no main bundle.
inline std::string localized(const char* key) {
    auto bundle = Bundle::mainBundle();
    return bundle ? bundle->localizedString(key) : std::string(key);
}

} // namespace ns
