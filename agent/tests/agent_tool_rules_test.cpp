// The agent's four stricter media tests, installed over the registry's:
// each against media made from their fields, beside what the main
// application's registry answers for the same media.
#include "agent/agent_tool_rules.h"

#include <gtest/gtest.h>

#include "media/tests/media_test_support.h"
#include "tasks/tool_registry.h"

namespace {

// These strings are the keys under which the registry looks up a tool's media test. The table of
// installed tests sits behind static calls, so it is shared by the whole process: a test that
// replaces entries for these keys has to take them out again before it ends.
constexpr char kDefragment[] = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
constexpr char kRepair[] = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";
constexpr char kPhysicalCheck[] = "09CF171A-391F-4DDD-BAA5-1E35737A3D1E";
constexpr char kConsistencyCheck[] = "60501E6C-7FDF-4389-9C66-7A0D6E92D07D";

// The flags listed are switched on and the other fields stay as makeMedia() leaves them, so a case
// names just what sets it apart. The fixed name "sdz" matters too: the last test passes that name
// to have this media presented as a physical drive.
std::shared_ptr<KTMedia> media(KTMediaFSType type, std::initializer_list<KTMediaFlag> flags, bool diskImage = false)
{
    auto m = media_test::makeMedia("sdz", nullptr, [&](KTMediaFields& f) {
        f.e_fsType = type;
        for (KTMediaFlag flag : flags) f.set(flag, true);
    });
    // The transport is not among the fields filled in above; it goes in through the setter once
    // the media exists.
    if (diskImage) m->setIOTransport(kKTMediaTransportBusDiskImage);
    return m;
}

TEST(AgentToolRules, EachRuleAgainstMediaAndTheMainApplicationsAnswerBeside)
{
    using F = KTMediaFlag;
    struct Case {
        const char* name;
        const char* tool;
        std::shared_ptr<KTMedia> media;
        // Expected answers with the agent's rules installed and without them. Where the two
        // differ, the agent refuses what the main application accepts, as with a partition or a
        // read-only disk for the physical check; no row has it the other way round.
        bool agent, main;
    };
    // The one case that needs a mount point, which media() does not provide. The same file system
    // unmounted passes the consistency check, so being mounted at "/" is what turns the answer to
    // false.
    auto root = media_test::mountedVolume("sdz1", kKTMediaFSTypeAPFS, "apfs", "/");
    const std::vector<Case> cases = {
        {"HFS+ disk", kDefragment, media(kKTMediaFSTypeHFSPlus, {}), true, true},
        {"HFS+ disk image", kDefragment, media(kKTMediaFSTypeHFSPlus, {}, true), false, true},
        {"HFS+ solid-state", kDefragment, media(kKTMediaFSTypeHFSPlus, {F::solidState}), false, false},
        {"HFS", kRepair, media(kKTMediaFSTypeHFS, {}), true, true},
        {"exFAT", kRepair, media(kKTMediaFSTypeExFAT, {}), true, true},
        {"APFS volume", kRepair, media(kKTMediaFSTypeAPFS, {}), true, true},
        {"APFS container", kRepair, media(kKTMediaFSTypeAPFSContainer, {}), false, true},
        {"FAT", kRepair, media(6, {}), false, false},
        {"writable physical disk", kPhysicalCheck, media(0, {F::wholeDisk, F::mediaWritable}), true, true},
        {"disk image", kPhysicalCheck, media(0, {F::wholeDisk, F::mediaWritable}, true), false, false},
        {"partition", kPhysicalCheck, media(0, {F::mediaWritable}), false, true},
        {"read-only disk", kPhysicalCheck, media(0, {F::wholeDisk}), false, true},
        {"Drobo", kPhysicalCheck, media(0, {F::wholeDisk, F::mediaWritable, F::sparseBacking}), false, true},
        {"restricted device", kPhysicalCheck, media(0, {F::wholeDisk, F::mediaWritable, F::restricted}), false, true},
        {"APFS container disk", kPhysicalCheck, media(0, {F::wholeDisk, F::mediaWritable, F::apfsContainer}), false,
         true},
        {"HFS+ volume", kConsistencyCheck, media(kKTMediaFSTypeHFSPlus, {}), true, true},
        {"unmountable APFS volume", kConsistencyCheck, media(kKTMediaFSTypeAPFS, {}), true, true},
        {"the root APFS volume", kConsistencyCheck, root, false, false},
        {"APFS container", kConsistencyCheck, media(kKTMediaFSTypeAPFSContainer, {}), false, true},
        {"no file system", kConsistencyCheck, media(0, {}), false, false},
    };
    // The main application's answers first, then the agent's over them.
    VLToolRegistry::installMediaTests({{kDefragment, nullptr}, {kRepair, nullptr}, {kPhysicalCheck, nullptr},
                                       {kConsistencyCheck, nullptr}});
    // A null test in the installation above removes an entry, so the lookup here falls back to the
    // registry's own rule whatever ran earlier in the process.
    for (const Case& c : cases) {
        const auto test = VLToolRegistry::mediaTestForTool(c.tool);
        // Ends the test before an empty function would be called on the next line.
        ASSERT_NE(test, nullptr) << c.name;
        EXPECT_EQ(test(*c.media), c.main) << "main application: " << c.name;
    }
    // Has to come after the first loop, which would otherwise be answered by the agent's rules.
    // The second loop asks about the very same media objects, so a changed answer can only come
    // from the installed tests.
    vigilor::VLInstallAgentToolRules();
    for (const Case& c : cases) {
        const auto test = VLToolRegistry::mediaTestForTool(c.tool);
        ASSERT_NE(test, nullptr) << c.name;
        EXPECT_EQ(test(*c.media), c.agent) << "agent: " << c.name;
    }
    // The restart tests stay the registry's: a disk image with nothing
    // mounted needs no restart to be defragmented, and is still refused.
    EXPECT_FALSE(VLToolRegistry::canToolRunOnMedia(kDefragment, media(kKTMediaFSTypeHFSPlus, {}, true)));
    // Clears the shared table for later tests and sets up the last check: an APFS container is
    // refused for repair by the agent's rule and accepted by the registry's, so a true answer
    // shows that the agent's test is gone.
    VLToolRegistry::installMediaTests({{kDefragment, nullptr}, {kRepair, nullptr}, {kPhysicalCheck, nullptr},
                                       {kConsistencyCheck, nullptr}});
    EXPECT_TRUE(VLToolRegistry::mediaTestForTool(kRepair)(*media(kKTMediaFSTypeAPFSContainer, {})))
        << "removing the agent's test brings the registry's back";
}

// The agent's scheduled scan of a loop device that velmorad's test build
// presents as a physical drive (its transport is a disk image's): the
// agent's rule and the main application's take it for a physical drive,
// another loop device stays a disk image.
TEST(AgentToolRules, APhysicalCheckTakesTheDrivePresentedAsPhysicalForOne)
{
    struct Case {
        const char* what;
        std::vector<std::string> presented;
        // Both rule sets are held to this one value, as they must agree on what counts as a
        // physical drive.
        bool runs;
    };
    const Case cases[] = {
        {"nothing presented", {}, false},
        {"another loop device presented", {"loop9"}, false},
        {"the drive presented", {"sdz"}, true},
    };
    // A whole, writable disk passes the physical check under either rule set, so the disk image
    // transport is all that stands in the way here.
    const auto loop = media(0, {KTMediaFlag::wholeDisk, KTMediaFlag::mediaWritable}, true);
    // Each pass puts its own rules in place first, so neither depends on what the pass before it
    // left behind.
    for (const bool agent : {false, true}) {
        if (agent)
            vigilor::VLInstallAgentToolRules();
        else
            VLToolRegistry::installMediaTests({{kPhysicalCheck, nullptr}});
        for (const Case& c : cases) {
            // Each call replaces the whole list. The second pass shows it: it begins with an empty
            // list right after the first pass ended with "sdz", and the drive must be refused
            // again.
            VLToolRegistry::setDrivesPresentedAsPhysical(c.presented);
            EXPECT_EQ(VLToolRegistry::canToolRunOnMedia(kPhysicalCheck, loop), c.runs)
                << (agent ? "agent: " : "main application: ") << c.what;
        }
    }
    // The list of presented drives is shared by the process like the installed tests, so both are
    // put back.
    VLToolRegistry::setDrivesPresentedAsPhysical({});
    VLToolRegistry::installMediaTests({{kDefragment, nullptr}, {kRepair, nullptr}, {kPhysicalCheck, nullptr},
                                       {kConsistencyCheck, nullptr}});
}

} // namespace
