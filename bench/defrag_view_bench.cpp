// The defragment block map's drawing, in one run on the offscreen platform:
//   full render   4,000,000 blocks at block size 1 into a 2000 x 2000 point
//                 image, against writing the same colours pixel by pixel
//                 into a QImage (the floor: each block read once and its
//                 square written), ratio map / floor;
//   file repaint  the repaint of one fragmented file's ranges (64 ranges of
//                 8 to 71 blocks spread over the map) into the kept image,
//                 against a full render, ratio repaint / full render.
// Two patterns: a real HFS+ allocation bitmap (the hexadecimal data of
// vldefrag's BITMAP records, the file given as the argument) repeated to
// 4,000,000 blocks, and random blocks (each used with probability 1/2).
// The median of seven runs each. Run bench/defrag_view_bench.sh, which
// makes the volume and its bitmap, or build/bench/defrag_view_bench FILE.
#include <QApplication>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/views/defrag_view.h"
#include "bench/median_time.h"
#include "base/text_utils.h"
#include "platform/foundation/value.h"
#include "tasks/operations/defrag_tasks.h"

namespace {

constexpr std::uint64_t kBlocks = 4'000'000;
constexpr int kSide = 2000;

std::vector<std::uint8_t> hexBitmap(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::uint8_t> out;
    std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int high = -1;
    for (const char c : hex) {
        const int v = KT::hex_digit_value(c);
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// The pattern repeated (bit by bit, so that a bitmap whose length is no
// multiple of 8 blocks joins without a gap) to kBlocks bits.
std::vector<std::uint8_t> repeated(const std::vector<std::uint8_t>& bits, std::uint64_t blocks)
{
    std::vector<std::uint8_t> out((kBlocks + 7) / 8);
    for (std::uint64_t i = 0; i < kBlocks; ++i) {
        const std::uint64_t j = i % blocks;
        if (bits[j / 8] & (0x80u >> (j % 8))) out[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    }
    return out;
}

std::uint64_t runsIn(const std::vector<std::uint8_t>& bits)
{
    std::uint64_t runs = 0;
    bool previous = false;
    for (std::uint64_t i = 0; i < kBlocks; ++i) {
        const bool set = bits[i / 8] & (0x80u >> (i % 8));
        if (i == 0 || set != previous) ++runs;
        previous = set;
    }
    return runs;
}

// The floor: each block's value read from the same packed array the map
// keeps, its colour written into its pixel.
void pixelByPixel(QImage& image, const KT::TriboolArray& bits, const std::vector<QColor>& colours)
{
    const std::uint64_t perRow = static_cast<std::uint64_t>(image.width());
    const QRgb rgb[4] = {0, colours[1].rgba(), colours[3].rgba(), 0};
    for (std::uint64_t i = 0; i < bits.count(); ++i) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(i / perRow)));
        line[i % perRow] = rgb[bits.get(i)];
    }
}

void run(const char* name, const std::vector<std::uint8_t>& data)
{
    VLDefragView map;
    map.resize(kSide, kSide);
    map.setTotalBlocks(kBlocks);
    const ns::Data bitmap(data);
    map.setData(&bitmap);
    map.adjustDiskMapViewSize();
    if (map.blocksPerRow() != static_cast<std::uint64_t>(kSide)) std::fprintf(stderr, "unexpected layout\n");

    const double full = medianMs(7, [&] { map.destroyBitmap(); }, [&] { map.updateLayer(); });

    KT::TriboolArray bits(kBlocks);
    for (std::uint64_t i = 0; i < kBlocks; ++i)
        if (data[i / 8] & (0x80u >> (i % 8))) bits.set(i, 1);
    std::vector<QColor> colours;
    for (int t = 0; t < VLDefragView::kTypeCount; ++t) colours.push_back(map.colorForBlockType(t));
    QImage floorImage(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    const double floor = medianMs(7, [&] { floorImage.fill(Qt::transparent); },
                                  [&] { pixelByPixel(floorImage, bits, colours); });

    VLFragmentedFile file;
    std::mt19937_64 random(11);
    for (int r = 0; r < 64; ++r)
        file.blockRanges.emplace_back(random() % (kBlocks - 100), 8 + random() % 64);
    map.updateLayer();
    const double repaint = medianMs(7, [] {}, [&] { map.addFragmentedFile(file); });

    std::printf("%-7s (%llu runs of used or free blocks)\n", name, static_cast<unsigned long long>(runsIn(data)));
    std::printf("  full render   VLDefragView %8.2f ms  pixel by pixel %8.2f ms  ratio %.2f\n", full, floor,
                full / floor);
    std::printf("  file repaint  %8.3f ms  full render %8.2f ms  ratio %.4f\n", repaint, full, repaint / full);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: defrag_view_bench BITMAP-HEX-FILE [BLOCKS]\n");
        return 2;
    }
    const std::vector<std::uint8_t> real = hexBitmap(argv[1]);
    const std::uint64_t blocks = argc > 2 ? std::stoull(argv[2]) : real.size() * 8;
    if (real.empty() || blocks == 0 || blocks > real.size() * 8) {
        std::fprintf(stderr, "no bitmap in %s\n", argv[1]);
        return 1;
    }
    run("HFS+", repeated(real, blocks));
    std::vector<std::uint8_t> random((kBlocks + 7) / 8);
    std::mt19937 generator(5);
    for (auto& b : random) b = static_cast<std::uint8_t>(generator());
    run("random", random);
    return 0;
}
