#include "clone/options/option_parser.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace option {

// ---------------------------------------------------------------------------
// ParsedOption

ParsedOption* ParsedOption::tag(ParsedOption* p)
{
    return reinterpret_cast<ParsedOption*>(reinterpret_cast<std::uintptr_t>(p) | 1u);
}

ParsedOption* ParsedOption::untag(ParsedOption* p)
{
    return reinterpret_cast<ParsedOption*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{1});
}

bool ParsedOption::isTagged(ParsedOption* p)
{
    return (reinterpret_cast<std::uintptr_t>(p) & 1u) != 0;
}

void ParsedOption::init(const OptionDescriptor* d, const char* n, const char* a)
{
    desc = d;
    name = n;
    arg = a;
    prev_ = tag(this);
    next_ = tag(this);
    namelen = 0;
    if (!n)
        return;
    if (n[0] == '-' && n[1] == '-') {
        namelen = 0;
        while (n[namelen] != '\0' && n[namelen] != '=')
            ++namelen;
    } else {
        namelen = 1;
    }
}

ParsedOption::ParsedOption() { init(nullptr, nullptr, nullptr); }

ParsedOption::ParsedOption(const OptionDescriptor* d, const char* n, const char* a) { init(d, n, a); }

ParsedOption::ParsedOption(const ParsedOption& other)
{
    init(other.desc, other.name, other.arg);
    namelen = other.namelen;
}

ParsedOption& ParsedOption::operator=(const ParsedOption& other)
{
    if (this != &other) {
        init(other.desc, other.name, other.arg);
        namelen = other.namelen;
    }
    return *this;
}

int ParsedOption::type() const { return desc ? desc->type : 0; }

int ParsedOption::index() const { return desc ? static_cast<int>(desc->index) : -1; }

bool ParsedOption::isFirst() const { return isTagged(prev_); }

bool ParsedOption::isLast() const { return isTagged(next_); }

ParsedOption* ParsedOption::first()
{
    ParsedOption* p = this;
    while (!p->isFirst())
        p = p->prev_;
    return p;
}

ParsedOption* ParsedOption::last() { return first()->prevwrap(); }

ParsedOption* ParsedOption::prev() { return isFirst() ? nullptr : prev_; }

ParsedOption* ParsedOption::prevwrap() { return untag(prev_); }

ParsedOption* ParsedOption::next() { return isLast() ? nullptr : next_; }

ParsedOption* ParsedOption::nextwrap() { return untag(next_); }

int ParsedOption::count() const
{
    if (!desc)
        return 0;
    int c = 1;
    const ParsedOption* p = const_cast<ParsedOption*>(this)->first();
    while (!p->isLast()) {
        ++c;
        p = p->next_;
    }
    return c;
}

void ParsedOption::append(ParsedOption* newLast)
{
    ParsedOption* f = first();
    ParsedOption* l = f->prevwrap();
    newLast->prev_ = l;
    newLast->next_ = tag(f);
    l->next_ = newLast;
    f->prev_ = tag(newLast);
}

// ---------------------------------------------------------------------------
// Checks

namespace {

void printOptionMessage(const ParsedOption& option, const char* tail)
{
    std::cerr << "Option '" << option.typedName() << tail << std::endl;
}

} // namespace

CheckResult ArgumentCheck::None(const ParsedOption&, bool) { return ARG_NONE; }

CheckResult ArgumentCheck::Required(const ParsedOption& option, bool printErrors)
{
    if (option.arg != nullptr)
        return ARG_OK;
    if (printErrors)
        printOptionMessage(option, "' requires an argument.");
    return ARG_ILLEGAL;
}

CheckResult ArgumentCheck::Unrecognized(const ParsedOption& option, bool printErrors)
{
    if (printErrors)
        printOptionMessage(option, "' is not recognized.");
    return ARG_ILLEGAL;
}

CheckResult checkNone(const ParsedOption& option, bool printErrors)
{
    return ArgumentCheck::None(option, printErrors);
}

CheckResult checkRequired(const ParsedOption& option, bool printErrors)
{
    return ArgumentCheck::Required(option, printErrors);
}

CheckResult checkUnrecognized(const ParsedOption& option, bool printErrors)
{
    return ArgumentCheck::Unrecognized(option, printErrors);
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

bool isTerminator(const OptionDescriptor& row) { return row.shortopt == nullptr && row.longopt == nullptr; }

bool isCatchAll(const OptionDescriptor& row)
{
    return row.shortopt != nullptr && row.longopt != nullptr && row.shortopt[0] == '\0' &&
           row.longopt[0] == '\0';
}

const OptionDescriptor* findCatchAll(const OptionDescriptor usage[])
{
    for (int i = 0; !isTerminator(usage[i]); ++i)
        if (isCatchAll(usage[i]))
            return &usage[i];
    return nullptr;
}

const OptionDescriptor* findLong(const OptionDescriptor usage[], std::string_view name)
{
    if (name.empty())
        return nullptr;
    for (int i = 0; !isTerminator(usage[i]); ++i)
        if (usage[i].longopt != nullptr && name == usage[i].longopt)
            return &usage[i];
    return nullptr;
}

const OptionDescriptor* findShort(const OptionDescriptor usage[], char letter)
{
    for (int i = 0; !isTerminator(usage[i]); ++i)
        if (usage[i].shortopt != nullptr && std::strchr(usage[i].shortopt, letter) != nullptr)
            return &usage[i];
    return nullptr;
}

// Runs the check of one occurrence and hands an accepted one to the action.
// Returns false when the parse must end with failure; sets consumedNext when a
// detached value word was taken.
bool handleOccurrence(const OptionDescriptor* desc, const char* name, const char* arg, bool argIsNextWord,
                      Parser::Action& action, bool printErrors, bool& tookArgument, bool& consumedNext)
{
    ParsedOption occurrence(desc, name, arg);
    const CheckResult result = desc->check_arg ? desc->check_arg(occurrence, printErrors) : ARG_NONE;
    tookArgument = false;
    consumedNext = false;
    if (result == ARG_ILLEGAL)
        return false;
    if (result == ARG_OK) {
        tookArgument = true;
        consumedNext = argIsNextWord && arg != nullptr;
    } else {
        occurrence.arg = nullptr;
    }
    return action.perform(occurrence);
}

} // namespace

bool Parser::Action::finished(int, const char**) { return true; }

bool Parser::workhorse(const OptionDescriptor usage[], int numargs, const char** args, Action& action,
                       bool printErrors)
{
    if (args == nullptr)
        numargs = 0;
    const OptionDescriptor* catchAll = findCatchAll(usage);

    while (numargs != 0 && *args != nullptr) {
        const char* word = *args;
        if (word[0] != '-' || word[1] == '\0')
            break; // first non-option argument, or a lone "-"
        if (word[1] == '-' && word[2] == '\0') {
            ++args;
            --numargs;
            break; // "--" ends the options and is dropped
        }

        const bool haveNext = (numargs > 1 || numargs < 0) && args[1] != nullptr;
        bool consumedNext = false;

        if (word[1] == '-') {
            const char* nameStart = word + 2;
            const char* eq = std::strchr(nameStart, '=');
            const std::string_view name(nameStart, eq ? static_cast<size_t>(eq - nameStart) : std::strlen(nameStart));
            const OptionDescriptor* desc = findLong(usage, name);
            if (!desc)
                desc = catchAll;
            if (desc) {
                const char* arg = eq ? eq + 1 : (haveNext ? args[1] : nullptr);
                bool took = false;
                if (!handleOccurrence(desc, word, arg, eq == nullptr, action, printErrors, took, consumedNext))
                    return false;
            }
        } else {
            for (const char* p = word + 1; *p != '\0'; ++p) {
                const OptionDescriptor* desc = findShort(usage, *p);
                if (!desc)
                    desc = catchAll;
                if (!desc)
                    break; // nothing takes it: skip the rest of the word
                const bool restOfWord = p[1] != '\0';
                const char* arg = restOfWord ? p + 1 : (haveNext ? args[1] : nullptr);
                bool took = false;
                if (!handleOccurrence(desc, p, arg, !restOfWord, action, printErrors, took, consumedNext))
                    return false;
                if (took)
                    break; // the rest of the word, if any, was its value
            }
        }

        if (consumedNext) {
            ++args;
            if (numargs > 0)
                --numargs;
        }
        ++args;
        if (numargs > 0)
            --numargs;
    }

    if (numargs > 0 && *args == nullptr)
        numargs = 0;
    if (numargs < 0) {
        numargs = 0;
        if (args)
            while (args[numargs] != nullptr)
                ++numargs;
    }
    return action.finished(numargs, args);
}

bool Stats::CountOptionsAction::perform(ParsedOption&)
{
    if (*buffer_max_ == static_cast<unsigned>(INT_MAX))
        return false;
    ++*buffer_max_;
    return true;
}

Stats::Stats(const OptionDescriptor usage[], int argc, const char** argv) { add(usage, argc, argv); }

void Stats::add(const OptionDescriptor usage[], int argc, const char** argv)
{
    for (int i = 0; !isTerminator(usage[i]); ++i)
        if (usage[i].index + 2 > tableSize)
            tableSize = usage[i].index + 2;
    CountOptionsAction action(&bufferCount);
    Parser::workhorse(usage, argc, argv, action, false);
}

Parser::StoreOptionAction::StoreOptionAction(Parser& parser, ParsedOption options[], ParsedOption buffer[],
                                             int bufmax)
    : parser_(parser), options_(options), buffer_(buffer), bufmax_(bufmax)
{
    int stored = 0;
    while ((bufmax < 0 || stored < bufmax) && buffer_[stored].desc != nullptr)
        ++stored;
    parser_.op_count_ = stored;
}

bool Parser::StoreOptionAction::perform(ParsedOption& option)
{
    if (bufmax_ >= 0 && parser_.op_count_ >= bufmax_)
        return true;
    if (parser_.op_count_ == INT_MAX)
        return false;
    ParsedOption& stored = buffer_[parser_.op_count_];
    stored = option;
    ParsedOption& entry = options_[option.desc->index];
    if (entry)
        entry.append(&stored);
    else
        entry = stored;
    ++parser_.op_count_;
    return true;
}

bool Parser::StoreOptionAction::finished(int numargs, const char** args)
{
    if (numargs >= 1) {
        parser_.nonop_count_ = numargs;
        parser_.nonop_args_ = args;
    }
    return true;
}

Parser::Parser(const OptionDescriptor usage[], int argc, const char** argv, ParsedOption options[],
               ParsedOption buffer[], int bufmax)
{
    parse(usage, argc, argv, options, buffer, bufmax);
}

void Parser::parse(const OptionDescriptor usage[], int argc, const char** argv, ParsedOption options[],
                   ParsedOption buffer[], int bufmax)
{
    StoreOptionAction action(*this, options, buffer, bufmax);
    err_ = !workhorse(usage, argc, argv, action, true);
}

// ---------------------------------------------------------------------------
// Usage printer

namespace {

bool isWide(char32_t c)
{
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// One character of UTF-8 text: its bytes and its screen width. Bytes that do
// not form a character count as one column each.
struct Glyph {
    size_t bytes;
    int width;
};

Glyph glyphAt(std::string_view s, size_t i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    char32_t cp = b;
    if (b >= 0xF0 && b < 0xF8) {
        len = 4;
        cp = b & 0x07;
    } else if (b >= 0xE0) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xC0) {
        len = 2;
        cp = b & 0x1F;
    }
    if (len > 1) {
        if (i + len > s.size())
            return {1, 1};
        for (size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80)
                return {1, 1};
            cp = (cp << 6) | (c & 0x3F);
        }
    }
    return {len, isWide(cp) ? 2 : 1};
}

int textWidth(std::string_view s)
{
    int w = 0;
    for (size_t i = 0; i < s.size();) {
        const Glyph g = glyphAt(s, i);
        w += g.width;
        i += g.bytes;
    }
    return w;
}

// Splits text into lines of at most `avail` columns: a line breaks at the
// last blank that keeps it within the limit (the blank is dropped), and a word
// longer than the limit is cut.
std::vector<std::string_view> wrap(std::string_view text, int avail)
{
    std::vector<std::string_view> lines;
    if (avail < 1)
        avail = 1;
    while (textWidth(text) > avail) {
        size_t i = 0;
        int w = 0;
        size_t lastBlank = std::string_view::npos;
        while (i < text.size()) {
            const Glyph g = glyphAt(text, i);
            if (w + g.width > avail)
                break;
            if (text[i] == ' ')
                lastBlank = i;
            w += g.width;
            i += g.bytes;
        }
        if (i < text.size() && text[i] == ' ') {
            lines.push_back(text.substr(0, i));
            text.remove_prefix(i + 1);
        } else if (lastBlank != std::string_view::npos && lastBlank > 0) {
            lines.push_back(text.substr(0, lastBlank));
            text.remove_prefix(lastBlank + 1);
        } else {
            if (i == 0)
                i = glyphAt(text, 0).bytes; // a glyph wider than the room
            lines.push_back(text.substr(0, i));
            text.remove_prefix(i);
        }
    }
    lines.push_back(text);
    return lines;
}

std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

void emit(PrintUsageImplementation::IStringWriter& write, std::string_view s)
{
    if (!s.empty())
        write(s.data(), static_cast<int>(s.size()));
}

void pad(PrintUsageImplementation::IStringWriter& write, int n)
{
    static const std::string blanks(256, ' ');
    while (n > 0) {
        const int k = n < 256 ? n : 256;
        write(blanks.data(), k);
        n -= k;
    }
}

} // namespace

void PrintUsageImplementation::printUsage(IStringWriter& write, const OptionDescriptor usage[], int width,
                                          int lastColumnMin, int ownLineMax)
{
    std::vector<std::string_view> rows;
    for (int i = 0; !isTerminator(usage[i]); ++i)
        if (usage[i].help != nullptr)
            for (std::string_view row : split(usage[i].help, '\n'))
                rows.push_back(row);

    // Column widths over the rows that have cells; the last cell of a row
    // wraps and so does not widen its column.
    std::vector<int> colWidth;
    for (std::string_view row : rows) {
        if (row.find('\t') == std::string_view::npos)
            continue;
        const auto cells = split(row, '\t');
        for (size_t c = 0; c + 1 < cells.size(); ++c) {
            if (colWidth.size() <= c)
                colWidth.resize(c + 1, 0);
            colWidth[c] = std::max(colWidth[c], textWidth(cells[c]));
        }
    }

    for (std::string_view row : rows) {
        if (row.find('\t') == std::string_view::npos) {
            for (std::string_view line : wrap(row, width)) {
                emit(write, line);
                write("\n", 1);
            }
            continue;
        }
        const auto cells = split(row, '\t');
        int column = 0;
        for (size_t c = 0; c + 1 < cells.size(); ++c) {
            emit(write, cells[c]);
            const int w = textWidth(cells[c]);
            pad(write, colWidth[c] - w);
            column += colWidth[c];
        }
        const std::string_view last = cells.back();
        const int avail = width - column;
        if (avail < lastColumnMin) {
            write("\n", 1);
            const int own = std::min(ownLineMax, width);
            for (std::string_view line : wrap(last, own)) {
                emit(write, line);
                write("\n", 1);
            }
            continue;
        }
        bool firstLine = true;
        for (std::string_view line : wrap(last, avail)) {
            if (!firstLine)
                pad(write, column);
            emit(write, line);
            write("\n", 1);
            firstLine = false;
        }
    }
}

void printUsage(std::ostream& out, const OptionDescriptor usage[], int width)
{
    PrintUsageImplementation::OStreamWriter writer(out);
    PrintUsageImplementation::printUsage(writer, usage, width);
}

} // namespace option
