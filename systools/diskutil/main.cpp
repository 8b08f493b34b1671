/*
 * Hands the process arguments to diskutil::main and exits with its result.
 */
#include "systools/diskutil/diskutil.h"

int main(int argc, char** argv)
{
    return diskutil::main(argc, argv);
}
