// Fuzz entry: any bytes as a property list (binary or XML, as the reader
// detects). Whatever is read must write back in both formats or be refused
// cleanly; a binary copy must read back, and after one round trip say the
// same again; an XML copy must read back at all.
#include "platform/foundation/plist.h"
#include "testing/fuzz/fuzz_entry.h"

#include <string_view>

void velmora_fuzz::run_one(const std::uint8_t* data, std::size_t size)
{
    ns::Error error;
    ns::PropertyListFormat format{};
    const ns::Value value =
        ns::propertyListFromData(std::string_view(reinterpret_cast<const char*>(data), size), &error, &format);
    if (value.isNull()) return;

    const std::optional<ns::Data> binary = ns::dataFromPropertyList(value, ns::PropertyListFormat::Binary);
    if (binary) {
        // A date may lose its last microsecond once (the documented
        // precision); after that a round trip must change nothing.
        const ns::Value again = ns::propertyListFromData(*binary);
        require(!again.isNull(), "a written binary property list does not read back");
        const std::optional<ns::Data> second = ns::dataFromPropertyList(again, ns::PropertyListFormat::Binary);
        require(second.has_value(), "a value read back from binary cannot be written again");
        const ns::Value third = ns::propertyListFromData(*second);
        require(!third.isNull(), "a rewritten binary property list does not read back");
        require(ns::dataFromPropertyList(third, ns::PropertyListFormat::Binary).has_value(),
                "a value read back twice from binary cannot be written again");
        // The binary writer shares equal objects only as far as its hash
        // table pairs them (it hashes data and containers by address), so one
        // value may be written with different bytes from run to run: compare
        // what the copies say, as XML text (NaN included), not their bytes.
        const std::optional<ns::Data> said = ns::dataFromPropertyList(again, ns::PropertyListFormat::XML);
        const std::optional<ns::Data> said_again = ns::dataFromPropertyList(third, ns::PropertyListFormat::XML);
        require(said.has_value() == said_again.has_value() && (!said || *said == *said_again),
                "a binary property list keeps changing over round trips");
    }
    const std::optional<ns::Data> xml = ns::dataFromPropertyList(value, ns::PropertyListFormat::XML);
    if (xml) require(!ns::propertyListFromData(*xml).isNull(), "a written XML property list does not read back");
}
