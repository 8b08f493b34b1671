// What identifies a drive or a volume in a text meant for someone else: the
// serial numbers, the persistent identifier, the UUIDs (file system,
// partition, content) and, when asked, the volume's names; and their
// replacement in a text.
//
//   auto words = VLMediaIdentifyingWords(provider->media(), false);
//   text = VLRedactWords(text, words, "(not included)");
#pragma once

#include <memory>
#include <string>
#include <vector>

class KTMedia;

// Every identifying text of the media (and, withNames, their volume and
// display names), each once, longest first; texts shorter than three bytes
// are left out, as they would hit ordinary words.
std::vector<std::string> VLMediaIdentifyingWords(const std::vector<std::shared_ptr<KTMedia>>& media, bool withNames);

// text with every occurrence of every word replaced; the words are tried
// longest first, so a serial that contains another is replaced whole.
std::string VLRedactWords(std::string text, const std::vector<std::string>& words, const std::string& replacement);
