// Runs the daemon's speed test (a drive's read pass) on a device or an image
// file in process and prints what it reports, for bench/speed_test_bench.sh,
// which runs fio with the same pattern and prints the ratio. Not a test.
//
//   speed_test_bench <device or image>
//
// Prints "rmean <bytes/s>", then the pattern: "samples <reads a sweep>",
// "io <I/O size>" and "stride <stride>", on separate lines.
#include <algorithm>
#include <cstdio>
#include <string>

#include "daemon/server/speed_test.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: speed_test_bench <device or image>\n");
        return 2;
    }
    int error = 0;
    auto disk = SpeedTestDisk::create(argv[1], &error);
    if (!disk) {
        std::fprintf(stderr, "cannot open %s: %d\n", argv[1], error);
        return 1;
    }
    // The same geometry as the measuring pass.
    const std::uint64_t block = disk->blockSize();
    std::uint64_t size = disk->size();
    std::uint64_t stride = (size / 128) & ~(block - 1);
    if (stride == 0) stride = block;
    std::uint64_t io = std::uint32_t{1048576} & static_cast<std::uint32_t>(~(block - 1));
    if (io == 0) io = block;
    io = std::min(io, stride);
    size -= size % block;
    std::uint64_t samples = 0;
    while (samples < 128 && samples * stride + io < size) ++samples;
    disk.reset();

    ns::Dict results;
    VLSpeedTest::runSpeedTestNow(argv[1], [&](const ns::Dict* d) {
        if (d && d->contains("rmean")) results = *d;
        if (d && d->contains("error")) std::fprintf(stderr, "%s\n", d->string("info").value_or("").c_str());
        return false;
    });
    if (!results.contains("rmean")) return 1;
    std::printf("rmean %llu\nsamples %llu\nio %llu\nstride %llu\n",
                static_cast<unsigned long long>(results.uint64("rmean").value_or(0)),
                static_cast<unsigned long long>(samples), static_cast<unsigned long long>(io),
                static_cast<unsigned long long>(stride));
    return 0;
}
