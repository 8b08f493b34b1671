/*
 * Carries out an application bundle's install plan on disk. An operation first checks the bundle's
 * signature, reads the plan file afresh, and compares those bytes with the signed ones; the
 * KTInstallBOM built from them is handed down to the install and uninstall steps. Destinations are
 * split into components and reached from the install root through descriptors, while a joined text
 * path goes along for error reports. The first error ends the operation and travels back as an
 * optional, where nullopt means success. The completion variants run the same synchronous methods
 * on a background queue and answer on the main queue.
 */
#include "appframework/trusted_installer.h"

#include "appframework/install_file_operations.h"
#include "base/async_queue.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <stdexcept>

namespace fsx = KT::install_fs;

namespace {

// The path goes in twice, as a file URL and as plain text, so that a handler can use either. The
// failure reason key is left out when no reason is given, so its absence means that the code alone
// explains the error.
ns::Error posixError(int code, const std::string& path, bool isDirectory = false,
                     std::optional<std::string> reason = std::nullopt) {
    ns::Dict info{
        {NSURLErrorFailingURLStringErrorKey, KTFileURLString(path, isDirectory)},
        {ns::NSFilePathErrorKey, path},
    };
    if (reason) {
        info.set(ns::NSLocalizedFailureReasonErrorKey, *reason);
    }
    return ns::Error::posix(code, std::move(info));
}

ns::Error fileError(const fsx::FileError& error) { return posixError(error.code, error.path); }

// Exactly one slash ends up at the seam: trailing slashes of root are dropped and one is added
// when path does not start with its own. "/mnt/" with "/opt/App" gives "/mnt/opt/App", and root
// "/" shrinks to nothing first, so "/opt/App" stays as it is.
std::string joinRoot(const std::string& root, const std::string& path) {
    std::string joined = root;
    while (!joined.empty() && joined.back() == '/') {
        joined.pop_back();
    }
    if (path.empty() || path.front() != '/') {
        joined += '/';
    }
    joined += path;
    return joined.empty() ? "/" : joined;
}

// Trailing slashes are dropped first, so "/a/Tool/" gives "Tool" rather than an empty name. The
// loop stops at one character, so "/" survives it and yields an empty string.
std::string lastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Runs work on the default-priority global queue and hands its result to
// completion on the main queue.
void runAsync(std::function<std::optional<ns::Error>()> work, KTTrustedInstaller::Completion completion) {
    // The lambda is mutable because it moves completion onwards into the main queue block, which
    // makes the task good for a single run.
    std::packaged_task<void()> task([work = std::move(work), completion = std::move(completion)]() mutable {
        std::optional<ns::Error> result;
        try {
            result = work();
        } catch (const std::exception& e) {
            // The caller answers every request; an unexpected failure is
            // still an answer.
            result = ns::Error::posix(EIO, ns::Dict{{ns::NSLocalizedFailureReasonErrorKey, std::string(e.what())}});
        }
        ns::mainQueue().async([completion = std::move(completion), result = std::move(result)]() {
            if (completion) {
                completion(result);
            }
        });
    });
    KT::async::default_queue().async(std::move(task));
}

} // namespace

KTTrustedInstaller::KTTrustedInstaller(std::string bomPath, std::string resourceRoot, ns::Dict bom)
    : bomPath_(std::move(bomPath)), resourceRoot_(std::move(resourceRoot)), bom_(std::move(bom)) {}

std::shared_ptr<KTTrustedInstaller> KTTrustedInstaller::installerWithBundle(const std::shared_ptr<ns::Bundle>& bundle) {
    if (!bundle) {
        return nullptr;
    }
    return installerWithBundle(*bundle);
}

std::shared_ptr<KTTrustedInstaller> KTTrustedInstaller::installerWithBundle(const ns::Bundle& bundle) {
    auto path = KTInstallBOM::BOMURLForBundle(bundle);
    if (!path) {
        return nullptr;
    }
    return initWithBOMURL(*path, bundle.bundlePath());
}

// The dictionary parsed here weeds out an unreadable plan early and fills bom() until an operation
// runs. Install and uninstall do not act on it: readVerifiedPlan replaces it first.
std::shared_ptr<KTTrustedInstaller> KTTrustedInstaller::initWithBOMURL(const std::string& bomPath,
                                                                      const std::string& resourceRoot) {
    auto bom = KTInstallBOM::BOMDictionaryAtPath(bomPath);
    if (!bom) {
        return nullptr;
    }
    // The constructor is private, so std::make_shared cannot reach it. The object has to be owned
    // by a shared_ptr from the start, since the asynchronous methods call shared_from_this.
    return std::shared_ptr<KTTrustedInstaller>(new KTTrustedInstaller(bomPath, resourceRoot, std::move(*bom)));
}

std::string KTTrustedInstaller::installPathForURL(const std::string& path) const {
    if (!installRoot_) {
        return path;
    }
    return joinRoot(*installRoot_, path);
}

// A result of 0 from checkSignature means a valid signature. When shouldVerify is false the check
// is passed over and the bundle counts as verified.
std::optional<ns::Error> KTTrustedInstaller::verifyBundle() const {
    if (KTInstallVerification::shouldVerify() && KTInstallVerification::checkSignature(resourceRoot_) != 0) {
        return posixError(static_cast<int>(KTTrustedInstallerErrorBadSignature), resourceRoot_, true);
    }
    return std::nullopt;
}

// plan may be used only when nullopt comes back. Both install and uninstall start here, so neither
// touches a destination before the signature and the plan have been accepted.
std::optional<ns::Error> KTTrustedInstaller::readVerifiedPlan(std::shared_ptr<KTInstallBOM>& plan) {
    if (auto error = verifyBundle()) {
        return error;
    }
    // Read again now that the bundle is verified: the plan that is acted on
    // is never one read before the check. And the bytes read must be the ones
    // the signature lists, so that a plan swapped after the check is refused.
    ns::Error readError;
    auto bytes = KTInstallBOM::BOMDataAtPath(bomPath_, &readError);
    if (!bytes) {
        return posixError(EINVAL, resourceRoot_, true, readError.localizedDescription());
    }
    if (KTInstallVerification::shouldVerify()) {
        // Signed content is looked up by its path inside the bundle. With root "/a/App.app" and
        // plan "/a/App.app/Contents/p", the prefix is "/a/App.app/" and the relative path
        // "Contents/p". The closing slash keeps a sibling such as "/a/App.app2/p" from matching; a
        // plan outside the bundle has no relative path and is refused.
        const std::string prefix = resourceRoot_.ends_with('/') ? resourceRoot_ : resourceRoot_ + "/";
        const bool inside = bomPath_.starts_with(prefix) && bomPath_.size() > prefix.size();
        const auto relative = inside ? KTStandardizedPath(bomPath_.substr(prefix.size())) : std::nullopt;
        if (!relative || relative->starts_with("/") ||
            !KTInstallVerification::checkSignedContent(resourceRoot_, *relative, *bytes)) {
            return posixError(static_cast<int>(KTTrustedInstallerErrorBadSignature), resourceRoot_, true,
                              std::string("The install plan is not the signed one."));
        }
    }
    // Parses the bytes held in memory, the same ones compared above. Reading the file again here
    // would undo that comparison.
    auto dictionary = KTInstallBOM::BOMDictionaryWithData(*bytes, &readError);
    if (!dictionary) {
        return posixError(EINVAL, resourceRoot_, true, readError.localizedDescription());
    }
    bom_ = *dictionary;
    try {
        // Building the plan can throw or give null; both become EINVAL, so callers may dereference
        // plan after a nullopt.
        plan = KTInstallBOM::BOMWithDictionary(bom_, resourceRoot_);
    } catch (const std::exception& e) {
        return posixError(EINVAL, resourceRoot_, true, std::string(e.what()));
    }
    if (!plan) {
        return posixError(EINVAL, resourceRoot_, true);
    }
    return std::nullopt;
}

// An explicit destination wins; otherwise the source's last component is put under the default
// location. Default "/opt/X" with source "/b/Contents/Tool" gives "/opt/X/Tool", and an entry
// without a source gives the default location itself. The result does not yet contain the install
// root, which installEntry applies.
std::optional<ns::Error> KTTrustedInstaller::destinationOf(const KTInstallBOM& plan, const KTInstallResource& entry,
                                                          std::string& destination) const {
    std::string planned;
    if (entry.to()) {
        planned = *entry.to();
    } else if (plan.defaultLocation()) {
        planned = *plan.defaultLocation();
        if (entry.from()) {
            planned += "/" + lastComponent(*entry.from());
        }
    } else {
        return posixError(EINVAL, entry.from().value_or(resourceRoot_), false,
                          std::string("Install entry without destination."));
    }
    auto standardized = KTStandardizedPath(planned);
    // The root itself is refused because installEntry removes whatever stands at the destination
    // before it copies.
    if (!standardized || standardized->empty() || standardized->front() != '/' || *standardized == "/") {
        return posixError(EINVAL, planned, false, std::string("Invalid resource destination."));
    }
    destination = *standardized;
    return std::nullopt;
}

// Installs one entry in a fixed order: destination, source checks, removal of the old item, copy,
// owner, mode. The source is checked before the removal, so an entry with a bad source leaves the
// installed item in place.
std::optional<ns::Error> KTTrustedInstaller::installEntry(const KTInstallBOM& plan,
                                                         const KTInstallResource& entry) const {
    std::string destination;
    if (auto error = destinationOf(plan, entry, destination)) {
        return error;
    }
    const std::string root = installRoot_.value_or("/");
    const std::string shownPath = installPathForURL(destination);
    const auto components = fsx::splitComponents(destination);

    // An entry without a source asks for a folder: the whole destination path is created, and no
    // owner or mode from the entry is applied.
    if (!entry.from()) {
        if (auto error = fsx::makeFolders(root, components)) {
            return fileError(error);
        }
        return std::nullopt;
    }

    ns::Error invalid;
    if (!entry.validateAndReturnError(&invalid)) {
        return invalid;
    }
    // The source is opened without following a link and must still be the
    // file the plan recorded: the copy reads from this very descriptor.
    const std::string& source = *entry.from();
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The device and inode are then read from the
    // descriptor, so a different file put under the same name after validation fails with EPERM.
    fsx::FileDescriptor sourceFd(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat sourceStat {};
    if (!sourceFd.valid() || fstat(sourceFd.get(), &sourceStat) != 0 ||
        KTInstallResource::identityOf(sourceStat.st_dev, sourceStat.st_ino) != entry.expectedID()) {
        return posixError(EPERM, source);
    }

    // Removal and copy both use this parent descriptor, so they act in the same folder even if its
    // path is renamed in between. The removal's result is dropped; the copy that follows decides
    // whether the entry fails.
    fsx::Location location;
    if (auto error = fsx::openParent(root, components, false, location)) {
        return fileError(error);
    }
    (void)fsx::removeItem(location.parent.get(), location.name, shownPath);

    // The copy leaves the quarantine attribute behind, so that nothing
    // installed carries it.
    fsx::FileDescriptor top;
    if (auto error = fsx::copyItem(sourceFd.get(), sourceStat, location.parent.get(), location.name, shownPath,
                                   KTQuarantineAttributeName, top)) {
        return fileError(error);
    }
    // For a folder the contents get the entry's owner and group too, while the entry's mode goes
    // to the top item alone.
    if (S_ISDIR(sourceStat.st_mode)) {
        fsx::chownTree(top.get(), entry.uid(), entry.gid());
    }
    // Owner first: chown clears set-user-id bits that the mode then sets.
    if (fchown(top.get(), entry.uid(), entry.gid()) != 0 || fchmod(top.get(), entry.mask()) != 0) {
        // The condition stops at the first call that fails, so errno belongs to that call.
        return posixError(errno, shownPath);
    }
    return std::nullopt;
}

std::optional<ns::Error> KTTrustedInstaller::install() {
    std::shared_ptr<KTInstallBOM> plan;
    if (auto error = readVerifiedPlan(plan)) {
        return error;
    }
    // The forced clean runs before the first entry is installed, so an error in it ends the
    // install with nothing new in place.
    if (plan->forceCleanInstall()) {
        if (auto error = uninstallUsingBOM(*plan, true)) {
            return error;
        }
    }
    for (const auto& entry : plan->installResources()) {
        if (auto error = installEntry(*plan, *entry)) {
            KTLogError("install of %s failed: %s", entry->from().value_or(entry->to().value_or("?")).c_str(),
                       error->description().c_str());
            return error;
        }
    }
    return std::nullopt;
}

void KTTrustedInstaller::install(Completion completion) {
    // The captured pointer keeps the installer alive until the work has run, even if the caller
    // lets go of its own at once.
    auto self = shared_from_this();
    runAsync([self] { return self->install(); }, std::move(completion));
}

std::optional<ns::Error> KTTrustedInstaller::uninstall() {
    std::shared_ptr<KTInstallBOM> plan;
    if (auto error = readVerifiedPlan(plan)) {
        return error;
    }
    return uninstallUsingBOM(*plan, false);
}

void KTTrustedInstaller::uninstall(Completion completion) {
    auto self = shared_from_this();
    runAsync([self] { return self->uninstall(); }, std::move(completion));
}

std::optional<ns::Error> KTTrustedInstaller::uninstallUsingBOM(const KTInstallBOM& plan, bool forced) const {
    const std::string root = installRoot_.value_or("/");
    for (const auto& entry : plan.uninstallResources()) {
        if (forced && entry->ignoreForcedClean()) {
            continue;
        }
        const std::string shownPath = installPathForURL(entry->path());
        // Paths are checked one at a time as the loop reaches them, so items ahead of a bad path
        // have already been removed when EINVAL is returned.
        auto standardized = KTStandardizedPath(entry->path());
        if (!standardized || standardized->front() != '/' || *standardized == "/") {
            return posixError(EINVAL, shownPath, false, std::string("Invalid resource path."));
        }
        const auto components = fsx::splitComponents(*standardized);
        fsx::Location location;
        // An error from opening the parent skips the removal but meets the same filter below, so a
        // missing parent folder counts as removed just like a missing item.
        fsx::FileError error = fsx::openParent(root, components, false, location);
        if (!error) {
            // A link is removed as a link (unlinkat never follows it).
            error = fsx::removeItem(location.parent.get(), location.name, shownPath);
        }
        // Gone already (or its folder is not a folder): nothing to remove.
        if (error && error.code != ENOENT && error.code != ENOTDIR) {
            return fileError(error);
        }
    }
    return std::nullopt;
}
