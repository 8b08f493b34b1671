/*
 * Checks the geometry helpers, system-call wrappers, random byte functions and extended attribute
 * listing of base/utilities.h. Expected results come from tables worked out by hand or from a
 * second witness, such as a direct system call, cat, ls or getfattr. Interruptions and short reads
 * cannot be had on demand, so the sleep and random tests pass scripted functions to the KT::detail
 * entry points. Those scripts are reached through the globals g_script and g_source, which a test
 * must point at a live object before the call. Tests that touch files work in a fresh temporary
 * directory, and those that set user attributes are skipped where the file system refuses them.
 */
#include "base/utilities.h"

#include "base/error.h"
#include "base/path.h"
#include "base/tests/command_output.h"
#include "base/tests/trace_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Owns a new directory under /tmp for the length of one test. The destructor removes it with all
// its contents, so tests need not delete what they create, and no path from it may be used after
// the object is gone.
class UtilitiesTempDir {
public:
    UtilitiesTempDir() {
        char tmpl[] = "/tmp/kt_utilities_XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        // The pointer it returns points into that array, which is why the path is copied into a
        // string before the constructor ends.
        path_ = ::mkdtemp(tmpl);
    }
    ~UtilitiesTempDir() { std::system(("rm -rf " + kt_test::shell_quote(path_)).c_str()); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name, const std::string& content = "x") const {
        const std::string p = path_ + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement, which flushes and
        // closes the file. A caller can therefore read the full content as soon as it has the
        // path.
        std::ofstream(p) << content;
        return p;
    }

private:
    std::string path_;
};

// --- geometry ----------------------------------------------------------------

TEST(SizeScaledToFit, ScalesUpOrDownToJustFit) {
    struct row {
        KTSize size, target, expected;
    };
    // The smaller of the two axis ratios sets the scale. For 16x9 into 1920x1200 the ratios are
    // 120 and 133.3, so 120 wins and gives 1920x1080. In the last row the width is zero on both
    // sides and puts no limit on the scale, so the height alone doubles it from 5 to 10.
    const row rows[] = {
        {{100, 50}, {50, 50}, {50, 25}},
        {{10, 10}, {40, 20}, {20, 20}},     // scaled up
        {{30, 20}, {30, 20}, {30, 20}},     // equal sizes
        {{1, 4}, {2, 2}, {1, 2}},           // 0.5 rounds away from zero
        {{3, 4}, {2, 2}, {2, 2}},           // 1.5 rounds to 2
        {{200, 100}, {64, 64}, {64, 32}},
        {{16, 9}, {1920, 1200}, {1920, 1080}},
        {{0, 0}, {10, 10}, {0, 0}},         // nothing to scale
        {{10, 10}, {0, 10}, {0, 0}},        // fits a target without width
        {{0, 5}, {0, 10}, {0, 10}},
    };
    for (const auto& r : rows) {
        const KTSize got = KTSizeScaledToFit(r.size, r.target);
        // Compared exactly, with no tolerance, because the rounding to whole units is part of what
        // is tested.
        EXPECT_EQ(got.width, r.expected.width) << r.size.width << "x" << r.size.height << " into "
                                               << r.target.width << "x" << r.target.height;
        EXPECT_EQ(got.height, r.expected.height) << r.size.width << "x" << r.size.height << " into "
                                                 << r.target.width << "x" << r.target.height;
    }
}

TEST(RectForSizeInRect, CentresWithFlooredOrigins) {
    struct row {
        bool scale_down;
        KTSize size;
        KTRect rect;
        KTRect expected;
    };
    // The size is fitted first and centred afterwards, so the origin depends on the rounded size.
    // For 12x5 in a 10x10 rectangle at (100, 50), the height becomes 4, and y is 50 + (10 - 4) / 2
    // = 53. Without scale_down a size that is too large keeps its extent and sticks out on both
    // sides, hence the negative origin in the first row.
    const row rows[] = {
        {false, {15, 15}, {{0, 0}, {10, 10}}, {{-3, -3}, {15, 15}}}, // -2.5 floors to -3
        {true, {15, 15}, {{0, 0}, {10, 10}}, {{0, 0}, {10, 10}}},
        {true, {20, 10}, {{0, 0}, {10, 10}}, {{0, 2}, {10, 5}}},     // 2.5 floors to 2
        {true, {4, 2}, {{0, 0}, {10, 10}}, {{3, 4}, {4, 2}}},        // smaller: never scaled up
        {false, {3, 3}, {{1, 1}, {10, 10}}, {{4, 4}, {3, 3}}},
        {true, {12, 5}, {{100, 50}, {10, 10}}, {{100, 53}, {10, 4}}}, // 4.17 rounds to 4
        {true, {192, 192}, {{20, 20}, {192, 192}}, {{20, 20}, {192, 192}}},
    };
    for (const auto& r : rows) {
        const KTRect got = KTRectForSizeInRect(r.scale_down, r.size, r.rect);
        EXPECT_EQ(got.origin.x, r.expected.origin.x);
        EXPECT_EQ(got.origin.y, r.expected.origin.y);
        EXPECT_EQ(got.size.width, r.expected.size.width);
        EXPECT_EQ(got.size.height, r.expected.size.height);
    }
}

// --- system-call wrappers -------------------------------------------------------

TEST(KtStat, ReadsThePathsOwnBytes) {
    // Linux keeps names as given: the decomposed spelling of an existing
    // composed name is another (here missing) file, and stat must say so.
    UtilitiesTempDir dir;
    const std::string composed = dir.file("caf\xC3\xA9");          // U+00E9
    const std::string decomposed = dir.path() + "/cafe\xCC\x81";   // e + U+0301
    struct stat ours {}, theirs {};
    ASSERT_EQ(::stat(composed.c_str(), &theirs), 0);
    // On a file system that treats both spellings as one name, the checks below would prove
    // nothing, so the test stops here instead.
    ASSERT_NE(::stat(decomposed.c_str(), &ours), 0) << "the file system keeps names as given";
    // The failed stat above has already left ENOENT in errno. Without this reset the check after
    // kt_stat could pass on that old value.
    errno = 0;
    EXPECT_EQ(kt_stat(decomposed.c_str(), &ours), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kt_stat(composed.c_str(), &ours), 0);
    EXPECT_EQ(ours.st_ino, theirs.st_ino);
}

TEST(KtStat, InvalidPathsGiveEinvalWithoutThrowing) {
    struct stat st {};
    // The byte 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte sequence that is cut off
    // here. The cast on nullptr is needed because the braces must deduce a single element type for
    // the loop.
    for (const char* path : {"/tmp/\xFF\xFE", "/tmp/\xC3", static_cast<const char*>(nullptr)}) {
        errno = 0;
        EXPECT_EQ(kt_stat(path, &st), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // A well-formed path to a missing file keeps the system's own ENOENT, so callers can tell a
    // bad name from an absent file.
    errno = 0;
    EXPECT_EQ(kt_stat("/nonexistent/kt_stat_probe", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(KtFopen, FailureFillsTheErrorSlot) {
    UtilitiesTempDir dir;
    std::shared_ptr<KT::Error> error;
    errno = 0;
    EXPECT_EQ(kt_fopen(kestrune::filesystem::v1::path(dir.path() + "/missing"), "r", &error), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // This has to be an ASSERT, since the next lines dereference the pointer.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, "KT::SYSTEM");
    EXPECT_EQ(error->code, ENOENT);

    // The error argument may be left out, and the failure then shows only in the null result and
    // errno.
    EXPECT_EQ(kt_fopen(kestrune::filesystem::v1::path(dir.path() + "/missing"), "r"), nullptr);

    std::shared_ptr<KT::Error> untouched;
    FILE* f = kt_fopen(kestrune::filesystem::v1::path(dir.path() + "/new"), "w", &untouched);
    ASSERT_NE(f, nullptr);
    std::fputs("data", f);
    std::fclose(f);
    EXPECT_EQ(untouched, nullptr);
    EXPECT_EQ(kt_test::command_output("cat " + kt_test::shell_quote(dir.path() + "/new")), "data");
}

TEST(KtUnlinkRename, ActOnTheFileSystem) {
    UtilitiesTempDir dir;
    const std::string a = dir.file("a", "1");
    const std::string b = dir.path() + "/b";
    EXPECT_EQ(kt_rename(a, b), 0);
    // The return value tells whether the item exists, not what kind it is. That is why it is true
    // for b below, which is a regular file; the kind is delivered through the optional second
    // argument.
    EXPECT_FALSE(KT::stat_is_directory(a));
    EXPECT_TRUE(KT::stat_is_directory(b));
    EXPECT_EQ(kt_unlink(b), 0);
    // With -A the listing includes names that start with a dot, so empty output means that nothing
    // at all is left in the directory.
    EXPECT_EQ(kt_test::command_output("ls -A " + kt_test::shell_quote(dir.path())), "");
    errno = 0;
    EXPECT_EQ(kt_unlink(b), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kt_rename(b, a), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(RetryOnceOnEintr, RetriesOnlyOnceAndOnlyAfterEintr) {
    struct row {
        std::vector<int> errnos; // what successive calls fail with; 0 succeeds
        int result;
        int final_errno;
        int calls;
    };
    const row rows[] = {
        {{0}, 0, 0, 1},
        {{EINTR, 0}, 0, 0, 2},
        {{EINTR, EINTR, 0}, -1, EINTR, 2}, // interrupted twice: the second failure is final
        {{ENOENT, 0}, -1, ENOENT, 1},
        {{EINTR, EACCES}, -1, EACCES, 2},
    };
    for (const auto& r : rows) {
        int calls = 0;
        errno = 0;
        const int rc = KT::detail::retry_once_on_eintr([&] {
            // Each call consumes the next entry. In the row {EINTR, EINTR, 0} a third attempt
            // would succeed, so one retry too many shows up both in the result and in the call
            // count.
            const int e = r.errnos[static_cast<std::size_t>(calls++)];
            if (e == 0) {
                return 0;
            }
            errno = e;
            return -1;
        });
        EXPECT_EQ(rc, r.result);
        EXPECT_EQ(calls, r.calls);
        // errno has a meaning only after a failure. In the row {EINTR, 0} the lambda leaves EINTR
        // behind although the retry succeeds, so comparing it there would fail wrongly.
        if (rc != 0) {
            EXPECT_EQ(errno, r.final_errno);
        }
    }
}

// A nanosleep that records requests and answers from a script.
struct sleep_script {
    // One answer of the fake sleep. The remaining time is handed back only when fail_errno is not
    // zero, as a completed sleep leaves nothing over.
    struct step {
        int fail_errno; // 0: the sleep completes
        timespec remaining;
    };
    std::vector<step> steps;
    std::vector<timespec> requests;
};
// The fake has the signature of nanosleep, which has no room for a context argument, so it finds
// its script here. It must be set before each use of scripted_nanosleep.
sleep_script* g_script = nullptr;

int scripted_nanosleep(const timespec* request, timespec* remaining) {
    // The number of requests recorded so far is also the index of this call's step, so it is taken
    // before the push. The call to at() below throws if the code under test sleeps more often than
    // the script foresees.
    const std::size_t i = g_script->requests.size();
    g_script->requests.push_back(*request);
    const auto& s = g_script->steps.at(i);
    if (s.fail_errno == 0) {
        return 0;
    }
    *remaining = s.remaining;
    errno = s.fail_errno;
    return -1;
}

TEST(KtUsleep, SleepsAgainForWhatRemains) {
    struct row {
        std::uint64_t us;
        std::vector<sleep_script::step> steps;
        std::vector<std::pair<long, long>> requests; // seconds, nanoseconds
        int result;
    };
    // Microseconds are split into seconds and nanoseconds: 1'500'000 becomes 1 s and 500'000'000
    // ns. After an interruption the remainder is passed on to the nanosecond, so {1, 5} is asked
    // for again as {1, 5} and not rounded to {1, 0}. A remainder of 1000 ns, one full microsecond,
    // still causes another sleep, while 999 ns counts as finished.
    const row rows[] = {
        {1'500'000, {{0, {}}}, {{1, 500'000'000}}, 0},
        {999, {{0, {}}}, {{0, 999'000}}, 0},
        {2'000'000, {{EINTR, {0, 300'000'000}}, {0, {}}}, {{2, 0}, {0, 300'000'000}}, 0},
        {2'000'000, {{EINTR, {1, 5}}, {EINTR, {0, 1000}}, {0, {}}}, {{2, 0}, {1, 5}, {0, 1000}}, 0},
        {2'000'000, {{EINTR, {0, 999}}}, {{2, 0}}, 0}, // less than a microsecond left
        {1'000'000, {{EINVAL, {}}}, {{1, 0}}, -1},     // any other failure ends it
    };
    for (const auto& r : rows) {
        sleep_script script{r.steps, {}};
        g_script = &script;
        EXPECT_EQ(KT::detail::usleep_with(r.us, scripted_nanosleep), r.result) << r.us;
        // The counts must agree before the loop below may index both lists.
        ASSERT_EQ(script.requests.size(), r.requests.size()) << r.us;
        for (std::size_t i = 0; i < r.requests.size(); ++i) {
            EXPECT_EQ(script.requests[i].tv_sec, r.requests[i].first);
            EXPECT_EQ(script.requests[i].tv_nsec, r.requests[i].second);
        }
    }
    g_script = nullptr;
    EXPECT_EQ(kt_usleep(0), 0);
}

TEST(KtStrerrorR, GivesTheSystemTextAndCutsToFit) {
    char buf[128];
    EXPECT_EQ(kt_strerror_r(ENOENT, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, std::strerror(ENOENT));
    char small[8];
    // Eight bytes hold seven characters and the terminator, so "No such file or directory" is cut
    // to "No such". The return value reports the cut, yet the buffer still holds a terminated
    // string.
    EXPECT_EQ(kt_strerror_r(ENOENT, small, sizeof small), ERANGE);
    EXPECT_EQ(std::string(small), std::string(std::strerror(ENOENT)).substr(0, 7));
    EXPECT_EQ(kt_strerror_r(ENOENT, nullptr, 0), ERANGE);
}

TEST(StatIsDirectory, FollowsLinksOnlyWhenAsked) {
    UtilitiesTempDir dir;
    const std::string file = dir.file("f");
    const std::string sub = dir.path() + "/d";
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    const std::string link = dir.path() + "/l";
    ASSERT_EQ(::symlink(sub.c_str(), link.c_str()), 0);
    struct row {
        std::string path;
        bool follow;
        bool exists;
        bool directory;
    };
    const row rows[] = {
        {file, true, true, false},  {sub, true, true, true},   {link, true, true, true},
        {link, false, true, false}, {dir.path() + "/none", true, false, false},
    };
    for (const auto& r : rows) {
        // Starts out as the opposite of the expected answer, so a call that never writes the flag
        // fails the check below.
        bool is_dir = !r.directory;
        EXPECT_EQ(KT::stat_is_directory(r.path, &is_dir, r.follow), r.exists) << r.path;
        if (r.exists) {
            EXPECT_EQ(is_dir, r.directory) << r.path << " follow " << r.follow;
        }
    }
    EXPECT_TRUE(KT::stat_is_directory(sub));
}

// --- random bytes ----------------------------------------------------------------

// A source that hands out the bytes 0, 1, 2, ... a few at a time, with
// interruptions in between.
struct scripted_source {
    std::vector<long> answers; // > 0: bytes given; < 0: fails with -answer as errno
    std::size_t next = 0;
    unsigned char counter = 0;
};
// Serves scripted_read as g_script serves the fake sleep: a plain function has no other way to
// reach the test's state.
scripted_source* g_source = nullptr;

long scripted_read(void* buf, std::size_t size) {
    const long a = g_source->answers.at(g_source->next++);
    if (a < 0) {
        errno = static_cast<int>(-a);
        return -1;
    }
    // Never gives more than was asked for, so a large answer stands for "all that is left". The
    // counter runs on across calls, which makes byte i of a properly filled buffer equal to i; a
    // gap, a repeat or a wrong offset shows at once.
    const std::size_t n = std::min(size, static_cast<std::size_t>(a));
    for (std::size_t i = 0; i < n; ++i) {
        static_cast<unsigned char*>(buf)[i] = g_source->counter++;
    }
    return static_cast<long>(n);
}

TEST(RandomBytes, ShortReadsAndInterruptionsStillFillEveryByte) {
    // The answers give 3, 5 and 1 bytes with two interruptions between them, 9 in all, and the
    // final 100 is cut down to the 11 bytes still missing.
    scripted_source source{{3, -EINTR, 5, 1, -EINTR, 100}};
    g_source = &source;
    std::array<unsigned char, 20> buf{};
    KT::detail::random_bytes_from(buf.data(), buf.size(), scripted_read);
    for (std::size_t i = 0; i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], i);
    }
    // Every answer was used, so reading went on after both interruptions and stopped only once the
    // buffer was full.
    EXPECT_EQ(source.next, source.answers.size());
    g_source = nullptr;
}

TEST(RandomBytes, FailuresAreNeverHiddenBehindPredictableBytes) {
    // The first source fails outright. The second gives 4 of the 8 bytes and then returns 0, which
    // must count as a failure too: a partly filled buffer may not be passed off as random.
    for (const std::vector<long>& answers : {std::vector<long>{-ENOSYS}, std::vector<long>{4, 0}}) {
        scripted_source source{answers};
        g_source = &source;
        std::array<unsigned char, 8> buf{};
        EXPECT_THROW(KT::detail::random_bytes_from(buf.data(), buf.size(), scripted_read), std::system_error);
    }
    g_source = nullptr;
}

TEST(RandomBytes, ZeroCountTouchesNothing) {
    std::array<unsigned char, 4> buf{9, 9, 9, 9};
    kt_random_bytes(buf.data(), 0);
    EXPECT_EQ(buf, (std::array<unsigned char, 4>{9, 9, 9, 9}));
    scripted_source source{{}}; // any call would throw out_of_range
    g_source = &source;
    EXPECT_NO_THROW(KT::detail::random_bytes_from(buf.data(), 0, scripted_read));
    g_source = nullptr;
}

TEST(RandomBytes, KernelBytesLookRandomFromEveryThread) {
    // 64 KiB hold each byte value 256 times on average; a missing value,
    // or two equal buffers, would mean the buffer was not filled.
    std::vector<unsigned char> a(65536), b(65536);
    std::thread t([&] { kt_random_bytes(a.data(), a.size()); });
    kt_random_bytes(b.data(), b.size());
    t.join();
    EXPECT_NE(a, b);
    // With 65536 random bytes, the chance that a given value is absent is about e to the power of
    // -256, so a correct fill will not fail this in practice.
    std::set<unsigned char> values(a.begin(), a.end());
    EXPECT_EQ(values.size(), 256u);
    // A buffer larger than one getrandom call hands out (32 MiB - 1).
    std::vector<unsigned char> big(33u << 20, 0);
    kt_random_bytes(big.data(), big.size());
    // The last 4096 bytes lie beyond what a first call can deliver, so they are filled only if the
    // code loops. Random data holds about 16 zeros there, far below the limit of 100, whereas an
    // unfilled tail would hold 4096.
    const auto zeros_at_end = std::count(big.end() - 4096, big.end(), 0);
    EXPECT_LT(zeros_at_end, 100);
}

// --- extended attributes -------------------------------------------------------------

// getfattr's view of an item: attribute name to value size, every namespace.
std::map<std::string, std::int64_t> getfattr_sizes(const std::string& path, bool follow) {
    // The option "-m -" lifts getfattr's default limit to the user namespace, and "-e hex" prints
    // values in a form whose length gives the size. With -h a symbolic link is read itself instead
    // of its target.
    const std::string out = kt_test::command_output(std::string("getfattr --absolute-names -d -m - -e hex ") +
                                                    (follow ? "" : "-h ") + kt_test::shell_quote(path) +
                                                    " 2>/dev/null");
    std::map<std::string, std::int64_t> sizes;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            sizes[line] = 0;
            continue;
        }
        // The value "hello" is printed as 0x68656c6c6f, which is 12 characters; without the prefix
        // that leaves 10 digits, or 5 bytes.
        const std::string value = line.substr(eq + 1);
        sizes[line.substr(0, eq)] =
            value.rfind("0x", 0) == 0 ? static_cast<std::int64_t>(value.size() - 2) / 2 : 0;
    }
    return sizes;
}

// Drops the order of the entries so that lists from different sources can be compared. Order has
// its own test, ListsInTheFileSystemsOrder.
std::map<std::string, std::int64_t> as_map(const std::vector<KT::xattr_entry>& entries) {
    std::map<std::string, std::int64_t> m;
    for (const auto& e : entries) {
        m[e.name.str()] = e.size;
    }
    return m;
}

// Tries a real attribute and removes it again, so a file that passes carries no trace of the probe
// into the test.
bool user_xattrs_supported(const std::string& file) {
    return ::setxattr(file.c_str(), "user.kt_probe", "1", 1, 0) == 0 &&
           ::removexattr(file.c_str(), "user.kt_probe") == 0;
}

bool have_getfattr() {
    int status = 0;
    kt_test::command_output("command -v getfattr >/dev/null", &status);
    return status == 0;
}

TEST(ListXattrs, NamesAndSizesAgreeWithGetfattr) {
    UtilitiesTempDir dir;
    const std::string file = dir.file("f");
    if (!user_xattrs_supported(file)) {
        GTEST_SKIP() << "the file system of /tmp refuses user extended attributes";
    }
    if (!have_getfattr()) {
        GTEST_SKIP() << "getfattr (package attr) is not installed";
    }
    const std::string big(3000, 'v');
    struct row {
        const char* name;
        std::string value;
    };
    const row rows[] = {{"user.comment", "hello"}, {"user.empty", ""}, {"user.big", big},
                        {"user.caf\xC3\xA9", "1"}};
    for (const auto& r : rows) {
        ASSERT_EQ(::setxattr(file.c_str(), r.name, r.value.data(), r.value.size(), 0), 0) << r.name;
    }
    const auto entries = KT::list_xattrs(file, true);
    EXPECT_EQ(as_map(entries), getfattr_sizes(file, true));
    // The sizes are also held against the values that were set, so that a misreading of getfattr's
    // output cannot hide a wrong result.
    for (const auto& r : rows) {
        EXPECT_EQ(as_map(entries).at(r.name), static_cast<std::int64_t>(r.value.size())) << r.name;
    }

    // A symbolic link: followed, the file's list; not followed, the link's own.
    const std::string link = dir.path() + "/l";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    EXPECT_EQ(as_map(KT::list_xattrs(link, true)), as_map(entries));
    EXPECT_EQ(as_map(KT::list_xattrs(link, false)), getfattr_sizes(link, false));
    // Linux does not allow user attributes on a symbolic link, so finding this name would mean
    // that the link had been followed.
    EXPECT_EQ(as_map(KT::list_xattrs(link, false)).count("user.comment"), 0u);
}

TEST(ListXattrs, ListsInTheFileSystemsOrder) {
    UtilitiesTempDir dir;
    const std::string file = dir.file("f");
    if (!user_xattrs_supported(file)) {
        GTEST_SKIP() << "the file system of /tmp refuses user extended attributes";
    }
    for (const char* name : {"user.b", "user.a", "user.c"}) {
        ASSERT_EQ(::setxattr(file.c_str(), name, "v", 1, 0), 0);
    }
    // Called with size 0, listxattr only returns the length it needs; the second call then fills a
    // buffer of exactly that length.
    std::vector<char> raw(static_cast<std::size_t>(::listxattr(file.c_str(), nullptr, 0)));
    ASSERT_EQ(::listxattr(file.c_str(), raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    std::vector<std::string> expected;
    // The names lie back to back, each ended by a zero byte. "user.b" takes 6 bytes plus the
    // terminator, so the next name starts 7 further on.
    for (std::size_t i = 0; i < raw.size(); i += std::strlen(raw.data() + i) + 1) {
        expected.emplace_back(raw.data() + i);
    }
    std::vector<std::string> got;
    for (const auto& e : KT::list_xattrs(file, true)) {
        got.push_back(e.name.str());
    }
    EXPECT_EQ(got, expected);
}

TEST(ListXattrs, NoAttributesMeansAnEmptyListAndNoRecord) {
    UtilitiesTempDir dir;
    const std::string file = dir.file("plain");
    // Whatever the system adds itself (security labels) is listed too.
    const auto system_added = getfattr_sizes(file, true);
    kt_test::trace_capture capture;
    const auto entries = KT::list_xattrs(file, true);
    EXPECT_EQ(as_map(entries), system_added);
    if (system_added.empty()) {
        EXPECT_TRUE(entries.empty());
    }
    EXPECT_TRUE(capture.records().empty());
}

TEST(ListXattrs, MissingItemGivesAnEmptyListAndOneErrorRecord) {
    UtilitiesTempDir dir;
    const std::string missing = dir.path() + "/missing";
    kt_test::trace_capture capture;
    EXPECT_TRUE(KT::list_xattrs(missing, false).empty());
    const auto records = capture.records();
    // Exactly one record is required before it is indexed. The record keeps the format apart from
    // its arguments, so the path is looked up in texts and the errno value in numbers.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, 0);
    EXPECT_EQ(records[0].event, 0);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].format, "listxattr for '%s' failed: %d");
    EXPECT_EQ(records[0].texts, std::vector<std::string>{missing});
    ASSERT_EQ(records[0].numbers.size(), 1u);
    EXPECT_EQ(static_cast<int>(records[0].numbers[0]), ENOENT);
}

TEST(ListXattrs, NamesThatAreNotUtf8AreLeftOutAndReported) {
    UtilitiesTempDir dir;
    const std::string file = dir.file("f");
    if (!user_xattrs_supported(file)) {
        GTEST_SKIP() << "the file system of /tmp refuses user extended attributes";
    }
    ASSERT_EQ(::setxattr(file.c_str(), "user.good", "12", 2, 0), 0);
    ASSERT_EQ(::setxattr(file.c_str(), "user.bad\xFF", "1", 1, 0), 0);
    ::testing::internal::CaptureStdout();
    // Only this call runs while stdout is captured, so the text checked below is its report and
    // nothing else.
    const auto m = as_map(KT::list_xattrs(file, true));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.count("user.good"), 1u);
    EXPECT_EQ(m.at("user.good"), 2);
    for (const auto& [name, size] : m) {
        EXPECT_EQ(name.find('\xFF'), std::string::npos);
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The single newline checked next means one line of report for the one bad name.
    EXPECT_EQ(out.rfind("Exception @ 116: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

} // namespace
