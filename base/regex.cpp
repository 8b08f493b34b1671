#include "base/regex.h"

#include <oniguruma.h>

#include <memory>
#include <mutex>
#include <utility>

namespace kestrune {
namespace {

// Oniguruma sets up its encodings on first use without a lock; doing it
// once here keeps two threads that compile their first patterns apart.
void initialise_oniguruma() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8, ONIG_ENCODING_UTF16_LE,
                                    ONIG_ENCODING_UTF16_BE};
        onig_initialize(encodings, sizeof encodings / sizeof encodings[0]);
    });
}

OnigOptionType options_for(int flags) {
    OnigOptionType options = ONIG_OPTION_NONE;
    if (flags & regex::ignore_case) {
        options |= ONIG_OPTION_IGNORECASE;
    }
    if (flags & regex::dont_capture_group) {
        options |= ONIG_OPTION_DONT_CAPTURE_GROUP;
    }
    if (flags & regex::single_line) {
        options |= ONIG_OPTION_SINGLELINE;
    }
    // Grep syntax with extended layout: the option comes with the syntax.
    if (!(flags & (regex::posix_basic | regex::posix_extended | regex::grep)) &&
        (flags & regex::grep_extended)) {
        options |= ONIG_OPTION_EXTEND;
    }
    return options;
}

OnigSyntaxType* syntax_for(int flags) {
    if (flags & regex::posix_basic) {
        return ONIG_SYNTAX_POSIX_BASIC;
    }
    if (flags & regex::posix_extended) {
        return ONIG_SYNTAX_POSIX_EXTENDED;
    }
    if (flags & (regex::grep | regex::grep_extended)) {
        return ONIG_SYNTAX_GREP;
    }
    return ONIG_SYNTAX_RUBY;
}

OnigEncoding encoding_for(int encoding) {
    switch (encoding) {
    case regex::utf8:
        return ONIG_ENCODING_UTF8;
    case regex::utf16le:
        return ONIG_ENCODING_UTF16_LE;
    case regex::utf16be:
        return ONIG_ENCODING_UTF16_BE;
    default:
        return nullptr;
    }
}

OnigRegex onig(onig_pattern* p) { return reinterpret_cast<OnigRegex>(p); }

struct region_deleter {
    void operator()(OnigRegion* r) const noexcept { onig_region_free(r, 1); }
};

} // namespace

regex_error::regex_error(int kind, int code) : std::runtime_error("regex error"), kind_(kind), code_(code) {}

int regex_error::kind_for_code(int code) noexcept {
    switch (code) {
    case ONIGERR_EMPTY_CHAR_CLASS:
    case ONIGERR_PREMATURE_END_OF_CHAR_CLASS:
        return 1;
    case ONIGERR_END_PATTERN_AT_ESCAPE:
        return 2;
    case ONIGERR_TOO_BIG_BACKREF_NUMBER:
    case ONIGERR_INVALID_BACKREF:
    case ONIGERR_NUMBERED_BACKREF_OR_CALL_NOT_ALLOWED:
        return 3;
    case ONIGERR_UNMATCHED_CLOSE_PARENTHESIS:
    case ONIGERR_END_PATTERN_WITH_UNMATCHED_PARENTHESIS:
        return 4;
    case ONIGERR_END_PATTERN_AT_LEFT_BRACE:
        return 5;
    case ONIGERR_CHAR_CLASS_VALUE_AT_END_OF_RANGE:
    case ONIGERR_CHAR_CLASS_VALUE_AT_START_OF_RANGE:
        return 7;
    case ONIGERR_MEMORY:
        return 8;
    case ONIGERR_TARGET_OF_REPEAT_OPERATOR_NOT_SPECIFIED:
    case ONIGERR_TARGET_OF_REPEAT_OPERATOR_INVALID:
    case ONIGERR_NESTED_REPEAT_OPERATOR:
    case ONIGERR_INVALID_REPEAT_RANGE_PATTERN:
    case ONIGERR_TOO_BIG_NUMBER_FOR_REPEAT_RANGE:
    case ONIGERR_UPPER_SMALLER_THAN_LOWER_IN_REPEAT_RANGE:
        return 9;
    case ONIGERR_MATCH_STACK_LIMIT_OVER:
        return 11;
    default:
        return -1;
    }
}

void regex::compile(onig_pattern** out, const char* begin, const char* end, int flags,
                    int encoding) {
    const OnigEncoding enc = encoding_for(encoding);
    if (!enc) {
        throw std::invalid_argument("regex encoding is not supported");
    }
    initialise_oniguruma();
    OnigRegex compiled = nullptr;
    const int rc = onig_new(&compiled, reinterpret_cast<const OnigUChar*>(begin),
                            reinterpret_cast<const OnigUChar*>(end), options_for(flags), enc,
                            syntax_for(flags), nullptr);
    if (rc != ONIG_NORMAL) {
        if (compiled) {
            onig_free(compiled);
        }
        throw regex_error(regex_error::kind_for_code(rc), rc);
    }
    *out = reinterpret_cast<onig_pattern*>(compiled);
}

void regex::free_compiled(onig_pattern* compiled) noexcept {
    if (compiled) {
        onig_free(onig(compiled));
    }
}

regex::regex(u8string pattern, int flags) : pattern_(std::move(pattern)), flags_(flags) {
    compile(&compiled_, pattern_.data(), pattern_.data() + pattern_.size(), flags_, utf8);
}

regex::~regex() { free_compiled(compiled_); }

regex::regex(regex&& other) noexcept
    : pattern_(std::move(other.pattern_)), flags_(other.flags_),
      compiled_(std::exchange(other.compiled_, nullptr)) {}

regex& regex::operator=(regex&& other) noexcept {
    if (this != &other) {
        free_compiled(compiled_);
        pattern_ = std::move(other.pattern_);
        flags_ = other.flags_;
        compiled_ = std::exchange(other.compiled_, nullptr);
    }
    return *this;
}

bool regex_search(onig_pattern* compiled, const char* text, std::int64_t length,
                  int match_kind, const regex_group_callback& groups, bool whole) {
    if (!compiled || !text || length < 0) {
        return false;
    }
    OnigOptionType options = ONIG_OPTION_NONE;
    if (match_kind == match_not_bol) {
        options = ONIG_OPTION_NOTBOL;
    } else if (match_kind == match_not_eol) {
        options = ONIG_OPTION_NOTEOL;
    }
    const std::unique_ptr<OnigRegion, region_deleter> region(onig_region_new());
    if (!region) {
        return false;
    }
    const auto* start = reinterpret_cast<const OnigUChar*>(text);
    const auto* end = start + length;
    const int at = onig_search(onig(compiled), start, end, start, end, region.get(), options);
    if (at < 0) {
        return false;
    }
    if (whole && region->end[0] - region->beg[0] != length) {
        return false;
    }
    if (groups) {
        for (int i = 0; i < region->num_regs; ++i) {
            if (region->beg[i] < 0) {
                continue; // the group took no part in the match
            }
            groups(region->beg[i], region->end[i] - region->beg[i]);
        }
    }
    return true;
}

bool regex_search(const regex& re, const char* text, std::int64_t length, int match_kind,
                  const regex_group_callback& groups, bool whole) {
    return regex_search(re.compiled(), text, length, match_kind, groups, whole);
}

} // namespace kestrune
