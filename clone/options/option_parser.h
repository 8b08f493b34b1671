// Table-driven command-line option parser shared by vlfsclone, vlscan and
// logsift.
//
// A program describes its options in a table of OptionDescriptor rows ended by
// a row whose short and long names are both null. Parsing takes two passes
// over the same words:
//
//   option::Stats stats(usage, argc, argv);          // counts, no messages
//   std::vector<option::ParsedOption> options(stats.tableSize);
//   std::vector<option::ParsedOption> buffer(stats.bufferCount);
//   option::Parser parse(usage, argc, argv, options.data(), buffer.data());
//   if (parse.error()) return 22;
//   if (options[HELP]) ...                            // first occurrence
//   for (auto* o = options[LEVEL].first(); o; o = o->next()) ...
//
// Options come first: the first word that does not start with "-", a lone
// "-", or the word after "--" ends option parsing, and every later word is a
// non-option argument. Long options match by their full name only; their value
// follows "=" or is the next word. Short options may be grouped ("-ab"); the
// value of a short option is the rest of its word or the next word. An option
// that matches no row is filed under the catch-all row (short and long names
// both empty), whose check decides whether it is accepted.
//
// argv here never holds the program name. The words must outlive the parsed
// records, which point into them.
#pragma once

#include <cstdint>
#include <ostream>

namespace option {

class ParsedOption;

// What a check answers for one occurrence of an option.
enum CheckResult : int {
    ARG_NONE = 0,    // takes no argument: a value found for it is dropped
    ARG_OK = 1,      // the value is accepted; a detached value word is consumed
    ARG_IGNORE = 2,  // treated as ARG_NONE
    ARG_ILLEGAL = 3, // parsing stops and fails
};

// Decides whether an occurrence's value is acceptable; prints its own message
// on standard error when printErrors is set.
using CheckArg = CheckResult (*)(const ParsedOption& option, bool printErrors);

struct OptionDescriptor {
    unsigned index;        // occurrences are filed under this number
    int type;              // free tag for the table's owner
    const char* shortopt;  // each character is a one-letter name; "" none
    const char* longopt;   // name written after "--"; "" none
    CheckArg check_arg;
    const char* help;      // usage text; "\t" separates cells, "\n" rows
};

// One occurrence of an option. The occurrences filed under one index form a
// circular list: the first one's previous link and the last one's next link
// close the circle and are tagged, so that first() and last() need no walk.
// An empty record (no descriptor) links to itself with both tags set.
class ParsedOption {
public:
    ParsedOption();
    ParsedOption(const OptionDescriptor* desc, const char* name, const char* arg);
    // Copies are stand-alone one-element lists.
    ParsedOption(const ParsedOption& other);
    ParsedOption& operator=(const ParsedOption& other);

    const OptionDescriptor* desc = nullptr;
    const char* name = nullptr;  // into the argument word (see namelen)
    int namelen = 0;             // long: up to "=" with the dashes; short: 1
    const char* arg = nullptr;   // value, or null

    int type() const;            // the descriptor's type, 0 when empty
    int index() const;           // the descriptor's index, -1 when empty
    int count() const;           // occurrences in this record's list
    bool isFirst() const;
    bool isLast() const;
    ParsedOption* first();
    ParsedOption* last();
    ParsedOption* prev();        // null on the first occurrence
    ParsedOption* prevwrap();
    ParsedOption* next();        // null on the last occurrence
    ParsedOption* nextwrap();
    // Adds a stand-alone record at the end of this record's list.
    void append(ParsedOption* newLast);
    explicit operator bool() const { return desc != nullptr; }
    // The option as typed: from its name to the end of its word.
    const char* typedName() const { return name ? name : ""; }

private:
    void init(const OptionDescriptor* desc, const char* name, const char* arg);
    static ParsedOption* tag(ParsedOption* p);
    static ParsedOption* untag(ParsedOption* p);
    static bool isTagged(ParsedOption* p);

    ParsedOption* prev_;
    ParsedOption* next_;
};

// The checks most tables use.
struct ArgumentCheck {
    // Accepts anything and drops the value.
    static CheckResult None(const ParsedOption&, bool);
    // Accepts only an occurrence with a value (the empty text counts).
    static CheckResult Required(const ParsedOption& option, bool printErrors);
    // Always refuses: "Option '<name>' is not recognized.".
    static CheckResult Unrecognized(const ParsedOption& option, bool printErrors);
};
CheckResult checkNone(const ParsedOption& option, bool printErrors);
CheckResult checkRequired(const ParsedOption& option, bool printErrors);
CheckResult checkUnrecognized(const ParsedOption& option, bool printErrors);

class Parser;

// Counting pass: how many per-index records (tableSize: highest index + 2)
// and occurrence records (bufferCount: occurrences + 1) a parse needs.
struct Stats {
    unsigned bufferCount = 1;
    unsigned tableSize = 1;

    Stats() = default;
    // argc < 0: count the words up to a null entry of argv.
    Stats(const OptionDescriptor usage[], int argc, const char** argv);
    Stats(const OptionDescriptor usage[], int argc, char** argv)
        : Stats(usage, argc, const_cast<const char**>(argv)) {}
    void add(const OptionDescriptor usage[], int argc, const char** argv);

    class CountOptionsAction;
};

class Parser {
public:
    // What the parse does with every accepted occurrence.
    class Action {
    public:
        virtual ~Action() = default;
        // false ends the parse with failure.
        virtual bool perform(ParsedOption& option) = 0;
        // Called once at the end with the non-option arguments.
        virtual bool finished(int numargs, const char** args);
    };
    class StoreOptionAction;

    Parser() = default;
    // bufmax < 0: no limit on the occurrences stored.
    Parser(const OptionDescriptor usage[], int argc, const char** argv,
           ParsedOption options[], ParsedOption buffer[], int bufmax = -1);
    Parser(const OptionDescriptor usage[], int argc, char** argv,
           ParsedOption options[], ParsedOption buffer[], int bufmax = -1)
        : Parser(usage, argc, const_cast<const char**>(argv), options, buffer, bufmax) {}

    void parse(const OptionDescriptor usage[], int argc, const char** argv,
               ParsedOption options[], ParsedOption buffer[], int bufmax = -1);

    int optionsCount() const { return op_count_; }
    int nonOptionsCount() const { return nonop_count_; }
    const char** nonOptions() const { return nonop_args_; }
    const char* nonOption(int i) const { return nonop_args_[i]; }
    bool error() const { return err_; }

    // The parse routine shared by both passes.
    static bool workhorse(const OptionDescriptor usage[], int numargs, const char** args,
                          Action& action, bool printErrors);

private:
    friend class StoreOptionAction;
    int op_count_ = 0;
    int nonop_count_ = 0;
    const char** nonop_args_ = nullptr;
    bool err_ = false;
};

class Stats::CountOptionsAction : public Parser::Action {
public:
    explicit CountOptionsAction(unsigned* buffer_max) : buffer_max_(buffer_max) {}
    bool perform(ParsedOption&) override;

private:
    unsigned* buffer_max_;
};

class Parser::StoreOptionAction : public Parser::Action {
public:
    StoreOptionAction(Parser& parser, ParsedOption options[], ParsedOption buffer[], int bufmax);
    bool perform(ParsedOption& option) override;
    bool finished(int numargs, const char** args) override;

private:
    Parser& parser_;
    ParsedOption* options_;
    ParsedOption* buffer_;
    int bufmax_;
};

// Usage printer: lays out the help strings of a table as columns.
struct PrintUsageImplementation {
    // Receives the text to print piece by piece.
    struct IStringWriter {
        virtual ~IStringWriter() = default;
        virtual void operator()(const char* str, int size) = 0;
    };
    struct OStreamWriter : IStringWriter {
        explicit OStreamWriter(std::ostream& out) : out_(out) {}
        void operator()(const char* str, int size) override { out_.write(str, size); }

    private:
        std::ostream& out_;
    };

    // Rows are the lines of the help strings. In rows that hold a tab, tabs
    // separate cells; all but the last column are padded to their widest cell
    // (over the rows with tabs) and the last column is wrapped into what is
    // left of `width`, continuation lines indented to its start. When that
    // leaves fewer than `lastColumnMin` characters, the last column's text goes
    // on lines of its own of at most `ownLineMax` characters. Rows without a
    // tab start at column 0 and wrap at `width`. Widths count screen columns:
    // one per character, two for an East Asian wide character.
    static void printUsage(IStringWriter& write, const OptionDescriptor usage[], int width = 80,
                           int lastColumnMin = 40, int ownLineMax = 60);
};

void printUsage(std::ostream& out, const OptionDescriptor usage[], int width = 80);

} // namespace option
