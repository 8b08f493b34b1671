#include "logsift/lib/merge.h"

#include "logsift/lib/format_line.h"
#include "logsift/zip_input.h"

#include <exception>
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

// The next record that is not a group record; the empty record at the end.
decoded_entry next_plain(merge_input& in) {
    for (;;) {
        decoded_entry e = next_entry(*in.stream, in.head, *in.context);
        if (e.empty() || e.subsystem != group_subsystem)
            return e;
    }
}

}  // namespace

std::uint64_t merge_inputs(const std::vector<std::string>& inputs, std::uint64_t options, const formatter& format,
                           std::ostream& out, std::ostream& err) {
    // Merged inputs are read as a whole: never followed, never started near
    // their end.
    options &= ~(follow | start_near_end);
    std::vector<merge_input> open;
    open.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& path = inputs[i];
        merge_input in;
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
            opened = true;
            in.current = next_plain(in);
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

    std::uint64_t count = 0;
    try {
        for (;;) {
            merge_input* chosen = nullptr;
            for (merge_input& in : open)
                if (in.current.time != 0 && (!chosen || in.current.time < chosen->current.time))
                    chosen = &in;
            if (!chosen)
                break;
            decoded_entry shown = chosen->current;
            shown.event_name += ":M";
            shown.event_name += std::to_string(chosen->position);
            const std::string line = format(shown, 0);
            if (!line.empty()) {
                out << line << '\n';
                ++count;
            }
            chosen->current = next_plain(*chosen);
        }
    } catch (const std::exception& e) {
        out.flush();
        err << "Merge exception: " << e.what() << std::endl;
        legend();
        return count;
    }
    out.flush();
    err << format_count(count) << " messages" << std::endl;
    legend();
    return count;
}

std::uint64_t merge_inputs(const std::vector<std::string>& inputs) {
    return merge_inputs(inputs, process_state().decoder_options,
                        static_cast<std::string (*)(const decoded_entry&, unsigned long)>(&format_line), std::cout,
                        std::cerr);
}

}  // namespace KT::trace
