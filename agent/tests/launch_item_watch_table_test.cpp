// The launch-item monitor's watch table and what it reads of each place:
// rows below a temporary root, autostart entries, members and their
// fingerprints (checked against sha256sum), comparisons.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/launch_item_watch_table.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"

namespace {

using velmora_test::ScratchDir;

// Checks the pieces the launch-item monitor is built from: the table of rows, the members of each
// row, the fingerprint of each member and the comparison of two sets of fingerprints. The tests of
// rows, entry texts and comparisons work on values alone, while those of members and fingerprints
// build small trees in scratch folders. Expected digests come from the sha256sum program, so the
// code is not checked against itself. Fingerprints are turned into hexadecimal text to compare
// them with its output.
std::string hex(const ns::Data& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < data.length(); ++i) {
        // The high half of the byte comes first, in lower case as sha256sum prints it: 0xaf
        // becomes "af".
        out += digits[data.bytes()[i] >> 4];
        out += digits[data.bytes()[i] & 15];
    }
    return out;
}

// sha256sum's digest of a file (the independent oracle).
std::string sha256sumOf(const std::string& path)
{
    const std::string out = velmora_test::command_output("sha256sum " + velmora_test::shell_quote(path));
    // The output is the digest, spaces and then the path, so the text before the first space is
    // the digest alone.
    return out.substr(0, out.find(' '));
}

// sha256sum's digest of text given on its standard input.
std::string sha256sumOfText(const std::string& text)
{
    // The text goes through a scratch file so that sha256sumOf can be reused. The file's name has
    // no part in the digest, and the folder lives until the result has been computed.
    ScratchDir dir("vl-lit-text");
    velmora_test::writeFile(dir / "t", text);
    return sha256sumOf(dir / "t");
}

TEST(LaunchItemWatchTable, RowsOfThePlacesAndTheirParentsBelowARoot)
{
    // Neither folder has to exist: the rows are expected for every place whether or not it is on
    // disk.
    const auto places = VLLaunchItemPlaces::under("/r", "/h");
    const auto table = VLLaunchItemWatchRows(places);
    struct Case {
        std::string path;
        VLLaunchItemRowKind kind;
        bool enablementRoot;
    };
    // The enablement roots are the systemd folders below etc and the user's own .config. Those
    // below usr hold units too but are not marked.
    const std::vector<Case> rows = {
        {"/r/etc/systemd/system", VLLaunchItemRowKind::folder, true},
        {"/r/usr/lib/systemd/system", VLLaunchItemRowKind::folder, false},
        {"/r/usr/local/lib/systemd/system", VLLaunchItemRowKind::folder, false},
        {"/r/etc/systemd/user", VLLaunchItemRowKind::folder, true},
        {"/r/usr/lib/systemd/user", VLLaunchItemRowKind::folder, false},
        {"/h/.config/systemd/user", VLLaunchItemRowKind::folder, true},
        {"/r/etc/init.d", VLLaunchItemRowKind::folder, false},
        {"/r/etc/cron.d", VLLaunchItemRowKind::folder, false},
        {"/r/etc/cron.hourly", VLLaunchItemRowKind::folder, false},
        {"/r/etc/cron.daily", VLLaunchItemRowKind::folder, false},
        {"/r/etc/cron.weekly", VLLaunchItemRowKind::folder, false},
        {"/r/etc/cron.monthly", VLLaunchItemRowKind::folder, false},
        {"/r/etc/udev/rules.d", VLLaunchItemRowKind::folder, false},
        {"/r/etc/crontab", VLLaunchItemRowKind::file, false},
        {"/r/etc/rc.local", VLLaunchItemRowKind::file, false},
        {"/r/etc/ld.so.preload", VLLaunchItemRowKind::file, false},
        {"/r/etc/xdg/autostart", VLLaunchItemRowKind::loginList, false},
        {"/h/.config/autostart", VLLaunchItemRowKind::loginList, false},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.path);
        // Stops the test before at(), which would throw for a missing path.
        ASSERT_TRUE(table.count(c.path));
        EXPECT_EQ(table.at(c.path).kind, c.kind);
        EXPECT_EQ(table.at(c.path).enablementRoot, c.enablementRoot);
        EXPECT_EQ(table.at(c.path).interval, 1.0);
    }
    // Parent rows: each folder above a row, with the names of the rows' items.
    const std::vector<std::pair<std::string, std::set<std::string>>> parents = {
        {"/r/etc",
         {"cron.d", "cron.daily", "cron.hourly", "cron.monthly", "cron.weekly", "crontab", "init.d", "ld.so.preload",
          "rc.local"}},
        {"/r/etc/systemd", {"system", "user"}},
        {"/r/usr/lib/systemd", {"system", "user"}},
        {"/r/usr/local/lib/systemd", {"system"}},
        {"/r/etc/udev", {"rules.d"}},
        {"/r/etc/xdg", {"autostart"}},
        {"/h/.config", {"autostart"}},
        {"/h/.config/systemd", {"user"}},
    };
    // A parent row names only items that have rows of their own. That is why /r/etc lists cron.d
    // and crontab but not systemd, udev or xdg, which are themselves parent rows.
    for (const auto& [path, children] : parents) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(table.count(path));
        EXPECT_EQ(table.at(path).kind, VLLaunchItemRowKind::parent);
        // Compared as sets, because the order of the children does not matter here.
        EXPECT_EQ(std::set<std::string>(table.at(path).children.begin(), table.at(path).children.end()), children);
    }
    // The 18 places and 8 parents make 26 rows. An extra row, such as one for / or /r, would pass
    // the loops above and is caught only by this count.
    EXPECT_EQ(table.size(), rows.size() + parents.size()); // nothing outside the root and the home
}

TEST(LaunchItemWatchTable, AutostartEntriesThatStayEnabled)
{
    struct Case {
        const char* text;
        bool enabled;
    };
    // An entry counts as enabled unless its [Desktop Entry] group says Hidden=true or
    // X-GNOME-Autostart-enabled=false. Spaces around the equals sign are allowed. In the last case
    // the key is Name[de] and "Hidden=true" is merely its value, so the line must be split at the
    // first equals sign.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=x\n", true},
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden = true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
        {"# Hidden=true\n[Desktop Entry]\nExec=x\n", true},           // a comment
        {"[Desktop Action quit]\nHidden=true\n[Desktop Entry]\n", true}, // another group
        {"[Desktop Entry]\nName[de]=Hidden=true\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(VLAutostartEntryIsEnabled(c.text), c.enabled) << c.text;
}

TEST(LaunchItemWatchTable, MembersOfEachKindOfRow)
{
    ScratchDir dir("vl-lit-members");
    velmora_test::writeFile(dir / "units/a.service", "[Service]\n");
    velmora_test::writeFile(dir / "units/.hidden", "x");
    std::filesystem::create_directories(dir / "units/b.target.wants");
    velmora_test::writeFile(dir / "autostart/on.desktop", "[Desktop Entry]\nExec=on\n");
    velmora_test::writeFile(dir / "autostart/off.desktop", "[Desktop Entry]\nExec=off\nHidden=true\n");
    velmora_test::writeFile(dir / "autostart/notes.txt", "not an entry");
    ::symlink("/usr/share/applications/linked.desktop", (dir / "autostart/linked.desktop").c_str());

    // Builds a row by hand instead of taking it from the table. The result stays optional, so that
    // a folder that could not be read (no value) differs from one without members (an empty list).
    // It is sorted because directory listings come in no fixed order.
    auto members = [](VLLaunchItemRowKind kind, const std::string& path, std::vector<std::string> children = {}) {
        VLLaunchItemRow row;
        row.path = path;
        row.kind = kind;
        row.children = std::move(children);
        auto m = VLLaunchItemRowMembers(row);
        if (m) std::sort(m->begin(), m->end());
        return m;
    };
    // A folder row leaves out names starting with a dot but keeps subfolders, so a new .wants
    // folder is itself a member.
    EXPECT_EQ(members(VLLaunchItemRowKind::folder, dir / "units"),
              (std::vector<std::string>{dir / "units/a.service", dir / "units/b.target.wants"}));
    // A login list keeps only enabled .desktop entries: off.desktop is hidden and notes.txt has
    // another suffix. The symbolic link is kept whether or not its target exists.
    EXPECT_EQ(members(VLLaunchItemRowKind::loginList, dir / "autostart"),
              (std::vector<std::string>{dir / "autostart/linked.desktop", dir / "autostart/on.desktop"}));
    EXPECT_EQ(members(VLLaunchItemRowKind::file, dir / "units/a.service"),
              (std::vector<std::string>{dir / "units/a.service"}));
    // A missing single file is an empty list rather than no value, which allows its disappearance
    // to be told as a removal.
    EXPECT_EQ(members(VLLaunchItemRowKind::file, dir / "crontab"), (std::vector<std::string>{}));
    // Of the names given to a parent row, only those that exist are returned; autostart exists too
    // but was not asked for.
    EXPECT_EQ(members(VLLaunchItemRowKind::parent, dir.path(), {"units", "crontab", ".hidden-one"}),
              (std::vector<std::string>{dir / "units"}));

    // The capture is installed only around the two readings of the missing folder, so that the
    // count of two errors belongs to them alone.
    auto log = std::make_shared<velmora_test::TextLogCapture>();
    KT::log::set_logger(log);
    EXPECT_EQ(members(VLLaunchItemRowKind::folder, dir / "missing"), std::nullopt);
    // The parent row logs the same error as the folder row but gives an empty list, not a missing
    // value.
    EXPECT_EQ(members(VLLaunchItemRowKind::parent, dir / "missing", {"x"}), (std::vector<std::string>{}));
    KT::log::remove_logger();
    EXPECT_EQ(log->linesStartingWith(KT::log::level_error, "Login Item monitor: error reading '" + (dir / "missing")).size(),
              2u);

    // Only the subfolder is returned; the unit file beside it is not an enablement folder.
    EXPECT_EQ(VLLaunchItemEnablementChildren(dir / "units"), (std::vector<std::string>{dir / "units/b.target.wants"}));
}

TEST(LaunchItemWatchTable, RegularFilesAreKnownByTheirContentsDigest)
{
    ScratchDir dir("vl-lit-digest");
    const std::string unit = dir.write("x.service", "[Unit]\nDescription=x\n[Service]\nExecStart=/bin/true\n");
    const auto data = VLLaunchItemMemberFingerprint(unit);
    ASSERT_TRUE(data);
    // A SHA-256 digest is 32 bytes, kept raw rather than as 64 hexadecimal characters.
    EXPECT_EQ(data->length(), 32u);
    EXPECT_EQ(hex(*data), sha256sumOf(unit));
    std::filesystem::create_directories(dir / "folder");
    ::mkfifo((dir / "pipe").c_str(), 0600); // opened without waiting for a writer
    // Three results must stay apart: a digest for a regular file, empty data for something that
    // exists but has no contents to digest, and no value for something that is not there.
    EXPECT_EQ(VLLaunchItemMemberFingerprint(dir / "folder"), ns::Data());
    EXPECT_EQ(VLLaunchItemMemberFingerprint(dir / "pipe"), ns::Data());
    EXPECT_EQ(VLLaunchItemMemberFingerprint(dir / "none"), std::nullopt);
}

TEST(LaunchItemWatchTable, LinksAreKnownByTheirTargetTextAndNeverFollowed)
{
    ScratchDir dir("vl-lit-links");
    const std::string target = dir.write("target", "first");
    ::symlink(target.c_str(), (dir / "link").c_str());
    ::symlink("/etc/shadow", (dir / "shadow").c_str());
    auto log = std::make_shared<velmora_test::TextLogCapture>();
    KT::log::set_logger(log);
    const auto link = VLLaunchItemMemberFingerprint(dir / "link");
    const auto shadow = VLLaunchItemMemberFingerprint(dir / "shadow");
    velmora_test::writeFile(target, "second"); // the target's contents do not count
    const auto linkAgain = VLLaunchItemMemberFingerprint(dir / "link");
    KT::log::remove_logger();
    ASSERT_TRUE(link && shadow && linkAgain);
    // The digest covers the word "link", a newline and the target's text. The prefix keeps a link
    // apart from a regular file that holds just that path.
    EXPECT_EQ(hex(*link), sha256sumOfText("link\n" + target));
    EXPECT_EQ(hex(*shadow), sha256sumOfText("link\n/etc/shadow"));
    EXPECT_EQ(*link, *linkAgain);
    // Following the link would have failed for a user (logged) or read the
    // file for root (another digest).
    EXPECT_EQ(log->lines(), std::vector<std::string>{});
    ::unlink((dir / "link").c_str());
    ::symlink("/elsewhere", (dir / "link").c_str());
    // Pointing the link elsewhere changes its text, so this is seen as a change even though
    // /elsewhere need not exist.
    EXPECT_NE(*VLLaunchItemMemberFingerprint(dir / "link"), *link);
}

TEST(LaunchItemWatchTable, FilesAboveSixteenMebibytesAreKnownBySizeAndTime)
{
    ScratchDir dir("vl-lit-large");
    const std::string big = dir / "big";
    {
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // 17 << 20 is 17825792 bytes, just over the limit of 16777216. Extending by ftruncate
        // writes no data, so the test stays quick.
        ASSERT_EQ(::ftruncate(fd, (17 << 20)), 0);
        ::close(fd);
    }
    // The pair sets the access and the modification time. A fixed value allows the very same time
    // to be put back after the write below.
    const timespec when[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), when, 0), 0);
    const auto first = VLLaunchItemMemberFingerprint(big);
    ASSERT_TRUE(first);
    EXPECT_NE(hex(*first), sha256sumOf(big)); // the contents were not digested
    {
        // A byte changed in place with the time put back: not seen, as the
        // contents are not read.
        const int fd = ::open(big.c_str(), O_WRONLY);
        // One byte at offset 1000 lies inside the file, so the size stays as it was and only the
        // time would tell.
        ASSERT_EQ(::pwrite(fd, "x", 1, 1000), 1);
        ::close(fd);
        ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), when, 0), 0);
    }
    EXPECT_EQ(VLLaunchItemMemberFingerprint(big), first);
    // The size is unchanged and the time is 100 seconds later, which alone must give another
    // fingerprint.
    const timespec later[2] = {{1700000100, 0}, {1700000100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), later, 0), 0);
    EXPECT_NE(VLLaunchItemMemberFingerprint(big), first);
}

TEST(LaunchItemWatchTable, ComparingFingerprints)
{
    const ns::Data one("1"), two("2");
    struct Case {
        ns::Dict stored, fresh;
        std::vector<std::string> added, changed, removed;
    };
    // Paths only in the fresh set are added, paths only in the stored set are removed, and shared
    // paths with different data are changed. An empty fingerprint still counts as present, so /b
    // is added in the fourth case. The last case has all three at once: /b is new, /c went from
    // one to two, and /a is gone.
    const std::vector<Case> cases = {
        {{{"/a", one}}, {{"/a", one}}, {}, {}, {}},
        {{{"/a", one}}, {{"/a", two}}, {}, {"/a"}, {}},
        {{{"/a", one}}, {}, {}, {}, {"/a"}},
        {{}, {{"/b", ns::Data()}}, {"/b"}, {}, {}},
        {{{"/a", one}, {"/c", one}}, {{"/b", one}, {"/c", two}}, {"/b"}, {"/c"}, {"/a"}},
    };
    for (const auto& c : cases) {
        const auto d = VLLaunchItemCompare(c.stored, c.fresh);
        EXPECT_EQ(d.added, c.added);
        EXPECT_EQ(d.changed, c.changed);
        EXPECT_EQ(d.removed, c.removed);
        // The difference is empty only when all three lists are, as in the first case.
        EXPECT_EQ(d.empty(), c.added.empty() && c.changed.empty() && c.removed.empty());
    }
}

} // namespace
