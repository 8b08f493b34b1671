// Custom icons of files and folders through the desktop's metadata daemon
// on a private session bus; `gio info` reads back what an item carries.
#include "platform/workspace/workspace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "testing/command.h"
#include "testing/desktop_metadata.h"
#include "testing/images.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::DesktopMetadata;

// An icon is set, replaced and removed; it is a copy of the image in the
// store, so it outlives the original; one picture set twice is kept once;
// a missing item is refused with the reason and carries nothing.
TEST(WorkspaceIcons, AnIconIsSetAsAStoredCopyReplacedAndRemoved)
{
    DesktopMetadata desktop;
    if (!desktop.ready()) GTEST_SKIP() << desktop.why();
    velmora_test::ScratchDir dir("workspace-icons");
    const std::string file = dir.write("report.txt", "quarterly figures\n");
    const std::string folder = dir.file("Projects");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string store = dir.file("store/Icons");
    std::string why;
    const std::string pngPath = dir.write("star.png", velmora_test::tinyPng());
    const auto png = workspace::load_image(pngPath, why);
    const auto xpm = workspace::load_image(dir.write("dot.xpm", velmora_test::tinyXpm()), why);
    ASSERT_TRUE(png && xpm) << why;
    const std::string pngDigest =
        velmora_test::trimmed(velmora_test::command_output("sha256sum '" + pngPath + "' | cut -d' ' -f1"));
    const std::string storedPng = store + "/" + pngDigest + ".png";

    for (const auto& item : {file, folder}) {
        SCOPED_TRACE(item);
        ASSERT_TRUE(workspace::set_icon(png, item, store, why)) << why;
        EXPECT_EQ(desktop.attribute(item, workspace::kCustomIconAttribute), "file://" + storedPng);
    }
    EXPECT_EQ(velmora_test::command_output("cmp '" + storedPng + "' '" + pngPath + "' && echo same"), "same\n");
    EXPECT_EQ(velmora_test::command_output("ls '" + store + "' | wc -l"), "1\n");
    // The icon stays when the picture it came from is gone.
    ASSERT_EQ(::unlink(pngPath.c_str()), 0);
    EXPECT_EQ(velmora_test::readFile(storedPng), velmora_test::tinyPng());

    ASSERT_TRUE(workspace::set_icon(xpm, file, store, why)) << why;
    const auto replaced = desktop.attribute(file, workspace::kCustomIconAttribute);
    ASSERT_TRUE(replaced);
    EXPECT_NE(*replaced, "file://" + storedPng);
    EXPECT_EQ(velmora_test::readFile(replaced->substr(std::string("file://").size())), velmora_test::tinyXpm());

    ASSERT_TRUE(workspace::set_icon(std::nullopt, file, store, why)) << why;
    EXPECT_EQ(desktop.attribute(file, workspace::kCustomIconAttribute), std::nullopt);
    EXPECT_EQ(desktop.attribute(folder, workspace::kCustomIconAttribute), "file://" + storedPng);

    const std::string missing = dir.file("gone.txt");
    EXPECT_FALSE(workspace::set_icon(png, missing, store, why));
    EXPECT_NE(why.find(missing), std::string::npos) << why;
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    velmora_test::writeFile(missing, "now here\n");
    EXPECT_EQ(desktop.attribute(missing, workspace::kCustomIconAttribute), std::nullopt);
}

}  // namespace
