// VLToolRegistry: the 21 tools of the suite with their identifiers, texts,
// ability flags, icons, groups and help anchors, built once on first use
// and never changed afterwards. The registry names no task classes.
//
//   for (const auto& tool : VLToolGroup::groupWithID(VLToolGroupClean)->members())
//       addRow(VLToolRegistry::nameOfTool(tool), VLToolRegistry::iconNameForTool(tool));
//
// Texts are looked up by their English text in the main bundle's strings
// when the table is built. Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

class KTMedia;
class KTMediaProvider;

inline constexpr char VLToolGroupClean[] = "VLToolGroupClean";
// Keys of a tool's help paragraphs: what it is, why to use it, how it works.
inline constexpr char VLToolHelpWhatKey[] = "VLToolHelpWhatKey";
inline constexpr char VLToolHelpWhyKey[] = "VLToolHelpWhyKey";
inline constexpr char VLToolHelpHowKey[] = "VLToolHelpHowKey";
inline constexpr char VLToolGroupProtect[] = "VLToolGroupProtect";
inline constexpr char VLToolGroupLegacy[] = "VLToolGroupLegacy";

// Ability flags of a tool.
namespace vltool {
inline constexpr std::uint32_t kDevice = 0x1;
inline constexpr std::uint32_t kNonDevice = 0x2;
inline constexpr std::uint32_t kStartupMedia = 0x4;
inline constexpr std::uint32_t kBareDevice = 0x8;
inline constexpr std::uint32_t kReadOnlyMedia = 0x10;
inline constexpr std::uint32_t kFile = 0x20;
inline constexpr std::uint32_t kFolder = 0x80;
inline constexpr std::uint32_t kMountedWritableNonDevice = 0x200;
inline constexpr std::uint32_t kVirtualOnlyRAID = 0x400;
inline constexpr std::uint32_t kStartupVolumeItself = 0x800;
inline constexpr std::uint32_t kSparseDevice = 0x2000;
inline constexpr std::uint32_t kSparseNonDevice = 0x4000;
inline constexpr std::uint32_t kRawDevice = 0x8000;
inline constexpr std::uint32_t kRawNonDevice = 0x10000;
inline constexpr std::uint32_t kUseVolumeOfDrive = 0x20000;
inline constexpr std::uint32_t kResetsWhenDone = 0x20000000;
inline constexpr std::uint32_t kSavable = 0x80000000;
} // namespace vltool

class VLToolGroup {
public:
    VLToolGroup(std::string identifier, std::string title, std::vector<std::string> members)
        : identifier_(std::move(identifier)), title_(std::move(title)), members_(std::move(members))
    {
    }
    // The group of the table, or null.
    static std::shared_ptr<const VLToolGroup> groupWithID(const std::string& identifier);
    // The three groups in presentation order: Clean, Protect, Legacy.
    static std::vector<std::shared_ptr<const VLToolGroup>> allGroups();

    const std::string& identifier() const { return identifier_; }
    const std::string& title() const { return title_; }
    const std::vector<std::string>& members() const { return members_; }
    bool isMember(const std::string& tool) const;
    friend bool operator==(const VLToolGroup& a, const VLToolGroup& b) { return a.identifier_ == b.identifier_; }

private:
    std::string identifier_;
    std::string title_;
    std::vector<std::string> members_;
};

class VLToolRegistry {
public:
    // Identifiers in the order the table is built.
    static const std::vector<std::string>& toolsInTableOrder();
    static std::set<std::string> allTools();
    // The tool's record (keys "name", "shortName", "blurb", "mediaDisabled",
    // "itemDisabled", "VLToolHelpWhatKey", "VLToolHelpWhyKey", "VLToolHelpHowKey",
    // "flags", "iconName", "iconDarkMode", "iconLightMode",
    // "iconAlternateName", "iconNotTemplate", "groupID", "helpAnchor");
    // empty for an unknown tool.
    static ns::Dict recordOfTool(const std::string& tool);

    static std::uint32_t abilitiesOfTool(const std::string& tool);
    // Whether the tool only reads the drive or the files it is run on
    // (Information, the checks that report, the speed test, the drive
    // monitor): a run of any other tool may change them.
    static bool toolOnlyReads(const std::string& tool);
    static std::string nameOfTool(const std::string& tool);
    static std::string shortNameOfTool(const std::string& tool);
    static std::string descriptionForTool(const std::string& tool);
    // The description for the tool on media: Clone says whether it can copy
    // the media to a disk image as well; other tools answer
    // descriptionForTool.
    static std::string descriptionForTool(const std::string& tool, KTMedia& media);
    // Whether the media can be copied to a disk image: every volume in it
    // can be unmounted, its device blocks are 512 bytes, and it is neither
    // an APFS volume nor an APFS container.
    static bool isDiskImageCopySupported(KTMedia& media);
    static std::string helpIdentifierForTool(const std::string& tool);
    // The tool's help paragraphs that it has, under their keys, in the main
    // bundle's language (empty for a tool without help).
    static ns::Dict helpDescriptionsForTool(const std::string& tool);
    static std::shared_ptr<const VLToolGroup> groupForTool(const std::string& tool);
    static std::string iconNameForTool(const std::string& tool);
    // The icon name for the tool on media: the tool's alternate icon for a
    // solid-state media when it has one, else iconNameForTool.
    static std::string iconNameForTool(const std::string& tool, const std::shared_ptr<KTMedia>& media);
    // The icon name for the tool on the file or folder at path: that for
    // the media of the volume that holds it (found through provider and
    // the mount table mountinfo), else iconNameForTool.
    static std::string iconNameForToolOnPath(const std::string& tool, const std::string& path,
                                             const KTMediaProvider& provider,
                                             const std::string& mountinfo = "/proc/self/mountinfo");
    // The icon name for the tool on the media of a BSD (kernel) name, looked
    // up in provider; iconNameForTool when there is no such media.
    static std::string iconNameForToolOnDevice(const std::string& tool, const std::string& bsdName,
                                               const KTMediaProvider& provider);
    // The trace record that a tool asked for its icon has no icon name.
    static void traceToolHasNoIcon(const std::string& tool);
    // The icon's file in the main bundle's Resources ("<iconName>.png"), or
    // nullopt when the tool has no icon or the bundle has no such file.
    static std::optional<std::string> iconPathForTool(const std::string& tool);

    // Whether the tool may operate on a file or folder at path: the kind
    // test of its flags (a folder needs 0x80, anything else 0x20), the
    // tool's own condition (Iconmere: the item belongs to the effective
    // user, or that user is root), then the operation predicates. A path
    // that cannot be read counts as no folder.
    // When the answer is no, disabledDescription (if given) receives the
    // tool's "itemDisabled" text; otherwise it is cleared.
    static bool canToolOperateOnPath(const std::string& tool, const std::string& path,
                                     std::optional<std::string>* disabledDescription = nullptr);
    // "itemDisabled" for a file or folder, "mediaDisabled" for a media.
    static std::string disabledDescriptionForTool(const std::string& tool, bool itemIsMedia);

    // Whether running the tool on the media needs a restart from another
    // startup drive (the tool's restart test; false for a tool without one
    // and for no media).
    static bool toolRequiresRestartForMedia(const std::string& tool, const std::shared_ptr<KTMedia>& media);
    // Whether the tool can run on the media: no restart needed, then the
    // tool's own condition on the media (none: yes; no media: no). The
    // operation predicates are not asked.
    static bool canToolRunOnMedia(const std::string& tool, const std::shared_ptr<KTMedia>& media);
    // Whether the tool may operate on the media: the media test of its
    // ability flags (canMediaOperateWithFlags), then the tool's own
    // condition on the media, then the operation predicates (asked with the
    // media's BSD name). When the answer is no, disabledDescription (if
    // given) receives the tool's "mediaDisabled" text; otherwise it is
    // cleared. No media: no.
    static bool canToolOperateOnMedia(const std::string& tool, const std::shared_ptr<KTMedia>& media,
                                      std::optional<std::string>* disabledDescription = nullptr);
    // canToolRunOnMedia, then the operation predicates.
    static bool isToolActiveForMedia(const std::string& tool, const std::shared_ptr<KTMedia>& media);
    // The media test of ability flags: writability, kind (device or not,
    // isVLDevice), the startup volume, mounted and writable, transport,
    // a device's content, sparse backing stores and raw access, in that
    // order (the vltool flags above say which bit asks what).
    static bool canMediaOperateWithFlags(KTMedia& media, std::uint32_t flags);
    // The kernel names of disks (loop devices) that velmorad's test build
    // was told to present as physical drives, so that a test can choose a
    // tool that needs a physical drive for one: the virtual-transport and
    // the sparse-backing rules let them and their volumes pass (a loop
    // device rests on an image file). Set only from velmorad's answer to
    // "testPhysicalDrives:", which a normal build never gives; empty (the
    // default): the rule holds for every virtual disk. The media chooser
    // lists these drives and their volumes as it lists physical ones,
    // although they count as disk images (isMediaOnDrivePresentedAsPhysical),
    // and the Physical Check (the main application's and the agent's
    // scheduled one) takes such a drive for a physical one.
    static void setDrivesPresentedAsPhysical(std::vector<std::string> names);
    // Whether the media is one of those drives or lies on one (its topmost
    // parent's kernel name is in the list); always false in a normal run.
    static bool isMediaOnDrivePresentedAsPhysical(KTMedia& media);
    // The tool's own condition on a media, or null when it has none.
    using MediaTest = bool (*)(KTMedia& media);
    static MediaTest mediaTestForTool(const std::string& tool);
    // Replaces the media tests of the tools named (a program with stricter
    // rules of its own, as the agent, installs them once at start; a null
    // test removes the replacement). The restart tests stay.
    static void installMediaTests(const std::map<std::string, MediaTest>& tests);

    // Extra conditions every operation test asks, in the order added.
    using Predicate = std::function<bool(const std::string& tool, const std::string& item)>;
    static void addOperationPredicate(Predicate predicate);
    static void removeAllOperationPredicates();
    // Asks the predicates in order; the first that says no ends the run
    // with false and a trace record naming the tool and the item.
    static bool operationPredicatesPass(const std::string& tool, const std::string& item);
};
