#include "base/text_utils.h"

#include "base/exception.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace KT {

std::string string_vprintf(const char* format, std::va_list args) {
    char* text = nullptr;
    const int n = ::vasprintf(&text, format, args);
    if (n < 0) {
        return {};
    }
    std::string result(text, static_cast<std::size_t>(n));
    std::free(text);
    return result;
}

std::string string_printf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string result = string_vprintf(format, args);
    va_end(args);
    return result;
}

std::string digest_hex(const unsigned char* digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0xF];
    }
    return hex;
}

kestrune::u8string localized_string(const char* english) { return kestrune::u8string(english); }

kestrune::u8string cf_type_name(ns::Value::Type type) {
    switch (type) {
    case ns::Value::Type::Null:
        return "null";
    case ns::Value::Type::Boolean:
        return "boolean";
    case ns::Value::Type::Integer:
        return "integer";
    case ns::Value::Type::Real:
        return "real";
    case ns::Value::Type::String:
        return "string";
    case ns::Value::Type::Data:
        return "data";
    case ns::Value::Type::Date:
        return "date";
    case ns::Value::Type::Array:
        return "array";
    case ns::Value::Type::Dict:
        return "dictionary";
    }
    return {};
}

kestrune::u8string cf_description(const ns::Value& value) {
    if (value.isNull()) {
        return "nil";
    }
    if (const std::string* s = value.stringPtr()) {
        return to_u8string(s);
    }
    return kestrune::u8string(value.description());
}

namespace {

bool has_type(const ns::Value& value, ns::Value::Type expected) {
    if (expected == ns::Value::Type::Integer || expected == ns::Value::Type::Real) {
        return value.isNumber();
    }
    return value.type() == expected;
}

} // namespace

const ns::Value* safe_get(const ns::Dict* dict, std::string_view key, ns::Value::Type expected) {
    if (!dict) {
        if (auto log = trace::global_logger()) {
            log->write(trace::subsystems::text, 0, 1, "%s: NULL ARG", "safe_get");
        }
        return nullptr;
    }
    const ns::Value* value = dict->find(key);
    if (!value) {
        return nullptr;
    }
    if (!has_type(*value, expected)) {
        if (auto log = trace::global_logger()) {
            log->write(trace::subsystems::text, 0, 1,
                       "Invalid value type for key %s. Expecting %s, got %s.",
                       cf_description(ns::Value(key)), cf_type_name(expected),
                       cf_type_name(value->type()));
        }
        return nullptr;
    }
    return value;
}

// --- times -------------------------------------------------------------

namespace {

constexpr std::int64_t micro = 1'000'000;
constexpr std::int64_t unix_epoch_in_reference_seconds = 978'307'200; // 1970 -> 2001

// A date carries about 52 bits: far from 2001 it cannot tell neighbouring
// microseconds apart. Dates within this many microseconds of the ends of
// the 64-bit range are taken as the ends themselves, which lets the unknown
// time (the lower end) survive a trip through a date.
constexpr long double end_band = 1 << 14;

} // namespace

std::int64_t to_time_point(const ns::Date& date) {
    const long double seconds =
        static_cast<long double>(date.timeIntervalSinceReferenceDate()) + unix_epoch_in_reference_seconds;
    if (std::isnan(seconds)) {
        return unknown_time;
    }
    // Rounded, not truncated: a date made from t holds t only to within its
    // own precision, slightly above or below it.
    const long double us = std::round(seconds * micro);
    constexpr long double lowest = static_cast<long double>(std::numeric_limits<std::int64_t>::min());
    constexpr long double highest = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
    if (us <= lowest + end_band) {
        return unknown_time;
    }
    if (us >= highest - end_band) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(us);
}

ns::Date make_CFDate(std::int64_t microseconds) {
    // Whole seconds rounded down, so that the fraction is never negative;
    // the whole part moves to the 2001 epoch exactly, in integers.
    std::int64_t seconds = microseconds / micro;
    std::int64_t rest = microseconds % micro;
    if (rest < 0) {
        rest += micro;
        --seconds;
    }
    const double whole = static_cast<double>(seconds - unix_epoch_in_reference_seconds);
    return ns::Date(whole + static_cast<double>(rest) / micro);
}

std::int64_t to_time_point(const timespec& ts) {
    // 128 bits: seconds of any time_t times 10^6 fit, and so does the
    // unknown time, whose timespec has a seconds part just below the range.
    const __int128 ns = static_cast<__int128>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    __int128 us = ns / 1000;
    if (ns % 1000 < 0) {
        --us; // round down, as the seconds part of a timespec does
    }
    if (us < std::numeric_limits<std::int64_t>::min()) {
        return unknown_time;
    }
    if (us > std::numeric_limits<std::int64_t>::max()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(us);
}

timespec to_timespec(std::int64_t microseconds) {
    std::int64_t seconds = microseconds / micro;
    std::int64_t rest = microseconds % micro;
    if (rest < 0) {
        rest += micro;
        --seconds;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(rest * 1000);
    return ts;
}

void print_unknown_exception(int line) {
    std::cout << "Unknown exception @ " + std::to_string(line) << std::endl;
}

} // namespace KT

char* KTCFStringCopyCString(const ns::Value& string) {
    const std::string* s = string.stringPtr();
    if (!s) {
        return nullptr;
    }
    char* copy = static_cast<char*>(std::malloc(s->size() + 1));
    if (!copy) {
        return nullptr;
    }
    std::memcpy(copy, s->c_str(), s->size() + 1);
    return copy;
}
