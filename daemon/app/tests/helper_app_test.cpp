/*
 * Checks the application object inside the test process: how text levels become trace levels,
 * where messages end up, and how translations, the minimal-system answer and the tools folder are
 * decided. The fixture creates a fresh application for each test and afterwards resets the
 * process-wide settings, because the global logger, the overrides and the shared application would
 * otherwise leak into the next test. Tests that look at trace records first point the global
 * logger at a scratch file, send their messages, and drop the logger before they parse the file.
 */
#include "daemon/app/helper_app.h"

#include "platform/foundation/plist.h"
#include "testing/environment.h"
#include "testing/scratch_dir.h"
#include "tlg_file.h"
#include "trace/global.h"
#include "trace/log_folders.h"
#include "trace/logger.h"
#include "appframework/text_log_file.h"
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmora_test::ScratchDir;

// The parts of a record the tests compare. The text is that of the first value, which for messages
// is the finished text.
struct traced {
    std::uint16_t subsystem;
    std::uint8_t level;
    std::string text;
};

// Records of the test's trace log, without the log's own (level 0).
std::vector<traced> records(const std::string& file) {
    std::vector<traced> out;
    for (const auto& r : tlg_test::parse_file(file).records) {
        if (r.level == 0)
            continue;
        // A record without values is kept with an empty text, so the counts still include it.
        out.push_back({r.subsystem, r.level, r.values.empty() ? std::string() : r.values[0].text});
    }
    return out;
}

class HelperApp : public ::testing::Test {
protected:
    // The arguments have to be in place before parseOptions reads them. The minimal-system answer
    // is fixed to false so that the machine running the test has no say.
    void SetUp() override {
        KT::application_detail::set_minimal_system(false);
        KTApplication::setArguments({"velmorad"});
        app_ = KTApplication::create<VLHelperApp>();
        app_->parseOptions();
    }
    void TearDown() override {
        KT::trace::set_global_logger(nullptr);
        // No value, unlike false, leaves no fixed answer behind for later tests.
        KT::application_detail::set_minimal_system(std::nullopt);
        VLSetToolsFolderOverride("");
        KTApplication::setSharedApplication(nullptr);
    }
    std::string trace_to(const ScratchDir& dir) {
        const std::string file = dir.file("log.tlg");
        // Opened with level 7, so that records up to that level land in the file itself: the level
        // 6 record of "library nine" is read back from there.
        KT::trace::set_global_logger(KT::trace::open_logger(file, 1 << 20, 7));
        return file;
    }
    // A client bundle whose English strings translate one key.
    std::string make_bundle(const ScratchDir& dir) {
        // The smallest bundle the lookup needs: an Info.plist with an identifier and one English
        // strings table.
        const std::string bundle = dir.file("Velmora.app");
        velmora_test::writeFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            "<string>com.kestrunelabs.Velmora2</string></dict></plist>");
        const ns::Value strings(ns::Dict{{"Shred failed.", "Shredding did not work."}});
        const auto bytes = ns::dataFromPropertyList(strings, ns::PropertyListFormat::XML);
        // An ASSERT cannot stand in a function that returns a value, hence the fallback to empty
        // contents below.
        EXPECT_TRUE(bytes.has_value());
        velmora_test::writeFile(bundle + "/Contents/Resources/en.lproj/Localizable.strings",
                                std::string(bytes ? bytes->view() : std::string_view()));
        return bundle;
    }

    std::shared_ptr<VLHelperApp> app_;
    // Fixes the language to English, so that en.lproj is chosen whatever the tester's own setting
    // is.
    velmora_test::ScopedEnv language_{"LANGUAGE", std::string("en")};
};

TEST_F(HelperApp, TextLevelsMapOntoTraceLevels) {
    // Levels without a meaning of their own, such as 5, 12, 17 or -1, count as 3. The same number
    // can differ between the two tables: 5 gives 3 here and 5 below.
    const std::vector<std::pair<int, int>> app_levels = {{0, 1},  {1, 1},  {2, 2},  {3, 3},  {4, 4},  {5, 3},
                                                         {9, 3},  {10, 5}, {11, 3}, {12, 3}, {14, 3}, {15, 6},
                                                         {16, 7}, {17, 3}, {-1, 3}};
    for (auto [level, trace] : app_levels)
        EXPECT_EQ(vl_app_trace_level(level), trace) << level;
    // Here 0 is raised to 1, and numbers above 7 become 6.
    const std::vector<std::pair<int, int>> log_levels = {{0, 1}, {1, 1}, {2, 2}, {5, 5}, {7, 7}, {8, 6}, {9, 6}};
    for (auto [level, trace] : log_levels)
        EXPECT_EQ(KT::log::trace_level_of_text_level(level), trace) << level;
}

TEST_F(HelperApp, MessagesBecomeTraceRecordsOfSubsystemZero) {
    ScratchDir dir("helper-app");
    const std::string file = trace_to(dir);
    app_->logWithLevel(10, "scan of %s", "sdb");
    app_->logWithLevel(12, "twelve");
    // The format is not empty but the finished text is, and that is what decides.
    app_->logWithLevel(3, "%s", "");
    KT::log::kttracelog_sink sink;
    const char* word = "nine";
    const KT::format_arg arg = KT::make_format_arg(word);
    sink.write(9, "library %s", &arg, 1);
    // The test keeps no other reference to the logger, so this lets go of it before the file is
    // read.
    KT::trace::set_global_logger(nullptr);
    const auto got = records(file);
    ASSERT_EQ(got.size(), 3u) << "an empty message writes nothing";
    EXPECT_EQ(got[0].subsystem, 0);
    EXPECT_EQ(got[0].level, 5);
    EXPECT_EQ(got[0].text, "scan of sdb");
    EXPECT_EQ(got[1].level, 3);
    EXPECT_EQ(got[2].level, 6);
    EXPECT_EQ(got[2].text, "library nine");
}

TEST_F(HelperApp, LocalizedTextsAndTheToolBundlePathFollowTheClientBundle) {
    ScratchDir dir("helper-app");
    EXPECT_EQ(VLLocalizedString("Shred failed."), "Shred failed.") << "no client bundle yet";
    EXPECT_EQ(VLToolBundlePath(), vl_placeholder_bundle_path);

    const std::string bundle = make_bundle(dir);
    app_->setVelmoraBundle(ns::Bundle::bundleWithPath(bundle));
    EXPECT_EQ(VLLocalizedString("Shred failed."), "Shredding did not work.");
    // A key missing from the table comes back unchanged.
    EXPECT_EQ(VLLocalizedString("Not in the table."), "Not in the table.");
    EXPECT_EQ(VLToolBundlePath(), app_->velmoraBundle()->bundlePath());

    // The client bundle stays set, yet a minimal system ignores it for both the texts and the
    // path.
    KT::application_detail::set_minimal_system(true);
    EXPECT_EQ(VLLocalizedString("Shred failed."), "Shred failed.");
    EXPECT_EQ(VLToolBundlePath(), vl_placeholder_bundle_path);
}

TEST_F(HelperApp, TheMinimalSystemOptionCountsAsAMinimalSystem) {
    EXPECT_FALSE(VLHelperApp::minimalSystem());
    // SetUp fixed the system's own answer to false, so the true below can come only from "-s".
    KTApplication::setArguments({"velmorad", "-s"});
    app_->parseOptions();
    EXPECT_TRUE(VLHelperApp::minimalSystem());
}

TEST_F(HelperApp, TheToolsFolderIsTheBuildSettingUnlessATestReplacesIt) {
    EXPECT_EQ(VLToolsFolder(), VELMORA_TOOLS_DIR);
    {
        // Neither argv[0] nor the environment moves it.
        velmora_test::ScopedEnv env("VELMORA_TOOLS_DIR", std::string("/tmp/evil"));
        KTApplication::setArguments({"/tmp/evil/velmorad"});
        EXPECT_EQ(VLToolsFolder(), VELMORA_TOOLS_DIR);
    }
    // Of the ways tried here, only this override moves the folder. TearDown resets it with an
    // empty string.
    VLSetToolsFolderOverride("/tmp/tools-for-a-test");
    EXPECT_EQ(VLHelperApp::toolsFolder(), "/tmp/tools-for-a-test");
}

TEST_F(HelperApp, TheTextLogFileOfRootIsInTheMachineLogFolder) {
    // Both ids have to be root's: the override of the logs root is honoured only while real and
    // effective ids are equal.
    if (::geteuid() != 0 || ::getuid() != 0)
        GTEST_SKIP() << "the daemon's text log is root's";
    ScratchDir dir("helper-app");
    const std::string file = trace_to(dir);
    const ScratchDir machine_logs("machine-logs");
    KT::trace::set_logs_root_override(machine_logs.path());
    ASSERT_TRUE(app_->openTextLog());
    app_->logWithLevel(2, "disk %s went away", "sdb");
    // Brings the text log up to date on disk before the file is read.
    ktlog_sync(app_->logHandle());
    KT::trace::set_logs_root_override({});
    const std::string text = velmora_test::readFile(machine_logs.file("velmorad.log"));
    EXPECT_NE(text.find("[W] disk sdb went away"), std::string::npos) << text;
    app_->setLogHandle(nullptr);
    KT::trace::set_global_logger(nullptr);
    const auto got = records(file);
    bool traced_too = false;
    for (const auto& r : got)
        traced_too = traced_too || (r.subsystem == 0 && r.level == 2 && r.text == "disk sdb went away");
    EXPECT_TRUE(traced_too) << "the trace log gets the message as well";
}

}  // namespace
