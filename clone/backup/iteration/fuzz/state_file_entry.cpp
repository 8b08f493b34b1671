// Fuzz entry: any bytes as the text of an iteration-state file. Text that
// is not JSON must be refused with the JSON library's parse error (or its
// range error for a number too large); a value
// read is asked for its "iterator" member (a type error for a member that
// is no text), given a new one (a type error for a value that is no
// object), and written and read again: the second reading must give the
// same value.
#include "clone/backup/iteration/state_file.h"
#include "testing/fuzz/fuzz_entry.h"

#include <nlohmann/json.hpp>

#include <string>

using velmora_fuzz::require;

void velmora_fuzz::run_one(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<KT::backup::key_value_store> store;
    try {
        store = KT::backup::key_value_store::parse(text);
    } catch (const nlohmann::json::parse_error&) {
        return;
    } catch (const nlohmann::json::out_of_range& e) {
        require(e.id == 406, "a text was refused with another range error than a number too large");
        return;
    }
    require(static_cast<bool>(store), "a parsed text gave no store");
    try {
        (void)store->get("iterator");
    } catch (const nlohmann::json::type_error& e) {
        require(e.id == 302, "reading the iterator failed with another error than a type mismatch");
    }
    std::string written;
    try {
        written = store->text();
    } catch (const nlohmann::json::type_error& e) {
        require(e.id == 316, "writing failed with another error than invalid text");
        return;
    }
    const auto again = KT::backup::key_value_store::parse(written);
    require(again->text() == written, "a written state file reads back as another value");
    try {
        store->set("iterator", "{\"evid\":1}");
        require(store->get("iterator") == "{\"evid\":1}", "the iterator member set is not read back");
    } catch (const nlohmann::json::type_error& e) {
        require(e.id == 305, "setting the iterator failed with another error than a value of the wrong kind");
    }
}
