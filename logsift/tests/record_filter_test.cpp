// Reading the selection options and matching records against them.
#include "logsift/lib/record_filter.h"

#include "base/regex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using KT::trace::decoded_entry;
using KT::trace::record_filter;

// Builds a record that differs from an ordinary level 3 style entry only in what the caller
// passes; the group is left as the type sets it, so tests about groups assign it afterwards.
decoded_entry rec(std::uint8_t level, std::uint16_t subsystem = 1007, std::string subsystem_name = "launch",
                  std::uint16_t event = 5, std::string event_name = "start", std::string message = "hello") {
    decoded_entry e;
    e.time = 1;
    e.level = level;
    e.subsystem = subsystem;
    e.subsystem_name = std::move(subsystem_name);
    e.event = event;
    e.event_name = std::move(event_name);
    e.message = std::move(message);
    return e;
}

// One comma is dropped at each end, while an empty item between two commas is kept so that the
// option readers can refuse it. A lone comma leaves no items at all, but an empty string still
// counts as one empty item.
TEST(ListItems, CommasAtTheEndsAreDropped) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(KT::trace::split_list_items("e"), (V{"e"}));
    EXPECT_EQ(KT::trace::split_list_items(",e,"), (V{"e"}));
    EXPECT_EQ(KT::trace::split_list_items("e,,w"), (V{"e", "", "w"}));
    EXPECT_EQ(KT::trace::split_list_items("a,b,"), (V{"a", "b"}));
    EXPECT_EQ(KT::trace::split_list_items(","), (V{}));
    EXPECT_EQ(KT::trace::split_list_items(""), (V{""}));
}

// Letters and digits are two spellings of the same seven levels, e for 1 through t for 7, and a
// leading "!" moves an item to the excluded side. Both items of "!t,!7" name level 7.
TEST(LevelOption, ItemsAliasesAndNegation) {
    struct row {
        const char* arg;
        std::vector<unsigned> included;
        std::vector<unsigned> excluded;
    };
    const row rows[] = {
        {"e,!w", {1}, {2}},
        {"3,v", {3, 5}, {}},
        {",e,", {1}, {}},
        {"e,w,i,u,v,d,t", {1, 2, 3, 4, 5, 6, 7}, {}},
        {"1,2,3,4,5,6,7", {1, 2, 3, 4, 5, 6, 7}, {}},
        {"!t,!7", {}, {7}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.arg);
        record_filter f;
        f.add_levels(r.arg);
        // The range runs past the valid levels 1 to 7 on both sides, so a stray mark on 0, 8 or 9
        // fails the row as well.
        for (unsigned level = 0; level < 10; ++level) {
            const bool in = std::find(r.included.begin(), r.included.end(), level) != r.included.end();
            const bool out = std::find(r.excluded.begin(), r.excluded.end(), level) != r.excluded.end();
            EXPECT_EQ(f.level_included(level), in) << level;
            EXPECT_EQ(f.level_excluded(level), out) << level;
        }
    }
}

// The letters are case-sensitive and an item is a single letter or digit, so "E", "ew" and "10"
// are refused. An empty argument fails too, since it splits into one empty item.
TEST(LevelOption, BadItemsAreRefused) {
    for (const char* arg : {"0", "x", "e,,w", "", "!", "8", "E", "ew", "!ee", "10", "!0"}) {
        record_filter f;
        // The exception is caught by hand because its text is compared as well as its type;
        // reaching the line after the call means the item was taken.
        try {
            f.add_levels(arg);
            ADD_FAILURE() << "accepted '" << arg << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid level specifier") << arg;
        }
    }
}

// An item that reads as a number to its very end selects by number, and anything else is kept as a
// name. A "!" with nothing after it is a name here, whereas the level option refuses it.
TEST(SubsystemOption, NumbersNamesAndNegation) {
    struct row {
        const char* arg;
        std::vector<std::uint16_t> in_numbers, out_numbers;
        std::vector<std::string> in_names, out_names;
    };
    // Numbers wrap to 16 bits instead of being refused: 70000 - 65536 gives 4464, and -1 gives
    // 65535. A leading space or plus sign still leaves a number.
    const row rows[] = {
        {"1007", {1007}, {}, {}, {}},
        {"launch", {}, {}, {"launch"}, {}},
        {"12abc", {}, {}, {"12abc"}, {}},
        {"!launch", {}, {}, {}, {"launch"}},
        {"!", {}, {}, {}, {"!"}},
        {"!1008,app", {}, {1008}, {"app"}, {}},
        {" 42", {42}, {}, {}, {}},
        {"+9", {9}, {}, {}, {}},
        {"70000", {4464}, {}, {}, {}},  // the low 16 bits
        {"-1", {65535}, {}, {}, {}},
        {"42 ", {}, {}, {"42 "}, {}},   // trailing text makes it a name
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.arg);
        record_filter f;
        f.add_subsystems(r.arg);
        // All four sets are compared for each row, so an item that also lands in a wrong set is
        // noticed.
        EXPECT_EQ(f.subsystem_include_numbers(),
                  std::unordered_set<std::uint16_t>(r.in_numbers.begin(), r.in_numbers.end()));
        EXPECT_EQ(f.subsystem_exclude_numbers(),
                  std::unordered_set<std::uint16_t>(r.out_numbers.begin(), r.out_numbers.end()));
        EXPECT_EQ(f.subsystem_include_names(), std::unordered_set<std::string>(r.in_names.begin(), r.in_names.end()));
        EXPECT_EQ(f.subsystem_exclude_names(),
                  std::unordered_set<std::string>(r.out_names.begin(), r.out_names.end()));
    }
    record_filter f;
    EXPECT_THROW(f.add_subsystems("a,,b"), std::invalid_argument);
}

// An item may hold a subsystem piece and an event piece, parted by "::" or ":", and a "!" applies
// only to the piece it stands before. Thus "!launch::main" excludes the subsystem launch yet
// includes the event main.
TEST(EventOption, PiecesAndTheirOwnNegation) {
    struct row {
        const char* arg;
        std::vector<std::string> sub_in, sub_out;
        std::vector<std::string> ev_in, ev_out;  // names, or "#n" for numbers
    };
    const row rows[] = {
        {"main", {}, {}, {"main"}, {}},
        {"launch::main", {"launch"}, {}, {"main"}, {}},
        {"launch:main", {"launch"}, {}, {"main"}, {}},
        {"!launch::main", {}, {"launch"}, {"main"}, {}},
        {"launch::!main", {"launch"}, {}, {}, {"main"}},
        {"5", {}, {}, {"#5"}, {}},
        {"::5", {}, {}, {"#5"}, {}},
        {"!7,a", {}, {}, {"a"}, {"#7"}},
    };
    // A selector with an empty name stands for a number, shown here as "#5" so that it can't be
    // confused with an event named "5". The result is a vector, so the order of the selectors
    // counts too.
    const auto names = [](const std::vector<KT::trace::event_selector>& v) {
        std::vector<std::string> out;
        for (const auto& s : v)
            out.push_back(s.name.empty() ? "#" + std::to_string(s.number) : s.name);
        return out;
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.arg);
        record_filter f;
        f.add_events(r.arg);
        EXPECT_EQ(f.subsystem_include_names(), std::unordered_set<std::string>(r.sub_in.begin(), r.sub_in.end()));
        EXPECT_EQ(f.subsystem_exclude_names(), std::unordered_set<std::string>(r.sub_out.begin(), r.sub_out.end()));
        EXPECT_EQ(names(f.event_include()), r.ev_in);
        EXPECT_EQ(names(f.event_exclude()), r.ev_out);
    }
}

// A second delimiter and an item whose pieces are both empty are told apart by their messages, so
// the exact text is compared.
TEST(EventOption, BadItemsAreRefusedWithTheirText) {
    struct row {
        const char* arg;
        const char* text;
    };
    const row rows[] = {
        {"a::b::c", "Invalid event, the delimiter '::' appears to be embedded in the arg value."},
        {"a:b:c", "Invalid event, the delimiter '::' appears to be embedded in the arg value."},
        {"::", "Invalid event"},
        {":", "Invalid event"},
    };
    for (const row& r : rows) {
        record_filter f;
        try {
            f.add_events(r.arg);
            ADD_FAILURE() << "accepted " << r.arg;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), r.text) << r.arg;
        }
    }
    record_filter f;
    EXPECT_THROW(f.add_events("a,,b"), std::invalid_argument);
}

TEST(MessagePattern, ABadPatternIsRefused) {
    record_filter f;
    EXPECT_THROW(f.set_message_pattern("(unclosed", false), kestrune::regex_error);
    // The failed call must leave the filter as it was, with no pattern set.
    EXPECT_FALSE(f.has_message_pattern());
}

// Each row: how the filter is built, and which of the sample records pass.
TEST(RecordMatch, RulesInTheirOrder) {
    // The rows below refer to these records by position, so a new sample belongs at the end; one
    // put in the middle shifts the expected lists.
    const decoded_entry samples[] = {
        rec(1),                                                    // 0
        rec(2),                                                    // 1
        rec(3, 1008, "1008", 5, "5"),                              // 2: undeclared subsystem
        rec(3, 1007, "launch", 6, "main:M3"),                      // 3: a merged record
        rec(3, 1007, "launch", 7, "stop", ""),                     // 4: no message
        rec(3, 1007, "launch", 5, "start", "Disk FULL now"),       // 5
    };
    struct row {
        const char* what;
        void (*build)(record_filter&);
        std::vector<int> pass;
        // Bit n stands for level n. Rows that leave this out expect exactly 0, even where no
        // sample passes, because only level rules contribute to the mask.
        unsigned hidden_levels = 0;  // levels no record passes
    };
    // In "exclusion first" the two calls add up to include 1 and 2 and exclude 2, so only level 1
    // is left and 0xFD has just bit 1 clear. 0xF7 likewise clears bit 3. The last row's pattern
    // could match an empty text, yet sample 4 is still rejected.
    const row rows[] = {
        {"nothing", [](record_filter&) {}, {0, 1, 2, 3, 4, 5}},
        {"exclusion first", [](record_filter& f) { f.add_levels("e,w"); f.add_levels("!w"); }, {0}, 0xFD},
        {"level include", [](record_filter& f) { f.add_levels("i"); }, {2, 3, 4, 5}, 0xF7},
        {"subsystem name", [](record_filter& f) { f.add_subsystems("launch"); }, {0, 1, 3, 4, 5}},
        {"subsystem number", [](record_filter& f) { f.add_subsystems("1008"); }, {2}},
        {"number or name", [](record_filter& f) { f.add_subsystems("1008,launch"); }, {0, 1, 2, 3, 4, 5}},
        {"subsystem exclude", [](record_filter& f) { f.add_subsystems("!launch"); }, {2}},
        {"subsystem exclude number", [](record_filter& f) { f.add_subsystems("!1007"); }, {2}},
        {"event name ignores merge tag", [](record_filter& f) { f.add_events("main"); }, {3}},
        {"event number", [](record_filter& f) { f.add_events("5"); }, {0, 1, 2, 5}},
        {"event exclude", [](record_filter& f) { f.add_events("!start"); }, {2, 3, 4}},
        {"event name is exact", [](record_filter& f) { f.add_events("Start"); }, {}},
        {"message search", [](record_filter& f) { f.set_message_pattern("FULL", false); }, {5}},
        {"message case", [](record_filter& f) { f.set_message_pattern("full", false); }, {}},
        {"message ignoring case", [](record_filter& f) { f.set_message_pattern("full", true); }, {5}},
        {"empty message never passes", [](record_filter& f) { f.set_message_pattern("^$|.*", false); }, {0, 1, 2, 3, 5}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        record_filter f;
        r.build(f);
        std::vector<int> passed;
        for (int i = 0; i < static_cast<int>(std::size(samples)); ++i)
            if (f.matches(samples[i]))
                passed.push_back(i);
        EXPECT_EQ(passed, r.pass);
        EXPECT_EQ(f.hidden_levels(), r.hidden_levels);
        // Checks what a set bit promises: a record of that level is refused whatever its other
        // fields hold. A clear bit promises nothing, so those levels are skipped.
        for (unsigned level = 0; level < 8; ++level) {
            if ((f.hidden_levels() & (1u << level)) == 0)
                continue;
            // Each sample is taken by value, since its level is overwritten and the array is
            // const.
            for (decoded_entry e : samples) {
                e.level = static_cast<std::uint8_t>(level);
                EXPECT_FALSE(f.matches(e)) << "level " << level;
            }
        }
    }
}

// A group is selected without its "g::" prefix. The record named opens has no group assigned and
// carries the name only in its message, yet it is selected along with the group's members; nested
// is selected through the group around it.
TEST(RecordMatch, GroupSelection) {
    decoded_entry top = rec(3);
    decoded_entry inside = rec(3);
    inside.group = "g::work";
    decoded_entry opens = rec(0, 2, "", 1, "", "g::work");
    decoded_entry nested = rec(0, 2, "", 1, "", "g::sub");
    nested.group = "g::work";

    record_filter in;
    in.add_groups("work");
    EXPECT_FALSE(in.matches(top));
    EXPECT_TRUE(in.matches(inside));
    EXPECT_TRUE(in.matches(opens));
    EXPECT_TRUE(in.matches(nested));

    record_filter out;
    // Exclusion mirrors this: the opening record goes with its members, and a record outside any
    // group, which an inclusion rejects, now passes.
    out.add_groups("!work");
    EXPECT_TRUE(out.matches(top));
    EXPECT_FALSE(out.matches(inside));
    EXPECT_FALSE(out.matches(opens));
}

}  // namespace
