// vlprobe: prints what lies on one device as an XML property list.
#include "drivetools/vlprobe/vlprobe_tool.h"

int main(int argc, char** argv) { return vlprobe::vlprobe_main(argc, argv); }
