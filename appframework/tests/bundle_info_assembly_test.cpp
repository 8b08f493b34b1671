// The bundle that the build assembles with velmora_bundle() (the probe
// program of appframework/tests/bundle_probe): its layout as find(1) lists
// it, its Info.plist as plistutil reads it, its files as cmp(1) compares
// them, and KTBundleInfo reading it, in this process and in the bundled
// program itself.
#include "appframework/build_info.h"
#include "appframework/bundle_info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/tests/command_output.h"

#if defined(VELMORA_PROBE_BUNDLE) && defined(VELMORA_PROBE_PROGRAM) && defined(VELMORA_PROBE_SOURCES)

namespace {

using kt_test::command_output;
using kt_test::shell_quote;

// Checks a finished bundle from the outside and then through KTBundleInfo. The three paths come
// from the build as macros, and without them the whole set of tests is compiled out. The bundle
// must be assembled before the tests run, since they only read it. Expected values come from the
// original program and sources, from fixed literals and from the revision linked into this test,
// so a bundle left over from another build can fail here.
const std::string kBundle = VELMORA_PROBE_BUNDLE;
const std::string kProgram = VELMORA_PROBE_PROGRAM;
const std::string kSources = VELMORA_PROBE_SOURCES;

// The string values of a property list's top dictionary, as plistutil
// writes the file in XML.
std::map<std::string, std::string> plistStrings(const std::string& path, int* status)
{
    // The final dash sends the XML to standard output, where it is captured. The caller must check
    // status, because a failed conversion may just look like an empty map.
    const std::string xml = command_output("plistutil -f xml -i " + shell_quote(path) + " -o -", status);
    std::map<std::string, std::string> values;
    // Matches a key only when a string element follows it directly, so keys with numbers, arrays
    // or dictionaries are passed over. XML entities are not decoded.
    const std::regex pair(R"(<key>([^<]*)</key>\s*<string>([^<]*)</string>)");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pair); it != std::sregex_iterator(); ++it)
        values[(*it)[1]] = (*it)[2];
    return values;
}

// Splits each line at its first equals sign, so "path=/a=b" gives "path" the value "/a=b". Lines
// without the sign are dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> keyValueLines(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// For "/out/probe" this is "probe". Without a slash, rfind gives npos, and adding one wraps to 0,
// which keeps the whole name.
std::string executableName() { return kProgram.substr(kProgram.rfind('/') + 1); }

TEST(BundleAssembly, LayoutHoldsProgramInfoAndResources)
{
    int status = -1;
    // Changing into the bundle first makes the listed paths start with "./", as the expected set
    // has them. If the folder is missing, the failed cd gives the status that stops the test.
    const std::string listing = command_output("cd " + shell_quote(kBundle) + " && find . -type f | sort", &status);
    ASSERT_EQ(status, 0) << "no bundle at " << kBundle;
    std::set<std::string> files;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        files.insert(line);
    const std::set<std::string> expected = {
        "./Contents/Info.plist",
        "./Contents/MacOS/" + executableName(),
        "./Contents/Resources/probe.txt",
        "./Contents/Resources/en.lproj/InfoPlist.strings",
        "./Contents/Resources/de.lproj/InfoPlist.strings",
    };
    // A later signing step may add its own files; these must all be there.
    for (const std::string& file : expected)
        EXPECT_EQ(files.count(file), 1u) << file << " missing; found:\n" << listing;

    const struct {
        std::string inBundle, original;
    } copies[] = {
        {kBundle + "/Contents/MacOS/" + executableName(), kProgram},
        {kBundle + "/Contents/Resources/probe.txt", kSources + "/probe.txt"},
        {kBundle + "/Contents/Resources/de.lproj/InfoPlist.strings", kSources + "/de.lproj/InfoPlist.strings"},
    };
    // cmp -s prints nothing and exits with 0 only when both files can be read and are identical.
    for (const auto& c : copies) {
        int same = -1;
        command_output("cmp -s " + shell_quote(c.inBundle) + " " + shell_quote(c.original), &same);
        EXPECT_EQ(same, 0) << c.inBundle << " differs from " << c.original;
    }
    struct stat st {};
    // cmp looks at contents alone, so a copy that lost its permissions would pass the loop above;
    // the mode needs its own check.
    ASSERT_EQ(::stat((kBundle + "/Contents/MacOS/" + executableName()).c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "the bundled program lost its execute bit";
}

TEST(BundleAssembly, InfoPlistCarriesTheBuildConstants)
{
    int status = -1;
    const auto values = plistStrings(kBundle + "/Contents/Info.plist", &status);
    ASSERT_EQ(status, 0) << "plistutil cannot read the Info.plist";
    const std::map<std::string, std::string> expected = {
        {"CFBundleName", "VelmoraBundleProbe"},
        {"CFBundleIdentifier", "com.kestrunelabs.VelmoraBundleProbe"},
        {"CFBundleVersion", "1000.00.01"},
        {"CFBundleShortVersionString", "1.0.0"},
        {"CFBundleExecutable", executableName()},
        {"KTProbeProduct", "Velmora"},
        {"KTBuildIdentifier", KTAppSourceRevision()},
    };
    for (const auto& [key, value] : expected) {
        // Stops before at(), which would throw on a missing key.
        ASSERT_EQ(values.count(key), 1u) << key;
        EXPECT_EQ(values.at(key), value) << key;
    }
    // A UTC time stamp of the assembly: not in the future, not before the
    // program it holds was linked.
    ASSERT_EQ(values.count("KTBuildTimestamp"), 1u);
    // Zeroed first, because strptime sets only the fields its format names.
    std::tm parsed{};
    const std::string stamp = values.at("KTBuildTimestamp");
    // Pins the exact form, which strptime alone would not: it also accepts fields without their
    // leading zeros.
    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp;
    ASSERT_TRUE(::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed));
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    const std::time_t when = ::timegm(&parsed);
    struct stat program {};
    ASSERT_EQ(::stat(kProgram.c_str(), &program), 0);
    // With SOURCE_DATE_EPOCH set, the stamp may be a fixed time from the past, so neither bound
    // has to hold.
    if (!std::getenv("SOURCE_DATE_EPOCH")) {
        EXPECT_LE(when, std::time(nullptr));
        // Allows one second of slack: for a program written at second 100, a stamp of 99 passes
        // and 98 fails.
        EXPECT_GE(when + 1, program.st_mtime);
    }
}

TEST(BundleAssembly, KTBundleInfoReadsTheAssembledBundle)
{
    // Flushed before the lookup so that the bundle is read afresh, and again at the end so that
    // later tests do not meet this entry.
    KTBundleInfo::flushCache();
    const auto info = KTBundleInfo::bundleWithPath(kBundle);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bundlePath(), kBundle);
    EXPECT_EQ(info->resourcePath(), kBundle + "/Contents/Resources");
    EXPECT_EQ(info->bundleIdentifier(), "com.kestrunelabs.VelmoraBundleProbe");
    // Only the file name is expected here, not a full path, unlike bundlePath and resourcePath.
    EXPECT_EQ(info->executablePath(), executableName());
    EXPECT_EQ(info->objectForInfoDictionaryKey("CFBundleName").string(), "VelmoraBundleProbe");
    // The comparison is of vectors, so the order counts: "de" has to come before "en".
    EXPECT_EQ(info->localizations(), (std::vector<std::string>{"de", "en"}));
    KTBundleInfo::flushCache();
}

// Starts the copy inside the bundle, not the original program, and gives it no path to the bundle.
// A line missing from its output reads as an empty value through operator[] and fails the
// comparison instead of throwing.
TEST(BundleAssembly, BundledProgramFindsItsOwnBundle)
{
    int status = -1;
    auto values =
        keyValueLines(command_output(shell_quote(kBundle + "/Contents/MacOS/" + executableName()), &status));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(values["bundlePath"], kBundle);
    EXPECT_EQ(values["resourcePath"], kBundle + "/Contents/Resources");
    EXPECT_EQ(values["bundleIdentifier"], "com.kestrunelabs.VelmoraBundleProbe");
    EXPECT_EQ(values["executablePath"], executableName());
    // The probe and this test both have to carry the same revision, so a probe left from an
    // earlier commit fails here.
    EXPECT_EQ(values["revision"], KTAppSourceRevision());
    EXPECT_EQ(values["same"], "1");
}

} // namespace

#endif
