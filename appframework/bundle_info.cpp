#include "appframework/bundle_info.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/machine_id.h"
#include "base/ostream_format.h"
#include "base/text_utils.h"
#include "base/version_numbers.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"

namespace {

// The class-wide cache: path -> instance, where a null instance is the
// negative marker (the path holds no bundle). Made on first use and never
// destroyed, so that lookups from exit handlers still work.
//
// Lock order: the lock is never held while the main thread is waited for
// (every syncOnMain happens outside it).
struct BundleCache {
    std::shared_mutex lock;
    std::unordered_map<std::string, std::shared_ptr<KTBundleInfo>> entries;

    std::mutex sourceLock;
    KTBundleInfo::PlatformBundleSource source;
};

BundleCache& cache()
{
    static BundleCache* const instance = new BundleCache;
    return *instance;
}

std::shared_ptr<ns::Bundle> platformBundle(const std::string& path)
{
    KTBundleInfo::PlatformBundleSource source;
    {
        std::lock_guard guard(cache().sourceLock);
        source = cache().source;
    }
    return source ? source(path) : ns::Bundle::bundleWithPath(path);
}

// Looks path up; nullopt when the cache has no entry, a null pointer for the
// negative marker.
std::optional<std::shared_ptr<KTBundleInfo>> lookup(const std::string& path)
{
    std::shared_lock guard(cache().lock);
    const auto it = cache().entries.find(path);
    if (it == cache().entries.end())
        return std::nullopt;
    return it->second;
}

} // namespace

std::optional<std::string> KTPathOfFileURL(std::string_view url)
{
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size() || url.substr(0, scheme.size()) != scheme)
        return std::nullopt;
    url.remove_prefix(scheme.size());
    if (url.starts_with("localhost/"))
        url.remove_prefix(9);
    if (!url.starts_with('/'))
        return std::nullopt;
    url = url.substr(0, url.find_first_of("?#"));
    std::string path;
    path.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') {
            path += url[i];
            continue;
        }
        if (i + 2 >= url.size())
            return std::nullopt;
        const int high = KT::hex_digit_value(url[i + 1]);
        const int low = KT::hex_digit_value(url[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return std::nullopt;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

// --- class methods --------------------------------------------------------

std::shared_ptr<KTBundleInfo> KTBundleInfo::bundleWithPath(const std::string& path)
{
    if (path.empty())
        return nullptr;
    if (auto entry = lookup(path))
        return *entry;
    // Two threads asking for the same new path may both fill an instance;
    // the first one stored wins and both get it from the second lookup.
    std::shared_ptr<KTBundleInfo> fresh(new KTBundleInfo);
    fresh->setBundleWithPath(path);
    if (auto entry = lookup(path))
        return *entry;
    return nullptr;
}

std::shared_ptr<KTBundleInfo> KTBundleInfo::bundleWithURL(const std::string& url)
{
    // Paths stand for file URLs throughout the suite; a URL text is taken
    // apart here.
    if (url.starts_with("file:")) {
        const auto path = KTPathOfFileURL(url);
        return path ? bundleWithPath(*path) : nullptr;
    }
    if (url.find("://") != std::string::npos)
        return nullptr;
    return bundleWithPath(url);
}

std::shared_ptr<KTBundleInfo> KTBundleInfo::bundleWithNSBundle(const std::shared_ptr<ns::Bundle>& bundle)
{
    if (!bundle)
        return nullptr;
    std::string path;
    ns::syncOnMain([&] { path = bundle->bundlePath(); });
    return bundleWithPath(path);
}

std::shared_ptr<KTBundleInfo> KTBundleInfo::mainBundle()
{
    std::string path;
    ns::syncOnMain([&] {
        if (const auto bundle = ns::Bundle::mainBundle())
            path = bundle->bundlePath();
    });
    return bundleWithPath(path);
}

void KTBundleInfo::flushCache()
{
    std::unique_lock guard(cache().lock);
    cache().entries.clear();
}

void KTBundleInfo::setPlatformBundleSource(PlatformBundleSource source)
{
    std::lock_guard guard(cache().sourceLock);
    cache().source = std::move(source);
}

// --- fill steps -----------------------------------------------------------

void KTBundleInfo::setBundleWithPath(const std::string& path)
{
    // The instance is not yet shared with any other thread while it is
    // filled; the main thread's writes are seen by the caller once
    // syncOnMain returns.
    ns::syncOnMain([this, &path] {
        const std::shared_ptr<ns::Bundle> bundle = platformBundle(path);
        if (!bundle) {
            std::unique_lock guard(cache().lock);
            cache().entries.try_emplace(path, nullptr);
            return;
        }
        info_ = bundle->infoDictionary();
        localizedInfo_ = bundle->localizedInfoDictionary();
        path_ = bundle->bundlePath();
        resourcePath_ = bundle->resourcePath();
        if (path_.empty())
            return;

        std::shared_ptr<KTBundleInfo> self = weak_from_this().lock();
        if (!self)
            return; // not owned by a shared_ptr: nothing can be cached
        std::unique_lock guard(cache().lock);
        auto& slot = cache().entries[path_];
        // A negative entry under the reported path is stale: the bundle is
        // there now.
        if (!slot)
            slot = std::move(self);
        if (path != path_) {
            // Another spelling of the same folder ("A.app/"): remember it as
            // an alias, so that later lookups of it are one lookup too.
            const std::shared_ptr<KTBundleInfo> stored = slot;
            auto& alias = cache().entries[path];
            if (!alias)
                alias = stored;
        }
    });
}

void KTBundleInfo::setLocalizations()
{
    std::string path;
    {
        std::shared_lock guard(cache().lock);
        if (localizations_)
            return; // the first array obtained stays
        path = path_;
    }
    ns::syncOnMain([this, &path] {
        const std::shared_ptr<ns::Bundle> bundle = platformBundle(path);
        if (!bundle)
            return;
        std::vector<std::string> found = bundle->localizations();
        std::unique_lock guard(cache().lock);
        if (!localizations_)
            localizations_ = std::move(found);
    });
}

// --- instance -------------------------------------------------------------

std::optional<std::string> KTBundleInfo::bundleIdentifier() const
{
    return info_.string(ns::kCFBundleIdentifierKey);
}

std::optional<std::string> KTBundleInfo::executablePath() const
{
    return info_.string(ns::kCFBundleExecutableKey);
}

const ns::Value& KTBundleInfo::objectForInfoDictionaryKey(std::string_view key) const
{
    return info_[key];
}

std::vector<std::string> KTBundleInfo::localizations()
{
    setLocalizations();
    std::shared_lock guard(cache().lock);
    return localizations_.value_or(std::vector<std::string>{});
}

std::size_t KTBundleInfo::hash() const { return std::hash<std::string>{}(path_); }

bool KTBundleInfo::isEqual(const KTBundleInfo* other) const
{
    return other != nullptr && other->path_ == path_;
}

// --- platform strings -------------------------------------------------------

namespace KT {

std::string os_version_string(std::uint32_t packed_version)
{
    const unsigned major = (packed_version >> 24) & 0xFFu;
    const unsigned minor = (packed_version >> 16) & 0xFFu;
    const unsigned patch = (packed_version >> 8) & 0xFFu;
    return KT::format("%u.%u.%u", major, minor, patch);
}

std::string os_version_string() { return os_version_string(KTRunningSystemVersion()); }

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

struct LocaleParts {
    std::string language; // "de"
    std::string country;  // "CH"
};

// language[_territory][.codeset][@modifier] (setlocale(3)); the language is
// 2 or 3 letters, the territory 2 letters or 3 digits. Anything else gives
// no parts at all rather than a guess.
std::optional<LocaleParts> parseLocaleName(std::string_view name)
{
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX")
        return std::nullopt;
    const auto separator = name.find_first_of("_-");
    const std::string_view language = name.substr(0, separator);
    if (language.size() < 2 || language.size() > 3)
        return std::nullopt;
    for (char c : language)
        if (!isAsciiLetter(c))
            return std::nullopt;
    LocaleParts parts{lower(language), {}};
    if (separator != std::string_view::npos) {
        const std::string_view territory = name.substr(separator + 1);
        const bool letters = territory.size() == 2 && isAsciiLetter(territory[0]) && isAsciiLetter(territory[1]);
        const bool digits = territory.size() == 3 && isAsciiDigit(territory[0]) && isAsciiDigit(territory[1]) &&
                            isAsciiDigit(territory[2]);
        if (!letters && !digits)
            return std::nullopt;
        parts.country = upper(territory);
    }
    return parts;
}

const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace

std::string locale_value(std::string_view locale_name, std::string_view key)
{
    const auto parts = parseLocaleName(locale_name);
    if (!parts)
        return {};
    if (key == kLocaleLanguageCode)
        return parts->language;
    if (key == kLocaleCountryCode)
        return parts->country;
    if (key == kLocaleIdentifier)
        return parts->country.empty() ? parts->language : parts->language + "_" + parts->country;
    return {};
}

std::string locale_value(std::string_view key)
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = environment(name))
            return locale_value(value, key);
    return {};
}

} // namespace KT

std::string KTHardwareModelStringFromFiles(const std::vector<std::string>& model_files)
{
    // The same reading as the machine identifier's model source, without its
    // last resort (the architecture name), which is no model.
    return KT::machine_id::file_sources({}, model_files, false).hardware_model();
}

std::string KTHardwareModelString()
{
    return KTHardwareModelStringFromFiles({"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"});
}
