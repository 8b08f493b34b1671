#include "logsift/lib/command_line.h"

#include "logsift/lib/discovery.h"
#include "logsift/lib/expiry.h"
#include "logsift/lib/format_line.h"
#include "logsift/lib/merge.h"
#include "logsift/lib/self_test.h"
#include "logsift/zip_input.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace KT::trace {

namespace {

using option::ArgumentCheck;
using option::OptionDescriptor;

constexpr int exit_invalid = 22;  // EINVAL

const OptionDescriptor usage_table[] = {
    {slot_unknown, 0, "", "", ArgumentCheck::None,
     "Usage: logsift [options] input files/directories ...\nOptions:"},
    {slot_expire, 0, "", "expire", ArgumentCheck::None,
     "--expire \tExpire log files in the given input directories. This is exclusive of all other options."},
    {slot_no_recurse, 1, "", "flat", ArgumentCheck::None, "--flat \tAlias for --no-recurse."},
    {slot_follow, 0, "f", "follow", ArgumentCheck::None, "-f, --follow \tOutput new data as the file grows."},
    {slot_group, 0, "", "group", ArgumentCheck::Required,
     "--group \tGroup name to match. Prefix with '!' to ignore instead. Can be repeated."},
    {slot_help, 0, "", "help", ArgumentCheck::None, "--help \tPrint this help and exit."},
    {slot_level, 0, "", "level", ArgumentCheck::Required,
     "--level \tLevel to match. Prefix with '!' to ignore instead. Can be repeated. In addition to integer "
     "codes, the following aliases are accepted: e, w, i, u, v, d, t. Multiples can be separated with commas."},
    {slot_local_time, 0, "", "local-time", ArgumentCheck::None,
     "--local-time \tUse time-zone specified in the log for timestamps."},
    {slot_merge, 0, "", "merge", ArgumentCheck::None,
     "--merge \tMerge all input files into a single output stream. All groups will be ignored. Note: metadata "
     "for every entry will include a merge id corresponding to its input file position."},
    {slot_msg, 0, "", "msg", ArgumentCheck::Required, "--msg \tRegex to match message contents."},
    {slot_msg, 1, "", "imsg", ArgumentCheck::Required, "--imsg \tRegex to match message contents ignoring case."},
    {slot_mtime, 0, "", "mtime", ArgumentCheck::Required,
     "--mtime \tA logcial modified time offset value being <= 0. Used for selecting which file is chosen for "
     "an input directory search. 0 indicates the latest (the default value), and negative values correspond to "
     "'latest-N'. If there is no file matching the specified offest and the offset is < 0, the earliest file "
     "will be chosen."},
    {slot_no_color, 0, "", "no-color", ArgumentCheck::None,
     "--no-color \tDon't use ASCII colors. Default for non-tty output."},
    {slot_no_recurse, 0, "", "no-recurse", ArgumentCheck::None,
     "--no-recurse \tIgnore sub-directories in any input directories."},
    {slot_no_rejects, 0, "", "no-rejects", ArgumentCheck::None,
     "--no-rejects \tIgnore rejects in any input directories. (Including sub-directories.)"},
    {slot_event, 0, "", "event", ArgumentCheck::Required,
     "--event \tSubsystem event name (as defined in log) or id to match. Prefix with '!' to ignore instead. "
     "Can be repeated. Multiples can be separated with commas."},
    {slot_subsystem, 0, "", "subsystem", ArgumentCheck::Required,
     "--subsystem \tSubsystem name (as defined in log) or id to match. Prefix with '!' to ignore instead. Can "
     "be repeated. Multiples can be separated with commas."},
    {slot_subsystem_list, 0, "", "subsystem-list", ArgumentCheck::None,
     "--subsystem-list \tList subsystem names defined in log."},
    {slot_test, 0, "", "test", ArgumentCheck::None,
     "--test \tRun performance tests. This is exclusive of all other options."},
    {slot_logtest, 0, "", "logtest", ArgumentCheck::None, ""},
    {slot_unknown, 1, "", "", ArgumentCheck::None,
     "\nNOTES:\n\tInput directories are recursed (unless --no-recurse is given) searching for '.tlg' and/or "
     "'.zip' files. The latest modified of these in the input directory and each sub-directory is then added "
     "to the input file list. Rejects sidecar logs are automatically added (unless --no-rejects is given)."},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};

std::string subsystem_declaration_line(const decoded_entry& e, unsigned long) {
    if (e.subsystem == declaration_subsystem && e.event == subsystem_name_event)
        return e.message;
    return {};
}

// Every occurrence of a slot, in command-line order.
template <class Each>
void for_each_occurrence(std::vector<option::ParsedOption>& options, unsigned slot, Each&& each) {
    if (!options[slot])
        return;
    for (option::ParsedOption* o = options[slot].first(); o; o = o->next())
        each(*o);
}

}  // namespace

const OptionDescriptor* logsift_usage() { return usage_table; }

void print_logsift_usage(std::ostream& out) {
    option::printUsage(out, usage_table, 80);
    out.flush();
}

void list_subsystem_names(const std::string& path) {
    const std::uint64_t options = show_declarations | no_watch;
    try {
        if (KT::is_zip_path(path)) {
            KT::unzip_stream in(path);
            decode_stream(in, subsystem_declaration_line, options, std::cout, std::cerr);
        } else {
            std::uint64_t word = options;
            std::ifstream in = open_input_file(path, word);
            decode_stream(in, subsystem_declaration_line, word, std::cout, std::cerr);
        }
        std::cout.flush();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "Decode exception: " << e.what() << std::endl;
    }
}

int run_logsift(int argc, const char** argv) {
    run_state& state = process_state();
    state.colour = ::isatty(STDOUT_FILENO) == 1;

    option::Stats stats(usage_table, argc, argv);
    std::vector<option::ParsedOption> options(stats.tableSize);
    std::vector<option::ParsedOption> buffer(stats.bufferCount);
    option::Parser parse(usage_table, argc, argv, options.data(), buffer.data());
    if (parse.error())
        return exit_invalid;

    if (options[slot_help]) {
        print_logsift_usage(std::cout);
        return 0;
    }
    if (options[slot_test]) {
        run_performance_test(std::cerr);
        // The help calls the test exclusive of everything else: nothing
        // else is read after it.
        return 0;
    }
    if (options[slot_logtest]) {
        run_log_self_test();
        return 0;
    }
    if (options[slot_expire]) {
        for (unsigned slot = 0; slot < slot_count; ++slot) {
            if (slot != slot_expire && options[slot]) {
                std::cerr << "Option '--expire' is exclusive of all other options" << std::endl;
                return exit_invalid;
            }
        }
    }
    if (options[slot_merge]) {
        if (options[slot_follow]) {
            std::cerr << "Option '--merge' is exclusive of the '--follow' option." << std::endl;
            return exit_invalid;
        }
        if (options[slot_subsystem_list]) {
            std::cerr << "Option '--merge' is exclusive of the '--subsystem-list' option." << std::endl;
            return exit_invalid;
        }
    }

    try {
        for_each_occurrence(options, slot_level, [&](const option::ParsedOption& o) { state.filter.add_levels(o.arg); });
        for_each_occurrence(options, slot_subsystem,
                            [&](const option::ParsedOption& o) { state.filter.add_subsystems(o.arg); });
        for_each_occurrence(options, slot_event, [&](const option::ParsedOption& o) { state.filter.add_events(o.arg); });
        for_each_occurrence(options, slot_group, [&](const option::ParsedOption& o) { state.filter.add_groups(o.arg); });
        if (const option::ParsedOption& msg = options[slot_msg]; msg)
            state.filter.set_message_pattern(msg.arg, msg.type() == 1);
        state.decoder_options = with_hidden_levels(state.decoder_options, state.filter.hidden_levels());

        if (options[slot_follow])
            state.decoder_options |= follow | start_near_end;
        if (options[slot_no_color])
            state.colour = false;
        if (options[slot_local_time])
            state.decoder_options |= local_time;
        state.no_recurse = static_cast<bool>(options[slot_no_recurse]);
        state.no_rejects = static_cast<bool>(options[slot_no_rejects]);
        if (options[slot_mtime])
            state.mtime_offset = parse_mtime_offset(options[slot_mtime].arg);
    } catch (const std::exception& e) {
        std::cerr << "Option processing exception: " << e.what() << std::endl;
        return exit_invalid;
    }

    std::vector<std::string> arguments;
    for (int i = 0; i < parse.nonOptionsCount(); ++i)
        arguments.emplace_back(parse.nonOption(i));
    if (arguments.empty()) {
        print_logsift_usage(std::cout);
        return exit_invalid;
    }

    if (options[slot_expire]) {
        for_each_input(arguments, [](const std::string& folder) { expire_folder(folder, std::cerr); });
        return 0;
    }
    const std::vector<std::string> inputs =
        discover_inputs(arguments, state.no_recurse, state.no_rejects, state.mtime_offset, std::cerr);
    if (options[slot_subsystem_list]) {
        for_each_input(inputs, [](const std::string& input) { list_subsystem_names(input); });
        return 0;
    }
    if (options[slot_merge]) {
        merge_inputs(inputs);
        return 0;
    }
    for_each_input(inputs, [](const std::string& input) { decode_input(input); });
    return 0;
}

}  // namespace KT::trace
