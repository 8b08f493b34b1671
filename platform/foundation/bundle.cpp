/*
 * Finds a bundle's folders, Info.plist, resources and translated strings on disk. The constructor
 * settles the folder layout once, and the lookups build on it. The language order comes from the
 * environment and is worked out again on each lookup, while parsed strings tables are cached per
 * path under a mutex. Missing files and folders give empty or absent results, not errors.
 */
#include "platform/foundation/bundle.h"

#include "platform/foundation/plist.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ns {

namespace {

constexpr char kDefaultTable[] = "Localizable";
constexpr char kInfoPlistTable[] = "InfoPlist";
constexpr char kLprojSuffix[] = ".lproj";

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whatever exists and is not a directory counts, including what a symbolic link leads to.
bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string join(std::string_view a, std::string_view b) {
    if (b.empty()) {
        return std::string(a);
    }
    std::string out(a);
    if (out.empty() || out.back() != '/') {
        out += '/';
    }
    out += b;
    return out;
}

// "/usr/bin/x" gives "/usr/bin", "/x" gives "/" and "x" gives ".". A trailing slash is not
// stripped, so "/a/" gives "/a".
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first occurrence keeps its place, which matters because the lists built here are in order of
// preference.
void addUnique(std::vector<std::string>& list, std::string item) {
    if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) {
        list.push_back(std::move(item));
    }
}

// "fr_FR.UTF-8@euro" offers fr_FR, fr-FR and fr; "C" and "POSIX" offer nothing.
void addLocale(std::vector<std::string>& list, std::string_view locale) {
    // The encoding is cut off before the comparison, so "C.UTF-8" is dropped just like "C".
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") {
        return;
    }
    std::string tag(locale);
    addUnique(list, tag);
    std::string dashed = tag;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    addUnique(list, dashed);
    // The bare language comes last, so a regional translation is preferred. For "fr" all three
    // forms are equal and one entry is added.
    addUnique(list, tag.substr(0, tag.find_first_of("_-")));
}

// A variable that is set but empty counts as unset.
const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace

// The order of the steps matters: contents_ depends on the layout, and resources_ and info_ on
// contents_. With a Contents folder, resources_ is Contents/Resources even if that is missing; a
// flat bundle without a Resources folder uses its own root. An unreadable Info.plist leaves info_
// empty.
Bundle::Bundle(std::string path) : path_(std::move(path)) {
    const std::string contents = join(path_, "Contents");
    applicationLayout_ = isDirectory(contents);
    contents_ = applicationLayout_ ? contents : path_;
    const std::string resources = join(contents_, "Resources");
    resources_ = (applicationLayout_ || isDirectory(resources)) ? resources : path_;
    info_ = propertyListFromFile(join(contents_, "Info.plist")).dict().value_or(Dict{});
}

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
    std::string clean = path;
    // "/a/b//" becomes "/a/b"; the size test keeps "/" from becoming empty.
    while (clean.size() > 1 && clean.back() == '/') {
        clean.pop_back();
    }
    if (clean.empty() || !isDirectory(clean)) {
        return nullptr;
    }
    return std::shared_ptr<Bundle>(new Bundle(std::move(clean)));
}

// "/x/A.app/Contents/MacOS/run" gives "/x/A.app", while "/usr/bin/run" gives "/usr/bin". Only the
// text of the path is examined, not the disk.
std::string Bundle::bundlePathForExecutable(const std::string& executable) {
    const std::string folder = parentOf(executable);
    const std::string contents = parentOf(folder);
    if (lastComponent(folder) == "MacOS" && lastComponent(contents) == "Contents") {
        return parentOf(contents);
    }
    return folder;
}

std::shared_ptr<Bundle> Bundle::mainBundle() {
    // The static is initialised once, even when threads race to it, so callers share one bundle
    // for the life of the process.
    static const std::shared_ptr<Bundle> bundle = [] {
        char buffer[PATH_MAX];
        // readlink does not terminate the string, so the returned length is what bounds it below.
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        std::string executable = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
        std::shared_ptr<Bundle> found;
        if (!executable.empty()) {
            found = bundleWithPath(bundlePathForExecutable(executable));
        }
        if (!found) {
            // Without /proc: the current folder stands in, as an empty bundle.
            found = std::shared_ptr<Bundle>(new Bundle("."));
        }
        return found;
    }();
    return bundle;
}

// LANGUAGE entries come before the locale, and English closes the list. LANGUAGE=de:fr with
// LANG=en_US.UTF-8 gives de, fr, en_US, en-US, en, English.
std::vector<std::string> Bundle::preferredLanguages() {
    std::vector<std::string> list;
    const char* locale = nullptr;
    // The first variable with a value wins, so LC_ALL hides the other two.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if ((locale = environment(name))) {
            break;
        }
    }
    if (const char* languages = environment("LANGUAGE")) {
        std::string_view rest(languages);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            addLocale(list, rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    if (locale) {
        addLocale(list, locale);
    }
    addUnique(list, "en");
    addUnique(list, "English");
    return list;
}

std::optional<std::string> Bundle::executablePath() const {
    const auto name = info_.string(kCFBundleExecutableKey);
    if (!name || name->empty()) {
        return std::nullopt;
    }
    // The path is put together from the name in Info.plist; whether the file exists is not
    // checked.
    return join(applicationLayout_ ? join(contents_, "MacOS") : contents_, *name);
}

std::vector<std::string> Bundle::localizations() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(resources_.c_str());
    if (!dir) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        const std::string_view suffix(kLprojSuffix);
        // The strict size test rejects a folder named just ".lproj", which would give an empty
        // name.
        if (name.size() > suffix.size() && name.ends_with(suffix) &&
            isDirectory(join(resources_, std::string(name)))) {
            names.emplace_back(name.substr(0, name.size() - suffix.size()));
        }
    }
    ::closedir(dir);
    // readdir returns entries in no set order, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// The result follows the order of preferredLanguages(), and only folders that exist now are
// included.
std::vector<std::string> Bundle::localizedFolders() const {
    std::vector<std::string> folders;
    for (const std::string& language : preferredLanguages()) {
        const std::string folder = join(resources_, language + kLprojSuffix);
        if (isDirectory(folder)) {
            addUnique(folders, folder);
        }
    }
    return folders;
}

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view type,
                                                   std::string_view subdirectory) const {
    if (name.empty()) {
        return std::nullopt;
    }
    // Both "png" and ".png" are accepted as the type.
    if (!type.empty() && type.front() == '.') {
        type.remove_prefix(1);
    }
    std::string file(name);
    if (!type.empty()) {
        file += '.';
        file += type;
    }
    // The unlocalized folder is searched first, so a file there hides translated files of the same
    // name. After it come the language folders, best match first.
    std::vector<std::string> folders{resources_};
    for (auto& folder : localizedFolders()) {
        folders.push_back(std::move(folder));
    }
    for (const std::string& folder : folders) {
        const std::string candidate = join(join(folder, subdirectory), file);
        if (isFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

const Dict& Bundle::stringsTable(const std::string& lprojFolder, std::string_view table) const {
    const std::string path = join(lprojFolder, std::string(table) + ".strings");
    // The lock is held while the file is read, so two threads asking for the same table do not
    // both parse it.
    std::lock_guard lock(mutex_);
    auto it = tables_.find(path);
    if (it == tables_.end()) {
        // A missing or unreadable table is remembered as empty.
        Dict contents = propertyListFromFile(path).dict().value_or(Dict{});
        it = tables_.emplace(path, std::move(contents)).first;
    }
    return it->second;
}

// Fills the cache ahead of use; the returned tables are ignored. Since entries are not dropped
// here, a table remembered as empty stays empty for this bundle even if its file appears later.
void Bundle::loadStringsTable(std::string_view table) const {
    if (table.empty()) {
        table = kDefaultTable;
    }
    // The folders localizedFolders() would give, whether they exist now or
    // not: a missing table is remembered as empty.
    for (const std::string& language : preferredLanguages()) {
        stringsTable(join(resources_, language + kLprojSuffix), table);
    }
}

// The search goes on key by key: if the best language lacks the key, or holds something other than
// a string for it, the next language is tried. When none has it, the result is the given value, or
// the key itself if the value is empty.
std::string Bundle::localizedString(std::string_view key, std::string_view value, std::string_view table) const {
    if (table.empty()) {
        table = kDefaultTable;
    }
    for (const std::string& folder : localizedFolders()) {
        if (const Value* text = stringsTable(folder, table).find(key); text && text->isString()) {
            return *text->stringPtr();
        }
    }
    return std::string(value.empty() ? key : value);
}

Dict Bundle::localizedInfoDictionary() const {
    Dict localized = info_;
    for (const std::string& folder : localizedFolders()) {
        const Dict& table = stringsTable(folder, kInfoPlistTable);
        // Unlike localizedString, the first table with entries is used alone, so the result does
        // not mix translations from several languages.
        if (!table.empty()) {
            localized.merge(table);
            break;
        }
    }
    return localized;
}

} // namespace ns
