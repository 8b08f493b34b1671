// Moves a run of bytes on a device or image with the daemon's block move,
// for bench/block_move_bench.sh, which times it against dd over the same
// range. Not a test.
//
//   block_move_bench <device or image> <from byte> <to byte> <bytes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/server/block_move.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: block_move_bench <device or image> <from byte> <to byte> <bytes>\n");
        return 2;
    }
    VLBlockMoveRequest move;
    move.path = argv[1];
    move.source = std::strtoull(argv[2], nullptr, 10);
    move.destination = std::strtoull(argv[3], nullptr, 10);
    move.total = std::strtoull(argv[4], nullptr, 10);
    move.blockSize = 512;
    move.blocks = move.total / 512;
    std::string failure;
    if (!VLMoveBlocks(move, [] { return false; }, [](std::uint64_t) {}, &failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    return 0;
}
