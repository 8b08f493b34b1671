// Images are taken by their content: a picture of any name loads with its
// type, anything else is refused with the reason.
#include "platform/workspace/workspace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "testing/images.h"
#include "testing/scratch_dir.h"

namespace {

// Each refused case differs from a loadable image in one respect, and its message must give both
// the reason and the path.
TEST(WorkspaceImages, OnlyReadableFilesHoldingAnImageLoad)
{
    velmora_test::ScratchDir dir("workspace-images");
    const std::string png = dir.write("dot.png", velmora_test::tinyPng());
    const std::string xpmWithoutSuffix = dir.write("dot", velmora_test::tinyXpm());
    const std::string textAsPng = dir.write("notes.png", "These are notes, not a picture.\n");
    const std::string empty = dir.write("empty.png", "");
    const std::string fifo = dir.file("pipe.png");
    // No process writes to this pipe, so a loader that opened it in blocking mode would hang here
    // instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.file("link.png");
    // The target is the PNG that loads in the first case, so only the link itself can be the cause
    // of the refusal.
    ASSERT_EQ(::symlink(png.c_str(), link.c_str()), 0);
    // A sparse file just over the limit, a PNG's signature at its start.
    const std::string huge = dir.write("huge.png", velmora_test::tinyPng());
    // Growing a file by truncate fills it with zeros that take no disk space: 16777217 bytes here,
    // one more than the limit.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(workspace::kImageReadLimit) + 1), 0);
    const std::string atLimit = dir.write("limit.png", velmora_test::tinyPng());
    // Exactly 16777216 bytes must still load, which fixes the limit as inclusive; the zeros after
    // the picture do not change its type.
    ASSERT_EQ(::truncate(atLimit.c_str(), static_cast<off_t>(workspace::kImageReadLimit)), 0);
    // Each row sets either type or reason and leaves the other null; the loop below chooses its
    // checks by type.
    struct Case {
        const char* what;
        std::string path;
        const char* type;   // null: refused
        const char* reason; // a part of the refusal's text
    } cases[] = {
        {"png", png, "image/png", nullptr},
        {"xpm without a suffix", xpmWithoutSuffix, "image/x-xpixmap", nullptr},
        {"text named .png", textAsPng, nullptr, "holds no image (text/plain)"},
        {"empty file", empty, nullptr, "is empty"},
        {"missing file", dir.file("gone.png"), nullptr, "No such file or directory"},
        {"folder", dir.path(), nullptr, "is not a file"},
        {"pipe", fifo, nullptr, "is not a file"},
        {"link to a png", link, nullptr, "is a symbolic link"},
        {"over the size limit", huge, nullptr, "is larger than 16 MiB"},
        {"at the size limit", atLimit, "image/png", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each case, so a reason left by an earlier refusal cannot satisfy a later one.
        std::string why;
        const auto image = workspace::load_image(c.path, why);
        if (c.type) {
            // An assertion that stops the test, since the lines below dereference the image.
            ASSERT_TRUE(image) << why;
            EXPECT_EQ(image->content_type, c.type);
            EXPECT_EQ(image->bytes, velmora_test::readFile(c.path));
        } else {
            EXPECT_FALSE(image);
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            EXPECT_NE(why.find(c.path), std::string::npos) << why;
        }
    }
}

}  // namespace
