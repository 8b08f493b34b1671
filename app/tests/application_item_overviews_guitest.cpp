// Overviews of items and the icon that stands for several: the list phrase,
// the overview texts of folders, files and missing paths with their bold
// name, the opacities and blurs of a stack of icons read back from the
// pixels it draws, and which icons a stack takes with a generator the test
// controls.
#include <gtest/gtest.h>

#include <QPainter>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>

#include "app/application.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/scratch_dir.h"
#include "uikit/window_blur.h"

namespace item_overview_tests {

using velmora::VLApplication;

const std::string NBSP = "\u00a0";

// GoogleTest builds a new fixture for each test, so every test has a scratch folder of its own.
// The application object is asked for in SetUp, before any test body touches fonts or painters.
class ItemOverviews : public ::testing::Test {
protected:
    void SetUp() override { velmora_test::testApplication(); }
    velmora_test::ScratchDir dir{"item-overviews"};
};

// The parent folders differ on purpose: /x/b and /y/a give "a, and b", so only the last component
// is sorted and shown.
TEST_F(ItemOverviews, TheListPhraseSortsLimitsAndCountsTheRest)
{
    std::vector<std::string> many;
    std::string first20;
    // Filled from 25 down to 1, so the input is in reverse and the phrase has to sort it. The zero
    // padding makes text order equal number order: n02 comes before n10.
    for (int i = 25; i >= 1; --i) many.push_back("/names/n" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    // Ends in a comma and a space, so the "and 5 other items…" of the expected text can follow
    // directly; 25 names less the 20 shown leave 5.
    for (int i = 1; i <= 20; ++i) first20 += "n" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ", ";
    // The limit is the number of names spelled out. Four items with a limit of 3 leave one, which
    // is worded "one other item" instead of a figure. File URLs lose their percent escapes and a
    // trailing slash before the name is taken.
    struct Case {
        std::vector<std::string> items;
        long limit;
        std::string text;
    } cases[] = {
        {{"/x/b", "/y/a"}, 20, "a, and b"},
        {many, 20, first20 + "and 5 other items…"},
        {{"file:///srv/My%20Photos", "file:///srv/alpha/"}, 20, "alpha, and My Photos"},
        {{"/x/c", "/x/b", "/x/a", "/x/d"}, 3, "a, b, c, and one other item…"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VLApplication::descriptionForMultipleItems(c.items, c.limit), c.text)
            << ::testing::PrintToString(c.items);
    EXPECT_EQ(VLApplication::descriptionForMultipleItems(many), first20 + "and 5 other items…") << "20 by default";
}

TEST_F(ItemOverviews, OverviewsOfAFolderAFileAMissingPathAndSeveralItems)
{
    const std::string empty = dir.file("Empty Folder");
    std::filesystem::create_directories(empty);
    const std::string full = dir.file("Full");
    std::filesystem::create_directories(full);
    // Each stream is a temporary that closes at the end of its statement, so the three files are
    // on disk before the folder is counted.
    for (const char* name : {"a", "b", "c"}) std::ofstream(full + "/" + name) << "x";
    const std::string file = dir.file("Report.bin");
    // Creates the file empty, because resize_file needs one that exists.
    std::ofstream{file}.close();
    // 1500000 bytes read as 1.5 MB only in decimal units; with units of 1024 the figure would be
    // about 1.43.
    std::filesystem::resize_file(file, 1500000);
    // Folders end in an item count, files in a size. A path with nothing behind it is treated as a
    // file of 0 bytes.
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {
        {empty, "Empty Folder\nParent folder: " + dir.path() + "\nItem count: 0"},
        {full, "Full\nParent folder: " + dir.path() + "\nItem count: 3"},
        {file, "Report.bin\nParent folder: " + dir.path() + "\nSize: 1.5" + NBSP + "MB"},
        {dir.file("gone"), "gone\nParent folder: " + dir.path() + "\nSize: 0" + NBSP + "bytes"},
    };
    for (const auto& c : cases) {
        const ns::AttributedString overview = VLApplication::overviewForPath(c.path);
        EXPECT_EQ(overview.string().toStdString(), c.text);
        // The name's length in UTF-16 units, which is also the index of the line break after it.
        // For "Full" it is 4: index 3 is the last bold letter, 4 the break, and 5 the first letter
        // of the next line.
        const auto name = static_cast<int>(QString::fromStdString(c.path).section('/', -1).size());
        const auto bold = overview.attributesAtIndex(0).font;
        // An assertion that stops the test, since the next lines dereference the font.
        ASSERT_TRUE(bold) << c.path;
        EXPECT_TRUE(bold->bold()) << "the name is bold";
        EXPECT_DOUBLE_EQ(bold->pointSizeF(), 12);
        EXPECT_TRUE(overview.attributesAtIndex(name - 1).font->bold());
        EXPECT_FALSE(overview.attributesAtIndex(name).font->bold()) << "and only the name";
        EXPECT_FALSE(overview.attributesAtIndex(overview.length() - 1).font->bold());
        // Index name + 1 skips the line break, so the colour is read from the first letter of the
        // second line.
        const QColor text = *overview.attributesAtIndex(name + 1).foregroundColor;
        EXPECT_NEAR(text.redF(), 0.05, 0.005);
        EXPECT_NEAR(text.alphaF(), 1.0, 0.001);
    }

    // Only three names are listed here, not the 20 of the plain phrase, so 5 - 3 = 2 are counted.
    // Charlie falls between bravo and delta, so the sort ignores case; by bytes the capital would
    // come first.
    const ns::AttributedString several =
        VLApplication::overviewForMultipleItems({"/x/delta", "/x/Charlie", "/x/alpha", "/x/bravo", "/x/echo"});
    EXPECT_EQ(several.string().toStdString(),
              "Multiple items\nItem count: 5\n\nalpha, bravo, Charlie, and 2 other items…");
    EXPECT_TRUE(several.attributesAtIndex(0).font->bold());
    // "Multiple items" has 14 characters, at 0 to 13, so index 14 is the line break after the
    // title.
    EXPECT_FALSE(several.attributesAtIndex(14).font->bold());
}

// A 512 x 512 icon (drawn unscaled, so its edges stay sharp), clear but
// for an opaque column [left, right) of colour.
QImage columnIcon(int left, int right, QColor colour)
{
    QImage icon(512, 512, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it has to be cleared before the column is painted.
    icon.fill(Qt::transparent);
    // The painter is a temporary and finishes at the end of this statement, before the image is
    // returned.
    QPainter(&icon).fillRect(QRect(left, 0, right - left, 512), colour);
    return icon;
}

int alphaAt(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)); }

// The back layer as it should be drawn: the icon scaled to the square,
// blurred by radius and laid down at opacity.
QImage expectedBackLayer(const QImage& icon, double radius, double opacity)
{
    QImage layer(512, 512, QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    QPainter(&layer).drawImage(0, 0, icon);
    // The blur is applied to the full-strength layer, and the opacity comes afterwards as a plain
    // factor on its alpha.
    const QImage blurred = KTGaussianBlurredImage(layer, radius);
    QImage out(512, 512, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setOpacity(opacity);
    p.drawImage(0, 0, blurred);
    return out;
}

// The largest alpha difference along row y between x0 and x1.
int largestAlphaDifference(const QImage& a, const QImage& b, int x0, int x1, int y)
{
    int most = 0;
    // Both ends of the range are included.
    for (int x = x0; x <= x1; ++x) most = std::max(most, std::abs(alphaAt(a, x, y) - alphaAt(b, x, y)));
    return most;
}

TEST_F(ItemOverviews, TheLayersOpacitiesAndBlursFollowTheNumberOfIcons)
{
    // Index 0 is the back layer and the last one the front. In each row a back layer's blur is 1.6
    // times its opacity (0.9 gives 1.44, 0.675 gives 1.08), while the front layer is not blurred
    // at all.
    struct Case {
        std::size_t count;
        std::vector<double> opacities;
        std::vector<double> blurs;
    } cases[] = {
        {2, {0.9, 0.45}, {1.44, 0}},
        {3, {0.9, 0.675, 0.45}, {1.44, 1.08, 0}},
        // 0.9 / 9 = 0.1 a step: the front would be 0.2, and takes 0.35.
        {8, {0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.35}, {1.44, 1.28, 1.12, 0.96, 0.8, 0.64, 0.48, 0}},
    };
    for (const auto& c : cases) {
        const auto layers = VLApplication::blendLayers(c.count);
        // Stops here if the count is wrong, because the loop below indexes the layers by it.
        ASSERT_EQ(layers.size(), c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            EXPECT_NEAR(layers[i].opacity, c.opacities[i], 1e-9) << c.count << " icons, layer " << i;
            EXPECT_NEAR(layers[i].blurRadius, c.blurs[i], 1e-9) << c.count << " icons, layer " << i;
        }
    }
}

TEST_F(ItemOverviews, TwoIconsDrawTheBackOneFaintAndBlurredAndTheFrontOneSharp)
{
    // The columns cover 0 to 191 and 320 to 511, so they never overlap and an alpha read inside
    // one is the opacity of that layer alone.
    const QImage back = columnIcon(0, 192, QColor(200, 30, 30));
    const QImage front = columnIcon(320, 512, QColor(30, 30, 200));
    const QImage stack = VLApplication::iconByBlendingIcons({back, front}, QSize(512, 512));
    ASSERT_EQ(stack.size(), QSize(512, 512));
    // 0.9 * 255 is 229.5 and 0.45 * 255 is 114.75; the tolerance of 2 takes up the rounding to
    // whole alpha values.
    EXPECT_NEAR(alphaAt(stack, 96, 256), 0.9 * 255, 2);
    EXPECT_NEAR(alphaAt(stack, 416, 256), 0.45 * 255, 2);
    EXPECT_EQ(alphaAt(stack, 256, 256), 0) << "nothing between them";
    // The back edge is soft, as a blur of radius 1.44 makes it; the front
    // one is cut sharp.
    const QImage reference = expectedBackLayer(back, 1.44, 0.9);
    // Column 192 is the first clear one of the unblurred icon, so alpha found here can only come
    // from the blur.
    EXPECT_GT(alphaAt(stack, 192, 256), 0);
    EXPECT_LT(alphaAt(stack, 190, 256), alphaAt(stack, 96, 256));
    // The range 180 to 200 straddles the edge at 192, so the whole slope of the blur is compared
    // and not just one pixel.
    EXPECT_LE(largestAlphaDifference(stack, reference, 180, 200, 256), 2);
    EXPECT_EQ(alphaAt(stack, 319, 256), 0);
    EXPECT_NEAR(alphaAt(stack, 320, 256), 0.45 * 255, 2);
}

TEST_F(ItemOverviews, ThreeIconsStepTheirOpacityDownAndBlurLess)
{
    // Gaps of 64 pixels part the columns, far more than the blurs reach, so each layer can be
    // compared with a reference that holds it alone.
    const QImage first = columnIcon(0, 128, QColor(200, 30, 30));
    const QImage second = columnIcon(192, 320, QColor(30, 200, 30));
    const QImage third = columnIcon(384, 512, QColor(30, 30, 200));
    const QImage stack = VLApplication::iconByBlendingIcons({first, second, third}, QSize(512, 512));
    EXPECT_NEAR(alphaAt(stack, 64, 256), 0.9 * 255, 2);
    EXPECT_NEAR(alphaAt(stack, 256, 256), 0.675 * 255, 2);
    EXPECT_NEAR(alphaAt(stack, 448, 256), 0.45 * 255, 2);
    EXPECT_LE(largestAlphaDifference(stack, expectedBackLayer(first, 1.44, 0.9), 118, 138, 256), 2);
    // The middle column has two edges, at 192 and 320, and both are checked against the weaker
    // blur of the second layer.
    EXPECT_LE(largestAlphaDifference(stack, expectedBackLayer(second, 1.08, 0.675), 182, 202, 256), 2);
    EXPECT_LE(largestAlphaDifference(stack, expectedBackLayer(second, 1.08, 0.675), 310, 330, 256), 2);
    EXPECT_EQ(alphaAt(stack, 383, 256), 0);
}

// A generator that answers a list the test wrote, and the paths whose
// icons were asked for.
struct Draws {
    // Used up from the front, one for each call. It must hold at least as many answers as there
    // will be draws, since front() on an empty deque is undefined.
    std::deque<std::size_t> answers;
    std::vector<std::size_t> bounds;
    std::size_t operator()(std::size_t bound)
    {
        bounds.push_back(bound);
        const std::size_t next = answers.front();
        answers.pop_front();
        return next;
    }
};

QImage solidIcon(int index)
{
    QImage icon(32, 32, QImage::Format_ARGB32_Premultiplied);
    // Steps of 17 degrees keep the hues apart: indexes 0 to 19 reach 323 at most, so no two of
    // them share a colour.
    icon.fill(QColor::fromHsv((index * 17) % 360, 200, 220));
    return icon;
}

TEST_F(ItemOverviews, TwentyPathsBlendEightIconsDrawnAtRandomWithoutRepeats)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) paths.push_back("/p/" + std::to_string(i));
    // Shared, so that the callable handed over and the test work on the same lists; a copied Draws
    // would keep its bounds to itself.
    auto draws = std::make_shared<Draws>();
    // The second 5, the second 17 and the second 3 are repeats. The eighth distinct value, 2, is
    // therefore the eleventh draw, and 7, 7 and 14 stay behind.
    draws->answers = {5, 5, 17, 0, 17, 3, 19, 8, 3, 11, 2, 7, 7, 14};
    std::vector<std::string> asked;
    const auto icon = [&](const std::string& path) {
        asked.push_back(path);
        // "/p/" is three characters long, so the rest of the path is the index.
        return solidIcon(std::stoi(path.substr(3)));
    };
    const QImage stack =
        VLApplication::iconForMultipleItems(paths, [draws](std::size_t bound) { return (*draws)(bound); }, icon);
    const std::vector<int> chosen{5, 17, 0, 3, 19, 8, 11, 2};
    std::vector<std::string> expectedPaths;
    std::vector<QImage> expectedIcons;
    // The expected icons are built in the order drawn, because that order decides which icon lies
    // at the back and so the blended pixels.
    for (int at : chosen) {
        expectedPaths.push_back("/p/" + std::to_string(at));
        expectedIcons.push_back(solidIcon(at));
    }
    EXPECT_EQ(asked, expectedPaths) << "eight distinct positions, in the order drawn";
    EXPECT_EQ(draws->bounds, std::vector<std::size_t>(11, 20)) << "each draw over all twenty, repeats drawn again";
    EXPECT_EQ(draws->answers.size(), 3u) << "no draw after the eighth distinct one";
    EXPECT_TRUE(stack == VLApplication::iconByBlendingIcons(expectedIcons, QSize(512, 512)));
    EXPECT_EQ(stack.size(), QSize(512, 512));
}

TEST_F(ItemOverviews, PathsWithoutIconsAreSkippedAndOneIconStandsAlone)
{
    // The colour follows the length of the path: "/p/a" has 4 characters and "/p/abc" has 6, so an
    // icon can be traced back to its path.
    const auto icon = [](const std::string& path) { return path == "/p/none" ? QImage() : solidIcon(path.size()); };
    // Answers 0, 1, 2 and so on, so the paths are taken in their given order. Each call below gets
    // a new counter, since its draws must start at 0 again.
    auto inOrder = [n = std::size_t{0}](std::size_t) mutable { return n++; };
    // One path: its own icon.
    EXPECT_TRUE(VLApplication::iconForMultipleItems({"/p/a"}, inOrder, icon) == solidIcon(4));
    // Two paths, one without an icon: the other's icon as it is.
    auto again = [n = std::size_t{0}](std::size_t) mutable { return n++; };
    // QImage compares size as well as pixels, so equality with a 32 x 32 icon also shows that a
    // lone icon is not scaled to 512 x 512.
    EXPECT_TRUE(VLApplication::iconForMultipleItems({"/p/none", "/p/abc"}, again, icon) == solidIcon(6));
    auto none = [n = std::size_t{0}](std::size_t) mutable { return n++; };
    EXPECT_TRUE(VLApplication::iconForMultipleItems({"/p/none"}, none, icon).isNull());
    // Three paths, one without: the other two blended.
    auto three = [n = std::size_t{0}](std::size_t) mutable { return n++; };
    const QImage two = VLApplication::iconForMultipleItems({"/p/ab", "/p/none", "/p/abcd"}, three, icon);
    // Lengths 5 and 7 stand for "/p/ab" and "/p/abcd"; the path without an icon leaves no empty
    // layer between them and does not change their order.
    EXPECT_TRUE(two == VLApplication::iconByBlendingIcons({solidIcon(5), solidIcon(7)}, QSize(512, 512)));
}

} // namespace item_overview_tests
