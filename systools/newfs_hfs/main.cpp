// newfs_hfs: writes an empty HFS+ or HFSX volume over a device or image.
// Exit status 0, or an errno value after one message on standard error;
// 64 (EX_USAGE) for a bad command line.
#include <cstdio>
#include <string>
#include <vector>

#include "systools/newfs_hfs/hfs_format.h"

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    std::optional<newfs_hfs::command_line> cl = newfs_hfs::parse_command_line(arguments, &error);
    if (!cl) {
        std::fprintf(stderr, "newfs_hfs: %s\n%s", error.c_str(), newfs_hfs::kUsage);
        return 64;
    }
    if (cl->help) {
        std::fputs(newfs_hfs::kUsage, stdout);
        return 0;
    }
    newfs_hfs::format_layout layout;
    int rc = newfs_hfs::format_path(cl->device, cl->options, &layout, &error);
    if (rc != 0) {
        std::fprintf(stderr, "newfs_hfs: %s\n", error.c_str());
        return rc;
    }
    std::printf("Initialized %s as a %s%s HFS%s volume of %llu blocks of %u bytes (volume ID %016llX)\n",
                cl->device.c_str(), cl->options.case_sensitive ? "case-sensitive" : "case-insensitive",
                cl->options.journaled ? " journaled" : "", cl->options.case_sensitive ? "X" : "+",
                static_cast<unsigned long long>(layout.total_blocks), layout.block_size,
                static_cast<unsigned long long>(layout.volume_id));
    return 0;
}
