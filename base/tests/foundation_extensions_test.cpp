// Bookmarks, applications by identifier, local midnight, run-loop and timer
// helpers, call stacks, weak references, null markers, feed dates and the
// console user.
#include "base/foundation_extensions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/filesystem.h"
#include "base/tests/command_output.h"
#include "base/tests/fs_test_support.h"
#include "base/text_log.h"
#include "platform/foundation/clock.h"

namespace {

using kt_test::command_output;
using kt_test::scratch_tree;
using kt_test::shell_quote;

// Sends log output into a string stream for as long as the object lives, so that a test can read
// with text() what the code under test logged. set_logger() and remove_logger() are free functions
// and the removal names no logger, so a test holds one capture at a time and starts it just before
// the calls whose messages it checks.
class log_message_capture {
public:
    log_message_capture() : logger_(std::make_shared<capture_logger>()) { KT::log::set_logger(logger_); }
    ~log_message_capture() { KT::log::remove_logger(); }
    std::string text() const { return logger_->stream.str(); }

private:
    struct capture_logger : KT::log::console_logger {
        capture_logger() : KT::log::console_logger(stream) {}
        std::ostringstream stream;
    };
    // Shared with the log; this copy keeps the stream readable for text().
    std::shared_ptr<capture_logger> logger_;
};

// Resolves symbolic links, because the bookmark code answers with the resolved path while the
// scratch tree may lie below a link, for example when TMPDIR goes through one. A path that cannot
// be resolved comes back unchanged.
std::string real(const std::string& path)
{
    // realpath() needs PATH_MAX bytes when the caller supplies the buffer.
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// --- bookmarks ---------------------------------------------------------------

TEST(Bookmarks, RoundTripAndItsPropertyList)
{
    scratch_tree tree("bookmark");
    const std::string file = tree.file("Notes.txt", "n");
    tree.link(file, "alias");
    // The bookmark is taken through the link, yet the file behind the link must be recorded and
    // returned.
    const auto bookmark = NSURL::persistentAccessReadOnlyBookmark(tree.at("alias"));
    ASSERT_TRUE(bookmark);
    EXPECT_EQ(NSURL::URLWithPersistentAccessBookmark(bookmark, std::nullopt), real(file));

    // plistutil reads what was written: a property list with the real path.
    const std::string bin = tree.file("bookmark.bin", std::string(bookmark->view()));
    const std::string xml = command_output("plistutil -i " + shell_quote(bin) + " -f xml");
    EXPECT_NE(xml.find("<string>" + real(file) + "</string>"), std::string::npos) << xml;
    // Key and value are matched as one string, including the newline and tab that plistutil writes
    // between them, so a true that belongs to another key cannot satisfy the check.
    EXPECT_NE(xml.find("<key>KTBookmarkReadOnly</key>\n\t<true/>"), std::string::npos) << xml;

    const auto writable = NSURL::persistentAccessBookmark(file);
    ASSERT_TRUE(writable);
    const std::string xml2 = command_output("plistutil -i " + shell_quote(tree.file("b2", std::string(writable->view()))) + " -f xml");
    EXPECT_NE(xml2.find("<false/>"), std::string::npos) << xml2;
}

// A bookmark made relative to a document must survive a move of the folder that holds both. It is
// resolved twice after the move: with the document's new place, which works, and without a
// document, which fails because the recorded path is gone.
TEST(Bookmarks, FollowTheirDocumentWhenMovedTogether)
{
    scratch_tree tree("bookmarkdoc");
    tree.dir("Project");
    tree.dir("Project/assets");
    const std::string document = tree.file("Project/project.vlm", "doc");
    const std::string item = tree.file("Project/assets/image.png", "img");
    const auto bookmark = NSURL::persistentAccessBookmarkContainedInDocument(item, document);
    ASSERT_TRUE(bookmark);

    // One rename moves document and image together, so the image still lies at assets/image.png as
    // seen from the document's folder.
    ASSERT_EQ(std::rename(tree.at("Project").c_str(), tree.at("Moved").c_str()), 0);
    EXPECT_EQ(NSURL::URLWithPersistentAccessBookmark(bookmark, tree.at("Moved/project.vlm")),
              real(tree.at("Moved/assets/image.png")));

    // The capture begins only here, so its text comes from the resolution that has to fail.
    log_message_capture capture;
    // Without the document the recorded place is gone.
    EXPECT_EQ(NSURL::URLWithPersistentAccessBookmark(bookmark, std::nullopt), std::nullopt);
    EXPECT_NE(capture.text().find("failed to resolve security-scoped bookmark: No such file or directory"),
              std::string::npos)
        << capture.text();
}

TEST(Bookmarks, FailuresAreLogged)
{
    scratch_tree tree("bookmarkfail");
    // One capture collects the messages of both directions; "failed to create" and "failed to
    // resolve" tell them apart.
    log_message_capture capture;
    EXPECT_EQ(NSURL::persistentAccessBookmark(tree.at("missing")), std::nullopt);
    EXPECT_NE(capture.text().find("failed to create security-scoped bookmark to " + tree.at("missing") +
                                  ": No such file or directory"),
              std::string::npos)
        << capture.text();
    // These bytes are no property list. Only the start of the message is checked below, since the
    // reason after the colon depends on how the parsing fails.
    EXPECT_EQ(NSURL::URLWithPersistentAccessBookmark(ns::Data(std::string_view("garbage")), std::nullopt),
              std::nullopt);
    EXPECT_NE(capture.text().find("failed to resolve security-scoped bookmark: "), std::string::npos);
    // Having no bookmark at all also gives no path.
    EXPECT_EQ(NSURL::URLWithPersistentAccessBookmark(std::nullopt, std::nullopt), std::nullopt);
}

TEST(PathComponents, AppendedInOrder)
{
    struct Case {
        std::string base;
        std::vector<std::string> components;
        std::string expected;
    };
    // Parts are joined by exactly one slash: "/a/" and "b" give "/a/b", not "/a//b", and the root
    // gives "/etc". An empty component adds nothing, an empty list returns the base as it is, a
    // relative base stays relative, and a space is kept rather than percent-encoded.
    const Case cases[] = {
        {"/Volumes/Data", {"Users", "jane", "file.txt"}, "/Volumes/Data/Users/jane/file.txt"},
        {"/", {"etc"}, "/etc"},
        {"/a/", {"b"}, "/a/b"},
        {"/a", {}, "/a"},
        {"/a", {"", "b"}, "/a/b"},
        {"rel", {"x y"}, "rel/x y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(NSURL::URLByAppendingPathComponents(c.base, c.components), c.expected);
    }
}

// --- applications ------------------------------------------------------------

TEST(Applications, DesktopEntriesByIdentifierUserFirst)
{
    scratch_tree tree("apps");
    const std::string user = tree.dir("user-apps");
    const std::string system = tree.dir("system-apps");
    tree.file("user-apps/org.example.Viewer.desktop", "[Desktop Entry]\n");
    tree.file("system-apps/org.example.Viewer.desktop", "[Desktop Entry]\n");
    tree.file("system-apps/org.example.Other.desktop", "[Desktop Entry]\n");
    // A folder with a fitting name must not count as a desktop entry.
    tree.dir("system-apps/org.example.Folder.desktop");
    // The order of this list is the order of the results, so the user's entry comes before the
    // system's. The last folder is never made; it has to be passed over without an error.
    const std::vector<std::string> folders = {user, system, tree.at("absent")};

    // Shared by the four lookups below. It must still be empty after them, which shows that
    // neither an unknown identifier nor an absent folder is an error.
    ns::Error error;
    EXPECT_EQ(KT::detail::desktop_entries("org.example.Viewer", folders, &error),
              (std::vector<std::string>{user + "/org.example.Viewer.desktop", system + "/org.example.Viewer.desktop"}));
    EXPECT_EQ(KT::detail::desktop_entries("org.example.Other", folders, &error),
              (std::vector<std::string>{system + "/org.example.Other.desktop"}));
    EXPECT_TRUE(KT::detail::desktop_entries("org.example.Folder", folders, &error).empty());
    EXPECT_TRUE(KT::detail::desktop_entries("org.example.None", folders, &error).empty());
    EXPECT_TRUE(error.empty());

    // Identifiers that would reach outside the folders are refused.
    for (const char* bad : {"", ".", "..", "../system-apps/org.example.Other", "a/b"}) {
        SCOPED_TRACE(bad);
        // A new error object for each identifier, so that EINVAL from one round cannot satisfy the
        // next.
        ns::Error e;
        // The folder given here does not exist, so an empty result alone would prove nothing. The
        // EINVAL checked next is what tells a refused identifier from one that was not found.
        EXPECT_TRUE(KT::detail::desktop_entries(bad, {tree.at("user-apps/x")}, &e).empty());
        EXPECT_TRUE(e.is(ns::NSPOSIXErrorDomain, EINVAL));
    }
}

// The lookup asks the tool two questions: the type of the file, then the default application for
// that type. The script stands in for the tool, so the result does not depend on the desktop
// settings of the machine.
TEST(Applications, DefaultApplicationThroughXdgMime)
{
    scratch_tree tree("xdgmime");
    const std::string apps = tree.dir("apps");
    tree.file("apps/org.example.Editor.desktop", "[Desktop Entry]\n");
    // The script appends one line for each call, with a "|" after every argument, so the borders
    // between arguments stay visible.
    const std::string log = tree.at("args.log");
    // A stand-in for xdg-mime that records its arguments and answers for
    // text files only.
    const std::string fake = tree.file("xdg-mime",
                                       "#!/bin/sh\n"
                                       "printf '%s|' \"$@\" >> " + shell_quote(log) + "\n"
                                       "echo >> " + shell_quote(log) + "\n"
                                       "case \"$1 $2\" in\n"
                                       "  'query filetype') case \"$3\" in *.txt) echo text/plain;; *) echo application/x-thing;; esac;;\n"
                                       "  'query default') [ \"$3\" = text/plain ] && echo org.example.Editor.desktop;;\n"
                                       "esac\n"
                                       "exit 0\n");
    ::chmod(fake.c_str(), 0755);
    // The leading dash would make this name look like an option on a command line.
    const std::string doc = tree.file("-notes.txt", "x");

    ns::Error error;
    // The bare name is passed first, so the first line of the log belongs to this call. The script
    // decides by the suffix alone, so the name need not exist in the working directory.
    EXPECT_EQ(KT::detail::default_application("-notes.txt", fake, {apps}, &error),
              apps + "/org.example.Editor.desktop");
    EXPECT_EQ(KT::detail::default_application(doc, fake, {apps}, &error), apps + "/org.example.Editor.desktop");
    std::ifstream in(log);
    std::string first;
    std::getline(in, first);
    // A name that begins with "-" reaches the tool as a path, never as an option.
    EXPECT_EQ(first, "query|filetype|./-notes.txt|");

    // The script calls this file application/x-thing and prints nothing for that type's default.
    // It still exits with 0, so the empty answer, not the exit status, has to lead to ENOTSUP.
    EXPECT_EQ(KT::detail::default_application(tree.file("data.bin", "x"), fake, {apps}, &error), std::nullopt);
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, ENOTSUP));
    // Cleared so that the next check cannot pass on the error left by the previous call.
    error = ns::Error();
    // A tool that cannot be started is reported as ENOENT, distinct from a type without an
    // application.
    EXPECT_EQ(KT::detail::default_application(doc, tree.at("no-such-tool"), {apps}, &error), std::nullopt);
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, ENOENT)) << error.description();
}

// --- calendar ------------------------------------------------------------------

class LocalTime : public ::testing::Test {
protected:
    // Copies the value into a string, because the pointer from getenv() may no longer be valid
    // once use() calls setenv().
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ"))
            saved_ = tz;
    }
    // Puts the zone back for the tests that follow in the same process. A variable that was unset
    // is removed again rather than set to an empty string, and tzset() makes the C library read
    // the change.
    void TearDown() override
    {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // tzset() has to follow setenv(), since not every time function of the C library reads TZ
    // again by itself.
    void use(const char* tz)
    {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // date(1)'s start of the local day that holds the moment, shifted by days.
    static double oracle(const char* tz, long long unix_seconds, int days)
    {
        // Set for the child command only, so the answer does not depend on the zone this process
        // uses.
        const std::string env = std::string("TZ=") + shell_quote(tz) + " ";
        const std::string day = command_output(env + "date -d @" + std::to_string(unix_seconds) + " +%F");
        // %F prints ten characters, as in 2026-12-15; the cut drops the newline after them.
        std::string d = day.substr(0, 10);
        // date(1) counts days on the calendar, not in steps of 86400 seconds. In New York,
        // "2024-03-10 00:00 1 days" is midnight of 11 March, only 23 hours later.
        const std::string out = command_output(env + "date -d " + shell_quote(d + " 00:00 " + std::to_string(days) + " days") + " +%s");
        // Throws when the command printed no number, so a failing date ends the test instead of
        // giving a false 0.
        return std::stod(out);
    }

private:
    // Empty when TZ was not set at all, which differs from a TZ set to an empty string.
    std::optional<std::string> saved_;
};

TEST_F(LocalTime, MidnightOfDayAsDateSeesIt)
{
    struct Case {
        const char* tz;
        long long moment;  // seconds since 1970
    };
    // The same moment falls on different local days: 21:00 UTC on 15 December is 16:00 that day in
    // New York but already 02:30 on the 16th in Kolkata. The short and the long day catch code
    // that adds a fixed 24 hours. Moment 0 asks for a midnight at or before the epoch, so a
    // negative result must work too.
    const Case cases[] = {
        {"UTC", 1797368400},                 // 2026-12-15 21:00 UTC
        {"America/New_York", 1797368400},
        {"Asia/Kolkata", 1797368400},
        {"America/New_York", 1710086400},    // 2024-03-10 16:00 UTC, a 23-hour day
        {"Europe/Berlin", 1729990800},       // 2024-10-27 01:00 UTC, a 25-hour day
        {"Pacific/Kiritimati", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.moment));
        use(c.tz);
        const ns::Date day = ns::Date::fromUnixTime(static_cast<double>(c.moment));
        // midnightOfDay() looks back to the start of the day that holds the moment.
        EXPECT_EQ(NSCalendar::midnightOfDay(day).timeIntervalSince1970(), oracle(c.tz, c.moment, 0));

        auto clock = ns::ManualClock::create(std::chrono::system_clock::time_point(std::chrono::seconds(c.moment)));
        // midnight() looks forward from the clock's present moment to the next local midnight,
        // hence the shift of one day.
        EXPECT_EQ(NSCalendar::midnight(*clock).timeIntervalSince1970(), oracle(c.tz, c.moment, 1));
    }
}

// --- run loop, timers -------------------------------------------------------------

TEST(TimerTolerance, TenthOfTheIntervalAtMostOneSecond)
{
    // A tenth of the interval, cut at one second: 60 would give 6 and becomes 1, while 5 gives
    // 0.5. Below a millisecond there is no tolerance, so 0.0005 gives 0 but 0.001 still gives
    // 0.0001. Zero, negative and not-a-number intervals give 0 as well.
    const std::pair<double, double> cases[] = {
        {60, 1}, {5, 0.5}, {10, 1}, {0.0005, 0}, {0.001, 0.0001}, {0, 0}, {-3, 0}, {std::nan(""), 0},
    };
    for (const auto& [interval, tolerance] : cases) {
        SCOPED_TRACE(interval);
        EXPECT_DOUBLE_EQ(NSTimer::defaultToleranceForTimerInterval(interval), tolerance);
    }
}

TEST(WaitForEvent, OnePassOfTheLoop)
{
    auto clock = ns::ManualClock::create();
    auto loop = ns::RunLoop::create(clock);
    bool ran = false;
    // Posted before the loop runs, so the first pass has work waiting for it.
    loop->post([&] { ran = true; });
    EXPECT_EQ(NSRunLoop::waitForEventWithTimeout(*loop, 5), ns::RunLoop::RunResult::HandledSource);
    EXPECT_TRUE(ran);
    // The only block was used up by the first pass, so with a time-out of zero the loop has
    // nothing to do and reports that.
    EXPECT_EQ(NSRunLoop::waitForEventWithTimeout(*loop, 0), ns::RunLoop::RunResult::TimedOut);
}

// --- call stacks ---------------------------------------------------------------------

TEST(CallStack, AddressesThenTheLowestMapping)
{
    // The kernel lists mappings by ascending address, so the first line starts with the lowest
    // one.
    std::ifstream maps("/proc/self/maps");
    std::string first;
    std::getline(maps, first);
    const unsigned long long lowest = std::strtoull(first.substr(0, first.find('-')).c_str(), nullptr, 16);

    // The result holds one text for each address and then one for the lowest mapping, so two
    // addresses give three texts. They are plain hexadecimal with a 0x prefix and no padding.
    const auto texts = NSException::kt_formattedCallStackReturnAddresses({0x1234, 0x7f00deadbeefULL});
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "0x1234");
    EXPECT_EQ(texts[1], "0x7f00deadbeef");
    char expected[32];
    std::snprintf(expected, sizeof expected, "0x%llx", lowest);
    EXPECT_EQ(texts[2], expected);
    // Even an empty stack yields the mapping's address.
    EXPECT_EQ(NSException::kt_formattedCallStackReturnAddresses({}).size(), 1u);

    const auto stack = KT::call_stack_return_addresses();
    ASSERT_FALSE(stack.empty());
    // No code can lie below the lowest mapping, so a smaller value would not be a return address
    // of this process.
    for (auto address : stack)
        EXPECT_GE(address, lowest);
}

TEST(CallStack, LowestMappingOfAMapsText)
{
    // The first text is out of order on purpose: 0x7ffd1000 on its second line is smaller than
    // 0x55d0c0a00000 on its first, so all lines must be compared. Lines that do not start with a
    // hexadecimal range are skipped, and a text without a usable line gives no value.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"55d0c0a00000-55d0c0a2c000 r--p 00000000 fe:01 123 /usr/bin/x\n"
         "7ffd1000-7ffd2000 rw-p 00000000 00:00 0 [stack]\n",
         0x7ffd1000},
        {"00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/dbus-daemon\n", 0x400000},
        {"", std::nullopt},
        {"garbage\nxyz-abc\n", std::nullopt},
    };
    for (const auto& [maps, expected] : cases) {
        SCOPED_TRACE(maps);
        EXPECT_EQ(KT::detail::lowest_mapped_address_from_maps(maps), expected);
    }
}

// --- console user --------------------------------------------------------------------

TEST(ConsoleUser, ActiveUserOfTheSeat)
{
    // -1 means that no active user is known, while 0 is a real answer, namely root. The number
    // must fill the rest of the line and fit the type: an empty value, "12ab" and 99999999999 all
    // give -1. ACTIVE alone names a session and must not be mistaken for ACTIVE_UID.
    const std::pair<const char*, int> cases[] = {
        {"# This is private data.\nACTIVE=c2\nACTIVE_UID=1000\nSESSIONS=c2\n", 1000},
        {"ACTIVE_UID=0\n", 0},
        {"ACTIVE=c1\n", -1},
        {"ACTIVE_UID=\n", -1},
        {"ACTIVE_UID=12ab\n", -1},
        {"ACTIVE_UID=99999999999\n", -1},
        {"", -1},
    };
    for (const auto& [contents, uid] : cases) {
        SCOPED_TRACE(contents);
        EXPECT_EQ(KT::detail::active_user_from_seat_file(contents), uid);
    }
    // The machine's own answer, read by the shell.
    const std::string uid =
        command_output("sed -n 's/^ACTIVE_UID=//p' /run/systemd/seats/seat0 2>/dev/null");
    const auto user = KTConsoleUser();
    EXPECT_EQ(user.kind, kestrune::filesystem::v1::principal::user);
    // The shell prints nothing when the seat file is absent, as on a machine without a seat, and
    // -1 is expected then. stoi() stops at the newline after the digits.
    EXPECT_EQ(user.id, uid.empty() ? -1 : std::stoi(uid));
}

// --- small classes ---------------------------------------------------------------------

struct Named {
    std::string name;
    // Equality by name makes two separate objects equal, which tells the object's own equality
    // from pointer identity.
    bool operator==(const Named& other) const { return name == other.name; }
};

} // namespace

// A specialization of std::hash must be declared in a namespace that encloses std, so the unnamed
// namespace is closed before it and opened again after it.
template <>
struct std::hash<Named> {
    // Uses the same field as operator==, so equal objects have equal hashes.
    std::size_t operator()(const Named& n) const { return std::hash<std::string>{}(n.name); }
};

namespace {

// Has neither operator== nor a hash, so references to it have to fall back on identity.
struct Plain {
    int v = 0;
};

TEST(WeakReference, EqualWhileAliveByTheObjectsOwnEquality)
{
    auto a = std::make_shared<Named>(Named{"disk0"});
    auto b = std::make_shared<Named>(Named{"disk0"});
    auto c = std::make_shared<Named>(Named{"disk1"});
    KTWeakObjectReference<Named> ra(a), rb(b), rc(c);
    EXPECT_TRUE(ra.isEqual(rb));
    EXPECT_FALSE(ra.isEqual(rc));
    EXPECT_EQ(ra.hash(), std::hash<std::string>{}("disk0"));
    EXPECT_EQ(ra.weakObject(), a);

    std::unordered_set<KTWeakObjectReference<Named>, KTWeakObjectReference<Named>::Hash> set;
    // Finding rb below after inserting ra needs both the hash and the equality to come from the
    // named object, since a and b are different pointers.
    set.insert(ra);
    EXPECT_EQ(set.count(rb), 1u);
    EXPECT_EQ(set.count(rc), 0u);

    // Taken while the object lives, to be compared with the value after it is gone.
    const std::size_t hash = ra.hash();
    // Drops the only owner of the object; the references and the set hold it weakly.
    a.reset();
    EXPECT_EQ(ra.weakObject(), nullptr);
    // A reference can outlive its object inside a hash set. If its hash changed, the set would
    // look for it in the wrong bucket.
    EXPECT_EQ(ra.hash(), hash) << "the hash must not change when the object goes";
    EXPECT_FALSE(ra.isEqual(rb));
    EXPECT_FALSE(rb.isEqual(ra));
    EXPECT_FALSE(ra.isEqual(ra)) << "a reference to nothing equals nothing";

    // Types without their own equality compare by identity.
    auto p = std::make_shared<Plain>();
    auto q = std::make_shared<Plain>();
    KTWeakObjectReference<Plain> rp(p), rp2(p), rq(q);
    EXPECT_TRUE(rp.isEqual(rp2));
    EXPECT_FALSE(rp.isEqual(rq));
    EXPECT_EQ(rp.hash(), rp2.hash());
}

struct SpecialNull : KTNullDistinct {};
struct Base {
    // The virtual destructor makes Base polymorphic, which a check of the object's dynamic type
    // needs.
    virtual ~Base() = default;
};
// Base knows nothing of KTNullDistinct, so a marker held through a Base pointer can be recognised
// only by its dynamic type.
struct NullBase : Base, KTNullDistinct {};

TEST(NullDistinct, EveryInstanceIsItsOwn)
{
    const auto a = KTNullDistinct::null();
    const auto b = KTNullDistinct::null();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_TRUE(KTNullDistinct::isNull(a));
    EXPECT_TRUE(KTNullDistinct::isNull(std::make_shared<SpecialNull>()));
    EXPECT_TRUE(KTNullDistinct::isNull(std::shared_ptr<Base>(std::make_shared<NullBase>())));
    EXPECT_FALSE(KTNullDistinct::isNull(std::make_shared<Base>()));
    // int is no class, so the check must also compile and answer false for types that cannot be
    // cast dynamically.
    EXPECT_FALSE(KTNullDistinct::isNull(std::make_shared<int>(0)));
    // An empty pointer holds no marker, even when its static type is the marker's own.
    EXPECT_FALSE(KTNullDistinct::isNull(std::shared_ptr<KTNullDistinct>()));
}

// --- feed dates ------------------------------------------------------------------------

TEST(AppcastDates, ReadAsDateReadsThem)
{
    // Covers numeric offsets on both sides of UTC, the names GMT and UTC, a one-digit day,
    // lower-case names and a leap day.
    const char* good[] = {
        "Tue, 15 Dec 2026 21:00:00 +0000", "Wed, 01 Jan 2025 00:00:00 -0800", "Fri, 29 Feb 2008 12:30:45 +0530",
        "Mon, 3 Jun 2024 08:09:10 GMT",    "thu, 31 dec 1998 23:59:59 +0100", "Sat, 01 Jan 2000 00:00:00 UTC",
    };
    for (const char* text : good) {
        SCOPED_TRACE(text);
        int status = 0;
        // date(1) gives the expected value, so none has to be worked out by hand; the first text
        // gives 1797368400.
        const std::string seconds = command_output("TZ=UTC date -d " + shell_quote(text) + " +%s", &status);
        ASSERT_EQ(status, 0);
        const auto date = KTAppcastUtils::dateFromString(text);
        ASSERT_TRUE(date);
        EXPECT_EQ(date->timeIntervalSince1970(), std::stod(seconds));
    }
    // Each text breaks one rule: the weekday or its comma is missing, the day does not exist in
    // that month or year, the month is misspelt, the year has two digits, an hour or minute is out
    // of range, the zone is missing, cut short or an unaccepted name, or text follows the zone.
    const char* bad[] = {
        "",
        "15 Dec 2026 21:00:00 +0000",
        "Tue 15 Dec 2026 21:00:00 +0000",
        "Tue, 31 Feb 2026 21:00:00 +0000",
        "Tue, 29 Feb 2025 21:00:00 +0000",
        "Tue, 15 Dez 2026 21:00:00 +0000",
        "Tue, 15 Dec 26 21:00:00 +0000",
        "Tue, 15 Dec 2026 24:00:00 +0000",
        "Tue, 15 Dec 2026 21:60:00 +0000",
        "Tue, 15 Dec 2026 21:00:00",
        "Tue, 15 Dec 2026 21:00:00 +00",
        "Tue, 15 Dec 2026 21:00:00 +0000 trailing",
        "Tue, 15 Dec 2026 21:00:00 PST",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(KTAppcastUtils::dateFromString(text), std::nullopt);
    }
}

TEST(ProcessInfo, SixtyFourBit)
{
    // Checked at compile time, which also requires the function to be constexpr.
    static_assert(NSProcessInfo::isProcessor64bitCapable());
    EXPECT_EQ(sizeof(void*), 8u);
}

} // namespace
