/*
 * Reads an application's install plan and turns it into checked entries, and keeps the replaceable
 * signature checks used on the way. Data runs from a bundle to a file path, to bytes, to a
 * dictionary, and then to a plan object whose entries are built one by one. Trouble with the file
 * is reported through ns::Error and nullopt, while trouble with the dictionary's contents is
 * thrown. An install entry records the device and inode of its source while it is read, and
 * validateAndReturnError compares them with the file found later. The verification settings are
 * shared by the whole process.
 */
#include "appframework/install_plan.h"

#include "appframework/application.h"
#include "appframework/code_signature.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/plist.h"
#include "platform/security/code_signature.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace {

// ---- verification settings ----------------------------------------------

struct VerificationSettings {
    // Guards the three functions below; the atomic flag is read and written without it.
    std::mutex mutex;
    KTInstallVerification::SignatureCheck check;
    KTInstallVerification::SignedContentCheck contentCheck;
    std::function<bool()> minimalSystem;
    std::atomic<bool> always{false};
};

VerificationSettings& settings() {
    // A local static is initialised once even when several threads arrive together, so all callers
    // share one object and one mutex.
    static auto* s = new VerificationSettings; // never freed: used until exit
    return *s;
}

int defaultSignatureCheck(const std::string& path) { return KTCheckCodeSignatureAtPath(path); }

bool defaultSignedContentCheck(const std::string& bundlePath, const std::string& relativePath, std::string_view bytes) {
    auto result = security::verifyBundleItem(bundlePath, relativePath, security::builtInPublicKey());
    // The order of the tests matters: the manifest is dereferenced only once the result is good
    // and a manifest is present. The bytes compared are those the caller holds.
    return result.ok() && result.manifest && result.manifest->matches(relativePath, bytes.data(), bytes.size());
}

bool defaultMinimalSystem() { return KTApplication::minimalSystem(); }

// ---- failures -------------------------------------------------------------

[[noreturn]] void raiseNil(int step) {
    // The number is what tells one missing part from another: raiseNil(317) throws "nil @ 317!".
    throw std::invalid_argument("nil @ " + std::to_string(step) + "!");
}

[[noreturn]] void raiseInvalid(const char* reason) { throw std::invalid_argument(reason); }

// A key's string; nullopt when absent. A value of another kind raises, as the
// entries expect strings for these keys.
std::optional<std::string> stringEntry(const ns::Dict& entry, std::string_view key) {
    const ns::Value* value = entry.find(key);
    // Absent and null count as the same thing. An empty string is returned as a value, because
    // callers give it a meaning of its own, such as the effective user for "User".
    if (value == nullptr || value->isNull()) {
        return std::nullopt;
    }
    if (!value->isString()) {
        raiseInvalid("Invalid resource entry.");
    }
    return *value->stringPtr();
}

// ---- names ------------------------------------------------------------------

std::optional<uid_t> userIDForName(const std::string& name) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no limit to suggest, hence the fallback of 4096 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        // ERANGE means the buffer was too small. From 4096 bytes, eight doublings reach 1 MiB; a
        // further ERANGE then falls through to the failure below, so the loop ends.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An unknown name gives rc 0 with a null result, so both tests are needed. The caller
        // cannot tell an unknown name from a failed lookup.
        if (rc != 0 || result == nullptr) {
            return std::nullopt;
        }
        return result->pw_uid;
    }
}

// Uses the same growing buffer as userIDForName. The group's member list is stored in it too, so a
// large group can need several rounds.
std::optional<gid_t> groupIDForName(const std::string& name) {
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    for (;;) {
        group entry{};
        group* result = nullptr;
        const int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) {
            return std::nullopt;
        }
        return result->gr_gid;
    }
}

// The home folder of the effective user, from the user database (never from
// $HOME: the reader may run as root on behalf of someone else).
std::optional<std::string> effectiveUserHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An empty home counts as none: joinPath with an empty folder would return only the
        // relative remainder.
        if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        // The text is copied because pw_dir points into buffer, which is gone after the return.
        return std::string(result->pw_dir);
    }
}

// "Mask": octal digits only, at most the twelve permission bits.
mode_t parseMask(const std::string& text) {
    // Six octal digits fit in 18 bits, so the sum below cannot overflow. Leading zeros are
    // accepted within that length, as in "000755".
    if (text.empty() || text.size() > 6) {
        raiseInvalid("Invalid resource mask.");
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') {
            raiseInvalid("Invalid resource mask.");
        }
        // "755" gives 7, then 7 * 8 + 5 = 61, then 61 * 8 + 5 = 493, which is 0755.
        value = value * 8 + static_cast<unsigned>(c - '0');
    }
    // "10000" passes the digit test but makes 4096, one more than 07777 (4095).
    if (value > 07777) {
        raiseInvalid("Invalid resource mask.");
    }
    return static_cast<mode_t>(value);
}

// Joins text only and resolves no "." or "..". Both "/a" and "/a/" joined with "b" give "/a/b"; an
// absolute second part replaces the folder altogether.
std::string joinPath(const std::string& folder, const std::string& relative) {
    if (folder.empty()) {
        return relative;
    }
    if (!relative.empty() && relative.front() == '/') {
        return relative;
    }
    if (folder.back() == '/') {
        return folder + relative;
    }
    return folder + "/" + relative;
}

// The source of "From" below the resource root. A source that is absolute or
// holds a ".." component gives none ("nil @ 327!"): it could name a file
// outside the bundle whose signature and ownership were checked, and lexical
// rules cannot resolve ".." the way the kernel does through a link. "." and
// empty components go, so that the last component is the source's own name
// (a destination made from it never becomes the default location itself or
// its parent); "." alone is the resource root.
std::string sourcePath(const std::string& resourceRoot, const std::string& from) {
    // The added slashes let one search find ".." at the start, in the middle or at the end: "a/.."
    // becomes "/a/../", while a name such as "a..b" does not match. front() needs a non-empty
    // string, which the caller ensures.
    if (from.front() == '/' || ("/" + from + "/").find("/../") != std::string::npos) {
        raiseNil(327);
    }
    const std::string standardized = KTStandardizedPath(from).value(); // no "..": always a path
    // With the root "/Apps/X.app", "./Contents//MacOS/tool" gives
    // "/Apps/X.app/Contents/MacOS/tool".
    return standardized == "." ? resourceRoot : joinPath(resourceRoot, standardized);
}

} // namespace

// ---- free functions ------------------------------------------------------------

std::string KTFileURLString(const std::string& path, bool isDirectory) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) {
            absolute = joinPath(cwd, absolute);
        }
    }
    if (isDirectory && (absolute.empty() || absolute.back() != '/')) {
        absolute += '/';
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // The loop variable must be unsigned: a byte of 0x80 or more could otherwise be negative and
    // index outside kHex. Multi-byte characters are encoded byte by byte.
    for (unsigned char c : absolute) {
        // "%", "?" and "#" are not in the plain set, so that a path containing them is not read as
        // an escape, a query or a fragment.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            url += static_cast<char>(c);
        } else {
            // A space (0x20) becomes "%20" and "%" itself becomes "%25".
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0xF];
        }
    }
    return url;
}

std::optional<std::string> KTStandardizedPath(const std::string& path) {
    const bool absolute = !path.empty() && path.front() == '/';
    // The parts are views into path, so no text is copied until the result is put together.
    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        // The case without a slash needs its own branch: npos + 1 wraps to 0, so substr would
        // return the same text again and the loop would not end.
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // "/a/../.." pushes "a", removes it, and meets the second ".." with nothing left,
            // which gives nullopt.
            if (parts.empty()) {
                return std::nullopt;
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += parts[i];
    }
    // Only a relative path can get here empty, such as "", "." or "a/..". The result is therefore
    // never an empty string.
    if (out.empty()) {
        out = ".";
    }
    return out;
}

// ---- verification ---------------------------------------------------------------

namespace KTInstallVerification {

void setSignatureCheck(SignatureCheck check) {
    std::lock_guard lock(settings().mutex);
    // An empty function is stored as it is; checkSignature then falls back to the default.
    settings().check = std::move(check);
}

void setSignedContentCheck(SignedContentCheck check) {
    std::lock_guard lock(settings().mutex);
    settings().contentCheck = std::move(check);
}

void setMinimalSystemQuery(std::function<bool()> query) {
    std::lock_guard lock(settings().mutex);
    settings().minimalSystem = std::move(query);
}

void setVerifiesInMinimalSystem(bool always) { settings().always = always; }

bool verifiesInMinimalSystem() { return settings().always; }

bool shouldVerify() {
    // The flag is tested first, so the minimal-system query is not run at all when checks are
    // always wanted.
    if (settings().always) {
        return true;
    }
    std::function<bool()> query;
    {
        std::lock_guard lock(settings().mutex);
        // The function is copied under the lock and called after its release. A query that itself
        // calls a setter would otherwise deadlock on this non-recursive mutex, and the copy stays
        // valid if another thread replaces the function meanwhile.
        query = settings().minimalSystem;
    }
    return !(query ? query() : defaultMinimalSystem());
}

int checkSignature(const std::string& path) {
    SignatureCheck check;
    {
        std::lock_guard lock(settings().mutex);
        // Copied and called outside the lock as in shouldVerify; a slow check thus does not hold
        // up other users of the settings.
        check = settings().check;
    }
    return check ? check(path) : defaultSignatureCheck(path);
}

bool checkSignedContent(const std::string& bundlePath, const std::string& relativePath, std::string_view bytes) {
    SignedContentCheck check;
    {
        std::lock_guard lock(settings().mutex);
        check = settings().contentCheck;
    }
    return check ? check(bundlePath, relativePath, bytes) : defaultSignedContentCheck(bundlePath, relativePath, bytes);
}

} // namespace KTInstallVerification

// ---- KTInstallResource ------------------------------------------------------------

std::uint64_t KTInstallResource::identityOf(dev_t device, ino_t inode) {
    // The device goes through 32 unsigned bits first, so that a signed device number is not
    // sign-extended. Device 1 and inode 5 give 0x100000005.
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(device)) << 32) ^ static_cast<std::uint64_t>(inode);
}

std::shared_ptr<KTInstallResource> KTInstallResource::installResourceWithDictionary(const ns::Dict& entry,
                                                                                   const std::string& resourceRoot) {
    // The constructor is private, so make_shared could not call it.
    std::shared_ptr<KTInstallResource> resource(new KTInstallResource);

    // 1. "CSV" and "__INA__".
    const ns::Value* csvValue = entry.find(KTInstallResourceCSVKey);
    // "CSV" has to be present even when its value is false; leaving it out is an error, not a way
    // to skip the check.
    if (csvValue == nullptr || csvValue->isNull()) {
        raiseNil(317);
    }
    const bool checkSignature = csvValue->boolValue();
    const bool informationOnly = entry[KTInstallResourceInfoOnlyKey].boolValue();

    // 2. "From".
    if (auto from = stringEntry(entry, KTInstallResourceFromKey); from && !from->empty()) {
        resource->fromRelative_ = *from;
        // from_ must be set before the identity is taken, since uniqueResourceIdentifier reads it.
        resource->from_ = sourcePath(resourceRoot, *from);
        // The identity is taken before and compared after the check, so that
        // the recorded file is the one that was verified.
        const std::uint64_t identity = resource->uniqueResourceIdentifier();
        // When no check is due, the tests after the first && are skipped, including the second
        // lstat. An invalid signature and a file exchanged during the check raise the same
        // exception.
        if (checkSignature && KTInstallVerification::shouldVerify() &&
            (KTInstallVerification::checkSignature(*resource->from_) != 0 ||
             resource->uniqueResourceIdentifier() != identity)) {
            throw std::logic_error("Bad resource.");
        }
        // Zero can never validate later, because validateAndReturnError also requires a non-zero
        // identity.
        resource->expectedID_ = informationOnly ? 0 : identity;
    }

    // 3. "To".
    auto to = stringEntry(entry, KTInstallResourceToKey);
    // "To" must be present but may be empty, which leaves to_ unset.
    if (!to) {
        raiseNil(339);
    }
    if (!to->empty()) {
        if (to->front() != '/') {
            raiseInvalid("Invalid resource destination.");
        }
        // "/usr/local//bin/" becomes "/usr/local/bin", while "/usr/../../x" climbs above the root
        // and is refused.
        auto standardized = KTStandardizedPath(*to);
        if (!standardized) {
            raiseInvalid("Invalid resource destination.");
        }
        if (standardized->empty()) {
            raiseNil(346);
        }
        resource->to_ = std::move(*standardized);
    }

    // 4. "User".
    auto user = stringEntry(entry, KTInstallResourceUserKey);
    if (!user) {
        raiseNil(352);
    }
    // An empty name means the effective user of the reading process; a missing key was refused
    // above. Names are resolved now, so the entry holds a number and later changes to the user
    // database do not affect it.
    if (user->empty()) {
        resource->uid_ = geteuid();
    } else if (auto uid = userIDForName(*user)) {
        resource->uid_ = *uid;
    } else {
        throw std::invalid_argument("Unknown user name: " + *user);
    }

    // 5. "Group".
    auto groupName = stringEntry(entry, KTInstallResourceGroupKey);
    if (!groupName) {
        raiseNil(356);
    }
    if (groupName->empty()) {
        resource->gid_ = getegid();
    } else if (auto gid = groupIDForName(*groupName)) {
        resource->gid_ = *gid;
    } else {
        throw std::invalid_argument("Unknown group name: " + *groupName);
    }

    // 6. "Mask".
    auto mask = stringEntry(entry, KTInstallResourceMaskKey);
    if (!mask) {
        raiseNil(360);
    }
    // Unlike "User" and "Group", an empty "Mask" has no default: parseMask refuses it.
    resource->mask_ = parseMask(*mask);
    return resource;
}

std::shared_ptr<KTUninstallResource> KTInstallResource::uninstallResourceWithDictionary(const ns::Dict& entry) {
    auto path = stringEntry(entry, KTUninstallResourcePathKey);
    if (!path) {
        raiseNil(377);
    }
    std::string expanded;
    // Only these two forms are accepted; "~name/x" and plain relative paths are refused.
    if (path->starts_with("/")) {
        expanded = *path;
    } else if (path->starts_with("~/")) {
        auto home = effectiveUserHome();
        if (!home) {
            raiseNil(384);
        }
        expanded = joinPath(*home, path->substr(2));
    } else {
        raiseInvalid("Invalid resource path.");
    }
    // Standardising comes after the expansion so that ".." also works on the home folder's
    // components: with the home "/home/u", "~/../x" becomes "/home/x".
    auto standardized = KTStandardizedPath(expanded);
    // The leading slash is tested again because the home folder comes from the user database and
    // need not be absolute.
    if (!standardized || standardized->empty() || standardized->front() != '/') {
        raiseInvalid("Invalid resource path.");
    }
    std::shared_ptr<KTUninstallResource> resource(new KTUninstallResource);
    resource->path_ = std::move(*standardized);
    resource->ignoreForcedClean_ = entry[KTUninstallResourceIgnoreForcedKey].boolValue();
    return resource;
}

std::uint64_t KTInstallResource::uniqueResourceIdentifier() const {
    if (!from_) {
        return 0;
    }
    struct stat st {};
    if (lstat(from_->c_str(), &st) != 0) {
        // Zero thus stands for "no identity", which validateAndReturnError does not accept as a
        // match.
        return 0;
    }
    return identityOf(st.st_dev, st.st_ino);
}

bool KTInstallResource::validateAndReturnError(ns::Error* error) const {
    if (error != nullptr) {
        *error = ns::Error();
    }
    if (!from_) {
        return true;
    }
    struct stat st {};
    // A single lstat supplies both the file type and the identity, so the two describe the same
    // file. The test for zero refuses information-only entries, whose expectedID_ is 0.
    const bool valid = lstat(from_->c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
                       identityOf(st.st_dev, st.st_ino) != 0 && identityOf(st.st_dev, st.st_ino) == expectedID_;
    if (valid) {
        return true;
    }
    // A missing source, a symbolic link and an exchanged file all give EPERM; the error does not
    // tell them apart.
    return ns::fail(error, ns::Error::posix(EPERM, ns::Dict{
                                                       {NSURLErrorFailingURLStringErrorKey, KTFileURLString(*from_)},
                                                       {ns::NSFilePathErrorKey, *from_},
                                                   }));
}

// Hashes the same field that operator== compares, so equal resources have equal hashes. All
// entries without a source are equal to each other.
std::size_t KTInstallResource::hash() const { return std::hash<std::optional<std::string>>{}(from_); }

// ---- KTInstallBOM ---------------------------------------------------------------------

std::optional<std::string> KTInstallBOM::BOMURLForBundle(const ns::Bundle& bundle) {
    const std::string path =
        joinPath(bundle.resourcePath(), std::string(KTInstallBOMResourceName) + "." + KTInstallBOMResourceType);
    struct stat st {};
    // Any lstat failure is answered as "no plan", not only a missing file.
    if (lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> KTInstallBOM::BOMDataAtPath(const std::string& path, ns::Error* error) {
    const auto fail = [&](int code) -> std::optional<std::string> {
        ns::fail(error, ns::Error::posix(code, ns::Dict{{NSURLErrorFailingURLStringErrorKey, KTFileURLString(path)},
                                                        {ns::NSFilePathErrorKey, path}}));
        return std::nullopt;
    };
    // O_NONBLOCK: a FIFO put in the plan's place must not hang the reader.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // A symbolic link as the last component ends here, since O_NOFOLLOW makes open fail on it.
    if (fd < 0) {
        return fail(errno);
    }
    struct stat st {};
    // The open descriptor is examined rather than the path, so the answer concerns the very file
    // that is read below. Directories and FIFOs are refused with EINVAL.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(EINVAL);
    }
    if (static_cast<std::uint64_t>(st.st_size) > KTInstallBOMMaxFileSize) {
        close(fd);
        return fail(EFBIG);
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // close may change errno, so the reason for the failed read is kept first.
            const int saved = errno;
            close(fd);
            return fail(saved);
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The size is checked again while reading because the file may have grown since fstat.
        // Exactly 16777216 bytes still pass; one more is refused.
        if (bytes.size() > KTInstallBOMMaxFileSize) {
            close(fd);
            return fail(EFBIG);
        }
    }
    close(fd);
    // An empty file gives an empty string, not nullopt; whether that is a plan is left to the
    // parser.
    return bytes;
}

std::optional<ns::Dict> KTInstallBOM::BOMDictionaryWithData(std::string_view bytes, ns::Error* error) {
    ns::Error parseError;
    ns::Value plist = ns::propertyListFromData(bytes, &parseError);
    if (plist.isDict()) {
        return *plist.dictPtr();
    }
    // A null value means parsing failed, and the parser's error is passed on. A list that parsed
    // but has, say, an array at the top gives EINVAL.
    ns::fail(error, plist.isNull() ? parseError : ns::Error::posix(EINVAL));
    return std::nullopt;
}

std::optional<ns::Dict> KTInstallBOM::BOMDictionaryAtPath(const std::string& path, ns::Error* error) {
    auto bytes = BOMDataAtPath(path, error);
    if (!bytes) {
        return std::nullopt;
    }
    return BOMDictionaryWithData(*bytes, error);
}

std::optional<ns::Dict> KTInstallBOM::BOMDictionaryWithBundle(const ns::Bundle& bundle) {
    auto path = BOMURLForBundle(bundle);
    if (!path) {
        return std::nullopt;
    }
    // No error object is passed, so callers see the same nullopt for an absent plan and an
    // unreadable one.
    return BOMDictionaryAtPath(*path);
}

std::shared_ptr<KTInstallBOM> KTInstallBOM::BOMWithBundle(const ns::Bundle& bundle) {
    // Sources are resolved from the bundle folder, not from its resource folder where the plan
    // lies. That is why a "From" starts with a part such as "Contents/".
    return BOMWithDictionary(BOMDictionaryWithBundle(bundle), bundle.bundlePath());
}

std::shared_ptr<KTInstallBOM> KTInstallBOM::BOMInfoWithBundle(const ns::Bundle& bundle) {
    return BOMWithDictionary(BOMDictionaryWithBundle(bundle), bundle.bundlePath(),
                             [](const ns::Dict& entry) -> std::optional<ns::Dict> {
                                 // An entry without "CSV" stays as it is, so that reading it still
                                 // raises "nil @ 317!". Setting the key here would hide that it is
                                 // missing.
                                 if (!entry.contains(KTInstallResourceCSVKey)) {
                                     return entry;
                                 }
                                 ns::Dict copy = entry;
                                 copy.set(KTInstallResourceCSVKey, false);
                                 copy.set(KTInstallResourceInfoOnlyKey, true);
                                 return copy;
                             });
}

std::shared_ptr<KTInstallBOM> KTInstallBOM::BOMWithDictionary(const std::optional<ns::Dict>& dictionary,
                                                             const std::string& resourceRoot) {
    return BOMWithDictionary(dictionary, resourceRoot, [](const ns::Dict& entry) { return entry; });
}

std::shared_ptr<KTInstallBOM> KTInstallBOM::BOMWithDictionary(const std::optional<ns::Dict>& dictionary,
                                                             const std::string& resourceRoot,
                                                             const InstallResourceFilter& installResourceFilter) {
    // A missing dictionary and a missing "Install" part share the number 132.
    if (!dictionary) {
        raiseNil(132);
    }
    const ns::Dict* install = (*dictionary)[KTInstallBOMInstallKey].dictPtr();
    if (install == nullptr) {
        raiseNil(132);
    }
    std::shared_ptr<KTInstallBOM> plan(new KTInstallBOM);
    plan->forceCleanInstall_ = (*install)[KTInstallBOMForceCleanKey].boolValue();

    if (const std::string* location = (*install)[KTInstallBOMDefaultLocationKey].stringPtr();
        location != nullptr && !location->empty()) {
        // A destination like any other: absolute, and no ".." above the root.
        auto standardized = location->front() == '/' ? KTStandardizedPath(*location) : std::nullopt;
        // A relative location such as "bin" and one above the root such as "/.." both arrive here
        // as nullopt. An empty location was skipped before and counts as not given.
        if (!standardized) {
            raiseInvalid("Invalid resource destination.");
        }
        plan->defaultLocation_ = std::move(*standardized);
    }

    const ns::Array* installEntries = (*install)[KTInstallBOMResourcesKey].arrayPtr();
    // The array has to be there, but it may be empty.
    if (installEntries == nullptr) {
        raiseNil(145);
    }
    for (const ns::Value& value : *installEntries) {
        const ns::Dict* entry = value.dictPtr();
        std::optional<ns::Dict> filtered;
        if (entry != nullptr) {
            // An empty filter function lets entries through unchanged. A value that is not a
            // dictionary never reaches the filter and is refused below with the same number as an
            // entry the filter rejects.
            filtered = installResourceFilter ? installResourceFilter(*entry) : std::optional<ns::Dict>(*entry);
        }
        if (!filtered) {
            raiseNil(150);
        }
        auto resource = KTInstallResource::installResourceWithDictionary(*filtered, resourceRoot);
        if (!resource) {
            raiseNil(150);
        }
        // Entries keep the order of the plan. If a later one throws, the unfinished plan is
        // released with its shared_ptr and the caller receives nothing.
        plan->installResources_.push_back(std::move(resource));
    }

    // "Uninstall" is required as well, even for a plan that removes nothing; its "Resources" array
    // may then be empty. The filter is not applied to these entries.
    const ns::Dict* uninstall = (*dictionary)[KTInstallBOMUninstallKey].dictPtr();
    if (uninstall == nullptr) {
        raiseNil(156);
    }
    const ns::Array* uninstallEntries = (*uninstall)[KTInstallBOMResourcesKey].arrayPtr();
    if (uninstallEntries == nullptr) {
        raiseNil(159);
    }
    for (const ns::Value& value : *uninstallEntries) {
        const ns::Dict* entry = value.dictPtr();
        if (entry == nullptr) {
            raiseNil(164);
        }
        auto resource = KTInstallResource::uninstallResourceWithDictionary(*entry);
        if (!resource) {
            raiseNil(164);
        }
        plan->uninstallResources_.push_back(std::move(resource));
    }
    return plan;
}
