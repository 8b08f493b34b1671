/*
 * Asks dpkg-query which package holds a path and accepts only what its output states for exactly
 * that path. The path is normalised first, then used in two forms: escaped as the search pattern,
 * and plain for comparison with the output lines. The parser is separate from the tool run and
 * works on text alone.
 */
#include "appframework/package_owner.h"

#include <string_view>

#include "base/run_tool.h"

namespace {

constexpr char kDpkgQuery[] = "/usr/bin/dpkg-query";

// dpkg-query takes its argument as a shell wildcard pattern: a backslash
// makes each special character stand for itself.
std::string literalPattern(std::string_view path)
{
    // For example "/opt/a[1]" becomes "/opt/a\[1\]".
    std::string pattern;
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// Spaces are not accepted, which is what makes the head of a diversion line fail; an empty name
// fails the length test.
bool isPackageName(std::string_view name)
{
    // Debian's package names, with an optional ":architecture".
    if (name.size() < 2) return false;
    const auto good = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ':';
    };
    if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'))) return false;
    for (char c : name)
        if (!good(c)) return false;
    return true;
}

std::string_view trimmedName(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

} // namespace

std::vector<std::string> KTPackagesInSearchOutput(const std::string& output, const std::string& path)
{
    const std::string_view text = output;
    std::vector<std::string> owners;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // The separator is a colon with a space, so an architecture suffix does not end the list:
        // "velmora, velmora-data:amd64: /opt/velmora" splits before the path and yields "velmora"
        // and "velmora-data:amd64".
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos || line.substr(colon + 2) != path) continue;
        // A diversion line's head has spaces in it and so is no list of
        // package names; a line with any such head names nobody.
        std::vector<std::string> names;
        const std::string_view packages = line.substr(0, colon);
        bool allNames = true;
        // The bound includes size() so that a trailing comma or an empty head yields an empty
        // name, which rejects the line. After the last name at is size() + 1 and the loop ends.
        for (std::size_t at = 0; at <= packages.size() && allNames;) {
            std::size_t next = packages.find(',', at);
            if (next == std::string_view::npos) next = packages.size();
            const std::string_view name = trimmedName(packages.substr(at, next - at));
            allNames = isPackageName(name);
            names.emplace_back(name);
            at = next + 1;
        }
        if (allNames) owners.insert(owners.end(), names.begin(), names.end());
    }
    return owners;
}

std::optional<std::string> KTPackageOwningPath(const std::string& path, const std::string& adminDir)
{
    // Output is parsed line by line, so a path containing a newline could never equal the rest of
    // one line.
    if (path.empty() || path[0] != '/' || path.find('\n') != std::string::npos) return std::nullopt;
    // Trailing slashes would defeat the exact comparison: "/opt/velmora//" becomes "/opt/velmora",
    // while "/" itself is kept.
    std::string wanted = path;
    while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();

    std::vector<std::string> arguments;
    if (!adminDir.empty()) arguments.push_back("--admindir=" + adminDir);
    // "--" keeps a path that starts like an option a path.
    arguments.insert(arguments.end(), {"-S", "--", literalPattern(wanted)});
    ns::Data out, err;
    KT::tool_options options;
    options.time_limit = 30;
    const auto result = KT::run_tool(kDpkgQuery, arguments, ns::Data{}, &out, &err, options);
    if (result.end != KT::tool_end::exited || result.status != 0) return std::nullopt;

    // The unescaped path is passed here, because the output shows the path itself and not the
    // pattern.
    const auto owners = KTPackagesInSearchOutput(std::string(out.view()), wanted);
    if (owners.empty()) return std::nullopt;
    return owners.front();
}
