// vlfs: the HFS+ volume tool (check, list, size, identifier, tag).
#include "drivetools/vlfs/vlfs_tool.h"

int main(int argc, char** argv) { return vlfs_main(argc, argv); }
