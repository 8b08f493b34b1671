// Iteration-state files: where the previous run of a root stopped, kept as
// one JSON object per backup root and store in the set's cache folder. The
// only member the engine writes is "iterator", the iterator's state text;
// members that others added stay when the file is written again.
//
//     auto kvs = KT::backup::readStateFile(path);        // null: the path is no file
//     std::string saved = kvs ? kvs->get("iterator") : "";
//     KT::backup::saveIterationState(kvs, iterator->serialize(position), path);
//
// A file is replaced whole: written to a temporary file beside it ("<name>.partial"),
// flushed to the disk, then renamed over it, so that a run killed at any
// moment leaves the previous state or the new one, never a part of either.
// A store emptied and written removes the file.
#pragma once

#include "base/path.h"

#include <memory>
#include <mutex>
#include <string>

namespace KT::backup {

class key_value_store {
public:
    key_value_store();
    ~key_value_store();
    key_value_store(const key_value_store&) = delete;
    key_value_store& operator=(const key_value_store&) = delete;

    // The member's text; empty when the value is no object or lacks the
    // key. A member that is no string raises the JSON library's type_error
    // (302).
    std::string get(const std::string& key);
    // Creates or replaces the member (a null value becomes an object) and
    // marks the store changed. A value that is neither null nor an object
    // raises the JSON library's type_error (305) and changes nothing.
    void set(const std::string& key, const std::string& text);
    // Makes the value an empty object (written, the file is removed).
    void clear();

    // The value as the file holds it (compact JSON; "null" for none).
    std::string text();
    bool dirty();

    // Takes a file's text as the value: empty text gives no value; text
    // that is not JSON raises the JSON library's parse_error, a number too
    // large for a double its out_of_range (406).
    static std::shared_ptr<key_value_store> parse(const std::string& text);

private:
    friend void writeStateFile(const std::shared_ptr<key_value_store>&, const kestrune::filesystem::v1::path&);
    struct value_holder;
    std::mutex mutex_;
    std::unique_ptr<value_holder> value_;
    bool dirty_ = false;
};

// The store of the file at `path`: a new empty store when nothing is there
// (or the lookup fails for another reason than a refusal); null when the
// path is a folder, a link or anything else that is no regular file, or is
// refused. Raises the JSON library's exceptions of parse() for a file
// that is not JSON.
std::shared_ptr<key_value_store> readStateFile(const kestrune::filesystem::v1::path& path);

// Writes a changed store (see above); an empty value removes the file.
void writeStateFile(const std::shared_ptr<key_value_store>& store, const kestrune::filesystem::v1::path& path);

// Sets "iterator" to `state` and writes the file; a null store or an empty
// state changes nothing.
void saveIterationState(const std::shared_ptr<key_value_store>& store, const std::string& state,
                        const kestrune::filesystem::v1::path& path);

}  // namespace KT::backup
