// Rotation of log folders and the names of new logs. Archives are checked
// with unzip (-l for the listing, -p for the member's bytes).
#include "base/async_queue.h"
#include "trace/global.h"
#include "trace/log_folders.h"
#include "trace/logger.h"
#include "trace/rotation.h"

#include "support/tlg_file.h"
#include "support/trace_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The LL makes the product 64 bits wide; 3,600,000,000 does not fit in a 32-bit int.
constexpr std::int64_t hour_us = 3600LL * 1'000'000;

using tlg_test::now_us;

// Each line holds the name and its own offset, so a moved, missing or foreign piece shows in a
// comparison. For "a.tlg" the text begins "a.tlg:0", then "a.tlg:8", since the first line takes 8
// bytes. The last line is cut to reach the exact size.
std::string content_for(const std::string& name, std::size_t size) {
    std::string s;
    while (s.size() < size)
        s += name + ":" + std::to_string(s.size()) + "\n";
    s.resize(size);
    return s;
}

void set_mtime(const fs::path& p, std::int64_t us) {
    // The access time is left alone. The microseconds are split into seconds and nanoseconds, so
    // 1,500,000 becomes 1 s and 500,000,000 ns.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(us / 1'000'000), (us % 1'000'000) * 1000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Reads the link itself and not its target, and gives -1 for a missing file. The nanoseconds are
// cut to microseconds, the unit set_mtime writes, so times can be compared for equality.
std::int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
}

// A file with known bytes, last modified `age_us` ago.
std::string make_file(const fs::path& p, std::size_t size, std::int64_t age_us) {
    const std::string data = content_for(p.filename().string(), size);
    // The stream is a temporary that is closed at the end of this statement. The time must be set
    // after that, because a later write of buffered bytes would change it again.
    std::ofstream(p, std::ios::binary) << data;
    set_mtime(p, now_us() - age_us);
    return data;
}

// Maps the names directly inside the folder to their times. Comparing two such maps shows files
// that were added, removed or given another time.
std::map<std::string, std::int64_t> listing(const fs::path& dir) {
    std::map<std::string, std::int64_t> out;
    for (const auto& e : fs::directory_iterator(dir))
        out[e.path().filename().string()] = mtime_of(e.path());
    return out;
}

// The members of an archive as `unzip -l` lists them: name -> length.
std::map<std::string, std::uint64_t> zip_members(const fs::path& archive) {
    const std::string out = tlg_test::run_ok({"unzip", "-l", archive.string()});
    std::map<std::string, std::uint64_t> members;
    std::istringstream lines(out);
    std::string line;
    // A member row is a length, two columns for date and time, and the name, which may contain
    // spaces. The heading and the dashed lines do not begin with a number and fall out here.
    const std::regex row(R"(^\s*(\d+)\s+\S+\s+\S+\s+(\S.*)$)");
    while (std::getline(lines, line)) {
        std::smatch m;
        // The extra tests keep a totals line that ends in "file" or "files" from being taken for a
        // member.
        if (std::regex_match(line, m, row) && m[2] != "files" && m[2].str().find(" files") == std::string::npos &&
            m[2] != "file")
            members[m[2]] = std::stoull(m[1]);
    }
    return members;
}

// Checks that a log was replaced by its archive: the plain file is gone, the archive has exactly
// one member with the log's name and bytes, and it carries the log's old modification time.
// Rotation sorts by that time, so an archive stamped with the current time would look like a new
// log.
void expect_zipped(const fs::path& dir, const std::string& name, const std::string& data, std::int64_t mtime) {
    SCOPED_TRACE(name);
    const fs::path archive = dir / (name + ".zip");
    EXPECT_FALSE(fs::exists(dir / name));
    ASSERT_TRUE(fs::exists(archive));
    const auto members = zip_members(archive);
    // This must stop the helper on a mismatch, because the next lines read the first member and an
    // empty map has none.
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members.begin()->first, name);
    EXPECT_EQ(members.begin()->second, data.size());
    EXPECT_EQ(tlg_test::run_ok({"unzip", "-p", archive.string(), name}), data);
    EXPECT_EQ(mtime_of(archive), mtime);
}

TEST(TraceRotation, KeepsTheNewestOldLogsZippedAndRemovesTheRest) {
    tlg_test::temp_dir dir;
    std::map<std::string, std::string> data;
    std::map<std::string, std::int64_t> mtimes;
    // Five logs older than a day, oldest first, and the current log.
    for (int i = 0; i < 5; ++i) {
        const std::string name = "vl_2024-03-0" + std::to_string(i + 1) + "T100000.tlg";
        // The ages run from 60 hours for the first file down to 56 for the last, all beyond the
        // limit of 24 hours. The sizes differ by one byte, so mixed-up archives would be noticed.
        data[name] = make_file(dir / name, 5000 + static_cast<std::size_t>(i), (60 - i) * hour_us);
        // Kept now because the plain file will be gone after the rotation, and the archive is
        // expected to carry this time.
        mtimes[name] = mtime_of(dir / name);
    }
    const std::string current = make_file(dir / "vl_now.tlg", 3000, 0);
    const std::string sidecar = make_file(dir / "rejects-vl_now.tlg", 3000, 0);

    std::error_code ec;
    KT::trace::rotate_logs(dir.path().string(), now_us() - 24 * hour_us, KT::trace::rotation_options(true, 3), ec);
    EXPECT_FALSE(ec) << ec.message();

    const auto after = listing(dir.path());
    // Three archives, the current log and its sidecar. Of the five old logs the two oldest were
    // removed, as only three may stay.
    EXPECT_EQ(after.size(), 5u);
    EXPECT_FALSE(after.count("vl_2024-03-01T100000.tlg"));
    EXPECT_FALSE(after.count("vl_2024-03-02T100000.tlg"));
    for (int i = 2; i < 5; ++i) {
        const std::string name = "vl_2024-03-0" + std::to_string(i + 1) + "T100000.tlg";
        expect_zipped(dir.path(), name, data[name], mtimes[name]);
    }
    EXPECT_EQ(tlg_test::read_all(dir / "vl_now.tlg"), tlg_test::bytes(current.begin(), current.end()));
    EXPECT_EQ(tlg_test::read_all(dir / "rejects-vl_now.tlg"), tlg_test::bytes(sidecar.begin(), sidecar.end()));

    // A second rotation finds nothing more to do.
    KT::trace::rotate_logs(dir.path().string(), now_us() - 24 * hour_us, KT::trace::rotation_options(true, 3), ec);
    EXPECT_FALSE(ec);
    // The three archives are still older than the limit and count as the three to keep. The
    // comparison covers times too, so an archive that was zipped again or rewritten would fail
    // here.
    EXPECT_EQ(listing(dir.path()), after);
}

TEST(TraceRotation, OptionsChooseHowManyStayAndWhetherTheyAreZipped) {
    // What exceeds the keep count is removed and the rest is zipped if asked. Five old files with
    // keep 3 lose two; two files with keep 3 lose none. Keep 0 removes all of them, so nothing is
    // left to zip, and 255 is the largest count the 8-bit argument can hold.
    struct {
        bool zip;
        int keep;
        int old_files;
        int expect_removed;
        int expect_zipped;
    } cases[] = {
        {true, 3, 2, 0, 2}, {false, 3, 5, 2, 0}, {true, 0, 3, 3, 0}, {false, 0, 0, 0, 0}, {true, 255, 4, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("zip " + std::to_string(c.zip) + " keep " + std::to_string(c.keep) + " old " +
                     std::to_string(c.old_files));
        tlg_test::temp_dir dir;
        // The ages begin at 100 hours and fall by one per file, so log0 is the oldest and the
        // files with the lowest numbers must go first.
        for (int i = 0; i < c.old_files; ++i)
            make_file(dir / ("log" + std::to_string(i) + ".tlg"), 500, (100 - i) * hour_us);
        std::error_code ec;
        KT::trace::rotate_logs(dir.path().string(), now_us() - 24 * hour_us,
                               KT::trace::rotation_options(c.zip, static_cast<std::uint8_t>(c.keep)), ec);
        EXPECT_FALSE(ec);
        int removed = 0, zipped = 0;
        for (int i = 0; i < c.old_files; ++i) {
            const std::string name = "log" + std::to_string(i) + ".tlg";
            const bool plain = fs::exists(dir / name), archive = fs::exists(dir / (name + ".zip"));
            // A file counts as removed only if neither form of it is left; one that was zipped has
            // lost its plain form but is still kept.
            removed += !plain && !archive;
            zipped += archive;
            // The oldest go first.
            if (i < c.expect_removed) {
                EXPECT_FALSE(plain || archive) << name;
            }
        }
        EXPECT_EQ(removed, c.expect_removed);
        EXPECT_EQ(zipped, c.expect_zipped);
    }
}

TEST(TraceRotation, SmallHiddenAndArchivedFilesAreNotZipped) {
    tlg_test::temp_dir dir;
    struct {
        const char* name;
        std::size_t size;
        bool stays_plain;
    } files[] = {
        {"small.tlg", 99, true},      // below 100 bytes
        {"exactly.tlg", 100, false},  // zipped
        {".hidden.tlg", 5000, true},  // neither zipped nor removed
        {"old.gz", 5000, true},
        {"old.bz2", 5000, true},
    };
    for (const auto& f : files)
        make_file(dir / f.name, f.size, 48 * hour_us);
    std::error_code ec;
    // A keep count of 10 is more than the five files here, so none is removed for being too many
    // and only the choice of what to zip is tested.
    KT::trace::rotate_logs(dir.path().string(), now_us() - 24 * hour_us, KT::trace::rotation_options(true, 10), ec);
    EXPECT_FALSE(ec);
    for (const auto& f : files) {
        EXPECT_EQ(fs::exists(dir / f.name), f.stays_plain) << f.name;
        // Each file must exist in exactly one of the two forms. The sizes 99 and 100 mark the
        // border: 100 bytes is already enough to be zipped.
        EXPECT_EQ(fs::exists(dir / (std::string(f.name) + ".zip")), !f.stays_plain) << f.name;
    }

    // A hidden file is not removed even when it is among the oldest.
    tlg_test::temp_dir dir2;
    make_file(dir2 / ".oldest", 5000, 99 * hour_us);
    make_file(dir2 / "newer", 5000, 48 * hour_us);
    // Keep 0 asks for the removal of all old files, so the hidden one survives only because of its
    // name.
    KT::trace::rotate_logs(dir2.path().string(), now_us() - 24 * hour_us, KT::trace::rotation_options(false, 0), ec);
    EXPECT_TRUE(fs::exists(dir2 / ".oldest"));
    EXPECT_FALSE(fs::exists(dir2 / "newer"));
}

TEST(TraceRotation, RejectsSidecarsAreCutBackToTheTwoNewest) {
    tlg_test::temp_dir dir;
    const std::string a = make_file(dir / "rejects-a.tlg", 2000, 3 * hour_us);
    const std::string b = make_file(dir / "rejects-b.tlg", 2000, 2 * hour_us);
    const std::string c = make_file(dir / "rejects-c.tlg", 2000, 1 * hour_us);
    // Read before the rotation, which replaces this file with an archive that must carry the same
    // time.
    const std::int64_t b_time = mtime_of(dir / "rejects-b.tlg");
    std::error_code ec;
    // No time limit reaches them: sidecars go by their own rule.
    KT::trace::rotate_logs(dir.path().string(), 0, KT::trace::rotation_options(true, 3), ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs::exists(dir / "rejects-a.tlg"));
    EXPECT_FALSE(fs::exists(dir / "rejects-a.tlg.zip"));
    expect_zipped(dir.path(), "rejects-b.tlg", b, b_time);
    EXPECT_TRUE(fs::exists(dir / "rejects-c.tlg"));

    // The next time, the zipped sidecar counts among them and is the oldest.
    make_file(dir / "rejects-d.tlg", 2000, 0);
    // The sidecars are now b as an archive, c and d, from oldest to newest. The archive of b is
    // removed, c is zipped in its turn and d stays plain.
    KT::trace::rotate_logs(dir.path().string(), 0, KT::trace::rotation_options(true, 3), ec);
    EXPECT_EQ(listing(dir.path()).size(), 2u);
    EXPECT_TRUE(fs::exists(dir / "rejects-c.tlg.zip"));
    EXPECT_TRUE(fs::exists(dir / "rejects-d.tlg"));

    // A single sidecar is left alone, even when old.
    tlg_test::temp_dir single;
    make_file(single / "rejects-x.tlg", 2000, 99 * hour_us);
    // The limit is the present and keep is 0, which would remove an ordinary log of this age. A
    // sidecar without a newer one beside it is spared.
    KT::trace::rotate_logs(single.path().string(), now_us(), KT::trace::rotation_options(true, 0), ec);
    EXPECT_TRUE(fs::exists(single / "rejects-x.tlg"));
}

TEST(TraceRotation, SubFoldersAreRotatedAndLinksAreNotFollowed) {
    tlg_test::temp_dir dir;
    fs::create_directories(dir / "sub" / "deeper");
    make_file(dir / "sub" / "a.tlg", 500, 50 * hour_us);
    make_file(dir / "sub" / "deeper" / "b.tlg", 500, 50 * hour_us);
    tlg_test::temp_dir outside;
    // Old enough to be removed if the rotation ever reached it through one of the links.
    make_file(outside / "precious.tlg", 500, 50 * hour_us);
    fs::create_symlink(outside.path(), dir / "link-to-folder");
    fs::create_symlink(outside / "precious.tlg", dir / "link-to-file");
    // This link points to its own folder, so a walk that followed links would go round in it
    // without end.
    fs::create_symlink(".", dir / "sub" / "loop");
    std::error_code ec;
    // Keep 0 without zipping removes each old log the walk reaches, so a file that is left shows
    // where the walk did not go.
    KT::trace::rotate_logs(dir.path().string(), now_us() - 24 * hour_us, KT::trace::rotation_options(false, 0), ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs::exists(dir / "sub" / "a.tlg"));
    EXPECT_FALSE(fs::exists(dir / "sub" / "deeper" / "b.tlg"));
    EXPECT_TRUE(fs::exists(outside / "precious.tlg"));
    // Looks at the link itself, so it shows that rotation did not remove the link either, although
    // it stands among the old logs.
    EXPECT_TRUE(fs::is_symlink(dir / "link-to-file"));
    EXPECT_TRUE(fs::is_symlink(dir / "sub" / "loop"));
}

TEST(TraceRotation, FolderThatCannotBeListedIsReportedNotThrown) {
    tlg_test::temp_dir dir;
    std::error_code ec;
    KT::trace::rotate_logs((dir / "missing").string(), now_us(), KT::trace::rotation_options(true, 3), ec);
    // Comparing with a whole error_code checks the category as well as the number. ec still holds
    // this error when the next call starts, and that call has to overwrite it.
    EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));

    make_file(dir / "plain-file", 10, 0);
    KT::trace::rotate_logs((dir / "plain-file").string(), now_us(), KT::trace::rotation_options(true, 3), ec);
    EXPECT_EQ(ec, std::error_code(ENOTDIR, std::generic_category()));

    KT::async::queue queue("com.kestrunelabs.test.rotation", true, KT::async::priority_low);
    auto done = KT::trace::rotate_logs_in_background(queue, (dir / "missing").string(), now_us(),
                                                     KT::trace::rotation_options(true, 3));
    // Waits for the task on the queue. The error arrives as the result, just as in the direct
    // call, and not as an exception.
    EXPECT_EQ(done.get(), std::error_code(ENOENT, std::generic_category()));
}

TEST(TraceRotation, WritesWhatItDoesToTheTraceLog) {
    tlg_test::temp_dir logs, dir;
    struct reset {
        // Declared after the two folders, so it runs before they are deleted and no later test
        // writes to this global logger.
        ~reset() { KT::trace::set_global_logger(nullptr); }
    } reset_global;
    KT::trace::set_global_logger(KT::trace::open_logger((logs / "r.tlg").string(), 1 << 20, 7));
    make_file(dir / "gone.tlg", 500, 50 * hour_us);
    // One hour newer than the other file. With a keep count of 1 it is zipped, while the older one
    // is removed, so both kinds of record appear.
    make_file(dir / "kept.tlg", 500, 49 * hour_us);
    std::error_code ec;
    KT::trace::rotate_logs(dir.path().string(), now_us() - 24 * hour_us, KT::trace::rotation_options(true, 1), ec);
    KT::trace::rotate_logs((dir / "missing").string(), 0, 0, ec);
    KT::trace::flush_global_logger(1);

    std::vector<std::string> seen;
    for (const auto& r : tlg_test::parse_file(logs / "r.tlg").records) {
        // Leaves out the header records and whatever other parts of the program have logged.
        if (r.subsystem != 110)
            continue;
        // Puts each record into one line of event, level, format and values, so a single
        // comparison checks contents and order together.
        std::string line = std::to_string(r.event) + "/" + std::to_string(r.level) + " " + r.format;
        for (const auto& v : r.values)
            line += " " + (v.is_text ? v.text : std::to_string(v.number));
        seen.push_back(line);
    }
    const std::string folder = dir.path().string();
    // A good run writes event 0 at its start, 2 for the removed file, 3 for the zipped one and 1
    // at its end, all at level 7. The failed run leaves a single record at level 1 with the path
    // and the errno value, and no start or end record.
    const std::vector<std::string> expected = {
        "0/7 %s " + folder,
        "2/7 %s " + folder + "/gone.tlg",
        "3/7 %s " + folder + "/kept.tlg",
        "1/7 %s " + folder,
        "0/1 %s (%d) " + folder + "/missing " + std::to_string(ENOENT),
    };
    EXPECT_EQ(seen, expected);
}

TEST(TraceLogFolders, RootDependsOnTheUserAndTheEnvironment) {
    // An absolute state folder wins over the home folder; a missing or relative one falls back to
    // .local/state under the home. If the real user is root the machine folder is used, even when
    // the effective user is another one.
    struct {
        uid_t ruid, euid;
        const char* xdg;
        const char* home;
        std::string expected;
    } cases[] = {
        {1000, 1000, "/state", "/home/u", "/state/Velmora/Logs"},
        {1000, 1000, nullptr, "/home/u", "/home/u/.local/state/Velmora/Logs"},
        {1000, 1000, "relative", "/home/u", "/home/u/.local/state/Velmora/Logs"},
        {0, 0, "/state", "/root", VELMORA_MACHINE_LOGS_DIR},
        {0, 1000, "/state", "/root", VELMORA_MACHINE_LOGS_DIR},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        EXPECT_EQ(KT::trace::detail::logs_root_for(c.ruid, c.euid, c.xdg, c.home, ec), c.expected)
            << c.ruid << "/" << c.euid << " " << (c.xdg ? c.xdg : "-");
        EXPECT_FALSE(ec);
    }
    // Set-uid: the environment is not read; the real user's home comes
    // from the user database (getent reads it independently).
    const std::string entry = tlg_test::run_ok({"getent", "passwd", "65534"});
    ASSERT_FALSE(entry.empty());
    std::vector<std::string> fields;
    std::istringstream split(entry);
    // The entry is a line of fields separated by colons, and the sixth, at index 5, is the home
    // folder.
    for (std::string f; std::getline(split, f, ':');)
        fields.push_back(f);
    ASSERT_GE(fields.size(), 6u);
    std::error_code ec;
    // The real and effective users differ, so neither "/state" nor "/root" may appear in the
    // result, although both are passed in.
    EXPECT_EQ(KT::trace::detail::logs_root_for(65534, 0, "/state", "/root", ec),
              fields[5] + "/.local/state/Velmora/Logs");
    // A real user the database does not know.
    EXPECT_EQ(KT::trace::detail::logs_root_for(3999999, 0, "/state", "/root", ec), "");
    // There is no home folder to build on, so the path is empty and ec says why; a guessed folder
    // would be worse than none.
    EXPECT_TRUE(ec);
}

TEST(TraceLogFolders, ProgramFolderIsUnderTheLogsRoot) {
    tlg_test::temp_dir dir;
    struct reset {
        // An empty override brings back the normal root. It runs before the temporary folder is
        // deleted, as it is declared after it.
        ~reset() { KT::trace::set_logs_root_override(""); }
    } reset_override;
    KT::trace::set_logs_root_override(dir.path().string());
    std::error_code ec;
    EXPECT_EQ(KT::trace::logs_directory("Velmora", ec).native().bytes(),
              dir.path().string() + "/com_kestrunelabs_logs/Velmora");
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs::exists(dir / "com_kestrunelabs_logs"));  // nothing is created
    // Without a program name the result would be the folder shared by all programs, so it is
    // refused with EINVAL.
    EXPECT_TRUE(KT::trace::logs_directory("", ec).empty());
    EXPECT_EQ(ec, std::error_code(EINVAL, std::generic_category()));
}

std::string utc_now_text() {
    // The stamp is 17 characters long, as in 2024-03-01T100000: ten for the date, the T and six
    // for the time. The cut also drops the newline that date prints.
    return tlg_test::run_ok({"date", "-u", "+%Y-%m-%dT%H%M%S"}).substr(0, 17);
}

TEST(TraceLogFolders, NewLogNamesCarryTheUtcTime) {
    // The folder part is dropped, a name without an extension gets ".log", and only the last
    // extension counts, so "a.b.c" has the stem "a.b".
    struct {
        const char* name;
        const char* stem;
        const char* extension;
    } cases[] = {{"vl.tlg", "vl", ".tlg"}, {"/some/dir/vg.tlg", "vg", ".tlg"}, {"plain", "plain", ".log"},
                 {"a.b.c", "a.b", ".c"}};
    for (const auto& c : cases) {
        const std::string before = utc_now_text();
        std::error_code ec;
        const std::string got = KT::trace::unique_log_path(c.name, ec).native().bytes();
        const std::string after = utc_now_text();
        EXPECT_FALSE(ec);
        const std::string prefix = std::string(c.stem) + "_";
        // Checked first, because the pieces below are cut out at fixed positions. For "vl.tlg" it
        // is 3 + 17 + 4 = 24 characters.
        ASSERT_EQ(got.size(), prefix.size() + 17 + std::strlen(c.extension)) << got;
        EXPECT_EQ(got.substr(0, prefix.size()), prefix);
        const std::string stamp = got.substr(prefix.size(), 17);
        // The stamps have one fixed width, so text order is time order: on
        // a busy machine more than a second can pass between the readings.
        EXPECT_TRUE(before <= stamp && stamp <= after) << before << " " << stamp << " " << after;
        EXPECT_EQ(got.substr(prefix.size() + 17), c.extension);
    }
    std::error_code ec;
    // Only an extension and no stem, so there is nothing to put before the time and the name is
    // refused.
    EXPECT_TRUE(KT::trace::unique_log_path(".tlg", ec).empty());
    EXPECT_EQ(ec, std::error_code(EINVAL, std::generic_category()));
}

// Named right after the second turns, a log carries the new second. The
// oracle is the kernel's precise clock, read the moment before naming.
TEST(TraceLogFolders, ALogNamedJustAfterTheSecondTurnsCarriesTheNewSecond) {
    for (int turn = 0; turn < 3; ++turn) {
        timespec start{};
        ::clock_gettime(CLOCK_REALTIME, &start);
        timespec now = start;
        // Spins without sleeping, so that the name is asked for as soon as possible after the
        // change of second. The loop leaves now at the first reading of the new second.
        while (now.tv_sec == start.tv_sec)
            ::clock_gettime(CLOCK_REALTIME, &now);
        std::error_code ec;
        const std::string got = KT::trace::unique_log_path("vl.tlg", ec).native().bytes();
        ASSERT_FALSE(ec);
        std::tm tm{};
        ::gmtime_r(&now.tv_sec, &tm);
        char want[32];
        std::strftime(want, sizeof want, "vl_%Y-%m-%dT%H%M%S.tlg", &tm);
        // A machine that stalls the test for a second between the readings
        // names a later second, never an earlier one.
        EXPECT_GE(got, std::string(want)) << "turn " << turn;
        EXPECT_EQ(got.size(), std::string(want).size()) << got;
    }
}

TEST(TraceLogFolders, LogsOpenedInTheSameSecondNeverShareAFile) {
    tlg_test::temp_dir dir;
    std::error_code ec;
    const auto first = KT::trace::unique_log_path(dir.path().string(), "vl.tlg", ec);
    ASSERT_FALSE(ec);
    auto first_log = KT::trace::open_logger(first, 1 << 16, 5);
    first_log->write(1000, 1, 3, "first instance");
    KT::trace::logger::flush(first_log.get(), 1);
    // Taken after the flush, so the file already holds its headers and the record. The later logs
    // must leave this size as it is.
    const auto first_size = fs::file_size(first.native().bytes());

    std::vector<std::string> names{first.native().bytes()};
    for (int i = 0; i < 3; ++i) {
        const auto next = KT::trace::unique_log_path(dir.path().string(), "vl.tlg", ec);
        ASSERT_FALSE(ec);
        names.push_back(next.native().bytes());
        // Opening the log creates its file, which is what makes the name taken for the next round.
        // Asking for several names before opening any could give the same one twice.
        auto log = KT::trace::open_logger(next, 1 << 16, 5);
        KT::trace::logger::flush(log.get(), 1);
    }
    // std::unique compares neighbours only, so the names have to be sorted before it can find a
    // repeated one.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(fs::file_size(first.native().bytes()), first_size);
    bool found = false;
    // An equal size alone would not rule out a file that was emptied and written anew, so the
    // record of the first log is looked for as well.
    for (const auto& r : tlg_test::parse_file(first.native().bytes()).records)
        found = found || r.format == "first instance";
    EXPECT_TRUE(found);

    // A sidecar left behind makes its name taken too.
    tlg_test::temp_dir other;
    // Asked for without a folder, so it gives just the name that a log opened in this second would
    // get.
    const std::string base = KT::trace::unique_log_path("vl.tlg", ec).native().bytes();
    make_file(other / ("rejects-" + base), 10, 0);
    // Only the sidecar exists, not the log itself, and still the name must be passed over; a
    // logger opened under it would use that same rejects file. If the second has turned meanwhile
    // the names differ anyway, so the check holds in both cases.
    const std::string chosen = KT::trace::unique_log_path(other.path().string(), "vl.tlg", ec).native().bytes();
    EXPECT_NE(fs::path(chosen).filename().string(), base);
    EXPECT_EQ(tlg_test::read_all(other / ("rejects-" + base)).size(), 10u);
}

}  // namespace
