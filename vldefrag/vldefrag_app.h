// The defragmenter's program: its command line, the conversation on
// standard input and output, and its end.
//
//   vldefrag [-h] [-i SECONDS] [-q] [-s STRINGS] [-L] [--safe-boot] DEVICE
//
// It opens the device, writes "READY", then takes one command per line
// (SCAN, MAP, FRAGINFO, BITMAP, QUIT, in any letter case) until QUIT, the
// end of its input or SIGINT, SIGQUIT or SIGTERM. A reading command holds
// the next line back until its task has ended. Errors are ERROR lines on
// standard output; the exit status is always 0.
#pragma once

namespace vldefrag {

int run_application(int argc, char** argv);

} // namespace vldefrag
