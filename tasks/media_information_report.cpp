/*
 * Builds the drive information text in two stages: the facts of a media or a volume group are
 * gathered first, then written out as labelled lines. Both public functions fill a Facts and pass
 * it to write, which decides line by line what applies and reads the remaining details straight
 * from the media. The order of calls in write is the order of the report, and several lines are
 * left out when their figure is zero. The writer notes where each label sits as it appends, and
 * its last step trims the text and moves those ranges with it.
 */
#include "tasks/media_information_report.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <optional>

#include "base/byte_values.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/volume_group.h"
#include "media/media_notifications.h"
#include "tasks/number_formatters.h"
#include "tasks/task_text.h"

namespace {

// What the report says of a media or a group, read once before the lines
// are written: a group combines its members for space, counts and mount
// state and answers every other question through its representative.
struct Facts {
    std::shared_ptr<KTMedia> media;  // the media, or the group's representative
    std::string name;
    bool hasFileSystem = false;
    // The base of the percentage figures. For a group it is the representative's size, while the
    // space set against it is the group's.
    std::uint64_t deviceSize = 0;
    KTMediaSpaceInfo space;
    std::uint64_t fileCount = 0, dirCount = 0;
    bool mounted = false;
    std::shared_ptr<KTMedia> progenitor;
    std::optional<std::vector<std::string>> groupMembers;  // only for a group
};

// Ranges are byte offsets into the text built so far, so text may only be appended; an insertion
// further up would shift labels away from their ranges.
class ReportWriter {
public:
    void line(const char* label, const std::string& value)
    {
        const std::string text = VLLocalized(label) + ":";
        // Recorded before the append, while the text's size is still the label's start. The range
        // takes in the colon: after "Name: Data\n", which is 11 bytes, the label "Size" gets
        // location 11 and length 5.
        out_.bold.push_back({out_.text.size(), text.size()});
        out_.text += text + " " + value + "\n";
    }
    // The line before already ended in a newline, so two more leave two empty lines between the
    // sections.
    void blank() { out_.text += "\n\n"; }

    // Leading and trailing white space trimmed; the bold ranges follow the text.
    VLStyledText finish()
    {
        auto space = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
        // The two ends stop at each other, so text of nothing but white space becomes empty and
        // its ranges fall away. An empty last value also loses the space after its colon.
        std::size_t begin = 0, end = out_.text.size();
        while (begin < end && space(out_.text[begin])) ++begin;
        while (end > begin && space(out_.text[end - 1])) --end;
        VLStyledText trimmed;
        trimmed.text = out_.text.substr(begin, end - begin);
        for (auto r : out_.bold) {
            // Each range is clipped to the kept part, then moved back by what was cut in front.
            // With "  A: x\n", begin is 2 and end is 6, so the range at 2 of length 2 becomes one
            // at 0 of length 2.
            const std::size_t from = std::max(r.location, begin), to = std::min(r.location + r.length, end);
            if (from < to)
                trimmed.bold.push_back({from - begin, to - from});
        }
        trimmed.foregroundColor = VLStandardTextColor;
        return trimmed;
    }

private:
    VLStyledText out_;
};

// Gives one size three ways: a readable figure, then in brackets the same in binary units and the
// full count of bytes.
std::string byteFigure(std::uint64_t bytes)
{
    return VLFormat("%@ (%@, %@ %@)", {KTNumberByteValue::humanReadableStringFromByteCount(bytes).str(),
                                       KTNumberByteValue::binaryHumanReadableStringFromByteCount(bytes).str(),
                                       VLFormatCount(bytes), "bytes"});
}

// The byte figure and the share of the device. A device of no known size
// has no share to give: the figure stands alone then.
std::string shareFigure(std::uint64_t bytes, std::uint64_t deviceSize)
{
    if (deviceSize == 0)
        return byteFigure(bytes);
    // Floating division keeps the fraction that integer division would drop: 250 of 1000 bytes
    // hands 0.25 to the percent formatter.
    const float share = static_cast<float>(bytes) / static_cast<float>(deviceSize);
    return VLFormat("%@, %@", {byteFigure(bytes), VLFormatNumber(VLNumberRole::percent, share)});
}

std::string blockSize(std::uint64_t size) { return VLFormat("%@ %@", {VLFormatCount(size), "bytes"}); }

std::string serialOf(const std::shared_ptr<KTMedia>& media)
{
    std::string serial = media->serialNumber();
    return serial.empty() ? VLLocalized("Unknown") : serial;
}

// Takes the status from the controller when there is one, otherwise from the stored fields of a
// disk. Zero reads as verified; other codes go through a static description, which needs no
// controller object.
std::string smartText(const Facts& facts, const std::shared_ptr<KTMediaController>& smart)
{
    std::int32_t status = 0;
    if (smart) {
        status = smart->SMARTStatus(facts.media);
    } else {
        // The search starts at the parent and stops at the nearest whole disk above. A media with
        // none above it keeps its own stored status.
        auto disk = facts.media;
        for (auto up = disk->parent(); up; up = up->parent())
            if (up->isWholeDisk()) {
                disk = up;
                break;
            }
        status = disk->snapshot().e_smartStatus;
    }
    if (status == 0)
        return VLLocalized("Verified");
    const ns::Dict description = KTMediaController::SMARTStatusDescription(status);
    if (auto text = description.string(kKTMediaKeySMARTStatusDescription))
        return *text;
    // A code without text of its own: its severity and the code itself, so
    // that the line still says what the disk answered.
    return VLFormat("%@ (%@)", {description.string(kKTMediaKeySMARTStatusSeverityDescription).value_or(""),
                                std::to_string(status)});
}

VLStyledText write(const Facts& f, const std::shared_ptr<KTMediaController>& smart)
{
    const std::string yes = VLLocalized("Yes"), no = VLLocalized("No");
    auto yesNo = [&](bool b) { return b ? yes : no; };
    const auto& m = f.media;
    ReportWriter r;

    r.line("Name", f.name.empty() ? std::string("Unknown") : f.name);
    // Stays zero without a file system or when either block figure is zero. That zero also steers
    // later lines: the device size then stands in as "Size", so the report has one such line, and
    // the volume block lines are left out.
    const std::uint64_t fsSize = f.hasFileSystem ? m->fsBlockCount() * m->fsBlockSize() : 0;
    if (f.hasFileSystem) {
        std::string format = m->volumeFormatName().value_or("");
        if (m->isEmbeddedHFSPlus())
            format += VLFormat(" [%@]", {VLLocalized("Embedded")});
        r.line("Formatted As", format);
        if (fsSize != 0)
            r.line("Size", byteFigure(fsSize));
        if (f.space.used != 0) {
            // Used is shown as given, with the purgeable bytes not taken off. The label says so
            // when there are some, and the next line gives them by themselves.
            r.line(f.space.purgeable != 0 ? "Used (including purgeable)" : "Used",
                   shareFigure(f.space.used, f.deviceSize));
            if (f.space.purgeable != 0)
                r.line("Purgeable", shareFigure(f.space.purgeable, f.deviceSize));
        }
        if (f.space.free != 0)
            r.line("Available", shareFigure(f.space.free, f.deviceSize));
        if (f.fileCount != 0)
            r.line("Number of Files", VLFormatCount(f.fileCount));
        if (f.dirCount != 0)
            r.line("Number of Folders", VLFormatCount(f.dirCount));
    }
    if (fsSize == 0)
        r.line("Size", byteFigure(f.deviceSize));
    r.blank();

    if (f.groupMembers)
        r.line("Volume Group Members", VLListDescriptionForItems(*f.groupMembers, 3));
    // For a logical device both lists are filled in one pass, so the serials stand in the order of
    // the drives, and an empty serial keeps its place with the word for unknown.
    if (f.progenitor && f.progenitor->logicalDevice()) {
        std::vector<std::string> drives, serials;
        for (const auto& store : f.progenitor->physicalBackingStore()) {
            drives.push_back(store->deviceName());
            serials.push_back(serialOf(store));
        }
        r.line("Physical Drives", VLListDescriptionForItems(drives, 10));
        r.line("Drive Serial Numbers", VLListDescriptionForItems(serials, 10));
    } else if (f.progenitor) {
        r.line("Drive Title", f.progenitor->ioRegistryName());
        r.line("Drive Serial Number", serialOf(f.progenitor));
    }
    // From here on, only the lines that use f.mounted combine the members of a group; the others
    // speak of its representative.
    r.line("BSD Name", m->bsdName());
    r.line("S.M.A.R.T.", smartText(f, smart));
    r.line("Whole", yesNo(m->isWholeDisk()));
    r.line("Leaf", yesNo(m->isLeafDisk()));
    r.line("RAID Slice", yesNo(m->isRAIDMember()));
    r.line("Writable", yesNo(m->isWritable()));
    r.line("Mounted", yesNo(f.mounted));
    r.line("Encrypted", yesNo(m->isEncrypted()));
    if (m->appleHardwareEncryption())
        r.line("Hardware Encryption", yes);
    struct stat st {};
    // The numbers come from the device node itself. When stat fails, both lines are left out and
    // the report goes on.
    if (::stat(("/dev/" + m->bsdName()).c_str(), &st) == 0) {
        r.line("BSD Major", std::to_string(major(st.st_rdev)));
        r.line("BSD Minor", std::to_string(minor(st.st_rdev)));
    }
    r.line("Block Count", VLFormatCount(m->devBlockCount()));
    r.line("Block Size", blockSize(m->devBlockSize()));
    if (fsSize != 0) {
        r.line("Volume Block Count", VLFormatCount(m->fsBlockCount()));
        r.line("Volume Block Size", blockSize(m->fsBlockSize()));
    }
    if (std::string uuid = m->uuidString(); !uuid.empty())
        r.line("Unique ID", uuid);
    if (f.hasFileSystem) {
        // "None" is written only for HFS Plus or a mounted volume. An unmounted volume of another
        // kind that reports no journal stays at unknown.
        std::string journal = VLLocalized("Unknown");
        if (m->isJournaled())
            journal = VLLocalized("Enabled");
        else if (m->isHFSPlus() || f.mounted)
            journal = VLLocalized("None");
        r.line("Journal", journal);
    }
    r.line("Connected Via", m->transportName());
    r.line("Removable", yesNo(m->isRemovable()));
    r.line("Ejectable", yesNo(m->isEjectable()));
    if (m->isHFS()) {
        // Hardware is asked first, so a volume locked both ways reads as locked by hardware.
        std::string locked = no;
        if (m->lockedByHardware())
            locked = VLLocalized("by hardware");
        else if (m->lockedBySoftware())
            locked = VLLocalized("by software");
        r.line("Volume Locked", locked);
    }
    r.line("Content Hint", m->contentHint());
    r.line("Content", m->content());
    return r.finish();
}

// Reads one counter inside the media's read callback and widens it from 32 to 64 bits. The pointer
// to member lets one helper serve both files and folders.
std::uint64_t counted(const std::shared_ptr<KTMedia>& media, std::uint32_t KTMediaFields::*field)
{
    std::uint64_t n = 0;
    media->read([&](const KTMediaFields& f) { n = f.*field; });
    return n;
}

}  // namespace

VLStyledText VLMediaInformationReport(const std::shared_ptr<KTMedia>& media,
                                      const std::shared_ptr<KTMediaController>& smart)
{
    // No media gives a text without lines, ranges or colour.
    if (!media)
        return {};
    Facts f;
    f.media = media;
    f.name = media->displayName();
    f.hasFileSystem = media->hasFileSystem();
    f.deviceSize = media->deviceSize();
    f.space = media->space();
    f.fileCount = counted(media, &KTMediaFields::e_fileCount);
    f.dirCount = counted(media, &KTMediaFields::e_dirCount);
    f.mounted = media->isMounted();
    // The group members stay unset here, which keeps their line out of the report.
    f.progenitor = media->progenitor();
    return write(f, smart);
}

VLStyledText VLMediaInformationReport(const std::shared_ptr<KTAPFSVolumeGroup>& group,
                                      const std::shared_ptr<KTMediaController>& smart)
{
    if (!group)
        return {};
    Facts f;
    f.media = group->mediaProxy();
    // The write step follows this pointer without a check, so a group without a proxy has to stop
    // here.
    if (!f.media)
        return {};
    f.name = f.media->displayName();
    f.hasFileSystem = f.media->hasFileSystem();
    f.deviceSize = f.media->deviceSize();
    // Space, counts, mount state and progenitor are asked of the group, where the lines above
    // asked the proxy.
    f.space = group->space();
    f.fileCount = group->fileCount();
    f.dirCount = group->dirCount();
    f.mounted = group->isMounted();
    f.progenitor = group->progenitor();
    std::vector<std::string> members;
    for (const auto& member : group->members())
        members.push_back(member->groupMemberName());
    f.groupMembers = std::move(members);
    return write(f, smart);
}
