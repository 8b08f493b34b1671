// The manifest of a signed bundle as a binary property list.
#include "platform/security/code_signature.h"
#include "platform/security/failure.h"
#include "platform/security/bundle_tree.h"

#include "platform/crypto/digest.h"
#include "platform/foundation/plist.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>

namespace security {

namespace {

// Turns a Manifest into binary property-list bytes and back, and checks contents against its
// digests. encode writes a version and one container each for files, links and folders, and decode
// demands all four under the same keys. decode fills a local Manifest and returns it only once
// each entry has been checked and no path is of two kinds, so a caller gets a whole manifest or
// none. matches rests on digestOf, which looks at files alone.
constexpr char kVersionKey[] = "Version";
constexpr char kFilesKey[] = "Files";
constexpr char kLinksKey[] = "Links";
constexpr char kFoldersKey[] = "Folders";

using detail::fail;

} // namespace

// The pointer leads into files itself, so it must not outlive this Manifest or its entry. A link
// or a folder gives null, as an unknown path does.
const Digest256* Manifest::digestOf(std::string_view relativePath) const
{
    auto it = files.find(relativePath);
    return it == files.end() ? nullptr : &it->second;
}

bool Manifest::matches(std::string_view relativePath, const void* bytes, std::size_t size) const
{
    const Digest256* expected = digestOf(relativePath);
    if (!expected)
        return false;
    auto actual = crypto::sha256(bytes, size);
    // Constant time: the digest of a signed file is no secret, but callers
    // should not have to think about it.
    return CRYPTO_memcmp(actual.data(), expected->data(), actual.size()) == 0;
}

// An empty vector stands for a failure to serialise, not for an empty manifest, which still has
// its version and three empty containers to write.
std::vector<std::uint8_t> Manifest::encode() const
{
    ns::Dict fileDict;
    for (const auto& [path, digest] : files)
        fileDict.set(path, ns::Data(digest.data(), digest.size()));
    ns::Dict linkDict;
    for (const auto& [path, target] : links)
        linkDict.set(path, target);
    ns::Array folderArray;
    for (const auto& path : folders)
        folderArray.push_back(path);
    ns::Dict top;
    top.set(kVersionKey, version);
    top.set(kFilesKey, std::move(fileDict));
    top.set(kLinksKey, std::move(linkDict));
    top.set(kFoldersKey, std::move(folderArray));
    auto data = ns::dataFromPropertyList(top, ns::PropertyListFormat::Binary);
    return data ? data->vector() : std::vector<std::uint8_t>{};
}

std::optional<Manifest> Manifest::decode(std::span<const std::uint8_t> bytes, std::string* error)
{
    ns::Error plistError;
    ns::Value value = ns::propertyListFromData(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &plistError);
    const ns::Dict* top = value.dictPtr();
    if (!top) {
        fail(error, "the manifest is not a property-list dictionary");
        return std::nullopt;
    }
    Manifest manifest;
    auto version = top->int64(kVersionKey);
    // A version that is absent and one that differs are refused alike, before the layout is read
    // under wrong assumptions.
    if (!version || *version != kManifestVersion) {
        fail(error, "unknown manifest version");
        return std::nullopt;
    }
    manifest.version = *version;
    const ns::Dict* fileDict = top->get(kFilesKey).dictPtr();
    const ns::Dict* linkDict = top->get(kLinksKey).dictPtr();
    const ns::Array* folderArray = top->get(kFoldersKey).arrayPtr();
    // encode writes the containers even when they are empty, so an absent one is an error and not
    // a short form.
    if (!fileDict || !linkDict || !folderArray) {
        fail(error, "the manifest lacks its Files, Links or Folders");
        return std::nullopt;
    }
    auto badPath = [&](const std::string& path) {
        fail(error, "the manifest lists a bad path \"" + path + "\"");
        return std::nullopt;
    };
    for (const auto& [path, v] : *fileDict) {
        const ns::Data* d = v.dataPtr();
        if (!isCleanRelativePath(path))
            return badPath(path);
        // Checked before the memcpy below, which copies 32 bytes whatever the data holds; a
        // 20-byte entry would be read past its end.
        if (!d || d->length() != kSHA256Length) {
            fail(error, "the manifest's digest of \"" + path + "\" is not 32 bytes");
            return std::nullopt;
        }
        Digest256 digest;
        std::memcpy(digest.data(), d->bytes(), digest.size());
        manifest.files.emplace(path, digest);
    }
    for (const auto& [path, v] : *linkDict) {
        const std::string* target = v.stringPtr();
        if (!isCleanRelativePath(path))
            return badPath(path);
        if (!target || target->empty()) {
            fail(error, "the manifest's link target of \"" + path + "\" is not a text");
            return std::nullopt;
        }
        manifest.links.emplace(path, *target);
    }
    for (const auto& v : *folderArray) {
        const std::string* path = v.stringPtr();
        if (!path) {
            fail(error, "the manifest lists a folder that is not a text");
            return std::nullopt;
        }
        if (!isCleanRelativePath(*path))
            return badPath(*path);
        manifest.folders.insert(*path);
    }
    // One kind per path.
    for (const auto& [path, target] : manifest.links) {
        // The containers are separate, so one path could stand in two of them. This loop compares
        // links with files and folders, the next folders with files, which covers the three
        // possible pairs.
        if (manifest.files.count(path) || manifest.folders.count(path))
            return badPath(path);
    }
    for (const auto& path : manifest.folders) {
        if (manifest.files.count(path))
            return badPath(path);
    }
    return manifest;
}

} // namespace security
