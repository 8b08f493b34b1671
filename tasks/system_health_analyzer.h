// VLSystemHealthAnalyzer: turns the health scores that the agent writes
// into "SystemHealth.plist" (in the per-user support folder) into a level
// and a sentence for the user, for the whole computer or for one drive. It
// only reads the file, and keeps the last store it read for as long as the
// file's modification time stays the same.
//
//   std::optional<ns::Error> why;
//   if (VLSystemHealthAnalyzer::systemHealth(&why) >= VLHealthPoor) warn(why->localizedDescription());
//
// Called on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class KTMedia;
class KTMediaProvider;

inline constexpr char VLHealthAnalyzerErrorDomain[] = "com.kestrunelabs.Velmora.HealthAnalyzer";
// The store's entry for the whole computer; a drive's is under its
// persistent identifier.
inline constexpr char VLSystemHealthStoreKey[] = "com.kestrunelabs.Velmora.SystemHealth";
inline constexpr char VLSystemHealthFileName[] = "SystemHealth.plist";

// Health levels.
inline constexpr int VLHealthNotEnoughInformation = -1;
inline constexpr int VLHealthGood = 0;
inline constexpr int VLHealthDegraded = 1;
inline constexpr int VLHealthPoor = 2;
inline constexpr int VLHealthCritical = 3;

class VLSystemHealthAnalyzer {
public:
    VLSystemHealthAnalyzer() = delete;

    // The store last read from the file, refreshed when the file's
    // modification time differs from the one of the last read (or cannot be
    // read); nullopt while no readable file has ever been read.
    static std::optional<ns::Dict> healthStore();

    // The computer's level. With error, also an error of the analyzer's
    // domain whose code is the level and whose description is the
    // computer's health sentence (for every level, good included).
    static int systemHealth(std::optional<ns::Error>* error = nullptr);

    // A drive's level: the worst of the media's own and its backing store's
    // drives' levels. With error, also an error of code -1 whose description
    // is the drive's health sentence.
    static int healthOfMedia(const std::shared_ptr<KTMedia>& media, std::optional<ns::Error>* error = nullptr);

    // The level of a store entry's "score" (0 to 1, 1 perfect);
    // not enough information without one.
    static int levelOfEntry(const ns::Value& entry);

    // Where the file is read from: the application's support folder unless
    // set (tests); and the media that drive entries are matched against:
    // the disk model's unless set. Setting either forgets the cached store.
    static void setSupportFolder(std::optional<std::string> folder);
    static void setMediaProvider(std::shared_ptr<KTMediaProvider> provider);
};
