/*
 * Turns message keys into error objects. A key is looked up in one process-wide table, stands for
 * itself when absent, and the resulting format then has its arguments put in as text. The mutex
 * guards the table, so it can be replaced or cleared while other threads build errors.
 */
#include "vldefrag/defrag_error.h"

#include "platform/foundation/plist.h"
#include "platform/foundation/value.h"

#include <map>
#include <mutex>
#include <vector>

namespace vldefrag {
namespace {

std::mutex g_strings_lock;
std::map<std::string, std::string> g_strings;

} // namespace

bool setLocalizedStringsFile(const std::string& path)
{
    ns::Value value = ns::propertyListFromFile(path);
    const ns::Dict* dict = value.dictPtr();
    if (dict == nullptr) return false;
    std::map<std::string, std::string> table;
    for (const auto& [key, entry] : *dict) {
        // Entries that are not strings are skipped, so their keys fall back to the English text.
        if (auto text = entry.string()) table[key] = *text;
    }
    // The new table is complete by now, so the lock is held just for the swap.
    std::lock_guard<std::mutex> lock(g_strings_lock);
    g_strings = std::move(table);
    return true;
}

void clear_strings()
{
    std::lock_guard<std::mutex> lock(g_strings_lock);
    g_strings.clear();
}

std::string localizedStringForKey(const std::string& key)
{
    std::lock_guard<std::mutex> lock(g_strings_lock);
    auto it = g_strings.find(key);
    return it == g_strings.end() ? key : it->second;
}

std::string format_message(const std::string& format, std::initializer_list<std::string> list)
{
    const std::vector<std::string> args(list);
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out.push_back(format[i]);
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        std::size_t k = i + 1;
        std::size_t position = 0;
        std::size_t digits = k;
        while (digits < format.size() && format[digits] >= '0' && format[digits] <= '9') ++digits;
        // Digits count as a position only before a '$'. Otherwise k stays on the first digit, so
        // "%08X" matches no conversion and is copied out as it stands.
        if (digits > k && digits < format.size() && format[digits] == '$') {
            position = std::stoul(format.substr(k, digits - k));
            k = digits + 1;
        }
        // Length modifiers are skipped without effect, because the arguments are already text.
        while (k < format.size() && (format[k] == 'l' || format[k] == 'h' || format[k] == 'q' || format[k] == 'z'))
            ++k;
        if (k >= format.size() || std::string_view("@sduixX").find(format[k]) == std::string_view::npos) {
            out.push_back('%');
            continue;
        }
        // "%2$u" takes args[1] and leaves next alone; a plain "%u" takes args[next] and advances
        // it. A conversion without a matching argument puts in nothing.
        const std::size_t index = position > 0 ? position - 1 : next++;
        if (index < args.size()) out += args[index];
        // Leaves i on the conversion letter; the loop's own increment steps past it.
        i = k;
    }
    return out;
}

VLDefragError VLDefragError::errorWithFormat(const std::string& format, std::initializer_list<std::string> args)
{
    return VLDefragError(format_message(format, args), false);
}

VLDefragError VLDefragError::errorUserCancelled()
{
    return VLDefragError("User cancelled.", true);
}

VLDefragError make_error(const std::string& key, std::initializer_list<std::string> args)
{
    return VLDefragError::errorWithFormat(localizedStringForKey(key), args);
}

VLDefragError internal_error(const char* unit, unsigned site)
{
    return make_error("Internal error: %1$s:%2$u", {unit, std::to_string(site)});
}

bool fail(VLDefragError* out, VLDefragError error)
{
    if (out != nullptr) *out = std::move(error);
    return false;
}

} // namespace vldefrag
