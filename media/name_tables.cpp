/*
 * Translates between registry names, numeric codes and display texts by looking them up in
 * constant tables. A disk request's status is first reduced to a small index, which then selects a
 * text; KTDiskArbitrationStrings hands out the same texts in the same order, so one index fits
 * both. Tables with localized texts are function-local statics, filled on first use and left
 * unchanged afterwards. An input without an entry gives an empty optional, a default number or a
 * generic text, depending on the function.
 */
#include "media/name_tables.h"

#include <cerrno>

#include <array>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <map>

#include "base/text_utils.h"
#include "platform/foundation/plist.h"
#include "media/media_notifications.h"
#include "media/media_trace.h"

namespace {

using KT::localized_text;

struct NamedCode {
    std::string_view name;
    std::uint32_t code;
};

// Codes are not unique, so a name does not survive the way to a code and back: "HD DVD-R" gives 6,
// which KTOpticalMediaNameForType shows as "DVD+R".
constexpr NamedCode kOpticalTypes[] = {
    {"CD-ROM", 0},     {"CD-R", 1},        {"CD-RW", 2},      {"DVD-ROM", 3},     {"DVD-R", 4},
    {"DVD-RW", 5},     {"DVD+R", 6},       {"DVD+RW", 7},     {"DVD-RAM", 8},     {"HD DVD-ROM", 3},
    {"HD DVD-R", 6},   {"HD DVD-RW", 7},   {"HD DVD-RAM", 8}, {"BD-ROM", 9},      {"BD-R", 10},
    {"BD-RE", 11},
};

// Names must match exactly, case included. "RAM" is the one bus entry that already carries a
// location bit: 0x80004 is 0x80000 with 4, and transportNames() knows only 0x80000, so the 4 has
// to be removed before the name is looked up.
constexpr NamedCode kInterconnects[] = {
    {"Internal", 1},
    {"External", 2},
    {"Internal/External", 3},
    {"File", 4},
    {"RAM", 0x80004},
    {"ATA", 0x100},
    {"ATAPI", 0x200},
    {"FireWire", 0x400},
    {"USB", 0x800},
    {"SCSI Parallel Interface", 0x1000},
    {"SAS", 0x1000},
    {"Virtual Interface", 0x2000},
    {"SATA", 0x4000},
    {"Fibre Channel Interface", 0x8000},
    {"RAID", 0x10000},
    {"Thunderbolt", 0x20000},
    {"Secure Digital", 0x40000},
    {"PCI", 0x100000},
    {"PCI-Express", 0x200000},
    {"Apple Fabric", 0x400000},
    {"Virtio", 0x800000},
};

// The entry for 0x80000000 must stay: KTMediaTransportName falls back on it with at(), which
// throws when the key is missing.
const std::map<std::uint32_t, std::string>& transportNames()
{
    // A function-local static is built once even when two threads need it
    // at the same moment.
    static const std::map<std::uint32_t, std::string> table = {
        {1, localized_text("Internal")},
        {2, localized_text("External")},
        {3, localized_text("Internal/External")},
        {4, localized_text("Virtual")},
        {0x2000, localized_text("Disk Image")},
        {0x8000, localized_text("Fibre Channel")},
        {0x80000, localized_text("RAM")},
        {0x80000000, localized_text("Unknown")},
        {0x100, "ATA"},
        {0x200, "ATAPI"},
        {0x400, "FireWire"},
        {0x800, "USB"},
        {0x1000, "SCSI"},
        {0x4000, "SATA"},
        {0x10000, "RAID"},
        {0x20000, "Thunderbolt"},
        {0x40000, "Secure Digital"},
        {0x100000, "PCI"},
        {0x200000, "PCI-Express"},
        {0x400000, "Apple Fabric"},
        {0x800000, "Virtio"},
    };
    return table;
}

// The position is the status index, so the order is fixed by the numbers
// KTDiskArbitrationStatusIndex returns. That function stays within 0 to 12, and the lookup relies
// on it without a bounds check.
constexpr std::array<const char*, 13> kStatusTexts = {
    "",
    "Unknown Error",
    "Device is busy",
    "Bad argument",
    "Device is locked",
    "Resource shortage",
    "Device not found",
    "Device not mounted",
    "Operation not permitted",
    "Not authorized",
    "Device not ready",
    "Device is read only",
    "Unsupported request",
};

}  // namespace

std::uint32_t KTOpticalMediaTypeForName(std::string_view name)
{
    for (const NamedCode& entry : kOpticalTypes)
        if (entry.name == name)
            return entry.code;
    // 0 is also the code of "CD-ROM", so a caller cannot tell an unknown name from that type.
    return 0;
}

std::optional<std::string> KTOpticalMediaNameForType(std::uint32_t type)
{
    // The type number is the position here, from 0 for "CD-ROM" to 9 for "Blu-ray".
    static constexpr const char* kPlain[] = {"CD-ROM", "CD-R",  "CD-RW",  "DVD-ROM", "DVD-R",
                                             "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM", "Blu-ray"};
    if (type < std::size(kPlain))
        return std::string(kPlain[type]);
    switch (type) {
    case 10:
        return localized_text("Blu-ray Recordable");
    case 11:
        return localized_text("Blu-ray Record/Erase");
    case 32767:
        return localized_text("Unknown Optical Disc");
    default:
        return std::nullopt;
    }
}

std::optional<std::uint32_t> KTMediaInterconnectCode(std::string_view text)
{
    for (const NamedCode& entry : kInterconnects)
        if (entry.name == text)
            return entry.code;
    return std::nullopt;
}

std::string KTMediaTransportName(std::uint32_t code)
{
    // Codes above the limit, such as 0x80000004, become "Unknown" here and so leave no trace
    // record.
    if (code > 0x80000000u)
        code = 0x80000000u;
    const auto& table = transportNames();
    if (auto it = table.find(code); it != table.end())
        return it->second;
    // Reached by 0 and by codes that still hold location bits, such as 0x802 for USB with 2.
    KTMediaTrace(1, "BUG: missing name for transport type: %u", code);
    return table.at(0x80000000u);
}

unsigned KTDiskArbitrationStatusIndex(std::uint32_t status)
{
    // A Unix error wrapped by the disk service: the Mach error sub-system
    // field (bits 14 to 25) is 3 and the low byte is the error number.
    if (((status >> 14) & 0xfff) == 3) {
        // For example 0xC010 has 3 in the sub-system field and 16 in the low byte, which gives
        // index 2, "Device is busy".
        const unsigned err = status & 0xff;
        switch (err) {
        case 0:
            return 0;
        case 1:  // EPERM
            return 8;
        case 2:  // ENOENT
            return 6;
        case 6:  // ENXIO
            return 10;
        case 16:  // EBUSY
            return 2;
        case 22:  // EINVAL
            return 3;
        default:
            return 1;
        }
    }
    // Without the wrapping, the low byte is itself the index: 0xF8DA0002 gives 2.
    const unsigned n = status & 0xff;
    // Has to come before the last test, which would turn 16 into 1, "Unknown Error".
    if (n == 16)
        return 2;
    // 60 is the time-out's number on the systems the status codes come
    // from; this system's own ETIMEDOUT (a mount that was never answered)
    // reads the same.
    if (n == 60 || status == ETIMEDOUT)
        return 10;
    // 0 to 12 are already valid indexes; the remaining numbers have no text of their own and
    // become "Unknown Error".
    return n >= 13 ? 1 : n;
}

std::string KTDiskArbitrationStatusText(std::uint32_t status)
{
    // Status 0 is not the only one to give an empty text: a status whose low byte is 0, wrapped or
    // not, also has index 0.
    const unsigned index = KTDiskArbitrationStatusIndex(status);
    return index == 0 ? std::string() : localized_text(kStatusTexts[index]);
}

const ns::Dict& KTDiskArbitrationStrings()
{
    // The lambda runs once, on the first call, and later calls return a reference to the same
    // dictionary. The texts therefore stay as they were localized at that moment.
    static const ns::Dict strings = [] {
        ns::Array table;
        // The empty text fills slot 0, so that positions in this array equal the status indexes;
        // the loop then starts at 1.
        table.push_back(std::string());
        for (std::size_t i = 1; i < kStatusTexts.size(); ++i)
            table.push_back(localized_text(kStatusTexts[i]));
        ns::Dict d;
        d.set(kDAStringsTableKey, table);
        d.set(kKTMediaNotificationMounted,
              ns::Dict{{kDAOpTitleKey, localized_text("Mount")},
                       {kDAOpMessageKey, localized_text("Please verify the drive, it may need to be repaired.")}});
        d.set(kKTMediaNotificationUnmounted,
              ns::Dict{{kDAOpTitleKey, localized_text("Unmount")},
                       {kDAOpMessageKey, localized_text("The drive may be in use by an application.")}});
        d.set(kDAEjectStringsKey, ns::Dict{{kDAOpTitleKey, localized_text("Eject")}});
        d.set(kKTMediaNotificationRenamed, ns::Dict{{kDAOpTitleKey, localized_text("Rename")}});
        d.set(kDAChangeRequestStringsKey, ns::Dict{{kDAOpTitleKey, localized_text("Change Request")}});
        d.set(kDAUnknownStringsKey, ns::Dict{{kDAOpTitleKey, localized_text("Unknown")}});
        return d;
    }();
    return strings;
}

bool KTMediaHasExFATSupport(const std::string& procFilesystems, const std::string& sbin)
{
    // A file that cannot be read is no final answer: the search goes on with the mount helper.
    if (auto table = ns::readFileContents(procFilesystems)) {
        std::istringstream lines{std::string(table->view())};
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            // Only the last word of a line counts, so "nodev exfat" and "exfat" both match. A
            // blank line leaves it empty and matches nothing.
            std::string last;
            for (std::string word; words >> word;)
                last = word;
            if (last == "exfat")
                return true;
        }
    }
    // With an error code argument, a folder that cannot be examined gives false instead of an
    // exception.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(sbin) / "mount.exfat", ec);
}
