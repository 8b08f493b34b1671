// The volume probe of a media: vlprobe run on its BSD name, and the facts it
// prints stored on the media.
#include <sys/statvfs.h>

#include <cerrno>
#include <ctime>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "base/run_tool.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "media/media_provider.h"
#include "media/media_trace.h"
#include "platform/diskarbitration/description.h"
#include "platform/iokit/registry.h"
#include "platform/volumes/mount_table.h"
#include "platform/foundation/plist.h"
#include "trace/exit_hooks.h"

namespace {

// Guards the string behind toolPath(). probeToolPath() answers a copy, so the lock is not held
// while the tool runs.
std::mutex g_tool_mutex;
// The path is a function-local static, built at first use, so it does not depend on the order in
// which other files' globals are initialised. It answers a reference, so a caller must hold
// g_tool_mutex for as long as it uses the string.
std::string& toolPath()
{
    static std::string path = std::string(VELMORA_TOOLS_DIR) + "/vlprobe";
    return path;
}

// Numbers the probes so that the trace lines of one probe can be matched. Restricted and abandoned
// probes take a number too, so gaps among the completed ones are normal.
std::atomic<std::int64_t> g_probe_counter{0};

constexpr KTMediaFSType kAppleRAIDMemberType = 0x8000;
constexpr std::uint32_t kJournalCaps = 0x8 | 0x10; // journal supported, journal active

// A media without a provider counts as gone, as does one whose name the provider no longer finds.
// Callers use this before a probe, and runProbe() uses it again once the tool has returned.
bool stillProvided(const KTMedia& media)
{
    auto provider = media.provider();
    return provider && provider->mediaWithBSDName(media.bsdName()) != nullptr;
}

// The disk description of the name, when the provider is a media table
// (whose machine it describes) and the name has a media there.
std::optional<ns::Dict> diskDescription(const KTMedia& media)
{
    auto table = std::dynamic_pointer_cast<KTMediaTable>(media.provider());
    if (!table)
        return std::nullopt;
    std::error_code ec;
    const auto mounts = volumes::mount_table::read(table->mountinfo(), ec);
    const auto description = diskarb::describe(iokit::registry(table->sysfsRoot()), media.bsdName(), mounts);
    return description;
}

} // namespace

// Answers 0 when the cached facts are fresh or the refresh worked, EINVAL when an unmounted media
// has no description or no name, and -1 when statvfs fails. An unmounted media gets only its
// volume name refreshed; the block and file counts need a mount point.
int KTMedia::fsInfoUsingCache(bool useCache)
{
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (useCache) {
        std::int64_t last = 0;
        read([&](const KTMediaFields& f) { last = f.e_lastFSUpdate; });
        // Facts stamped at 100 are reused at 104 (difference 4) and read again at 105.
        if (now - last < 5)
            return 0;
    }
    const std::string where = mountPoint();
    const std::optional<ns::Dict> description = diskDescription(*this);
    const std::optional<std::string> name =
        description ? description->string(diskarb::kDADiskDescriptionVolumeNameKey) : std::nullopt;
    int result = 0;
    if (where.empty()) {
        // Leaves the stored name and the time stamp as they were, and posts nothing.
        if (!description || description->empty())
            return EINVAL;
        modify([&](KTMediaFields& f) {
            f.e_volName = name.value_or(std::string());
            f.e_lastFSUpdate = now;
        });
        result = name && !name->empty() ? 0 : EINVAL;
    } else {
        struct statvfs st {};
        const bool read = ::statvfs(where.c_str(), &st) == 0;
        modify([&](KTMediaFields& f) {
            if (!read) {
                // A zero stamp makes the next cached call read again at once instead of waiting
                // five seconds. The block and file counts keep their earlier values.
                f.e_lastFSUpdate = 0;
            } else {
                f.e_lastFSUpdate = now;
                f.e_blockAvail = st.f_bavail;
                f.e_blockFree = st.f_bfree;
                // Files in use are the total less the free ones: 100 and 30 give 70. The min keeps
                // the unsigned subtraction from wrapping when more are reported free than exist: 0
                // and 5 give 0.
                f.e_fileCount = static_cast<std::uint32_t>(st.f_files - std::min(st.f_files, st.f_ffree));
            }
            f.e_volName = name.value_or(std::string());
            // Linux has no attribute list of a volume.
            f.set(KTMediaFlag::attributeList, false);
        });
        result = read ? 0 : -1;
    }
    // Posted after modify() has returned, and only for a refresh that worked; a cached answer
    // returns long before this.
    if (result == 0)
        KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, shared_from_this());
    return result;
}

std::string KTMedia::probeToolPath()
{
    std::lock_guard lock(g_tool_mutex);
    return toolPath();
}

// An empty path turns probing off: runProbe() then answers nothing and fileSystemPending() answers
// false.
void KTMedia::setProbeToolPath(std::string path)
{
    std::lock_guard lock(g_tool_mutex);
    toolPath() = std::move(path);
}

bool KTMedia::shouldProbe_() const
{
    if (isOptical())
        return false;
    // An image attached to a loop device is read like any disk; only an
    // image that is not attached (the placeholder) has no device to read.
    if (isDiskImage()) {
        bool attached = false;
        read([&](const KTMediaFields& f) { attached = f.e_media.contains(iokit::kBSDMajorKey); });
        return attached;
    }
    return true;
}

// Answers nothing when the probe is turned off or not suitable for this media, when the tool
// fails, when the media has left its provider, or when the tool prints nothing. It touches only
// the restricted flag; storing the facts is left to probe(bool), which also handles an exception
// from here.
std::optional<ns::Dict> KTMedia::runProbe()
{
    const std::string tool = probeToolPath();
    if (tool.empty() || !shouldProbe_())
        return std::nullopt;
    if (bsdName_.empty())
        throw std::invalid_argument("nil @ " + std::to_string(__LINE__) + "!");
    ns::Data output;
    const KT::tool_result r = KT::run_tool(tool, {bsdName_}, ns::Data(), &output, nullptr);
    const int status = r.status;
    std::optional<ns::Dict> answer;
    if (status != 0 || !r.ran()) {
        // The tool ran without any lock, so the media may have left its provider meanwhile. Its
        // output is then dropped, and the trace shows status 0 because the tool itself succeeded.
        KTMediaTrace(2, "%@ probe failed with '%d'", bsdName_, static_cast<std::int64_t>(status));
    } else if (!stillProvided(*this)) {
        KTMediaTrace(2, "%@ probe failed with '%d'", bsdName_, static_cast<std::int64_t>(0));
    } else if (output.length() > 0) {
        answer = ns::propertyListFromData(output).dict();
    }
    // The kind of end is tested as well, so that a status number from some other end that happens
    // to equal EPERM or EACCES is not taken for a refusal. Once restricted is set, probe(bool)
    // returns early, even when forced.
    if (r.end == KT::tool_end::exited && (status == EPERM || status == EACCES)) {
        modify([](KTMediaFields& f) { f.set(KTMediaFlag::restricted, true); });
        KTMediaTrace(5, "%@ probe set assumed restricted device", bsdName_);
    }
    return answer;
}

// Uses the probeBlocked flag as a latch: it is set before the tool runs and cleared on each way
// out after that. force skips the tests for hidden, claimed and not mountable media, but not those
// for restricted or probeBlocked.
void KTMedia::probe(bool force)
{
    KT::exit_guard guard;
    if (!guard)
        return;
    const std::int64_t number = g_probe_counter.fetch_add(1);
    KTMediaTrace(7, "%@ probe (%ld)", bsdName_, number);
    const std::uint64_t flags = attr_flags();
    auto has = [flags](KTMediaFlag f) { return (flags & KTMediaFlagMask(f)) != 0; };
    if (has(KTMediaFlag::restricted)) {
        KTMediaTrace(7, "%@ probe ignored restricted device", bsdName_);
        return;
    }
    // A media that is not mountable is left alone unless it is a whole disk or a RAID member
    // without softRAID. For example, notMountable alone on a partition abandons the probe, while
    // notMountable with raidMember lets it go on.
    bool abandoned = (!force && has(KTMediaFlag::hidden)) || (!force && claimedExclusive()) ||
                     has(KTMediaFlag::probeBlocked) ||
                     (!force && !(has(KTMediaFlag::raidMember) && !has(KTMediaFlag::softRAID)) &&
                      has(KTMediaFlag::notMountable) && !has(KTMediaFlag::wholeDisk));
    if (!abandoned) {
        // Another probe may have won the race since the flags were read.
        modify([&](KTMediaFields& f) {
            // Test and set happen inside one modify() call. Of two probes that both saw the flag
            // clear in their snapshots, the second finds it set here and abandons.
            if (f.has(KTMediaFlag::probeBlocked))
                abandoned = true;
            else
                f.set(KTMediaFlag::probeBlocked, true);
        });
    }
    if (abandoned) {
        KTMediaTrace(7, "%@ probe %s (%ld)", bsdName_, std::string("abandoned"), number);
        return;
    }
    std::optional<ns::Dict> attributes;
    try {
        attributes = runProbe();
    } catch (...) {
        // Without this an exception would leave the latch set, and later probes of this media
        // would be abandoned, forced ones included.
        modify([](KTMediaFields& f) { f.set(KTMediaFlag::probeBlocked, false); });
        throw;
    }
    if (!attributes) {
        // A probe without an answer still counts as ended, so fileSystemPending() stops answering
        // true. Earlier facts stay as they are and no notification is posted.
        modify([](KTMediaFields& f) {
            f.set(KTMediaFlag::probeBlocked, false);
            f.e_probeEnded = true;
        });
        KTMediaTrace(7, "%@ probe %s (%ld)", bsdName_, std::string("completed"), number);
        return;
    }
    const auto type = static_cast<KTMediaFSType>(attributes->get("fstype").uint64().value_or(kKTMediaFSTypeUnknown));
    const bool journaled = attributes->get("journaled").boolValue(false);
    const auto uuid = attributes->string("uuid");
    const auto name = attributes->string("name");
    modify([&](KTMediaFields& f) {
        if (journaled)
            f.e_volCaps |= kJournalCaps;
        else
            f.e_volCaps &= ~kJournalCaps;
        // A RAID member is recorded through flags only; e_fsType keeps the value it had.
        if (type == kAppleRAIDMemberType) {
            f.set(KTMediaFlag::raidMember, true);
            f.set(KTMediaFlag::notMountable, true);
        } else {
            f.e_fsType = type;
        }
        // Must come after e_fsType is stored, since it decides by the new value.
        if (f.has(KTMediaFlag::undeterminedContent))
            f.set(KTMediaFlag::notMountable, f.e_fsType >= kKTMediaFSTypeUnknown);
        if (uuid)
            f.e_uuid = *uuid;
        if (name)
            f.e_values.set(kKTMediaProbedNameKey, ns::Value(*name));
        f.e_probedAttributes = *attributes;
        f.e_probeEnded = true;
        // Cleared in the same change that stores the facts, so the next probe cannot start between
        // the two.
        f.set(KTMediaFlag::probeBlocked, false);
    });
    if (type == kAppleRAIDMemberType)
        KTMediaTrace(6, "probe (%ld): type is ARAID", number);
    else
        KTMediaTrace(6, "probe (%ld): type is %d", number, static_cast<std::int64_t>(type));
    // Runs before the notifications, so the persistent IDs are renewed by the time a receiver
    // hears of the probe.
    probeDidFinish();
    auto self = shared_from_this();
    KTPostMediaNotification(kKTMediaNotificationProbed, self);
    KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, self);
    KTMediaTrace(7, "%@ probe %s (%ld)", bsdName_, std::string("completed"), number);
}

// True while a probe could still tell the file system: the type is unknown, no probe has ended,
// and the media is neither mounted, restricted nor marked not mountable.
bool KTMedia::fileSystemPending() const
{
    if (probeToolPath().empty() || !shouldProbe_() || !stillProvided(*this))
        return false;
    bool pending = false;
    read([&](const KTMediaFields& f) {
        pending = f.e_fsType == kKTMediaFSTypeUnknown && !f.e_probeEnded && !f.has(KTMediaFlag::mounted) &&
                  !f.has(KTMediaFlag::notMountable) && !f.has(KTMediaFlag::restricted);
    });
    return pending;
}

void KTMedia::probe()
{
    if (stillProvided(*this))
        probe(false);
}

void KTMedia::forceProbe()
{
    if (stillProvided(*this))
        probe(true);
}

void KTMedia::forceProbeChildren()
{
    if (!stillProvided(*this))
        return;
    for (const auto& child : children())
        child->probe(true);
}

// Renews this media's ID first and then those of its direct children, posting a notification only
// for a child whose ID changed.
void KTMedia::probeDidFinish()
{
    generatePersistentID();
    for (const auto& child : children()) {
        if (!valueForKey(kKTMediaPersistentIDKey).isString())
            continue;
        const std::string before = child->valueForKey(kKTMediaPersistentIDKey).stringValue();
        if (child->generatePersistentID() != before)
            KTPostMediaNotification(kKTMediaNotificationProbed, child);
    }
}

// A claim covers everything below it: claiming sda makes this true for sda1, but claiming sda1
// leaves sda unclaimed.
bool KTMedia::claimedExclusive() const
{
    if (auto up = parent(); up && up->claimedExclusive())
        return true;
    return claimedByApplication();
}

// Sets the bits only when none of them is set and clears them only when all are. With all = 0x5,
// flags of 0x1 are left alone both ways, because 0x1 is neither 0 nor 0x5.
void KTMedia::setPrivate(bool isPrivate, std::uint64_t mask)
{
    const std::uint64_t all = mask | KTMediaFlagMask(KTMediaFlag::hidden);
    bool changed = false;
    modify([&](KTMediaFields& f) {
        if (isPrivate && (f.e_attributeFlags & all) == 0) {
            f.e_attributeFlags |= all;
            f.e_values.set(kKTMediaSuppressGUIKey, ns::Value(true));
            changed = true;
        } else if (!isPrivate && (f.e_attributeFlags & all) == all) {
            f.e_attributeFlags &= ~all;
            f.e_values.remove(kKTMediaSuppressGUIKey);
            changed = true;
        }
    });
    // The walk stops at a media that did not change, so nothing below it is visited either.
    if (!changed)
        return;
    KTMediaTrace(6, isPrivate ? "%@ set private" : "%@ unset private", bsdName_);
    for (const auto& child : children())
        child->setPrivate(isPrivate, mask);
}
