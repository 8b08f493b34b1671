#include "logsift/lib/record_filter.h"

#include "base/regex.h"
#include "base/u8string.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace KT::trace {

namespace {

constexpr char invalid_level_text[] = "invalid level specifier";
constexpr char invalid_event_text[] = "Invalid event";
constexpr char embedded_delimiter_text[] =
    "Invalid event, the delimiter '::' appears to be embedded in the arg value.";
constexpr char empty_item_text[] = "empty item in option value";
constexpr std::string_view merge_tag = ":M";

// A selector: whether it excludes, and its number or name.
struct selector {
    bool exclude = false;
    bool is_number = false;
    std::uint16_t number = 0;
    std::string name;
};

// "Whole text is a base-10 integer": leading blanks and a sign are allowed,
// nothing may follow. A value out of range of long long is a name.
bool parse_number(const std::string& text, std::uint16_t& out) {
    if (text.empty())
        return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin || *end != '\0' || errno == ERANGE)
        return false;
    // A number above 65535 names the subsystem of its low 16 bits, as the
    // record header keeps only those.
    out = static_cast<std::uint16_t>(static_cast<unsigned long long>(v) & 0xFFFFu);
    return true;
}

selector read_selector(std::string_view item) {
    if (item.empty())
        throw std::invalid_argument(empty_item_text);
    selector s;
    std::string_view text = item;
    if (item.front() == '!') {
        s.exclude = true;
        // A lone "!" is the name "!" (excluded): there is nothing else to
        // select by.
        if (item.size() > 1)
            text = item.substr(1);
    }
    s.name.assign(text);
    s.is_number = parse_number(s.name, s.number);
    if (s.is_number)
        s.name.clear();
    return s;
}

std::string_view without_prefix(std::string_view text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) == prefix)
        text.remove_prefix(prefix.size());
    return text;
}

}  // namespace

std::vector<std::string_view> split_list_items(std::string_view list) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        items.push_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // One comma at either end is a harmless leftover of building the list.
    if (items.size() > 1 && list.back() == ',')
        items.pop_back();
    if (!items.empty() && !list.empty() && list.front() == ',' && items.front().empty())
        items.erase(items.begin());
    return items;
}

int level_of_alias(char c) noexcept {
    static constexpr char aliases[] = "1234567ewiuvdt";
    for (int i = 0; i < 14; ++i)
        if (aliases[i] == c)
            return (i % 7) + 1;
    return -1;
}

bool event_selector::matches(const decoded_entry& e) const noexcept {
    if (name.empty())
        return e.event == number;
    std::string_view event_name = e.event_name;
    // The merge appends ":M<input>" to the event name; selections are about
    // the event itself.
    const std::size_t tag = event_name.find(merge_tag);
    if (tag != std::string_view::npos)
        event_name = event_name.substr(0, tag);
    return event_name == name;
}

record_filter::record_filter() = default;
record_filter::~record_filter() = default;
record_filter::record_filter(record_filter&&) noexcept = default;
record_filter& record_filter::operator=(record_filter&&) noexcept = default;

void record_filter::add_levels(std::string_view list) {
    selects_all_ = false;
    struct level_item {
        int level;
        bool exclude;
    };
    std::vector<level_item> read;
    for (std::string_view item : split_list_items(list)) {
        int level = -1;
        bool exclude = false;
        if (item.size() == 1) {
            level = level_of_alias(item[0]);
        } else if (item.size() == 2 && item[0] == '!') {
            level = level_of_alias(item[1]);
            exclude = true;
        }
        if (level < 0)
            throw std::invalid_argument(invalid_level_text);
        read.push_back({level, exclude});
    }
    for (const level_item& l : read) {
        if (l.exclude) {
            level_exclude_.set(static_cast<std::size_t>(l.level));
        } else {
            level_include_.set(static_cast<std::size_t>(l.level));
            any_level_include_ = true;
        }
    }
}

void record_filter::add_subsystem_selector(std::string_view item) {
    selector s = read_selector(item);
    if (s.is_number)
        (s.exclude ? sub_out_num_ : sub_in_num_).insert(s.number);
    else
        (s.exclude ? sub_out_name_ : sub_in_name_).insert(std::move(s.name));
}

void record_filter::add_subsystems(std::string_view list) {
    selects_all_ = false;
    for (std::string_view item : split_list_items(list))
        add_subsystem_selector(item);
}

void record_filter::add_events(std::string_view list) {
    selects_all_ = false;
    for (std::string_view item : split_list_items(list)) {
        if (item.empty())
            throw std::invalid_argument(empty_item_text);
        std::vector<std::string_view> pieces;
        std::size_t start = 0;
        for (;;) {
            const std::size_t colon = item.find(':', start);
            const std::string_view piece =
                item.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
            if (!piece.empty())
                pieces.push_back(piece);
            if (colon == std::string_view::npos)
                break;
            start = colon + 1;
        }
        if (pieces.empty())
            throw std::invalid_argument(invalid_event_text);
        if (pieces.size() > 2)
            throw std::invalid_argument(embedded_delimiter_text);
        if (pieces.size() == 2)
            add_subsystem_selector(pieces[0]);
        selector s = read_selector(pieces.back());
        event_selector e{s.is_number ? s.number : std::uint16_t{0}, std::move(s.name)};
        (s.exclude ? event_out_ : event_in_).push_back(std::move(e));
    }
}

void record_filter::add_groups(std::string_view list) {
    selects_all_ = false;
    for (std::string_view item : split_list_items(list)) {
        if (item.empty())
            throw std::invalid_argument(empty_item_text);
        if (item.front() == '!' && item.size() > 1)
            group_out_.emplace(item.substr(1));
        else
            group_in_.emplace(item);
    }
}

void record_filter::set_message_pattern(std::string_view pattern, bool ignore_case) {
    selects_all_ = false;
    // u8string refuses text that is not UTF-8 (std::invalid_argument), the
    // regex a pattern that does not compile.
    pattern_ = std::make_unique<kestrune::regex>(kestrune::u8string(std::string(pattern)),
                                                 ignore_case ? kestrune::regex::ignore_case : 0);
}

std::uint8_t record_filter::hidden_levels() const noexcept {
    std::uint8_t hidden = 0;
    for (std::size_t level = 0; level < 8; ++level)
        if (level_exclude_[level] || (any_level_include_ && !level_include_[level]))
            hidden = static_cast<std::uint8_t>(hidden | (1u << level));
    return hidden;
}

bool record_filter::empty() const noexcept {
    return level_exclude_.none() && !any_level_include_ && sub_in_num_.empty() && sub_out_num_.empty() &&
           sub_in_name_.empty() && sub_out_name_.empty() && event_in_.empty() && event_out_.empty() &&
           group_in_.empty() && group_out_.empty() && !pattern_;
}

bool record_filter::matches_selection(const decoded_entry& e) const {
    if (level_exclude_[e.level])
        return false;
    if (any_level_include_ && !level_include_[e.level])
        return false;
    if (!sub_in_num_.empty() || !sub_in_name_.empty()) {
        if (sub_in_num_.count(e.subsystem) == 0 && sub_in_name_.count(e.subsystem_name) == 0)
            return false;
    }
    if (!sub_out_num_.empty() && sub_out_num_.count(e.subsystem) != 0)
        return false;
    if (!sub_out_name_.empty() && sub_out_name_.count(e.subsystem_name) != 0)
        return false;
    if (!event_in_.empty()) {
        bool any = false;
        for (const event_selector& s : event_in_)
            if (s.matches(e)) {
                any = true;
                break;
            }
        if (!any)
            return false;
    }
    for (const event_selector& s : event_out_)
        if (s.matches(e))
            return false;
    if (!group_in_.empty() || !group_out_.empty()) {
        const std::string inner(without_prefix(e.group, group_tag));
        std::string own;
        const bool is_open = e.subsystem == group_subsystem && e.event == group_open_event;
        if (is_open)
            own.assign(without_prefix(e.message, group_tag));
        if (!group_in_.empty() && group_in_.count(inner) == 0 && !(is_open && group_in_.count(own) != 0))
            return false;
        if (group_out_.count(inner) != 0 || (is_open && group_out_.count(own) != 0))
            return false;
    }
    if (pattern_) {
        if (e.message.empty())
            return false;
        if (!kestrune::regex_search(*pattern_, e.message.data(), static_cast<std::int64_t>(e.message.size()),
                                    kestrune::match_default, nullptr, false))
            return false;
    }
    return true;
}

}  // namespace KT::trace
