#include "drivetools/common/vltool.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// An XML property list written by hand, so that reading it does not rest
// on our own writer.
std::string strings_plist(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : entries) text += "<key>" + key + "</key><string>" + value + "</string>\n";
    return text + "</dict>\n</plist>\n";
}

void write_file(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class VLToolStrings : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("vltool-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("LANGUAGE", "fr", 1);
        vltool_unload_strings();
    }
    void TearDown() override
    {
        vltool_unload_strings();
        fs::remove_all(root_);
    }

    // An application bundle with the given Localizable.strings per .lproj.
    std::string make_bundle(const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& lproj_files,
                            const std::string& development_region = "en")
    {
        fs::path bundle = root_ / name;
        write_file(bundle / "Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>com.example.test</string>"
                   "<key>CFBundleDevelopmentRegion</key><string>" +
                       development_region + "</string></dict></plist>\n");
        for (const auto& [lproj, contents] : lproj_files)
            write_file(bundle / "Contents/Resources" / (lproj + ".lproj") / "Localizable.strings", contents);
        return bundle.string();
    }

    fs::path root_;
};

TEST_F(VLToolStrings, WithoutBundleMessagesAreEnglish)
{
    EXPECT_EQ(vltool_localized("Drive path not supplied."), "Drive path not supplied.");
    EXPECT_STREQ(vltool_message("Operation not specified."), "Operation not specified.");
}

TEST_F(VLToolStrings, PreferredLocalizationIsUsed)
{
    std::string bundle = make_bundle(
        "App.app", {{"fr", strings_plist({{"Drive path not supplied.", "Chemin du disque absent."}})},
                    {"en", strings_plist({{"Drive path not supplied.", "English variant."}})}});
    vltool_load_strings(bundle.c_str());
    EXPECT_EQ(vltool_localized("Drive path not supplied."), "Chemin du disque absent.");
    // A text the table lacks stays English.
    EXPECT_EQ(vltool_localized("Operation not specified."), "Operation not specified.");

    ::setenv("LANGUAGE", "en", 1);
    vltool_load_strings(bundle.c_str());
    EXPECT_EQ(vltool_localized("Drive path not supplied."), "English variant.");
}

TEST_F(VLToolStrings, UnmatchedLanguageFallsBackToDevelopmentRegion)
{
    ::setenv("LANGUAGE", "de", 1);
    std::string bundle =
        make_bundle("App.app",
                    {{"fr", strings_plist({{"Drive path not supplied.", "Chemin du disque absent."}})},
                     {"it", strings_plist({{"Drive path not supplied.", "Percorso mancante."}})}},
                    "it");
    vltool_load_strings(bundle.c_str());
    EXPECT_EQ(vltool_localized("Drive path not supplied."), "Percorso mancante.");
}

// Every broken -B leaves the messages as they were (English here, or the
// table loaded before).
TEST_F(VLToolStrings, BrokenBundlesChangeNothing)
{
    write_file(root_ / "plain-file", "not a bundle");
    make_bundle("NoStrings.app", {});
    fs::create_directories(root_ / "NoStrings.app/Contents/Resources/fr.lproj");
    make_bundle("Array.app", {{"fr", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
                                     "<string>Drive path not supplied.</string></array></plist>"}});
    make_bundle("Garbage.app", {{"fr", "\x01\x02 this is no property list {"}});
    const char* broken[] = {"/nonexistent/Tool.app", "plain-file", "NoStrings.app", "Array.app", "Garbage.app"};

    std::string good = make_bundle("Good.app", {{"fr", strings_plist({{"Drive path not supplied.", "Traduit."}})}});
    for (bool with_table : {false, true}) {
        vltool_unload_strings();
        if (with_table) vltool_load_strings(good.c_str());
        const char* expected = with_table ? "Traduit." : "Drive path not supplied.";
        for (const char* name : broken) {
            std::string path = name[0] == '/' ? std::string(name) : (root_ / name).string();
            vltool_load_strings(path.c_str());
            EXPECT_EQ(vltool_localized("Drive path not supplied."), expected) << path << " table " << with_table;
        }
    }
}

// A translation can never make a format read other arguments than the
// English text does.
TEST_F(VLToolStrings, TranslationWithOtherConversionsIsNotUsed)
{
    struct Case {
        const char* english;
        const char* translated;
        bool used;
    } cases[] = {
        {"Block %llu could not be read.", "Bloc %llu illisible.", true},
        {"Block %llu could not be read.", "Bloc %10llu illisible (100%%).", true},
        {"Block %llu could not be read.", "Bloc %s illisible.", false},
        {"Block %llu could not be read.", "Bloc %llu illisible %n.", false},
        {"Block %llu could not be read.", "Bloc illisible.", false},
        {"No placeholder.", "Rien %s.", false},
        {"No placeholder.", "Rien à 100%%.", true},
        {"%s: %d", "%s : %d", true},
        {"%s: %d", "%d : %s", false},
        {"%s: %d", "%s : %*d", false},
        {"Percent", "Pour %", false},
    };
    std::vector<std::pair<std::string, std::string>> entries;
    for (const Case& c : cases) {
        entries.clear();
        entries.emplace_back(c.english, c.translated);
        vltool_unload_strings();
        std::string bundle = make_bundle(std::string("B") + std::to_string(&c - cases) + ".app",
                                         {{"fr", strings_plist(entries)}});
        vltool_load_strings(bundle.c_str());
        EXPECT_EQ(vltool_localized(c.english), c.used ? c.translated : c.english) << c.translated;
    }
}

TEST_F(VLToolStrings, LongTranslationIsCutAtACharacterBoundary)
{
    std::string translated;
    while (translated.size() < 5000) translated += "\xC3\xA9";  // é, two bytes each
    translated += "x";  // odd length, so a byte cut at 4095 would split a character
    std::string bundle =
        make_bundle("Long.app", {{"fr", strings_plist({{"Drive path not supplied.", translated}})}});
    vltool_load_strings(bundle.c_str());
    std::string message = vltool_message("Drive path not supplied.");
    EXPECT_EQ(message.size(), 4094u);
    EXPECT_EQ(message, translated.substr(0, 4094));
}

std::string line_of(const char* kind, int code, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string line = vltool_format_line(kind, code, format, args);
    va_end(args);
    return line;
}

TEST(VLToolLines, LinesAreKindCodeText)
{
    EXPECT_EQ(line_of("ERROR", 22, "%s", "Drive path not supplied."), "ERROR,22,Drive path not supplied.\n");
    EXPECT_EQ(line_of("WARN", 5, "Block %llu at %d", 12345ULL, -1), "WARN,5,Block 12345 at -1\n");
    std::string long_text(9000, 'a');
    std::string line = line_of("ERROR", 5, "%s", long_text.c_str());
    EXPECT_EQ(line, "ERROR,5," + std::string(4095, 'a') + "\n");
    // Three-byte characters: 4095 bytes hold 1365 of them exactly; one byte
    // of lead-in moves the cut into the middle of the last one.
    std::string euros;
    for (int i = 0; i < 2000; ++i) euros += "\xE2\x82\xAC";
    EXPECT_EQ(line_of("ERROR", 5, "%s", euros.c_str()), "ERROR,5," + euros.substr(0, 4095) + "\n");
    EXPECT_EQ(line_of("ERROR", 5, "x%s", euros.c_str()), "ERROR,5,x" + euros.substr(0, 4092) + "\n");
}

TEST(VLToolLines, FatalPrintsOneLineAndExitsWithTheStatus)
{
    EXPECT_EXIT(vltool_fatal(22, "%s", "Drive path not supplied."), ::testing::ExitedWithCode(22),
                "^ERROR,22,Drive path not supplied\\.\n$");
    EXPECT_EXIT(vltool_fatal(5, "read of block %d failed", 7), ::testing::ExitedWithCode(5),
                "^ERROR,5,read of block 7 failed\n$");
}

TEST(VLToolLines, ErrorAndWarnGoToStandardError)
{
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    vltool_error(16, "%s", "busy");
    vltool_warn(5, "bad block %u", 9u);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "ERROR,16,busy\nWARN,5,bad block 9\n");
}

// A stop signal sets the flag and the tool goes on; one that arrived while
// the parent had it blocked is taken as soon as the handlers are in place.
TEST(VLToolStop, StopSignalsSetTheFlag)
{
    // Each case runs in a freshly executed copy of this test program, so
    // that handlers and masks start from the defaults.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        EXPECT_EXIT(
            {
                vltool_install_stop_handlers();
                std::raise(signal_number);
                std::_Exit(vltool_stop_flag == 1 ? 7 : 1);
            },
            ::testing::ExitedWithCode(7), ".*")
            << strsignal(signal_number);
        EXPECT_EXIT(
            {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, signal_number);
                sigprocmask(SIG_BLOCK, &set, nullptr);
                std::raise(signal_number);
                if (vltool_stop_flag != 0) std::_Exit(1);
                vltool_install_stop_handlers();
                std::_Exit(vltool_stop_flag == 1 ? 7 : 2);
            },
            ::testing::ExitedWithCode(7), ".*")
            << strsignal(signal_number);
    }
}

} // namespace
