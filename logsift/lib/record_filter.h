// Which decoded records logsift prints: the selections of --level,
// --subsystem, --event, --group and --msg/--imsg.
//
//   KT::trace::record_filter f;
//   f.add_levels("e,!w");            // level 1 only, never level 2
//   f.add_subsystems("launch,1008"); // by declared name or by number
//   f.add_events("launch::!main");   // subsystem launch, but not event main
//   f.set_message_pattern("disk[0-9]", true);
//   if (f.matches(entry)) ...
//
// Every add_* takes the text of one occurrence of its option: a comma
// separated list (one comma at the very start or end is ignored; an empty
// item inside fails). Items beginning with "!" exclude instead of include.
// Failures are std::invalid_argument (or kestrune::regex_error for a pattern
// that does not compile) whose what() is the text to show after
// "Option processing exception: ". A failed call may leave part of its items
// in the filter; logsift ends at the first failure.
#pragma once

#include "logsift/decoder.h"

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestrune {
class regex;
}

namespace KT::trace {

// An event to select: a number selector has an empty name.
struct event_selector {
    std::uint16_t number = 0;
    std::string name;

    bool matches(const decoded_entry& e) const noexcept;
};

class record_filter {
public:
    record_filter();
    ~record_filter();
    record_filter(record_filter&&) noexcept;
    record_filter& operator=(record_filter&&) noexcept;

    // Items: one level character ("1" to "7" or e, w, i, u, v, d, t), or "!"
    // and one level character. Anything else: "invalid level specifier".
    void add_levels(std::string_view list);
    // Items: a subsystem number (base 10, kept as its low 16 bits) or a
    // declared subsystem name.
    void add_subsystems(std::string_view list);
    // Items: "event" or "subsystem::event" (single ":" works too); each half
    // is a number or a name with its own "!". "Invalid event" for an item
    // without any, "Invalid event, the delimiter '::' appears to be embedded
    // in the arg value." for one with more than two pieces.
    void add_events(std::string_view list);
    // Items: a group name (without the "g::" tag). A record belongs to the
    // group it is directly inside; a group-open record also to its own group.
    void add_groups(std::string_view list);
    // Compiles the pattern (base library regular expressions); a record then
    // passes only when its message is not empty and the pattern is found in
    // it.
    void set_message_pattern(std::string_view pattern, bool ignore_case);

    // True when the record is to be printed. (Inline: a run without a
    // selection asks this for every record.)
    bool matches(const decoded_entry& e) const { return selects_all_ || matches_selection(e); }

    // The levels 0 to 7 (bit n: level n) that no record passes whatever its
    // other fields: the decoder need not format their messages.
    std::uint8_t hidden_levels() const noexcept;

    // Nothing selected: every record passes.
    bool empty() const noexcept;

    // What was selected, for checks.
    bool level_included(unsigned level) const noexcept { return level < 256 && level_include_[level]; }
    bool level_excluded(unsigned level) const noexcept { return level < 256 && level_exclude_[level]; }
    const std::unordered_set<std::uint16_t>& subsystem_include_numbers() const noexcept { return sub_in_num_; }
    const std::unordered_set<std::uint16_t>& subsystem_exclude_numbers() const noexcept { return sub_out_num_; }
    const std::unordered_set<std::string>& subsystem_include_names() const noexcept { return sub_in_name_; }
    const std::unordered_set<std::string>& subsystem_exclude_names() const noexcept { return sub_out_name_; }
    const std::vector<event_selector>& event_include() const noexcept { return event_in_; }
    const std::vector<event_selector>& event_exclude() const noexcept { return event_out_; }
    bool has_message_pattern() const noexcept { return pattern_ != nullptr; }

private:
    void add_subsystem_selector(std::string_view item);
    // matches() for a filter with something selected.
    bool matches_selection(const decoded_entry& e) const;

    // Levels are a byte: a table is the cheapest set.
    std::bitset<256> level_include_;
    std::bitset<256> level_exclude_;
    bool any_level_include_ = false;
    std::unordered_set<std::uint16_t> sub_in_num_, sub_out_num_;
    std::unordered_set<std::string> sub_in_name_, sub_out_name_;
    std::vector<event_selector> event_in_, event_out_;
    std::unordered_set<std::string> group_in_, group_out_;
    std::unique_ptr<kestrune::regex> pattern_;
    // No selection was ever added: every record passes without a look.
    bool selects_all_ = true;
};

// The items of one list argument, as add_* read them.
std::vector<std::string_view> split_list_items(std::string_view list);

// The level of a level character, or -1: "1" to "7" and e w i u v d t.
int level_of_alias(char c) noexcept;

}  // namespace KT::trace
