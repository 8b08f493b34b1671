#include "media/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <sstream>

#include "media/media_notifications.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/plist.h"
#include "testing/command.h"
#include "testing/fake_tool.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

using media_test::makeMedia;

// A fake probe tool: it notes each run (with its argument) in a file, then
// prints the property list of a file, or exits with a status.
class MediaProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = KTMedia::probeToolPath();
        KTMedia::setProbeToolPath(velmora_test::fake_tool(
            dir_, "vlprobe", "echo \"$1\" >> '" + dir_.file("runs") + "'\n[ -f '" + dir_.file("status") +
                                 "' ] && exit $(cat '" + dir_.file("status") + "')\ncat '" + dir_.file("out") + "'"));
    }
    void TearDown() override { KTMedia::setProbeToolPath(previous_); }

    void prints(const ns::Dict& plist)
    {
        ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(plist), dir_.file("out"), ns::PropertyListFormat::XML));
    }
    void printsBytes(const std::string& bytes) { velmora_test::writeFile(dir_.file("out"), bytes); }
    void exits(int status) { velmora_test::writeFile(dir_.file("status"), std::to_string(status)); }
    std::string runs() const
    {
        std::string text;
        try {
            text = velmora_test::readFile(dir_.file("runs"));
        } catch (...) {
        }
        return text;
    }
    // The notifications the probe posted, in order (the coalesced
    // UpdatedInfo goes out 0.2 s after its request).
    std::vector<std::string> posted()
    {
        h_.drain();
        h_.advance(std::chrono::seconds(1));
        return h_.lines();
    }

    velmora_test::ScratchDir dir_{"media_probe"};
    media_test::PosterHarness h_;
    std::string previous_;
};

// What a probe stores: the type, the journal capability bits, the UUID,
// the probed name and the whole dictionary; the probe-blocked flag is clear
// again; Probed then UpdatedInfo are posted.
TEST_F(MediaProbe, StoresWhatTheToolPrinted)
{
    auto media = makeMedia("sdq1", h_.table, [](KTMediaFields& f) { f.e_volCaps = 0x1; });
    const ns::Dict plist{{"fstype", 4},   {"journaled", true},         {"uuid", "0F1E2D3C-AAAA-BBBB-CCCC-001122334455"},
                         {"name", "Vol"}, {"fsBlockSize", 4096},       {"blessed", false}};
    prints(plist);
    media->probe(false);
    EXPECT_EQ(runs(), "sdq1\n");
    const KTMediaFields f = media->snapshot();
    EXPECT_EQ(f.e_fsType, 4);
    EXPECT_EQ(f.e_volCaps, 0x1u | 0x8u | 0x10u);
    EXPECT_EQ(f.e_uuid, "0F1E2D3C-AAAA-BBBB-CCCC-001122334455");
    EXPECT_EQ(media->valueForKey(kKTMediaProbedNameKey), ns::Value("Vol"));
    EXPECT_EQ(f.e_probedAttributes, plist);
    EXPECT_FALSE(f.has(KTMediaFlag::probeBlocked));
    EXPECT_EQ(posted(), (std::vector<std::string>{"Probed sdq1", "UpdatedInfo sdq1"}));

    // Not journaled, no UUID and no name this time: the journal bits go, the
    // UUID and the name stay, the dictionary is replaced.
    prints(ns::Dict{{"fstype", 1}});
    media->probe(false);
    const KTMediaFields g = media->snapshot();
    EXPECT_EQ(g.e_fsType, 1);
    EXPECT_EQ(g.e_volCaps, 0x1u);
    EXPECT_EQ(g.e_uuid, "0F1E2D3C-AAAA-BBBB-CCCC-001122334455");
    EXPECT_EQ(media->valueForKey(kKTMediaProbedNameKey), ns::Value("Vol"));
    EXPECT_EQ(g.e_probedAttributes, (ns::Dict{{"fstype", 1}}));
}

// The type's consequences on the flags, case by case.
TEST_F(MediaProbe, TypeDecidesTheRAIDAndMountableFlags)
{
    struct Case {
        const char* what;
        std::optional<std::int64_t> fstype; // none: the key is absent
        bool undetermined;                  // empty content and hint
        bool raidMember, notMountable;      // afterwards
        KTMediaFSType fsType;               // afterwards (before: 2)
    };
    const Case cases[] = {
        {"RAID member", 0x8000, false, true, true, 2},
        {"known type, undetermined content", 4, true, false, false, 4},
        {"no type, undetermined content", std::nullopt, true, false, true, kKTMediaFSTypeUnknown},
        {"unknown type, undetermined content", 0x7fff, true, false, true, kKTMediaFSTypeUnknown},
        {"unknown type, content known", 0x7fff, false, false, false, kKTMediaFSTypeUnknown},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto media = makeMedia("sdr" + std::to_string(++n), h_.table, [&](KTMediaFields& f) {
            f.e_fsType = 2;
            f.set(KTMediaFlag::wholeDisk, true); // probed whatever its mountability
            // Where the probe decides mountability, it starts as the opposite.
            f.set(KTMediaFlag::notMountable, c.undetermined && !c.notMountable);
            f.set(KTMediaFlag::undeterminedContent, c.undetermined);
        });
        ns::Dict plist;
        if (c.fstype) plist.set("fstype", ns::Value(*c.fstype));
        prints(plist);
        media->probe(false);
        const KTMediaFields f = media->snapshot();
        EXPECT_EQ(f.has(KTMediaFlag::raidMember), c.raidMember);
        EXPECT_EQ(f.has(KTMediaFlag::notMountable), c.notMountable);
        EXPECT_EQ(f.e_fsType, c.fsType);
    }
}

// Which flags keep the tool from running, with and without force.
TEST_F(MediaProbe, FlagsThatAbandonTheProbe)
{
    struct Case {
        const char* what;
        std::vector<KTMediaFlag> flags;
        bool runs, runsForced;
    };
    using F = KTMediaFlag;
    const Case cases[] = {
        {"plain partition", {}, true, true},
        {"suppressed", {F::hidden}, false, true},
        {"claimed", {F::claimed}, false, true},
        {"probe running", {F::probeBlocked}, false, false},
        {"restricted", {F::restricted}, false, false},
        {"partition without file system", {F::notMountable}, false, true},
        {"whole disk without file system", {F::notMountable, F::wholeDisk}, true, true},
        {"RAID member without file system", {F::notMountable, F::raidMember}, true, true},
        {"SoftRAID member without file system", {F::notMountable, F::raidMember, F::softRAID}, false, true},
    };
    prints(ns::Dict{{"fstype", 1}});
    int n = 0;
    for (const auto& c : cases) {
        for (const bool force : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (force ? ", forced" : ""));
            const std::string name = "sds" + std::to_string(++n);
            auto media = makeMedia(name, h_.table, [&](KTMediaFields& f) {
                for (auto flag : c.flags) f.set(flag, true);
            });
            const std::string before = runs();
            media->probe(force);
            const bool ran = runs() != before;
            EXPECT_EQ(ran, force ? c.runsForced : c.runs);
            // A probe that ran leaves the blocked flag clear; one abandoned
            // leaves it as it was.
            EXPECT_EQ(media->snapshot().has(F::probeBlocked),
                      std::find(c.flags.begin(), c.flags.end(), F::probeBlocked) != c.flags.end());
        }
    }
    // A partition whose disk is claimed is not probed unless forced.
    auto disk = makeMedia("sdt", h_.table, [](KTMediaFields& f) { f.set(KTMediaFlag::claimed, true); });
    auto part = makeMedia("sdt1", h_.table);
    media_test::link(disk, part);
    const std::string before = runs();
    part->probe(false);
    EXPECT_EQ(runs(), before);
    part->forceProbe();
    EXPECT_NE(runs(), before);
}

// A tool that fails, is refused the device, or prints no property list:
// nothing stored, nothing posted, the probe may run again; a refusal marks
// the media restricted and it is not probed again.
TEST_F(MediaProbe, FailuresStoreNothing)
{
    auto media = makeMedia("sdu1", h_.table);
    printsBytes("not a property list");
    media->probe(false);
    EXPECT_EQ(media->snapshot().e_probedAttributes, ns::Dict{});
    EXPECT_FALSE(media->snapshot().has(KTMediaFlag::probeBlocked));

    exits(5); // EIO
    media->probe(false);
    EXPECT_FALSE(media->restrictedDevice());
    exits(13); // EACCES
    media->probe(false);
    EXPECT_TRUE(media->restrictedDevice());
    EXPECT_EQ(runs(), "sdu1\nsdu1\nsdu1\n");
    media->probe(true);
    EXPECT_EQ(runs(), "sdu1\nsdu1\nsdu1\n");
    EXPECT_EQ(media->snapshot().e_probedAttributes, ns::Dict{});
    EXPECT_TRUE(posted().empty());
}

// Only media the provider still has are probed; optical media and the
// disk-image placeholder never are; forceProbeChildren probes each child.
TEST_F(MediaProbe, WhatIsProbedAtAll)
{
    prints(ns::Dict{{"fstype", 1}});
    auto gone = KTMedia::initWithDeviceName("sdv1", h_.table); // not in the table
    gone->probe();
    gone->forceProbe();
    EXPECT_EQ(runs(), "");
    auto optical = makeMedia("sr0", h_.table, [](KTMediaFields& f) { f.set(KTMediaFlag::cd, true); });
    optical->forceProbe();
    EXPECT_EQ(runs(), "");

    auto disk = makeMedia("sdw", h_.table, [](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
    auto one = makeMedia("sdw1", h_.table);
    auto two = makeMedia("sdw2", h_.table, [](KTMediaFields& f) { f.set(KTMediaFlag::hidden, true); });
    media_test::link(disk, one);
    media_test::link(disk, two);
    disk->forceProbeChildren();
    EXPECT_EQ(runs(), "sdw1\nsdw2\n");
    disk->probe();
    EXPECT_EQ(runs(), "sdw1\nsdw2\nsdw\n");
}

// The file-system information of a mounted volume as statfs reads it
// (stat -f as the oracle), refreshed at most every 5 seconds with the
// cache; a mount point that is gone answers -1 and forgets the refresh time.
TEST_F(MediaProbe, FileSystemInformationOfAMountedVolume)
{
    const std::string where = dir_.file("mnt");
    velmora_test::writeFile(where + "/.keep", "");
    auto media = makeMedia("sdx1", h_.table, [&](KTMediaFields& f) {
        f.e_where = where;
        f.set(KTMediaFlag::mounted, true);
        f.set(KTMediaFlag::attributeList, true);
    });
    // Available and free blocks, total and free file slots, as stat -f reads
    // them. Other programs write to the same file system meanwhile: a
    // reading counts when each figure lies between the oracle's readings
    // just before and just after it.
    const std::string statCommand = "stat -f -c '%a %f %c %d' '" + where + "'";
    auto oracle = [&] {
        std::istringstream in(velmora_test::command_output(statCommand));
        std::uint64_t avail = 0, free = 0, files = 0, freeFiles = 0;
        in >> avail >> free >> files >> freeFiles;
        return std::array<std::uint64_t, 3>{avail, free, files - freeFiles};
    };
    bool agreed = false;
    std::array<std::uint64_t, 3> before{}, after{}, ours{};
    KTMediaFields f;
    for (int attempt = 0; attempt < 50 && !agreed; ++attempt) {
        before = oracle();
        ASSERT_EQ(media->fsInfoUsingCache(false), 0);
        after = oracle();
        f = media->snapshot();
        ours = {f.e_blockAvail, f.e_blockFree, f.e_fileCount};
        agreed = true;
        for (std::size_t i = 0; i < 3; ++i)
            agreed = agreed && ours[i] >= std::min(before[i], after[i]) && ours[i] <= std::max(before[i], after[i]);
    }
    EXPECT_TRUE(agreed) << ours[0] << " " << ours[1] << " " << ours[2] << " against " << after[0] << " "
                        << after[1] << " " << after[2];
    EXPECT_FALSE(f.has(KTMediaFlag::attributeList));
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_LE(now - f.e_lastFSUpdate, 1);
    EXPECT_EQ(posted().back(), "UpdatedInfo sdx1");
    const std::size_t postedBefore = posted().size();

    // Within 5 s the cache answers and nothing is read or posted; older, the
    // volume is read again.
    media->modify([&](KTMediaFields& g) {
        g.e_blockAvail = 7;
        g.e_lastFSUpdate = now - 3;
    });
    EXPECT_EQ(media->fsInfo(), 0);
    EXPECT_EQ(media->snapshot().e_blockAvail, 7u);
    EXPECT_EQ(posted().size(), postedBefore);
    media->modify([&](KTMediaFields& g) { g.e_lastFSUpdate = now - 6; });
    EXPECT_EQ(media->fsInfo(), 0);
    EXPECT_NE(media->snapshot().e_blockAvail, 7u);
    EXPECT_GT(media->snapshot().e_lastFSUpdate, now - 6);

    media->modify([&](KTMediaFields& g) { g.e_where = where + "/gone"; });
    EXPECT_EQ(media->fsInfoUsingCache(false), -1);
    EXPECT_EQ(media->snapshot().e_lastFSUpdate, 0);
}

// Privacy runs down the tree only through media whose state it changes;
// claims count from any ancestor.
TEST(MediaPrivacy, PrivateAndHiddenFlagsRunDownTheTree)
{
    auto table = KTMediaTable::create();
    auto disk = makeMedia("sdp", table);
    auto part = makeMedia("sdp1", table);
    auto volume = makeMedia("sdp1v", table);
    media_test::link(disk, part);
    media_test::link(part, volume);
    const std::uint64_t privateMask = KTMediaFlagMask(KTMediaFlag::privateDisk);
    const std::uint64_t both = privateMask | KTMediaFlagMask(KTMediaFlag::hidden);
    auto state = [&] {
        std::vector<std::uint64_t> out;
        for (const auto& m : {disk, part, volume}) out.push_back(m->attr_flags() & both);
        return out;
    };

    disk->setPrivate(true, privateMask);
    EXPECT_EQ(state(), (std::vector<std::uint64_t>{both, both, both}));
    EXPECT_EQ(volume->valueForKey(kKTMediaSuppressGUIKey), ns::Value(true));
    // The partition hidden for another reason too: clearing the option on the
    // disk passes down only through media that had both flags.
    part->modify([](KTMediaFields& f) { f.set(KTMediaFlag::privateDisk, false); });
    disk->setPrivate(false, privateMask);
    EXPECT_EQ(state(), (std::vector<std::uint64_t>{0, KTMediaFlagMask(KTMediaFlag::hidden), both}));
    // Already hidden: asking for private changes nothing and reaches no child.
    volume->setPrivate(false, privateMask);
    part->setPrivate(true, privateMask);
    EXPECT_EQ(state(), (std::vector<std::uint64_t>{0, KTMediaFlagMask(KTMediaFlag::hidden), 0}));
    EXPECT_TRUE(volume->valueForKey(kKTMediaSuppressGUIKey).isNull());

    EXPECT_FALSE(volume->claimedExclusive());
    disk->setClaimedExclusive(true);
    EXPECT_TRUE(volume->claimedExclusive());
    EXPECT_TRUE(part->claimedExclusive());
    EXPECT_FALSE(volume->claimedByApplication());
}

} // namespace
