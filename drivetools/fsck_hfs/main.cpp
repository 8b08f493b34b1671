#include "drivetools/fsck_hfs/fsck_hfs_tool.h"

int main(int argc, char** argv)
{
    return fsck_hfs_main(argc, argv);
}
