// Fuzz entry: any bytes as a command line (words separated by NUL bytes)
// through the counting and the storing pass, with a table that refuses
// unknown options and one that accepts them, and the usage printer over a
// table whose help text is the input. The storing pass must fit the records
// the counting pass asked for, and every stored occurrence must be filed
// under its own row.
#include "clone/options/option_parser.h"
#include "testing/fuzz/fuzz_entry.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using option::OptionDescriptor;

enum : unsigned { CONFIG = 3, SET = 4, DIFF = 5, DELETE = 6, VERBOSE = 7, UNKNOWN = 40 };

const OptionDescriptor kStrict[] = {
    {CONFIG, 0, "C", "config-file", option::checkRequired, ""},
    {SET, 0, "Sx", "set", option::checkRequired, ""},
    {DIFF, 0, "d", "diff", option::checkNone, ""},
    {DELETE, 0, "", "delete", option::checkNone, ""},
    {VERBOSE, 0, "v", "verbose", option::checkNone, ""},
    {UNKNOWN, 0, "", "", option::checkUnrecognized, ""},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};

const OptionDescriptor kLenient[] = {
    {0, 0, "", "", option::checkNone, ""},
    {1, 0, "f", "follow", option::checkNone, ""},
    {2, 0, "l", "level", option::checkRequired, ""},
    {3, 0, "", "help", option::checkNone, ""},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};

void parse_with(const OptionDescriptor* table, std::vector<const char*>& words)
{
    using velmora_fuzz::require;
    const int argc = static_cast<int>(words.size());
    option::Stats stats(table, argc, words.data());
    std::vector<option::ParsedOption> options(stats.tableSize);
    std::vector<option::ParsedOption> buffer(stats.bufferCount);
    option::Parser parser(table, argc, words.data(), options.data(), buffer.data());
    require(parser.optionsCount() >= 0 && static_cast<unsigned>(parser.optionsCount()) < stats.bufferCount,
            "the storing pass stored more occurrences than the counting pass counted");
    require(parser.nonOptionsCount() >= 0 && parser.nonOptionsCount() <= argc, "more arguments than words");
    for (int i = 0; i < parser.nonOptionsCount(); ++i) require(parser.nonOption(i) != nullptr, "null argument");
    int stored = 0;
    for (unsigned index = 0; index < stats.tableSize; ++index) {
        if (!options[index]) continue;
        const int count = options[index].count();
        int walked = 0;
        for (option::ParsedOption* o = options[index].first(); o != nullptr; o = o->next()) {
            require(o->desc != nullptr && o->index() == static_cast<int>(index), "an occurrence under another row");
            require(++walked <= count, "an occurrence list longer than its count");
        }
        require(walked == count, "an occurrence list shorter than its count");
        stored += count;
    }
    if (!parser.error()) require(stored == parser.optionsCount(), "stored occurrences and the count disagree");
}

} // namespace

void velmora_fuzz::run_one(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> storage;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        storage.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::vector<const char*> words;
    for (const auto& w : storage) words.push_back(w.c_str());
    parse_with(kStrict, words);
    parse_with(kLenient, words);

    // The usage printer over help texts taken from the input.
    const std::string help = text.substr(0, std::min<std::size_t>(text.size(), 2048));
    const OptionDescriptor usage[] = {
        {0, 0, "", "", option::checkNone, help.c_str()},
        {1, 0, "f", "follow", option::checkNone, "-f, --follow \tFollow the input."},
        {0, 0, nullptr, nullptr, nullptr, nullptr},
    };
    const int width = size > 0 ? 1 + data[0] % 120 : 80;
    const int last_min = size > 1 ? data[1] % 60 : 40;
    std::ostringstream out;
    option::PrintUsageImplementation::OStreamWriter writer(out);
    option::PrintUsageImplementation::printUsage(writer, usage, width, last_min, size > 2 ? 1 + data[2] % 80 : 60);
}
