/*
 * Holds the fixed catalogue of the application's tools and decides which of them may act on a
 * drive, volume, file or folder. Constant tables are turned once into localized records, an
 * ordered list and group objects, and the text, icon and group lookups read from those. For a
 * media, a tool's flags are tested first, then its media test, then the operation predicates; a
 * path is tested by its kind, for one tool by its owner, then by the same predicates. Callers can
 * change three pieces of shared state at run time: installed media tests, operation predicates and
 * the names of drives presented as physical, each behind its own mutex.
 */
#include "tasks/tool_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/version_numbers.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "platform/foundation/bundle.h"
#include "tasks/task_text.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

// The registry's trace records: subsystem "treg", event 0, level 7.
constexpr std::uint16_t kTraceToolRegistry = 1014;

// The arguments go to the logger as C-style variadic values matching the format, so strings must
// be passed as c_str().
template <class... Args>
void registryTrace(const char* format, Args... args)
{
    // The subsystem name is declared once per process, before the first record is written, even
    // when several threads trace at the same moment.
    static std::once_flag declared;
    std::call_once(declared, [] { KT::trace::declare_subsystem(kTraceToolRegistry, "treg"); });
    // Without a global logger the record is dropped, so tracing never decides whether a caller
    // succeeds.
    if (auto log = KT::trace::global_logger()) log->write(kTraceToolRegistry, 0, 7, format, args...);
}

// One tool as written in the source. The rows are filled by position, so a new field belongs at
// the end with a default value; anywhere else it would shift the values of the existing rows.
struct Row {
    const char* id;
    const char* name;
    const char* shortName; // null: none
    // The vltool bits that canMediaOperateWithFlags and canToolOperateOnPath test. With 0, as in
    // the Vigilor row, both refuse whatever item they are given.
    std::uint32_t flags;
    // Must agree with the member lists in groupRows(): groupForTool reads this column, while
    // isMember reads those lists.
    const char* group;    // null: no group
    const char* iconStem; // "TW"/"T_D_"/"T_L_" + stem; null: see iconName
    const char* iconName; // for rows without a stem
    const char* helpAnchor;
    const char* blurb;
    const char* mediaDisabled; // null: none
    const char* itemDisabled;  // null: none
    // False stores the English text as it stands, without looking it up in the bundle's strings.
    // The name Vigilor is kept this way.
    bool nameLocalized = true;
    bool mediaDisabledLocalized = true;
    // Replaces the normal icon when the media is solid state; see iconNameForTool with a media.
    const char* iconAlternateName = nullptr;
};

// These identifiers are the keys that join the tables below: rows, groups, help texts, media
// functions and the set of reading tools. They are compared as text, case included, so one must
// never be changed in a single place or retyped in lower case.
constexpr const char* kInformation = "C72F1147-F31C-438E-95A9-772B89DE9550";
constexpr const char* kDefragment = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
constexpr const char* kRepair = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";
constexpr const char* kSpeed = "7A8DD5B3-ADC0-40FA-B3B9-7933E9A565A4";
constexpr const char* kPhysicalCheck = "09CF171A-391F-4DDD-BAA5-1E35737A3D1E";
constexpr const char* kClone = "11C93D55-906E-433B-BE54-AD7F6EF1CFDA";
constexpr const char* kSecureErase = "22EEF053-56E8-4474-B039-7FED60E0D95B";
constexpr const char* kInitialize = "CCEA95B3-6470-459D-9B89-FAFBAE636146";
constexpr const char* kRepartition = "DDF0E6EA-F6C7-4FD5-BAD0-239712A64903";
constexpr const char* kVigilor = "0FECDD36-5C48-46BB-A54E-4C920243DEBB";
constexpr const char* kGlintcheck = "4AA32F4D-5209-47A0-A473-76BEA1BBA795";
constexpr const char* kConsistencyCheck = "60501E6C-7FDF-4389-9C66-7A0D6E92D07D";
constexpr const char* kRebuild = "7AB1215A-E67B-4AD2-83E1-0FDEAEA21440";
constexpr const char* kPreferenceFilesCheck = "631BEAAA-FF9A-4715-916B-D041719A92E7";
constexpr const char* kFindDuplicates = "0635ED70-6150-4CB7-A22C-3C444774E256";
constexpr const char* kFindLargeFiles = "2AC52C17-81B1-426D-9ADB-0758C7B42A29";
constexpr const char* kIconmere = "060F59D2-2F3C-44FC-A250-313A696DF2A2";
constexpr const char* kActiveFiles = "FA063F0F-6981-4589-A784-F50275EAA2C4";
constexpr const char* kIgnivane = "2585AAC1-B380-4C44-ADE8-A5DC6B931D62";
constexpr const char* kSystemInformation = "9A7F7BA1-BC63-4BDA-A3DE-A6064946BBEE";
constexpr const char* kMalwareScan = "CA7C41A7-28FF-4A3A-AB3A-569A14C405ED";

// Shared by Secure Erase and Malware Scan as the text shown when a file or folder is refused.
const char* const kNotAccessible = "The item is not currenlty accessible. It may have been deleted.";
const char* const kSystemInformationBlurb =
    "Velmora is a drive maintenance and optimization application from Kestrune.\n\n"
    "Keep your drives fast, clean and protected.\n\n"
    "Malware Scan looks through drives, folders and files for known malware.\n\n"
    "Vigilor watches your drives in the background and tells you about problems before they grow.\n\n"
    "Ignivane makes a secondary startup drive from which you can maintain and repair your main startup drive.";

// The order of the rows is what toolsInTableOrder() returns, so moving a row changes the order
// callers see. Identifiers must be unique, because the records built from them live in a map.
const std::vector<Row>& rows()
{
    // A function-local static is built on the first call, so the table does not depend on the
    // order in which global objects are initialized.
    static const std::vector<Row> table = {
        {kInformation, "Information", "Info", 0x8002601f, VLToolGroupClean, "Information", nullptr, "driveinfo",
         "Display detailed information about your drives. Information displayed includes accurate size, free space "
         "available, S.M.A.R.T. Status, File System type, File/Folder counts, and much more.",
         "The Information utility is not available for this item.",
         "The Information utility is not available for files and folders.", true, false},
        {kDefragment, "Defragment", "Defrag", 0x18802, VLToolGroupLegacy, "Defrag", nullptr, "defrag",
         "Optimize your drive for maximum performance. Defragment will re-organize each file into a contiguous area "
         "of your drive allowing your computer to perform less work while retrieving your files.",
         "The Defragment utility requires a legacy macOS formatted drive. In addition, SSD drives are not supported "
         "as they do not benefit from defragmentation.",
         "The Defragment utility is not available for files and folders."},
        {kRepair, "Repair", nullptr, 0x4802, VLToolGroupProtect, "Repair", nullptr, "repair",
         "Repair a corrupted formatted drive.", "The Repair utility requires a drive formatted for macOS or Windows.",
         "The Repair utility is not available for files and folders."},
        {kSpeed, "Speed", "Speed Test", 0x2000060f, VLToolGroupClean, "SpeedTest", nullptr, "speed",
         "Test optimal drive speed.", "The Speed utility requires a physical drive.",
         "The Speed utility is not available for files and folders."},
        {kPhysicalCheck, "Physical Check", "Check", 0x1841f, VLToolGroupProtect, "PhysicalCheck", nullptr,
         "physicalcheck",
         "Check a drive for hardware problems that may result from a damaged drive, a bad cable, or a bad "
         "connection.",
         "The Physical Check utility is not available for this drive.",
         "The Physical Check utility is not available for files and folders."},
        {kClone, "Clone", "Clone", 0x1e01f, VLToolGroupClean, "Clone", nullptr, "clone",
         "Copy the contents of a drive to another drive or to a disk image.",
         "The Clone utility is not available for this drive.",
         "The Clone utility is not available for files and folders."},
        {kSecureErase, "Secure Erase", "Erase", 0x80ef, VLToolGroupClean, "SecureErase", nullptr, "secerase",
         "Securely erase files, folders and drives by overwriting all data with a secure pattern of your choice.",
         "The Secure Erase utility is not available for this drive.", kNotAccessible},
        {kInitialize, "Initialize", "Initialize", 0x800b, VLToolGroupClean, "Initialize", nullptr, "initialize",
         "Prepare new drives, or erase old drives, for use with macOS.",
         "The Initialize utility is not available for this drive.",
         "The Initialize utility is not available for files and folders."},
        {kRepartition, "Repartition", "Repartition", 0x20008005, VLToolGroupLegacy, "Repartition", nullptr,
         "repartition", "Advanced drive space management.",
         "The Repartition utility is not available for this drive. The drive may not be partitioned, or "
         "partitioned using an unsupported format.",
         "The Repartition utility is not available for files and folders."},
        {kVigilor, "Vigilor", nullptr, 0, nullptr, nullptr, "vigilor", nullptr,
         "Vigilor automatically monitors your system in the background for reliability and performance, alerting "
         "you to possible issues before they become problems.",
         nullptr, nullptr, false, true, "vigilor_ssd"},
        {kGlintcheck, "Glintcheck", "Glintcheck", 0x40f, VLToolGroupProtect, "Vigilor", nullptr, "glintcheck",
         "Glintcheck runs the most common Vigilor tests and provides a pass/fail status for the drive.",
         "The Glintcheck utility requires a writable, formatted physical drive.",
         "The Glintcheck utility is not available for files and folders."},
        {kConsistencyCheck, "Consistency Check", "Check Consistency", 0x4802, VLToolGroupProtect,
         "ConsistencyCheck", nullptr, "volcheck", "Check a formatted drive for corruption.",
         "The Consistency Check utility requires a drive formatted for macOS or Windows.",
         "The Consistency Check utility is not available for files and folders."},
        {kRebuild, "Rebuild", "Rebuild", 0x4802, VLToolGroupLegacy, "Rebuild", nullptr, "rebuild",
         "Rebuild the folder structure of a legacy macOS formatted drive.",
         "The Rebuild utility requires a legacy macOS formatted drive.",
         "The Rebuild utility is not available for files and folders."},
        {kPreferenceFilesCheck, "Preference Files Check", "Check Preferences", 0x4a00, nullptr, "Repair", nullptr,
         nullptr, "Check system and application preference files for validity.",
         "he Preference Files Check utility requires a startup drive with a valid macOS install.",
         "The Preference Files Check utility is not available for files and folders."},
        {kFindDuplicates, "Find Duplicates", nullptr, 0x80004a80, VLToolGroupClean, "FindDuplicates", nullptr,
         "tnduplicates",
         "Find files with the same content and replace the duplicates with an alias to the file that was most "
         "recently used.",
         "The Find Duplicates utility requires a mounted drive.",
         "The Find Duplicates utility is not available for files."},
        {kFindLargeFiles, "Find Large Files", nullptr, 0x80004a80, VLToolGroupClean, "FindLargeFiles", nullptr,
         "tnlarge", "Find all files over a specified size threshold and delete them.",
         "The Find Large Files utility requires a mounted drive.",
         "The Find Large Files utility is not available for files."},
        {kIconmere, "Iconmere", "Set Icon", 0x20004a80, VLToolGroupClean, "Iconmere", nullptr, "iconmere",
         "Set a custom icon for a drive or folder. Personalize and make drive identification easier with fun, "
         "useful and cool icons.",
         "The Iconmere utility requires a mounted, writable HFS+ or APFS volume.",
         "The Iconmere utility is not available for files."},
        {kActiveFiles, "Active Files", "Show Items", 0x20004a00, VLToolGroupProtect, "ActiveFiles", nullptr,
         "activefiles",
         "Provides a report on application file/folder activity; this can be used to determine what applications "
         "may be causing a drive to stay attached to the system.",
         "The Active Files utility requires a mounted non-startup drive.",
         "The Active Files utility is not available for files and folders."},
        {kIgnivane, "Ignivane", nullptr, 0xa00, VLToolGroupProtect, "Ignivane", nullptr, "ignivane",
         "Create a special secondary startup drive that can be used to maintain, repair, or recover your main "
         "startup drive. NOTE: Depending on drive speed, creation may take a few hours.",
         "The Ignivane utility requires a startup drive with a supported Linux system.",
         "The Ignivane utility is not available for files and folders."},
        {kSystemInformation, "System Information", nullptr, 0, nullptr, nullptr, "computer", nullptr,
         kSystemInformationBlurb, nullptr, nullptr},
        {kMalwareScan, "Malware Scan", "Show Items", 0xa00002e4, VLToolGroupProtect, "Malware", nullptr,
         "malwarescan", "Scan drives, folders or files for known malware.",
         "The Malware Scan utility requires a mounted drive.", kNotAccessible},
    };
    return table;
}

// One group of tools as written in the source; the title is an English key that is localized when
// the group object is built.
struct GroupRow {
    const char* id;
    const char* title;
    std::vector<const char*> members;
};

// The order of the groups, and of the members within each, is carried unchanged into the
// VLToolGroup objects. A tool whose row has a null group, such as System Information, is listed
// nowhere here.
const std::vector<GroupRow>& groupRows()
{
    static const std::vector<GroupRow> table = {
        {VLToolGroupClean,
         "Cleanup",
         {kFindDuplicates, kFindLargeFiles, kClone, kSecureErase, kInitialize, kSpeed, kIconmere, kInformation}},
        {VLToolGroupProtect,
         "Protect",
         {kIgnivane, kGlintcheck, kMalwareScan, kPhysicalCheck, kConsistencyCheck, kRepair, kActiveFiles}},
        {VLToolGroupLegacy, "Legacy", {kRebuild, kDefragment, kRepartition}},
    };
    return table;
}

// Turns the result of VLLocalized into a std::string, which lets it share a conditional expression
// with an untranslated text.
std::string localized(const char* text) { return VLLocalized(text); }

// What the constant tables become. The map sorts by identifier and so loses the order of the rows,
// which is why that order is kept in a separate list.
struct Tables {
    std::vector<std::string> order;
    std::map<std::string, ns::Dict> records;
    std::vector<std::shared_ptr<const VLToolGroup>> groups;
};

// The three paragraphs of each tool's inline help (what it is, why to use
// it, how it works), in English: the keys of the bundle's strings. Tools
// without help have no entry.
struct HelpRow {
    // Matched by text against Row::id. A help row whose identifier has no tool row is simply not
    // picked up.
    const char* id;
    const char* what;
    const char* why;
    const char* how;
};

const std::vector<HelpRow>& helpRows()
{
    static const std::vector<HelpRow> table = {
        {kInformation, "The Information utility displays drive hardware and formatting details.",
         "Detailed drive information helps you manage and troubleshoot your drives.",
         "Information gathers the most important details of a drive and shows them in one place."},
        {kDefragment,
         "The Defragment utility optimizes your drive by reorganizing the files so that each is stored in one piece.",
         "As your drive is filled with data, files get split into pieces spread over the drive, which slows it down.",
         "Defragment will display a color-coded graphical representation of the drive while it moves the pieces "
         "together."},
        {kRepair, "The Repair utility can repair most kinds of logical file and folder errors on a drive.",
         "Repairing file and folder errors as soon as they are found keeps them from damaging more of your data.",
         "To perform repairs on your main startup drive you must restart from a Ignivane drive or another secondary "
         "startup drive."},
        {kSpeed, "The Speed utility allows you to check the optimal speed of your drive and save the results.",
         "Speed utility results can be used to compare drive speed.", "Simply select start to begin the speed test."},
        {kPhysicalCheck, "The Physical Check utility checks a drive for hardware related problems.",
         "Hardware problems are hard to distinguish from logical problems, and they need a different remedy.",
         "Velmora uses extensive tests below the file and folder layer to read every part of the drive."},
        {kClone, "The Clone utility makes an exact copy of your drive to another drive.",
         "Cloning your drive is a great way to move your data to a new drive or to keep a complete backup.",
         "Clone automatically determines how your drive is configured and copies it the best way for it."},
        {kSecureErase,
         "The Secure Erase utility allows you to permanently destroy sensitive information on your drive.",
         "Secure Erase is an easy way to permanently destroy drive data before you give a drive away.",
         "Secure Erase overwrites all data using one of five secure patterns of your choice."},
        {kInitialize, "The Initialize utility prepares a drive for use with macOS or Windows.",
         "New drives may be uninitialized or initialized in a such way that writing is disabled.",
         "Initialize will detect the best options to prepare the drive and then quickly erase and format the drive."},
        {kRepartition,
         "The Repartition utility allows you to manage drive space by creating, deleting and resizing volumes.",
         "Advanced usage scenarios may require multiple volumes on a single drive.",
         "Repartition performs advanced drive layout management while preserving existing drive data."},
        {kVigilor,
         "Vigilor automatically monitors for file and folder corruption, hardware issues, and drive fragmentation.",
         "Vigilor automates issue detection that you would otherwise have to remember to do yourself with Velmora.",
         "Vigilor goes to great lengths to protect your computer while staying out of your way."},
        {kGlintcheck, "The Glintcheck utility provides on-demand access to the most common Vigilor tests.",
         "Vigilor limits its tests to idle time and also to a schedule. Glintcheck runs them when you ask.",
         "Glintcheck performs a subset of the most common full Vigilor tests on the drive you select."},
        {kConsistencyCheck, "Consistency Check will check for possible drive corruption.",
         "Consistency Check detects file and folder corruption on formatted drives. Found early, it can be "
         "repaired before it spreads.",
         "Consistency Check runs several passes on a drive to verify its file and folder structures."},
        {kRebuild, "The Rebuild utility will recreate the folder structure of a drive.",
         "In very rare circumstances a file name may become lost. Then the folder structure must be made anew.",
         "Rebuild runs a deep scan of the entire drive folder structure and writes it again."},
        {kFindDuplicates, "The Find Duplicates utility will help you clean up your drive by finding duplicate files.",
         "Duplicate files can silently waste space on your drive.",
         "Find Duplicates will find files with the same content, whatever their names."},
        {kFindLargeFiles, "The Find Large Files utility will help you clean up your drive by finding large files.",
         "Large files that are not being used take up valuable drive space.",
         "Find Large Files lets you set the threshold for the size of files it lists."},
        {kIconmere, "The Iconmere utility lets you customize your drive and folder icons.",
         "Iconmere lets you customize drive and folder icons to match your stye and tell them apart.",
         "Iconmere icons are unique, custom artwork specifically designed for Velmora."},
        {kActiveFiles, "The Active Files utility alerts you to files and folders that are in use by applications.",
         "Active Files takes the guess work out of trying to figure out what file is preventing you from ejecting a "
         "drive.",
         "Active Files identifies the applications that are using files on a drive and the files they use."},
        {kIgnivane,
         "The Ignivane utility automates the procedure of creating a secondary startup drive for maintenance and "
         "repair.",
         "A secondary startup drive is necessary to Defragment, Repair or Rebuild your main startup drive.",
         "Ignivane creates a minimal startup drive clone from your main startup drive."},
        {kMalwareScan, "The Malware Scan utility scans all files for known viruses.",
         "Malware can harm your system or worse your data.",
         "If malware is detected in a file, the file will be moved to the Trash."},
    };
    return table;
}

// Built once, on first use of the registry or of the groups.
const Tables& tables()
{
    // Texts are localized here and then kept, so a later change of language does not reach them.
    // Nothing inside this initializer may call tables() again, not even through
    // VLToolGroup::groupWithID, because re-entering the initialization of a static is undefined
    // behaviour.
    static const Tables built = [] {
        Tables t;
        for (const auto& g : groupRows()) {
            // Copies the C strings into std::string objects, so that the group owns its member
            // identifiers.
            std::vector<std::string> members(g.members.begin(), g.members.end());
            // Groups are shared as pointers to const, so callers receive the same objects each
            // time and cannot alter them.
            t.groups.push_back(std::make_shared<const VLToolGroup>(g.id, localized(g.title), std::move(members)));
        }
        for (const auto& r : rows()) {
            ns::Dict d;
            d.set("name", r.nameLocalized ? localized(r.name) : std::string(r.name));
            // A null column leaves its key out of the record instead of storing an empty text.
            // shortNameOfTool and groupForTool then take an empty result from text() to mean that
            // there is none.
            if (r.shortName) d.set("shortName", localized(r.shortName));
            d.set("blurb", localized(r.blurb));
            if (r.mediaDisabled)
                d.set("mediaDisabled", r.mediaDisabledLocalized ? localized(r.mediaDisabled)
                                                                : std::string(r.mediaDisabled));
            if (r.itemDisabled) d.set("itemDisabled", localized(r.itemDisabled));
            // Widened to 64 bits because some values use the top bit: 0x8002601f is 2147639327,
            // above the largest signed 32-bit number. abilitiesOfTool reads it as a 64-bit integer
            // and narrows it back.
            d.set("flags", static_cast<std::uint64_t>(r.flags));
            // A stem gives three names: "Clone" becomes "TWClone", "T_D_Clone" and "T_L_Clone". A
            // row with a plain icon name instead, such as "vigilor" or "computer", gets that one
            // name and a mark that it is not a template image.
            if (r.iconStem) {
                d.set("iconName", std::string("TW") + r.iconStem);
                d.set("iconDarkMode", std::string("T_D_") + r.iconStem);
                d.set("iconLightMode", std::string("T_L_") + r.iconStem);
            } else if (r.iconName) {
                d.set("iconName", r.iconName);
                d.set("iconNotTemplate", true);
            }
            if (r.iconAlternateName) d.set("iconAlternateName", r.iconAlternateName);
            if (r.group) d.set("groupID", r.group);
            if (r.helpAnchor) d.set("helpAnchor", r.helpAnchor);
            // A linear search is enough, since it runs only while the tables are built. A tool
            // without a help row ends the loop with none of the three help keys set, and
            // helpDescriptionsForTool then returns an empty dictionary.
            for (const auto& h : helpRows()) {
                // The string_view makes this a comparison of contents; comparing the two pointers
                // directly would rely on both tables sharing one address for each identifier.
                if (std::string_view(h.id) != r.id) continue;
                d.set(VLToolHelpWhatKey, localized(h.what));
                d.set(VLToolHelpWhyKey, localized(h.why));
                d.set(VLToolHelpHowKey, localized(h.how));
            }
            // The order list takes each identifier as it comes, while emplace ignores one already
            // in the map. A repeated row would therefore be listed twice but keep only its first
            // record.
            t.order.emplace_back(r.id);
            t.records.emplace(r.id, std::move(d));
        }
        return t;
    }();
    return built;
}

// --- per-tool conditions on a media -------------------------------------------------------

bool isHFSFamily(KTMediaFSType t) { return t >= kKTMediaFSTypeHFS && t <= kKTMediaFSTypeHFSPlusCSJ; }

// Needs an HFS+ volume on a drive that is not solid state, so an HFS+ volume on an SSD is refused.
// A file system marked private is refused as well.
bool defragmentTest(KTMedia& m) { return m.isHFSPlus() && !m.isSolidState() && !m.isFilesystemPrivate(); }

// Accepts the HFS family, exFAT, and APFS as container or volume. The HFS check is a range over
// enumerator values, so it depends on the HFS types staying next to each other in KTMediaFSType.
bool repairTest(KTMedia& m)
{
    const KTMediaFSType t = m.fsType();
    return isHFSFamily(t) || t == kKTMediaFSTypeExFAT || t == kKTMediaFSTypeAPFSContainer || t == kKTMediaFSTypeAPFS;
}

// Declared here because physicalCheckTest needs it; the definition stands further down, beside the
// list of names it reads. Both unnamed namespace blocks are the same namespace within one source
// file.
bool onDrivePresentedAsPhysical(KTMedia& media);

// A loop device the test build presents as a physical drive is checked as one.
bool physicalCheckTest(KTMedia& m) { return !m.isDiskImage() || onDrivePresentedAsPhysical(m); }

// An APFS volume is checked in place only on systems whose file-system
// layer checks a mounted APFS volume; this one has no such layer, so an
// APFS volume, like an exFAT volume or an APFS container, must be one that
// can be unmounted for its check.
bool consistencyCheckTest(KTMedia& m)
{
    // The HFS family passes without the unmount question. Of the rest only the three types named
    // below can pass, and a file system of another type is refused even if it could be unmounted.
    const KTMediaFSType t = m.fsType();
    if (isHFSFamily(t)) return true;
    if (t == kKTMediaFSTypeExFAT || t == kKTMediaFSTypeAPFSContainer || t == kKTMediaFSTypeAPFS)
        return m.canUnmount();
    return false;
}

// These one-line conditions come on top of the flag rules in canMediaOperateWithFlags. They are
// also used alone by canToolRunOnMedia, so each has to hold without assuming that the flags were
// checked.
bool rebuildTest(KTMedia& m) { return m.isHFSPlus(); }
bool preferenceFilesCheckTest(KTMedia& m) { return m.isRoot(); }
bool iconmereTest(KTMedia& m) { return m.isWritable() && (m.isHFS() || m.APFS()); }
bool activeFilesTest(KTMedia& m) { return !m.isRoot(); }
bool malwareScanTest(KTMedia& m) { return m.canMount(); }

// A drive whose partition map the product edits: Apple or GUID.
bool repartitionTest(KTMedia& m)
{
    const int type = m.possiblePartitionTableType();
    return type == 1 || type == 2;
}

// A startup volume of the system the product supports, at least as new as
// the application needs, that is neither the product's own recovery volume
// nor an installer.
bool ignivaneTest(KTMedia& m)
{
    // Kept as an optional, since a volume that is not mounted has no URL from which a system
    // version could be read; such a volume is refused below.
    const auto mount = m.mountURL();
    // An HFS+ volume counts when it is the running root or is blessed, so another bootable HFS+
    // drive qualifies. An APFS volume counts only when it is the running root.
    const bool startup = (m.isHFSPlus() && (m.isRoot() || m.isBlessed())) || (m.APFS() && m.isRoot());
    if (!startup || m.isKestruneRecoveryVolume()) return false;
    const bool installer = m.isPossibleOSXInstallerVolume();
    if (!mount || installer) return false;
    const auto bundle = ns::Bundle::mainBundle();
    // With no main bundle the minimum is 0, and since the versions are unsigned the comparison
    // below then holds for any volume that got this far.
    const std::uint32_t minimum = bundle ? NSBundle::minimumSystemVersion(*bundle) : 0;
    return KTSystemVersionAtURL(*mount) >= minimum;
}

// Free functions around member calls, so that they can stand in the function table, whose entries
// take a KTMedia reference.
bool containsUnmountableVolumes(KTMedia& m) { return m.containsUnmountableVolumes(); }
bool restrictedDevice(KTMedia& m) { return m.restrictedDevice(); }
// A restart is asked for only when the drive is not an APFS reference container, has at least two
// volumes the user can access, and one or more volumes cannot be unmounted. A drive with a single
// accessible volume therefore never needs one for cloning.
bool cloneRestartTest(KTMedia& m)
{
    return !m.APFSReferenceContainer() && m.userAccessibleVolumes().size() >= 2 && m.containsUnmountableVolumes();
}

// A null mediaTest means the tool has no condition of its own; a null restartTest means it never
// asks for a restart.
struct MediaFunctions {
    VLToolRegistry::MediaTest mediaTest = nullptr;
    VLToolRegistry::MediaTest restartTest = nullptr;
};

// Guards the map returned by installedTests(), which hands out a bare reference; hold this lock
// for as long as the reference is used.
std::mutex installedMutex;
std::map<std::string, VLToolRegistry::MediaTest>& installedTests()
{
    static std::map<std::string, VLToolRegistry::MediaTest> tests;
    return tests;
}

// Combines the built-in functions of a tool with a test installed by the caller. The result is a
// copy and the lock ends with this function, so the tests later run without the lock and may
// themselves call installMediaTests.
MediaFunctions mediaFunctionsOf(const std::string& tool)
{
    static const std::map<std::string, MediaFunctions> table = {
        {kDefragment, {defragmentTest, containsUnmountableVolumes}},
        {kRepair, {repairTest, containsUnmountableVolumes}},
        {kPhysicalCheck, {physicalCheckTest, restrictedDevice}},
        {kClone, {nullptr, cloneRestartTest}},
        {kRepartition, {repartitionTest, containsUnmountableVolumes}},
        {kConsistencyCheck, {consistencyCheckTest, nullptr}},
        {kRebuild, {rebuildTest, containsUnmountableVolumes}},
        {kPreferenceFilesCheck, {preferenceFilesCheckTest, nullptr}},
        {kIconmere, {iconmereTest, nullptr}},
        {kActiveFiles, {activeFilesTest, nullptr}},
        {kMalwareScan, {malwareScanTest, nullptr}},
        {kIgnivane, {ignivaneTest, nullptr}},
    };
    const auto it = table.find(tool);
    // A tool absent from the table, such as Speed, gets two null functions, which means no extra
    // condition and no restart.
    MediaFunctions functions = it == table.end() ? MediaFunctions{} : it->second;
    std::lock_guard lock(installedMutex);
    // An installed test replaces the built-in media test and is not combined with it. The restart
    // test stays the built-in one, and a tool with no built-in test can gain one here.
    if (const auto installed = installedTests().find(tool); installed != installedTests().end())
        functions.mediaTest = installed->second;
    return functions;
}

// Whether the item at path belongs to the effective user (root may change
// anyone's); false when its owner cannot be read.
bool ownedByEffectiveUser(const std::string& path)
{
    struct stat st {};
    // stat follows symbolic links, so for a link it is the owner of the target that counts.
    if (::stat(path.c_str(), &st) != 0) return false;
    const uid_t user = ::geteuid();
    return user == 0 || st.st_uid == user;
}

// Guards the list returned by predicates(). Use the list only while holding this lock, and do not
// call a predicate under it.
std::mutex predicateMutex;
std::vector<VLToolRegistry::Predicate>& predicates()
{
    static std::vector<VLToolRegistry::Predicate> list;
    return list;
}

// The common reader behind the name, description, icon, help anchor and group lookups. An unknown
// tool gives an empty string, so callers cannot tell it from a tool that lacks the field.
std::string text(const std::string& tool, const char* key)
{
    const auto it = tables().records.find(tool);
    return it == tables().records.end() ? std::string() : it->second.get(key).stringValue();
}

} // namespace

// Returns the shared object from the tables, or null for an unknown identifier; callers have to
// check before using it.
std::shared_ptr<const VLToolGroup> VLToolGroup::groupWithID(const std::string& identifier)
{
    for (const auto& g : tables().groups)
        if (g->identifier() == identifier) return g;
    return nullptr;
}

// The vector is a copy the caller may reorder, but its pointers lead to the same shared groups.
std::vector<std::shared_ptr<const VLToolGroup>> VLToolGroup::allGroups() { return tables().groups; }

// Answers from the group's own member list and not from the group column of the tool's row.
bool VLToolGroup::isMember(const std::string& tool) const
{
    for (const auto& m : members_)
        if (m == tool) return true;
    return false;
}

// The reference stays valid until the program's static objects are destroyed, because the tables
// are never rebuilt.
const std::vector<std::string>& VLToolRegistry::toolsInTableOrder() { return tables().order; }

// A set sorts by identifier, so use toolsInTableOrder() where the order matters for display.
std::set<std::string> VLToolRegistry::allTools()
{
    return std::set<std::string>(tables().order.begin(), tables().order.end());
}

// Returns a copy, empty for an unknown tool, so a caller cannot change the shared record through
// it.
ns::Dict VLToolRegistry::recordOfTool(const std::string& tool)
{
    const auto it = tables().records.find(tool);
    return it == tables().records.end() ? ns::Dict{} : it->second;
}

// Returns 0 for an unknown tool. No flag is then set, so both canToolOperateOnPath and
// canToolOperateOnMedia refuse it without a separate check.
std::uint32_t VLToolRegistry::abilitiesOfTool(const std::string& tool)
{
    const auto it = tables().records.find(tool);
    if (it == tables().records.end()) return 0;
    return static_cast<std::uint32_t>(it->second.get("flags").int64Value(0));
}

// The list is kept by hand and is not derived from the flags. A tool missing from it, including an
// unknown one, is reported as one that does more than read, so a new tool counts as writing until
// it is added here.
bool VLToolRegistry::toolOnlyReads(const std::string& tool)
{
    static const std::set<std::string> readers = {kInformation, kConsistencyCheck, kActiveFiles, kGlintcheck,
                                                  kSpeed,       kVigilor,          kSystemInformation};
    return readers.count(tool) > 0;
}

std::string VLToolRegistry::nameOfTool(const std::string& tool) { return text(tool, "name"); }

// Falls back to the full name when the row has no short one: Information gives "Info", while
// Repair has none and gives "Repair".
std::string VLToolRegistry::shortNameOfTool(const std::string& tool)
{
    std::string s = text(tool, "shortName");
    return s.empty() ? nameOfTool(tool) : s;
}

std::string VLToolRegistry::descriptionForTool(const std::string& tool) { return text(tool, "blurb"); }

// Only Clone has a text that depends on the media: the disk image is mentioned just where
// isDiskImageCopySupported allows it. These two texts are localized at each call, unlike those in
// the records.
std::string VLToolRegistry::descriptionForTool(const std::string& tool, KTMedia& media)
{
    if (tool != kClone) return descriptionForTool(tool);
    return isDiskImageCopySupported(media) ? VLLocalized("Copy the contents of a drive to another drive or to a disk image.")
                                           : VLLocalized("Copy the contents of a drive to another drive.");
}

// All conditions must hold: no volumes that cannot be unmounted, 512-byte device blocks, and
// neither an APFS volume nor an APFS container. A drive with 4096-byte blocks is refused on the
// block size alone.
bool VLToolRegistry::isDiskImageCopySupported(KTMedia& media)
{
    return !media.containsUnmountableVolumes() && media.devBlockSize() == 512 && !media.APFS() &&
           !media.APFSReferenceContainer();
}
std::string VLToolRegistry::helpIdentifierForTool(const std::string& tool) { return text(tool, "helpAnchor"); }

ns::Dict VLToolRegistry::helpDescriptionsForTool(const std::string& tool)
{
    // Copies only the keys that are present, so a caller can test the result for emptiness instead
    // of checking for three blank texts.
    const ns::Dict record = recordOfTool(tool);
    ns::Dict help;
    for (const char* key : {VLToolHelpWhatKey, VLToolHelpWhyKey, VLToolHelpHowKey})
        if (record.contains(key)) help.set(key, record.get(key));
    return help;
}
std::string VLToolRegistry::iconNameForTool(const std::string& tool) { return text(tool, "iconName"); }

// Two conditions must meet for the alternate icon: the media is solid state and the row names one.
// Vigilor gives "vigilor_ssd" on an SSD and "vigilor" otherwise; a null media falls back to the
// normal icon.
std::string VLToolRegistry::iconNameForTool(const std::string& tool, const std::shared_ptr<KTMedia>& media)
{
    if (media && media->isSolidState())
        if (std::string alternate = text(tool, "iconAlternateName"); !alternate.empty()) return alternate;
    return iconNameForTool(tool);
}

// Resolves the path to its media first. If none is found the normal icon is returned, so a failed
// lookup costs only the solid-state variant.
std::string VLToolRegistry::iconNameForToolOnPath(const std::string& tool, const std::string& path,
                                                  const KTMediaProvider& provider, const std::string& mountinfo)
{
    if (auto media = KTMedia::mediaForPath(path, provider, mountinfo)) return iconNameForTool(tool, media);
    return iconNameForTool(tool);
}

// The same choice for a caller that knows the device name and not a path.
std::string VLToolRegistry::iconNameForToolOnDevice(const std::string& tool, const std::string& bsdName,
                                                    const KTMediaProvider& provider)
{
    if (auto media = provider.mediaWithBSDName(bsdName)) return iconNameForTool(tool, media);
    return iconNameForTool(tool);
}

// Only writes a trace record; it does not check whether the tool really lacks an icon, which is
// left to the caller.
void VLToolRegistry::traceToolHasNoIcon(const std::string& tool)
{
    registryTrace("%s has no icon", tool.c_str());
}

// Goes from the tool's record to the group object, and gives null both for a tool without a group
// and for an unknown tool.
std::shared_ptr<const VLToolGroup> VLToolRegistry::groupForTool(const std::string& tool)
{
    const std::string group = text(tool, "groupID");
    return group.empty() ? nullptr : VLToolGroup::groupWithID(group);
}

// Gives no path when the tool has no icon name, when there is no main bundle, or when the bundle
// finds no PNG of that name.
std::optional<std::string> VLToolRegistry::iconPathForTool(const std::string& tool)
{
    const std::string name = iconNameForTool(tool);
    if (name.empty()) return std::nullopt;
    const auto bundle = ns::Bundle::mainBundle();
    return bundle ? bundle->pathForResource(name, "png") : std::nullopt;
}

// Selects between the two refusal texts of the row. Tools such as Vigilor have neither, so the
// result may be empty even though the tool was refused.
std::string VLToolRegistry::disabledDescriptionForTool(const std::string& tool, bool itemIsMedia)
{
    return text(tool, itemIsMedia ? "mediaDisabled" : "itemDisabled");
}

bool VLToolRegistry::canToolOperateOnPath(const std::string& tool, const std::string& path,
                                          std::optional<std::string>* disabledDescription)
{
    // Cleared before any test, so a caller that reuses the variable does not see the reason from
    // an earlier refusal.
    if (disabledDescription) disabledDescription->reset();
    const std::uint32_t flags = abilitiesOfTool(tool);
    struct stat st {};
    // A path that stat cannot read is not a folder and is therefore judged by the file flag, like
    // anything else that is not a directory.
    const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const bool kindPasses = folder ? (flags & vltool::kFolder) : (flags & vltool::kFile);
    // The ownership rule applies to Iconmere alone. The predicates come last and are skipped once
    // an earlier test fails, so they see only items the tool could otherwise handle.
    const bool ok = kindPasses && (tool != kIconmere || ownedByEffectiveUser(path)) &&
                    operationPredicatesPass(tool, path);
    if (!ok && disabledDescription) *disabledDescription = disabledDescriptionForTool(tool, false);
    return ok;
}

namespace {

// Guards the list of names below. It is separate from installedMutex, which is already released
// when physicalCheckTest takes this one.
std::mutex g_presentedMutex;
std::vector<std::string>& presentedAsPhysical()
{
    static std::vector<std::string> names;
    return names;
}

// Whether the media lies on a disk presented as physical.
bool onDrivePresentedAsPhysical(KTMedia& media)
{
    std::lock_guard lock(g_presentedMutex);
    const auto& names = presentedAsPhysical();
    // The usual case, with nothing presented, ends here without walking up the parents.
    if (names.empty()) return false;
    std::string top = media.bsdName();
    // Climbs to the topmost parent and compares only that name. With "loop0" in the list, a
    // partition whose parent is loop0 matches; a listed partition name would not, since the climb
    // ends above it.
    for (auto up = media.parent(); up; up = up->parent()) top = up->bsdName();
    return std::find(names.begin(), names.end(), top) != names.end();
}

} // namespace

// Replaces the whole list and does not add to it; an empty vector switches the presentation off.
// Names must be those of whole drives, in the form bsdName() returns.
void VLToolRegistry::setDrivesPresentedAsPhysical(std::vector<std::string> names)
{
    std::lock_guard lock(g_presentedMutex);
    presentedAsPhysical() = std::move(names);
}

bool VLToolRegistry::isMediaOnDrivePresentedAsPhysical(KTMedia& media) { return onDrivePresentedAsPhysical(media); }

// Applies the general rules that a tool's flags express, without knowing the tool. Some flags
// permit a kind of media that is otherwise refused, others add a demand, and the first rule that
// fails ends the test. A tool's own condition is applied separately, in canToolOperateOnMedia.
bool VLToolRegistry::canMediaOperateWithFlags(KTMedia& media, std::uint32_t flags)
{
    using namespace vltool;
    const bool device = media.isVLDevice();
    const bool writable = media.isMediaWritable();
    // Media that cannot be written needs explicit permission from the flags.
    if (!writable && !(flags & kReadOnlyMedia)) return false;
    // The media must be of a kind the flags name. For something that is not a device either of the
    // two non-device flags will do; with flags of 0 nothing gets past this line.
    if (!((flags & kDevice) && device) && !((flags & (kNonDevice | kMountedWritableNonDevice)) && !device))
        return false;
    // Media holding the running system needs kStartupMedia, or the narrower kStartupVolumeItself.
    // The narrower flag admits only the root or application root volume, so the drive that
    // contains that volume is still refused.
    if (!(flags & kStartupMedia) && media.containsRoot()) {
        if (!(flags & kStartupVolumeItself)) return false;
        if (!media.isRoot() && !media.isAppRoot()) return false;
    }
    // Demands a mounted, writable volume. When kNonDevice is set as well the demand is dropped,
    // and an unmounted volume can go on to the next rules.
    if ((flags & kMountedWritableNonDevice) && !(flags & kNonDevice)) {
        if (!media.isMounted() || !media.isWritable()) return false;
    }
    // A drive presented as physical is neither virtual nor backed by an
    // image file for these rules.
    const bool presented = onDrivePresentedAsPhysical(media);
    // With this flag a drive on virtual transport passes only if its bus is RAID or it is
    // presented as physical; drives on other transports are unaffected.
    if ((flags & kVirtualOnlyRAID) && media.transportType() == kKTMediaTransportTypeVirtual &&
        media.transportBus() != kKTMediaTransportBusRAID && !presented)
        return false;
    // A device with neither a file system nor a supported partition table counts as bare and needs
    // its own permission, as a tool that reads existing structures would find none.
    if (!(flags & kBareDevice) && device && !media.hasFileSystem() && !media.isVLSupportedPartitionTable())
        return false;
    // Media stored in a sparse image has separate permissions for devices and for other media, so
    // a tool can accept one and refuse the other.
    if (!(flags & kSparseDevice) && device && media.hasSparseBackingStore() && !presented) return false;
    if (!(flags & kSparseNonDevice) && !device && media.hasSparseBackingStore() && !presented) return false;
    // Here a set flag is a demand: the tool needs raw access, so media that does not grant it is
    // refused. The next line does the same for media that is not a device.
    if ((flags & kRawDevice) && device && !media.canAccessRawDevice()) return false;
    if ((flags & kRawNonDevice) && !device && !media.canAccessRawDevice()) return false;
    return true;
}

// Decides whether a tool may be offered for a media. It does not ask whether a restart is needed;
// that question belongs to toolRequiresRestartForMedia and canToolRunOnMedia.
bool VLToolRegistry::canToolOperateOnMedia(const std::string& tool, const std::shared_ptr<KTMedia>& media,
                                           std::optional<std::string>* disabledDescription)
{
    if (disabledDescription) disabledDescription->reset();
    // A null media makes ok false here, and each later step dereferences media only while ok is
    // true. Keep ok as the first operand in those steps.
    bool ok = media && canMediaOperateWithFlags(*media, abilitiesOfTool(tool));
    if (ok) {
        const auto test = mediaTestForTool(tool);
        ok = !test || test(*media);
    }
    ok = ok && operationPredicatesPass(tool, media->bsdName());
    if (!ok && disabledDescription) *disabledDescription = disabledDescriptionForTool(tool, true);
    return ok;
}

// Leaves out the flag rules, unlike canToolOperateOnMedia, but does count a needed restart as a
// refusal. With a null media the predicates receive an empty item name.
bool VLToolRegistry::isToolActiveForMedia(const std::string& tool, const std::shared_ptr<KTMedia>& media)
{
    return canToolRunOnMedia(tool, media) && operationPredicatesPass(tool, media ? media->bsdName() : std::string());
}

// Changes only the tools named in the argument. A null test removes an installed one and so brings
// back the built-in test; it does not mean that the tool has no condition.
void VLToolRegistry::installMediaTests(const std::map<std::string, MediaTest>& tests)
{
    std::lock_guard lock(installedMutex);
    for (const auto& [tool, test] : tests) {
        if (test)
            installedTests()[tool] = test;
        else
            installedTests().erase(tool);
    }
}

VLToolRegistry::MediaTest VLToolRegistry::mediaTestForTool(const std::string& tool)
{
    return mediaFunctionsOf(tool).mediaTest;
}

// False without a restart test or without a media, so a missing media never asks for a restart.
bool VLToolRegistry::toolRequiresRestartForMedia(const std::string& tool, const std::shared_ptr<KTMedia>& media)
{
    const auto test = mediaFunctionsOf(tool).restartTest;
    return test && media && test(*media);
}

// A tool that would need a restart cannot run now. A tool without a media test can run even with a
// null media, while one with a test needs a media to apply it to.
bool VLToolRegistry::canToolRunOnMedia(const std::string& tool, const std::shared_ptr<KTMedia>& media)
{
    if (toolRequiresRestartForMedia(tool, media)) return false;
    const auto test = mediaTestForTool(tool);
    if (!test) return true;
    return media && test(*media);
}

// Predicates are asked in the order they were added, and each one can only refuse: one that
// returns true does not overrule another's refusal.
void VLToolRegistry::addOperationPredicate(Predicate predicate)
{
    std::lock_guard lock(predicateMutex);
    predicates().push_back(std::move(predicate));
}

void VLToolRegistry::removeAllOperationPredicates()
{
    std::lock_guard lock(predicateMutex);
    predicates().clear();
}

// The item is a path when called from canToolOperateOnPath and a device name when called for a
// media, so a predicate must handle both forms. With no predicates everything passes.
bool VLToolRegistry::operationPredicatesPass(const std::string& tool, const std::string& item)
{
    std::vector<Predicate> copy;
    {
        // The list is copied under the lock and asked without it, so a predicate may add or remove
        // predicates without deadlock. One removed meanwhile by another thread can still be called
        // from the copy.
        std::lock_guard lock(predicateMutex);
        copy = predicates();
    }
    // Empty predicates are skipped as if they agreed, and the first refusal ends the loop, so
    // later ones are not called.
    for (const auto& p : copy)
        if (p && !p(tool, item)) {
            // Records which tool and item were refused, since the caller gets only false; an empty
            // string is written as "nil" to stay visible in the trace.
            registryTrace("e-predicate denied: %s, %s", tool.empty() ? "nil" : tool.c_str(),
                          item.empty() ? "nil" : item.c_str());
            return false;
        }
    return true;
}
