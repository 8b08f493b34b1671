#include "iconmere/icon_pack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "base/foundation_extensions.h"
#include "base/string_extensions.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/plist.h"

namespace {

// The image's absolute path when the pack's relative path stays inside the
// pack folder (no absolute path, no "..", no empty name); nullopt otherwise.
std::optional<std::string> imageInsidePack(const std::string& folder, const std::string& relative)
{
    if (relative.empty() || relative.front() == '/') return std::nullopt;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const auto slash = relative.find('/', start);
        const std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return (folder.ends_with('/') ? folder : folder + "/") + relative;
}

// Whether the image can be reached; the reason when not.
bool reachable(const std::string& image, std::string& why)
{
    struct stat st {};
    if (::stat(image.c_str(), &st) == 0) return true;
    why = std::strerror(errno);
    return false;
}

std::string fileNameWithoutExtension(const std::string& path)
{
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// The error line of a pack whose icon list is malformed, with the call stack.
void logMalformedIcons(const char* function, unsigned line, const std::string& what, const std::string& folder)
{
    std::string stack;
    for (const auto& address : NSException::kt_formattedCallStackReturnAddresses(KT::call_stack_return_addresses()))
        stack += (stack.empty() ? "" : " ") + address;
    KTLogError("%s::%u Exception: %s Backtrace: %s", function, line, (what + " in " + folder).c_str(), stack.c_str());
}

} // namespace

std::function<void(const std::string& image)>& KTIconPack::missingIconRetryHookForTesting()
{
    static std::function<void(const std::string&)> hook;
    return hook;
}

std::optional<ns::Dict> KTIconPack::localizedInfoDictionaryFromURL(const std::string& folder)
{
    std::vector<std::string> languages = ns::Bundle::preferredLanguages();
    languages.push_back("en");
    std::optional<ns::Dict> info;
    for (const auto& language : languages) {
        const ns::Value read = ns::propertyListFromFile(folder + "/" + language + ".lproj/Info.plist");
        if (const ns::Dict* dict = read.dictPtr()) {
            info = *dict;
            break;
        }
    }
    if (!info) return std::nullopt;

    std::vector<ns::Dict> icons;
    if (const ns::Value* list = info->find("icons")) {
        const ns::Array* array = list->arrayPtr();
        if (!array) {
            logMalformedIcons(__func__, __LINE__, "\"icons\" is not an array", folder);
            return std::nullopt;
        }
        for (const ns::Value& entry : *array) {
            const ns::Dict* record = entry.dictPtr();
            const std::string* relative = record ? record->find("path") ? record->get("path").stringPtr() : nullptr
                                                 : nullptr;
            if (!record || !relative) {
                logMalformedIcons(__func__, __LINE__, "an icon is not a dictionary with a \"path\"", folder);
                return std::nullopt;
            }
            const auto image = imageInsidePack(folder, *relative);
            if (!image) {
                KTLogWarning("Missing pack icon: %s -- %s", relative->c_str(), "the path leaves the pack folder");
                continue;
            }
            std::string why;
            if (!reachable(*image, why)) {
                // A pack just extracted may not be visible at once.
                if (auto& hook = missingIconRetryHookForTesting()) hook(*image);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (!reachable(*image, why)) {
                    KTLogWarning("Missing pack icon: %s -- %s", image->c_str(), why.c_str());
                    continue;
                }
            }
            ns::Dict icon = *record;
            icon.set("URL", ns::Value(*image));
            icons.push_back(std::move(icon));
        }
    }
    if (icons.empty()) return std::nullopt;
    std::stable_sort(icons.begin(), icons.end(), [](const ns::Dict& a, const ns::Dict& b) {
        return NSString::caseInsensitiveNumericCompare(a.string("name").value_or(""), b.string("name").value_or("")) <
               0;
    });
    ns::Array::Storage values;
    for (auto& icon : icons) values.emplace_back(std::move(icon));
    info->set("icons", ns::Value(ns::Array(std::move(values))));
    return info;
}

void KTIconPack::setInfo(const ns::Dict& info, const std::string& url)
{
    const auto name = info.string("name");
    const auto description = info.string("description");
    if (!name || !description) KTLogWarning("Malformed pack: %s", url.c_str());
    name_ = name.value_or(KTIconPackUnknownName);
    description_ = description.value_or("");
    category_ = info.string("category").value_or("");
    categoryName_ = info.string("categoryLocalizedName").value_or("");
    version_ = static_cast<std::uint32_t>(info.uint64("version").value_or(0));
    icons_.clear();
    if (const ns::Value* list = info.find("icons"))
        if (const ns::Array* array = list->arrayPtr())
            for (const ns::Value& entry : *array)
                if (const ns::Dict* record = entry.dictPtr()) icons_.push_back(*record);
}

std::shared_ptr<KTIconPack> KTIconPack::iconPackWithURL(const std::string& folder)
{
    const auto info = localizedInfoDictionaryFromURL(folder);
    if (!info) return nullptr;
    auto pack = std::make_shared<KTIconPack>();
    pack->setInfo(*info, folder);
    return pack;
}

std::shared_ptr<KTIconPack> KTIconPack::iconPackWithDictionary(const ns::Dict& info)
{
    if (!info.string("name")) return nullptr;
    auto pack = std::make_shared<KTIconPack>();
    pack->setInfo(info, info.string("name").value_or(""));
    return pack;
}

std::shared_ptr<KTIconPack> KTIconPack::iconPackWithImageURLs(const std::vector<std::string>& imageURLs,
                                                              const std::vector<std::string>& names,
                                                              const std::string& name,
                                                              const std::optional<std::string>& description)
{
    auto pack = std::make_shared<KTIconPack>();
    pack->name_ = name;
    pack->description_ = description.value_or("");
    for (std::size_t i = 0; i < imageURLs.size(); ++i) {
        const std::string title = i < names.size() ? names[i] : fileNameWithoutExtension(imageURLs[i]);
        pack->icons_.push_back(ns::Dict{{"URL", ns::Value(imageURLs[i])}, {"name", ns::Value(title)}});
    }
    return pack;
}

KTIconPack& KTIconPack::packByInsertingIconsFromPack(const KTIconPack* other)
{
    if (!other) return *this;
    std::vector<ns::Dict> icons = other->iconInfo();
    icons.insert(icons.end(), icons_.begin(), icons_.end());
    icons_ = std::move(icons);
    return *this;
}

bool KTIconPack::acceptsKindOf(const KTIconPack&) const
{
    return true;
}

bool KTIconPack::isEqual(const KTIconPack& other) const
{
    return acceptsKindOf(other) && name_ == other.name_ && (&icons_ == &other.icons_ || icons_ == other.icons_);
}

std::size_t KTIconPack::hash() const
{
    return std::hash<std::string>{}(name_);
}
