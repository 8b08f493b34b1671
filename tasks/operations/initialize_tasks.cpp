/*
 * Turns a request to erase a disk or format a volume into a daemon command. For a whole disk, a
 * factory settles the scheme and an ordered array of volume entries, built from one file-system
 * type or from the volumes now on the disk, and start() later sends both. For a single volume, the
 * format and name are fixed at creation and sent as one synchronous request. VLInitializeMediaTask
 * chooses between the two and answers null where the layout cannot be reproduced. Both APFS
 * decisions, for a single type and for a container, go through one process-wide policy guarded by
 * a mutex.
 */
#include "tasks/operations/initialize_tasks.h"

#include <unistd.h>

#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <mutex>
#include <set>
#include <stdexcept>

#include "base/string_extensions.h"
#include "media/media.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/synchronous_request.h"
#include "tasks/task_text.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

constexpr std::uint16_t kTraceInitialize = 1012;

template <class... Args>
void initTrace(std::uint8_t level, const char* format, const Args&... args)
{
    // The flag belongs to one instantiation of the template, so the declaration runs once for each
    // combination of argument types and must tolerate being repeated. It comes before the first
    // write of that combination.
    static std::once_flag once;
    std::call_once(once, [] { KT::trace::declare_subsystem(kTraceInitialize, "initialize"); });
    if (auto log = KT::trace::global_logger()) log->write(kTraceInitialize, 0, level, format, args...);
}

std::mutex& policyMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to shared state, so callers must hold policyMutex() for as long as they
// use it. The slot starts with a default policy and is never null, because setFilesystemPolicy
// replaces null with a new default.
std::shared_ptr<VLFilesystemSupportPolicy>& policySlot()
{
    static std::shared_ptr<VLFilesystemSupportPolicy> policy = std::make_shared<VLDefaultFilesystemPolicy>();
    return policy;
}

// Asks the policy afresh on each call and keeps no answer, so a newly installed policy takes
// effect at once. The mutex is already released when the policy's own method runs.
bool apfsSupported()
{
    auto policy = VLInitializeTask::filesystemPolicy();
    return policy && policy->apfsSupported();
}

// The personality of an APFS volume by its case sensitivity.
const char* apfsPersonality(bool caseSensitive) { return caseSensitive ? "Case-sensitive APFS" : "APFS"; }

// The recovery partition gets room beyond its volume for the partition
// map's alignment on the device's block size.
std::uint64_t recoveryExtra(std::uint32_t blockSize) { return blockSize < 4096 ? 0x4800A00u : 0xAC0B000u; }

// A name from the delegate wins even when it is empty: it then becomes the default name and does
// not fall back to the media's own. The media is asked only when the delegate gives nullopt or
// there is no delegate.
std::string nameFor(const std::shared_ptr<KTMedia>& media, VLInitializeTaskDelegate* delegate)
{
    std::optional<std::string> name;
    if (delegate) name = delegate->volumeNameForMedia(media);
    if (!name) name = media->volumeName();
    return name->empty() ? std::string(VLDefaultVolumeName) : *name;
}

// The APFS volume entries of container among media (list order); each one
// taken is added to handled when handled is given.
ns::Array apfsVolumeEntries(const std::shared_ptr<KTMedia>& container,
                            const std::vector<std::shared_ptr<KTMedia>>& media, VLInitializeTaskDelegate* delegate,
                            std::set<const KTMedia*>* handled)
{
    ns::Array entries;
    for (const auto& m : media) {
        // Parents are compared by pointer, so the container must be the same object that the
        // volumes hold as their parent.
        if (!m || m->parent() != container) continue;
        // Marking the volume here makes the main loop of initializeDiskTemplate skip it later;
        // otherwise it would be taken for the start of a second container.
        if (handled) handled->insert(m.get());
        const auto mounted = delegate ? delegate->shouldVolumeBeMounted(m) : std::nullopt;
        // A member of a volume group is written with flags 0 and not with its present roles.
        // "nomount" is 1 only for an explicit false from the delegate; no answer counts as
        // mounted.
        entries.push_back(ns::Value(ns::Dict{
            {"type", apfsPersonality(m->isCaseSensitive())},
            {"name", nameFor(m, delegate)},
            {"flags", static_cast<std::uint64_t>(m->volumeGroupMember() ? 0u : m->APFSRoles())},
            {"nomount", static_cast<std::int64_t>(mounted.has_value() && !*mounted ? 1 : 0)},
        }));
    }
    return entries;
}

// ICU replaces malformed UTF-8 with U+FFFD, which windows-1252 cannot hold, so such a name fails
// the FAT encoding test.
icu::UnicodeString utf16(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }

std::string utf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The first limit UTF-16 units of text, never splitting a surrogate pair.
std::string prefixUnits(const icu::UnicodeString& text, int32_t limit)
{
    // With limit 11 and a lead surrogate at index 10, the cut moves back to 10 units. When the
    // text is no longer than the limit nothing is cut, and the test on length also keeps charAt
    // inside the text.
    if (limit > 0 && limit < text.length() && U16_IS_LEAD(text.charAt(limit - 1))) --limit;
    return utf8(text.tempSubString(0, limit));
}

bool encodableInWindowsLatin1(const icu::UnicodeString& text)
{
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open("windows-1252", &status);
    if (U_FAILURE(status)) return false;
    // Without the stop callback the converter would write a substitute for an unmappable character
    // and report success, and the test would accept the name.
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    char buffer[1024];
    const int32_t units = text.length();
    // The buffer bounds the test: text of 1024 units or more is answered false without being
    // converted. The status is reused for this, so the converter is still closed on the way out.
    if (U_SUCCESS(status) && units < static_cast<int32_t>(sizeof buffer))
        ucnv_fromUChars(converter, buffer, sizeof buffer, text.getBuffer(), units, &status);
    else
        status = U_BUFFER_OVERFLOW_ERROR;
    ucnv_close(converter);
    return U_SUCCESS(status);
}

bool containsLowercaseLetter(const icu::UnicodeString& text)
{
    // Walks by code point, so a letter outside the basic plane is classified whole and the index
    // moves on by two units.
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        if (u_charType(c) == U_LOWERCASE_LETTER) return true;
        i += U16_LENGTH(c);
    }
    return false;
}

const KTCharacterSet& windowsInvalidCharacters()
{
    static const KTCharacterSet set = KTCharacterSet::characterSetWithCharactersInString(".:\\/*?<>|\t");
    return set;
}

} // namespace

// --- VLInitializeTask ---------------------------------------------------------

bool VLDefaultFilesystemPolicy::apfsSupported() const
{
    // Where newfs_apfs finds the formatter it runs.
    return ::access("/usr/sbin/mkapfs", X_OK) == 0;
}

// Returns a shared pointer copied under the lock, so a policy stays alive for its caller even if
// another thread replaces it meanwhile.
std::shared_ptr<VLFilesystemSupportPolicy> VLInitializeTask::filesystemPolicy()
{
    std::lock_guard lock(policyMutex());
    return policySlot();
}

void VLInitializeTask::setFilesystemPolicy(std::shared_ptr<VLFilesystemSupportPolicy> policy)
{
    std::lock_guard lock(policyMutex());
    // If the slot held the last reference, the old policy is destroyed while the mutex is held, so
    // a policy's destructor must not call back into these two functions.
    policySlot() = policy ? std::move(policy) : std::make_shared<VLDefaultFilesystemPolicy>();
}

void VLInitializeTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kTerminateWhenFinished, vltask::kMaySuspend);
}

std::shared_ptr<VLInitializeTask> VLInitializeTask::initWithMedia(std::shared_ptr<KTMedia> disk)
{
    return initWithMedia(std::move(disk), 2, std::nullopt);
}

// The scheme and template are stored as given, without checks; start() reads them later. An absent
// template is kept distinct from an empty array, since start() leaves "volumes" out only for the
// former.
std::shared_ptr<VLInitializeTask> VLInitializeTask::initWithMedia(std::shared_ptr<KTMedia> disk, std::int32_t scheme,
                                                                  std::optional<ns::Array> diskTemplate)
{
    if (!disk) return nullptr;
    auto task = VLTask::create<VLInitializeTask>(std::move(disk));
    task->scheme_ = scheme;
    task->template_ = std::move(diskTemplate);
    return task;
}

std::shared_ptr<VLInitializeTask> VLInitializeTask::initializeMedia(std::shared_ptr<KTMedia> disk,
                                                                    std::int32_t scheme, KTMediaFSType fsType,
                                                                    const std::optional<std::string>& name)
{
    if (scheme == 4) scheme = 2;
    const char* type = nullptr;
    // Plain HFS and HFS+ are both written as journaled HFS+. The default file system becomes
    // case-sensitive APFS, while the APFS type itself becomes the case-insensitive one. Without
    // APFS support, type stays null and ends in the refusal below.
    switch (fsType) {
    case kKTMediaFSTypeHFS:
    case kKTMediaFSTypeHFSPlus:
    case kKTMediaFSTypeHFSPlusJ: type = "JHFS+"; break;
    case kKTMediaFSTypeHFSPlusCSJ: type = "JHFSX"; break;
    case kKTMediaFSTypeFAT: type = "FAT32"; break;
    case kKTMediaFSTypeExFAT: type = "ExFAT"; break;
    case kKTMediaFSTypeAPFS:
        if (apfsSupported()) type = apfsPersonality(false);
        break;
    case VLDefaultFileSystemType:
        if (apfsSupported()) type = apfsPersonality(true);
        break;
    default: break;
    }
    if (!type) {
        initTrace(2, "No volume format for file-system type %d", fsType);
        return nullptr;
    }
    // The entry has no "size", so the volume takes the whole disk. Only a missing name gets the
    // default; an empty string is passed on, so callers must turn it into nullopt first.
    ns::Array entries{ns::Value(ns::Dict{{"type", type}, {"name", name.value_or(VLDefaultVolumeName)}})};
    return initWithMedia(std::move(disk), scheme, std::move(entries));
}

std::shared_ptr<VLInitializeTask> VLInitializeTask::initializeMedia(std::shared_ptr<KTMedia> disk,
                                                                    std::int32_t scheme,
                                                                    const std::optional<std::string>& name)
{
    return initializeMedia(std::move(disk), scheme, kKTMediaFSTypeHFSPlusJ, name);
}

// The container entry carries neither "volumes" nor "size". The file-system policy is not
// consulted here.
std::shared_ptr<VLInitializeTask> VLInitializeTask::initializeMediaWithEmptyAPFSContainer(std::shared_ptr<KTMedia> disk)
{
    return initWithMedia(std::move(disk), 2, ns::Array{ns::Value(ns::Dict{{"type", VLAPFSContainerPartitionType}})});
}

std::shared_ptr<VLInitializeTask> VLInitializeTask::initializeMedia(std::shared_ptr<KTMedia> disk,
                                                                    std::int32_t scheme,
                                                                    const std::vector<std::shared_ptr<KTMedia>>& volumes,
                                                                    VLInitializeTaskDelegate* delegate)
{
    // Checked here as well as in initWithMedia, because the block size is read from the disk
    // first. The delegate is used only during this call and is not kept by the task.
    if (!disk) return nullptr;
    auto entries = initializeDiskTemplate(disk->devBlockSize(), scheme, volumes, delegate);
    if (!entries || entries->empty()) return nullptr;
    return initWithMedia(std::move(disk), scheme, std::move(entries));
}

// Works in two passes: the first counts the volumes to decide which entries need a size, the
// second writes entries in list order. One volume that cannot be reproduced makes the whole answer
// nullopt, so a layout is not silently reduced.
std::optional<ns::Array> VLInitializeTask::initializeDiskTemplate(std::uint32_t blockSize, std::int32_t scheme,
                                                                  const std::vector<std::shared_ptr<KTMedia>>& volumes,
                                                                  VLInitializeTaskDelegate* delegate)
{
    std::size_t userAccessible = 0, plain = 0;
    for (const auto& v : volumes) {
        if (!v) continue;
        if (v->userAccessible()) ++userAccessible;
        if (!v->APFS() && !v->APFSReferenceContainer()) ++plain;
    }
    // The container goes without a size when nothing but APFS is listed or when there is a single
    // user volume. With one HFS+ and one APFS user volume, plain is 1 and userAccessible is 2, so
    // the container gets its present size.
    const bool containerFills = plain == 0 || userAccessible == 1;
    // Under schemes 1 and 3 a recovery volume gets no special entry and goes through the ordinary
    // file-system tests below.
    const bool recoveryAllowed = scheme == 2 || scheme == 4;
    std::set<const KTMedia*> handled;
    bool containerDone = false;
    ns::Array entries;

    // False means that no template can be made: a container is already laid out, APFS is not
    // supported, or there is no container. True means that the loop may go on, even if nothing was
    // added.
    auto addContainer = [&](const std::shared_ptr<KTMedia>& container) {
        if (containerDone || !apfsSupported() || !container) return false;
        auto volumeEntries = apfsVolumeEntries(container, volumes, delegate, &handled);
        // When the container is listed without its volumes, they are read from its children. None
        // of them is in the list then, so there is nothing to mark as handled.
        if (volumeEntries.empty()) volumeEntries = apfsVolumeEntries(container, container->children(), delegate, nullptr);
        // containerDone stays false here, so an empty container does not use up the one place for
        // a container.
        if (volumeEntries.empty()) return true; // nothing to lay out for it
        ns::Dict entry{{"type", VLAPFSContainerPartitionType}, {"volumes", ns::Value(volumeEntries)}};
        if (!containerFills) entry.set("size", container->size());
        entries.push_back(ns::Value(entry));
        containerDone = true;
        return true;
    };

    for (const auto& m : volumes) {
        // Skips null, repeated media and the APFS volumes that an earlier container entry has
        // already taken.
        if (!m || !handled.insert(m.get()).second) continue;
        if (m->isEFI()) continue;
        if (m->APFS()) {
            // The first volume met of a container brings in the whole container, so its entry
            // stands at that volume's place in the order.
            if (!addContainer(m->parent())) return std::nullopt;
            continue;
        }
        // Must come before the HFS test, which would turn a recovery volume into an ordinary one.
        // The size is always written: a volume of 600,000,000 bytes on 512-byte blocks gets
        // 0x4800A00 (75,500,032) more, 675,500,032 in all. The delegate is not asked for the name.
        if (recoveryAllowed && m->isPossibleOSXRecoveryVolume()) {
            const std::string name = m->volumeName();
            entries.push_back(ns::Value(ns::Dict{{"type", VLRecoveryPartitionType},
                                                 {"name", name.empty() ? std::string("Recovery HD") : name},
                                                 {"size", m->size() + recoveryExtra(blockSize)}}));
            continue;
        }
        if (m->APFSReferenceContainer()) {
            if (!addContainer(m)) return std::nullopt;
            continue;
        }
        std::string type;
        if (m->isHFS()) {
            type = m->isCaseSensitive() ? "JHFSX" : "JHFS+";
        } else if (m->isWindowsFS()) {
            // NTFS is not formatted as such: it becomes a basic data partition under schemes 2 and
            // 4, and FAT32 under the others.
            if (m->fsType() == kKTMediaFSTypeNTFS)
                type = recoveryAllowed ? VLBasicDataPartitionType : "FAT32";
            else
                type = m->fsType() == kKTMediaFSTypeExFAT ? "ExFAT" : "FAT32";
        } else {
            return std::nullopt;
        }
        ns::Dict entry{{"type", type}, {"name", nameFor(m, delegate)}};
        // A lone user volume takes the rest of the disk. With two or more, each plain volume keeps
        // its present size.
        if (userAccessible != 1) entry.set("size", m->size());
        entries.push_back(ns::Value(entry));
    }
    // Reached with no entries when the list is empty or holds only EFI partitions and containers
    // without volumes.
    if (entries.empty()) return std::nullopt;
    return entries;
}

bool VLInitializeTask::start()
{
    ns::Dict request{{"dev", media()->bsdName()}, {"table_type", scheme_}};
    if (template_) request.set("volumes", ns::Value(*template_));
    // The task passes itself along with the command and keeps the returned id. An id of -1 means
    // that the command did not start, and start() reports that as false.
    setCid(VLTaskDaemonChannel()->startCommand("startInitializeDisk:", request, shared_from_this()));
    return cid() != -1;
}

void VLInitializeTask::endAsyncCommand(const ns::Dict& result)
{
    // The refusal check comes first: when it takes the result, the base class's handling of a
    // finished command must not run as well.
    if (VLTakeRefusedStart(*this, result)) return;
    VLTask::endAsyncCommand(result);
}

std::string VLInitializeTask::progressDescription() const
{
    if (!running()) return VLTask::progressDescription();
    return VLSingleUserDots(VLFormat(VLLocalized("Preparing %@…"), {media()->displayName()}));
}

std::string VLInitializeTask::statusDescription() const
{
    return running() ? progressDescription() : VLTask::statusDescription();
}

// --- VLInitializeVolumeTask ---------------------------------------------------

void VLInitializeVolumeTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kTerminateWhenFinished, vltask::kMaySuspend);
}

std::shared_ptr<VLInitializeVolumeTask> VLInitializeVolumeTask::initWithMedia(std::shared_ptr<KTMedia> volume)
{
    return initWithMedia(std::move(volume), kKTMediaFSTypeHFSPlusJ, VLDefaultVolumeName);
}

// The format is taken as it is, without validateFormatType; callers with a type from outside
// should go through initializeMedia.
std::shared_ptr<VLInitializeVolumeTask> VLInitializeVolumeTask::initWithMedia(std::shared_ptr<KTMedia> volume,
                                                                              KTMediaFSType format,
                                                                              const std::string& name)
{
    if (!volume) return nullptr;
    auto task = VLTask::create<VLInitializeVolumeTask>(std::move(volume));
    task->format_ = format;
    task->name_ = name.empty() ? VLLocalized("Untitled") : name;
    return task;
}

// The type is checked before the task is created, so an unknown type throws even when volume is
// null.
std::shared_ptr<VLInitializeVolumeTask> VLInitializeVolumeTask::initializeMedia(std::shared_ptr<KTMedia> volume,
                                                                                KTMediaFSType fsType,
                                                                                const std::string& name)
{
    return initWithMedia(std::move(volume), validateFormatType(fsType), name);
}

// The type passes through unchanged, including the default type, and APFS is accepted without
// asking the policy. NTFS is among the types refused. The refusal is traced before the throw, so
// it is logged even if a caller swallows the exception.
KTMediaFSType VLInitializeVolumeTask::validateFormatType(KTMediaFSType type)
{
    switch (type) {
    case kKTMediaFSTypeHFS:
    case kKTMediaFSTypeHFSPlus:
    case kKTMediaFSTypeHFSPlusJ:
    case kKTMediaFSTypeHFSPlusCSJ:
    case kKTMediaFSTypeFAT:
    case kKTMediaFSTypeExFAT:
    case kKTMediaFSTypeAPFS:
    case VLDefaultFileSystemType: return type;
    default:
        initTrace(2, "Unknown volume format type %d", type);
        throw std::invalid_argument("Unknown volume format type.");
    }
}

// Reports the first failing test only, and the suggestion mends just that one, so a suggested name
// should be validated again. For FAT, "my.long.name" (12 units) yields "my.long.nam", then
// "MY.LONG.NAM", then "MY_LONG_NAM", which passes. A name that cannot be encoded gets an empty
// suggestion. An empty name is not refused; initWithMedia later replaces it.
std::optional<VLInitializeVolumeTask::NameRefusal>
VLInitializeVolumeTask::validateProposedVolumeName(const std::string& name, KTMediaFSType fsType)
{
    const icu::UnicodeString text = utf16(name);
    if (fsType == kKTMediaFSTypeFAT) {
        if (!encodableInWindowsLatin1(text))
            return NameRefusal{45,
                               VLLocalized("The name contains extended characters not supported by the format. "
                                           "Try restricting the name to characters in the Latin alphabet only."),
                               ""};
        if (text.length() >= 12)
            return NameRefusal{63, VLLocalized("The name is too long. The limit is 11 characters."),
                               prefixUnits(text, 11)};
        if (containsLowercaseLetter(text)) {
            icu::UnicodeString upper = text;
            // Upper-casing can lengthen a name: "straße" has 6 units and "STRASSE" has 7.
            upper.toUpper();
            return NameRefusal{63, VLLocalized("The name contains lowercase letters. Use only uppercase letters."),
                               utf8(upper)};
        }
    }
    if (fsType == kKTMediaFSTypeFAT || fsType == kKTMediaFSTypeNTFS || fsType == kKTMediaFSTypeExFAT) {
        const auto& invalid = windowsInvalidCharacters();
        // Removing the set and comparing shows whether the name held any of its characters; the
        // suggestion keeps the length by putting "_" in their place, so "a:b" becomes "a_b".
        if (NSString::kt_stringByRemovingCharactersInSet(name, invalid) != name)
            return NameRefusal{22,
                               VLLocalized("The name contains invalid characters. Try restricting the name to "
                                           "alphanumeric characters only."),
                               NSString::kt_stringByReplacingCharactersInSet(name, invalid, "_")};
    }
    // Limits count UTF-16 units, so a character outside the basic plane counts as two. FAT names
    // have already passed their stricter limit of 11.
    const int32_t limit = fsType == kKTMediaFSTypeHFS ? 31 : 255;
    if (text.length() > limit)
        return NameRefusal{63,
                           limit == 31 ? VLLocalized("The name is too long. The limit is 31 characters.")
                                       : VLLocalized("The name is too long. The limit is 255 characters."),
                           prefixUnits(text, limit)};
    return std::nullopt;
}

bool VLInitializeVolumeTask::start()
{
    // No outcome of the request is examined here: start() returns true in any case, so its return
    // value does not tell whether the formatting succeeded.
    VLSendSynchronousRequest(shared_from_this(), "volumeInit:",
                             ns::Dict{{"dev", media()->bsdName()}, {"type", format_}, {"name", name_}});
    return true;
}

std::string VLInitializeVolumeTask::progressDescription() const
{
    if (!running()) return VLTask::progressDescription();
    return VLSingleUserDots(VLFormat(VLLocalized("Creating volume %@…"), {name_}));
}

std::string VLInitializeVolumeTask::statusDescription() const
{
    return running() ? progressDescription() : VLTask::statusDescription();
}

// --- VLInitializeMediaTask ----------------------------------------------------

namespace {

// A factory answers "no task" for a volume whose file system the initialize
// tasks cannot make (ext4, NTFS, ...), rather than letting the refusal of
// validateFormatType escape to a caller that only asked for a task.
std::shared_ptr<VLTask> volumeTaskOrNull(const std::shared_ptr<KTMedia>& media, KTMediaFSType type,
                                         const std::string& name)
{
    // Only the refusal of the type is turned into null; any other exception still reaches the
    // caller.
    try {
        return VLInitializeVolumeTask::initializeMedia(media, type, name);
    } catch (const std::invalid_argument&) {
        return nullptr;
    }
}

} // namespace

// Tries three cases in order: an APFS container, a whole disk without a file system of its own,
// and anything else as a single volume. A whole disk that carries a file system directly therefore
// falls to the last case and is formatted in place.
std::shared_ptr<VLTask> VLInitializeMediaTask::taskWithMedia(const std::shared_ptr<KTMedia>& media)
{
    if (!media) return nullptr;
    // When there is a volume proxy, its name and file-system type are preferred to the media's,
    // but the task is still created for the media itself.
    auto proxy = media->volumeProxy();
    const std::string name = proxy ? proxy->volumeName() : media->volumeName();
    if (media->APFSReferenceContainer()) {
        std::vector<std::shared_ptr<KTMedia>> users;
        for (const auto& child : media->children())
            if (child && child->userAccessible()) users.push_back(child);
        const auto stores = media->physicalBackingStore();
        // Formats the backing store, not the container, using the type and name of the one user
        // volume. With several user volumes or several stores a single format could not keep the
        // layout, so the answer is null.
        if (users.size() == 1 && stores.size() == 1)
            return volumeTaskOrNull(stores.front(), users.front()->fsType(), users.front()->volumeName());
        initTrace(2, "Init media with multiple APFS user volumes not supported: %s", media->bsdName().c_str());
        return nullptr;
    }
    if (media->isWholeDisk() && !media->hasFileSystem()) {
        // The volumes on the disk: a blank disk counts itself as one that is
        // not identified yet, which is no layout to keep.
        std::vector<std::shared_ptr<KTMedia>> volumes;
        for (const auto& v : media->userAccessibleVolumes())
            if (v != media) volumes.push_back(v);
        if (!volumes.empty()) {
            const int scheme = media->possiblePartitionTableType();
            // An unknown table type (0) becomes GUID; a hybrid scheme 4 is kept on this path. If
            // the template fails, for example on a volume with an unsupported file system, the
            // result is null and not a fall back to one blank volume.
            return VLInitializeTask::initializeMedia(media, scheme == 0 ? 2 : scheme, volumes);
        }
        // A blank disk gets one journaled HFS+ volume under GUID. The empty name is turned into
        // nullopt because the factory puts the default only in place of a missing name.
        return VLInitializeTask::initializeMedia(media, 2, name.empty() ? std::nullopt : std::optional(name));
    }
    return volumeTaskOrNull(media, proxy ? proxy->fsType() : media->fsType(), name);
}
