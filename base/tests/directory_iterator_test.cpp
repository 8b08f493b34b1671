/*
 * Checks the directory iterator by walking scratch trees and comparing what it yields with find,
 * stat and realpath run on the same trees. Most tests pass through walk, which collects a line for
 * each named entry and the errors met, and set the result against find_lines. Unsorted comparisons
 * also check the order, so the tree must not change between the two readings. Constructing an
 * iterator gives a flat listing that already stands on its first entry, while open gives a
 * recursive walk that needs an increment to reach one. The default-constructed iterator is the end
 * of both.
 */
#include "base/directory_iterator.h"

#include "base/tests/command_output.h"
#include "base/tests/fs_test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = kestrune::filesystem::v1;
using fs::directory_options;
using kt_test::command_output;
using kt_test::shell_quote;

namespace {

// find(1)'s letter for a type.
char type_letter(fs::file_type t) {
    // The letters are those of find's %y, so lines from both sides can be compared as text. The
    // question mark matches none of them, so an unexpected type shows up as a difference.
    switch (t) {
    case fs::file_type::regular: return 'f';
    case fs::file_type::directory: return 'd';
    case fs::file_type::symlink: return 'l';
    case fs::file_type::fifo: return 'p';
    case fs::file_type::socket: return 's';
    case fs::file_type::character: return 'c';
    case fs::file_type::block: return 'b';
    default: return '?';
    }
}

// Strips the root and its slash. The slash is part of the test so that "/t/ab/x" is not taken to
// lie below "/t/a". A path outside the root, as found behind a followed link, comes back whole.
std::string relative_to(const std::string& root, const fs::path& p) {
    const std::string& bytes = p.native().bytes();
    if (bytes.rfind(root + "/", 0) == 0)
        return bytes.substr(root.size() + 1);
    return bytes;
}

// Errors are kept apart from the lines, so a test can check that a walk went on after an error as
// well as which errors it met.
struct walk_result {
    std::vector<std::string> lines;  // one per entry, in order
    std::vector<std::error_code> errors;
};

// Walks with the error-code forms; each line is made by `line` from the
// entry's path relative to the root, its type and the iterator's state.
template <class Line>
walk_result walk(const std::string& root, directory_options options, Line line) {
    walk_result out;
    std::error_code ec;
    // The iterator from open stands before the first entry, which is why the loop starts with an
    // increment.
    fs::directory_iterator it = fs::directory_iterator::open(root, options, ec), end;
    if (ec)
        out.errors.push_back(ec);
    // Reaching the end iterator stops the loop, not an error: an increment can report one and
    // still leave more entries to come.
    for (it.increment(ec); it != end; it.increment(ec)) {
        if (ec)
            out.errors.push_back(ec);
        // An entry with an empty path names no item. It can accompany an error, which has been
        // recorded just above, and adds no line.
        if (!it->path().empty())
            out.lines.push_back(line(relative_to(root, it->path()), it));
    }
    // An increment that fails and reaches the end at once never enters the loop body, so its error
    // is picked up here.
    if (ec)
        out.errors.push_back(ec);
    return out;
}

// The common case: the relative path alone, without type or depth.
walk_result walk_paths(const std::string& root, directory_options options) {
    return walk(root, options, [](const std::string& rel, const fs::directory_iterator&) { return rel; });
}

// The newline that ends the last line adds no empty element, so empty output gives an empty list.
// A name holding a newline would be split in two.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Runs find below the root. "-mindepth 1" leaves out the root itself, which the iterator does not
// list either. The text in before goes ahead of the path, where find wants options such as "-L ".
// The expression reaches the shell as it stands, so its parentheses and patterns must be escaped
// by the caller.
std::vector<std::string> find_lines(const std::string& root, const std::string& expression,
                                    const std::string& before = "") {
    return lines_of(command_output("find " + before + shell_quote(root) + " -mindepth 1 " + expression +
                                   " 2>/dev/null"));
}

// A tree with every kind of item, a little depth and hidden items.
void build_tree(const kt_test::scratch_tree& tree) {
    // Folders are made before the items in them, so the order of these lines matters.
    tree.file("file", "12345");
    tree.file(".hidden_file");
    tree.dir("dir");
    tree.file("dir/inner", "abc");
    tree.dir("dir/deeper");
    tree.file("dir/deeper/leaf");
    tree.dir("dir/.hidden_dir");
    tree.file("dir/.hidden_dir/secret");
    tree.dir("empty");
    // The target comes first and the new name second. "nowhere" is never made, so the last of the
    // three links leads to nothing.
    tree.link("file", "link_to_file");
    tree.link("dir", "link_to_dir");
    tree.link("nowhere", "dangling");
    tree.fifo("pipe");
}

TEST(DirectoryIterator, ListingAgreesWithFind) {
    kt_test::scratch_tree tree;
    build_tree(tree);
    std::vector<std::string> ours;
    std::error_code ec;
    // The constructor already stands on the first entry, so the loop reads before it increments. A
    // flat listing reports depth 0 throughout.
    for (fs::directory_iterator it(tree.root(), directory_options::none, ec), end; it != end; it.increment(ec)) {
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(it.depth(), 0);
        ours.push_back(relative_to(tree.root(), it->path()) + " " + type_letter(it->type()));
    }
    // The loop body does not see the result of the increment that reached the end; this line does.
    EXPECT_FALSE(ec);
    // Entries come in the order the directory gives them, as find's do.
    EXPECT_EQ(ours, find_lines(tree.root(), "-maxdepth 1 -printf '%P %y\\n'"));
}

TEST(DirectoryIterator, RecursiveWalkAgreesWithFind) {
    kt_test::scratch_tree tree;
    build_tree(tree);
    // find counts the start folder as depth 0 and the iterator counts its items as 0, hence the
    // added one: dir/deeper/leaf has depth 2 here and 3 in find.
    const auto ours = walk(tree.root(), directory_options::none, [](const std::string& rel, const fs::directory_iterator& it) {
        return rel + " " + type_letter(it->type()) + " " + std::to_string(it.depth() + 1);
    });
    EXPECT_TRUE(ours.errors.empty());
    EXPECT_EQ(ours.lines, find_lines(tree.root(), "-printf '%P %y %d\\n'"));
}

TEST(DirectoryIterator, OptionsAgreeWithFindExpressions) {
    kt_test::scratch_tree tree;
    build_tree(tree);
    // A folder named like a package, with two levels below it, so that skip_package_contents has
    // something to leave out.
    tree.dir("Viewer.app");
    tree.dir("Viewer.app/Contents");
    tree.file("Viewer.app/Contents/Info.plist");
    struct row {
        const char* label;
        directory_options options;
        std::string find_expression;
    };
    // Each option beside the find expression with the same effect. "-prune" keeps find from
    // entering a folder. A hidden item is pruned without being printed, so it vanishes with its
    // contents, while a package is printed before it is pruned, so only its contents are missing.
    const row rows[] = {
        {"no_recurse", directory_options::no_recurse, "-maxdepth 1 -printf '%P\\n'"},
        {"skip_hidden", directory_options::skip_hidden, "\\( -name '.*' -prune \\) -o -printf '%P\\n'"},
        {"skip_package_contents", directory_options::skip_package_contents,
         "\\( -name '*.app' -printf '%P\\n' -prune \\) -o -printf '%P\\n'"},
        {"skip_hidden and no_recurse", directory_options::skip_hidden | directory_options::no_recurse,
         "-maxdepth 1 \\( -name '.*' -prune \\) -o -printf '%P\\n'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        const auto ours = walk_paths(tree.root(), r.options);
        EXPECT_TRUE(ours.errors.empty());
        EXPECT_EQ(ours.lines, find_lines(tree.root(), r.find_expression));
    }
}

TEST(DirectoryIterator, FollowingLinksAgreesWithFindL) {
    // The target lies in a tree of its own, so the link leads out of the walked root.
    kt_test::scratch_tree outside;
    outside.dir("target");
    outside.file("target/a");
    outside.dir("target/b");
    outside.file("target/b/c");
    kt_test::scratch_tree tree;
    build_tree(tree);
    tree.link(outside.at("target"), "outward");

    // A followed link is entered through its real folder, so its items carry
    // that folder's path: compare names and depths.
    const auto line = [](const std::string&, const fs::directory_iterator& it) {
        return it->path().filename().native().bytes() + " " + std::to_string(it.depth() + 1);
    };
    const auto followed = walk(tree.root(), directory_options::follow_directory_symlink, line);
    EXPECT_TRUE(followed.errors.empty());
    // build_tree's link_to_dir leads to a folder inside the same tree. find -L lists that folder's
    // contents both under its own name and behind the link, so the iterator has to do so too: a
    // second visit is not a cycle.
    EXPECT_EQ(followed.lines, find_lines(tree.root(), "-printf '%f %d\\n'", "-L "));

    const auto not_followed = walk(tree.root(), directory_options::none, line);
    EXPECT_EQ(not_followed.lines, find_lines(tree.root(), "-printf '%f %d\\n'"));

    // Items below a followed link: paths in the real folder.
    bool saw_inside = false;
    std::error_code ec;
    for (auto it = fs::directory_iterator::open(tree.root(), directory_options::follow_directory_symlink, ec);
         it != fs::directory_iterator(); it.increment(ec)) {
        // Only target/b/c has this name, so the file name alone identifies it, whatever folder the
        // path runs through.
        if (it->path().filename().native().bytes() == "c") {
            saw_inside = true;
            // "realpath -z" ends its output with a NUL instead of a newline. Passing it on through
            // c_str() cuts it there, so the expected text is the bare path.
            EXPECT_EQ(it->path().native().bytes(),
                      command_output("realpath -z " + shell_quote(outside.at("target/b/c"))).c_str());
        }
    }
    // Without this check a walk that never entered the link would pass, as the comparison in the
    // loop would not have run.
    EXPECT_TRUE(saw_inside);
}

TEST(DirectoryIterator, LinkCyclesAreListedButNotEntered) {
    kt_test::scratch_tree tree;
    tree.dir("a");
    tree.file("a/f");
    tree.link("..", "a/up");   // back to the start
    tree.link(".", "a/self");  // to its own folder
    const auto ours = walk_paths(tree.root(), directory_options::follow_directory_symlink);
    EXPECT_TRUE(ours.errors.empty());
    // The directory's order is not fixed by the order of creation, so the names are sorted before
    // they are compared with a written list.
    std::vector<std::string> sorted = ours.lines;
    std::sort(sorted.begin(), sorted.end());
    // Both links appear once, as items, with nothing below them. Entering a/up would bring the
    // start folder's items again, and a/self those of a.
    EXPECT_EQ(sorted, (std::vector<std::string>{"a", "a/f", "a/self", "a/up"}));
}

// A folder that became a symbolic link after its parent was read is not
// entered: the walk descends through the parent's descriptor without
// following a link, so the link's target is neither listed nor named.
TEST(DirectoryIterator, AFolderSwappedForALinkAfterItWasReadIsNotEntered) {
    // The walk starts at "tree", one level below the scratch root, so that the victim and the
    // folder moved aside lie outside it.
    kt_test::scratch_tree tree;
    tree.dir("tree");
    tree.dir("tree/y");
    tree.dir("victim");
    // The extra files make it unlikely that y is the very first entry. If it is, the swap would
    // come too late and the test is skipped below.
    for (int i = 0; i < 20; ++i)
        tree.file("tree/f" + std::to_string(i));
    tree.file("tree/y/inside");
    tree.file("victim/secret");
    std::error_code ec;
    fs::directory_iterator it = fs::directory_iterator::open(tree.at("tree"), directory_options::none, ec), end;
    ASSERT_FALSE(ec) << ec.message();
    // The first entry read brings the whole small folder with it: y's entry
    // still says "folder" when its turn comes.
    it.increment(ec);
    ASSERT_NE(it, end);
    if (relative_to(tree.at("tree"), it->path()) == "y")
        GTEST_SKIP() << "the folder came first: nothing left to swap";
    // The real folder is moved aside and a link takes over its name, in that order because symlink
    // fails on a name in use. The type the walk has already read for y is now out of date.
    ASSERT_EQ(::rename(tree.at("tree/y").c_str(), tree.at("y-aside").c_str()), 0);
    ASSERT_EQ(::symlink(tree.at("victim").c_str(), tree.at("tree/y").c_str()), 0);
    std::vector<std::string> seen;
    std::vector<int> errors;
    for (it.increment(ec); it != end; it.increment(ec)) {
        if (ec)
            errors.push_back(ec.value());
        if (!it->path().empty())
            seen.push_back(relative_to(tree.at("tree"), it->path()));
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "y/secret"), 0);
    // Exactly one error, ELOOP, the code for a link met where none may be followed. The loop still
    // runs to the end, so the failed folder does not cut the walk short.
    EXPECT_EQ(errors, std::vector<int>{ELOOP});
}

TEST(DirectoryIterator, PostorderVisitsComeAfterTheContents) {
    kt_test::scratch_tree tree;
    tree.dir("d");
    tree.file("d/f");
    const auto ours = walk(tree.root(), directory_options::include_postorder,
                           [](const std::string& rel, const fs::directory_iterator& it) {
                               return rel + (it.postorder_visit() ? " post" : "") + " " + std::to_string(it.depth());
                           });
    EXPECT_TRUE(ours.errors.empty());
    // The folder is reported twice at its own depth, with its content between the two: depths 0, 1
    // and 0.
    EXPECT_EQ(ours.lines, (std::vector<std::string>{"d 0", "d/f 1", "d post 0"}));

    // Every directory below the start, in find's order, then once more after
    // its contents (find -depth gives the second visits alone).
    kt_test::scratch_tree big;
    build_tree(big);
    const auto all = walk(big.root(), directory_options::include_postorder,
                          [](const std::string& rel, const fs::directory_iterator& it) {
                              return (it.postorder_visit() ? "post " : "") + rel;
                          });
    // Splits the single walk into first and second visits by the five characters "post ", which
    // begin no name in this tree. The order within both lists is kept.
    std::vector<std::string> first, second;
    for (const auto& l : all.lines) {
        if (l.rfind("post ", 0) == 0)
            second.push_back(l.substr(5));
        else
            first.push_back(l);
    }
    EXPECT_EQ(first, find_lines(big.root(), "-printf '%P\\n'"));
    // "-depth" makes find print a folder after its contents and "-type d" leaves only folders.
    // Links to folders are not of that type, so they must have no second visit.
    EXPECT_EQ(second, find_lines(big.root(), "-depth -type d -printf '%P\\n'"));
}

// On Linux a name beginning "._" is the user's own item, whether or not an
// item of the rest of its name lies beside it: nothing keeps another item's
// data in it, so leaving it out would lose it.
TEST(DirectoryIterator, NamesBeginningWithDotUnderscoreAreOrdinaryItems) {
    // Covers a name with its counterpart (._a beside a), one without (._b), a folder (._c) and the
    // bare prefix itself, at the top level and below a folder.
    kt_test::scratch_tree tree;
    tree.file("a");
    tree.file("._a");
    tree.file("._b");
    tree.dir("._c");
    tree.dir("c");
    tree.file("._");
    tree.file("._dir");
    tree.dir("dir");
    tree.file("dir/._x");
    tree.file("dir/x");
    auto ours = walk_paths(tree.root(), directory_options::none);
    std::sort(ours.lines.begin(), ours.lines.end());
    auto expected = find_lines(tree.root(), "-printf '%P\\n'");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ours.lines, expected);
    // Names one item outright, so the test cannot pass by both lists being empty, as they would be
    // if find and the walk both gave nothing.
    EXPECT_NE(std::find(ours.lines.begin(), ours.lines.end(), "._a"), ours.lines.end());
}

TEST(DirectoryIterator, EmptyAndMissingStartDirectories) {
    kt_test::scratch_tree tree;
    tree.dir("empty");
    // Starts with an error in place, so the check below shows that a successful open clears it.
    std::error_code ec(EIO, std::system_category());
    fs::directory_iterator listing(tree.at("empty"), directory_options::none, ec);
    // An empty folder has no first entry to stand on, so the listing equals the end iterator from
    // the start, without an error.
    EXPECT_EQ(listing, fs::directory_iterator());
    EXPECT_FALSE(ec);
    EXPECT_TRUE(fs::directory_iterator::walk(tree.at("empty"), directory_options::none) == fs::directory_iterator());

    fs::directory_iterator missing(tree.at("missing"), directory_options::none, ec);
    EXPECT_EQ(missing, fs::directory_iterator());
    EXPECT_EQ(ec, std::error_code(ENOENT, std::system_category()));
    // Both ways to start fail alike: the end iterator, with the cause in the error code.
    EXPECT_EQ(fs::directory_iterator::open(tree.at("missing"), directory_options::none, ec), fs::directory_iterator());
    EXPECT_EQ(ec.value(), ENOENT);
    const std::string file = tree.file("file");
    // A start path that exists but is a regular file gives ENOTDIR, not an empty listing.
    EXPECT_EQ(fs::directory_iterator::open(file, directory_options::none, ec), fs::directory_iterator());
    EXPECT_EQ(ec.value(), ENOTDIR);

    try {
        // walk takes no error code, so a failure to open arrives as an exception that carries the
        // code and the path.
        fs::directory_iterator::walk(tree.at("missing"), directory_options::none);
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(e.path1().native().bytes(), tree.at("missing"));
        // The expected text is made by std::system_error from the same code and prefix, so the
        // system's wording of the error is not written into the test.
        EXPECT_EQ(std::string(e.what()), std::system_error(e.code(), "Could not create dir iterator").what());
    }
}

TEST(DirectoryIterator, NamesThatAreNotUtf8AreReportedAndSkipped) {
    kt_test::scratch_tree tree;
    tree.file("good1");
    // The bytes FF and FE occur nowhere in UTF-8. Further down, C3 opens a two-byte sequence that
    // the name ends without completing.
    tree.file(std::string("bad\xFF\xFE"));
    tree.dir("sub");
    tree.file(std::string("sub/also\xC3"));
    tree.file("sub/good2");

    const auto ours = walk_paths(tree.root(), directory_options::none);
    // One error for each bad name, the second from inside a folder. The count must hold before the
    // loop, which checks only the errors that are there.
    ASSERT_EQ(ours.errors.size(), 2u);
    for (const auto& e : ours.errors) {
        EXPECT_EQ(e.category(), fs::iterator_error_category());
        EXPECT_EQ(e.value(), 1);
        EXPECT_EQ(e, fs::iterator_errc::non_utf8_name);
        EXPECT_EQ(e.message(), "A non-UTF8 path name was encountered. It has been skipped.");
    }
    EXPECT_STREQ(fs::iterator_error_category().name(), "Filesystem iterator");
    // A value the category does not know gets the system's text for EINVAL.
    EXPECT_EQ(fs::iterator_error_category().message(7), std::strerror(EINVAL));
    // Every other item is still listed, in find's order.
    std::vector<std::string> expected;
    // find prints the raw bytes, so the two bad names are taken out of its list: one by its FF
    // byte, the other by "also", which no other name contains.
    for (const auto& l : find_lines(tree.root(), "-printf '%P\\n'"))
        if (l.find('\xFF') == std::string::npos && l.find("also") == std::string::npos)
            expected.push_back(l);
    EXPECT_EQ(ours.lines, expected);

    // The throwing increment raises the error; the walk can go on after it.
    int thrown = 0;
    std::size_t listed = 0;
    std::error_code open_ec;
    auto it = fs::directory_iterator::open(tree.root(), directory_options::none, open_ec);
    ASSERT_FALSE(open_ec);
    for (;;) {
        try {
            // This form returns nothing on an error and throws instead. The catch goes straight to
            // the next increment without counting an entry, since the iterator stands on no item
            // then.
            it.increment();
        } catch (const fs::filesystem_error& e) {
            ++thrown;
            EXPECT_EQ(e.code(), fs::iterator_errc::non_utf8_name);
            EXPECT_TRUE(e.path1().empty());
            EXPECT_NE(std::string(e.what()).find("Could not increment dir iterator"), std::string::npos);
            continue;
        }
        // The end is tested after each successful increment, before counting, so the end iterator
        // is not counted as an item.
        if (it == fs::directory_iterator())
            break;
        ++listed;
    }
    // The same two errors and the same number of items as in the walk with error codes, so
    // throwing loses nothing.
    EXPECT_EQ(thrown, 2);
    EXPECT_EQ(listed, expected.size());

    // A caller that handles such names by their bytes has them passed over
    // without an error, and the same other items.
    const auto passing = walk_paths(tree.root(), directory_options::pass_non_utf8_names);
    EXPECT_TRUE(passing.errors.empty());
    EXPECT_EQ(passing.lines, expected);
}

TEST(DirectoryIterator, DecomposedNamesKeepTheirBytes) {
    kt_test::scratch_tree tree;
    tree.file("cafe\xCC\x81");  // "café" with a combining accent
    tree.file("caf\xC3\xA9");   // the same name precomposed: another file on Linux
    const auto ours = walk_paths(tree.root(), directory_options::none);
    auto expected = find_lines(tree.root(), "-printf '%P\\n'");
    // The two names look alike but differ in bytes: 65 CC 81 against C3 A9 at the end. Comparing
    // with find's raw output catches a walk that turns one form into the other.
    EXPECT_EQ(ours.lines, expected);
    for (const auto& name : ours.lines) {
        struct stat st {};
        // Uses the listed name to reach the file, as a caller would.
        EXPECT_EQ(::stat(tree.at(name).c_str(), &st), 0) << name;
    }
}

TEST(DirectoryIterator, UnreadableDirectories) {
    kt_test::scratch_tree tree;
    tree.dir("locked");
    tree.file("locked/inside");
    // Locked only after its content exists, since the folder is to be closed from here on.
    tree.lock("locked");
    tree.file("plain");
    tree.dir("open");
    tree.file("open/x");
    kt_test::scratch_tree shut;
    shut.file("item");
    // The empty name stands for the root of this second tree, so here the start folder itself is
    // unreadable.
    shut.lock("");

    // The walks run without root's rights, because root can read a folder whatever its mode. All
    // results go into one text, with a bar between the fields, and are compared in a single step
    // afterwards.
    const std::string answer = kt_test::run_unprivileged([&] {
        std::ostringstream out;
        auto errors_of = [](const walk_result& w) {
            std::string s;
            for (const auto& e : w.errors)
                s += std::to_string(e.value()) + ",";
            return s;
        };
        // Takes the list by value so that sorting leaves the caller's untouched. Each item is
        // followed by a comma, the last one too, as in the expected text.
        auto join = [](std::vector<std::string> v) {
            std::sort(v.begin(), v.end());
            std::string s;
            for (const auto& x : v)
                s += x + ",";
            return s;
        };
        // Recursive, with and without skipping: the same items; only the
        // error differs.
        const auto skipping = walk_paths(tree.root(), directory_options::skip_permission_denied);
        const auto strict = walk_paths(tree.root(), directory_options::none);
        out << join(skipping.lines) << "|" << errors_of(skipping) << "|" << join(strict.lines) << "|"
            << errors_of(strict) << "|";
        out << join(lines_of(command_output("find " + shell_quote(tree.root()) +
                                            " -mindepth 1 -printf '%P\\n' 2>/dev/null")))
            << "|";
        // The throwing walk stops at the unreadable folder unless told to skip.
        try {
            // The body is empty because only the increments matter: reaching the locked folder has
            // to throw. The code goes into the text as a number.
            for (auto it = fs::directory_iterator::walk(tree.root(), directory_options::none);
                 it != fs::directory_iterator(); ++it) {
            }
            out << "no throw|";
        } catch (const fs::filesystem_error& e) {
            out << "threw " << e.code().value() << "|";
        }
        // A start folder that cannot be read.
        std::error_code ec;
        fs::directory_iterator listing(shut.root(), directory_options::none, ec);
        out << (listing == fs::directory_iterator()) << " " << ec.value() << "|";
        // With skipping, an unreadable start looks like an empty folder: the end iterator and no
        // error.
        fs::directory_iterator skipped(shut.root(), directory_options::skip_permission_denied, ec);
        out << (skipped == fs::directory_iterator()) << " " << ec.value() << "|";
        // Unlike the constructor, open does not return the end here. It gives a walk with nothing
        // in it, and the first increment reaches the end, again without an error.
        auto opened = fs::directory_iterator::open(shut.root(), directory_options::skip_permission_denied, ec);
        out << (opened == fs::directory_iterator()) << " " << ec.value() << " ";
        opened.increment(ec);
        out << (opened == fs::directory_iterator()) << " " << ec.value();
        return out.str();
    });
    // The answer can also be a reason for not running at all, so this is looked at before the text
    // is compared.
    if (kt_test::is_skip(answer))
        GTEST_SKIP() << answer;
    // "locked" is listed although it cannot be entered: its name comes from the parent, which is
    // readable. Only locked/inside is missing.
    const std::string items = "locked,open,open/x,plain,";
    const std::string eacces = std::to_string(EACCES);
    // The fields in order: items and no error when skipping, the same items and one EACCES when
    // strict, find's items, the throw, then the three starts on the shut folder. Flags print as 1
    // for the end and 0 for not the end, so "0 0 1 0" is an open that succeeds and an increment
    // that ends it.
    EXPECT_EQ(answer, items + "||" + items + "|" + eacces + ",|" + items + "|threw " + eacces + "|1 " + eacces +
                          "|1 0|0 0 1 0");
}

TEST(DirectoryEntry, RefreshAgreesWithStat) {
    kt_test::scratch_tree tree;
    // Not empty on purpose: stat calls a file of size zero a "regular empty file", which would not
    // match the text expected below.
    tree.file("file", std::string(777, 'q'));
    tree.dir("dir");
    tree.link("file", "link");
    tree.fifo("pipe");
    for (const char* name : {"file", "dir", "link", "pipe"}) {
        SCOPED_TRACE(name);
        fs::directory_entry entry(tree.at(name));
        // Making an entry from a path reads nothing from the disk. The type, size and time keep
        // these unset values until refresh.
        EXPECT_EQ(entry.type(), fs::file_type::none);
        EXPECT_EQ(entry.size(), -1);
        EXPECT_EQ(entry.last_write_time(), fs::unknown_time);
        std::error_code ec;
        entry.refresh(ec);
        EXPECT_FALSE(ec);
        // Prints the size, the modification time with six decimals and the kind. Without -L stat
        // describes a link itself, so refresh must not follow it either.
        const std::string oracle =
            command_output("stat -c '%s %.6Y %F' " + shell_quote(tree.at(name)));
        std::ostringstream ours;
        const std::int64_t t = entry.last_write_time();
        char frac[16];
        // The time is in microseconds, and the padding keeps leading zeros: 5000042 gives
        // "5.000042", where plain printing would give "5.42".
        std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(t % 1000000));
        ours << entry.size() << " " << t / 1000000 << "." << frac << " ";
        // Compares the size and the time as a prefix. What is left of stat's line is the kind and
        // a newline, checked next.
        EXPECT_EQ(oracle.substr(0, ours.str().size()), ours.str());
        const std::string kind = oracle.substr(ours.str().size());
        const char* expected_kind = entry.type() == fs::file_type::regular     ? "regular file\n"
                                    : entry.type() == fs::file_type::directory ? "directory\n"
                                    : entry.type() == fs::file_type::symlink   ? "symbolic link\n"
                                    : entry.type() == fs::file_type::fifo      ? "fifo\n"
                                                                               : "?";
        EXPECT_EQ(kind, expected_kind);
    }
    // An item that is gone.
    fs::directory_entry gone(tree.at("file"));
    ASSERT_EQ(::unlink(tree.at("file").c_str()), 0);
    // Gives the entry values first, so the checks after the failed refresh show that it resets
    // them and does not leave stale data behind.
    gone.set_type(fs::file_type::regular);
    gone.set_size(5);
    std::error_code ec;
    gone.refresh(ec);
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_EQ(gone.type(), fs::file_type::none);
    EXPECT_EQ(gone.size(), -1);
    EXPECT_EQ(gone.last_write_time(), fs::unknown_time);
    try {
        gone.refresh();
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(e.path1().native().bytes(), tree.at("file"));
        EXPECT_NE(std::string(e.what()).find("Failed to refresh dir ent."), std::string::npos);
    }
}

TEST(DirectoryIterator, EntriesFromTheWalkCarryOnlyTheirType) {
    kt_test::scratch_tree tree;
    tree.file("file", "abc");
    std::error_code ec;
    fs::directory_iterator it(tree.root(), directory_options::none, ec);
    ASSERT_NE(it, fs::directory_iterator());
    EXPECT_EQ(it->type(), fs::file_type::regular);
    // The type is there without a refresh, but the size and time are not: a caller that needs them
    // has to call refresh on the entry.
    EXPECT_EQ(it->size(), -1);
    EXPECT_EQ(it->last_write_time(), fs::unknown_time);
}

TEST(DirectoryIterator, DisablingRecursionLeavesTheFolderUnvisited) {
    kt_test::scratch_tree tree;
    build_tree(tree);
    for (bool postorder : {false, true}) {
        SCOPED_TRACE(postorder ? "with postorder" : "without postorder");
        std::vector<std::string> ours;
        std::error_code ec;
        const auto options = postorder ? directory_options::include_postorder : directory_options::none;
        auto it = fs::directory_iterator::open(tree.root(), options, ec);
        for (it.increment(ec); it != fs::directory_iterator(); it.increment(ec)) {
            ASSERT_FALSE(ec);
            const std::string rel = relative_to(tree.root(), it->path());
            // A second visit is only recorded. Without the continue, the second visit to "dir"
            // would reach the check for pending recursion below.
            if (it.postorder_visit()) {
                ours.push_back("post " + rel);
                continue;
            }
            ours.push_back(rel);
            if (rel == "dir") {
                ASSERT_TRUE(it.recursion_pending());
                // Has to be called while the iterator stands on the folder, since the next
                // increment is what enters it. The call itself does not move the iterator.
                it.disable_recursion_pending();
                EXPECT_FALSE(it.recursion_pending());
                EXPECT_EQ(it.depth(), 0);
            }
        }
        std::vector<std::string> expected;
        // find prints the folder and prunes it, so its contents are absent while everything else
        // is listed as before.
        for (const auto& l : find_lines(tree.root(), "-path " + shell_quote(tree.at("dir")) + " -prune -printf '%P\\n' -o -printf '%P\\n'"))
            expected.push_back(l);
        if (postorder) {
            // Second visits: the folders that were entered, and the one that was not.
            std::vector<std::string> with_post;
            // A second visit directly follows the first here: "dir" is not entered and "empty" has
            // nothing in it. So a folder left out by disabling recursion still gets its second
            // visit.
            for (const auto& l : expected) {
                with_post.push_back(l);
                struct stat st {};
                // lstat does not follow links, so link_to_dir does not count as a folder and gets
                // no second visit.
                if (::lstat(tree.at(l).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    with_post.push_back("post " + l);  // folders here hold no folders
            }
            expected = with_post;
        }
        EXPECT_EQ(ours, expected);
    }
}

TEST(DirectoryIterator, PopLeavesTheCurrentFolder) {
    kt_test::scratch_tree tree;
    tree.dir("a");
    tree.file("a/1");
    tree.file("a/2");
    tree.file("a/3");
    tree.file("b");
    tree.file("c");
    const auto order = find_lines(tree.root(), "-printf '%P\\n'");
    // Which item of "a" comes first depends on the directory, so it is taken from find's order and
    // not assumed.
    std::string first_in_a;
    for (const auto& l : order)
        if (l.rfind("a/", 0) == 0) {
            first_in_a = l;
            break;
        }
    // Expects the first item of "a" and none of its others. If find gives a, a/2, a/1, a/3, c, b,
    // this leaves a, a/2, c, b.
    std::vector<std::string> expected;
    for (const auto& l : order)
        if (l.rfind("a/", 0) != 0 || l == first_in_a)
            expected.push_back(l);

    std::vector<std::string> ours;
    std::error_code ec;
    auto it = fs::directory_iterator::open(tree.root(), directory_options::none, ec);
    for (it.increment(ec); it != fs::directory_iterator(); it.increment(ec)) {
        const std::string rel = relative_to(tree.root(), it->path());
        ours.push_back(rel);
        if (rel == first_in_a) {
            EXPECT_EQ(it.depth(), 1);
            // Gives up the rest of "a". The loop's increment then brings the next item of the
            // parent: were pop itself to move on to that item, the increment would pass over it
            // and the comparison would fail.
            it.pop();
        }
    }
    EXPECT_EQ(ours, expected);
}

TEST(DirectoryIterator, CopiesShareOneWalk) {
    kt_test::scratch_tree tree;
    tree.file("one");
    tree.file("two");
    tree.file("three");
    std::error_code ec;
    fs::directory_iterator a(tree.root(), directory_options::none, ec);
    // A copy refers to the same walk and does not start one of its own, so moving either of them
    // moves both.
    fs::directory_iterator b = a;
    EXPECT_EQ(a, b);
    const std::string first = a->path().native().bytes();
    b.increment(ec);
    EXPECT_EQ(a->path(), b->path());  // a moved with b
    // Rules out that the two paths agree merely because nothing moved.
    EXPECT_NE(a->path().native().bytes(), first);

    // The end iterator reads as a new entry.
    const fs::directory_iterator end;
    // Reading through the end iterator is allowed and gives the unset values of a new entry, at
    // depth 0.
    EXPECT_TRUE(end->path().empty());
    EXPECT_EQ(end->type(), fs::file_type::none);
    EXPECT_EQ(end->size(), -1);
    EXPECT_EQ(end.depth(), 0);
}

TEST(DirectoryIterator, CollectAndRangeForAgreeWithFind) {
    kt_test::scratch_tree tree;
    build_tree(tree);
    // walk already stands on the first entry, so it can be passed as the start of a range. Errors
    // would arrive as exceptions, since neither form here has an error code.
    const auto entries = fs::collect_entries(fs::directory_iterator::walk(tree.root(), directory_options::skip_hidden),
                                             fs::directory_iterator());
    std::vector<std::string> collected;
    for (const auto& e : entries)
        collected.push_back(relative_to(tree.root(), e.path()));
    std::vector<std::string> ranged;
    // The same walk once more through the range form, which needs the iterator to supply its own
    // begin and end.
    for (const auto& e : fs::directory_iterator::walk(tree.root(), directory_options::skip_hidden))
        ranged.push_back(relative_to(tree.root(), e.path()));
    const auto expected = find_lines(tree.root(), "\\( -name '.*' -prune \\) -o -printf '%P\\n'");
    EXPECT_EQ(collected, expected);
    EXPECT_EQ(ranged, expected);
}

TEST(DirectoryOptions, BitValuesAndStateBitsAreClearedByEachIncrement) {
    // Pins the numeric values. Each of these is a single bit, so they combine with | without
    // overlapping.
    EXPECT_EQ(static_cast<std::uint32_t>(directory_options::follow_directory_symlink), 0x1u);
    EXPECT_EQ(static_cast<std::uint32_t>(directory_options::skip_permission_denied), 0x2u);
    EXPECT_EQ(static_cast<std::uint32_t>(directory_options::no_recurse), 0x100000u);
    EXPECT_EQ(static_cast<std::uint32_t>(directory_options::include_postorder), 0x1000000u);
    EXPECT_EQ(static_cast<std::uint32_t>(directory_options::postorder_visit), 0x80000000u);

    kt_test::scratch_tree tree;
    tree.dir("d");
    tree.file("f");
    std::error_code ec;
    auto it = fs::directory_iterator::open(tree.root(), directory_options::skip_hidden, ec);
    // Set before the first increment: opening the start folder counts as entering a folder.
    EXPECT_TRUE(it.recursion_pending());  // the start folder was opened
    int pending = 0;
    for (it.increment(ec); it != fs::directory_iterator(); it.increment(ec)) {
        // The caller's own options stay in place from one increment to the next; only the state
        // bits change.
        EXPECT_TRUE(fs::any(it.options() & directory_options::skip_hidden));
        const bool is_dir = it->type() == fs::file_type::directory;
        EXPECT_EQ(it.recursion_pending(), is_dir);  // set only by the increment that opened d
        pending += it.recursion_pending();
    }
    // Counts the entries seen with the bit set. "d" is the only folder, so the count is 1; the bit
    // set by open was read before the loop and is not included.
    EXPECT_EQ(pending, 1);
}

}  // namespace
