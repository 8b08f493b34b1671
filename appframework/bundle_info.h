// KTBundleInfo: what the suite asks of an application or plug-in bundle
// (path, identifier, resource folder, Info.plist values, localisations),
// answered from any thread.
//
//   if (auto info = KTBundleInfo::bundleWithPath("/opt/kestrune/Velmora.app"))
//       use(info->bundleIdentifier().value_or(""));
//
// The platform bundle (ns::Bundle) is asked only on the main thread: a call
// from another thread hops there synchronously (ns::syncOnMain) and waits,
// so the main run loop must be running and the caller must not be a thread
// that the main thread itself waits for. Each path is read once and kept for
// the life of the process, a path that holds no bundle is remembered as
// such, and flushCache forgets both.
//
// Also here: the running system's version as text, the hardware model name
// and values of the current locale (empty text when the system cannot say).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace ns {
class Bundle;
}

class KTBundleInfo : public std::enable_shared_from_this<KTBundleInfo> {
public:
    // The cached information of the bundle at path; null when path is empty
    // or holds no bundle. A path is stored as the platform reports it (no
    // trailing "/"); another spelling of the same folder is remembered as an
    // alias of that entry.
    static std::shared_ptr<KTBundleInfo> bundleWithPath(const std::string& path);
    // bundleWithPath of a "file://" URL's path (percent escapes decoded); a
    // URL of another scheme gives null.
    static std::shared_ptr<KTBundleInfo> bundleWithURL(const std::string& url);
    // bundleWithPath of the bundle's path, read on the main thread.
    static std::shared_ptr<KTBundleInfo> bundleWithNSBundle(const std::shared_ptr<ns::Bundle>& bundle);
    // bundleWithPath of the main bundle's path, read on the main thread at
    // every call.
    static std::shared_ptr<KTBundleInfo> mainBundle();
    // Forgets every entry, found or not. Instances already handed out stay
    // valid; later lookups read the bundles again.
    static void flushCache();

    // Where the platform bundle comes from: ns::Bundle::bundleWithPath unless
    // replaced (tests count and check the calls). An empty function restores
    // it. Called on the main thread only.
    using PlatformBundleSource = std::function<std::shared_ptr<ns::Bundle>(const std::string& path)>;
    static void setPlatformBundleSource(PlatformBundleSource source);

    const std::string& bundlePath() const { return path_; }
    const std::string& resourcePath() const { return resourcePath_; }
    const ns::Dict& infoDictionary() const { return info_; }
    const ns::Dict& localizedInfoDictionary() const { return localizedInfo_; }
    // Info.plist "CFBundleIdentifier".
    std::optional<std::string> bundleIdentifier() const;
    // Info.plist "CFBundleExecutable": the executable's file name, not a path.
    std::optional<std::string> executablePath() const;
    // The value under key in the unlocalised Info.plist (null when absent).
    const ns::Value& objectForInfoDictionaryKey(std::string_view key) const;
    // The bundle's localisations, read from the platform the first time and
    // kept for the life of the instance.
    std::vector<std::string> localizations();

    std::size_t hash() const;
    // True when other is a KTBundleInfo (or derived) with an equal path.
    bool isEqual(const KTBundleInfo* other) const;
    bool operator==(const KTBundleInfo& other) const { return isEqual(&other); }

    // The fill steps; they run on the main thread (hopping there when called
    // elsewhere) and store into the cache. setBundleWithPath is for a new
    // instance that no other thread holds yet (bundleWithPath's own).
    void setBundleWithPath(const std::string& path);
    void setLocalizations();

    virtual ~KTBundleInfo() = default;

protected:
    KTBundleInfo() = default;

private:
    ns::Dict info_;
    ns::Dict localizedInfo_;
    std::string path_;
    std::string resourcePath_;
    // Guarded by the class-wide cache lock.
    std::optional<std::vector<std::string>> localizations_;
};

// The path of a "file://" URL with its escapes decoded; nullopt for another
// scheme, another host than the local one, a bad escape, or an escaped NUL.
std::optional<std::string> KTPathOfFileURL(std::string_view url);

namespace KT {

// The running system's version (KTRunningSystemVersion) as "major.minor.patch".
std::string os_version_string();
// The same text for a packed version (major << 24 | minor << 16 | patch << 8).
std::string os_version_string(std::uint32_t packed_version);

// Keys of locale_value.
inline constexpr char kLocaleIdentifier[] = "kCFLocaleIdentifierKey"; // "de_CH"
inline constexpr char kLocaleLanguageCode[] = "kCFLocaleLanguageCodeKey"; // "de"
inline constexpr char kLocaleCountryCode[] = "kCFLocaleCountryCodeKey"; // "CH"

// The current locale's value for key: the locale is the first set of
// LC_ALL, LC_MESSAGES and LANG. Empty text when none is set, for the "C" and
// "POSIX" locales, for an unknown key and when the locale has no such value.
std::string locale_value(std::string_view key);
// The same for a locale name such as "de_CH.UTF-8@euro".
std::string locale_value(std::string_view locale_name, std::string_view key);

} // namespace KT

// The hardware model name: the DMI product name, else the device-tree model;
// empty text when neither can be read.
std::string KTHardwareModelString();
// The first readable, non-empty model of the given files (tests).
std::string KTHardwareModelStringFromFiles(const std::vector<std::string>& model_files);
