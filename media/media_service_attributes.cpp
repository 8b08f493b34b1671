// Reading the registry entries above a media: which media it lies on, how
// its device is attached, what the device is.
#include <algorithm>
#include <mutex>

#include "media/media.h"
#include "media/media_trace.h"
#include "media/name_tables.h"
#include "media/text_compare.h"

namespace {

// Fills in a media's transport, flags, names, serials, icon and parent link from one service entry
// and the entries above it. KTMedia::updateAttributesFromService first looks for a parent media,
// then takes the transport facts from one of three sources: a fixed RAID word, the parent, or
// walkDevice, which climbs the ancestors and gathers into a DeviceFacts. These facts are held in
// locals until lock_ is taken exclusively to write the fields. Serials and the child lists of the
// old and new parent are updated after that lock is released.
constexpr char kIOMediaClass[] = "IOMedia";
constexpr char kUSBDeviceClass[] = "IOUSBDevice";
constexpr std::uint32_t kRAIDTransport = 0x10004;

enum class OpticalKind { none, cd, dvd, bd };

// The tests run in ascending order, so each needs only its upper bound: 0 to 2 gives cd, 3 to 8
// dvd, 9 to 11 bd, and 12 or more none.
OpticalKind opticalKindOfType(std::uint32_t type)
{
    if (type <= 2)
        return OpticalKind::cd;
    if (type <= 8)
        return OpticalKind::dvd;
    if (type <= 11)
        return OpticalKind::bd;
    return OpticalKind::none;
}

std::string stringOr(const ns::Dict& d, std::string_view key) { return d.string(key).value_or(""); }

// What the walk above a device without parent media collects.
struct DeviceFacts {
    std::uint32_t bus = kKTMediaTransportBusNone;
    bool busFound = false;
    std::uint32_t location = 0;
    bool solidState = false;
    // Tells a missing medium type from one that is present but not solid state; the name check in
    // updateAttributesFromService depends on the difference.
    bool mediumTypeSeen = false;
    std::string preferredName, vendor, product, serialString, deviceSerial, virtualLocation;
    std::uint64_t flags = 0;
};

// Codes below 8 carry a location only and leave the bus as it was. From 8 up, the code replaces
// both parts, even a bus that takeInterconnect set earlier.
void takeLocation(DeviceFacts& facts, std::uint32_t code)
{
    if (code >= 8) {
        // A code that names a bus too ("RAM") is the whole transport.
        facts.bus = code & ~kKTMediaTransportLocationMask;
        facts.busFound = true;
        facts.location = code & kKTMediaTransportLocationMask;
    } else {
        facts.location = code;
    }
}

void takeInterconnect(DeviceFacts& facts, std::uint32_t code)
{
    facts.bus = code & ~kKTMediaTransportLocationMask;
    facts.busFound = true;
    // A location found on a lower entry takes precedence over the one packed into this code.
    if (facts.location == 0)
        facts.location = code & kKTMediaTransportLocationMask;
}

// Each call replaces the medium, vendor, product and serials, so the last such dictionary that
// walkDevice visits decides them, while flags add up across calls.
void readDeviceCharacteristics(DeviceFacts& facts, const ns::Dict& dc, const std::vector<KTMediaServiceEntry>& above,
                               std::size_t at)
{
    const std::optional<std::string> medium = dc.string("Medium Type");
    facts.solidState = medium == std::optional<std::string>("Solid State");
    facts.mediumTypeSeen = medium.has_value();
    const std::string vendor = stringOr(dc, "Vendor Name");
    if (KTMediaText::equalsIgnoringCase(vendor, "drobo"))
        facts.flags |= KTMediaFlagMask(KTMediaFlag::sparseBacking);
    else if (vendor == "AAPL" || KTMediaText::equalsIgnoringCase(vendor, "apple"))
        facts.flags |= KTMediaFlagMask(KTMediaFlag::appleDevice);
    facts.vendor = vendor;
    facts.product = stringOr(dc, "Product Name");
    std::string serial = stringOr(dc, "Serial Number");
    // This fallback needs the bus, so walkDevice must read the interconnect before it calls here.
    // The search starts one entry above the current one and ends at the nearest USB device,
    // whether or not that device has a serial number.
    if (serial.empty() && facts.busFound && facts.bus == kKTMediaBusUSB) {
        for (std::size_t i = at + 1; i < above.size(); ++i) {
            if (above[i].className == kUSBDeviceClass) {
                serial = stringOr(above[i].properties, "USB Serial Number");
                break;
            }
        }
    }
    if (serial.empty()) {
        facts.deviceSerial.clear();
        facts.serialString.clear();
    } else {
        facts.deviceSerial = serial;
        // The parts are joined without separators: vendor "Acme", product "Disk" and serial "42"
        // give "AcmeDisk42". Without a serial both strings stay empty, and the caller then stores
        // neither.
        facts.serialString = facts.vendor + facts.product + serial;
    }
}

DeviceFacts walkDevice(const std::vector<KTMediaServiceEntry>& above)
{
    DeviceFacts facts;
    for (std::size_t i = 0; i < above.size(); ++i) {
        // Tested before an entry is read, so the entry that completes bus and location still
        // contributes its characteristics and preferred name.
        if (facts.busFound && facts.location != 0)
            break;
        const KTMediaServiceEntry& e = above[i];
        if (!e.propertiesReadable)
            continue;
        const ns::Dict pc = e.properties.dict("Protocol Characteristics").value_or(ns::Dict{});
        const ns::Dict& own = e.properties;

        // The protocol dictionary wins whenever it has the key; the entry's own property is used
        // only when the key is absent there.
        const std::string interconnect = pc.contains("Physical Interconnect") ? stringOr(pc, "Physical Interconnect")
                                                                              : stringOr(own, "Physical Interconnect");
        if (!facts.busFound)
            if (auto code = KTMediaInterconnectCode(interconnect))
                takeInterconnect(facts, *code);

        const std::string location = pc.contains("Physical Interconnect Location")
                                         ? stringOr(pc, "Physical Interconnect Location")
                                         : stringOr(own, "Physical Interconnect Location");
        // The interconnect code above may already have supplied a location, in which case the
        // separate location property is not consulted.
        if (facts.location == 0) {
            if (auto code = KTMediaInterconnectCode(location)) {
                takeLocation(facts, *code);
                const bool file = pc.string("Physical Interconnect Location") == std::optional<std::string>("File");
                if (facts.location == 4 && file) {
                    const auto path = pc.data("Virtual Interface Location Path");
                    facts.virtualLocation = path ? std::string(path->view()) : std::string();
                    const auto slash = facts.virtualLocation.rfind('/');
                    const std::string last =
                        slash == std::string::npos ? facts.virtualLocation : facts.virtualLocation.substr(slash + 1);
                    // Hides file-backed devices whose last path component starts with a dot:
                    // "/tmp/.work.dmg" gives ".work.dmg" and is hidden, "/tmp/work.dmg" is not.
                    // The second test looks at the whole path, so a directory name can match too.
                    if ((!last.empty() && last[0] == '.') ||
                        facts.virtualLocation.find("backupTargetTmp") != std::string::npos)
                        facts.flags |= KTMediaFlagMask(KTMediaFlag::hidden);
                }
            }
        }

        if (auto dc = own.dict("Device Characteristics"))
            readDeviceCharacteristics(facts, *dc, above, i);
        facts.preferredName = stringOr(pc, "Preferred Name");
    }
    return facts;
}

}  // namespace

ns::Dict KTMedia::iconDescription() const
{
    std::shared_lock guard(lock_);
    return f_.e_iconDesc;
}

// Returns false, with nothing changed, when the entry's own properties cannot be read. Flags
// gathered here are only ever added to the media, so a repeated call does not clear a hidden or
// snapshot flag set earlier.
bool KTMedia::updateAttributesFromService(const KTMediaServicePath& path, const ParentMaker& makeParent)
{
    if (!path.service.propertiesReadable)
        return false;
    const std::string name = path.service.name.empty() ? std::string("UNKNOWN") : path.service.name;
    const std::uint64_t flagsBefore = attr_flags();

    // The parent media: the nearest media entry above this one.
    std::shared_ptr<KTMedia> parentMedia;
    // A whole disk gets no parent media, so unless it is a RAID set it always reaches the device
    // walk below.
    if (!(flagsBefore & KTMediaFlagMask(KTMediaFlag::wholeDisk))) {
        const auto& above = path.ancestors;
        auto q = std::find_if(above.begin(), above.end(), [](const auto& e) { return e.className == kIOMediaClass; });
        // If the nearest media entry is unreadable, the search does not go on to a farther one and
        // the media stays without a parent.
        if (q != above.end() && q->propertiesReadable) {
            auto provider = provider_.lock();
            if (provider)
                parentMedia = provider->mediaWithBSDName(stringOr(q->properties, "BSD Name"));
            // An object the provider already knows is preferred over making a new one. The path
            // handed over is rebased: with ancestors A, IOMedia, B, the service becomes IOMedia
            // and its ancestors just B.
            if (!parentMedia && makeParent)
                parentMedia = makeParent(KTMediaServicePath{*q, std::vector<KTMediaServiceEntry>(q + 1, above.end())});
        }
    }

    DeviceFacts facts;
    OpticalKind optical = OpticalKind::none;
    std::uint64_t collected = 0;
    // The RAID case comes first, so a set keeps its fixed transport even when a parent media was
    // found; that parent still supplies the icon and the link.
    if (flagsBefore & KTMediaFlagMask(KTMediaFlag::raidSet)) {
        facts.bus = kRAIDTransport & ~kKTMediaTransportLocationMask;
        facts.location = kRAIDTransport & kKTMediaTransportLocationMask;
    } else if (parentMedia) {
        const std::uint32_t word = parentMedia->ioTransport();
        facts.bus = word & ~kKTMediaTransportLocationMask;
        facts.location = word & kKTMediaTransportLocationMask;
        optical = opticalKindOfType(parentMedia->opticalMediaType());
        facts.solidState = parentMedia->isSolidState();
        // Only these three flags pass from parent to child; the parent's other flags say nothing
        // about this media.
        collected = parentMedia->attr_flags() & KTMediaFlagMask(KTMediaFlag::hidden, KTMediaFlag::sparseBacking,
                                                                KTMediaFlag::hardwareEncryption);
    } else {
        if (!(flagsBefore & KTMediaFlagMask(KTMediaFlag::hardwareEncryption)) &&
            std::any_of(path.ancestors.begin(), path.ancestors.end(),
                        [](const auto& e) { return e.className == "AppleANS2Controller"; })) {
            collected |= KTMediaFlagMask(KTMediaFlag::hardwareEncryption);
            KTMediaTrace(6, "%@: detected Apple hardware encryption", bsdName_);
        }
        facts = walkDevice(path.ancestors);
        collected |= facts.flags;
        const std::string& cls = path.service.className;
        optical = cls == "IOBDMedia" ? OpticalKind::bd
                  : cls == "IODVDMedia" ? OpticalKind::dvd
                  : cls == "IOCDMedia" ? OpticalKind::cd
                                        : OpticalKind::none;
        // The name decides when no medium type was reported, or when it contains "OWC" and the
        // reported type is not solid state. "OWC Envoy SSD" reported as "Rotational" thus becomes
        // solid state, while "Acme SSD" reported the same way does not.
        if (!facts.solidState && (!facts.mediumTypeSeen || name.find("OWC") != std::string::npos))
            facts.solidState = name.find("SSD") != std::string::npos;
        if (name.find("[write once]") != std::string::npos)
            collected |= KTMediaFlagMask(KTMediaFlag::hidden);
        // Zero means "not found" during the walk, so it is turned into a definite location before
        // the transport word is built.
        if (facts.location == 0)
            facts.location = 1;
    }

    // The icon description: the parent's, else the nearest "IOMediaIcon".
    ns::Dict icon = parentMedia ? parentMedia->iconDescription() : ns::Dict{};
    if (icon.empty()) {
        if (auto own = path.service.properties.dict("IOMediaIcon")) {
            icon = *own;
        } else {
            for (const auto& e : path.ancestors)
                if (auto found = e.properties.dict("IOMediaIcon")) {
                    icon = *found;
                    break;
                }
        }
    }
    if (KTMediaText::equalsIgnoringCase(name, "AAPL FireWire Target Media"))
        collected |= KTMediaFlagMask(KTMediaFlag::targetDiskMode);
    if (KTMediaText::equalsIgnoringCase(path.service.className, "AppleAPFSSnapshot"))
        collected |= KTMediaFlagMask(KTMediaFlag::snapshot);

    // Read before lock_ is taken, so the parent is not called while this media's lock is held.
    const std::uint32_t parentOptical = parentMedia ? parentMedia->opticalMediaType() : kKTMediaOpticalNone;
    std::shared_ptr<KTMedia> oldParent;
    bool parentChanged = false;
    {
        std::unique_lock guard(lock_);
        KTMediaFields& f = f_;
        transport_.store(facts.bus | facts.location);
        f.e_ioregName = facts.preferredName.empty() ? name : facts.preferredName;
        f.e_preferredName = facts.preferredName;
        if (f.e_parent != parentMedia) {
            // The old parent is kept in a local so that it stays alive until remChild has run on
            // it.
            oldParent = f.e_parent;
            f.e_parent = parentMedia;
            parentChanged = true;
        }
        // An empty result leaves the icon from an earlier update in place.
        if (!icon.empty())
            f.e_iconDesc = icon;
        f.e_vendor = facts.vendor;
        f.e_model = facts.product;
        f.e_virtualLocation = facts.virtualLocation;
        if (optical == OpticalKind::bd || optical == OpticalKind::dvd)
            f.set(KTMediaFlag::dvd, true);
        else if (optical == OpticalKind::cd)
            f.set(KTMediaFlag::cd, true);
        if (optical != OpticalKind::none)
            f.set(KTMediaFlag::mediaWritable, false);
        // The media's own type name is more exact than the inherited number, but it is trusted
        // only for optical media.
        if (optical != OpticalKind::none && f.e_media.contains("Type"))
            opticalType_.store(KTOpticalMediaTypeForName(stringOr(f.e_media, "Type")));
        else
            opticalType_.store(parentMedia ? parentOptical : kKTMediaOpticalNone);
        f.set(KTMediaFlag::solidState, facts.solidState);
        if (facts.location == 2 || facts.location == 4)
            f.set(KTMediaFlag::ejectable, true);
        // Must follow the optical case above, which clears mediaWritable: an optical disc
        // therefore always ends up with probeBlocked set.
        f.set(KTMediaFlag::probeBlocked, !f.has(KTMediaFlag::mediaWritable));
        f.e_attributeFlags |= collected;
        if (collected & KTMediaFlagMask(KTMediaFlag::hidden))
            f.e_values.set(kKTMediaSuppressGUIKey, true);
    }

    if (!facts.serialString.empty())
        setValueForKey(facts.serialString, kKTMediaSerialNumberKey);
    if (!facts.deviceSerial.empty())
        setValueForKey(facts.deviceSerial, kKTMediaDeviceSerialNumberKey);
    // The child lists change only when the parent differs, and outside lock_, so this media's lock
    // is not held while either parent is called. shared_from_this requires that a shared_ptr
    // already owns this media.
    if (parentChanged) {
        auto self = shared_from_this();
        if (oldParent) {
            KTMediaTrace(6, "'%@' removing self from parent '%@'", *this, *oldParent);
            oldParent->remChild(self);
        }
        if (parentMedia)
            parentMedia->addChild(self);
    }
    return true;
}
