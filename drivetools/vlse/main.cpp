// vlse: overwrites drives, files, folder trees or a volume's free space.
#include "drivetools/vlse/vlse_tool.h"

int main(int argc, char** argv) { return vlse_main(argc, argv); }
