#include "base/filesystem.h"

#include "base/directory_iterator.h"

#include "base/tests/command_output.h"
#include "base/tests/fs_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = kestrune::filesystem::v1;
using kt_test::command_output;
using kt_test::shell_quote;

namespace {

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::string stat_of(const std::string& format, const std::string& p, bool follow) {
    return trim(command_output(std::string("stat ") + (follow ? "-L " : "") + "-c " + shell_quote(format) + " " +
                               shell_quote(p) + " 2>/dev/null"));
}

// stat(1)'s name of a file type.
fs::file_type type_from_stat_text(const std::string& t) {
    if (t == "regular file" || t == "regular empty file") return fs::file_type::regular;
    if (t == "directory") return fs::file_type::directory;
    if (t == "symbolic link") return fs::file_type::symlink;
    if (t == "fifo") return fs::file_type::fifo;
    if (t == "socket") return fs::file_type::socket;
    if (t == "character special file") return fs::file_type::character;
    if (t == "block special file") return fs::file_type::block;
    return fs::file_type::unknown;
}

// "1797457094.785813" -> microseconds.
std::int64_t micros(const std::string& seconds_dot_micros) {
    const auto dot = seconds_dot_micros.find('.');
    return std::stoll(seconds_dot_micros.substr(0, dot)) * 1000000 + std::stoll(seconds_dot_micros.substr(dot + 1));
}

// A listening Unix socket at p, kept open for the test.
class unix_socket {
public:
    explicit unix_socket(const std::string& p) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (p.size() >= sizeof addr.sun_path)
            throw std::runtime_error("socket path too long");
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("bind failed");
    }
    ~unix_socket() { ::close(fd_); }

private:
    int fd_ = -1;
};

class umask_guard {
public:
    explicit umask_guard(mode_t mask) : old_(::umask(mask)) {}
    ~umask_guard() { ::umask(old_); }

private:
    mode_t old_;
};

class env_guard {
public:
    env_guard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~env_guard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string home_from_passwd(uid_t uid) {
    return trim(command_output("getent passwd " + std::to_string(uid) + " | cut -d: -f6"));
}

// --- status ----------------------------------------------------------------

TEST(FileStatus, TypeAgreesWithStatForEveryKindOfItem) {
    kt_test::scratch_tree tree;
    tree.file("file", "hello");
    tree.file("empty", "");
    tree.dir("dir");
    tree.link("file", "link_to_file");
    tree.link("dir", "link_to_dir");
    tree.link("nowhere", "dangling");
    tree.fifo("pipe");
    unix_socket sock(tree.at("sock"));

    const std::vector<std::string> items = {tree.at("file"),        tree.at("empty"), tree.at("dir"),
                                            tree.at("link_to_file"), tree.at("link_to_dir"),
                                            tree.at("dangling"),     tree.at("pipe"),  tree.at("sock"),
                                            "/dev/null"};
    for (const auto& item : items) {
        for (bool follow : {true, false}) {
            SCOPED_TRACE(item + (follow ? " (status)" : " (symlink_status)"));
            std::error_code ec;
            const fs::file_status st = follow ? fs::status(item, 0, ec) : fs::symlink_status(item, 0, ec);
            const std::string oracle = stat_of("%F", item, follow);
            if (oracle.empty()) {  // the dangling link, followed
                EXPECT_EQ(st.type, fs::file_type::not_found);
                EXPECT_EQ(ec, std::error_code(ENOENT, std::system_category()));
            } else {
                EXPECT_FALSE(ec) << ec.message();
                EXPECT_EQ(st.type, type_from_stat_text(oracle));
            }
        }
    }
}

TEST(FileStatus, EveryFieldAgreesWithStatWhenAsked) {
    kt_test::scratch_tree tree;
    const std::string file = tree.file("file", std::string(12345, 'z'));
    ::chmod(file.c_str(), 04751);
    tree.dir("dir", 01777);
    tree.link("file", "link");

    struct row {
        std::string item;
        bool follow;
    };
    const row rows[] = {{file, true}, {tree.at("dir"), true}, {tree.at("link"), false}, {tree.at("link"), true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.item);
        std::error_code ec;
        const fs::file_status st = r.follow ? fs::status(r.item, 7, ec) : fs::symlink_status(r.item, 7, ec);
        ASSERT_FALSE(ec);
        std::istringstream oracle(stat_of("%u %g %s %a %.6Y %.6Z %.6X %.6W", r.item, r.follow));
        int uid, gid;
        std::uint64_t size;
        std::string mode, mtime, ctime, atime, btime;
        oracle >> uid >> gid >> size >> mode >> mtime >> ctime >> atime >> btime;
        ASSERT_TRUE(oracle) << "stat gave no answer";
        EXPECT_EQ(st.owner.kind, fs::principal::user);
        EXPECT_EQ(st.owner.id, uid);
        EXPECT_EQ(st.group.kind, fs::principal::group);
        EXPECT_EQ(st.group.id, gid);
        EXPECT_EQ(st.size, size);
        EXPECT_EQ(st.permissions, std::stoul(mode, nullptr, 8));
        EXPECT_EQ(st.modification_time, micros(mtime));
        EXPECT_EQ(st.status_change_time, micros(ctime));
        EXPECT_EQ(st.access_time, micros(atime));
        if (micros(btime) != 0) {
            EXPECT_EQ(st.creation_time, micros(btime));
        } else {
            EXPECT_EQ(st.creation_time, fs::unknown_time);
        }
    }
}

TEST(FileStatus, TypeOnlyLeavesTheOtherFieldsUnread) {
    kt_test::scratch_tree tree;
    const std::string file = tree.file("file", "abc");
    std::error_code ec;
    const fs::file_status st = fs::status(file, 0, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(st.type, fs::file_type::regular);
    EXPECT_EQ(st.modification_time, fs::unknown_time);
    EXPECT_EQ(st.access_time, fs::unknown_time);
    EXPECT_EQ(st.status_change_time, fs::unknown_time);
    EXPECT_EQ(st.creation_time, fs::unknown_time);
    EXPECT_EQ(st.size, 0u);
    EXPECT_EQ(st.permissions, 0xFFFFu);
    EXPECT_EQ(st.owner.id, -1);
    EXPECT_EQ(st.group.id, -1);
}

TEST(FileStatus, ModeBitsMapToTypes) {
    struct row {
        std::uint32_t mode;
        fs::file_type type;
    };
    const row rows[] = {{S_IFIFO | 0644, fs::file_type::fifo},      {S_IFCHR, fs::file_type::character},
                        {S_IFDIR | 0755, fs::file_type::directory}, {S_IFBLK, fs::file_type::block},
                        {S_IFREG | 04755, fs::file_type::regular},  {S_IFLNK | 0777, fs::file_type::symlink},
                        {S_IFSOCK, fs::file_type::socket},          {0, fs::file_type::unknown},
                        {0170000, fs::file_type::unknown},          {0110000, fs::file_type::unknown}};
    for (const auto& r : rows)
        EXPECT_EQ(fs::file_type_from_mode(r.mode), r.type) << std::oct << r.mode;
}

// --- permission-dependent answers ------------------------------------------

// Items below a folder that the unprivileged user cannot search.
TEST(FileStatus, UnreachableItemsAreUnknownAndStillExist) {
    kt_test::scratch_tree tree;
    tree.dir("locked");
    tree.file("locked/inside", "secret");
    tree.lock("locked");
    tree.dir("open");
    const std::string answer = kt_test::run_unprivileged([&] {
        std::ostringstream out;
        std::error_code ec;
        auto st = fs::status(tree.at("locked/inside"), 7, ec);
        out << static_cast<int>(st.type) << " " << ec.value() << " " << st.size << " " << st.permissions << "|";
        st = fs::symlink_status(tree.at("locked/inside"), 0, ec);
        out << static_cast<int>(st.type) << " " << ec.value() << "|";
        ec.clear();
        const bool there = fs::exists(tree.at("locked/inside"), ec);
        out << there << " " << ec.value() << "|";
        ec.clear();
        const bool missing = fs::exists(tree.at("open/missing"), ec);
        out << missing << " " << ec.value();
        return out.str();
    });
    if (kt_test::is_skip(answer))
        GTEST_SKIP() << answer;
    const std::string expected = std::to_string(static_cast<int>(fs::file_type::unknown)) + " " +
                                 std::to_string(EACCES) + " 0 65535|" +
                                 std::to_string(static_cast<int>(fs::file_type::unknown)) + " " +
                                 std::to_string(EACCES) + "|1 " + std::to_string(EACCES) + "|0 " +
                                 std::to_string(ENOENT);
    EXPECT_EQ(answer, expected);
}

TEST(Exists, TrueForItemsAndLeavesTheCodeAlone) {
    kt_test::scratch_tree tree;
    tree.file("f");
    tree.link("nowhere", "dangling");
    std::error_code ec(EIO, std::system_category());  // untouched on success
    EXPECT_TRUE(fs::exists(tree.at("f"), ec));
    EXPECT_EQ(ec.value(), EIO);
    EXPECT_TRUE(fs::exists(tree.root(), ec));
    EXPECT_EQ(ec.value(), EIO);
    ec.clear();
    EXPECT_FALSE(fs::exists(tree.at("dangling"), ec));  // followed
    EXPECT_EQ(ec.value(), ENOENT);
    ec.clear();
    EXPECT_TRUE(fs::exists(tree.at("f/sub"), ec));  // ENOTDIR: the path leads somewhere odd, not nowhere
    EXPECT_EQ(ec.value(), ENOTDIR);
}

// --- error-code forms never throw ------------------------------------------

struct operation {
    const char* name;
    std::function<void(const fs::path&, std::error_code&)> run;
};

std::vector<operation> operations_on_one_path(const fs::path& other) {
    return {
        {"status", [](const fs::path& p, std::error_code& ec) { fs::status(p, 7, ec); }},
        {"symlink_status", [](const fs::path& p, std::error_code& ec) { fs::symlink_status(p, 7, ec); }},
        {"exists", [](const fs::path& p, std::error_code& ec) { fs::exists(p, ec); }},
        {"is_hidden", [](const fs::path& p, std::error_code& ec) { fs::is_hidden(p, ec); }},
        {"mount_point", [](const fs::path& p, std::error_code& ec) { fs::mount_point(p, ec); }},
        {"is_mount_point", [](const fs::path& p, std::error_code& ec) { fs::is_mount_point(p, ec); }},
        {"is_package", [](const fs::path& p, std::error_code& ec) { fs::is_package(p, ec); }},
        {"create_directory", [](const fs::path& p, std::error_code& ec) { fs::create_directory(p / "new", 0777, ec); }},
        {"remove", [](const fs::path& p, std::error_code& ec) { fs::remove(p, ec); }},
        {"last_write_time", [](const fs::path& p, std::error_code& ec) { fs::last_write_time(p, 1000000, ec); }},
        {"equivalent", [other](const fs::path& p, std::error_code& ec) { fs::equivalent(p, other, ec); }},
        {"canonical", [](const fs::path& p, std::error_code& ec) { fs::canonical(p / "x", "/", ec); }},
        // Last: on a missing item it makes the whole chain.
        {"create_directories",
         [](const fs::path& p, std::error_code& ec) { fs::create_directories(p / "a" / "b", 0777, ec); }},
    };
}

// errno of each operation, in table order, as "name=errno;".
std::string run_all(const std::vector<operation>& ops, const fs::path& p) {
    std::string out;
    for (const auto& op : ops) {
        std::error_code ec;
        try {
            op.run(p, ec);
            out += std::string(op.name) + "=" + std::to_string(ec.value()) + ";";
        } catch (...) {
            out += std::string(op.name) + "=threw;";
        }
    }
    return out;
}

std::string expected_codes(const std::vector<operation>& ops, const std::vector<int>& codes) {
    std::string out;
    for (std::size_t i = 0; i < ops.size(); ++i)
        out += std::string(ops[i].name) + "=" + std::to_string(codes[i]) + ";";
    return out;
}

TEST(ErrorCodeForms, NeverThrowAndReportErrnoForMissingAndWrongTypePaths) {
    kt_test::scratch_tree tree;
    const std::string file = tree.file("file");
    const auto ops = operations_on_one_path(file);

    // A missing item: everything fails with ENOENT except canonical, which
    // accepts missing tails, and create_directories, which makes them.
    EXPECT_EQ(run_all(ops, tree.at("missing")),
              expected_codes(ops, {ENOENT, ENOENT, ENOENT, ENOENT, ENOENT, ENOENT, ENOENT, ENOENT, ENOENT,
                                   ENOENT, ENOENT, 0, 0}));
    EXPECT_EQ(stat_of("%F", tree.at("missing/a/b"), false), "directory");
    // A path through a regular file.
    EXPECT_EQ(run_all(ops, tree.at("file/below")),
              expected_codes(ops, {ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR,
                                   ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR}));
}

TEST(ErrorCodeForms, NeverThrowAndReportEaccesForUnreachablePaths) {
    kt_test::scratch_tree tree;
    tree.dir("locked");
    const std::string inside = tree.file("locked/inside");
    tree.lock("locked");
    const std::string file = tree.file("file");
    const auto ops = operations_on_one_path(file);
    const std::string answer = kt_test::run_unprivileged([&] { return run_all(ops, inside); });
    if (kt_test::is_skip(answer))
        GTEST_SKIP() << answer;
    EXPECT_EQ(answer, expected_codes(ops, {EACCES, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES, EACCES,
                                           EACCES, EACCES, EACCES, EACCES}));
}

// --- throwing forms --------------------------------------------------------

TEST(ThrowingForms, RaiseFilesystemErrorWithTheTextAndPaths) {
    kt_test::scratch_tree tree;
    const std::string file = tree.file("file");
    const std::string missing = tree.at("missing");

    struct row {
        const char* label;
        std::function<void()> call;
        std::string message;
        std::string path1, path2;
        std::error_code code;
    };
    const row rows[] = {
        {"create_directory on a file", [&] { fs::create_directory(file, 0777); }, "Could not create directory", file,
         "", {EEXIST, std::system_category()}},
        {"create_directories through a file", [&] { fs::create_directories(fs::path(file) / "a" / "b", 0777); },
         "Could not create directories", file + "/a/b", "", {ENOTDIR, std::system_category()}},
        {"equivalent with a missing item", [&] { fs::equivalent(missing, file); },
         "Could not determine file equivalence", missing, file, {ENOENT, std::system_category()}},
        {"special_directory_path of kind 3", [&] { fs::special_directory_path(1, 3, false); },
         "standard dir search failed", "user/invalid filesystem search directory", "",
         {EINVAL, std::system_category()}},
        {"special_directory_path of domain 9, kind 5", [&] { fs::special_directory_path(9, 5, false); },
         "standard dir search failed", "invalid filesystem search domain/invalid filesystem search directory", "",
         {EINVAL, std::system_category()}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        try {
            r.call();
            ADD_FAILURE() << "no exception";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), r.code);
            EXPECT_EQ(e.path1().native().bytes(), r.path1);
            EXPECT_EQ(e.path2().native().bytes(), r.path2);
            EXPECT_EQ(std::string(e.what()), std::system_error(r.code, r.message).what());
            const std::system_error& base = e;  // catchable as its base
            EXPECT_NE(std::string(base.what()).find(r.message), std::string::npos);
        }
    }
}

TEST(ThrowingForms, CurrentPathOfARemovedWorkingDirectory) {
    kt_test::scratch_tree tree;
    const std::string gone = tree.dir("gone");
    const int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    std::error_code ec;
    const fs::path p = fs::current_path(ec);
    bool threw = false;
    try {
        fs::current_path();
    } catch (const fs::filesystem_error& e) {
        threw = true;
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_TRUE(e.path1().empty());
        EXPECT_TRUE(e.path2().empty());
        EXPECT_NE(std::string(e.what()).find("Could not get the current path"), std::string::npos);
    }
    ASSERT_EQ(::fchdir(saved), 0);
    ::close(saved);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_TRUE(threw);
}

TEST(ThrowingForms, SucceedQuietly) {
    kt_test::scratch_tree tree;
    const std::string file = tree.file("file");
    EXPECT_NO_THROW(fs::create_directory(tree.at("d"), 0755));
    EXPECT_NO_THROW(fs::create_directories(tree.at("d/e/f"), 0755));
    EXPECT_TRUE(fs::equivalent(file, file));
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(fs::current_path().native().bytes(), std::string(cwd));
}

// --- directories -----------------------------------------------------------

TEST(CreateDirectory, ModesAndExistingItems) {
    kt_test::scratch_tree tree;
    tree.dir("existing");
    tree.file("file");
    struct row {
        const char* name;
        std::uint32_t mode;
        mode_t umask;
        bool ok;
        int error;
        const char* stat_mode;  // as stat %a shows it, when made
    };
    const row rows[] = {
        {"plain", 0777, 022, true, 0, "755"},
        {"private", 0700, 0, true, 0, "700"},
        {"sticky", 01777, 077, true, 0, "1777"},  // set-id and sticky bits survive any umask
        {"setgid", 02750, 022, true, 0, "2750"},
        {"existing", 0700, 022, true, 0, "755"},  // left as it was
        {"file", 0777, 022, false, EEXIST, nullptr},
        {"missing/child", 0777, 022, false, ENOENT, nullptr},
        {"file/child", 0777, 022, false, ENOTDIR, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        umask_guard mask(r.umask);
        std::error_code ec(EIO, std::system_category());
        EXPECT_EQ(fs::create_directory(tree.at(r.name), r.mode, ec), r.ok);
        EXPECT_EQ(ec.value(), r.error);
        if (r.stat_mode) {
            EXPECT_EQ(stat_of("%a %F", tree.at(r.name), false), std::string(r.stat_mode) + " directory");
        }
    }
}

TEST(CreateDirectories, MakesTheMissingParentsOnly) {
    kt_test::scratch_tree tree;
    tree.dir("a", 0700);
    umask_guard mask(022);
    std::error_code ec;
    EXPECT_TRUE(fs::create_directories(tree.at("a/b/c"), 0777, ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(command_output("find " + shell_quote(tree.root()) + " -mindepth 1 -printf '%P %y %m\\n' | LC_ALL=C sort"),
              "a d 700\na/b d 755\na/b/c d 755\n");
    // Again: nothing to do.
    EXPECT_TRUE(fs::create_directories(tree.at("a/b/c"), 0777, ec));
    EXPECT_FALSE(ec);
}

TEST(CreateDirectories, StopsWithAnErrorWhenNothingCanBeMade) {
    kt_test::scratch_tree tree;
    tree.file("file");
    struct row {
        std::string path;
        int error;
    };
    const row rows[] = {{"", ENOENT}, {tree.at("file/x/y"), ENOTDIR}, {tree.at("file"), EEXIST}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        std::error_code ec;
        EXPECT_FALSE(fs::create_directories(r.path, 0777, ec));
        EXPECT_EQ(ec.value(), r.error);
    }
    EXPECT_EQ(command_output("find " + shell_quote(tree.root()) + " -mindepth 1 -printf '%P\\n'"), "file\n");
}

TEST(CreateDirectories, RelativePathsAgainstTheWorkingDirectory) {
    kt_test::scratch_tree tree;
    const int saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::chdir(tree.root().c_str()), 0);
    std::error_code ec;
    const bool made = fs::create_directories("x/y", 0777, ec);
    ASSERT_EQ(::fchdir(saved), 0);
    ::close(saved);
    EXPECT_TRUE(made);
    EXPECT_FALSE(ec);
    EXPECT_EQ(stat_of("%F", tree.at("x/y"), false), "directory");
}

TEST(Remove, FilesAndEmptyFoldersOnly) {
    kt_test::scratch_tree tree;
    tree.file("file");
    tree.dir("empty");
    tree.dir("full");
    tree.file("full/inside");
    tree.link("file", "link");
    struct row {
        const char* name;
        bool ok;
        int error;
    };
    const row rows[] = {{"file", true, 0},       {"empty", true, 0}, {"full", false, ENOTEMPTY},
                        {"missing", false, ENOENT}, {"link", true, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        EXPECT_EQ(fs::remove(tree.at(r.name), ec), r.ok);
        EXPECT_EQ(ec.value(), r.error);
    }
    EXPECT_EQ(command_output("find " + shell_quote(tree.root()) + " -mindepth 1 -printf '%P\\n' | LC_ALL=C sort"),
              "full\nfull/inside\n");
}

// --- times -----------------------------------------------------------------

TEST(LastWriteTime, SetsTheModificationTimeAndKeepsTheAccessTime) {
    kt_test::scratch_tree tree;
    const std::string file = tree.file("file");
    const std::string atime_before = stat_of("%.9X", file, true);
    struct row {
        std::int64_t us;
        const char* expected;  // stat %.6Y
    };
    const row rows[] = {
        {1700000000123456, "1700000000.123456"},
        {0, "0.000000"},
        {-1500000, "-1.500000"},  // before 1970: 1.5 s before the epoch
        {4102444800000001, "4102444800.000001"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.us);
        std::error_code ec(EIO, std::system_category());  // untouched on success
        fs::last_write_time(file, r.us, ec);
        EXPECT_EQ(ec.value(), EIO);
        EXPECT_EQ(stat_of("%.6Y", file, true), r.expected);
        EXPECT_EQ(stat_of("%.9X", file, true), atime_before);
        std::error_code read_ec;
        EXPECT_EQ(fs::status(file, 7, read_ec).modification_time, r.us);
    }
}

// --- users -----------------------------------------------------------------

TEST(HomeDirectory, AgreesWithThePasswordDatabase) {
    std::error_code ec;
    const fs::path home = fs::home_directory_path({fs::principal::user, static_cast<int>(::getuid())}, ec);
    const std::string oracle = home_from_passwd(::getuid());
    struct stat st {};
    if (::stat(oracle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        GTEST_SKIP() << "the home folder of this user is no folder";
    EXPECT_FALSE(ec);
    EXPECT_EQ(home.native().bytes(), oracle);
    // The principal's kind is not looked at.
    EXPECT_EQ(fs::home_directory_path({fs::principal::group, static_cast<int>(::getuid())}, ec), home);
}

TEST(HomeDirectory, UnknownUsersAndMissingHomes) {
    // An id that no account has.
    int unknown = 1999999000;
    while (!home_from_passwd(static_cast<uid_t>(unknown)).empty())
        ++unknown;
    std::error_code ec;
    EXPECT_TRUE(fs::home_directory_path({fs::principal::user, unknown}, ec).empty());
    EXPECT_EQ(ec, std::error_code(ESRCH, std::system_category()));

    // "nobody" has a home that does not exist on Debian.
    const std::string nobody_home = home_from_passwd(65534);
    struct stat st {};
    if (nobody_home.empty() || ::stat(nobody_home.c_str(), &st) == 0)
        GTEST_SKIP() << "no account with a missing home folder";
    EXPECT_TRUE(fs::home_directory_path({fs::principal::user, 65534}, ec).empty());
    EXPECT_EQ(ec.value(), ENOENT);
}

// --- identity --------------------------------------------------------------

TEST(Equivalent, SameDeviceAndInode) {
    kt_test::scratch_tree tree;
    const std::string a = tree.file("a");
    const std::string b = tree.file("b");
    ASSERT_EQ(::link(a.c_str(), tree.at("hard").c_str()), 0);
    tree.link("a", "soft");
    struct row {
        std::string p1, p2;
        bool same;
        int error;
    };
    const row rows[] = {
        {a, a, true, 0},
        {a, tree.at("hard"), true, 0},
        {tree.at("soft"), a, true, 0},  // links are followed
        {a, b, false, 0},
        {tree.root(), tree.at("."), true, 0},
        {a, tree.at("missing"), false, ENOENT},
        {tree.at("missing"), a, false, ENOENT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.p1 + " vs " + r.p2);
        std::error_code ec;
        EXPECT_EQ(fs::equivalent(r.p1, r.p2, ec), r.same);
        EXPECT_EQ(ec.value(), r.error);
    }
}

// --- canonical and absolute ------------------------------------------------

TEST(Canonical, AgreesWithRealpathForExistingAndMissingTails) {
    kt_test::scratch_tree tree;
    tree.dir("real");
    tree.dir("real/sub");
    tree.file("real/sub/file");
    tree.link("real", "alias");
    tree.link("sub/file", "real/relative_link");
    tree.link(tree.at("real/sub"), "absolute_link");
    const std::string r = tree.root();
    const std::vector<std::string> cases = {
        r + "/real/sub/file", r + "/alias/sub/file", r + "/alias/./sub/../sub/file", r + "/real/relative_link",
        r + "/absolute_link/file", r + "/alias/missing", r + "/alias/missing/deeper/still", r + "//alias//sub/",
        r + "/absolute_link/new_file",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        std::error_code ec(EIO, std::system_category());
        const fs::path result = fs::canonical(c, "/", ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(result.native().bytes(), trim(command_output("realpath -m " + shell_quote(c))));
    }
}

TEST(Canonical, HomeRelativeAndRelativePaths) {
    kt_test::scratch_tree tree;
    tree.dir("base");
    tree.dir("base/in");
    tree.link("base", "base_link");
    const std::string home = home_from_passwd(::getuid());
    const std::string real_home = trim(command_output("realpath -m " + shell_quote(home)));
    struct stat st {};
    const bool home_is_folder = ::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode);

    struct row {
        std::string input, base, expected;
    };
    std::vector<row> rows = {
        {"in", tree.at("base"), tree.at("base/in")},
        {"in/x", tree.at("base_link"), tree.at("base/in/x")},
        {"../in", tree.at("base/in"), tree.at("base/in")},
    };
    if (home_is_folder) {
        rows.push_back({"~", "/", real_home});
        rows.push_back({"~/NoSuchDir/x", "/", real_home + "/NoSuchDir/x"});
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.input + " against " + r.base);
        std::error_code ec;
        EXPECT_EQ(fs::canonical(r.input, r.base, ec).native().bytes(), r.expected);
        EXPECT_FALSE(ec) << ec.message();
    }
}

TEST(Canonical, ErrorsGiveBackTheAbsoluteInput) {
    kt_test::scratch_tree tree;
    tree.file("file");
    std::error_code ec;
    EXPECT_EQ(fs::canonical("file/x", tree.root(), ec).native().bytes(), tree.at("file/x"));
    EXPECT_EQ(ec.value(), ENOTDIR);
    tree.link("loop", "loop");
    EXPECT_EQ(fs::canonical(tree.at("loop"), "/", ec).native().bytes(), tree.at("loop"));
    EXPECT_EQ(ec.value(), ELOOP);
}

TEST(Absolute, JoinsRelativePathsToTheBase) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string here(cwd);
    struct row {
        std::string p, base, expected;
    };
    const row rows[] = {
        {"/etc/x", "/usr", "/etc/x"},          // already absolute
        {"x/y", "", "x/y"},                     // no base: unchanged
        {"x", "/usr/", "/usr/x"},
        {"x", "/usr", "/usr/x"},
        {"x", "rel", here + "/rel/x"},          // the base is made absolute first
        {"../x", "/a/b", "/a/b/../x"},          // nothing is resolved
    };
    for (const auto& r : rows)
        EXPECT_EQ(fs::absolute(r.p, r.base).native().bytes(), r.expected) << r.p << " against " << r.base;
}

// --- hidden items, packages, mount points ----------------------------------

TEST(IsHidden, DotNamesWithoutLookingAndOthersByLooking) {
    kt_test::scratch_tree tree;
    tree.file(".dot");
    tree.file("plain");
    tree.dir(".folder");
    struct row {
        std::string p;
        bool hidden;
        int error;
    };
    const row rows[] = {
        {tree.at(".dot"), true, 0},
        {tree.at(".missing"), true, 0},   // the name decides; nothing is looked up
        {tree.at(".folder/"), true, 0},   // a trailing separator does not hide the name
        {tree.at("plain"), false, 0},
        {tree.at("missing"), false, ENOENT},
        {tree.at("plain/below"), false, ENOTDIR},
        {"/", false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.p);
        std::error_code ec;
        EXPECT_EQ(fs::is_hidden(r.p, ec), r.hidden);
        EXPECT_EQ(ec.value(), r.error);
        std::error_code entry_ec;
        EXPECT_EQ(fs::is_hidden(fs::directory_entry(r.p), entry_ec), r.hidden);
        EXPECT_EQ(entry_ec, ec);
    }
}

TEST(IsPackage, BundleFoldersByExtensionOrContents) {
    kt_test::scratch_tree tree;
    tree.dir("Viewer.app");
    tree.dir("Upper.APP");
    tree.dir("Kit.framework");
    tree.dir("Plain");
    tree.dir("Shaped");
    tree.dir("Shaped/Contents");
    tree.file("Shaped/Contents/Info.plist", "<plist/>");
    tree.dir("HalfShaped");
    tree.dir("HalfShaped/Contents");
    tree.file("file.app");
    tree.link("Viewer.app", "link.app");
    struct row {
        const char* name;
        bool package;
        int error;
    };
    const row rows[] = {
        {"Viewer.app", true, 0}, {"Upper.APP", true, 0},  {"Kit.framework", true, 0}, {"Plain", false, 0},
        {"Shaped", true, 0},     {"HalfShaped", false, 0}, {"file.app", false, 0},    {"link.app", true, 0},
        {"missing.app", false, ENOENT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::error_code ec;
        EXPECT_EQ(fs::is_package(tree.at(r.name), ec), r.package);
        EXPECT_EQ(ec.value(), r.error);
    }
}

TEST(MountPoint, AgreesWithDf) {
    kt_test::scratch_tree tree;
    const std::string file = tree.file("file");
    tree.link("/proc/self/status", "into_proc");
    const std::vector<std::string> items = {file, tree.root(), tree.at("into_proc"), "/", "/proc/self/status",
                                            "/dev/null", "/sys/kernel"};
    for (const auto& item : items) {
        SCOPED_TRACE(item);
        std::error_code ec;
        const fs::path p = fs::mount_point(item, ec);
        EXPECT_FALSE(ec) << ec.message();
        const std::string oracle =
            trim(command_output("df --output=target " + shell_quote(item) + " 2>/dev/null | tail -n 1"));
        EXPECT_EQ(p.native().bytes(), oracle);
    }
    std::error_code ec;
    EXPECT_TRUE(fs::mount_point("", ec).empty());
    EXPECT_EQ(ec.value(), EINVAL);
    EXPECT_TRUE(fs::mount_point(tree.at("missing"), ec).empty());
    EXPECT_EQ(ec.value(), ENOENT);
}

TEST(IsMountPoint, AgreesWithMountpoint) {
    kt_test::scratch_tree tree;
    tree.dir("dir");
    tree.file("file");
    tree.link("/proc", "link_to_mount");
    const std::vector<std::string> items = {"/", "/proc", "/sys", "/dev", "/proc/self", tree.root(),
                                            tree.at("dir"), tree.at("file"), tree.at("link_to_mount")};
    for (const auto& item : items) {
        SCOPED_TRACE(item);
        std::error_code ec;
        const bool ours = fs::is_mount_point(item, ec);
        EXPECT_FALSE(ec) << ec.message();
        // mountpoint(1) follows a final symbolic link; we look at the link.
        int status = 0;
        struct stat st {};
        ::lstat(item.c_str(), &st);
        command_output("mountpoint -q " + shell_quote(item), &status);
        EXPECT_EQ(ours, status == 0 && !S_ISLNK(st.st_mode));
    }
}

// --- standard folders ------------------------------------------------------

TEST(SpecialDirectory, UserFoldersFollowTheXdgVariables) {
    kt_test::scratch_tree tree;
    env_guard data("XDG_DATA_HOME", tree.at("data").c_str());
    env_guard cache("XDG_CACHE_HOME", tree.at("nested/cache").c_str());
    env_guard state("XDG_STATE_HOME", "relative/state");  // not absolute: ignored
    env_guard home_variable("HOME", tree.at("home").c_str());
    const std::string home = tree.at("home");

    struct row {
        int domain, kind;
        std::string expected;
    };
    const row rows[] = {
        {0, 0, tree.at("data")},
        {1, 0, tree.at("data")},
        {1, 1, tree.at("nested/cache")},
        {1, 2, home + "/.local/state"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.domain) + "/" + std::to_string(r.kind));
        std::error_code ec;
        EXPECT_EQ(fs::special_directory_path(r.domain, r.kind, false, ec).native().bytes(), r.expected);
        EXPECT_FALSE(ec);
    }
    // Not created unless asked.
    EXPECT_EQ(stat_of("%F", tree.at("data"), false), "");

    // Without the variables: the home folder of the password database.
    {
        env_guard no_home("HOME", nullptr);
        env_guard no_cache("XDG_CACHE_HOME", nullptr);
        const std::string passwd_home = home_from_passwd(::getuid());
        struct stat st {};
        std::error_code ec;
        const fs::path p = fs::special_directory_path(1, 1, false, ec);
        if (::stat(passwd_home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            EXPECT_EQ(p.native().bytes(), passwd_home + "/.cache");
            EXPECT_FALSE(ec);
        } else {
            EXPECT_TRUE(p.empty());
            EXPECT_EQ(ec.value(), ENOENT);
        }
    }

    umask_guard mask(0);
    std::error_code ec;
    EXPECT_EQ(fs::special_directory_path(1, 1, true, ec).native().bytes(), tree.at("nested/cache"));
    EXPECT_FALSE(ec);
    EXPECT_EQ(stat_of("%a %F", tree.at("nested/cache"), false), "700 directory");
    EXPECT_EQ(stat_of("%a", tree.at("nested"), false), "700");
}

TEST(SpecialDirectory, SharedFoldersAreBuildSettingsWithATestOverride) {
    kt_test::scratch_tree tree;
    struct restore {
        ~restore() {
            for (int kind = 0; kind < 3; ++kind)
                fs::detail::set_shared_directory_override(kind, fs::path());
        }
    } restore_defaults;

    std::error_code ec;
    EXPECT_EQ(fs::special_directory_path(2, 0, false, ec).native().bytes(), "/opt/kestrune");
    EXPECT_EQ(fs::special_directory_path(2, 1, false, ec).native().bytes(), "/var/cache");
    EXPECT_FALSE(ec);

    fs::detail::set_shared_directory_override(0, tree.at("support"));
    umask_guard mask(077);
    EXPECT_EQ(fs::special_directory_path(2, 0, true, ec).native().bytes(), tree.at("support"));
    EXPECT_FALSE(ec);
    // Readable by everyone, writable by its owner only: never world-writable.
    EXPECT_EQ(stat_of("%a %u", tree.at("support"), false), "755 " + std::to_string(::geteuid()));

    // A parent that does not exist is not made for the shared domain.
    fs::detail::set_shared_directory_override(1, tree.at("no/such/cache"));
    EXPECT_TRUE(fs::special_directory_path(2, 1, true, ec).empty());
    EXPECT_EQ(ec.value(), ENOENT);
}

// A set-id program must not take its folders from the caller: with real and
// effective user ids apart, neither the test override nor the environment
// counts.
TEST(SpecialDirectory, OverridesAreIgnoredWhenUserIdsDiffer) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to part the real and effective user ids";
    kt_test::scratch_tree tree;
    const std::string answer = kt_test::run_in_child(
        [](std::string& why) {
            if (::setresuid(65534, 0, 0) != 0) {
                why = std::string("setresuid refused: ") + std::strerror(errno);
                return false;
            }
            return true;
        },
        [&] {
            fs::detail::set_shared_directory_override(0, tree.at("support"));
            ::setenv("XDG_DATA_HOME", tree.at("data").c_str(), 1);
            ::setenv("HOME", tree.root().c_str(), 1);
            std::error_code shared_ec, user_ec;
            const fs::path shared = fs::special_directory_path(2, 0, false, shared_ec);
            const fs::path user = fs::special_directory_path(1, 0, false, user_ec);
            return shared.native().bytes() + "|" + std::to_string(shared_ec.value()) + "|" +
                   user.native().bytes() + "|" + std::to_string(user_ec.value());
        });
    if (kt_test::is_skip(answer))
        GTEST_SKIP() << answer;
    // The user folder comes from the real user's home; nobody's does not exist.
    const std::string nobody_home = home_from_passwd(65534);
    struct stat st {};
    const bool home_exists = ::stat(nobody_home.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    EXPECT_EQ(answer, "/opt/kestrune|0|" + (home_exists ? nobody_home + "/.local/share|0" : "|" + std::to_string(ENOENT)));
}

TEST(SpecialDirectory, UnknownKindsFail) {
    for (int kind : {-1, 3, 42}) {
        std::error_code ec;
        EXPECT_TRUE(fs::special_directory_path(1, kind, true, ec).empty());
        EXPECT_EQ(ec, std::error_code(EINVAL, std::system_category()));
    }
}

TEST(SpecialDirectory, DescriptionsOfDomainAndKind) {
    struct row {
        int domain, kind;
        const char* text;
    };
    const row rows[] = {{0, 0, "user/appdata"},  {1, 1, "user/cache"}, {2, 2, "shared/resource"},
                        {2, 0, "shared/appdata"}, {3, 1, "invalid filesystem search domain/cache"},
                        {1, 3, "user/invalid filesystem search directory"}};
    for (const auto& r : rows)
        EXPECT_EQ(fs::detail::special_directory_description(r.domain, r.kind), r.text);
}

// --- byte-exact names ------------------------------------------------------

TEST(NativePaths, KeepDecomposedNamesByteForByte) {
    kt_test::scratch_tree tree;
    const std::string decomposed = "re\xCC\x81sume\xCC\x81";  // NFD, as some systems write it
    const std::string file = tree.file(decomposed);
    std::error_code ec;
    const fs::path p = fs::path_from_native(file, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(p.native().bytes(), file);
    EXPECT_EQ(fs::status(p, 0, ec).type, fs::file_type::regular);
    // canonical gives back the name as the file system holds it.
    EXPECT_EQ(fs::canonical(p, "/", ec).native().bytes(), trim(command_output("realpath " + shell_quote(file))));

    EXPECT_TRUE(fs::path_from_native("bad\xFF", ec).empty());
    EXPECT_EQ(ec.value(), EILSEQ);
}

}  // namespace
