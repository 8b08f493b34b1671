// The PNG that the volume icon task sends beside the icns: the icon's
// largest picture, read from icns fixtures that Python writes (testing/images.h);
// `file` says what the PNG is.
#include <gtest/gtest.h>

#include <string>

#include "base/volume_icon.h"
#include "tasks/operations/set_icon_task.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/images.h"
#include "testing/scratch_dir.h"

namespace {

TEST(VolumeIconPng, TheLargestPictureOfTheIconBecomesThePng)
{
    velmora_test::ScratchDir dir("icon-png");
    struct Case {
        const char* what;
        std::vector<int> sizes; // of an icns; empty: the bytes below
        std::string bytes;
        const char* described; // by `file`; null: no PNG
    } cases[] = {
        {"three sizes, the largest in the middle", {16, 128, 32}, "", "PNG image data, 128 x 128"},
        {"one size", {32}, "", "PNG image data, 32 x 32"},
        {"a PNG", {}, velmora_test::tinyPng(), "PNG image data, 1 x 1"},
        {"no picture", {}, std::string("icns\0\0\0\x18 some icon bytes", 24), nullptr},
        {"text", {}, "not a picture at all\n", nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string icon = dir.file("icon" + std::to_string(n++));
        if (!c.sizes.empty()) {
            if (!velmora_test::writeIcns(icon, c.sizes)) GTEST_SKIP() << "python3 did not write the icns fixture";
        } else {
            velmora_test::writeFile(icon, c.bytes);
        }
        const auto png = VLSetIconTask::pngOfLargestImage(velmora_test::readFile(icon));
        if (!c.described) {
            EXPECT_FALSE(png);
            continue;
        }
        ASSERT_TRUE(png);
        EXPECT_LE(png->size(), KTVolumeIconWriteLimit);
        const std::string out = dir.write("out.png", *png);
        EXPECT_EQ(velmora_test::command_output("file -b '" + out + "' | cut -d, -f1,2"), std::string(c.described) + "\n");
    }
}

} // namespace
