#include "base/path.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

extern char** environ;

namespace kestrune::filesystem::v1 {
// Lets GoogleTest show a path as its quoted text instead of its elements.
void PrintTo(const path& p, std::ostream* os)
{
    *os << '"' << p.native().str() << '"';
}
}  // namespace kestrune::filesystem::v1

namespace {

namespace fs = kestrune::filesystem::v1;
using kestrune::u8string;

// ------------------------------------------------------------ oracle runner

// Runs a Debian tool with an argument vector (no shell), feeds it `input` on
// standard input and returns its standard output. Fails the test on a launch
// failure or a non-zero exit.
std::string run_tool(const std::vector<std::string>& args, const std::string& input = {})
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        ADD_FAILURE() << "cannot run " << args[0] << ": " << std::strerror(rc);
        return {};
    }
    // Inputs here are a few bytes, far below the pipe's capacity.
    if (!input.empty() && write(in[1], input.data(), input.size()) != ssize_t(input.size()))
        ADD_FAILURE() << "short write to " << args[0];
    close(in[1]);

    std::string result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            result.append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0] << " failed";
    return result;
}

// Splits the NUL-terminated records that the coreutils print with -z.
std::vector<std::string> nul_records(const std::string& output)
{
    std::vector<std::string> records;
    size_t start = 0;
    for (size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\0') {
            records.push_back(output.substr(start, i - start));
            start = i + 1;
        }
    }
    return records;
}

// ------------------------------------------------------------ elements

struct Element {
    std::string text;
    int64_t code_point;  // index of the element's first code point
};

struct ElementsCase {
    std::string text;
    std::vector<Element> elements;
};

const std::vector<ElementsCase>& elements_cases()
{
    static const std::vector<ElementsCase> cases = {
        {"", {}},
        {"/", {{"/", 0}}},
        {"//", {{"/", 0}, {".", 1}}},
        {"///", {{"/", 0}, {".", 1}}},
        {"//a", {{"/", 0}, {"a", 2}}},
        {"/usr/lib", {{"/", 0}, {"usr", 1}, {"lib", 5}}},
        {"/usr//lib/", {{"/", 0}, {"usr", 1}, {"lib", 6}, {".", 9}}},
        {"usr/lib", {{"usr", 0}, {"lib", 4}}},
        {"a", {{"a", 0}}},
        {"a//", {{"a", 0}, {".", 1}}},
        {"/a/", {{"/", 0}, {"a", 1}, {".", 2}}},
        {"./a/../b", {{".", 0}, {"a", 2}, {"..", 4}, {"b", 7}}},
        {"{3F2A0C1E-5B7D-4E9A-8C61-0F2B3D4E5A6B}/x/y",
         {{"{3F2A0C1E-5B7D-4E9A-8C61-0F2B3D4E5A6B}", 0}, {"x", 39}, {"y", 41}}},
        // Case and Unicode form are kept; positions count code points.
        {"/\u00E9t\u00E9//na\u00EFve/", {{"/", 0}, {"\u00E9t\u00E9", 1}, {"na\u00EFve", 6}, {".", 11}}},
        {"/\U0001D11Ex/Y", {{"/", 0}, {"\U0001D11Ex", 1}, {"Y", 4}}},
        {"\u65E5\u672C/\u8A9E", {{"\u65E5\u672C", 0}, {"\u8A9E", 3}}},
    };
    return cases;
}

// Byte offset of code point `index` in `text`, found by utfcpp rather than
// by the path code.
ptrdiff_t byte_offset(const std::string& text, int64_t index)
{
    auto it = text.begin();
    utf8::advance(it, index, text.end());
    return it - text.begin();
}

TEST(PathElements, ForwardWalkGivesElementsAndPositions)
{
    for (const auto& c : elements_cases()) {
        SCOPED_TRACE(c.text);
        const fs::path p(c.text);
        std::vector<Element> seen;
        for (auto it = p.begin(); !(it == p.end()); ++it) {
            seen.push_back({it->str(), it.position().index()});
            EXPECT_EQ(it.position().base() - p.native().data(),
                      byte_offset(c.text, it.position().index()));
            ASSERT_LT(seen.size(), 10u) << "walk does not end";
        }
        ASSERT_EQ(seen.size(), c.elements.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].text, c.elements[i].text) << "element " << i;
            EXPECT_EQ(seen[i].code_point, c.elements[i].code_point) << "element " << i;
        }
        // The end iterator carries the empty element at the end of the text.
        EXPECT_TRUE(p.end()->empty());
        EXPECT_EQ(p.end().position().index(), int64_t(p.native().length()));
    }
}

TEST(PathElements, BackwardWalkMirrorsForwardWalk)
{
    // Both directions must agree on every element and position, except for a
    // text of separators alone, whose walk back from the end stops at the
    // root straight away (checked in LastElement).
    for (const auto& c : elements_cases()) {
        if (c.text.empty() || c.text.find_first_not_of('/') == std::string::npos)
            continue;
        SCOPED_TRACE(c.text);
        const fs::path p(c.text);
        std::vector<Element> seen;
        for (auto it = p.end(); !(it == p.begin());) {
            --it;
            seen.push_back({it->str(), it.position().index()});
            ASSERT_LT(seen.size(), 10u);
        }
        std::reverse(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), c.elements.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].text, c.elements[i].text) << "element " << i;
            EXPECT_EQ(seen[i].code_point, c.elements[i].code_point) << "element " << i;
        }
    }
}

TEST(PathElements, LastElement)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"}, {"//", "/"}, {"///", "/"}, {"/a/b/", "."}, {"/a/b", "b"},
        {"a", "a"}, {"a//", "."}, {"/a//b", "b"}, {"x/\u00FC", "\u00FC"},
    };
    for (const auto& [text, last] : cases) {
        const fs::path p(text);
        auto it = fs::detail::last_element(p);
        EXPECT_EQ(it->str(), last) << text;
        EXPECT_FALSE(it == p.end()) << text;
    }
    const fs::path empty;
    EXPECT_TRUE(fs::detail::last_element(empty) == empty.end());
}

TEST(PathElements, IteratorMisuseThrows)
{
    const fs::path a("/x/y");
    const fs::path same_text("/x/y");
    try {
        (void)(a.begin() == same_text.begin());
        ADD_FAILURE() << "iterators of two path objects compared";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Comparing utf-8 iterators defined with different ranges");
    }
    EXPECT_THROW((void)fs::detail::mismatch(a.begin(), a.end(), same_text.begin(), a.end()),
                 std::logic_error);

    auto end = a.end();
    EXPECT_THROW(++end, std::out_of_range);
    auto first = a.begin();
    EXPECT_THROW(--first, std::out_of_range);

    // Post-increment hands back the old position.
    auto it = a.begin();
    auto old = it++;
    EXPECT_EQ(old->str(), "/");
    EXPECT_EQ(it->str(), "x");
}

TEST(PathElements, IteratorWorksWithStandardAlgorithms)
{
    const fs::path p("/srv//data/./logs/");
    std::vector<std::string> names;
    std::transform(p.begin(), p.end(), std::back_inserter(names),
                   [](const u8string& e) { return e.str(); });
    EXPECT_EQ(names, (std::vector<std::string>{"/", "srv", "data", ".", "logs", "."}));
    EXPECT_EQ(std::distance(p.begin(), p.end()), 6);
}

// ------------------------------------------------------------ construction

TEST(PathConstruction, KeepsTextAndRefusesInvalidUtf8)
{
    const fs::path from_c("/a//b/");
    const fs::path from_std(std::string("/a//b/"));
    const fs::path from_u8(u8string("/a//b/"));
    for (const fs::path* p : {&from_c, &from_std, &from_u8})
        EXPECT_STREQ(p->c_str(), "/a//b/");  // never normalised
    EXPECT_TRUE(fs::path().empty());

    EXPECT_THROW(fs::path("\xC0\x80"), utf8::invalid_utf8);
    EXPECT_THROW(fs::path(std::string("/a/\xED\xA0\x80")), utf8::invalid_utf8);

    fs::path moved_from("/m");
    fs::path moved(std::move(moved_from));
    EXPECT_STREQ(moved.c_str(), "/m");

    fs::path x("/x"), y("y");
    swap(x, y);
    EXPECT_STREQ(x.c_str(), "y");
    EXPECT_STREQ(y.c_str(), "/x");
}

// ------------------------------------------------------------ decomposition

struct NameCase {
    const char* text;
    const char* filename;
    const char* stem;
    const char* extension;
};

const NameCase name_cases[] = {
    {"", "", "", ""},
    {"/", "/", "/", ""},
    {"//", "/", "/", ""},
    {"/a/b/", ".", ".", ""},
    {"a//", ".", ".", ""},
    {".", ".", ".", ""},
    {"..", "..", "..", ""},
    {"/x/..", "..", "..", ""},
    {".profile", ".profile", "", ".profile"},
    {"/home/u/.profile", ".profile", "", ".profile"},
    {"archive.tar.gz", "archive.tar.gz", "archive.tar", ".gz"},
    {"/var/log/syslog", "syslog", "syslog", ""},
    {"/dir.d/file", "file", "file", ""},
    {"name.", "name.", "name", "."},
    {"/a//b.txt", "b.txt", "b", ".txt"},
    {"/donn\u00E9es/\u00E9t\u00E9.tar.gz", "\u00E9t\u00E9.tar.gz", "\u00E9t\u00E9.tar", ".gz"},
    {"/\u65E5\u672C.\u8A9E", "\u65E5\u672C.\u8A9E", "\u65E5\u672C", ".\u8A9E"},
    {"na\u00EFve", "na\u00EFve", "na\u00EFve", ""},
};

TEST(PathDecomposition, FilenameStemExtension)
{
    for (const auto& c : name_cases) {
        const fs::path p(c.text);
        EXPECT_EQ(p.filename().native().str(), c.filename) << c.text;
        EXPECT_EQ(p.stem().native().str(), c.stem) << c.text;
        EXPECT_EQ(p.extension().native().str(), c.extension) << c.text;
    }
}

TEST(PathDecomposition, FilenameAgreesWithBasenameWithoutTrailingSeparator)
{
    // basename(1) ignores trailing separators, where filename gives "."; for
    // every other non-empty text the two must agree.
    std::vector<std::string> args = {"basename", "-a", "-z", "--"};
    std::vector<fs::path> paths;
    for (const auto& c : name_cases) {
        const std::string text = c.text;
        if (text.empty() || text.back() == '/')
            continue;
        args.push_back(text);
        paths.emplace_back(text);
    }
    for (const auto& c : elements_cases()) {
        if (c.text.empty() || c.text.back() == '/')
            continue;
        args.push_back(c.text);
        paths.emplace_back(c.text);
    }
    const auto expected = nul_records(run_tool(args));
    ASSERT_EQ(expected.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(paths[i].filename().native().str(), expected[i]) << paths[i].native();
}

struct ParentCase {
    const char* text;
    const char* parent;
};

const ParentCase parent_cases[] = {
    {"", ""},
    {"/", ""},
    {"//", ""},
    {"a", ""},
    {"/a", "/"},
    {"/a/b", "/a"},
    {"/a/b/", "/a/b"},
    {"/a//b//c", "/a/b"},
    {"a/b", "a"},
    {"./a/../b", "./a/.."},
    {"//a", "/"},
    {"/\u00E9t\u00E9//x", "/\u00E9t\u00E9"},
};

TEST(PathDecomposition, ParentPathAndRemoveFilename)
{
    for (const auto& c : parent_cases) {
        const fs::path p(c.text);
        EXPECT_EQ(p.parent_path().native().str(), c.parent) << c.text;
        fs::path q(c.text);
        EXPECT_EQ(q.remove_filename().native().str(), c.parent) << c.text;
    }
}

TEST(PathDecomposition, ParentPathAgreesWithDirname)
{
    // dirname(1) and parent_path agree, up to doubled separators (dirname
    // keeps them, parent_path rebuilds with single ones), on texts that hold
    // a separator and do not end with one. They differ by design elsewhere:
    // "a" gives "." there and the empty path here; "/" gives "/" there and
    // the empty path here; "/a/b/" gives "/a" there and "/a/b" here.
    std::vector<std::string> args = {"dirname", "-z", "--"};
    std::vector<fs::path> paths;
    auto consider = [&](const std::string& text) {
        if (text.empty() || text.back() == '/' || text.find('/') == std::string::npos)
            return;
        args.push_back(text);
        paths.emplace_back(text);
    };
    for (const auto& c : parent_cases)
        consider(c.text);
    for (const auto& c : elements_cases())
        consider(c.text);
    const auto expected = nul_records(run_tool(args));
    ASSERT_EQ(expected.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string collapsed = expected[i];
        collapsed.erase(std::unique(collapsed.begin(), collapsed.end(),
                                    [](char a, char b) { return a == '/' && b == '/'; }),
                        collapsed.end());
        EXPECT_EQ(paths[i].parent_path().native().str(), collapsed) << paths[i].native();
    }
}

TEST(PathDecomposition, RootDirectoryAndRootPath)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"a/b", ""}, {"/", "/"}, {"//a", "/"}, {"/usr/lib", "/"}, {"./x", ""},
    };
    for (const auto& [text, root] : cases) {
        const fs::path p(text);
        EXPECT_EQ(p.root_directory().native().str(), root) << text;
        EXPECT_EQ(p.root_path().native().str(), root) << text;
    }
}

TEST(PathDecomposition, ReplaceExtension)
{
    struct Case {
        const char* text;
        const char* extension;
        const char* result;
    };
    const Case cases[] = {
        {"/a//b.txt", "txt.gz", "/a/b.txt.gz"},
        {"/a//b.txt", "", "/a/b"},
        {"/a/b.txt", ".log", "/a/b.log"},
        {"archive.tar.gz", "zip", "archive.tar.zip"},
        {"noext", "c", "noext.c"},
        {".profile", "bak", ".bak"},
        {"/x/\u00E9t\u00E9.txt", "\u00E9", "/x/\u00E9t\u00E9.\u00E9"},
        {"", "txt", ".txt"},
    };
    for (const auto& c : cases) {
        fs::path p(c.text);
        fs::path& same = p.replace_extension(c.extension);
        EXPECT_EQ(&same, &p);
        EXPECT_EQ(p.native().str(), c.result) << c.text << " + " << c.extension;
    }
    fs::path defaulted("/d/f.o");
    EXPECT_STREQ(defaulted.replace_extension().c_str(), "/d/f");
}

// ------------------------------------------------------------ append

TEST(PathAppend, SeparatorRules)
{
    struct Case {
        const char* base;
        const char* component;
        int style;
        const char* result;
    };
    const Case cases[] = {
        {"/", "usr", 1, "/usr"},
        {"/usr", "lib", 1, "/usr/lib"},
        {"/usr", "/lib", 1, "/usr/lib"},
        {"/usr/", "/lib", 1, "/usr//lib"},
        {"/a/", "/x", 1, "/a//x"},
        {"/usr/", "lib", 1, "/usr/lib"},
        {"", "lib", 1, "lib"},
        {"", "/lib", 1, "/lib"},
        {"/usr", "", 1, "/usr"},
        {"", "", 1, ""},
        {"a", "b/", 1, "a/b/"},
        {"/\u00E9", "\u00FC", 1, "/\u00E9/\u00FC"},
        // Any style other than 2 is the slash.
        {"a", "b", 0, "a/b"},
        {"a", "b", 7, "a/b"},
        {"C:", "dir", 2, "C:\\dir"},
        {"C:\\", "dir", 2, "C:\\dir"},
        {"C:", "\\dir", 2, "C:\\dir"},
        {"a/", "b", 2, "a/\\b"},
    };
    for (const auto& c : cases) {
        fs::path p(c.base);
        EXPECT_EQ(&p.append(c.component, c.style), &p);
        EXPECT_EQ(p.native().str(), c.result) << '"' << c.base << "\" + \"" << c.component
                                              << "\" style " << c.style;
        if (c.style == 1) {
            const fs::path base(c.base);
            EXPECT_EQ((base / u8string(c.component)).native().str(), c.result);
            EXPECT_STREQ(base.c_str(), c.base);  // operator/ leaves its operand
            fs::path q(c.base);
            q /= c.component;
            EXPECT_EQ(q.native().str(), c.result);
        }
    }
}

// ------------------------------------------------------------ comparison

struct CompareCase {
    const char* a;
    const char* b;
    int sign;
};

const CompareCase compare_cases[] = {
    {"/a//b", "/a/b", 0},
    {"/a/b/", "/a/b", 1},        // the extra "." element
    {"/a/b/", "/a/b/.", 0},      // same elements
    {"/a//x", "/a/x", 0},
    {"./a", "a", -1},            // "." sorts before "a"
    {"", "", 0},
    {"", "/", -1},
    {"a", "b", -1},
    {"/a", "a", -1},             // "/" (0x2F) before "a"
    {"/A", "/a", -1},            // case counts
    {"/a/b", "/a/bc", -1},
    {"//", "/", 1},              // [/] [.] against [/]
    {"/x/\u00E9", "/x/f", -1},   // e + acute orders before f
    {"/x/\u00E9", "/x/e", 1},
    {"/\u00C5", "/\u212B", 0},   // canonically equivalent names
    {"/\u212Aelvin", "/Kelvin", 0},
};

int sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST(PathCompare, ElementWise)
{
    for (const auto& c : compare_cases) {
        const fs::path a(c.a), b(c.b);
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(sign(a.compare(b)), c.sign);
        EXPECT_EQ(sign(b.compare(a)), -c.sign);
        EXPECT_EQ(a == b, c.sign == 0);
        EXPECT_EQ(a < b, c.sign < 0);
        EXPECT_EQ(a > b, c.sign > 0);
    }
}

TEST(PathCompare, HashAgreesWithEquality)
{
    // Every pair that compares equal must hash equal, or an unordered set
    // would keep both or miss one depending on buckets.
    std::vector<std::string> texts;
    for (const auto& c : compare_cases) {
        texts.push_back(c.a);
        texts.push_back(c.b);
    }
    for (const char* t : {"/a///b", "a//b/", "a/b//", "/a/b/./", "/\u00C5//x", "/\u212B/x/"})
        texts.push_back(t);

    const std::hash<fs::path> hash;
    std::vector<fs::path> paths(texts.begin(), texts.end());
    size_t classes = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        bool first_of_class = true;
        for (size_t j = 0; j < paths.size(); ++j) {
            if (paths[i].compare(paths[j]) != 0)
                continue;
            EXPECT_EQ(hash(paths[i]), hash(paths[j])) << texts[i] << " and " << texts[j];
            if (j < i)
                first_of_class = false;
        }
        classes += first_of_class;
    }

    std::unordered_set<fs::path> set(paths.begin(), paths.end());
    EXPECT_EQ(set.size(), classes);
    EXPECT_EQ(set.count(fs::path("/a/b")), 1u);
    EXPECT_EQ(set.count(fs::path("/a////b")), 1u);
    EXPECT_EQ(set.count(fs::path("/a/b/c")), 0u);
}

TEST(PathCompare, HashSeparatesDifferentPaths)
{
    // Not required for correctness, but a hash that lumps these together
    // would make every lookup a linear search.
    const char* texts[] = {"/a", "/b", "a", "/a/", "/ab", "/a/b", "/b/a", "", "/", "//",
                           "/\u00E9", "/e", "/\u00C5"};
    const std::hash<fs::path> hash;
    std::unordered_set<size_t> hashes;
    for (const char* t : texts)
        hashes.insert(hash(fs::path(t)));
    EXPECT_EQ(hashes.size(), std::size(texts));
}

// ------------------------------------------------------------ relative

TEST(PathRelative, ElementWiseRules)
{
    struct Case {
        const char* p;
        const char* base;
        const char* result;
    };
    const Case cases[] = {
        {"/Volumes/Data/a/b", "/Volumes/Data", "a/b"},
        {"/Users/me/f", "/System/Volumes/Data", "Users/me/f"},  // only "/" shared
        {"/a", "/a/b", ""},                                      // no ".." made
        {"/a/b", "/a/b", "."},
        {"/a//b/", "/a/b/", "."},
        {"/a/b", "/a/b/", ""},     // "/a/b/" has one more element, "."
        {"/a/b/c", "/a/x/y", "b/c"},
        {"a/b", "x/y", ""},       // first elements differ
        {"/a", "a", ""},
        {"", "", ""},
        {"", "/a", ""},
        {"/\u00E9t\u00E9/d\u00E9j\u00E0/x", "/\u00E9t\u00E9", "d\u00E9j\u00E0/x"},
        {"/a/b/", "/a", "b/."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::relative(c.p, c.base).native().str(), c.result)
            << c.p << " relative to " << c.base;
    }
}

TEST(PathRelative, AgreesWithRealpathBelowTheBase)
{
    // realpath(1) and relative agree when p lies at or below base (absolute,
    // without "." or ".." elements or trailing separators, which realpath
    // would resolve). Elsewhere they differ by design: realpath climbs out of
    // base with "..", relative only drops the common prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"/Volumes/Data/a/b", "/Volumes/Data"},
        {"/Volumes//Data/a", "/Volumes/Data"},
        {"/x", "/"},
        {"/a/b", "/a/b"},
        {"/srv/\u00E9t\u00E9/\u65E5\u672C", "/srv"},
        {"/one/two/three/four", "/one/two"},
    };
    for (const auto& [p, base] : cases) {
        const auto out = nul_records(
            run_tool({"realpath", "-m", "-s", "-z", std::string("--relative-to=") + base, "--", p}));
        ASSERT_EQ(out.size(), 1u) << p;
        EXPECT_EQ(fs::relative(p, base).native().str(), out[0]) << p << " relative to " << base;
    }
}

// ------------------------------------------------------------ plain splitting

TEST(PathLastComponent, IgnoresTrailingSeparators)
{
    struct Case {
        const char* text;
        int style;
        const char* result;
    };
    const Case cases[] = {
        {"/a/b/", 1, "b"},   {"/", 1, "/"},        {"//", 1, "/"},  {"", 1, ""},
        {"a//", 1, "a"},     {"a", 1, "a"},        {"/a/b", 1, "b"},
        {"/x/na\u00EFve//", 1, "na\u00EFve"},      {"C:\\dir\\f\\", 2, "f"},
        {"a\\b/c", 2, "b/c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::last_component(c.text, c.style).native().str(), c.result) << c.text;
    }
    // filename differs where the text ends with a separator.
    EXPECT_EQ(fs::path("a//").filename().native().str(), ".");
}

TEST(PathLastComponent, AgreesWithBasename)
{
    std::vector<std::string> args = {"basename", "-a", "-z", "--"};
    std::vector<std::string> texts;
    for (const auto& c : elements_cases())
        if (!c.text.empty())
            texts.push_back(c.text);
    for (const auto& c : name_cases)
        if (*c.text)
            texts.push_back(c.text);
    args.insert(args.end(), texts.begin(), texts.end());
    const auto expected = nul_records(run_tool(args));
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(fs::last_component(texts[i]).native().str(), expected[i]) << texts[i];
}

TEST(PathCollapseSeparators, Table)
{
    struct Case {
        const char* text;
        int style;
        const char* result;
    };
    const Case cases[] = {
        {"/a//x", 1, "/a/x"},
        {"//", 1, "/"},
        {"////a///b//", 1, "/a/b/"},
        {"a/b", 1, "a/b"},
        {"", 1, ""},
        {"/\u00E9//\u00FC///", 1, "/\u00E9/\u00FC/"},
        {"a\\\\b", 1, "a\\\\b"},  // backslashes are not slash-style separators
        // Backslash style leaves the first two code points alone.
        {"\\\\server\\\\share", 2, "\\\\server\\share"},
        {"\\\\\\\\a\\\\b", 2, "\\\\\\a\\b"},
        // The start is a code-point position: here the second backslash.
        {"\u00E9\\\\\\x", 2, "\u00E9\\\\x"},
        {"a//b", 2, "a//b"},
    };
    for (const auto& c : cases) {
        fs::path p(c.text);
        fs::detail::collapse_separators(p, c.style);
        EXPECT_EQ(p.native().str(), c.result) << c.text << " style " << c.style;
    }
}

TEST(PathCollapseSeparators, AgreesWithTrSqueezeAndKeepsElements)
{
    const char* texts[] = {"/a//x", "///", "a////b/c//", "/\u00E9t\u00E9//na\u00EFve///x",
                           "no/doubles", "//a//b//"};
    for (const char* t : texts) {
        fs::path p(t);
        fs::detail::collapse_separators(p);
        EXPECT_EQ(p.native().str(), run_tool({"tr", "-s", "/"}, t)) << t;
        // Squeezing never changes the elements, except that a text of
        // separators alone ([/] [.]) becomes the root.
        if (std::string(t).find_first_not_of('/') != std::string::npos) {
            EXPECT_EQ(p.compare(fs::path(t)), 0) << t;
        }
        // The count is recomputed from the new text.
        EXPECT_EQ(p.native().length(), u8string(p.native().str()).length()) << t;
    }
}

}  // namespace
