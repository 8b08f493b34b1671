// logsift's command line: the option table, the checks between options and
// the run of one mode (help, performance test, log self-test, expiry, name
// listing, merge, plain decoding).
//
// Exit statuses: 0 when a mode ran (also when inputs failed: each failure is
// reported on standard error and the next input follows); 22 (EINVAL) for a
// command line that cannot be run, with the usage on standard output when
// no input was given.
#pragma once

#include "clone/options/option_parser.h"

#include <iosfwd>
#include <string>

namespace KT::trace {

// Option slots (OptionDescriptor::index); rows sharing a slot are told
// apart by their type.
enum logsift_slot : unsigned {
    slot_unknown = 0,  // catch-all (type 0) and the notes (type 1)
    slot_level = 1,
    slot_subsystem = 2,
    slot_event = 3,
    slot_group = 4,
    slot_msg = 5,  // --msg (type 0), --imsg (type 1)
    slot_expire = 6,
    slot_follow = 7,
    slot_no_color = 8,
    slot_help = 9,
    slot_local_time = 10,
    slot_subsystem_list = 11,
    slot_merge = 12,
    slot_no_recurse = 13,  // --no-recurse (type 0), --flat (type 1)
    slot_mtime = 14,
    slot_test = 15,
    slot_no_rejects = 16,
    slot_logtest = 17,
    slot_count = 18,
};

// The option table, ended by a row with null names; its help strings make
// the usage text.
const option::OptionDescriptor* logsift_usage();

// The usage text as printed (80 columns).
void print_logsift_usage(std::ostream& out);

// --subsystem-list for one input: prints the "number=name" declarations of
// trace subsystems on standard output; "Decode exception: <text>" on
// standard error when the input cannot be read.
void list_subsystem_names(const std::string& path);

// The whole program: argv holds the arguments after the program name.
// Returns the exit status.
int run_logsift(int argc, const char** argv);

}  // namespace KT::trace
