// vlscan: surface scan of a raw device.
#include "drivetools/vlscan/vlscan_scan.h"

int main(int argc, char** argv) { return vlscan::vlscan_main(argc, argv); }
