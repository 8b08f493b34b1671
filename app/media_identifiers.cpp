/*
 * Collects the strings that single out a drive or volume and replaces them in a text.
 * VLMediaIdentifyingWords reads both the accessors and the raw value store of each medium, and a
 * set merges what they report twice. VLRedactWords takes such a list and works through it word by
 * word on its own copy of the text.
 */
#include "app/media_identifiers.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "media/media.h"

namespace {

constexpr std::size_t kShortest = 3;

// Value-store keys that hold an identifier (compared without regard to case).
bool identifyingKey(std::string key)
{
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* part : {"uuid", "serial", "persist", "wwn", "wwid", "guid"})
        if (key.find(part) != std::string::npos) return true;
    return false;
}

} // namespace

std::vector<std::string> VLMediaIdentifyingWords(const std::vector<std::shared_ptr<KTMedia>>& media, bool withNames)
{
    std::set<std::string> words;
    auto add = [&words](const std::string& word) {
        if (word.size() >= kShortest) words.insert(word);
    };
    for (const auto& m : media) {
        if (!m) continue;
        add(m->serialNumber());
        add(m->valueForKey(kKTMediaDeviceSerialNumberKey).stringValue());
        add(m->persistentID());
        add(m->uuidString());
        add(m->contentID());
        for (const auto& [key, value] : m->internalState())
            if (identifyingKey(key)) add(value.stringValue());
        if (withNames) {
            add(m->volumeName());
            add(m->displayName());
        }
    }
    std::vector<std::string> ordered(words.begin(), words.end());
    // Stable, so words of equal length keep the set's alphabetical order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return ordered;
}

std::string VLRedactWords(std::string text, const std::vector<std::string>& words, const std::string& replacement)
{
    std::vector<std::string> ordered = words;
    // The caller's list may come in any order: with "AB12" tried before "XAB12", the longer serial
    // would leave its "X" behind.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& word : ordered) {
        // An empty word matches at every position, so the loop below would never end.
        if (word.empty()) continue;
        for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + replacement.size()))
            text.replace(at, word.size(), replacement);
    }
    return text;
}
