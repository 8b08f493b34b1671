/*
 * Counts loaded kernel modules by reading the list once and then taking one of two paths:
 * canonical names looked up in a set, or lowercase substring tests on each pair of module and
 * text.
 */
#include "tasks/operations/loaded_kexts.h"

#include "platform/iokit/loaded_kexts.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace {

std::string lower(std::string text)
{
    // tolower is undefined for negative values other than EOF, so bytes go in as unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

void KTCountLoadedKexts(const std::vector<std::string>& texts, unsigned* count, unsigned mode, const std::string& root)
{
    if (!count)
        return;
    *count = 0;
    const auto modules = iokit::loadedKernelModules(root);
    if (!modules)
        return;
    // The set folds duplicate texts, so a module adds at most 1 here; in the other mode
    // "talpa_core" with the texts "talpa" and "core" adds 2.
    if (mode & KTCountLoadedKextsExact) {
        std::set<std::string> wanted;
        for (const auto& text : texts)
            wanted.insert(iokit::canonicalModuleName(text));
        for (const auto& module : *modules)
            if (wanted.count(iokit::canonicalModuleName(module)))
                ++*count;
        return;
    }
    for (const auto& module : *modules) {
        const std::string name = lower(module);
        // An empty text is skipped because find would match it in every name.
        for (const auto& text : texts)
            if (!text.empty() && name.find(lower(text)) != std::string::npos)
                ++*count;
    }
}
