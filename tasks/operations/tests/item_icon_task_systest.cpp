// The item icon task end to end on the desktop's metadata daemon (a private
// session bus and home of the test's own): `gio info` reads the icon each
// item carries after each run, sha256sum names the stored picture.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/volume_icon.h"
#include "tasks/operations/set_icon_task.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/command.h"
#include "testing/desktop_metadata.h"
#include "testing/images.h"

namespace {

using namespace vltest;

class ItemIconTask : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        if (!desktop_.ready()) GTEST_SKIP() << desktop_.why();
    }
    velmora_test::DesktopMetadata desktop_;
    velmora_test::ScratchDir dir_{"item-icons"};
};

TEST_F(ItemIconTask, IconsAreSetReplacedAndClearedAndFailuresSayWhy)
{
    const std::string file = dir_.write("report.txt", "quarterly figures\n");
    const std::string folder = dir_.file("Projects");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string missing = dir_.file("gone.txt");
    const std::string png = dir_.write("star.png", velmora_test::tinyPng());
    const std::string xpm = dir_.write("dot.xpm", velmora_test::tinyXpm());
    const std::string text = dir_.write("notes.png", "not a picture\n");
    // The stored copy of a picture, named by its digest.
    const std::string store = desktop_.home() + "/.local/share/Velmora/Icons/";
    auto stored = [&](const std::string& image, const char* suffix) {
        return "file://" + store +
               velmora_test::trimmed(velmora_test::command_output("sha256sum '" + image + "' | cut -d' ' -f1")) +
               suffix;
    };
    const std::string pngIcon = stored(png, ".png");
    const std::string xpmIcon = stored(xpm, ".xpixmap");

    using Icons = std::map<std::string, std::optional<std::string>>;
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        std::optional<std::string> image;
        std::int64_t code;         // 0: success
        std::string reason;        // a part of the error text that names the cause
        Icons after;               // what gio reads on each item afterwards
    } cases[] = {
        {"set a file and a folder", {file, folder}, png, 0, "", {{file, pngIcon}, {folder, pngIcon}}},
        {"replace", {file}, xpm, 0, "", {{file, xpmIcon}, {folder, pngIcon}}},
        {"no picture", {file, folder}, text, 22, "holds no image", {{file, xpmIcon}, {folder, pngIcon}}},
        {"picture missing", {file, folder}, dir_.file("lost.png"), 22, "No such file or directory",
         {{file, xpmIcon}, {folder, pngIcon}}},
        {"a missing item stops the run", {file, missing, folder}, std::nullopt, 45, missing + ": ",
         {{file, std::nullopt}, {folder, pngIcon}}},
        {"clear", {folder}, std::nullopt, 0, "", {{file, std::nullopt}, {folder, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto task = VLSetIconTask::taskWithPaths(c.paths, c.image);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->name(), "Set Item Icon");
        EXPECT_EQ(task->itemName(), "Item");
        task->run();
        ASSERT_TRUE(runMainUntil([&] { return task->terminated(); }, std::chrono::seconds(20)));
        EXPECT_EQ(task->hasError(), c.code != 0) << task->lastErrorInfo();
        if (c.code) {
            EXPECT_EQ(task->lastErrorCode(), c.code);
            const char* lead = c.code == 22 ? "The icon could not be changed because the image is invalid. "
                                            : "The icon could not be changed due to an unknown system error. ";
            EXPECT_EQ(task->lastErrorInfo().rfind(lead, 0), 0u) << task->lastErrorInfo();
            EXPECT_NE(task->lastErrorInfo().find(c.reason), std::string::npos) << task->lastErrorInfo();
        }
        for (const auto& [item, icon] : c.after) {
            EXPECT_EQ(desktop_.attribute(item, "metadata::custom-icon"), icon) << item;
            // The suite's own question agrees with gio: the desktop's key
            // alone is a custom icon.
            EXPECT_EQ(NSFileManager::itemHasCustomIcon(item), icon.has_value()) << item;
        }
    }
    EXPECT_EQ(desktop_.attribute(missing, "metadata::custom-icon"), std::nullopt);
}

}  // namespace
