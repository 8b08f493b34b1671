// The vlse command line: options, targets, exit status.
//
//   vlse [-B bundle] [-C] [-L] [-b size] [-c] [-f] [-h|-m|-n count|-s|-u hex|-z] [-p|-q] target...
#pragma once

#include "drivetools/vlse/vlse_shred.h"

#include <string>

// Whether a mount counts as a local volume for the cleanup (-C): a block
// device or a memory file system, never a network or kernel one.
bool vlse_is_local_mount(const std::string& source, const std::string& fs_type);

// The program: reads the options, erases the targets in order and answers
// the exit status (0, or the last target's errno; 22 without targets).
int vlse_main(int argc, char** argv);
