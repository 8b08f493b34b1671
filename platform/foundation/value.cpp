/*
 * Stores property-list data as a tagged value whose arrays, dictionaries and byte buffers live in
 * reference-counted storage. Reads borrow from that storage, and a failed lookup yields a
 * reference to one shared null Value, so nested lookups chain without checks. Writes go through
 * unshare first, which gives the writer its own storage before anything changes. A null storage
 * pointer stands for an empty container, and readers are then handed a static empty one. Text
 * output is a recursive walk that starts in description().
 */
#include "platform/foundation/value.h"

#include <string.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace ns {

namespace {

const std::vector<std::uint8_t>& emptyBytes() {
    static const std::vector<std::uint8_t> empty;
    return empty;
}

const Array::Storage& emptyArray() {
    // Allocated once and not destroyed, so iterators and references handed out for empty arrays
    // stay good even while other static objects are torn down at exit.
    static const Array::Storage* empty = new Array::Storage();
    return *empty;
}

const Dict::Storage& emptyDict() {
    static const Dict::Storage* empty = new Dict::Storage();
    return *empty;
}

// Copy-on-write for the shared storage of Data, Array and Dict: a writer
// gets its own copy when anybody else still holds the current one.
template <typename T>
T& unshare(std::shared_ptr<T>& storage) {
    // An empty container holds no storage, so the first write creates it here.
    if (!storage) {
        storage = std::make_shared<T>();
    } else if (storage.use_count() > 1) {
        // The copy is one level deep: nested containers are copied as pointers and only unshared
        // when they are written themselves. Assigning to storage drops this holder's claim on the
        // old block, which the other holders keep unchanged.
        storage = std::make_shared<T>(*storage);
    }
    return *storage;
}

// The result is a view into the caller's characters, so it must not outlive them. For "  12 \n"
// first is 2 and last is 3, which gives the two characters "12"; text of nothing but blanks gives
// an empty view.
std::string_view trimSpaces(std::string_view s) {
    const char* spaces = " \t\r\n";
    const auto first = s.find_first_not_of(spaces);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(spaces);
    return s.substr(first, last - first + 1);
}

// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
    text = trimSpaces(text);
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is taken off first:
    // " +42 " reads as 42.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be consumed, so "12abc" and "1.5" fail although their leading digits
    // parse. A number outside the 64-bit range sets ec and also gives nullopt rather than a
    // clamped value.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parseReal(std::string_view text) {
    text = trimSpaces(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    double value = 0;
    // std::from_chars does not consult the locale, so the decimal separator is a point on every
    // system. "1.5e3" reads as 1500.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Truncates toward zero and saturates at the ends of the 64-bit range.
std::optional<std::int64_t> realToInt64(double v) {
    if (std::isnan(v)) {
        return std::nullopt;
    }
    // The literal is not representable as a double and rounds up to 2^63, the first value that no
    // longer fits. Whatever passes both range tests can be cast; casting a double outside the
    // range would be undefined behaviour.
    if (v >= 9223372036854775807.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (v <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(v);
}

// Decides whether text can be printed without quotes. Empty text is refused, so that an empty
// string shows up as a pair of quotes instead of vanishing from the output.
bool isBareWord(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (unsigned char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '/' || c == '-' || c == '$' || c == ':';
        if (!ok) {
            return false;
        }
    }
    return true;
}

void appendQuoted(std::string& out, std::string_view s) {
    if (isBareWord(s)) {
        out += s;
        return;
    }
    out += '"';
    // Unsigned, so that bytes of 0x80 and up do not turn negative and fall into the c < 0x20
    // branch. Such bytes, UTF-8 sequences included, are copied through unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                // Three octal digits at all times, so a digit that follows in the text cannot be
                // read as part of the escape: byte 0x1b becomes \033. Backslash, digits and
                // terminator take five of the eight bytes.
                std::snprintf(buf, sizeof buf, "\\%03o", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

std::string formatReal(double v) {
    char buf[64];
    // Without a precision, std::to_chars writes the shortest text that reads back as the same
    // double, so 0.1 gives "0.1" and 1.0 gives "1".
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) {
        return "nan";
    }
    return std::string(buf, end);
}

std::string formatDate(Date date) {
    // Whole seconds in UTC; fractions are left out of the text.
    const double unix = std::floor(date.timeIntervalSince1970());
    // Keeps the year within four digits: the limits fall near the years 5 and 9892. The test is
    // written as a negated conjunction so that NaN, for which both comparisons are false, also
    // leaves here. Such dates are printed as plain seconds since 2001 instead.
    if (!(unix > -6.2e10 && unix < 2.5e11)) {
        return formatReal(date.timeIntervalSinceReferenceDate());
    }
    // unix was already rounded down, which matters before 1970: -0.5 becomes -1 and prints as
    // 23:59:59 of the day before, where the cast alone would truncate it to 0.
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

void describe(const Value& v, std::string& out, int indent);

void newline(std::string& out, int indent) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * 4, ' ');
}

// Appends the text of v to out and calls itself for nested values. The caller has already placed
// the cursor, so indent only applies to lines started here: children go one level deeper and the
// closing bracket returns to indent. The optionals and pointers are dereferenced unchecked because
// the case label guarantees the kind.
void describe(const Value& v, std::string& out, int indent) {
    switch (v.type()) {
    case Value::Type::Null: out += "(null)"; break;
    case Value::Type::Boolean: out += *v.boolean() ? "true" : "false"; break;
    case Value::Type::Integer:
        // int64() is empty for integers above INT64_MAX, so these have to be read through
        // uint64().
        if (v.isLargeUnsigned()) {
            out += std::to_string(*v.uint64());
        } else {
            out += std::to_string(*v.int64());
        }
        break;
    case Value::Type::Real: out += formatReal(*v.real()); break;
    case Value::Type::String: appendQuoted(out, *v.stringPtr()); break;
    case Value::Type::Date: out += '"' + formatDate(*v.date()) + '"'; break;
    case Value::Type::Data: {
        static const char hex[] = "0123456789abcdef";
        const Data& d = *v.dataPtr();
        out += '<';
        for (std::size_t i = 0; i < d.length(); ++i) {
            // A space goes before every fourth byte except the first, so five bytes print as
            // <0a1b2c3d 4e>.
            if (i > 0 && i % 4 == 0) {
                out += ' ';
            }
            out += hex[d.bytes()[i] >> 4];
            out += hex[d.bytes()[i] & 0xf];
        }
        out += '>';
        break;
    }
    case Value::Type::Array: {
        const Array& a = *v.arrayPtr();
        if (a.empty()) {
            out += "()";
            break;
        }
        out += '(';
        bool first = true;
        for (const Value& item : a) {
            // Commas separate array elements, with none after the last, while each dictionary
            // entry below ends in its own semicolon.
            if (!first) {
                out += ',';
            }
            first = false;
            newline(out, indent + 1);
            describe(item, out, indent + 1);
        }
        newline(out, indent);
        out += ')';
        break;
    }
    case Value::Type::Dict: {
        const Dict& d = *v.dictPtr();
        if (d.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        for (const auto& [key, item] : d) {
            newline(out, indent + 1);
            appendQuoted(out, key);
            out += " = ";
            describe(item, out, indent + 1);
            out += ';';
        }
        newline(out, indent);
        out += '}';
        break;
    }
    }
}

} // namespace

// ---- Data -----------------------------------------------------------------

Data::Data() = default;

Data::Data(const void* bytes, std::size_t length) {
    // With length 0 the pointer is not looked at, so it may be null, and no storage is allocated.
    if (length > 0) {
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        bytes_ = std::make_shared<std::vector<std::uint8_t>>(p, p + length);
    }
}

Data::Data(std::vector<std::uint8_t> bytes) {
    if (!bytes.empty()) {
        bytes_ = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    }
}

Data::Data(std::string_view bytes) : Data(bytes.data(), bytes.size()) {}

// The pointer is borrowed from the shared buffer and must not be read when length() is 0. Changing
// or wiping this object can invalidate it.
const std::uint8_t* Data::bytes() const { return vector().data(); }

std::size_t Data::length() const { return bytes_ ? bytes_->size() : 0; }

const std::vector<std::uint8_t>& Data::vector() const { return bytes_ ? *bytes_ : emptyBytes(); }

std::string_view Data::view() const {
    const auto& v = vector();
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

std::vector<std::uint8_t>& Data::mutableBytes() { return unshare(bytes_); }

void Data::wipe() {
    // Works on the shared buffer directly; going through mutableBytes() would zero a private copy
    // and leave the original bytes in place. explicit_bzero is used because a plain memset just
    // before the buffer is released may be optimized away.
    if (bytes_ && !bytes_->empty())
        ::explicit_bzero(bytes_->data(), bytes_->size());
    bytes_.reset();
}

void Data::append(const void* bytes, std::size_t length) {
    // Returning early spares a shared buffer a pointless copy and allows a null pointer with
    // length 0.
    if (length == 0) {
        return;
    }
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    auto& v = mutableBytes();
    v.insert(v.end(), p, p + length);
}

// Equal pointers settle the comparison without looking at the bytes. Otherwise contents are
// compared through vector(), so a Data without storage equals one whose storage exists but is
// empty, as mutableBytes() can leave it.
bool operator==(const Data& a, const Data& b) { return a.bytes_ == b.bytes_ || a.vector() == b.vector(); }

// ---- Date -----------------------------------------------------------------

Date Date::now() {
    // system_clock counts from 1970, so the result goes through fromUnixTime, which shifts it to
    // the 2001 epoch. The double keeps fractions of a second.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromUnixTime(std::chrono::duration<double>(since).count());
}

// ---- Array ----------------------------------------------------------------

Array::Array() = default;

Array::Array(std::initializer_list<Value> values) {
    if (values.size() > 0) {
        values_ = std::make_shared<Storage>(values);
    }
}

Array::Array(Storage values) {
    if (!values.empty()) {
        values_ = std::make_shared<Storage>(std::move(values));
    }
}

std::size_t Array::size() const { return values_ ? values_->size() : 0; }

const Value& Array::operator[](std::size_t index) const {
    // size() is 0 without storage, so the bounds test also guards the dereference of values_.
    return index < size() ? (*values_)[index] : Value::null();
}

Array::const_iterator Array::begin() const { return values().begin(); }
Array::const_iterator Array::end() const { return values().end(); }
// begin() and end() both come through here. They form a valid range for an empty array because
// each call returns the same static object.
const Array::Storage& Array::values() const { return values_ ? *values_ : emptyArray(); }

// Taking the value by copy makes it possible to append an array to itself: the argument shares the
// storage, so unshare copies it first, and (1) becomes (1, (1)) without a reference cycle.
void Array::push_back(Value value) { unshare(values_).push_back(std::move(value)); }

// An index past the end makes at() throw std::out_of_range; set does not grow the array.
void Array::set(std::size_t index, Value value) { unshare(values_).at(index) = std::move(value); }

void Array::erase(std::size_t index) {
    auto& v = unshare(values_);
    // vector::erase has undefined behaviour for a position past the end, so the index is checked
    // here.
    if (index >= v.size()) {
        throw std::out_of_range("ns::Array::erase: index past the end");
    }
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(index));
}

void Array::clear() { values_.reset(); }

Array::Storage& Array::mutableValues() { return unshare(values_); }

bool operator==(const Array& a, const Array& b) { return a.values_ == b.values_ || a.values() == b.values(); }

// ---- Dict -----------------------------------------------------------------

Dict::Dict() = default;

Dict::Dict(std::initializer_list<std::pair<const std::string, Value>> entries) {
    // Entries go through set in order, so a later duplicate wins and a null value removes an
    // earlier entry: {"a", 1} followed by {"a", nullptr} leaves no "a".
    for (const auto& [key, value] : entries) {
        set(key, value);
    }
}

Dict::Dict(Storage entries) {
    // Applies the rule of set, that a dictionary holds no nulls, to a map built elsewhere. It runs
    // before the empty test, so a map of nothing but nulls allocates no storage.
    std::erase_if(entries, [](const auto& entry) { return entry.second.isNull(); });
    if (!entries.empty()) {
        entries_ = std::make_shared<Storage>(std::move(entries));
    }
}

std::size_t Dict::size() const { return entries_ ? entries_->size() : 0; }

bool Dict::contains(std::string_view key) const { return find(key) != nullptr; }

const Value* Dict::find(std::string_view key) const {
    if (!entries_) {
        return nullptr;
    }
    // The map's std::less<> comparator allows lookup by string_view without building a
    // std::string. The returned pointer leads into the shared storage and is only good while that
    // entry exists.
    const auto it = entries_->find(key);
    return it == entries_->end() ? nullptr : &it->second;
}

const Value& Dict::operator[](std::string_view key) const {
    const Value* v = find(key);
    return v ? *v : Value::null();
}

// In these typed reads an absent key becomes the shared null, whose reads are all empty, so a
// missing key and a value of another kind cannot be told apart. Use find where the difference
// matters.
std::optional<bool> Dict::boolean(std::string_view key) const { return get(key).boolean(); }
std::optional<std::int64_t> Dict::int64(std::string_view key) const { return get(key).int64(); }
std::optional<std::uint64_t> Dict::uint64(std::string_view key) const { return get(key).uint64(); }
std::optional<double> Dict::real(std::string_view key) const { return get(key).real(); }
std::optional<std::string> Dict::string(std::string_view key) const { return get(key).string(); }
std::optional<Data> Dict::data(std::string_view key) const { return get(key).data(); }
std::optional<Date> Dict::date(std::string_view key) const { return get(key).date(); }
std::optional<Array> Dict::array(std::string_view key) const { return get(key).array(); }
std::optional<Dict> Dict::dict(std::string_view key) const { return get(key).dict(); }

const Value& Dict::valueAtPath(std::initializer_list<PathStep> path) const {
    // A Dict has no Value wrapping itself to refer to, so an empty path gives null here, whereas
    // Value::valueAtPath returns the value itself. The first step must be a key for the same
    // reason: it is looked up in this dictionary directly.
    if (path.size() == 0) {
        return Value::null();
    }
    const PathStep& first = *path.begin();
    if (first.isIndex()) {
        return Value::null();
    }
    const Value* current = find(first.key());
    for (auto it = path.begin() + 1; current && it != path.end(); ++it) {
        // The subscripts return references to stored elements or to the static null, so keeping
        // their address is valid. A step of the wrong kind yields null and ends the walk. A
        // negative index was turned into SIZE_MAX by PathStep and is therefore past the end.
        current = it->isIndex() ? &(*current)[it->index()] : &(*current)[it->key()];
        if (current->isNull()) {
            current = nullptr;
        }
    }
    return current ? *current : Value::null();
}

Dict::const_iterator Dict::begin() const { return entries().begin(); }
Dict::const_iterator Dict::end() const { return entries().end(); }
const Dict::Storage& Dict::entries() const { return entries_ ? *entries_ : emptyDict(); }

std::vector<std::string> Dict::keys() const {
    std::vector<std::string> keys;
    keys.reserve(size());
    for (const auto& entry : entries()) {
        keys.push_back(entry.first);
    }
    return keys;
}

void Dict::set(std::string key, Value value) {
    // Nulls are kept out so that a key that is present has a real value; contains and size rely on
    // this.
    if (value.isNull()) {
        remove(key);
        return;
    }
    auto& entries = unshare(entries_);
    entries.insert_or_assign(std::move(key), std::move(value));
}

bool Dict::remove(std::string_view key) {
    // Checked before unshare, so that removing an absent key does not copy shared storage. It also
    // ensures that the find below returns a valid iterator, which erase requires.
    if (!contains(key)) {
        return false;
    }
    auto& entries = unshare(entries_);
    entries.erase(entries.find(key));
    return true;
}

void Dict::clear() { entries_.reset(); }

void Dict::merge(const Dict& other) {
    if (other.empty()) {
        return;
    }
    if (empty()) {
        // Takes over the other's storage pointer instead of copying entries; the two separate at
        // the next write to either.
        entries_ = other.entries_;
        return;
    }
    // If both dictionaries share storage, this moves the target to a copy, so the loop reads the
    // old map while the new one is written. Merging a dictionary into itself only reassigns
    // existing keys, which leaves map iterators valid.
    auto& entries = unshare(entries_);
    for (const auto& [key, value] : other) {
        entries.insert_or_assign(key, value);
    }
}

Dict::Storage& Dict::mutableEntries() { return unshare(entries_); }

bool operator==(const Dict& a, const Dict& b) { return a.entries_ == b.entries_ || a.entries() == b.entries(); }

// ---- Value ----------------------------------------------------------------

const Value& Value::null() {
    // Lives until the process ends, so references returned by failed lookups do not dangle.
    static const Value* null = new Value();
    return *null;
}

void Value::setUnsigned(std::uint64_t v) {
    // Small unsigned numbers move to the signed alternative, so Value(5u) equals Value(5).
    // 9223372036854775807 is the last value stored that way; one more goes into the unsigned
    // alternative.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        v_ = static_cast<std::int64_t>(v);
    } else {
        v_ = v;
    }
}

Value::Type Value::type() const {
    // The numbers are positions in the variant v_. Reordering its alternatives means changing this
    // switch, the ones in boolValue, int64Value and doubleValue, and the index tests in isNull and
    // isLargeUnsigned.
    switch (v_.index()) {
    case 0: return Type::Null;
    case 1: return Type::Boolean;
    case 2:
    case 3: return Type::Integer;
    case 4: return Type::Real;
    case 5: return Type::String;
    case 6: return Type::Data;
    case 7: return Type::Date;
    case 8: return Type::Array;
    default: return Type::Dict;
    }
}

std::optional<bool> Value::boolean() const {
    if (const auto* b = std::get_if<bool>(&v_)) {
        return *b;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Value::int64() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) {
        return *i;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Value::uint64() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) {
        if (*i >= 0) {
            return static_cast<std::uint64_t>(*i);
        }
        return std::nullopt;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
        return *u;
    }
    return std::nullopt;
}

std::optional<double> Value::real() const {
    if (const auto* d = std::get_if<double>(&v_)) {
        return *d;
    }
    if (const auto* i = std::get_if<std::int64_t>(&v_)) {
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        return static_cast<double>(*i);
    }
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
        return static_cast<double>(*u);
    }
    return std::nullopt;
}

std::optional<std::string> Value::string() const {
    if (const auto* s = stringPtr()) {
        return *s;
    }
    return std::nullopt;
}

std::optional<Data> Value::data() const {
    if (const auto* d = dataPtr()) {
        return *d;
    }
    return std::nullopt;
}

std::optional<Date> Value::date() const {
    if (const auto* d = std::get_if<Date>(&v_)) {
        return *d;
    }
    return std::nullopt;
}

// The returned Array shares storage with this value, so the read is cheap, and changes made to the
// result do not reach back.
std::optional<Array> Value::array() const {
    if (const auto* a = arrayPtr()) {
        return *a;
    }
    return std::nullopt;
}

std::optional<Dict> Value::dict() const {
    if (const auto* d = dictPtr()) {
        return *d;
    }
    return std::nullopt;
}

const std::string* Value::stringPtr() const { return std::get_if<std::string>(&v_); }
const Data* Value::dataPtr() const { return std::get_if<Data>(&v_); }
const Array* Value::arrayPtr() const { return std::get_if<Array>(&v_); }
const Dict* Value::dictPtr() const { return std::get_if<Dict>(&v_); }

bool Value::boolValue(bool fallback) const {
    switch (v_.index()) {
    case 1: return std::get<bool>(v_);
    case 2: return std::get<std::int64_t>(v_) != 0;
    // This alternative only holds numbers above INT64_MAX, so it cannot be zero.
    case 3: return true;
    case 4: {
        const double d = std::get<double>(v_);
        return std::isnan(d) ? fallback : d != 0;
    }
    case 5: {
        const std::string_view s = trimSpaces(std::get<std::string>(v_));
        if (equalsIgnoringCase(s, "true") || equalsIgnoringCase(s, "yes")) {
            return true;
        }
        if (equalsIgnoringCase(s, "false") || equalsIgnoringCase(s, "no")) {
            return false;
        }
        // Words are tried before numbers. " Yes " is true, "0" is false and "2" is true, while
        // "1.5" is no whole number and gives the fallback.
        if (const auto i = parseWholeNumber(s)) {
            return *i != 0;
        }
        return fallback;
    }
    default: return fallback;
    }
}

std::int64_t Value::int64Value(std::int64_t fallback) const {
    switch (v_.index()) {
    case 1: return std::get<bool>(v_) ? 1 : 0;
    case 2: return std::get<std::int64_t>(v_);
    // Saturates like an oversized real does, since the stored number is above the signed range.
    case 3: return std::numeric_limits<std::int64_t>::max();
    case 4: return realToInt64(std::get<double>(v_)).value_or(fallback);
    case 5: return parseWholeNumber(std::get<std::string>(v_)).value_or(fallback);
    default: return fallback;
    }
}

double Value::doubleValue(double fallback) const {
    switch (v_.index()) {
    case 1: return std::get<bool>(v_) ? 1.0 : 0.0;
    case 2:
    case 3:
    // real() converts both integer alternatives as well as doubles, so it is never empty for these
    // three cases.
    case 4: return *real();
    case 5: return parseReal(std::get<std::string>(v_)).value_or(fallback);
    default: return fallback;
    }
}

std::string Value::stringValue(std::string fallback) const {
    if (const auto* s = stringPtr()) {
        return *s;
    }
    return fallback;
}

const Value& Value::operator[](std::string_view key) const {
    if (const auto* d = dictPtr()) {
        return (*d)[key];
    }
    return null();
}

const Value& Value::operator[](std::size_t index) const {
    if (const auto* a = arrayPtr()) {
        return (*a)[index];
    }
    return null();
}

const Value& Value::operator[](int index) const {
    // Negative indexes are caught before the cast, which would otherwise turn them into huge
    // positive ones.
    return index < 0 ? null() : (*this)[static_cast<std::size_t>(index)];
}

const Value& Value::valueAtPath(std::initializer_list<PathStep> path) const {
    const Value* current = this;
    for (const PathStep& step : path) {
        current = step.isIndex() ? &(*current)[step.index()] : &(*current)[step.key()];
        if (current->isNull()) {
            // Stops at the first missing step; with an empty path the loop does not run and the
            // value itself is returned.
            return null();
        }
    }
    return *current;
}

std::string Value::description() const {
    std::string out;
    describe(*this, out, 0);
    return out;
}

std::vector<std::string> stringsOf(const Value& value) {
    std::vector<std::string> out;
    // The array is borrowed by pointer, so value must outlive the loop, but the strings returned
    // are copies.
    if (const Array* array = value.arrayPtr())
        for (const auto& v : *array)
            if (v.isString()) out.push_back(v.stringValue());
    return out;
}

} // namespace ns
