/*
 * Turns the desktop entries found below a list of folders into a menu whose actions start the
 * programs. applicationsMenuFromFolders gets its records from applicationsInFolders, which hands
 * candidate files to readEntry; that filters on the entry's keys and has execArguments split the
 * Exec line. Folder order matters: the first file to claim an id shuts out later files with that
 * id, even when it is itself hidden. A file that cannot be read or fails a test is skipped and the
 * scan goes on. The actions hold their own copies of the records, so nothing in the menu depends
 * on the scanned vector.
 */
#include "uikit/recovery_applications_menu.h"

#include <glib.h>

#include <QAction>
#include <QCollator>
#include <QMenu>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <unistd.h>

#include "base/foundation_extensions.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "uikit/extensions.h"

namespace {

constexpr char kGroup[] = "Desktop Entry";

// Lets a unique_ptr own the GKeyFile, so that the many early returns in readEntry all free it.
struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// Copies the value out of GLib's allocation and frees that here. A missing key gives nullopt,
// which readEntry tells apart from an empty value: an entry without TryExec passes, one with an
// empty TryExec does not.
std::optional<std::string> stringKey(GKeyFile* file, const char* key)
{
    gchar* value = g_key_file_get_string(file, kGroup, key, nullptr);
    if (!value) return std::nullopt;
    std::string text(value);
    g_free(value);
    return text;
}

std::optional<std::string> localeStringKey(GKeyFile* file, const char* key)
{
    // With a null locale GLib uses the current one and falls back to the untranslated key, so an
    // entry with only a plain Name still gets a title.
    gchar* value = g_key_file_get_locale_string(file, kGroup, key, nullptr, nullptr);
    if (!value) return std::nullopt;
    std::string text(value);
    g_free(value);
    return text;
}

// A missing or malformed key sets the error and counts as false, so an entry is hidden only when
// it says so explicitly.
bool boolKey(GKeyFile* file, const char* key)
{
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(file, kGroup, key, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    return value;
}

// GLib splits the value at semicolons. Empty pieces are dropped, so "GNOME;;KDE;" gives two items,
// and a missing key gives an empty list, just as an empty value does.
std::vector<std::string> listKey(GKeyFile* file, const char* key)
{
    std::vector<std::string> items;
    gsize count = 0;
    gchar** list = g_key_file_get_string_list(file, kGroup, key, &count, nullptr);
    if (!list) return items;
    for (gsize i = 0; i < count; ++i)
        if (list[i][0]) items.emplace_back(list[i]);
    g_strfreev(list);
    return items;
}

// Splits the variable at colons: "ubuntu:GNOME" gives "ubuntu" and "GNOME". When it is unset the
// list is empty, so in readEntry a non-empty OnlyShowIn hides the entry while NotShowIn hides
// nothing.
std::vector<std::string> currentDesktops()
{
    std::vector<std::string> desktops;
    const char* value = std::getenv("XDG_CURRENT_DESKTOP");
    if (!value) return desktops;
    gchar** names = g_strsplit(value, ":", -1);
    for (gchar** name = names; name && *name; ++name)
        if (**name) desktops.emplace_back(*name);
    g_strfreev(names);
    return desktops;
}

bool anyIn(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

// TryExec: an absolute program that can be run, or one found on PATH.
bool programFound(const std::string& program)
{
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    // GLib returns a newly allocated path or null; g_free accepts both, so one call covers found
    // and not found.
    gchar* found = g_find_program_in_path(program.c_str());
    const bool ok = found != nullptr;
    g_free(found);
    return ok;
}

const char* const kMainCategories[] = {"AudioVideo", "Audio", "Video",    "Development", "Education", "Game",   "Graphics",
                                       "Network",    "Office", "Science", "Settings",    "System",    "Utility"};

// The entry's own order decides, not the order of the table: "Qt;Video;Utility;" skips "Qt", stops
// at "Video" and gives "AudioVideo". Audio and Video are folded into that one category so that
// they share a submenu. Without a main category the result is empty, which places the application
// at the top level.
std::string mainCategoryOf(const std::vector<std::string>& categories)
{
    for (const auto& c : categories) {
        for (const char* main : kMainCategories) {
            if (c == main) return (c == "Audio" || c == "Video") ? std::string("AudioVideo") : c;
        }
    }
    return {};
}

// Reads one entry; nothing when it is not shown.
std::optional<KTDesktopApplication> readEntry(const std::string& path, const std::string& id, bool& claimsId)
{
    // Stays false for a file that cannot be loaded or lacks the group, so a broken file does not
    // block a good one with the same id in a later folder.
    claimsId = false;
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
    if (!g_key_file_has_group(file.get(), kGroup)) return std::nullopt;
    claimsId = true; // even a hidden entry hides the ones of its id further down
    // The optional is compared with a string, so a missing Type is unequal too and the entry is
    // refused.
    if (stringKey(file.get(), "Type") != std::string("Application")) return std::nullopt;
    if (boolKey(file.get(), "Hidden") || boolKey(file.get(), "NoDisplay")) return std::nullopt;
    const auto desktops = currentDesktops();
    const auto only = listKey(file.get(), "OnlyShowIn");
    if (!only.empty() && !anyIn(only, desktops)) return std::nullopt;
    if (anyIn(listKey(file.get(), "NotShowIn"), desktops)) return std::nullopt;
    if (const auto tryExec = stringKey(file.get(), "TryExec"); tryExec && !programFound(*tryExec)) return std::nullopt;
    const auto name = localeStringKey(file.get(), "Name");
    // GLib has already undone the key file's own escapes here; execArguments handles only the
    // quoting inside the Exec value.
    const auto exec = stringKey(file.get(), "Exec");
    if (!name || name->empty() || !exec) return std::nullopt;
    const auto arguments = KTRecoveryDiskApplicationsMenu::execArguments(*exec);
    if (!arguments) {
        KTLogWarning("The application %s is left out of the menu: its Exec line cannot be split: %s", path.c_str(),
                     exec->c_str());
        return std::nullopt;
    }
    KTDesktopApplication app;
    app.id = id;
    app.name = *name;
    app.path = path;
    app.mainCategory = mainCategoryOf(listKey(file.get(), "Categories"));
    app.arguments = *arguments;
    app.workingFolder = stringKey(file.get(), "Path").value_or("");
    return app;
}

void addAction(QMenu* menu, const KTDesktopApplication& app)
{
    QAction* action = menu->addAction(QString::fromStdString(app.name));
    action->setEnabled(true);
    action->setData(QString::fromStdString(app.path));
    // The handler captures the record by value, because the vector it came from is gone by the
    // time the user chooses the action.
    NSMenuItem::setActionHandler(action, [app](QAction*) {
        if (!KTRecoveryDiskApplicationsMenu::launch(app))
            KTLogError("The application %s could not be started", app.path.c_str());
    });
}

} // namespace

// Works in two passes: the first splits the line into words and removes the quoting, the second
// handles the field codes in each word. For example, viewer "My File" --name=%c %U becomes the
// three arguments viewer, My File and --name=, since %c is cut out of its word and %U was a whole
// word.
std::optional<std::vector<std::string>> KTRecoveryDiskApplicationsMenu::execArguments(const std::string& exec)
{
    struct Word {
        std::string text;
        bool quoted = false;
    };
    std::vector<Word> words;
    Word current;
    // inWord is kept apart from the text being empty, so that "" in quotes still counts as a word
    // and yields an empty argument.
    bool inWord = false, inQuotes = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (inQuotes) {
            if (c == '"') {
                inQuotes = false;
            } else if (c == '\\') {
                if (i + 1 >= exec.size()) return std::nullopt;
                const char next = exec[++i];
                // Inside quotes a backslash may only precede one of these four characters, and
                // only the character is kept: "a\$b" gives a$b, while "a\n" makes the whole line
                // fail.
                if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
                current.text += next;
            } else {
                current.text += c;
            }
            continue;
        }
        // Runs of blanks add no empty words, because a word is stored only if something opened it.
        // Quotes do not end a word, so a"b c"d is the single argument ab cd.
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(current);
            current = Word();
            inWord = false;
            continue;
        }
        if (c == '"') {
            inQuotes = true;
            inWord = true;
            current.quoted = true;
            continue;
        }
        // What a shell would act on must be quoted; unquoted it is refused.
        if (std::string("'\\><|&;$`").find(c) != std::string::npos) return std::nullopt;
        current.text += c;
        inWord = true;
    }
    if (inQuotes) return std::nullopt;
    // The last word has no blank after it and has to be stored here.
    if (inWord) words.push_back(current);

    std::vector<std::string> arguments;
    for (const auto& word : words) {
        std::string out;
        bool onlyCode = false;
        for (std::size_t i = 0; i < word.text.size(); ++i) {
            if (word.text[i] != '%') {
                out += word.text[i];
                continue;
            }
            // A lone % at the end of a word has no code to go with it and fails the line.
            if (i + 1 >= word.text.size()) return std::nullopt;
            const char code = word.text[++i];
            if (code == '%') {
                out += '%';
            } else if (std::string("fFuUdDnNickvm").find(code) != std::string::npos) {
                // True only when the word is nothing but the two characters of the code.
                onlyCode = word.text.size() == 2;
            } else {
                return std::nullopt;
            }
        }
        // A field code that was the whole argument leaves no argument.
        if (onlyCode && out.empty()) continue;
        arguments.push_back(out);
    }
    // The first argument is the program that launch starts, so a line that leaves none, such as
    // "%U" alone, is refused. launch can therefore take front() as the program.
    if (arguments.empty() || arguments.front().empty()) return std::nullopt;
    return arguments;
}

std::string KTRecoveryDiskApplicationsMenu::categoryTitle(const std::string& category)
{
    static const std::map<std::string, std::string> titles = {
        {"AudioVideo", "Sound & Video"}, {"Development", "Programming"}, {"Education", "Education"},
        {"Game", "Games"},               {"Graphics", "Graphics"},       {"Network", "Internet"},
        {"Office", "Office"},            {"Science", "Science"},         {"Settings", "Settings"},
        {"System", "System Tools"},      {"Utility", "Accessories"},
    };
    const auto it = titles.find(category);
    // A category without an entry in the table serves as its own title.
    return it == titles.end() ? category : it->second;
}

std::optional<KTDesktopApplication> KTRecoveryDiskApplicationsMenu::applicationOfEntry(const std::string& entry)
{
    const std::filesystem::path file(entry);
    std::error_code error;
    // The error_code overload returns false instead of throwing when the path is missing or cannot
    // be examined.
    if (file.extension() != ".desktop" || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
    bool claims = false;
    return readEntry(entry, file.filename().string(), claims);
}

std::vector<KTDesktopApplication> KTRecoveryDiskApplicationsMenu::applicationsInFolders(
    const std::vector<std::string>& folders, const std::string& ownId)
{
    std::vector<KTDesktopApplication> apps;
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        std::error_code error;
        std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::none, error);
        // A folder that does not exist or cannot be opened is passed over; the later ones are
        // still read.
        if (error) continue;
        std::vector<std::filesystem::path> files;
        for (const auto end = std::filesystem::recursive_directory_iterator(); it != end; it.increment(error)) {
            if (error) break;
            if (it->path().extension() == ".desktop" && it->is_regular_file(error)) files.push_back(it->path());
        }
        // Directory order is not defined. Sorting makes the outcome repeatable when two files in
        // one folder map to the same id, as a/b.desktop and a-b.desktop both do.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::string id = std::filesystem::relative(file, folder, error).string();
            if (error || id.empty()) continue;
            // The id comes from the path below the folder: kde/viewer.desktop becomes
            // kde-viewer.desktop.
            std::replace(id.begin(), id.end(), '/', '-');
            if (seen.count(id)) continue;
            bool claims = false;
            auto app = readEntry(file.string(), id, claims);
            // The id is claimed before the check of app, so that an entry the user has hidden also
            // suppresses the one in a later folder.
            if (claims) seen.insert(id);
            if (!app || id == ownId) continue;
            apps.push_back(std::move(*app));
        }
    }
    return apps;
}

// Without a bundle or identifier the result is empty. As applicationsInFolders skips empty ids, an
// empty ownId then filters out nothing.
std::string KTRecoveryDiskApplicationsMenu::ownDesktopId()
{
    const auto bundle = ns::Bundle::mainBundle();
    const auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
    return identifier ? *identifier + ".desktop" : std::string();
}

QMenu* KTRecoveryDiskApplicationsMenu::applicationsMenu(QWidget* parent)
{
    return applicationsMenuFromFolders(KT::detail::application_folders(), ownDesktopId(), parent);
}

QMenu* KTRecoveryDiskApplicationsMenu::applicationsMenuFromFolders(const std::vector<std::string>& folders,
                                                                   const std::string& ownId, QWidget* parent)
{
    auto* menu = new QMenu(QStringLiteral("Applications"), parent);
    menu->setObjectName(QStringLiteral("applicationsMenu"));
    // The items and category lists below point into this vector, so it must not change until the
    // menu is filled.
    const auto apps = applicationsInFolders(folders, ownId);

    // Each top item is an application or a category's submenu; all are
    // sorted together by their titles.
    struct Item {
        QString title;
        const KTDesktopApplication* app = nullptr;
        std::string category;
    };
    std::map<std::string, std::vector<const KTDesktopApplication*>> byCategory;
    std::vector<Item> items;
    for (const auto& app : apps) {
        if (app.mainCategory.empty())
            items.push_back({QString::fromStdString(app.name), &app, {}});
        else
            byCategory[app.mainCategory].push_back(&app);
    }
    // A category enters the map only together with an application, so no submenu is ever empty.
    for (const auto& [category, members] : byCategory)
        items.push_back({QString::fromStdString(categoryTitle(category)), nullptr, category});

    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    const auto byTitle = [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; };
    // The sort is stable, so equal titles keep the order in which they were collected.
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) { return byTitle(a.title, b.title); });
    for (const auto& item : items) {
        if (item.app) {
            addAction(menu, *item.app);
            continue;
        }
        auto members = byCategory[item.category];
        std::stable_sort(members.begin(), members.end(), [&](const auto* a, const auto* b) {
            return byTitle(QString::fromStdString(a->name), QString::fromStdString(b->name));
        });
        QMenu* sub = menu->addMenu(item.title);
        for (const auto* app : members) addAction(sub, *app);
    }
    return menu;
}

// Passes the program and its arguments separately, so blanks inside an argument survive. An empty
// workingFolder leaves the new process in this program's current directory.
bool KTRecoveryDiskApplicationsMenu::launch(const KTDesktopApplication& application)
{
    if (application.arguments.empty()) return false;
    QStringList arguments;
    for (std::size_t i = 1; i < application.arguments.size(); ++i)
        arguments << QString::fromStdString(application.arguments[i]);
    return QProcess::startDetached(QString::fromStdString(application.arguments.front()), arguments,
                                   QString::fromStdString(application.workingFolder));
}
