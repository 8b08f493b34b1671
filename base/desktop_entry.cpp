/*
 * Splits the text of a desktop entry into lines, classifies each as blank, comment, group header
 * or pair, and either checks the whole or fetches one value. Both public functions share that
 * splitting and classifying, which yields views into the caller's text. The checker goes through
 * the lines first, collecting the pairs of [Desktop Entry], and tests required keys, booleans and
 * the type afterwards. The lookup validates nothing and stops at its first match.
 */
#include "base/desktop_entry.h"

#include <utf8.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

constexpr std::string_view kMainGroup = "Desktop Entry";

// A carriage return counts as blank, so lines ending in CRLF classify like those ending in LF.
std::string_view trimmed(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool keyCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// "Key" or "Key[locale]"; the locale holds no blank, "[" or "]".
bool validKey(std::string_view key)
{
    const auto open = key.find('[');
    const std::string_view base = key.substr(0, open);
    if (base.empty() || !std::all_of(base.begin(), base.end(), keyCharacter)) return false;
    if (open == std::string_view::npos) return true;
    // At least one character must stand between the brackets: "Name[]" leaves 2 from the bracket
    // on and is refused, "Name[de]" leaves 4 and gives the locale "de".
    if (key.back() != ']' || key.size() - open < 3) return false;
    const std::string_view locale = key.substr(open + 1, key.size() - open - 2);
    return std::none_of(locale.begin(), locale.end(),
                        [](char c) { return c == '[' || c == ']' || c == ' ' || c == '\t' || c == '='; });
}

bool validGroupName(std::string_view name)
{
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, the bytes of non-ASCII letters are negative and would pass for
        // control characters without the cast.
        const auto u = static_cast<unsigned char>(c);
        return c == '[' || c == ']' || u < 0x20 || u == 0x7f;
    });
}

// The views point into the text given to classify() and must not outlive it.
struct Line {
    enum Kind { blank, comment, group, pair, bad } kind = bad;
    std::string_view name;  // group name or key
    std::string_view value;
};

Line classify(std::string_view raw)
{
    const std::string_view line = trimmed(raw);
    if (line.empty()) return {Line::blank, {}, {}};
    if (line.front() == '#') return {Line::comment, {}, {}};
    if (line.front() == '[') {
        // A lone "[" does not end in "]" and is bad, so size() - 2 below cannot wrap; "[]" gives
        // an empty name, which validGroupName refuses.
        if (line.back() != ']') return {Line::bad, line, {}};
        return {Line::group, line.substr(1, line.size() - 2), {}};
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return {Line::bad, line, {}};
    // Only the first "=" splits: "Exec=env A=b" has the key "Exec" and the value "env A=b".
    return {Line::pair, trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1))};
}

std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // A final line end adds no empty line: "a\nb\n" gives "a" and "b", while "a\n\nb" gives
        // three lines.
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

std::string unescaped(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        // Advancing i takes the escaped character too, so that in "\\s" the second backslash does
        // not start another escape. Unknown escapes keep their backslash.
        switch (value[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += value[i]; break;
        }
    }
    return out;
}

const char* const kBooleanKeys[] = {"NoDisplay", "Hidden", "DBusActivatable", "Terminal", "StartupNotify",
                                    "PrefersNonDefaultGPU", "SingleMainWindow"};

} // namespace

std::optional<std::string> KTDesktopEntryProblem(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) return "the file holds NUL bytes";
    if (!utf8::is_valid(text.begin(), text.end())) return "the file is not valid UTF-8";
    std::set<std::string, std::less<>> groups;
    std::set<std::string, std::less<>> keys;
    std::string group;
    std::vector<std::pair<std::string, std::string>> main;
    int number = 0;
    for (const std::string_view raw : lines(text)) {
        ++number;
        const Line line = classify(raw);
        const std::string at = "line " + std::to_string(number);
        switch (line.kind) {
        case Line::blank:
        case Line::comment: continue;
        case Line::bad: return at + " is neither a group, a key nor a comment";
        case Line::group:
            if (!validGroupName(line.name)) return at + ": invalid group name";
            // Past this test, a non-empty groups means that [Desktop Entry] has been seen, which
            // the pair case and the check after the loop rely on.
            if (groups.empty() && line.name != kMainGroup) return "the first group is not [Desktop Entry]";
            if (!groups.emplace(line.name).second) return "group [" + std::string(line.name) + "] appears twice";
            group = line.name;
            // Keys are unique per group only; another group may use the same ones.
            keys.clear();
            continue;
        case Line::pair:
            if (groups.empty()) return at + ": a key before the first group";
            if (!validKey(line.name)) return at + ": invalid key \"" + std::string(line.name) + "\"";
            // The name includes its locale, so "Name" and "Name[de]" are different keys.
            if (!keys.emplace(line.name).second)
                return "key \"" + std::string(line.name) + "\" appears twice in [" + group + "]";
            if (group == kMainGroup) main.emplace_back(line.name, line.value);
            continue;
        }
    }
    if (groups.empty()) return "there is no [Desktop Entry] group";
    // Duplicates were refused above, so the first match is the only one.
    const auto get = [&](std::string_view key) -> std::optional<std::string> {
        for (const auto& [k, v] : main)
            if (k == key) return v;
        return std::nullopt;
    };
    const auto type = get("Type");
    if (!type) return "the required key \"Type\" is missing";
    if (!get("Name")) return "the required key \"Name\" is missing";
    for (const char* key : kBooleanKeys)
        if (auto v = get(key); v && *v != "true" && *v != "false" && *v != "0" && *v != "1")
            return "\"" + *v + "\" of \"" + key + "\" is not a boolean";
    if (*type != "Application" && *type != "Link" && *type != "Directory")
        return "\"" + *type + "\" is not a type of desktop entry";
    return std::nullopt;
}

std::optional<std::string> KTDesktopEntryValue(std::string_view text, const std::string& key)
{
    bool inMain = false;
    for (const std::string_view raw : lines(text)) {
        const Line line = classify(raw);
        if (line.kind == Line::group) {
            // The next header, whatever its name, ends the search; groups before [Desktop Entry]
            // are passed over.
            if (inMain) break;
            inMain = line.name == kMainGroup;
        } else if (inMain && line.kind == Line::pair && line.name == key) {
            return unescaped(line.value);
        }
    }
    return std::nullopt;
}
