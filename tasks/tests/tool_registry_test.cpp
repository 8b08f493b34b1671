/*
 * Pins what the tool registry tells the rest of the program about its tools: identifiers, names,
 * help, groups, icons, and whether a tool may work on a given path or media. Tests name tools by
 * their display name, and idOf turns that into the identifier the registry calls take. Two
 * fixtures build in-memory media, volumes first and then whole drives with a partition map and a
 * transport, and table-driven cases feed these to the registry. Operation predicates and the list
 * of drives presented as physical live in the registry itself and outlast a single call, so the
 * tests that set them clear them again before they end.
 */
#include "tasks/tool_registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>

#include "base/tests/trace_capture.h"
#include "base/version_numbers.h"
#include "media/media.h"
#include "platform/foundation/bundle.h"
#include "media/tests/media_test_support.h"
#include "media/fs_types.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

// The identifier of the tool the registry names so; a failure when none.
std::string idOf(const std::string& name)
{
    // A linear search by display name, which gives one definite answer only because names are
    // unique; the first test below checks that.
    for (const auto& id : VLToolRegistry::toolsInTableOrder())
        if (VLToolRegistry::nameOfTool(id) == name) return id;
    // ADD_FAILURE records the failure and carries on, since the ASSERT macros cannot be used in a
    // function that returns a value. The caller then goes on with an empty identifier, so further
    // failures after this message are usually just its echo.
    ADD_FAILURE() << "no tool " << name;
    return {};
}

// Pages, tasks and stored settings know a tool by its identifier: each is
// a distinct upper-case UUID text, and each tool has a name to show and a
// short name for narrow places (its name when it has no short one).
TEST(ToolRegistry, EachToolHasItsOwnIdentifierAndNamesToShow)
{
    const auto& order = VLToolRegistry::toolsInTableOrder();
    // Without this an empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(order.empty());
    // allTools is a set while the table order is a list, so an identifier entered twice shrinks
    // the set but not the list and the two sizes differ.
    EXPECT_EQ(VLToolRegistry::allTools().size(), order.size()) << "identifiers are unique";
    std::set<std::string> names;
    for (const auto& id : order) {
        SCOPED_TRACE(id);
        const std::string name = VLToolRegistry::nameOfTool(id);
        EXPECT_FALSE(name.empty());
        // insert reports false in second when the name is already there, which is how a repeated
        // name shows up. A repeated name would also make idOf return just the first of the two
        // tools.
        EXPECT_TRUE(names.insert(name).second) << "two tools are called " << name;
        const ns::Dict record = VLToolRegistry::recordOfTool(id);
        // A record without a shortName must fall back to the full name, so the expected value is
        // built with the same fallback instead of demanding the key.
        EXPECT_EQ(VLToolRegistry::shortNameOfTool(id), record.string("shortName").value_or(name));
        EXPECT_FALSE(VLToolRegistry::descriptionForTool(id).empty());
        // The identifier's text form: 8-4-4-4-12 upper-case hexadecimal digits.
        ASSERT_EQ(id.size(), 36u);
        // The length was asserted first, so indexing up to 35 stays in range. The digits fill 0-7,
        // 9-12, 14-17, 19-22 and 24-35, which leaves the dashes at 8, 13, 18 and 23. The character
        // tests need the cast to unsigned char because a negative char is undefined for them, and
        // islower is asked as well because isxdigit also accepts a to f.
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(id[k], '-');
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) &&
                            !std::islower(static_cast<unsigned char>(id[k])))
                    << id;
        }
    }
    const std::string unknown = "00000000-0000-0000-0000-000000000000";
    EXPECT_EQ(VLToolRegistry::abilitiesOfTool(unknown), 0u);
    EXPECT_EQ(VLToolRegistry::nameOfTool(unknown), "");
    EXPECT_EQ(VLToolRegistry::groupForTool(unknown), nullptr);
}

// Every tool but two has its three help paragraphs, each beginning with the
// published words; the two and an unknown tool have none.
TEST(ToolRegistry, HelpParagraphsBeginWithThePublishedWordsAndTwoToolsHaveNone)
{
    // The opening words expected of a tool's three help paragraphs. Just the beginnings are kept,
    // so the rest of a paragraph can be reworded without touching the test.
    struct Help {
        const char* what;
        const char* why;
        const char* how;
    };
    // Keyed by display name. A tool absent from this map is expected to have no help at all, so
    // giving help to a tool that had none means adding an entry here and changing the count at the
    // end of the test.
    const std::map<std::string, Help> beginnings = {
        {"Information", {"The Information utility displays drive hardware", "Detailed drive information helps",
                         "Information gathers the most important details of a drive"}},
        {"Defragment", {"The Defragment utility optimizes your drive by reorganizing the files",
                        "As your drive is filled with data", "Defragment will display a color-coded graphical"}},
        {"Repair", {"The Repair utility can repair most kinds", "Repairing file and folder errors as soon as",
                    "To perform repairs on your main startup drive you must restart"}},
        {"Speed", {"The Speed utility allows you to check", "Speed utility results can be used",
                   "Simply select start to begin the speed test."}},
        {"Physical Check", {"The Physical Check utility checks a drive", "Hardware problems are hard to distinguish",
                            "Velmora uses extensive tests below the file and folder layer"}},
        {"Clone", {"The Clone utility makes an exact copy", "Cloning your drive is a great way to move your data",
                   "Clone automatically determines how your drive is configured"}},
        {"Secure Erase", {"The Secure Erase utility allows you to permanently destroy",
                          "Secure Erase is an easy way to permanently destroy drive data",
                          "Secure Erase overwrites all data using one of five secure patterns"}},
        {"Initialize", {"The Initialize utility prepares a drive", "New drives may be uninitialized",
                        "Initialize will detect the best options"}},
        {"Repartition", {"The Repartition utility allows you to manage drive space",
                         "Advanced usage scenarios may require", "Repartition performs advanced drive layout"}},
        {"Vigilor", {"Vigilor automatically monitors for file and folder corruption",
                     "Vigilor automates issue detection", "Vigilor goes to great lengths to protect your computer"}},
        {"Glintcheck", {"The Glintcheck utility provides on-demand access",
                        "Vigilor limits its tests to idle time and also to a schedule.",
                        "Glintcheck performs a subset of the most common full Vigilor tests"}},
        {"Consistency Check", {"Consistency Check will check for possible drive corruption.",
                               "Consistency Check detects file and folder corruption on formatted drives.",
                               "Consistency Check runs several passes"}},
        {"Rebuild", {"The Rebuild utility will recreate the folder structure",
                     "In very rare circumstances a file name may become lost.", "Rebuild runs a deep scan"}},
        {"Find Duplicates", {"The Find Duplicates utility will help you clean up your drive",
                             "Duplicate files can silently waste space on your drive",
                             "Find Duplicates will find files with the same content"}},
        {"Find Large Files", {"The Find Large Files utility will help you clean up your drive",
                              "Large files that are not being used take up valuable drive space.",
                              "Find Large Files lets you set the threshold for the size of files"}},
        {"Iconmere", {"The Iconmere utility lets you customize", "Iconmere lets you customize drive and folder icons",
                      "Iconmere icons are unique, custom artwork"}},
        {"Active Files", {"The Active Files utility alerts you", "Active Files takes the guess work out",
                          "Active Files identifies the applications that are using files"}},
        {"Ignivane", {"The Ignivane utility automates the procedure", "A secondary startup drive is necessary to Defragment, Repair",
                      "Ignivane creates a minimal startup drive clone"}},
        {"Malware Scan", {"The Malware Scan utility scans all files for known viruses.",
                          "Malware can harm your system or worse your data.",
                          "If malware is detected in a file, the file will be moved to the Trash."}},
    };
    for (const auto& id : VLToolRegistry::toolsInTableOrder()) {
        const std::string name = VLToolRegistry::nameOfTool(id);
        SCOPED_TRACE(name);
        const ns::Dict help = VLToolRegistry::helpDescriptionsForTool(id);
        const auto found = beginnings.find(name);
        // No entry means the help must be empty, not just partly filled. A renamed tool also lands
        // here and fails, because it still has its paragraphs.
        if (found == beginnings.end()) {
            EXPECT_TRUE(help.empty());
            continue;
        }
        const std::pair<const char*, const char*> paragraphs[] = {
            {VLToolHelpWhatKey, found->second.what}, {VLToolHelpWhyKey, found->second.why},
            {VLToolHelpHowKey, found->second.how}};
        // With the three keyed checks below, an exact size of 3 rules out any further key in the
        // dictionary.
        EXPECT_EQ(help.size(), 3u);
        for (const auto& [key, start] : paragraphs)
            EXPECT_TRUE(help.get(key).stringValue().starts_with(start)) << key << ": " << help.get(key).stringValue();
    }
    // The loop walks the registry and not the map, so an entry for a tool that no longer exists
    // would never be looked up. The count catches it: 19 entries against 21 tools less the two
    // without help.
    EXPECT_EQ(beginnings.size(), VLToolRegistry::allTools().size() - 2);
    EXPECT_TRUE(VLToolRegistry::helpDescriptionsForTool("00000000-0000-0000-0000-000000000000").empty());
}

// Checks the grouping from both ends: the group lists its members in order, and each member's
// record leads back to the same group. The tools left outside any group are checked by name
// afterwards.
TEST(ToolRegistry, GroupsListTheirMembersInPresentationOrderAndAgreeWithTheRecords)
{
    // The order of groups and of names within each is part of the expectation, since both are
    // compared position by position. The lists hold 8, 7 and 3 tools, 18 in all.
    const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
        {"VLToolGroupClean",
         {"Find Duplicates", "Find Large Files", "Clone", "Secure Erase", "Initialize", "Speed", "Iconmere",
          "Information"}},
        {"VLToolGroupProtect",
         {"Ignivane", "Glintcheck", "Malware Scan", "Physical Check", "Consistency Check", "Repair", "Active Files"}},
        {"VLToolGroupLegacy", {"Rebuild", "Defragment", "Repartition"}},
    };
    const auto groups = VLToolGroup::allGroups();
    // This must stop the test on a mismatch, because the loop indexes groups by the positions of
    // want.
    ASSERT_EQ(groups.size(), want.size());
    std::map<std::string, int> membership;
    for (std::size_t g = 0; g < want.size(); ++g) {
        SCOPED_TRACE(want[g].first);
        EXPECT_EQ(groups[g]->identifier(), want[g].first);
        // Compares pointers, so looking a group up by its identifier has to hand out the very
        // object that allGroups lists, not an equal one.
        EXPECT_EQ(VLToolGroup::groupWithID(want[g].first), groups[g]);
        std::vector<std::string> ids;
        // The registry speaks of members by identifier, so the readable names are translated in
        // order before the lists are compared.
        for (const auto& name : want[g].second) ids.push_back(idOf(name));
        EXPECT_EQ(groups[g]->members(), ids);
        for (const auto& id : ids) {
            // Counts appearances across all groups; a tool listed in two groups would reach 2 and
            // fail after the loop.
            ++membership[id];
            EXPECT_TRUE(groups[g]->isMember(id));
            EXPECT_EQ(VLToolRegistry::groupForTool(id)->identifier(), want[g].first);
        }
    }
    EXPECT_EQ(groups[0]->title(), "Cleanup");
    // The map has one entry per distinct tool, so 18 entries, each counted once, mean that the
    // groups do not overlap. With the three loners below that accounts for all 21 tools.
    EXPECT_EQ(membership.size(), 18u);
    for (const auto& [id, count] : membership) EXPECT_EQ(count, 1) << id;
    for (const char* loner : {"Vigilor", "Preference Files Check", "System Information"})
        EXPECT_EQ(VLToolRegistry::groupForTool(idOf(loner)), nullptr) << loner;
    EXPECT_EQ(VLToolGroup::groupWithID("VLToolGroupNone"), nullptr);
}

// Sorts the whole registry into tools that need confirmation and tools that do not. When a tool is
// added, the final count fails until somebody decides on which side it belongs and lists it.
TEST(ToolRegistry, OnlyToolsThatReportAreReadersAndEveryToolThatChangesADriveIsNot)
{
    // A run of a tool that is not a reader is confirmed when another
    // program asks for it: no tool that erases, formats, copies onto,
    // repairs or moves data may pass for one.
    for (const char* name : {"Secure Erase", "Initialize", "Repartition", "Clone", "Repair", "Rebuild", "Defragment",
                             "Iconmere", "Find Duplicates", "Find Large Files", "Malware Scan", "Physical Check",
                             "Preference Files Check", "Ignivane"})
        EXPECT_FALSE(VLToolRegistry::toolOnlyReads(idOf(name))) << name;
    for (const char* name : {"Information", "Consistency Check", "Active Files", "Glintcheck", "Speed", "Vigilor",
                             "System Information"})
        EXPECT_TRUE(VLToolRegistry::toolOnlyReads(idOf(name))) << name;
    // An identifier the registry does not know must land on the cautious side, where a run has to
    // be confirmed, and not pass as a reader for lack of a record.
    EXPECT_FALSE(VLToolRegistry::toolOnlyReads("00000000-0000-0000-0000-000000000000")) << "an unknown tool";
    // Every tool of the registry is on one side of the two lists above.
    EXPECT_EQ(VLToolRegistry::allTools().size(), 21u);
}

// Ties the icon keys in the records together: the preference check must carry the same three
// values as Repair, and the dark and light names are the stem with T_D_ or T_L_ in front. Changing
// Repair's icons therefore means changing the other record too.
TEST(ToolRegistry, IconNamesFollowTheStemsAndThePreferenceCheckBorrowsRepairs)
{
    const ns::Dict repair = VLToolRegistry::recordOfTool(idOf("Repair"));
    const ns::Dict prefs = VLToolRegistry::recordOfTool(idOf("Preference Files Check"));
    for (const char* key : {"iconName", "iconDarkMode", "iconLightMode"}) EXPECT_EQ(prefs.get(key), repair.get(key));
    EXPECT_EQ(repair.string("iconDarkMode"), "T_D_Repair");
    EXPECT_EQ(repair.string("iconLightMode"), "T_L_Repair");
    // These two have a full-colour style of record: marked as not being a template, and without
    // separate names for dark and light mode.
    for (const char* plain : {"Vigilor", "System Information"}) {
        const ns::Dict r = VLToolRegistry::recordOfTool(idOf(plain));
        EXPECT_FALSE(r.contains("iconDarkMode")) << plain;
        EXPECT_EQ(r.boolean("iconNotTemplate"), true) << plain;
    }
    EXPECT_EQ(VLToolRegistry::recordOfTool(idOf("Vigilor")).string("iconAlternateName"), "vigilor_ssd");
}

// Runs real paths through the path check, first with the ability flags and the tool's own
// condition alone, then with an added predicate. The refusal text is checked along with the
// answer, because callers show it.
TEST(ToolRegistry, FilesAndFoldersPassTheKindTestOfTheFlagsAndThePredicates)
{
    velmora_test::ScratchDir dir("tool-registry");
    const std::string file = dir / "a file";
    velmora_test::writeFile(file, "x");
    const std::string folder = dir.path();
    // Nothing is ever created under this name, so the path stands for an item that has vanished.
    const std::string missing = dir / "gone";
    // A folder of another user takes Iconmere only for root.
    const std::string rootFolder = "/";
    struct stat rootInfo {};
    // The expectation for "/" depends on the machine running the test, so its owner is read here
    // instead of being assumed.
    ASSERT_EQ(::stat("/", &rootInfo), 0);
    // Either root privileges or ownership is enough. With effective user 1000 and "/" owned by 0
    // the result is false; run as root it is true whoever owns the folder.
    const bool rootMayChange = ::geteuid() == 0 || rootInfo.st_uid == ::geteuid();
    // The path is held as a pointer to one of the strings above, which must therefore outlive the
    // table.
    struct C {
        const char* tool;
        const std::string* path;
        bool want;
    };
    const std::vector<C> cases = {
        {"Secure Erase", &file, true},     // files and folders
        {"Secure Erase", &folder, true},
        {"Secure Erase", &missing, true},  // no folder: a file as far as the flags go
        {"Find Duplicates", &file, false}, // folders only
        {"Find Duplicates", &folder, true},
        {"Find Duplicates", &missing, false},
        {"Malware Scan", &file, true},
        {"Information", &file, false},     // neither
        {"Information", &folder, false},
        {"Iconmere", &folder, true},       // folders only, and its owner is us
        {"Iconmere", &file, false},
        {"Iconmere", &rootFolder, rootMayChange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + *c.path);
        // Starts with a leftover text so that an accepting call is seen to clear it; starting
        // empty, a call that never touched the argument would pass as well.
        std::optional<std::string> why = std::string("stale");
        EXPECT_EQ(VLToolRegistry::canToolOperateOnPath(idOf(c.tool), *c.path, &why), c.want);
        // Acceptance must leave no reason behind, and refusal must give exactly the itemDisabled
        // text of that tool's record. When the record has no such text, the comparison is between
        // two empty optionals.
        if (c.want)
            EXPECT_FALSE(why.has_value());
        else
            EXPECT_EQ(why, VLToolRegistry::recordOfTool(idOf(c.tool)).string("itemDisabled"));
    }
    // A predicate can veto what the flags allow, for the tool it names.
    VLToolRegistry::addOperationPredicate(
        [&](const std::string& tool, const std::string&) { return tool != idOf("Find Duplicates"); });
    // The same call on the same folder was accepted in the table above, so the refusal comes from
    // the predicate alone.
    EXPECT_FALSE(VLToolRegistry::canToolOperateOnPath(idOf("Find Duplicates"), folder));
    EXPECT_TRUE(VLToolRegistry::canToolOperateOnPath(idOf("Find Large Files"), folder));
    // Predicates stay registered until removed, and this one captures by reference. Left in place
    // it would go on vetoing Find Duplicates in later tests, after the scope it refers to has
    // ended.
    VLToolRegistry::removeAllOperationPredicates();
    EXPECT_TRUE(VLToolRegistry::canToolOperateOnPath(idOf("Find Duplicates"), folder));
}

// The second argument picks the text: true gives the wording for a drive, false the one for a file
// or folder.
TEST(ToolRegistry, DisabledTextsDependOnTheKindOfItem)
{
    const std::string erase = idOf("Secure Erase");
    EXPECT_EQ(VLToolRegistry::disabledDescriptionForTool(erase, true),
              "The Secure Erase utility is not available for this drive.");
    EXPECT_EQ(VLToolRegistry::disabledDescriptionForTool(erase, false),
              "The item is not currenlty accessible. It may have been deleted.");
    // A tool without such a text yields an empty string, so a caller has to be ready to show
    // nothing.
    EXPECT_EQ(VLToolRegistry::disabledDescriptionForTool(idOf("Vigilor"), true), "");
}

// A volume mounted at `where` (empty: not mounted) with a file-system type
// and extra attribute flags; the home folder and the application are on no
// volume of the test, so only "/" counts as a volume that cannot be unmounted.
struct VolumeCase {
    const char* tool;
    // Goes into the trace message, so that a failing row can be told from the others for the same
    // tool.
    const char* what;
    const char* mountedAt; // "" not mounted, "/" the running system, "scratch" a test folder
    KTMediaFSType fsType;
    // Flags to switch on in addition to mediaWritable, which volume() always sets; a case cannot
    // switch anything off.
    std::vector<KTMediaFlag> flags;
    // The expected answers to two separate questions. In the table below a tool that requires a
    // restart cannot run, but a tool that cannot run does not always require a restart.
    bool restart;
    bool canRun;
};

// Builds volumes without touching real devices. The test framework makes a new fixture object for
// every test, so the guard and the scratch folder are set up and taken down around each one.
class ToolRegistryMedia : public ::testing::Test {
protected:
    media_test::NoHomeOrApplicationVolume noHomeOrApplication;
    // Turns a case into a media object. Each call makes a new object under the same device name,
    // so two volumes from here differ in their fields and not in their names.
    std::shared_ptr<KTMedia> volume(const VolumeCase& c)
    {
        auto m = KTMedia::initWithDeviceName("velmoratest9", {});
        // The literal is made a std::string so that the contents are compared and not the two
        // addresses. "scratch" becomes the real folder of this fixture, while "/" and the empty
        // text go through as they are.
        const std::string where = c.mountedAt == std::string("scratch") ? dir.path() : c.mountedAt;
        // An unmounted volume must get no mount record at all; a record with an empty mount point
        // would not be the same thing.
        if (!where.empty()) {
            KTMediaMountRecord record;
            record.fsTypeName = "ext4";
            record.mountPoint = where;
            m->setIsMounted(record);
        }
        // Done after mounting, so the type a case asks for is the one that ends up in the fields.
        // The mount record says ext4 for every mounted volume, whatever type is under test.
        m->modify([&](KTMediaFields& f) {
            f.e_fsType = c.fsType;
            f.set(KTMediaFlag::mediaWritable, true);
            for (auto flag : c.flags) f.set(flag, true);
        });
        return m;
    }
    // Gives "scratch" volumes a mount point that exists on disk, so tests can also put files on
    // such a volume.
    velmora_test::ScratchDir dir{"registrymedia"};
};

// Asks both questions of every row, because a refusal alone does not tell whether the user could
// get further by restarting.
TEST_F(ToolRegistryMedia, RestartAndMediaTestsDecideWhetherAToolRunsOnAVolume)
{
    using F = KTMediaFlag;
    // Rows for one tool mostly change a single thing, which shows what the answer hangs on. Repair
    // on journaled HFS+ runs when the volume is mounted in the scratch folder, but asks for a
    // restart at "/"; Defragment on HFS+ runs until the solidState flag is added. When adding a
    // row, keep a neighbour that differs from it in just one respect.
    const std::vector<VolumeCase> cases = {
        {"Malware Scan", "mounted ext4", "scratch", kKTMediaFSTypeExt4, {}, false, true},
        {"Malware Scan", "unmounted volume", "", kKTMediaFSTypeFAT, {}, false, true},
        {"Malware Scan", "a volume that cannot be mounted", "", kKTMediaFSTypeUnknown, {F::notMountable}, false,
         false},
        {"Malware Scan", "the running system", "/", kKTMediaFSTypeExt4, {}, false, true},
        {"Repair", "HFS+ volume", "scratch", kKTMediaFSTypeHFSPlusJ, {}, false, true},
        {"Repair", "HFS+ running system", "/", kKTMediaFSTypeHFSPlusJ, {}, true, false},
        {"Repair", "ext4 volume", "scratch", kKTMediaFSTypeExt4, {}, false, false},
        {"Repair", "exFAT volume", "scratch", kKTMediaFSTypeExFAT, {}, false, true},
        {"Defragment", "HFS+ volume", "scratch", kKTMediaFSTypeHFSPlus, {}, false, true},
        {"Defragment", "HFS+ on solid state", "scratch", kKTMediaFSTypeHFSPlus, {F::solidState}, false, false},
        {"Defragment", "HFS standard", "scratch", kKTMediaFSTypeHFS, {}, false, false},
        {"Rebuild", "HFS+ running system", "/", kKTMediaFSTypeHFSPlus, {}, true, false},
        {"Physical Check", "restricted device", "", kKTMediaFSTypeUnknown, {F::restricted}, true, false},
        {"Physical Check", "plain device", "", kKTMediaFSTypeUnknown, {}, false, true},
        {"Consistency Check", "HFS+ running system", "/", kKTMediaFSTypeHFSPlusJ, {}, false, true},
        {"Consistency Check", "exFAT running system", "/", kKTMediaFSTypeExFAT, {}, false, false},
        {"Consistency Check", "APFS volume", "scratch", kKTMediaFSTypeAPFS, {}, false, true},
        {"Consistency Check", "APFS running system", "/", kKTMediaFSTypeAPFS, {}, false, false},
        {"Consistency Check", "FAT volume", "scratch", kKTMediaFSTypeFAT, {}, false, false},
        {"Active Files", "the running system", "/", kKTMediaFSTypeExt4, {}, false, false},
        {"Active Files", "another volume", "scratch", kKTMediaFSTypeExt4, {}, false, true},
        {"Preference Files Check", "another volume", "scratch", kKTMediaFSTypeHFSPlus, {}, false, false},
        {"Iconmere", "writable HFS+", "scratch", kKTMediaFSTypeHFSPlusJ, {F::volumeWritable}, false, true},
        {"Iconmere", "writable ext4", "scratch", kKTMediaFSTypeExt4, {F::volumeWritable}, false, false},
        {"Information", "the running system", "/", kKTMediaFSTypeExt4, {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + ": " + c.what);
        const auto media = volume(c);
        EXPECT_EQ(VLToolRegistry::toolRequiresRestartForMedia(idOf(c.tool), media), c.restart);
        EXPECT_EQ(VLToolRegistry::canToolRunOnMedia(idOf(c.tool), media), c.canRun);
    }
}

// Covers the edges of the media check: no media, a tool without a condition, an unknown tool, and
// predicates that refuse everything.
TEST_F(ToolRegistryMedia, MediaChecksWithoutAMediaOrARowAndIgnoringPredicates)
{
    const auto scan = idOf("Malware Scan");
    // A tool with a condition of its own has nothing to test on a null media, so the answer is no,
    // and the restart question below is likewise answered no instead of failing.
    EXPECT_FALSE(VLToolRegistry::canToolRunOnMedia(scan, nullptr));
    EXPECT_FALSE(VLToolRegistry::toolRequiresRestartForMedia(idOf("Repair"), nullptr));
    // No condition of its own: any media, even none.
    EXPECT_TRUE(VLToolRegistry::canToolRunOnMedia(idOf("Speed"), nullptr));
    // Explains the answer just above: a null test function means the tool sets no condition, which
    // canToolRunOnMedia takes as yes.
    EXPECT_EQ(VLToolRegistry::mediaTestForTool(idOf("Speed")), nullptr);
    EXPECT_NE(VLToolRegistry::mediaTestForTool(scan), nullptr);
    // An unknown tool has neither a restart test nor a media test.
    const VolumeCase root{"", "", "/", kKTMediaFSTypeHFSPlus, {}, false, false};
    EXPECT_TRUE(VLToolRegistry::canToolRunOnMedia("00000000-0000-0000-0000-000000000000", volume(root)));
    // The operation predicates are not asked.
    VLToolRegistry::addOperationPredicate([](const std::string&, const std::string&) { return false; });
    const VolumeCase mounted{"", "", "scratch", kKTMediaFSTypeExt4, {}, false, false};
    // Still true although a predicate that refuses everything is registered. Callers that want the
    // predicates heard have to use the canToolOperate functions instead.
    EXPECT_TRUE(VLToolRegistry::canToolRunOnMedia(scan, volume(mounted)));
    // The refuse-all predicate would otherwise make every later check of the canToolOperate kind
    // fail.
    VLToolRegistry::removeAllOperationPredicates();
}


// The alternate icon needs both a solid-state media and a tool whose record has one. Repair has
// none and so keeps TWRepair on either kind of media.
TEST_F(ToolRegistryMedia, ASolidStateMediaTakesTheAlternateIconWhereThereIsOne)
{
    struct Case {
        const char* tool;
        std::vector<KTMediaFlag> flags;
        const char* icon;
    };
    using F = KTMediaFlag;
    const Case cases[] = {
        {"Vigilor", {F::solidState}, "vigilor_ssd"},
        {"Vigilor", {}, "vigilor"},
        {"Repair", {F::solidState}, "TWRepair"},
        {"Repair", {}, "TWRepair"},
    };
    for (const auto& c : cases) {
        const VolumeCase v{c.tool, "", "scratch", kKTMediaFSTypeHFSPlus, c.flags, false, false};
        EXPECT_EQ(VLToolRegistry::iconNameForTool(idOf(c.tool), volume(v)), c.icon) << c.tool;
    }
    // Without a media there is nothing to call solid state, so the ordinary name is given.
    EXPECT_EQ(VLToolRegistry::iconNameForTool(idOf("Vigilor"), nullptr), "vigilor");
}

// Acting as another user (a child process with the nobody user as its
// effective user), Iconmere refuses root's folder and takes that user's own.
TEST(ToolRegistry, IconmereTakesOnlyFoldersOfTheEffectiveUser)
{
    // Both changing the owner of a folder and switching the effective user need root, so on an
    // ordinary account the test is skipped and not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    velmora_test::ScratchDir dir("iconmere-owner");
    const std::string mine = dir.path() + "/mine", theirs = dir.path() + "/theirs";
    std::filesystem::create_directories(mine);
    std::filesystem::create_directories(theirs);
    // The other user must be able to pass through the scratch folder to reach the two folders
    // inside it; a folder open to its owner alone would make the stat in the child fail.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Only this folder changes hands. The other stays with root, which gives the child one folder
    // it owns and one it does not.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const std::string iconmere = idOf("Iconmere");
    // Run as root both folders are taken, which shows that the refusal seen in the child comes
    // from the change of user and not from the folders.
    EXPECT_TRUE(VLToolRegistry::canToolOperateOnPath(iconmere, mine));
    EXPECT_TRUE(VLToolRegistry::canToolOperateOnPath(iconmere, theirs)) << "root may change anyone's icons";

    // The switch of user happens in a child process so that this process keeps its root identity
    // for cleaning up and for the tests that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports through its exit code alone: 3 when it cannot switch user, 4 when the
        // folder is out of reach, 1 for a wrong answer and 0 for the right one. It leaves with
        // _exit so that it neither runs the parent's cleanup, which would delete the shared
        // scratch folder, nor flushes the test output a second time.
        if (::seteuid(65534) != 0) ::_exit(3);
        struct stat st {};
        if (::stat(theirs.c_str(), &st) != 0) ::_exit(4); // the scratch folder is out of that user's reach
        // Both answers are collected before exiting, since the child succeeds only when its own
        // folder is taken and root's is refused; taking both or refusing both gives 1.
        const bool theirsTaken = VLToolRegistry::canToolOperateOnPath(iconmere, theirs);
        const bool mineTaken = VLToolRegistry::canToolOperateOnPath(iconmere, mine);
        ::_exit(theirsTaken && !mineTaken ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended normally, so a child killed by a
    // signal fails here before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    // Codes 3 and 4 mean that the setting could not be arranged, which says nothing about the
    // registry, so they skip the test instead of failing it.
    if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4)
        GTEST_SKIP() << "the machine does not let a child act as the nobody user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "as nobody: its own folder is taken, root's is refused";
}

// The text shown for Clone depends on the chosen item, and it has to agree with
// isDiskImageCopySupported; both are checked on the same media so they cannot drift apart.
TEST_F(ToolRegistryMedia, CloneTellsWhetherTheDriveCanAlsoGoToADiskImage)
{
    const std::string withImage = "Copy the contents of a drive to another drive or to a disk image.";
    const std::string withoutImage = "Copy the contents of a drive to another drive.";
    struct Case {
        const char* what;
        const char* mountedAt;
        KTMediaFSType fsType;
        std::vector<KTMediaFlag> flags;
        std::uint32_t blockSize;
        bool image;
    };
    using F = KTMediaFlag;
    // The first row is the one that qualifies, and each later row breaks it in one way: larger
    // blocks, a volume that is in use as the running system, an APFS volume or an APFS container.
    const Case cases[] = {
        {"ext4 volume, 512-byte blocks", "scratch", kKTMediaFSTypeExt4, {}, 512, true},
        {"4096-byte blocks", "scratch", kKTMediaFSTypeExt4, {}, 4096, false},
        {"the running system cannot be unmounted", "/", kKTMediaFSTypeExt4, {}, 512, false},
        {"APFS volume", "scratch", kKTMediaFSTypeAPFS, {}, 512, false},
        {"APFS container", "", kKTMediaFSTypeUnknown, {F::apfsContainer}, 512, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = volume(VolumeCase{"Clone", c.what, c.mountedAt, c.fsType, c.flags, false, false});
        // volume() knows nothing of block sizes, so the size is written into the finished media
        // before the registry is asked.
        m->modify([&](KTMediaFields& f) { f.e_devBlockSize = c.blockSize; });
        EXPECT_EQ(VLToolRegistry::isDiskImageCopySupported(*m), c.image);
        EXPECT_EQ(VLToolRegistry::descriptionForTool(idOf("Clone"), *m), c.image ? withImage : withoutImage);
        // Other tools keep their one description.
        EXPECT_EQ(VLToolRegistry::descriptionForTool(idOf("Repair"), *m), VLToolRegistry::descriptionForTool(idOf("Repair")));
    }
    // With no item there is nothing to rule a disk image out, so the fuller text is the default.
    EXPECT_EQ(VLToolRegistry::descriptionForTool(idOf("Clone")), withImage) << "without an item: the plain blurb";
}

// A file or folder, or a BSD name, stands for the media that holds it or
// bears the name: a solid-state card shows the alternate icon for both.
TEST(ToolRegistryItems, AnIconNameForAPathOrADeviceNameIsThatOfItsMedia)
{
    // Sets up a small machine on paper: a mount list and a media table, both passed in by
    // argument, so that the answers do not depend on the disks of the computer running the test.
    velmora_test::ScratchDir dir("icon-items");
    const std::string card = dir.path() + "/card";
    dir.write("card/photos/a.jpg", "x");
    dir.write("elsewhere/b.txt", "x");
    // Three lines in the format of the kernel's mountinfo: device sda2 at "/", sdb1 at the card
    // folder, and sdc1 at /mnt/unknown. The card folder lies below "/", so a path on it matches
    // two mounts and the deeper one has to win. No media is made for sdc1, which leaves a mount
    // that leads to nothing in the table.
    const std::string mountinfo = dir.write("mountinfo", "21 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                                                         "30 21 8:17 / " + card + " rw - vfat /dev/sdb1 rw\n"
                                                         "31 21 8:33 / /mnt/unknown rw - vfat /dev/sdc1 rw\n");
    // The second path names a folder the test never creates, so the media come from the two calls
    // below and not from the computer's own device tree.
    auto table = KTMediaTable::create(mountinfo, dir.path() + "/no-sysfs");
    media_test::makeMedia("sda2", table);
    // Only the card is solid state, so the alternate icon in a result proves that the path or name
    // was traced to sdb1.
    media_test::makeMedia("sdb1", table, [](KTMediaFields& f) { f.set(KTMediaFlag::solidState, true); });

    struct Case {
        const char* tool;
        std::string path;
        const char* icon;
    };
    // a.jpg lies below the card mount, so it leads to sdb1 and the alternate icon. b.txt is in the
    // same scratch folder but outside the card, so it falls to "/" and sda2 and gets the plain
    // one. The missing file shows that the mount decides, whether or not the item exists. An empty
    // path, or a mount without a known media, falls back to the plain icon.
    const Case paths[] = {
        {"Vigilor", card + "/photos/a.jpg", "vigilor_ssd"},
        {"Vigilor", card + "/photos/missing.jpg", "vigilor_ssd"},
        {"Vigilor", card, "vigilor_ssd"},
        {"Vigilor", dir.path() + "/elsewhere/b.txt", "vigilor"},
        {"Vigilor", "/mnt/unknown/x", "vigilor"}, // a volume the model does not know
        {"Vigilor", "", "vigilor"},
        {"Repair", card + "/photos", "TWRepair"},
    };
    for (const auto& c : paths)
        EXPECT_EQ(VLToolRegistry::iconNameForToolOnPath(idOf(c.tool), c.path, *table, mountinfo), c.icon)
            << c.tool << " " << c.path;

    // Reuses the same case type, with the path field holding a device name. A name that is not in
    // the table, or an empty one, falls back to the tool's ordinary icon.
    const Case devices[] = {
        {"Vigilor", "sdb1", "vigilor_ssd"}, {"Vigilor", "sda2", "vigilor"},    {"Vigilor", "sdz9", "vigilor"},
        {"Vigilor", "", "vigilor"},         {"Repair", "sdb1", "TWRepair"},
    };
    for (const auto& c : devices)
        EXPECT_EQ(VLToolRegistry::iconNameForToolOnDevice(idOf(c.tool), c.path, *table), c.icon)
            << c.tool << " " << c.path;
    EXPECT_EQ(VLToolRegistry::iconNameForToolOnPath("00000000-0000-0000-0000-000000000000", card, *table, mountinfo),
              "");
}

} // namespace

namespace {

using F = KTMediaFlag;

// Media for the ability-flag test: a drive (no parent, no file system of its
// own) with a partition map, and volumes with a file system on writable
// media.
class ToolRegistryFlags : public ToolRegistryMedia {
protected:
    // Makes a whole drive with no parent, no mount and no file system set. Leaving the flags out
    // gives writable media; passing an empty list gives a read-only drive. All drives from here
    // are called velmoratest7, which matters to the tests that pick drives by name.
    std::shared_ptr<KTMedia> drive(const char* content, std::vector<KTMediaFlag> flags = {F::mediaWritable},
                                   std::uint32_t transport = 0)
    {
        auto m = KTMedia::initWithDeviceName("velmoratest7", {});
        m->modify([&](KTMediaFields& f) {
            // Content names the partition map, such as GUID_partition_scheme; an empty text stands
            // for a drive without one.
            f.e_media.set("Content", content);
            for (auto flag : flags) f.set(flag, true);
        });
        m->setIOTransport(transport);
        return m;
    }
    // A volume mounted at where ("" not mounted, "/" the running system,
    // "scratch" a test folder).
    std::shared_ptr<KTMedia> volume(const char* where, std::vector<KTMediaFlag> flags,
                                    KTMediaFSType type = kKTMediaFSTypeExt4)
    {
        // This overload hides the one of the base class, hence the qualified call. The tool, label
        // and both expected answers of VolumeCase play no part in building a volume and are left
        // blank or false.
        return ToolRegistryMedia::volume(VolumeCase{"", "", where, type, std::move(flags), false, false});
    }
};

// Tries the flag check by itself, without any tool's own condition: some rows use the real words
// of tools, others small hand-made words that isolate one rule.
TEST_F(ToolRegistryFlags, AbilityFlagsDecideWhichMediaAToolMayOperateOn)
{
    // The flag words of the tools named, as the registry holds them.
    const std::uint32_t information = VLToolRegistry::abilitiesOfTool(idOf("Information"));
    const std::uint32_t largeFiles = VLToolRegistry::abilitiesOfTool(idOf("Find Large Files"));
    const std::uint32_t repair = VLToolRegistry::abilitiesOfTool(idOf("Repair"));
    const std::uint32_t activeFiles = VLToolRegistry::abilitiesOfTool(idOf("Active Files"));
    const std::uint32_t initialize = VLToolRegistry::abilitiesOfTool(idOf("Initialize"));
    const std::uint32_t repartition = VLToolRegistry::abilitiesOfTool(idOf("Repartition"));
    const std::uint32_t speed = VLToolRegistry::abilitiesOfTool(idOf("Speed"));
    const std::uint32_t physical = VLToolRegistry::abilitiesOfTool(idOf("Physical Check"));
    // Fixes the whole words first, so that a changed flag in the table shows up here and not as a
    // puzzling failure further down. The bits can be matched to the rows: 0x80004a80 contains
    // 0x200, the mounted-writable bit used below, which is why Find Large Files refuses the
    // read-only volume.
    ASSERT_EQ(largeFiles, 0x80004a80u);
    ASSERT_EQ(repair, 0x4802u);
    ASSERT_EQ(initialize, 0x800bu);
    ASSERT_EQ(repartition, 0x20008005u);

    // The media can be written but the volume lacks volumeWritable, so it counts as read-only as a
    // volume.
    const auto readOnlyVolume = volume("scratch", {F::mediaWritable});
    const auto startupVolume = volume("/", {F::volumeWritable});
    const auto startupDrive = drive("GUID_partition_scheme");
    // Hangs a volume mounted at "/" below the drive, which is what makes this the startup drive;
    // the drive itself has no mount of its own to tell by.
    media_test::link(startupDrive, volume("/", {F::volumeWritable}));
    // Both are virtual and differ only in the bus, so the Speed rows show that RAID is let through
    // where a disk image is not.
    const std::uint32_t virtualOnDiskImage = kKTMediaTransportTypeVirtual | kKTMediaTransportBusDiskImage;
    const std::uint32_t virtualOnRAID = kKTMediaTransportTypeVirtual | kKTMediaTransportBusRAID;

    struct Case {
        const char* what;
        std::shared_ptr<KTMedia> media;
        std::uint32_t flags;
        bool expected;
    };
    // Many rows come in pairs where one added bit turns a refusal into consent. A drive with an
    // MBR map fails with 0x1 and passes with 0x9, which adds 0x8; sparse drives need 0x2000 on top
    // of 0x1, sparse volumes 0x4000 on top of 0x2, and a read-only drive passes when 0x9 becomes
    // 0x19 by adding 0x10. Rows that leave a bit out are as important as those that have it.
    const Case cases[] = {
        {"read-only volume, Find Large Files", readOnlyVolume, largeFiles, false},
        {"read-only volume, Information", readOnlyVolume, information, true},
        {"startup volume, Information", startupVolume, information, true},
        {"startup volume, Repair (the volume itself)", startupVolume, repair, true},
        {"startup volume, Active Files", startupVolume, activeFiles, true},
        {"startup volume, Initialize", startupVolume, initialize, false},
        {"drive of the startup volume, Initialize", startupDrive, initialize, false},
        {"drive of the startup volume, Repartition", startupDrive, repartition, true},
        {"virtual drive off RAID, Speed", drive("GUID_partition_scheme", {F::mediaWritable}, virtualOnDiskImage),
         speed, false},
        {"virtual drive off RAID, Physical Check",
         drive("GUID_partition_scheme", {F::mediaWritable}, virtualOnDiskImage), physical, false},
        {"virtual drive on RAID, Speed", drive("GUID_partition_scheme", {F::mediaWritable}, virtualOnRAID), speed,
         true},
        {"MBR drive, device without bare-device flag", drive("FDisk_partition_scheme"), 0x1, false},
        {"MBR drive, bare device allowed", drive("FDisk_partition_scheme"), 0x9, true},
        {"GUID drive, device", drive("GUID_partition_scheme"), 0x1, true},
        {"unpartitioned drive, device", drive(""), 0x1, true},
        {"sparse drive", drive("", {F::mediaWritable, F::sparseBacking}), 0x1, false},
        {"sparse drive, sparse devices allowed", drive("", {F::mediaWritable, F::sparseBacking}), 0x2001, true},
        {"sparse volume", volume("scratch", {F::sparseBacking}), 0x2, false},
        {"sparse volume, sparse volumes allowed", volume("scratch", {F::sparseBacking}), 0x4002,
         true},
        {"read-only drive", drive("", {}), 0x9, false},
        {"read-only drive, read-only media allowed", drive("", {}), 0x19, true},
        {"drive, non-device tool", drive("GUID_partition_scheme"), 0x2, false},
        {"volume, device tool", volume("scratch", {F::mediaWritable}), 0x1, false},
        {"unmounted volume, mounted-writable tool", volume("", {F::mediaWritable}), 0x200, false},
        {"writable mounted volume, mounted-writable tool", volume("scratch", {F::volumeWritable}),
         0x200, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VLToolRegistry::canMediaOperateWithFlags(*c.media, c.flags), c.expected) << c.what;
}

// A loop device that velmorad's test build presents as a physical drive
// passes the virtual-transport and sparse-backing rules, with its volumes; another loop device
// does not, and none does once the list is empty again (a normal run).
TEST_F(ToolRegistryFlags, OnlyTheDrivesPresentedAsPhysicalPassTheVirtualTransportRule)
{
    const std::uint32_t speed = VLToolRegistry::abilitiesOfTool(idOf("Speed"));
    const std::uint32_t virtualOnDiskImage = kKTMediaTransportTypeVirtual | kKTMediaTransportBusDiskImage;
    // Has the name velmoratest7 from drive(), which is the name the second case puts on the list.
    const auto presented = drive("GUID_partition_scheme", {F::mediaWritable}, virtualOnDiskImage);
    // The volume rests on the loop device's image file, as every loop
    // device's volume does.
    const auto presentedVolume = volume("scratch", {F::volumeWritable, F::sparseBacking});
    // The volume gets the virtual transport as well, so it would be refused on its own account and
    // can pass only through the drive it is linked to.
    presentedVolume->setIOTransport(virtualOnDiskImage);
    media_test::link(presented, presentedVolume);
    // Built by hand because drive() gives every drive the same name, and the list works by name.
    // It matches the presented drive in content, transport and writability, leaving the name as
    // the difference.
    auto other = KTMedia::initWithDeviceName("velmoratest8", {});
    other->modify([](KTMediaFields& f) {
        f.e_media.set("Content", "GUID_partition_scheme");
        f.set(F::mediaWritable, true);
    });
    other->setIOTransport(virtualOnDiskImage);

    struct Case {
        const char* what;
        std::vector<std::string> names;
        bool drive, volume, otherDrive;
    };
    // The rows run in order on the same objects. The third puts just the volume's name on the list
    // and expects the drive to be refused again, so each call must replace the list and not add to
    // it.
    const Case cases[] = {
        {"nothing presented", {}, false, false, false},
        {"the drive presented", {"velmoratest7"}, true, true, false},
        {"a volume's name is no drive's", {presentedVolume->bsdName()}, false, false, false},
        {"the list emptied again", {}, false, false, false},
    };
    for (const auto& c : cases) {
        VLToolRegistry::setDrivesPresentedAsPhysical(c.names);
        EXPECT_EQ(VLToolRegistry::canMediaOperateWithFlags(*presented, speed), c.drive) << c.what;
        EXPECT_EQ(VLToolRegistry::canMediaOperateWithFlags(*presentedVolume, speed), c.volume) << c.what;
        EXPECT_EQ(VLToolRegistry::canMediaOperateWithFlags(*other, speed), c.otherDrive) << c.what;
    }
    // The list is kept by the registry, not by the fixture. Later tests build disk-image drives
    // that are also called velmoratest7 and expect them to be refused.
    VLToolRegistry::setDrivesPresentedAsPhysical({});
}

// The Physical Check refuses disk images, but a loop device the test build
// presents as a physical drive is checked as one; another loop device is
// not, nor the presented one once the list is empty again.
TEST_F(ToolRegistryFlags, ThePhysicalCheckTakesADrivePresentedAsPhysicalForOne)
{
    const std::string check = idOf("Physical Check");
    const std::uint32_t virtualOnDiskImage = kKTMediaTransportTypeVirtual | kKTMediaTransportBusDiskImage;
    // Its name is velmoratest7, so the case that lists velmoratest8 shows that a filled list helps
    // only the drive it names.
    const auto loop = drive("GUID_partition_scheme", {F::mediaWritable}, virtualOnDiskImage);
    struct Case {
        const char* what;
        std::vector<std::string> names;
        bool runs;
    };
    const Case cases[] = {
        {"nothing presented", {}, false},
        {"another drive presented", {"velmoratest8"}, false},
        {"the drive presented", {"velmoratest7"}, true},
        {"the list emptied again", {}, false},
    };
    for (const auto& c : cases) {
        // The media object stays the same through all rows; only the list changes, so the answer
        // cannot have been stored with the media.
        VLToolRegistry::setDrivesPresentedAsPhysical(c.names);
        EXPECT_EQ(VLToolRegistry::canToolRunOnMedia(check, loop), c.runs) << c.what;
    }
    // Clears the shared list for the tests that come after, whatever the last row left there.
    VLToolRegistry::setDrivesPresentedAsPhysical({});
}

// What each tool's page is offered: the items of a small machine the tool
// may operate on (the test of its ability flags and its own condition),
// and what the page does with the tool's results.
TEST_F(ToolRegistryFlags, EachToolIsOfferedTheItemsItsPageWorksOn)
{
    const KTMediaFSType hfs = kKTMediaFSTypeHFSPlusJ;
    const auto startupDrive = drive("GUID_partition_scheme");
    // Makes this drive count as the startup drive through its child volume, as opposed to the
    // plain "drive" entry, which has no children.
    media_test::link(startupDrive, volume("/", {F::volumeWritable}, hfs));
    // Each media carries a label, and the expectations below are sets of these labels. Device
    // names would not do, because the drives all share one name and so do the volumes.
    const std::vector<std::pair<std::string, std::shared_ptr<KTMedia>>> media = {
        {"drive", drive("GUID_partition_scheme")},
        {"MBR drive", drive("FDisk_partition_scheme")},
        {"read-only drive", drive("GUID_partition_scheme", {})},
        {"startup drive", startupDrive},
        {"startup volume", volume("/", {F::volumeWritable}, hfs)},
        {"volume", volume("scratch", {F::volumeWritable}, hfs)},
        {"unmounted volume", volume("", {}, hfs)},
        {"disk-image drive", drive("GUID_partition_scheme", {F::mediaWritable},
                                   kKTMediaTransportTypeVirtual | kKTMediaTransportBusDiskImage)},
        {"sparse volume", volume("scratch", {F::volumeWritable, F::sparseBacking}, hfs)},
    };
    const std::string file = dir.write("a file", "x");
    const std::vector<std::pair<std::string, std::string>> items = {{"file", file}, {"folder", dir.path()}};

    // Media only; a tool that also takes files or folders lists those labels in its own row.
    const std::set<std::string> allMedia = {"drive", "MBR drive", "read-only drive", "startup drive",
                                            "startup volume", "volume", "unmounted volume", "disk-image drive",
                                            "sparse volume"};
    // Leaves out the sparse volume, so a tool expected to offer exactly this set refuses volumes
    // backed by a sparse file.
    const std::set<std::string> volumes = {"startup volume", "volume", "unmounted volume"};
    const std::set<std::string> mountedVolumes = {"startup volume", "volume", "sparse volume"};
    struct Row {
        const char* tool;
        std::set<std::string> offered;
    };
    // Each set is the complete offer, so an item that is missing and one too many both fail.
    // Initialize, for example, takes the plain drive and the volume but neither the startup drive
    // nor its volume, while Repartition takes the startup drive but not the one with an MBR map.
    const Row rows[] = {
        {"Information", allMedia},
        {"Clone", allMedia},
        {"Physical Check",
         {"drive", "MBR drive", "read-only drive", "startup drive", "startup volume", "volume", "unmounted volume"}},
        {"Speed", {"drive", "MBR drive", "startup drive", "startup volume", "volume", "unmounted volume"}},
        {"Glintcheck", {"drive", "MBR drive", "startup drive", "startup volume", "volume", "unmounted volume"}},
        {"Secure Erase",
         {"drive", "MBR drive", "startup drive", "startup volume", "volume", "unmounted volume", "disk-image drive",
          "file", "folder"}},
        {"Initialize", {"drive", "MBR drive", "volume", "unmounted volume", "disk-image drive"}},
        {"Repartition", {"drive", "startup drive", "disk-image drive"}},
        {"Defragment", volumes},
        {"Repair", {"startup volume", "volume", "unmounted volume", "sparse volume"}},
        {"Consistency Check", {"startup volume", "volume", "unmounted volume", "sparse volume"}},
        {"Rebuild", {"startup volume", "volume", "unmounted volume", "sparse volume"}},
        {"Preference Files Check", {"startup volume"}},
        {"Find Duplicates", {"startup volume", "volume", "sparse volume", "folder"}},
        {"Find Large Files", {"startup volume", "volume", "sparse volume", "folder"}},
        {"Iconmere", {"startup volume", "volume", "sparse volume", "folder"}},
        {"Active Files", {"volume", "sparse volume"}},
        {"Malware Scan", {"startup volume", "volume", "file", "folder"}},
        // Whether the startup volume holds a system to copy is its own
        // test's matter; nothing else is offered.
        {"Ignivane", {}},
        {"Vigilor", {}},
        {"System Information", {}},
    };
    std::set<std::string> covered;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tool);
        const std::string tool = idOf(row.tool);
        covered.insert(tool);
        std::set<std::string> offered;
        for (const auto& [what, m] : media) {
            // Whether Ignivane accepts "/" depends on what is installed on the computer running
            // the test, so this one pair is left out instead of being given a fixed answer.
            if (std::string(row.tool) == "Ignivane" && what == "startup volume") continue;
            if (VLToolRegistry::canToolOperateOnMedia(tool, m)) offered.insert(what);
        }
        // Files and folders go through the path check and join the same set, so one comparison
        // covers both kinds of item.
        for (const auto& [what, path] : items)
            if (VLToolRegistry::canToolOperateOnPath(tool, path)) offered.insert(what);
        EXPECT_EQ(offered, row.offered);
    }
    // Comparing sets of identifiers means that a new tool fails here until it gets a row. A
    // misspelled name has already been reported by idOf.
    EXPECT_EQ(covered, VLToolRegistry::allTools()) << "every tool has its row here";

    // What the pages do with the results: Save is enabled for the tools
    // that make a report or a list; the page starts over by itself after
    // an operation that changes what it shows; a drive's status page gives
    // its volume to the tool that describes volumes.
    const auto toolsWith = [](std::uint32_t bit) {
        std::set<std::string> names;
        // Gathers names instead of identifiers so that the expected sets below can be read; unique
        // names keep two tools from merging into one entry.
        for (const auto& id : VLToolRegistry::allTools())
            if (VLToolRegistry::abilitiesOfTool(id) & bit) names.insert(VLToolRegistry::nameOfTool(id));
        return names;
    };
    EXPECT_EQ(toolsWith(vltool::kSavable),
              (std::set<std::string>{"Information", "Find Duplicates", "Find Large Files", "Malware Scan"}));
    EXPECT_EQ(toolsWith(vltool::kResetsWhenDone),
              (std::set<std::string>{"Speed", "Repartition", "Iconmere", "Active Files", "Malware Scan"}));
    EXPECT_EQ(toolsWith(vltool::kUseVolumeOfDrive), std::set<std::string>{"Information"});
}

// Checks the tool's own condition and the full check side by side, since the page needs the reason
// as well as the refusal.
TEST_F(ToolRegistryFlags, RepartitionNeedsAnAppleOrGuidMapAndSaysWhyNot)
{
    const std::string tool = idOf("Repartition");
    const std::string why = VLToolRegistry::recordOfTool(tool).string("mediaDisabled").value_or("");
    // An absent text was turned into an empty one above, so this stops the test before the
    // comparisons below could be satisfied by a reason that says nothing.
    ASSERT_FALSE(why.empty());
    struct Case {
        const char* content;
        bool expected;
    } cases[] = {
        {"GUID_partition_scheme", true},
        {"Apple_partition_scheme", true},
        {"FDisk_partition_scheme", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const auto disk = drive(c.content);
        EXPECT_EQ(VLToolRegistry::canToolRunOnMedia(tool, disk), c.expected);
        // The leftover text must be replaced by the real reason on refusal and removed on consent,
        // so both outcomes show that the argument was written.
        std::optional<std::string> text = std::string("stale");
        EXPECT_EQ(VLToolRegistry::canToolOperateOnMedia(tool, disk, &text), c.expected);
        EXPECT_EQ(text, c.expected ? std::nullopt : std::optional<std::string>(why));
    }
    // A partition is no drive with a map.
    auto disk = drive("GUID_partition_scheme");
    auto part = volume("", {F::mediaWritable});
    part->modify([](KTMediaFields& f) { f.e_media.set("Content", "GUID_partition_scheme"); });
    // The volume was given the same Content as a drive with a GUID map, so the map name alone
    // would let it pass. It has to be refused for being a partition, with a file system and a
    // parent.
    media_test::link(disk, part);
    EXPECT_FALSE(VLToolRegistry::canToolRunOnMedia(tool, part));

    std::optional<std::string> text;
    // No media at all is refused too, and still with the reason, so a caller need not treat that
    // case separately.
    EXPECT_FALSE(VLToolRegistry::canToolOperateOnMedia(tool, nullptr, &text));
    EXPECT_EQ(text, why);
}

// Shows which checks listen to predicates, that a veto touches only the pair it names, and that
// each veto leaves a trace record.
TEST_F(ToolRegistryFlags, PredicatesVetoOperatingOnAMediaForTheirPairOnly)
{
    const auto disk = drive("GUID_partition_scheme");
    const std::string repartition = idOf("Repartition");
    const std::string information = idOf("Information");
    // Both must be true beforehand; otherwise the refusals below would not prove that the
    // predicate caused them.
    ASSERT_TRUE(VLToolRegistry::canToolOperateOnMedia(repartition, disk));
    ASSERT_TRUE(VLToolRegistry::isToolActiveForMedia(repartition, disk));
    const std::string speed = idOf("Speed");
    // Refuses two pairs: Repartition on this drive, and Speed with no item. A check without a
    // media passes an empty string as the item, which is what the second part tests for. It
    // captures local variables by reference and so has to be removed before they go out of scope.
    VLToolRegistry::addOperationPredicate([&](const std::string& tool, const std::string& item) {
        return !(tool == repartition && item == disk->bsdName()) && !(tool == speed && item.empty());
    });
    // Begins capturing after the predicate is in place and just before the checks, so the records
    // counted below come from these calls.
    kt_test::trace_capture trace;
    EXPECT_FALSE(VLToolRegistry::canToolOperateOnMedia(repartition, disk));
    EXPECT_FALSE(VLToolRegistry::isToolActiveForMedia(repartition, disk));
    // This call also shows that no record is written for it, as the total below leaves no room for
    // a fourth.
    EXPECT_TRUE(VLToolRegistry::canToolRunOnMedia(repartition, disk)) << "predicates are not asked here";
    EXPECT_TRUE(VLToolRegistry::canToolOperateOnMedia(information, disk));
    EXPECT_TRUE(VLToolRegistry::isToolActiveForMedia(information, disk));
    // Speed has no condition of its own, so without a media only the
    // predicates decide; the missing item is written as "nil".
    EXPECT_FALSE(VLToolRegistry::isToolActiveForMedia(speed, nullptr));
    // One record per refusing run, naming the pair; passing runs write none.
    const auto records = trace.records(1014);
    // Two refusals for Repartition and one for Speed make 3. It must stop the test on a mismatch,
    // because the loop uses the record index to read the array of pairs.
    ASSERT_EQ(records.size(), 3u);
    // In the order of the calls above. The predicate was given an empty item for the missing
    // media, while the record writes it as nil.
    const std::vector<std::string> pairs[] = {{repartition, disk->bsdName()}, {repartition, disk->bsdName()},
                                              {speed, "nil"}};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].format, "e-predicate denied: %s, %s");
        EXPECT_EQ(records[i].texts, pairs[i]);
        EXPECT_EQ(records[i].event, 0);
        EXPECT_EQ(records[i].level, 7);
    }
    // Removing the predicate must bring back the answer seen at the start, which the next line
    // checks.
    VLToolRegistry::removeAllOperationPredicates();
    EXPECT_TRUE(VLToolRegistry::canToolOperateOnMedia(repartition, disk));
}

// Ignivane needs a startup volume of the supported system, with an installed
// system at least as new as the application's minimum, that is neither the
// product's recovery volume nor an installer.
TEST_F(ToolRegistryFlags, IgnivaneNeedsAStartupVolumeWithASupportedSystem)
{
    const std::string tool = idOf("Ignivane");
    const auto bundle = ns::Bundle::mainBundle();
    // Without a main bundle the minimum becomes 0, which any version satisfies.
    const std::uint32_t minimum = bundle ? NSBundle::minimumSystemVersion(*bundle) : 0;
    // Lays out the files an installed system is recognised by on the scratch volume: the version
    // always, Finder and the recovery marker on request. It only adds files, so leaving one out
    // does not remove what an earlier case wrote.
    const auto system = [&](const std::string& version, bool finder, bool recovery) {
        velmora_test::writeFile(dir.file("System/Library/CoreServices/SystemVersion.plist"),
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>ProductVersion</key><string>" +
                                    version + "</string></dict></plist>\n");
        if (finder) velmora_test::writeFile(dir.file("System/Library/CoreServices/Finder.app/Contents/Info.plist"), "");
        if (recovery) velmora_test::writeFile(dir.file(".com.kestrunelabs.recoverydisk"), "");
    };
    struct Case {
        const char* what;
        const char* where;
        KTMediaFSType type;
        std::vector<KTMediaFlag> flags;
        bool blessed, finder, recovery;
        bool expected;
    };
    // The first row is the complete system and each following HFS+ row spoils one thing. Its
    // expected value is computed: 0x0a0f0000 is 10.15 packed with 0x0a for 10 and 0x0f for 15, so
    // it holds against a minimum of 0 but not against one of 0x0b000000. The row for "/" does not
    // see the files in the scratch folder, as that volume is mounted elsewhere.
    const Case cases[] = {
        {"blessed HFS+ system", "scratch", kKTMediaFSTypeHFSPlusJ, {}, true, true, false, 0x0a0f0000u >= minimum},
        {"HFS+ that is not blessed", "scratch", kKTMediaFSTypeHFSPlusJ, {}, false, true, false, false},
        {"blessed HFS+ installer", "scratch", kKTMediaFSTypeHFSPlusJ, {}, true, false, false, false},
        {"blessed HFS+ recovery volume", "scratch", kKTMediaFSTypeHFSPlusJ, {}, true, true, true, false},
        {"blessed HFS+ not mounted", "", kKTMediaFSTypeHFSPlusJ, {}, true, true, false, false},
        {"APFS that is not the startup volume", "scratch", kKTMediaFSTypeAPFS, {}, true, true, false, false},
        {"ext4 startup volume", "/", kKTMediaFSTypeExt4, {}, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one scratch folder. Without this, the Finder file of the second case
        // would still be there in the third, which would then no longer look like an installer,
        // and a recovery marker would spoil every case after its own.
        std::filesystem::remove_all(dir.path() + "/System");
        std::filesystem::remove(dir.path() + "/.com.kestrunelabs.recoverydisk");
        system("10.15", c.finder, c.recovery);
        auto m = volume(c.where, c.flags, c.type);
        // Written in both directions, so the case without blessing has an explicit false and not
        // just a missing attribute.
        m->modify([&](KTMediaFields& f) { f.e_probedAttributes.set("blessed", c.blessed); });
        EXPECT_EQ(VLToolRegistry::canToolRunOnMedia(tool, m), c.expected);
    }
}

// A volume Ignivane refuses is refused with the text that names what a
// Linux user needs; an accepted volume clears any earlier text.
TEST_F(ToolRegistryFlags, IgnivaneRefusesWithTheLinuxStartupDriveText)
{
    const std::string tool = idOf("Ignivane");
    const std::string linuxText = "The Ignivane utility requires a startup drive with a supported Linux system.";
    // The same sentence must come from the direct lookup and from the refusal below, since a page
    // may use either.
    EXPECT_EQ(VLToolRegistry::disabledDescriptionForTool(tool, true), linuxText);
    std::optional<std::string> why;
    EXPECT_FALSE(VLToolRegistry::canToolOperateOnMedia(tool, volume("scratch", {F::volumeWritable}), &why));
    // Stops the test here if no reason was given, because the lines below dereference it.
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(*why, linuxText);
    EXPECT_EQ(why->find("macOS"), std::string::npos);
    // A tool that accepts the volume clears what was there.
    EXPECT_TRUE(VLToolRegistry::canToolOperateOnMedia(idOf("Information"), volume("scratch", {F::volumeWritable}), &why));
    // The same variable still held Ignivane's refusal before the last call, so an empty value
    // shows that it was cleared and not merely left alone.
    EXPECT_FALSE(why.has_value());
}

} // namespace
