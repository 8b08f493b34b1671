/*
 * Merges by repeated selection: each input is opened and primed with one record, then the loop
 * prints the earliest current record and refills only the input it came from. An input whose
 * current record has time 0 no longer takes part, and the merge ends when none is left. A failure
 * while opening costs one input, but a failure in the loop ends the whole merge with the count so
 * far.
 */
#include "logsift/lib/merge.h"

#include "logsift/lib/format_line.h"
#include "logsift/zip_input.h"

#include <charconv>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>

namespace KT::trace {

namespace {

struct merge_input {
    std::size_t position = 0;
    std::unique_ptr<std::istream> stream;
    std::unique_ptr<read_context> context;
    prologue head{};
    decoded_entry current;
};

// The next record that is not a group record into the input's current
// one; the empty record at the end.
void next_plain(merge_input& in) {
    for (;;) {
        next_entry(*in.stream, in.head, *in.context, in.current);
        if (in.current.empty() || in.current.subsystem != group_subsystem)
            return;
    }
}

}  // namespace

std::uint64_t merge_inputs(const std::vector<std::string>& inputs, std::uint64_t options, const formatter& format,
                           std::ostream& out, std::ostream& err) {
    return merge_inputs(inputs, options, as_line_formatter(format), out, err);
}

std::uint64_t merge_inputs(const std::vector<std::string>& inputs, std::uint64_t options,
                           const line_formatter& format, std::ostream& out, std::ostream& err) {
    // Merged inputs are read as a whole: never followed, never started near
    // their end.
    options &= ~(follow | start_near_end);
    std::vector<merge_input> open;
    open.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& path = inputs[i];
        merge_input in;
        // The index in the caller's list, not in `open`, so tags agree with the legend even if an
        // input is dropped: when the second of three fails to open, the third is still ":M2".
        in.position = i;
        bool opened = false;
        try {
            std::uint64_t word = options;
            if (KT::is_zip_path(path))
                in.stream = std::make_unique<KT::unzip_stream>(path);
            else
                in.stream = std::make_unique<std::ifstream>(open_input_file(path, word));
            in.head = read_prologue(*in.stream);
            in.context = std::make_unique<read_context>(word);
            in.context->diagnostics = &err;
            // Set before the first read, so the handler can tell a bad first record from a failure
            // to open or to read the prologue, which drops the input.
            opened = true;
            next_plain(in);
            open.push_back(std::move(in));
        } catch (const std::exception& e) {
            err << "Merge exception: " << e.what() << " Ignoring " << path << std::endl;
            if (opened) {
                // Its first records could not be read: it stays, exhausted.
                in.current = decoded_entry();
                open.push_back(std::move(in));
            }
        }
    }

    const auto legend = [&] {
        for (std::size_t i = 0; i < inputs.size(); ++i)
            err << "#[M" << i << "]=" << inputs[i] << '\n';
        err.flush();
    };
    if (open.empty()) {
        legend();
        return 0;
    }

    line_output output(out);
    decoded_entry shown;
    std::uint64_t count = 0;
    try {
        for (;;) {
            merge_input* chosen = nullptr;
            // The strict "<" lets the earlier input win a tie: times 5, 3, 3 choose position 1.
            // Only current records are compared, so the output is in time order only as far as
            // each input is.
            for (merge_input& in : open)
                if (in.current.time != 0 && (!chosen || in.current.time < chosen->current.time))
                    chosen = &in;
            if (!chosen)
                break;
            shown = chosen->current;
            shown.event_name += ":M";
            // Room for the 20 digits of the largest 64-bit position; to_chars adds no NUL, so its
            // end pointer bounds the append.
            char position[24];
            shown.event_name.append(position,
                                    std::to_chars(position, position + sizeof position, chosen->position).ptr);
            if (output.add(format, shown, 0))
                ++count;
            next_plain(*chosen);
        }
    } catch (const std::exception& e) {
        // Lines already added go out before the error is reported.
        output.write_out(true);
        err << "Merge exception: " << e.what() << std::endl;
        legend();
        return count;
    }
    output.write_out(true);
    err << format_count(count) << " messages" << std::endl;
    legend();
    return count;
}

std::uint64_t merge_inputs(const std::vector<std::string>& inputs) {
    return merge_inputs(inputs, process_state().decoder_options,
                        line_formatter(static_cast<bool (*)(const decoded_entry&, unsigned long, std::string&)>(
                            &append_line)),
                        std::cout, std::cerr);
}

}  // namespace KT::trace
