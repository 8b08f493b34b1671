// Property-list values: the data model that settings, Info.plist files, IPC
// messages and notification payloads share.
//
// A Value is one of: null (absent), boolean, integer, real, string, Data,
// Date, Array or Dict. Containers and Data keep their contents in shared
// storage and copy it only when a copy that shares it is changed, so passing
// a big dictionary around by value costs a reference count. Two threads may
// read the same value; writing one object from two threads needs a lock, as
// for any standard container.
//
//   ns::Dict d;
//   d.set("Name", "disk0");
//   d.set("Size", std::uint64_t{500107862016});
//   d.set("Partitions", ns::Array{ns::Dict{{"Index", 1}}});
//   std::int64_t size = d.int64("Size").value_or(0);
//   auto index = d.valueAtPath({"Partitions", 0, "Index"}).int64();
//
// Integers are signed 64-bit; an unsigned value above INT64_MAX keeps its
// value (a property list stores it as an unsigned 64-bit integer), so
// uint64() of it gives the value back while int64() says it does not fit.
// Reals and integers are different kinds: 1 and 1.0 are not equal.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ns {

class Value;

// Bytes. Copies share the buffer until one of them is changed.
class Data {
public:
    Data();
    Data(const void* bytes, std::size_t length);
    explicit Data(std::vector<std::uint8_t> bytes);
    explicit Data(std::string_view bytes); // the characters' bytes, as stored

    const std::uint8_t* bytes() const;
    std::size_t length() const;
    bool empty() const { return length() == 0; }
    const std::vector<std::uint8_t>& vector() const;
    std::string_view view() const; // the bytes as characters

    std::vector<std::uint8_t>& mutableBytes(); // unshares first; as Array::mutableValues
    void append(const void* bytes, std::size_t length);
    // Overwrites the bytes with zeros where they lie, so in every copy that
    // still shares them, and leaves this value empty: for bytes that must
    // not outlive their use (a passphrase). Bytes a copy already unshared
    // (mutableBytes, append) are its own and are not reached.
    void wipe();

    friend bool operator==(const Data& a, const Data& b);

private:
    std::shared_ptr<std::vector<std::uint8_t>> bytes_;
};

// A moment in time: seconds since 2001-01-01 00:00:00 UTC, the epoch of
// property lists. Negative values are earlier moments.
class Date {
public:
    // Seconds between 1970-01-01 and 2001-01-01 (UTC).
    static constexpr double kUnixEpochOffset = 978307200.0;

    constexpr Date() = default;
    constexpr explicit Date(double sinceReferenceDate) : seconds_(sinceReferenceDate) {}

    static Date now(); // wall-clock time
    static constexpr Date fromUnixTime(double secondsSince1970) { return Date(secondsSince1970 - kUnixEpochOffset); }

    constexpr double timeIntervalSinceReferenceDate() const { return seconds_; }
    constexpr double timeIntervalSince1970() const { return seconds_ + kUnixEpochOffset; }
    constexpr double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }
    constexpr Date addingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

    friend constexpr bool operator==(Date a, Date b) { return a.seconds_ == b.seconds_; }
    friend constexpr auto operator<=>(Date a, Date b) { return a.seconds_ <=> b.seconds_; }

private:
    double seconds_ = 0;
};

class Array;
class Dict;

// One step of a nested lookup: a key of a dictionary or an index of an array.
class PathStep {
public:
    PathStep(const char* key) : key_(key ? key : "") {}
    PathStep(std::string_view key) : key_(key) {}
    PathStep(const std::string& key) : key_(key) {}
    PathStep(int index) : index_(index < 0 ? SIZE_MAX : static_cast<std::size_t>(index)), isIndex_(true) {}
    PathStep(std::size_t index) : index_(index), isIndex_(true) {}

    bool isIndex() const { return isIndex_; }
    std::string_view key() const { return key_; }
    std::size_t index() const { return index_; }

private:
    std::string_view key_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
};

// An ordered list of values.
class Array {
public:
    using Storage = std::vector<Value>;
    using const_iterator = Storage::const_iterator;

    Array();
    Array(std::initializer_list<Value> values);
    explicit Array(Storage values);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // The element, or a null value when index is past the end.
    const Value& operator[](std::size_t index) const;
    const Value& at(std::size_t index) const { return (*this)[index]; }

    const_iterator begin() const;
    const_iterator end() const;
    const Storage& values() const;

    void push_back(Value value);
    void set(std::size_t index, Value value); // index < size()
    void erase(std::size_t index);            // index < size()
    void clear();
    // Unshares first; the reference is good until this array is next copied
    // (a copy made afterwards shares what is written through it).
    Storage& mutableValues();

    friend bool operator==(const Array& a, const Array& b);

private:
    std::shared_ptr<Storage> values_;
};

// A dictionary with string keys, kept in byte order of the keys (so output
// is stable: XML property lists, logs and tests see the same order).
class Dict {
public:
    using Storage = std::map<std::string, Value, std::less<>>;
    using const_iterator = Storage::const_iterator;

    Dict();
    Dict(std::initializer_list<std::pair<const std::string, Value>> entries);
    explicit Dict(Storage entries);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    bool contains(std::string_view key) const;
    // The value under key, or a null value when there is none.
    const Value& operator[](std::string_view key) const;
    const Value& get(std::string_view key) const { return (*this)[key]; }
    const Value* find(std::string_view key) const; // null when absent

    // Typed reads: nullopt when the key is absent or holds another kind.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> int64(std::string_view key) const;
    std::optional<std::uint64_t> uint64(std::string_view key) const;
    std::optional<double> real(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Data> data(std::string_view key) const;
    std::optional<Date> date(std::string_view key) const;
    std::optional<Array> array(std::string_view key) const;
    std::optional<Dict> dict(std::string_view key) const;

    // A value reached through nested dictionaries and arrays; null when any
    // step is missing or of the wrong kind.
    const Value& valueAtPath(std::initializer_list<PathStep> path) const;

    const_iterator begin() const;
    const_iterator end() const;
    const Storage& entries() const;
    std::vector<std::string> keys() const;

    // Setting a null value removes the key, as a property list cannot hold one.
    void set(std::string key, Value value);
    bool remove(std::string_view key); // true when the key was there
    void clear();
    // Adds every entry of other, replacing the values of keys both have.
    void merge(const Dict& other);
    Storage& mutableEntries(); // unshares first; as Array::mutableValues. Keep nulls out.

    friend bool operator==(const Dict& a, const Dict& b);

private:
    std::shared_ptr<Storage> entries_;
};

class Value {
public:
    enum class Type { Null, Boolean, Integer, Real, String, Data, Date, Array, Dict };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool v) : v_(v) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Value(T v) {
        if constexpr (std::is_signed_v<T>) {
            v_ = static_cast<std::int64_t>(v);
        } else {
            setUnsigned(static_cast<std::uint64_t>(v));
        }
    }
    Value(double v) : v_(v) {}
    Value(float v) : v_(static_cast<double>(v)) {}
    Value(const char* v) : v_(std::string(v ? v : "")) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(ns::Data v) : v_(std::move(v)) {}
    Value(ns::Date v) : v_(v) {}
    Value(ns::Array v) : v_(std::move(v)) {}
    Value(ns::Dict v) : v_(std::move(v)) {}

    Type type() const;
    bool isNull() const { return v_.index() == 0; }
    explicit operator bool() const { return !isNull(); }
    bool isBoolean() const { return type() == Type::Boolean; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDict() const { return type() == Type::Dict; }
    // An integer above INT64_MAX (only reachable as unsigned).
    bool isLargeUnsigned() const { return v_.index() == 3; }

    // Exact reads: nullopt unless the value is of that kind (int64 also when
    // the integer does not fit, uint64 when it is negative).
    std::optional<bool> boolean() const;
    std::optional<std::int64_t> int64() const;
    std::optional<std::uint64_t> uint64() const;
    std::optional<double> real() const; // integers too, converted
    std::optional<std::string> string() const;
    std::optional<ns::Data> data() const;
    std::optional<ns::Date> date() const;
    std::optional<ns::Array> array() const;
    std::optional<ns::Dict> dict() const;

    // Borrowed reads without a copy; null unless the value is of that kind.
    const std::string* stringPtr() const;
    const ns::Data* dataPtr() const;
    const ns::Array* arrayPtr() const;
    const ns::Dict* dictPtr() const;

    // Lenient reads in the manner of a number object: booleans, integers and
    // reals convert into each other (reals truncate toward zero, saturating),
    // and a string that is a whole decimal number or "true"/"yes" reads as one;
    // anything else gives the fallback.
    bool boolValue(bool fallback = false) const;
    std::int64_t int64Value(std::int64_t fallback = 0) const;
    double doubleValue(double fallback = 0) const;
    std::string stringValue(std::string fallback = {}) const; // strings only

    // Nested lookups: the member of a dictionary value, or the element of an
    // array value; a null value when this is not a container or it is absent.
    const Value& operator[](std::string_view key) const;
    const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    const Value& operator[](std::size_t index) const;
    const Value& operator[](int index) const;
    const Value& valueAtPath(std::initializer_list<PathStep> path) const;

    // A short text for logs and test messages: the old-style property-list
    // notation ({ key = value; }, ( a, b ), <0a1b>); not a file format.
    std::string description() const;

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

    // The shared null that lookups return for absent entries.
    static const Value& null();

private:
    void setUnsigned(std::uint64_t v);

    // Alternative 3 only holds values above INT64_MAX, so every integer has
    // one representation and equality is plain variant equality.
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, ns::Data, ns::Date,
                 ns::Array, ns::Dict>
        v_;
};

// The strings of an array value, in order, leaving out its other elements;
// none for a value that is no array.
std::vector<std::string> stringsOf(const Value& value);

} // namespace ns
