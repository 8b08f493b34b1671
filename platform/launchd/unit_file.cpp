/*
 * Reads systemd unit files into sections of keys and values, and converts between a list of
 * program arguments and the text of an ExecStart line. Parsing is lenient and drops lines it
 * cannot use, while quoting and splitting refuse bad input with an empty optional. quoteExecWord
 * and splitExecLine must change together: each doubling or escape that one writes has to be undone
 * by the other, including the different treatment of "$" in the command and in its arguments.
 */
#include "platform/launchd/unit_file.h"

namespace launchd {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Also strips carriage returns, so files with Windows line ends parse the same. The result points
// into the caller's text and must not outlive it.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (isBlank(s.front()) || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Characters that stand for themselves in a command word, outside quotes.
bool isPlainWordChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '/':
    case '.':
    case '_':
    case '+':
    case ',':
    case ':':
    case '=':
    case '-':
    case '@':
        return true;
    default:
        // This needs the unsigned parameter: where char is signed, such bytes would be negative
        // and fail the test.
        return c >= 0x80; // UTF-8 sequences pass as they are
    }
}

} // namespace

UnitSections parseUnitFile(std::string_view text)
{
    UnitSections unit;
    // Stays empty until a header is read, and assignments met while it is empty are dropped.
    std::string section;
    std::string pending; // a line continued with a trailing backslash
    std::size_t pos = 0;
    // The test allows pos to equal the size, so text that ends in a newline yields one last empty
    // piece. When no newline is found, pos moves past the size and ends the loop.
    while (pos <= text.size()) {
        const std::size_t end = text.find('\n', pos);
        std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() + 1 : end + 1;

        std::string_view line = trim(raw);
        // Skipped only when nothing is pending. After a backslash, an empty line goes on and
        // completes the pending assignment.
        if (pending.empty() && (line.empty() || line.front() == '#' || line.front() == ';')) {
            continue;
        }
        // The line is already trimmed, so blanks after the backslash do not stop the continuation.
        // A space takes the backslash's place, which keeps the words on both sides apart.
        if (!line.empty() && line.back() == '\\') {
            pending.append(line.substr(0, line.size() - 1));
            pending.push_back(' ');
            continue;
        }
        // full below is a view into this string, so it has to stay alive and unchanged until the
        // end of the pass.
        std::string joined = pending;
        joined.append(line);
        pending.clear();
        std::string_view full = trim(joined);
        if (full.empty()) {
            continue;
        }
        // "[]" passes as a header with an empty name, so the lines below it are dropped like those
        // below a malformed one.
        if (full.front() == '[') {
            if (full.back() == ']') {
                section = std::string(full.substr(1, full.size() - 2));
            } else {
                section.clear(); // malformed header: its lines go nowhere
            }
            continue;
        }
        // The first equals sign divides the line, so a value may contain more:
        // "ExecStart=/bin/echo --y=z" keeps "--y=z" whole.
        const std::size_t eq = full.find('=');
        if (eq == std::string_view::npos || section.empty()) {
            continue;
        }
        std::string key(trim(full.substr(0, eq)));
        std::string value(trim(full.substr(eq + 1)));
        if (key.empty()) {
            continue;
        }
        auto& entries = unit[section];
        // An empty assignment removes what came before, and a later one can set the key again.
        // Stored values are therefore never empty.
        if (value.empty()) {
            entries.erase(key);
        } else {
            entries[key] = std::move(value);
        }
    }
    return unit;
}

// A missing section and a missing key give the same empty result. The value is returned as a copy,
// so it does not depend on the map.
std::optional<std::string> unitValue(const UnitSections& unit, std::string_view section, std::string_view key)
{
    const auto s = unit.find(section);
    if (s == unit.end()) {
        return std::nullopt;
    }
    const auto k = s->second.find(key);
    if (k == s->second.end()) {
        return std::nullopt;
    }
    return k->second;
}

std::optional<std::string> quoteExecWord(std::string_view word, bool command)
{
    // An empty word is not plain: it has to be written as "" or it would vanish from the line.
    // This also guards the call to front() below.
    bool plain = !word.empty();
    for (const char ch : word) {
        const auto c = static_cast<unsigned char>(ch);
        // Control characters are refused, not escaped. A newline, for one, would end the
        // assignment and start another line in the unit.
        if (c < 0x20 || c == 0x7f) {
            return std::nullopt;
        }
        plain = plain && isPlainWordChar(c);
    }
    // A word that starts with one of the prefix characters would be taken as
    // a prefix when it comes first; quoting keeps it a word.
    if (plain && std::string_view("-@:+!").find(word.front()) == std::string_view::npos) {
        return std::string(word);
    }
    // Double quotes are used throughout, so a single quote inside the word needs no escape.
    std::string out = "\"";
    for (const char c : word) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '%':
            out += "%%";
            break;
        case '$':
            // systemd expands variables in the arguments but not in the command. The argument
            // "$HOME" is written "$$HOME" to arrive literally, while a doubled sign in the command
            // would stay doubled and name another file.
            out += command ? "$" : "$$";
            break;
        default:
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::optional<std::string> composeExecLine(const std::vector<std::string>& arguments)
{
    std::string line;
    for (const auto& argument : arguments) {
        // An empty line marks the first word as the command. This holds because even an empty
        // argument adds two quote characters.
        auto quoted = quoteExecWord(argument, line.empty());
        if (!quoted) {
            return std::nullopt;
        }
        if (!line.empty()) {
            line.push_back(' ');
        }
        line += *quoted;
    }
    // An empty list gives an empty string and not a failure.
    return line;
}

std::optional<std::vector<std::string>> splitExecLine(std::string_view line)
{
    // systemd resolves specifiers ("%%") over the whole line before it splits
    // the words, and "$$" when it expands variables in the arguments
    // afterwards (never in the command).
    std::string text;
    // Only pairs are reduced: "100%%" becomes "100%", while a single percent sign stays as it is,
    // since specifiers are not resolved here.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') {
            text.push_back('%');
            ++i;
        } else {
            text.push_back(line[i]);
        }
    }
    // Reduces pairs from the left, so "$$$$" becomes "$$". A single "$" is kept and the variable
    // is not looked up.
    auto dollars = [](std::string word) {
        std::string out;
        for (std::size_t i = 0; i < word.size(); ++i) {
            out.push_back(word[i]);
            if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '$') {
                ++i;
            }
        }
        return out;
    };

    std::vector<std::string> words;
    std::size_t i = 0;
    bool first = true;
    while (true) {
        while (i < text.size() && isBlank(text[i])) {
            ++i;
        }
        if (i >= text.size()) {
            break;
        }
        if (first) {
            // Any run of prefix characters goes, so "+!/bin/prog" gives "/bin/prog". A quoted
            // command starts with a quote character, so the loop stops at once and a prefix
            // character inside the quotes survives.
            while (i < text.size() && std::string_view("-@:+!").find(text[i]) != std::string_view::npos) {
                ++i;
            }
            first = false;
            // The prefixes stood alone. The next word becomes the command, and its leading
            // characters are no longer treated as prefixes.
            if (i >= text.size() || isBlank(text[i])) {
                continue;
            }
        }
        std::string word;
        char quote = 0;
        // On leaving the loop, i is at the blank after the word or at the end, which is where the
        // outer loop goes on.
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (!quote && isBlank(c)) {
                break;
            }
            // Runs before the quote checks, so an escaped quote becomes part of the word and
            // neither opens nor closes anything. A lone backslash at the very end is kept as a
            // character.
            if (c == '\\' && i + 1 < text.size()) {
                const char next = text[++i];
                switch (next) {
                case 'n':
                    word.push_back('\n');
                    break;
                case 't':
                    word.push_back('\t');
                    break;
                case 's':
                    word.push_back(' ');
                    break;
                default:
                    word.push_back(next);
                }
                continue;
            }
            // Quotes can open in the middle of a word and are not copied. Inside one kind of
            // quote, the other kind is ordinary text.
            if (!quote && (c == '"' || c == '\'')) {
                quote = c;
                continue;
            }
            if (quote && c == quote) {
                quote = 0;
                continue;
            }
            word.push_back(c);
        }
        if (quote) {
            return std::nullopt;
        }
        // The word is stored even when empty, so "" survives as an argument. While the list is
        // empty this is the command, whose "$$" must stay as written.
        words.push_back(words.empty() ? std::move(word) : dollars(std::move(word)));
    }
    return words;
}

} // namespace launchd
