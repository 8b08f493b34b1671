#include "base/version_numbers.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/string_extensions.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/plist.h"

namespace {

// The value of a component's leading digits 0-9, saturated at the 64-bit
// maximum (only the low bits are kept by any packing).
std::uint64_t component_value(const std::string& component)
{
    std::uint64_t v = 0;
    for (char c : component) {
        if (c < '0' || c > '9')
            break;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::numeric_limits<std::uint64_t>::max();
        v = v * 10 + digit;
    }
    return v;
}

struct Packed {
    std::size_t count = 0;
    std::uint64_t v[4] = {0, 0, 0, 0};
};

Packed pack_components(std::optional<std::string_view> version)
{
    Packed p;
    const std::vector<std::string> components = KTVersionComponents(version);
    p.count = components.size();
    for (std::size_t i = 0; i < components.size() && i < 4; ++i)
        p.v[i] = component_value(components[i]);
    return p;
}

std::uint32_t high_three(const Packed& p)
{
    return static_cast<std::uint32_t>((p.v[0] & 0xFF) << 24 | (p.v[1] & 0xFF) << 16 | (p.v[2] & 0xFF) << 8);
}

std::optional<std::string> read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of an os-release assignment, without the quotes and the
// backslash escapes of its shell-like syntax.
std::string os_release_value(std::string_view raw)
{
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front())
        raw = raw.substr(1, raw.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size())
            ++i;
        out += raw[i];
    }
    return out;
}

} // namespace

std::vector<std::string> KTVersionComponents(std::optional<std::string_view> version)
{
    std::vector<std::string> out;
    if (!version)
        return out;
    static const KTCharacterSet build_letters = KTCharacterSet::characterSetWithCharactersInString("abd");
    static const KTCharacterSet not_version = KTCharacterSet::decimalDigitCharacterSet()
                                                  .unionWith(KTCharacterSet::characterSetWithCharactersInString("."))
                                                  .invertedSet();
    const std::string cleaned = NSString::kt_stringByRemovingCharactersInSet(
        NSString::kt_stringByReplacingCharactersInSet(*version, build_letters, "."), not_version);
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = cleaned.find('.', start);
        if (dot == std::string::npos) {
            out.push_back(cleaned.substr(start));
            break;
        }
        out.push_back(cleaned.substr(start, dot - start));
        start = dot + 1;
    }
    return out;
}

std::uint32_t KTVersionFromString(std::optional<std::string_view> version)
{
    const Packed p = pack_components(version);
    if (p.count == 0)
        return 0;
    std::uint32_t v = high_three(p);
    if (p.count >= 4)
        return v | static_cast<std::uint32_t>(p.v[3] & 0xFF);
    return v == 0 ? 0 : v | 0xFF;
}

std::uint32_t KTVersionFromStringIgnoringBuild(std::optional<std::string_view> version)
{
    const Packed p = pack_components(version);
    return p.count == 0 ? 0 : high_three(p);
}

std::uint64_t KTVersionNumberFromString(std::optional<std::string_view> version)
{
    const Packed p = pack_components(version);
    if (p.count == 0)
        return 0;
    const std::uint64_t v = (p.v[0] & 0xFFFFF) << 24 | (p.v[1] & 0xFF) << 16 | (p.v[2] & 0xFF) << 8;
    return v == 0 ? 0 : v | 0xFF;
}

namespace KT::detail {
std::uint32_t running_system_version_from_os_release(std::string_view contents);
} // namespace KT::detail

namespace {

// The file at relative below root, a link in its last component followed
// within root: an absolute target is taken as one below root (the volume
// is another system's, not this one). None after 8 links or when missing.
std::optional<std::string> read_file_below_root(const std::string& root, const std::string& relative)
{
    std::filesystem::path path = std::filesystem::path(root) / relative;
    for (int hops = 0; hops < 8; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)))
            return ec ? std::nullopt : read_file(path.c_str());
        const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec)
            return std::nullopt;
        path = target.is_absolute() ? std::filesystem::path(root) / target.relative_path()
                                    : path.parent_path() / target;
    }
    return std::nullopt;
}

} // namespace

std::uint32_t KTSystemVersionAtURL(const std::string& volumeRoot)
{
    std::string root = volumeRoot;
    if (root.empty() || root.back() != '/')
        root += '/';
    const std::string path = root + "System/Library/CoreServices/SystemVersion.plist";
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        // A Linux system names its version in os-release(5).
        auto contents = read_file_below_root(root, "etc/os-release");
        if (!contents)
            contents = read_file_below_root(root, "usr/lib/os-release");
        return contents ? KT::detail::running_system_version_from_os_release(*contents) & 0xFFFFFF00u : 0;
    }
    const ns::Value plist = ns::propertyListFromFile(path);
    const ns::Dict* dict = plist.dictPtr();
    if (!dict)
        return 0;
    const auto product = dict->string("ProductVersion");
    if (!product)
        return 0;
    return KTVersionFromString(*product) & 0xFFFFFF00u;
}

namespace KT::detail {

std::uint32_t running_system_version_from_os_release(std::string_view contents)
{
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string_view::npos)
            end = contents.size();
        std::string_view line = contents.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with("VERSION_ID="))
            continue;
        const Packed p = pack_components(os_release_value(line.substr(11)));
        // Plain arithmetic on the three parts, as the platform's own version
        // triple is packed: no masking.
        return static_cast<std::uint32_t>(p.v[0] << 24) + static_cast<std::uint32_t>(p.v[1] << 16) +
               static_cast<std::uint32_t>(p.v[2] << 8);
    }
    return 0;
}

} // namespace KT::detail

std::uint32_t KTRunningSystemVersion()
{
    // -1 until computed; two threads that both compute it store the same
    // value, so no lock is needed.
    static std::atomic<std::int64_t> cached{-1};
    std::int64_t v = cached.load(std::memory_order_relaxed);
    if (v < 0) {
        auto contents = read_file("/etc/os-release");
        if (!contents)
            contents = read_file("/usr/lib/os-release");
        v = contents ? KT::detail::running_system_version_from_os_release(*contents) : 0;
        cached.store(v, std::memory_order_relaxed);
    }
    return static_cast<std::uint32_t>(v);
}

namespace NSBundle {

std::string humanReadableName(const ns::Bundle& bundle)
{
    const ns::Dict& info = bundle.infoDictionary();
    if (auto name = info.string(kUpdaterBundleNameKey))
        return *name;
    if (auto name = bundle.localizedInfoDictionary().string(ns::kCFBundleNameKey))
        return *name;
    if (auto name = info.string(ns::kCFBundleNameKey))
        return *name;
    std::string path = bundle.bundlePath();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::string file = path.substr(path.find_last_of('/') + 1);
    const std::size_t dot = file.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        file.erase(dot);
    return file;
}

const ns::Value& kestruneBuildIdentifier(const ns::Bundle& bundle)
{
    return bundle.objectForInfoDictionaryKey(kKTBuildIdentifierKey);
}

const ns::Value& kestruneBuildTimestamp(const ns::Bundle& bundle)
{
    return bundle.objectForInfoDictionaryKey(kKTBuildTimestampKey);
}

std::optional<std::string> versionString(const ns::Bundle& bundle) { return bundle.versionString(); }

std::uint64_t version(const ns::Bundle& bundle)
{
    const auto text = bundle.versionString();
    return text ? KTVersionNumberFromString(*text) : 0;
}

ns::Dict uncachedInfoDictionary(const ns::Bundle& bundle)
{
    const auto fresh = ns::Bundle::bundleWithPath(bundle.bundlePath());
    return fresh ? fresh->infoDictionary() : ns::Dict{};
}

std::uint64_t uncachedVersion(const ns::Bundle& bundle)
{
    const auto text = uncachedInfoDictionary(bundle).string(ns::kCFBundleVersionKey);
    return text ? KTVersionNumberFromString(*text) : 0;
}

std::optional<std::string> marketingVersionString(const ns::Bundle& bundle) { return bundle.shortVersionString(); }

std::uint32_t marketingVersion(const ns::Bundle& bundle)
{
    const auto text = bundle.shortVersionString();
    return text ? KTVersionFromString(*text) : 0;
}

std::uint32_t minimumSystemVersion(const ns::Bundle& bundle)
{
    const auto text = bundle.infoDictionary().string(kLSMinimumSystemVersionKey);
    return text ? KTVersionFromString(*text) & 0xFFFFFF00u : 0;
}

std::string kestruneHelpersPath(const ns::Bundle& bundle) { return bundle.bundlePath() + "/Contents/Helpers"; }

std::string pathForHelper(const ns::Bundle& bundle, std::string_view name)
{
    return kestruneHelpersPath(bundle) + "/" + std::string(name);
}

std::string URLForLoginItem(const ns::Bundle& bundle, std::string_view name)
{
    return bundle.bundlePath() + "/Contents/Library/LoginItems/" + std::string(name);
}

} // namespace NSBundle
