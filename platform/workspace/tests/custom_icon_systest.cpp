// The icon an item shows, read through GIO: a custom icon that `gio set`
// (GIO's own tool) gave the item, and the theme's icons for its content
// type, compared with what `gio info` reports.
#include "platform/workspace/custom_icon.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testing/command.h"
#include "testing/desktop_metadata.h"
#include "testing/images.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::DesktopMetadata;

// The theme names `gio info` lists for standard::icon.
std::vector<std::string> gioThemeNames(const std::string& path)
{
    const std::string text = velmora_test::command_output("gio info -a standard::icon '" + path + "' 2>/dev/null");
    const std::string lead = "  standard::icon: ";
    std::vector<std::string> names;
    const auto at = text.find(lead);
    if (at == std::string::npos) return names;
    std::string line = text.substr(at + lead.size());
    line = line.substr(0, line.find('\n'));
    for (std::size_t start = 0; start <= line.size();) {
        const auto comma = line.find(", ", start);
        names.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 2;
    }
    return names;
}

TEST(CustomIcons, TheIconAnotherProgramSetIsReadBackAndGoesWhenUnset)
{
    DesktopMetadata desktop;
    if (!desktop.ready()) GTEST_SKIP() << desktop.why();
    velmora_test::ScratchDir dir("custom-icon");
    const std::string file = dir.write("notes with space.txt", "text\n");
    const std::string picture = dir.write("star é.png", velmora_test::tinyPng());
    EXPECT_EQ(workspace::custom_icon_path(file), std::nullopt) << "no icon yet";
    // The picture's URI as GIO writes it (its name escaped).
    const std::string uri =
        velmora_test::trimmed(velmora_test::command_output("gio info '" + picture + "' | sed -n 's/^uri: //p'"));
    ASSERT_EQ(uri.rfind("file:///", 0), 0u) << uri;
    ASSERT_EQ(velmora_test::command_output("gio set '" + file + "' metadata::custom-icon '" + uri + "' && echo set"),
              "set\n");
    EXPECT_EQ(workspace::custom_icon_path(file), picture);

    // A URI that names no local file gives no path.
    ASSERT_EQ(velmora_test::command_output("gio set '" + file +
                                           "' metadata::custom-icon 'http://example.invalid/a.png' && echo set"),
              "set\n");
    EXPECT_EQ(workspace::custom_icon_path(file), std::nullopt);

    ASSERT_EQ(velmora_test::command_output("gio set -t unset '" + file + "' metadata::custom-icon && echo unset"),
              "unset\n");
    EXPECT_EQ(workspace::custom_icon_path(file), std::nullopt);
    EXPECT_EQ(workspace::custom_icon_path(dir.file("missing")), std::nullopt);
}

TEST(CustomIcons, ThemeNamesAreThoseGioReportsForTheContentType)
{
    velmora_test::ScratchDir dir("theme-icons");
    const std::string text = dir.write("plain.txt", "words\n");
    const std::string png = dir.write("picture.png", velmora_test::tinyPng());
    const std::string folder = dir.file("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (const auto& item : {text, png, folder}) {
        SCOPED_TRACE(item);
        const auto names = workspace::theme_icon_names(item);
        EXPECT_FALSE(names.empty());
        EXPECT_EQ(names, gioThemeNames(item));
    }
    EXPECT_TRUE(workspace::theme_icon_names(dir.file("missing")).empty());
}

}  // namespace
