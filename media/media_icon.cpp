// The icon of a media, and the proxy that stands for a media.
#include <stdexcept>

#include "media/media.h"
#include "media/name_tables.h"
#include "media/media_trace.h"

namespace {

constexpr std::uint32_t kLocationExternal = 2;

}  // namespace

// The name is worked out once and kept in e_icon. A parent's icon takes precedence, so a partition
// shows its drive's icon, and the tests on flags and bus run only when no name came from above.
std::string KTMedia::icon()
{
    {
        // The shared lock ends with this block, because taking the unique lock further down while
        // still holding it would deadlock.
        std::shared_lock guard(lock_);
        if (!f_.e_icon.empty())
            return f_.e_icon;
    }
    // The lock is not held across the parent's lookup: it is not re-entrant,
    // and a parent never asks its children.
    std::string name;
    if (auto up = parent())
        name = up->icon();
    if (name.empty()) {
        const std::uint64_t flags = attr_flags();
        const auto has = [flags](KTMediaFlag f) { return (flags & KTMediaFlagMask(f)) != 0; };
        const std::uint32_t bus = transportBus();
        // The first match wins, so order matters: an optical disc on USB gets media-optical, and a
        // solid-state USB drive gets drive-harddisk-usb, not drive-harddisk-solidstate.
        if (has(KTMediaFlag::cd) || has(KTMediaFlag::dvd))
            name = "media-optical";
        else if (bus == kKTMediaTransportBusRAID || has(KTMediaFlag::raidSet) || isLogicalVolume())
            name = "drive-multidisk";
        else if (bus == kKTMediaBusSecureDigital)
            name = "media-flash";
        else if (bus == kKTMediaBusUSB)
            name = "drive-harddisk-usb";
        else if (bus == kKTMediaBusFireWire)
            name = "drive-harddisk-ieee1394";
        else if (isDiskImage() || transportType() == kLocationExternal || has(KTMediaFlag::ejectable) ||
                 isRemovable())
            name = "drive-removable-media";
        else if (has(KTMediaFlag::solidState))
            name = "drive-harddisk-solidstate";
        else
            name = "drive-harddisk";
    }
    std::unique_lock guard(lock_);
    if (f_.e_icon.empty())  // another thread may have been first
        f_.e_icon = name;
    return f_.e_icon;
}

// --- KTMediaProxy ----------------------------------------------------------------------

std::shared_ptr<KTMedia> KTMediaProxy::operator->() const
{
    // The returned shared pointer keeps the media alive until the caller's full expression ends.
    // Unlike the forwarding methods below, which tolerate an empty proxy, this one throws.
    auto media = proxiedObject();
    if (!media)
        throw std::logic_error("KTMediaProxy: no proxied media");
    return media;
}

std::size_t KTMediaProxy::hash() const
{
    auto media = proxiedObject();
    return media ? media->hash() : 0;
}

std::string KTMediaProxy::description() const
{
    auto media = proxiedObject();
    return media ? media->description() : std::string("nil");
}

ns::Value KTMediaProxy::valueForKey(std::string_view key) const
{
    auto media = proxiedObject();
    return media ? media->valueForKey(key) : ns::Value();
}

// With no proxied media the value is dropped silently.
void KTMediaProxy::setValueForKey(ns::Value value, std::string key)
{
    if (auto media = proxiedObject())
        media->setValueForKey(std::move(value), std::move(key));
}

// An empty proxy equals nothing, not even itself or another empty proxy, although all empty
// proxies hash to 0.
bool KTMediaProxy::isEqual(const KTMediaProxy& other) const
{
    auto theirs = other.proxiedObject();
    return theirs && isEqual(*theirs);
}

bool KTMediaProxy::isEqual(const KTMedia& media) const
{
    auto mine = proxiedObject();
    return mine && mine->isEqual(media);
}
