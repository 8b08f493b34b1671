// KTMediaProvider: whatever hands out media (the media controller, the
// volume-group controller), and KTMediaTable, the controller's table of
// media by BSD name.
//
//   auto table = KTMediaTable::create();
//   table->add(media);                                  // under the table's lock
//   auto sda1 = table->mediaWithBSDName("sda1");
//   auto usb = table->mediaPassingTest([](auto& m) { return m->transportBus() == 0x800; });
//   auto home = table->mediaMountedAtPath("/home");
//
// The table takes one reader/writer lock: queries take it shared and may be
// called from any thread; add, remove and update take it exclusively. The
// controller makes its compound changes (a batch of appearances, a media
// moved to a new parent) inside update(), which holds the lock for the
// whole change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/volumes/mount_table.h"

class KTMedia;
using KTMediaRef = std::shared_ptr<KTMedia>;
using KTMediaList = std::vector<KTMediaRef>;
using KTMediaTest = std::function<bool(const KTMediaRef&)>;

class KTMediaProvider {
public:
    virtual ~KTMediaProvider() = default;

    // Every media, in no fixed order.
    virtual KTMediaList media() const = 0;
    // The media of a BSD name (kernel name), or null.
    virtual KTMediaRef mediaWithBSDName(std::string_view bsdName) const = 0;
    // The media for which test answers true, in the order of media().
    virtual KTMediaList mediaPassingTest(const KTMediaTest& test) const;
    // The media mounted exactly at path, or null.
    virtual KTMediaRef mediaMountedAtPath(std::string_view path) const = 0;
    // The registry properties of the entry that counts the I/O of the media
    // of a BSD name (its "Statistics"); none when the provider knows no such
    // entry or its properties cannot be read.
    virtual std::optional<ns::Dict> statisticsProviderProperties(std::string_view /*bsdName*/) const
    {
        return std::nullopt;
    }
    // The swap areas the system uses now; none when the provider cannot
    // tell.
    virtual std::vector<volumes::swap_record> swapsInUse() const { return {}; }
};

// media() of the provider, filtered by test in order.
KTMediaList KTMediaProviderMediaPassingTest(const KTMediaProvider& provider, const KTMediaTest& test);

// What the controller adds to the table's state report: its volume groups
// (container key, group key, members) and its pending mounts and unmounts.
struct KTMediaDiagnosticSections {
    struct VolumeGroup {
        std::string container;
        std::string group;
        KTMediaList members;
    };
    std::vector<VolumeGroup> volumeGroups;
    ns::Array pendingMounts;
    ns::Array pendingUnmounts;
};

class KTMediaTable final : public KTMediaProvider, public std::enable_shared_from_this<KTMediaTable> {
public:
    using Map = std::map<std::string, KTMediaRef, std::less<>>;

    // mountinfo: the mount table that mediaMountedAtPath reads; sysfsRoot:
    // where a mounted device's number is turned into its kernel name.
    static std::shared_ptr<KTMediaTable> create(std::string mountinfo = "/proc/self/mountinfo",
                                                std::string sysfsRoot = "/sys");

    KTMediaList media() const override;
    KTMediaRef mediaWithBSDName(std::string_view bsdName) const override;
    KTMediaRef mediaMountedAtPath(std::string_view path) const override;
    // Answered by the statistics source the table's owner installs; none
    // without one.
    std::optional<ns::Dict> statisticsProviderProperties(std::string_view bsdName) const override;
    using StatisticsSource = std::function<std::optional<ns::Dict>(std::string_view bsdName)>;
    void setStatisticsSource(StatisticsSource source);
    // Read from the swaps file the table's owner names, at every call; none
    // without one.
    std::vector<volumes::swap_record> swapsInUse() const override;
    void setSwapsFile(std::string path);

    std::size_t mediaCount() const;
    // The media without a parent.
    KTMediaList rootMedia() const;
    KTMediaList mediaWithFSType(std::int32_t fsType) const;
    KTMediaList mediaWithIOTransportBus(std::uint32_t bus) const;

    // Enters media under its BSD name; false (and nothing changes) when the
    // name is taken already.
    bool add(const KTMediaRef& media);
    // Takes the media of the name out of the table and answers it (null
    // when there was none). Its parent's children are the caller's.
    KTMediaRef remove(std::string_view bsdName);
    // Runs change with the table's lock held exclusively. change must not
    // call the table's queries or post notifications synchronously.
    void update(const std::function<void(Map&)>& change);

    // The counted set of names whose mounting is refused (setMountAllowed:
    // of a media): allowed = false adds one count, true removes one.
    void setMountAllowed(std::string_view bsdName, bool allowed);
    // True while the name's count, or that of its whole disk, is 1 or more.
    bool isMountDenied(std::string_view bsdName, std::string_view wholeDiskName) const;
    std::map<std::string, unsigned, std::less<>> deniedMounts() const;

    // The state report: every media in display order with its children and
    // value store, logical volumes with their physical media and back, then
    // the controller's sections and the denied mounts.
    std::string diagnosticInformation(const KTMediaDiagnosticSections& sections = {}) const;

    const std::string& mountinfo() const { return mountinfo_; }
    const std::string& sysfsRoot() const { return sysfsRoot_; }

    KTMediaTable(std::string mountinfo, std::string sysfsRoot);  // use create()

private:
    mutable std::shared_mutex lock_;
    Map byName_;
    std::map<std::string, unsigned, std::less<>> deniedMounts_;
    std::string mountinfo_;
    std::string sysfsRoot_;
    mutable std::mutex statisticsMutex_;
    std::shared_ptr<const StatisticsSource> statisticsSource_;
    std::string swapsFile_;  // under statisticsMutex_
};
