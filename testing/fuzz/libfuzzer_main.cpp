// The libFuzzer side of a fuzz target: each input goes to the target's
// run_one; a broken invariant ends the run as a crash, so that libFuzzer
// keeps the input.
#include "testing/fuzz/fuzz_entry.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        velmora_fuzz::run_one(data, size);
    } catch (const velmora_fuzz::invariant_broken& broken) {
        std::fprintf(stderr, "fuzz invariant broken: %s\n", broken.what());
        std::abort();
    }
    return 0;
}
