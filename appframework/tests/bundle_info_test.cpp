// KTBundleInfo over fixture bundles written by hand, the thread hop to the
// main run loop, and the platform strings (checked against /etc/os-release,
// /sys and the locale variables read by the shell).
#include "appframework/bundle_info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/command_output.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "testing/environment.h"
#include "testing/scratch_dir.h"

namespace {

namespace fsys = std::filesystem;

// Fixes the folder's label, so that a fixture can hold the scratch folder as a plain member and a
// test can declare one without arguments.
class BundleScratchFolder : public velmora_test::ScratchDir {
public:
    BundleScratchFolder() : velmora_test::ScratchDir("bundleinfo") {}
};

// Writes text as the whole content of path. An existing file is truncated, which is how a test
// swaps the Info.plist of a bundle that has already been read. Empty text leaves an empty file.
void writeBundleFile(const std::string& path, const std::string& text)
{
    // An output stream does not create folders, so without this step the first file of a new
    // bundle could not be opened.
    fsys::create_directories(fsys::path(path).parent_path());
    // Binary mode keeps every byte as given, NULs included. The temporary stream is closed at the
    // end of the statement, so the content is in the file before the caller's next lookup.
    std::ofstream(path, std::ios::binary) << text;
}

// Builds a property list with a single flat dictionary of strings, in the order of the pairs. Keys
// and values go in without XML escaping, so callers must pass text free of ampersands and angle
// brackets. An empty list gives an empty dictionary.
std::string plistOf(const std::vector<std::pair<std::string, std::string>>& strings)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : strings)
        text += "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
    return text + "</dict>\n</plist>\n";
}

// An application bundle with a localised name in two languages.
std::string makeAppBundle(const std::string& parent, const std::string& name)
{
    // The returned path has no trailing slash and is joined from parent as given, so tests can
    // compare it directly with bundlePath().
    const std::string app = parent + "/" + name;
    // The unlocalised name "Probe" differs from both localised names below, so a test can tell
    // from the value alone which file it was read from.
    writeBundleFile(app + "/Contents/Info.plist", plistOf({{"CFBundleIdentifier", "com.example.probe"},
                                                           {"CFBundleName", "Probe"},
                                                           {"CFBundleExecutable", "ProbeTool"},
                                                           {"CFBundleVersion", "42"}}));
    // Only the name of this file matters to the tests; nothing here runs it, and no execute
    // permission is set.
    writeBundleFile(app + "/Contents/MacOS/ProbeTool", "#!/bin/sh\n");
    // The two .lproj folders are also what localizations() is expected to list, as "de" and "en".
    writeBundleFile(app + "/Contents/Resources/en.lproj/InfoPlist.strings", plistOf({{"CFBundleName", "Probe EN"}}));
    writeBundleFile(app + "/Contents/Resources/de.lproj/InfoPlist.strings", plistOf({{"CFBundleName", "Sonde"}}));
    return app;
}

using velmora_test::ScopedEnv;

// Counts the platform lookups and notes whether each ran on the main thread.
struct RecordingSource {
    // Guards paths, which is appended to on whatever thread asks for a bundle and read by the test
    // through calls(). offMain is changed outside the lock and is atomic for that reason.
    std::mutex mutex;
    std::vector<std::string> paths;
    std::atomic<int> offMain{0};

    // The returned function captures this object by pointer, so the recorder must outlive its
    // installation as the source. The real platform lookup still gives the answer, so the tests
    // see true bundles and only the counting is added.
    KTBundleInfo::PlatformBundleSource function()
    {
        return [this](const std::string& path) {
            if (!ns::isMainThread())
                ++offMain;
            {
                // The inner block ends the lock before the platform call, so the lookup itself
                // never runs with the mutex held.
                std::lock_guard guard(mutex);
                paths.push_back(path);
            }
            return ns::Bundle::bundleWithPath(path);
        };
    }
    // Counts lookups that reached the platform, failed ones included, since the path is recorded
    // before the bundle is asked for. A cached answer leaves the number unchanged.
    std::size_t calls()
    {
        std::lock_guard guard(mutex);
        return paths.size();
    }
};

// The cache and the platform source are static state of KTBundleInfo, shared by the whole process.
// Each test therefore starts with an empty cache and its own recorder, and puts both back
// afterwards, so that counts and instances do not carry over to the next test.
class KTBundleInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running. That matters here because
        // onWorkerWithMainLoop() serves the main loop from the calling thread.
        ASSERT_TRUE(ns::isMainThread()) << "these tests run the main loop; they must run on the main thread";
        KTBundleInfo::flushCache();
        KTBundleInfo::setPlatformBundleSource(source.function());
    }
    void TearDown() override
    {
        // The installed function points into this fixture, so it must be taken out before the
        // fixture's members are destroyed. The flush that follows drops the instances that were
        // filled through it.
        KTBundleInfo::setPlatformBundleSource({});
        KTBundleInfo::flushCache();
    }

    // Runs fn on a worker thread while the main thread serves the main run
    // loop, so that the worker's hops to the main thread are answered.
    template <class Fn>
    void onWorkerWithMainLoop(Fn fn)
    {
        // Written by the worker and polled by the main thread, hence atomic.
        std::atomic<bool> done{false};
        std::thread worker([&] {
            fn();
            done = true;
            // Posted after done is set, so the pass that this wakes finds the flag true. In the
            // other order the loop could check too early and sit out another full wait.
            ns::RunLoop::main()->post([] {}); // wake the loop for the last check
        });
        // A plain join() here would deadlock: the worker waits for the main thread to answer its
        // hop while the main thread waits for the worker. The loop keeps answering until fn has
        // returned, in turns of at most 200 ms.
        while (!done)
            ns::RunLoop::main()->runOnce(std::chrono::milliseconds(200));
        // The worker holds references to fn and done, so it must have ended before this frame
        // goes. The join also makes everything fn wrote visible to the caller.
        worker.join();
    }

    BundleScratchFolder scratch;
    RecordingSource source;
};

// The shared pointers are compared by address, so "equal" in this test means the same cached
// object and not merely the same path.
TEST_F(KTBundleInfoTest, ReadsTheBundleOnceAndKeepsIt)
{
    const std::string app = makeAppBundle(scratch.path(), "Probe.app");
    const auto first = KTBundleInfo::bundleWithPath(app);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bundlePath(), app);
    EXPECT_EQ(first->resourcePath(), app + "/Contents/Resources");
    EXPECT_EQ(first->bundleIdentifier(), "com.example.probe");
    EXPECT_EQ(first->infoDictionary().string("CFBundleVersion"), "42");
    // Checked after the getters: creating the instance and reading its path, identifier and
    // dictionary cost one platform lookup together.
    EXPECT_EQ(source.calls(), 1u);

    // Changing the files changes nothing for the process: read once.
    writeBundleFile(app + "/Contents/Info.plist", plistOf({{"CFBundleIdentifier", "com.example.changed"}}));
    // The file on disk now names com.example.changed, yet the cached instance comes back with the
    // old identifier and the count stays at 1.
    const auto second = KTBundleInfo::bundleWithPath(app);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->bundleIdentifier(), "com.example.probe");
    EXPECT_EQ(source.calls(), 1u);

    // After a flush the bundle is read again; the old instance stays usable.
    KTBundleInfo::flushCache();
    // The flush forces a second lookup, which reads the rewritten file into a new object. The
    // first object is still held by the test and keeps the values it was read with.
    const auto third = KTBundleInfo::bundleWithPath(app);
    ASSERT_TRUE(third);
    EXPECT_NE(third, first);
    EXPECT_EQ(third->bundleIdentifier(), "com.example.changed");
    EXPECT_EQ(first->bundleIdentifier(), "com.example.probe");
    EXPECT_EQ(source.calls(), 2u);
}

TEST_F(KTBundleInfoTest, PathWithoutBundleIsRememberedUntilFlushed)
{
    struct Case {
        const char* what;
        std::string path;
        // Run between two lookups of the same path, so that only a remembered failure can explain
        // why the second one still finds nothing.
        std::function<void(const std::string&)> makeBundle; // turns the path into a bundle
    };
    const std::vector<Case> cases = {
        {"missing path", scratch.path() + "/Later.app",
         [](const std::string& p) { makeAppBundle(fsys::path(p).parent_path().string(), "Later.app"); }},
        {"regular file", scratch.path() + "/file.app",
         [](const std::string& p) {
             // The regular file has to go first, because a folder cannot be created at a path
             // where a file stands.
             fsys::remove(p);
             makeAppBundle(fsys::path(p).parent_path().string(), "file.app");
         }},
    };
    // Only the second case needs something on disk in advance; the first starts from a path that
    // does not exist.
    writeBundleFile(scratch.path() + "/file.app", "not a folder");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorder counts across the whole test, so each case measures from its own start: 0
        // for the first and 1 for the second.
        const std::size_t before = source.calls();
        EXPECT_FALSE(KTBundleInfo::bundleWithPath(c.path));
        EXPECT_EQ(source.calls(), before + 1);
        // Asked again: the negative entry answers, the platform is not asked.
        c.makeBundle(c.path);
        EXPECT_FALSE(KTBundleInfo::bundleWithPath(c.path));
        EXPECT_EQ(source.calls(), before + 1);
    }
    // One flush drops both negative entries. Both paths hold a complete bundle by now, so the same
    // lookups that failed above succeed.
    KTBundleInfo::flushCache();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto info = KTBundleInfo::bundleWithPath(c.path);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->bundleIdentifier(), "com.example.probe");
    }
}

// An empty path is answered before the platform source is reached, so it costs no lookup.
TEST_F(KTBundleInfoTest, EmptyPathIsNilAndNotLookedUp)
{
    EXPECT_FALSE(KTBundleInfo::bundleWithPath(""));
    EXPECT_EQ(source.calls(), 0u);
}

TEST_F(KTBundleInfoTest, InfoValuesAreUnlocalizedAndExecutableIsAName)
{
    const std::string app = makeAppBundle(scratch.path(), "Probe.app");
    // LANGUAGE can outrank LC_ALL when languages are chosen, so a value inherited from the
    // caller's environment could select another translation. It is unset for the length of the
    // test.
    ScopedEnv language("LANGUAGE", std::nullopt);
    // German is set before the bundle is looked up, so the localised values come from de.lproj
    // whether they are read at once or on demand. "Sonde" can come from nowhere else.
    ScopedEnv all("LC_ALL", "de_DE.UTF-8");
    const auto info = KTBundleInfo::bundleWithPath(app);
    ASSERT_TRUE(info);
    // With a German locale active, the plain lookup must still give the Info.plist value.
    EXPECT_EQ(info->objectForInfoDictionaryKey("CFBundleName").string(), "Probe");
    EXPECT_EQ(info->localizedInfoDictionary().string("CFBundleName"), "Sonde");
    // Despite its name, the getter gives the bare CFBundleExecutable value, without Contents/MacOS
    // or the bundle's folder. A caller that needs the file has to build the path itself.
    EXPECT_EQ(info->executablePath(), "ProbeTool");
    // A key that is absent gives a null value, which differs from a key that is present with an
    // empty string.
    EXPECT_TRUE(info->objectForInfoDictionaryKey("NoSuchKey").isNull());
}

TEST_F(KTBundleInfoTest, LocalizationsAreReadOnceForTheInstance)
{
    const std::string app = makeAppBundle(scratch.path(), "Probe.app");
    const auto info = KTBundleInfo::bundleWithPath(app);
    ASSERT_TRUE(info);
    // The comparison depends on order, so the list must be sorted and not left in the order the
    // folder happens to be read.
    const std::vector<std::string> expected = {"de", "en"};
    EXPECT_EQ(info->localizations(), expected);

    // An empty .lproj folder is enough to count as a localisation. The existing instance has
    // already stored its list and must not notice the new one.
    fsys::create_directories(app + "/Contents/Resources/fr.lproj");
    EXPECT_EQ(info->localizations(), expected) << "the first array obtained stays";

    // Without the flush bundleWithPath() would return the old instance along with its stored list.
    KTBundleInfo::flushCache();
    const auto fresh = KTBundleInfo::bundleWithPath(app);
    ASSERT_TRUE(fresh);
    const std::vector<std::string> withFrench = {"de", "en", "fr"};
    EXPECT_EQ(fresh->localizations(), withFrench);
}

TEST_F(KTBundleInfoTest, EqualityFollowsThePath)
{
    const std::string a = makeAppBundle(scratch.path(), "A.app");
    const std::string b = makeAppBundle(scratch.path(), "B.app");
    const auto first = KTBundleInfo::bundleWithPath(a);
    // Flushing between the two lookups is what yields two separate objects for one path; otherwise
    // the equality checks would compare an object with itself.
    KTBundleInfo::flushCache();
    const auto again = KTBundleInfo::bundleWithPath(a);
    const auto other = KTBundleInfo::bundleWithPath(b);
    ASSERT_TRUE(first && again && other);
    // Compares the pointers, proving that the objects are distinct. The checks below dereference
    // them and compare by path.
    ASSERT_NE(first, again);
    EXPECT_TRUE(first->isEqual(again.get()));
    EXPECT_TRUE(*first == *again);
    EXPECT_EQ(first->hash(), again->hash());
    // The hash is that of the path string, so equal bundles hash alike even when they come from
    // different fills of the cache.
    EXPECT_EQ(first->hash(), std::hash<std::string>{}(a));
    EXPECT_FALSE(first->isEqual(other.get()));
    EXPECT_FALSE(first->isEqual(nullptr));
}

TEST_F(KTBundleInfoTest, OtherSpellingsOfThePathFindTheSameBundle)
{
    // The space in the name makes the URL forms differ from the path, so the percent decoding is
    // really exercised.
    const std::string app = makeAppBundle(scratch.path(), "My Probe.app");
    const auto info = KTBundleInfo::bundleWithPath(app);
    ASSERT_TRUE(info);

    // The first lookup of a new spelling may ask the platform to find out which bundle it means.
    // The count is therefore taken after it, and only the repeated lookup must leave it unchanged.
    const auto slashed = KTBundleInfo::bundleWithPath(app + "/");
    EXPECT_EQ(slashed, info);
    EXPECT_EQ(slashed->bundlePath(), app);
    const std::size_t calls = source.calls();
    EXPECT_EQ(KTBundleInfo::bundleWithPath(app + "/"), info);
    EXPECT_EQ(source.calls(), calls) << "the other spelling is kept as an alias";

    // %20 decodes to the space in "My Probe.app". An empty host and localhost both mean this
    // machine, and a plain path without a scheme is accepted as well.
    std::string escaped = "file://" + scratch.path() + "/My%20Probe.app";
    EXPECT_EQ(KTBundleInfo::bundleWithURL(escaped), info);
    EXPECT_EQ(KTBundleInfo::bundleWithURL("file://localhost" + scratch.path() + "/My%20Probe.app"), info);
    EXPECT_EQ(KTBundleInfo::bundleWithURL(app), info);
    // Three forms give no bundle although the path part looks right: a foreign host, a scheme
    // other than file, and an escape cut off after one digit.
    EXPECT_FALSE(KTBundleInfo::bundleWithURL("file://elsewhere" + scratch.path() + "/My%20Probe.app"));
    EXPECT_FALSE(KTBundleInfo::bundleWithURL("https://example.com/My%20Probe.app"));
    EXPECT_FALSE(KTBundleInfo::bundleWithURL("file://" + scratch.path() + "/My%2"));

    // A platform bundle obtained separately still maps to the cached instance, so callers that
    // hold either kind of object end up with the same one.
    EXPECT_EQ(KTBundleInfo::bundleWithNSBundle(ns::Bundle::bundleWithPath(app)), info);
    EXPECT_FALSE(KTBundleInfo::bundleWithNSBundle(nullptr));
}

TEST_F(KTBundleInfoTest, MainBundleIsTheProgramsFolderAndOneInstance)
{
    // The expected folder is taken from /proc/self/exe and not from the working directory, so the
    // test does not depend on where it is started.
    const auto first = KTBundleInfo::mainBundle();
    const auto second = KTBundleInfo::mainBundle();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    // The test program is no .app: its bundle is the folder it lies in.
    EXPECT_EQ(first->bundlePath(), fsys::read_symlink("/proc/self/exe").parent_path().string());
}

TEST_F(KTBundleInfoTest, WorkerThreadsHopToTheMainThread)
{
    const std::string app = makeAppBundle(scratch.path(), "Probe.app");
    std::shared_ptr<KTBundleInfo> info;
    std::vector<std::string> localizations;
    std::shared_ptr<KTBundleInfo> main;
    // Starts with the value the test rejects, so a worker body that never ran would also fail.
    bool workerWasMain = true;
    onWorkerWithMainLoop([&] {
        workerWasMain = ns::isMainThread();
        info = KTBundleInfo::bundleWithPath(app);
        // A fatal assertion on the worker would not end the test, so a missing bundle is only
        // skipped here and reported after the join.
        if (info)
            localizations = info->localizations();
        main = KTBundleInfo::mainBundle();
    });
    EXPECT_FALSE(workerWasMain);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bundleIdentifier(), "com.example.probe");
    EXPECT_EQ(localizations, (std::vector<std::string>{"de", "en"}));
    EXPECT_EQ(main, KTBundleInfo::mainBundle());
    EXPECT_EQ(source.offMain.load(), 0) << "the platform bundle was asked off the main thread";
    // A lower bound, because looking up the main bundle may add to the two lookups that are
    // certain.
    EXPECT_GE(source.calls(), 2u); // the fill and the localisations
}

TEST_F(KTBundleInfoTest, ConcurrentFirstLookupsAllGetTheStoredInstance)
{
    const std::string app = makeAppBundle(scratch.path(), "Probe.app");
    constexpr int kThreads = 6;
    // Sized in advance, so each thread writes its own element and the vector never reallocates
    // while they run.
    std::vector<std::shared_ptr<KTBundleInfo>> results(kThreads);
    // The racing threads are started and joined from a worker, which leaves the main thread free
    // to answer the hops of all six.
    onWorkerWithMainLoop([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = KTBundleInfo::bundleWithPath(app); });
        for (auto& t : threads)
            t.join();
    });
    // Whichever thread filled the cache first, this gives the stored object. A racer that returned
    // an object of its own would have the right path but fail the pointer comparison.
    const auto stored = KTBundleInfo::bundleWithPath(app);
    ASSERT_TRUE(stored);
    for (const auto& r : results)
        EXPECT_EQ(r, stored);
    EXPECT_EQ(source.offMain.load(), 0);
}

// --- platform strings ------------------------------------------------------

TEST(OsVersionString, FormatsThePackedVersion)
{
    // The packed form holds one byte each for major, minor and patch from the top down. For
    // example, 10, 15 and 7 pack to 0x0A0F0700, and shifting by 24, 16 and 8 gets them back.
    struct Case {
        std::uint32_t packed;
        const char* text;
    };
    const Case cases[] = {
        {10u << 24 | 15u << 16 | 7u << 8, "10.15.7"},
        {12u << 24, "12.0.0"},
        {11u << 24 | 4u << 16, "11.4.0"},
        {10u << 24 | 15u << 16 | 7u << 8 | 0xFFu, "10.15.7"}, // the low byte is no part of it
        {0xFFFFFF00u, "255.255.255"},
        {0, "0.0.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KT::os_version_string(c.packed), c.text) << std::hex << c.packed;
}

TEST(OsVersionString, MatchesTheSystemsVersionId)
{
    // VERSION_ID as the shell reads it, padded to three parts.
    int status = 0;
    // The shell sources the file itself, so quoting in VERSION_ID is resolved independently of the
    // code under test. The second path is read when the first cannot be.
    const std::string id = kt_test::command_output(
        "sh -c '. /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf %s \"$VERSION_ID\"'", &status);
    std::vector<std::string> parts;
    std::string part;
    // Splits at dots and keeps only digits. "22.04" gives the parts "22" and "04".
    for (char c : id) {
        if (c == '.') {
            parts.push_back(part);
            part.clear();
        } else if (c >= '0' && c <= '9') {
            part += c;
        }
    }
    // The last part has no dot after it, so it is added here. An empty VERSION_ID leaves one empty
    // part.
    parts.push_back(part);
    std::string expected;
    for (std::size_t i = 0; i < 3; ++i) {
        // Going through a number drops leading zeros, and missing or empty parts become 0: "22.04"
        // gives 22.4.0, "12" gives 12.0.0 and an empty id gives 0.0.0. The emptiness check also
        // keeps std::stoul from throwing.
        const std::string p = i < parts.size() && !parts[i].empty() ? std::to_string(std::stoul(parts[i])) : "0";
        expected += (i ? "." : "") + p;
    }
    EXPECT_EQ(KT::os_version_string(), expected) << "VERSION_ID=" << id;
}

TEST(HardwareModelString, ReadsTheFirstModelFile)
{
    BundleScratchFolder scratch;
    const std::string empty = scratch.path() + "/empty";
    const std::string withNul = scratch.path() + "/model";
    const std::string plain = scratch.path() + "/plain";
    writeBundleFile(empty, "");
    // The explicit length of 16 is needed because the text contains a NUL: 11 bytes up to the
    // newline, the NUL, and 4 bytes of "junk". Without it the string would end at the NUL.
    writeBundleFile(withNul, std::string("Board 9000\n\0junk", 16));
    writeBundleFile(plain, "Other Board\n");
    const std::string missing = scratch.path() + "/missing";

    EXPECT_EQ(KTHardwareModelStringFromFiles({missing}), "");
    EXPECT_EQ(KTHardwareModelStringFromFiles({}), "");
    // Missing and empty files are passed over and the first one with text wins. The newline and
    // everything from the NUL on are cut, which leaves "Board 9000".
    EXPECT_EQ(KTHardwareModelStringFromFiles({missing, empty, withNul, plain}), "Board 9000");
    EXPECT_EQ(KTHardwareModelStringFromFiles({plain, withNul}), "Other Board");
}

TEST(HardwareModelString, MatchesTheMachinesDmiName)
{
    // What the shell reads from the same files, NULs dropped, blanks trimmed.
    const std::string expected = kt_test::command_output(
        "for f in /sys/class/dmi/id/product_name /sys/firmware/devicetree/base/model; do "
        "  v=$(tr -d '\\000' < \"$f\" 2>/dev/null | sed 's/^[[:space:]]*//;s/[[:space:]]*$//'); "
        "  if [ -n \"$v\" ]; then printf %s \"$v\"; break; fi; "
        "done");
    // Where neither file has any text, both sides are empty and the test still holds.
    EXPECT_EQ(KTHardwareModelString(), expected);
}

TEST(LocaleValue, PartsOfALocaleName)
{
    struct Case {
        const char* name;
        const char* language;
        const char* country;
        const char* identifier;
    };
    // The encoding after the dot and the modifier after the at sign are dropped, and "pt-br" is
    // normalised to pt_BR. A country may be three digits, as in es_419. One unfit part voids the
    // whole name: de_Switzerland gives no language either, although "de" alone would pass.
    const Case cases[] = {
        {"de_CH.UTF-8", "de", "CH", "de_CH"},
        {"en_US", "en", "US", "en_US"},
        {"fr", "fr", "", "fr"},
        {"sr_RS@latin", "sr", "RS", "sr_RS"},
        {"es_419.UTF-8", "es", "419", "es_419"},
        {"ast_ES.UTF-8", "ast", "ES", "ast_ES"},
        {"pt-br", "pt", "BR", "pt_BR"},
        {"C", "", "", ""},
        {"POSIX", "", "", ""},
        {"C.UTF-8", "", "", ""},
        {"", "", "", ""},
        {"english_words", "", "", ""},
        {"de_Switzerland", "", "", ""},
        {"../../etc", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KT::locale_value(c.name, KT::kLocaleLanguageCode), c.language);
        EXPECT_EQ(KT::locale_value(c.name, KT::kLocaleCountryCode), c.country);
        EXPECT_EQ(KT::locale_value(c.name, KT::kLocaleIdentifier), c.identifier);
        // A key that is not known gives an empty string for valid names as well.
        EXPECT_EQ(KT::locale_value(c.name, "noSuchKey"), "");
    }
}

TEST(LocaleValue, CurrentLocaleComesFromTheEnvironmentInOrder)
{
    struct Case {
        std::optional<std::string> all, messages, lang;
        const char* language;
        const char* country;
    };
    // LC_ALL comes before LC_MESSAGES, and that before LANG. All three variables are controlled in
    // every case, so the locale of the machine running the test has no influence.
    const Case cases[] = {
        {"de_CH.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8", "de", "CH"},
        {std::string(), "fr_FR.UTF-8", "en_US.UTF-8", "fr", "FR"}, // empty counts as unset
        {std::nullopt, std::nullopt, "en_GB.UTF-8", "en", "GB"},
        {std::nullopt, std::nullopt, "C.UTF-8", "", ""},
        {std::nullopt, std::nullopt, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        // The guards live for one pass of the loop, so each case starts from the restored
        // environment. Since all cases share a process, the value must follow the environment and
        // cannot be kept from the first call.
        ScopedEnv all("LC_ALL", c.all);
        ScopedEnv messages("LC_MESSAGES", c.messages);
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(KT::locale_value(KT::kLocaleLanguageCode), c.language);
        EXPECT_EQ(KT::locale_value(KT::kLocaleCountryCode), c.country);
    }
}

} // namespace
