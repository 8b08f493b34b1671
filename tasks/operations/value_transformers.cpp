/*
 * Keeps a process-wide registry of value transformers by name and implements the conversions to
 * text, to comma-separated text and to a non-empty flag. Lookups and changes go through
 * registry(), which enters the program's own transformers first, and hold its mutex. The
 * conversions use no shared state and answer unsuitable input with null, or with false in the
 * non-empty test.
 */
#include "tasks/operations/value_transformers.h"

#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<VLValueTransformer>> byName;
};

// The registry, with the program's own transformers entered on first use.
Registry& registry()
{
    // The language runs this initializer once, even with several threads calling. The registry is
    // never deleted, so lookups still work while static objects are destroyed at exit.
    static Registry* shared = [] {
        auto* r = new Registry;
        r->byName["VLDateToString"] = std::make_shared<VLDateToString>();
        r->byName["VLArrayToCSV"] = std::make_shared<VLArrayToCSV>();
        r->byName["VLValueIsNotEmpty"] = std::make_shared<VLValueIsNotEmpty>();
        return r;
    }();
    return *shared;
}

// The text of an element as it is joined: a text itself, anything else its
// description.
std::string elementText(const ns::Value& value)
{
    if (const auto* text = value.stringPtr()) return *text;
    return value.description();
}

} // namespace

// A null transformer removes the name, and an existing name is replaced, the program's own
// included. Callers that already fetched the old one keep it through their shared pointer.
void VLValueTransformer::setValueTransformer(std::shared_ptr<VLValueTransformer> transformer, const std::string& name)
{
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    if (transformer)
        r.byName[name] = std::move(transformer);
    else
        r.byName.erase(name);
}

std::shared_ptr<VLValueTransformer> VLValueTransformer::valueTransformerForName(const std::string& name)
{
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    auto it = r.byName.find(name);
    return it == r.byName.end() ? nullptr : it->second;
}

ns::Value VLDateToString::transformedValue(const ns::Value& value) const
{
    // Without this check null would be turned into its description.
    if (value.isNull()) return {};
    return elementText(value);
}

ns::Value VLArrayToCSV::transformedValue(const ns::Value& value) const
{
    const auto* array = value.arrayPtr();
    if (!array) return {};
    std::string text;
    bool first = true;
    for (const auto& element : *array) {
        // The comma goes before each element but the first; {"", "x", ""} gives ",x,".
        if (!first) text += ',';
        text += elementText(element);
        first = false;
    }
    return text;
}

ns::Value VLArrayToCSV::reverseTransformedValue(const ns::Value& value) const
{
    const auto* text = value.stringPtr();
    if (!text) return {};
    ns::Array parts;
    std::size_t start = 0;
    while (true) {
        // For ",x," the commas at 0 and 2 give "" and "x"; start is then 3, the text's length,
        // where substr still gives a last "". Empty text likewise yields one empty part.
        const auto comma = text->find(',', start);
        parts.push_back(text->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

ns::Value VLValueIsNotEmpty::transformedValue(const ns::Value& value) const
{
    std::size_t size = 0;
    if (const auto* array = value.arrayPtr())
        size = array->size();
    else if (const auto* dict = value.dictPtr())
        size = dict->size();
    else if (const auto* text = value.stringPtr())
        size = text->size();
    else if (const auto* data = value.dataPtr())
        size = data->length();
    else
        return false;
    // Sized values give an integer, while values without a size returned the boolean false above;
    // callers can tell the two apart by kind.
    return std::int64_t{size != 0 ? 1 : 0};
}
