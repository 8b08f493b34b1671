// The map a client read is the map velmorad changes: the listing's
// identities and digest against sgdisk, sfdisk and mmls; an entry changed
// in place keeps its identity in both GPT copies; a change that names no
// map, or a map another program changed meanwhile, writes nothing (the
// image's sha256 stays as it was).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/byte_units.h"
#include "daemon/partmap/tests/support/partmap_support.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "platform/iokit/device_names.h"
#include "testing/command.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

using KT::kMiB;

// Shared ground for the tests below: a test attaches an image as a loop disk, calls connect(),
// then compares what velmorad answers with what outside tools read from the same disk. The loop
// device belongs to the test body, so it is detached before the fixture's members are destroyed;
// the proxy belongs to the fixture and lasts for the whole test. Helpers that talk to velmorad
// need connect() to have succeeded first.
class PartitionMapGuard : public VelmoradTest {
protected:
    // Null when the machine refuses a loop device; why_ then holds the reason, which the callers
    // print as they skip. Tests on 4096-byte sectors do not come through here, since they need a
    // block size of their own, but they fill the same why_.
    std::unique_ptr<velmora_test::loop_device> attach(const std::string& image)
    {
        // Partitions are asked for because several tests read /sys/class/block/<partition>/start
        // to see that the kernel learned of a change; without partition nodes those reads would
        // find nothing.
        auto loop = velmora_test::loop_device::attach(image, why_, {.partitions = true});
        return loop;
    }
    // The daemon has to be started before the proxy can connect to it. The result must be
    // asserted: list(), digest() and row() dereference proxy_ without looking, so going on after a
    // failure would use a null pointer.
    bool connect()
    {
        startDaemon();
        proxy_ = connectProxy();
        return proxy_ != nullptr;
    }
    // Asks velmorad anew on each call and keeps nothing, so the answer is the map at that moment.
    // The tests count on this to see the map before and after another program touched it.
    ns::Dict list(const std::string& dev) { return proxy_->callDictionary("getPartitionTable:", ns::Dict{{"dev", dev}}); }
    // The token a change must send back to show which map it was based on. Written inside a
    // request's initialiser it is fetched before that request goes out, so the request carries the
    // current map's digest. An answer without a digest is expected to show up as a string that
    // fails the 64-character checks.
    std::string digest(const std::string& dev) { return list(dev).get("digest").stringValue(); }
    // Fetches the whole listing and returns a copy of the first row with this index, as the answer
    // it came from dies here. An empty dictionary means no such row. Pass a partition's number,
    // from 1 up: free space is listed under index 0, on an MBR more than once, so 0 would not pick
    // out one row.
    ns::Dict row(const std::string& dev, std::int64_t index)
    {
        const ns::Dict answer = list(dev);
        if (const ns::Array* table = answer.get("table").arrayPtr())
            for (const auto& r : *table)
                if (r.dictPtr() && r.dictPtr()->int64("index") == index) return *r.dictPtr();
        return {};
    }
    // Points into the table passed in, so the result must not outlive it. Calling it on a fresh
    // sgdisk_read() works only when the field is read in the same expression, while the temporary
    // still exists. Null when no partition has the number; a test that cannot be sure of the entry
    // asserts on the pointer before using it.
    static const pmtest::sg_part* sgPart(const pmtest::sg_table& t, unsigned number)
    {
        for (const auto& p : t.parts)
            if (p.number == number) return &p;
        return nullptr;
    }

    // A refused request: what it is, its selector and request, the errCode
    // it answers (0: none) and, when given, part of its "info".
    struct Refusal {
        const char* what;
        const char* selector;
        // Sent exactly as it stands, so each case must name its own "dev" and, where it is meant
        // to get past the digest check, a digest.
        ns::Dict request;
        // Zero is a claim of its own, not a wildcard: the answer must then hold no errCode at all.
        // That keeps a malformed digest (no code) apart from a stale one (code 6).
        std::int64_t code;
        // Matched as a substring of the answer's text; left null, the text is not looked at.
        const char* info = nullptr;
    };
    // Each request is refused, names no partition, and leaves the image's
    // sha256 as it was.
    void expectRefusedWritingNothing(const std::vector<Refusal>& refusals, const std::string& image)
    {
        // Taken once, before the first request, and compared after each one. The first case that
        // writes therefore fails under its own trace, and the cases after it go on failing too, so
        // read the earliest failure first.
        const std::string sum = pmtest::sha256(image);
        for (const auto& c : refusals) {
            SCOPED_TRACE(c.what);
            const ns::Dict answer = proxy_->callDictionary(c.selector, c.request);
            EXPECT_EQ(answer.string("error"), "failed") << ns::Value(answer).description();
            // A partition number in the answer would tell the client that an entry was made or
            // changed, so a refusal must not carry one.
            EXPECT_FALSE(answer.contains("partition"));
            if (c.code != 0)
                EXPECT_EQ(answer.int64("errCode"), c.code) << ns::Value(answer).description();
            else
                EXPECT_FALSE(answer.contains("errCode")) << ns::Value(answer).description();
            if (c.info) {
                EXPECT_NE(answer.string("info").value_or("").find(c.info), std::string::npos)
                    << ns::Value(answer).description();
            }
            EXPECT_EQ(pmtest::sha256(image), sum);
        }
    }

    std::shared_ptr<VLHelperProxy> proxy_;
    std::string why_;
};

// A GPT disk with three partitions, names and attribute bits across the
// whole 64, made by sgdisk.
std::string gptImage(const std::string& path)
{
    // 32 MiB is 65536 sectors of 512 bytes. The partitions then lie at 2048 to 10239, 12288 to
    // 20479 and 24576 to 28671, leaving gaps of 2048 and 4096 sectors between them and free space
    // from 28672 on. The numbers in the tests that use this image lean on those gaps: 40960, for
    // example, is always free to start with.
    pmtest::make_image(path, 32 * kMiB);
    pmtest::run_ok({"/usr/sbin/sgdisk", "-n", "1:2048:+4M", "-t", "1:AF00", "-c", "1:Data", "-n", "2:12288:+4M",
                    "-t", "2:8300", "-c", "2:Linux data", "-n", "3:24576:+2M", "-t", "3:0700", "-A", "1:set:0", "-A",
                    "1:set:60", "-A", "1:set:63", "-A", "2:set:2", "-A", "2:set:61", "-A", "2:set:62", "-A",
                    "3:set:48", path});
    return path;
}

// Takes sgdisk's reading as the truth and looks up velmorad's row for each partition by number.
// Identity fields are compared one by one, because a client later sends these same fields back to
// restore an entry and a lost bit or name would be lost for good.
TEST_F(PartitionMapGuard, GptRowsCarryTheUniqueGuidTheNameAndEveryAttributeBitAsSgdiskShowsThem)
{
    auto loop = attach(gptImage(dir_.file("gpt.img")));
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(connect());
    const ns::Dict answer = list(loop->name());
    ASSERT_EQ(answer.string("error"), "") << ns::Value(answer).description();
    EXPECT_EQ(answer.string("digest").value_or("").size(), 64u);
    const auto sg = pmtest::sgdisk_read(loop->device());
    // Guards the loop below, which would otherwise pass without checking anything if sgdisk read
    // no partitions.
    ASSERT_EQ(sg.parts.size(), 3u);
    for (const auto& p : sg.parts) {
        SCOPED_TRACE(p.number);
        const ns::Dict r = row(loop->name(), p.number);
        EXPECT_EQ(r.string("guid"), p.unique_guid);
        // Read as unsigned since bit 63 is set on partition 1; as a signed number the value would
        // be negative.
        EXPECT_EQ(r.get("attributes").uint64(), p.attributes);
        const ns::Data* name = r.get("gpt_name").dataPtr();
        ASSERT_NE(name, nullptr);
        // A GPT entry holds its name in a fixed field of 72 bytes, 36 UTF-16 units. The listing
        // hands over the whole field rather than a trimmed text, so it can be sent back byte for
        // byte; the name is decoded here only to compare it with sgdisk's.
        ASSERT_EQ(name->length(), 72u);
        EXPECT_EQ(pmtest::gpt_name_text(name->bytes()), p.name);
    }
    // The bits the table set, including the top ones a 24-bit field loses.
    EXPECT_EQ(sgPart(sg, 1)->attributes, (1ull << 63) | (1ull << 60) | 1ull);
    // Partition 2 has bits 2, 61 and 62, partition 1 bits 0, 60 and 63, so both ends of the field
    // are covered. Checking sgdisk's own reading against constants shows that the image really
    // holds these bits and that the comparison in the loop was not between two equally short
    // values.
    EXPECT_EQ(sgPart(sg, 2)->attributes, (1ull << 62) | (1ull << 61) | (1ull << 2));
}

// The digest follows the map's bytes: a partition added, a name or an
// attribute changed by sgdisk each give a new one; reading again, writing a
// partition's data or the kernel re-reading the table do not.
TEST_F(PartitionMapGuard, TheGptDigestChangesWhenTheMapChangesAndOnlyThen)
{
    // The loop device is what both sides work on: the commands below write to it and velmorad
    // reads it.
    auto loop = attach(gptImage(dir_.file("gpt.img")));
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(connect());
    const std::string dev = loop->device();
    // An empty command runs nothing, which makes the first step a plain second reading.
    struct Step {
        const char* what;
        std::vector<std::string> command;
        bool changes;
    } steps[] = {
        {"read again", {}, false},
        {"data written into partition 1", {"/usr/bin/dd", "if=/dev/urandom", "of=" + dev, "bs=512", "seek=2048",
                                           "count=64", "conv=notrunc,fsync", "status=none"}, false},
        {"the kernel re-reads the table", {"/usr/sbin/blockdev", "--rereadpt", dev}, false},
        {"sgdisk -n", {"/usr/sbin/sgdisk", "-n", "4:40960:+1M", dev}, true},
        {"sgdisk -c", {"/usr/sbin/sgdisk", "-c", "2:Renamed", dev}, true},
        {"sgdisk -A bit 63", {"/usr/sbin/sgdisk", "-A", "2:set:63", dev}, true},
        {"sgdisk -A bit 1", {"/usr/sbin/sgdisk", "-A", "3:set:1", dev}, true},
    };
    std::string before = digest(loop->name());
    ASSERT_EQ(before.size(), 64u);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (!s.command.empty()) pmtest::run_ok(s.command);
        const std::string after = digest(loop->name());
        EXPECT_EQ(after.size(), 64u);
        // Compares in both directions: a digest that fails to move after a map change would let a
        // stale request through, and one that moves after a data write would have velmorad refuse
        // requests based on a map that is still right.
        EXPECT_EQ(after != before, s.changes);
        // Each step is measured against the one before it, not against the start, so a change made
        // by an earlier step cannot stand in for one that a later step failed to cause.
        before = after;
    }
}

// An entry changed in place keeps its unique GUID, name and attribute bits
// unless the request gives others; both copies take the change: sgdisk -v
// finds nothing, and with the primary header gone sgdisk reads the backup
// with the entry at its new place.
TEST_F(PartitionMapGuard, AChangedEntryKeepsItsIdentityAndBothGptCopiesHoldIt)
{
    const std::string image = gptImage(dir_.file("gpt.img"));
    auto loop = attach(image);
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(connect());
    // Read before any case runs. The expected GUIDs, names, attributes and kept types below come
    // from this snapshot, so they hold even though each case changes the disk further.
    const auto before = pmtest::sgdisk_read(loop->device());

    // The cases run in order on one disk. Partition 1 grows to 2048 + 10240 - 1 = 12287, right up
    // to partition 2 at 12288. Partition 2 then goes to 20480 with 4096 sectors and ends at 24575,
    // right before partition 3. Partition 3 stays in place and gets a new GUID and attributes; its
    // old bit 48 must be gone, as the given value replaces the field instead of adding to it.
    struct Case {
        const char* what;
        ns::Dict request;
        unsigned number;
        std::int64_t first, last;
        std::string typeGuid; // empty: as before
        std::string guid, name;
        std::uint64_t attributes;
    } cases[] = {
        {"grow partition 1 to the right",
         ns::Dict{{"partition", 1}, {"start", 2048}, {"size", 10240}}, 1, 2048, 12287, "", sgPart(before, 1)->unique_guid,
         "Data", sgPart(before, 1)->attributes},
        {"move partition 2 right and hide it",
         ns::Dict{{"partition", 2}, {"start", 20480}, {"size", 4096}, {"type", "Hidden_HFS"}}, 2, 20480, 24575,
         "48AB5423-983E-4181-B04E-302B613618B5", sgPart(before, 2)->unique_guid, "Linux data",
         sgPart(before, 2)->attributes},
        {"partition 3 with the identity it is given",
         ns::Dict{{"partition", 3}, {"start", 24576}, {"size", 4096}, {"type", "MSDOS"},
                  {"guid", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"}, {"attributes", std::uint64_t{1} << 63}},
         3, 24576, 28671, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "",
         std::uint64_t{1} << 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, because the cases are constant and the device name and digest are known only
        // now.
        ns::Dict request = c.request;
        request.set("dev", loop->name());
        // Read again for each case: the case before changed the map, so its digest would be
        // refused as stale.
        request.set("digest", digest(loop->name()));
        const ns::Dict answer = proxy_->callDictionary("partitionChange:", request);
        ASSERT_EQ(answer.string("error"), "") << ns::Value(answer).description();
        std::string report;
        // sgdisk's check covers checksums and the agreement of the two copies, which a correct
        // primary table alone would not satisfy.
        EXPECT_TRUE(pmtest::sgdisk_verify(loop->device(), &report)) << report;
        const auto now = pmtest::sgdisk_read(loop->device());
        const auto* p = sgPart(now, c.number);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->first, c.first);
        EXPECT_EQ(p->last, c.last);
        // Only the second and third cases send a type; for the first, an empty expectation falls
        // back to the snapshot and so checks that leaving "type" out keeps the old one.
        EXPECT_EQ(p->type_guid, c.typeGuid.empty() ? sgPart(before, c.number)->type_guid : c.typeGuid);
        EXPECT_EQ(p->unique_guid, c.guid);
        EXPECT_EQ(p->attributes, c.attributes);
        EXPECT_EQ(p->name, c.name);
        // The kernel was told.
        EXPECT_EQ(velmora_test::command_output("cat /sys/class/block/" +
                                               iokit::device_names::partition_name(loop->name(), c.number) + "/start"),
                  std::to_string(c.first) + "\n");
    }

    // The backup alone: a copy of the disk without its primary header.
    const std::string copy = dir_.file("backup-only.img");
    // The header is wiped in a copy so that the attached disk keeps both of its tables.
    pmtest::run_ok({"/usr/bin/dd", "if=" + loop->device(), "of=" + copy, "bs=1M", "status=none"});
    // On 512-byte sectors the primary header is sector 1, bytes 512 to 1023. With it zeroed,
    // sgdisk has to turn to the backup at the end of the disk.
    pmtest::write_bytes(copy, 512, std::vector<std::uint8_t>(512, 0));
    const auto fromBackup = pmtest::run({"/usr/sbin/sgdisk", "-p", copy});
    // Neither number stood in the first layout, where partition 2 ended at 20479 and partition 1
    // at 10239. Finding 20480, the new start of partition 2, and 12287, the new end of partition
    // 1, means the backup was rewritten by the changes and not left as sgdisk first made it.
    EXPECT_NE(fromBackup.out.find("20480"), std::string::npos) << fromBackup.out << fromBackup.err;
    EXPECT_NE(fromBackup.out.find("12287"), std::string::npos) << fromBackup.out << fromBackup.err;
}

// A partition that a hybrid MBR mirrors takes its slot along: sfdisk reads
// the slot at the entry's new place with its type byte, and the GPT is
// valid.
TEST_F(PartitionMapGuard, AHybridMbrSlotFollowsItsChangedEntry)
{
    // Partition 2 takes 8192 to 16383 of 32768 sectors. Its new place, 12288 to 20479, overlaps
    // the old one but touches no other partition.
    const std::string image = pmtest::make_image(dir_.file("hybrid.img"), 16 * kMiB);
    pmtest::run_ok({"/usr/sbin/sgdisk", "-n", "1:2048:+2M", "-t", "1:EF00", "-n", "2:8192:+4M", "-t", "2:0700",
                    "-h", "2", image});
    auto loop = attach(image);
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(connect());
    const auto before = pmtest::sfdisk_read(loop->device(), true);
    // A hybrid disk can be read as GPT or as MBR; this makes sure sfdisk was made to read the MBR
    // side, without which the slot checks below would look at GPT entries.
    ASSERT_EQ(before.label, "dos");
    // The protective slot starts at sector 1, so a start above 1 picks the mirrored one. With no
    // such slot an empty part comes back, and the check of its start fails.
    auto mirror = [](const pmtest::sf_table& t) {
        for (const auto& p : t.parts)
            if (p.start > 1) return p; // the slot other than the protective one
        return pmtest::sf_part{};
    };
    ASSERT_EQ(mirror(before).start, 8192);
    const ns::Dict answer = proxy_->callDictionary(
        "partitionChange:", ns::Dict{{"dev", loop->name()}, {"partition", 2}, {"start", 12288}, {"size", 8192},
                                     {"digest", digest(loop->name())}});
    ASSERT_EQ(answer.string("error"), "") << ns::Value(answer).description();
    const auto after = pmtest::sfdisk_read(loop->device(), true);
    EXPECT_EQ(mirror(after).start, 12288);
    EXPECT_EQ(mirror(after).size, 8192);
    // The request names no type, so the slot's type byte and boot flag must come through the move
    // untouched.
    EXPECT_EQ(mirror(after).type, mirror(before).type);
    EXPECT_EQ(mirror(after).bootable, mirror(before).bootable);
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(loop->device(), &report)) << report;
    EXPECT_EQ(sgPart(pmtest::sgdisk_read(loop->device()), 2)->first, 12288);
}

// On a disk of 4096-byte sectors a change counts in 512-byte units as every
// request does: a place of whole sectors is written (sgdisk counts it in its
// sectors), one that is not is refused, nothing written.
TEST_F(PartitionMapGuard, OnFourKibSectorsAChangeTakesWholeSectorsOnly)
{
    const std::string image = pmtest::make_image(dir_.file("gpt4k.img"), 32 * kMiB);
    // The sector size belongs to the loop device and not to the image file. sgdisk is therefore
    // run on the device below; on the bare image it would have no way to learn of 4096-byte
    // sectors.
    auto loop = velmora_test::loop_device::attach(image, why_, {.block_size = 4096, .partitions = true});
    if (!loop) GTEST_SKIP() << why_;
    // Start 256 counts 4096-byte sectors: 1 MiB, which is 2048 in the 512-byte units of a request.
    // The 4 MiB are 1024 sectors, or 8192 units.
    pmtest::run_ok({"/usr/sbin/sgdisk", "-n", "1:256:+4M", "-c", "1:Four", "-A", "1:set:62", loop->device()});
    ASSERT_TRUE(connect());
    const auto before = pmtest::sgdisk_read(loop->device());
    ASSERT_EQ(before.sector_size, 4096u);
    // Eight units make one sector. 2052 is no multiple of 8 and neither is 8196, so one case has a
    // wrong start and the other a wrong size, each with its partner valid. The last case, 4096 and
    // 16384, is 512 sectors in and 2048 sectors long.
    struct Case {
        std::int64_t start, size;
        bool written;
    } cases[] = {{2048 + 4, 8192, false}, {2048, 8192 + 4, false}, {4096, 16384, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.size));
        // Taken inside the loop, since the case that is written changes the image for whatever
        // follows it.
        const std::string sum = pmtest::sha256(image);
        const ns::Dict answer = proxy_->callDictionary(
            "partitionChange:", ns::Dict{{"dev", loop->name()}, {"partition", 1}, {"start", c.start},
                                         {"size", c.size}, {"digest", digest(loop->name())}});
        EXPECT_EQ(answer.string("error"), c.written ? "" : "failed") << ns::Value(answer).description();
        if (!c.written) { EXPECT_EQ(pmtest::sha256(image), sum); }
    }
    const auto after = pmtest::sgdisk_read(loop->device());
    ASSERT_EQ(after.parts.size(), 1u);
    // 4096 / 8 is sector 512, and the last sector is 20480 / 8 - 1 = 2559. Mixing up the units
    // would put the entry eight times too far along.
    EXPECT_EQ(after.parts[0].first, 4096 / 8);
    EXPECT_EQ(after.parts[0].last, (4096 + 16384) / 8 - 1);
    EXPECT_EQ(after.parts[0].unique_guid, before.parts[0].unique_guid);
    EXPECT_EQ(after.parts[0].name, "Four");
    EXPECT_EQ(after.parts[0].attributes, std::uint64_t{1} << 62);
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(loop->device(), &report)) << report;
}

// No digest, a malformed one, a stale one: nothing is written, and a stale
// one answers errCode 6. Requests outside the disk or over another entry
// are refused as well. The image's sha256 is the judge.
TEST_F(PartitionMapGuard, RefusedChangesLeaveTheImageAsItWas)
{
    const std::string image = gptImage(dir_.file("gpt.img"));
    auto loop = attach(image);
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(connect());
    // This digest was right when it was read, so it is a well-formed one that merely went out of
    // date. That is what sets it apart from the malformed ones, and why it must answer code 6.
    const std::string read = digest(loop->name());
    // Another program changes the map after the client read it.
    pmtest::run_ok({"/usr/sbin/sgdisk", "-c", "3:Changed", loop->device()});
    const std::string stale = read, fresh = digest(loop->name());
    ASSERT_NE(stale, fresh);
    const std::string name = loop->name();
    // 65536 sectors. The backup header is the last one, and the 128 entries before it fill 32
    // sectors from 65503. The case at sectors - 40 with 8 sectors runs from 65496 to 65503, so it
    // goes wrong by a single sector.
    const std::int64_t sectors = 32 * kMiB / 512;
    // Taken from the listing so that the duplicate cases offer a GUID that is truly in use on this
    // disk; the length check below keeps an empty one from being sent instead.
    const std::string guid2 = row(name, 2).string("guid").value_or("");
    ASSERT_EQ(guid2.size(), 36u);

    // Each case is meant to be wrong in one way. Creations lie at 40960, which is free, so only
    // the digest or GUID can stop them. Partition 1 with 12288 sectors would end at 14335, inside
    // partition 2. Entry 200 lies past the table's 128. Sectors 2 to 2047 would cover the primary
    // entries. An all-zero type marks an unused entry, so accepting it would drop the partition,
    // and a name of 74 bytes is one unit over the field's 72.
    const std::vector<Refusal> cases = {
        {"create without digest", "partitionCreate:",
         ns::Dict{{"dev", name}, {"name", "A"}, {"type", "MSDOS"}, {"start", 40960}, {"nblocks", 2048}, {"flags", 0}}, 0},
        {"create with a stale digest", "partitionCreate:",
         ns::Dict{{"dev", name}, {"name", "A"}, {"type", "MSDOS"}, {"start", 40960}, {"nblocks", 2048}, {"flags", 0},
                  {"digest", stale}},
         6},
        {"delete without digest", "partitionDelete:", ns::Dict{{"dev", name}, {"partition", 2}}, 0},
        {"delete with an upper-case digest", "partitionDelete:",
         ns::Dict{{"dev", name}, {"partition", 2}, {"digest", std::string(64, 'A')}}, 0},
        {"delete with a stale digest", "partitionDelete:",
         ns::Dict{{"dev", name}, {"partition", 2}, {"digest", stale}}, 6},
        {"change without digest", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 1}, {"start", 2048}, {"size", 4096}}, 0},
        {"change with a stale digest", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 1}, {"start", 2048}, {"size", 4096}, {"digest", stale}}, 6},
        {"change of an entry that is not there", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 9}, {"start", 40960}, {"size", 4096}, {"digest", fresh}}, 0},
        {"change of entry 0", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 0}, {"start", 40960}, {"size", 4096}, {"digest", fresh}}, 0},
        {"change beyond the table", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 200}, {"start", 40960}, {"size", 4096}, {"digest", fresh}}, 0},
        {"change over partition 2", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 1}, {"start", 2048}, {"size", 12288}, {"digest", fresh}}, 0},
        {"change past the disk's end", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 3}, {"start", 24576}, {"size", sectors}, {"digest", fresh}}, 0},
        {"change into the backup table", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 3}, {"start", sectors - 40}, {"size", 8}, {"digest", fresh}}, 0},
        {"change into the primary table", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 1}, {"start", 2}, {"size", 2046}, {"digest", fresh}}, 0},
        {"change with a negative size", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 1}, {"start", 2048}, {"size", -8}, {"digest", fresh}}, 0},
        {"change to an unknown type", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 1}, {"start", 2048}, {"size", 8192}, {"type", "NoSuchType"},
                  {"digest", fresh}},
         0},
        {"change to an unused entry's type", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 1}, {"start", 2048}, {"size", 8192},
                  {"type", "00000000-0000-0000-0000-000000000000"}, {"digest", fresh}},
         0},
        {"change to a zero GUID", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 1}, {"start", 2048}, {"size", 8192},
                  {"guid", "00000000-0000-0000-0000-000000000000"}, {"digest", fresh}},
         0},
        {"change to the unique GUID of partition 2", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 1}, {"start", 2048}, {"size", 8192}, {"guid", guid2},
                  {"digest", fresh}},
         0},
        {"create with the unique GUID of partition 2", "partitionCreate:",
         ns::Dict{{"dev", name}, {"name", "A"}, {"type", "MSDOS"}, {"start", 40960}, {"nblocks", 2048}, {"flags", 0},
                  {"guid", guid2}, {"digest", fresh}},
         0},
        {"change with a name longer than an entry holds", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 1}, {"start", 2048}, {"size", 8192},
                  {"gpt_name", ns::Data(std::string(74, 'x'))}, {"digest", fresh}},
         0},
    };
    // Kept for the check after the refusals, where the image must differ from it.
    const std::string sum = pmtest::sha256(image);
    expectRefusedWritingNothing(cases, image);
    // The fresh digest is taken: the same change is written.
    const ns::Dict done = proxy_->callDictionary(
        "partitionChange:",
        ns::Dict{{"dev", name}, {"partition", 1}, {"start", 2048}, {"size", 4096}, {"digest", fresh}});
    EXPECT_EQ(done.string("error"), "") << ns::Value(done).description();
    // The counterpart to the refusals: it shows that a change velmorad does write reaches the
    // image file, so an unchanged sha256 above means that nothing was written and not that the
    // write went unseen.
    EXPECT_NE(pmtest::sha256(image), sum);
    // 2048 + 4096 - 1 = 6143; the last sector is counted in, hence the minus one.
    EXPECT_EQ(sgPart(pmtest::sgdisk_read(loop->device()), 1)->last, 2048 + 4096 - 1);
}

// An entry deleted and made again takes back its unique GUID, name and
// attribute bits from the listing.
TEST_F(PartitionMapGuard, AnEntryMadeAgainTakesBackItsIdentity)
{
    auto loop = attach(gptImage(dir_.file("gpt.img")));
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(connect());
    const auto before = pmtest::sgdisk_read(loop->device());
    // Has to be read before the deletion, as the listing is the only place the client has the
    // entry's GUID, name and attributes from.
    const ns::Dict old = row(loop->name(), 1);
    ASSERT_TRUE(old.contains("guid"));
    ASSERT_EQ(proxy_->callDictionary("partitionDelete:", ns::Dict{{"dev", loop->name()}, {"partition", 1},
                                                                  {"digest", digest(loop->name())}})
                  .string("error"),
              "");
    // "name" is empty on purpose: the name has to come from the raw "gpt_name" field. The digest
    // is read after the deletion, which changed the map; the one sent with the deletion would now
    // be stale.
    const ns::Dict made = proxy_->callDictionary(
        "partitionCreate:", ns::Dict{{"dev", loop->name()}, {"name", ""}, {"type", "hfs"}, {"start", 2048},
                                     {"nblocks", 8192}, {"flags", 0}, {"digest", digest(loop->name())},
                                     {"guid", old.get("guid")}, {"gpt_name", old.get("gpt_name")},
                                     {"attributes", old.get("attributes")}});
    ASSERT_EQ(made.string("error"), "") << ns::Value(made).description();
    const auto after = pmtest::sgdisk_read(loop->device());
    const auto* was = sgPart(before, 1);
    // Looks the entry up by the number velmorad answered rather than assuming it is 1 again. An
    // answer without a number gives 0, which no partition has, and the null check below reports
    // it.
    const auto* is = sgPart(after, static_cast<unsigned>(made.int64("partition").value_or(0)));
    ASSERT_NE(is, nullptr);
    EXPECT_EQ(is->unique_guid, was->unique_guid);
    EXPECT_EQ(is->name, was->name);
    EXPECT_EQ(is->attributes, was->attributes);
    EXPECT_EQ(is->first, was->first);
    EXPECT_EQ(is->last, was->last);
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(loop->device(), &report)) << report;
}

// An Apple map's digest covers block 0 and every entry; an entry there
// changes its type, name and place (mmls reads them), the free entries
// around it following.
TEST_F(PartitionMapGuard, AnAppleMapsDigestAndEntryChange)
{
    const std::string image = pmtest::make_image(dir_.file("apm.img"), 16 * kMiB);
    pmtest::run_ok({"/usr/sbin/parted", "-s", image, "mklabel", "mac", "mkpart", "data", "hfs+", "1MiB", "5MiB"});
    auto loop = attach(image);
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(connect());
    // All three stay 0 if mmls shows no Apple_HFS row, which the assertion after the loop catches.
    std::int64_t entry = 0, start = 0, length = 0;
    for (const auto& r : pmtest::mmls_read(loop->device(), "mac"))
        if (r.description == "Apple_HFS") {
            // mmls counts slots from 0 while the map's entries count from 1, so slot 002 is entry
            // 3. Entry 1 describes the map itself, hence the check that the number found is above
            // 1.
            entry = static_cast<std::int64_t>(std::stoul(r.slot)) + 1;
            start = r.start;
            length = r.length;
        }
    ASSERT_GT(entry, 1);
    const std::string first = digest(loop->name());
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(digest(loop->name()), first) << "reading again";
    pmtest::run_ok({"/usr/bin/dd", "if=/dev/urandom", "of=" + loop->device(), "bs=512", "seek=" + std::to_string(start),
                    "count=16", "conv=notrunc,fsync", "status=none"});
    EXPECT_EQ(digest(loop->name()), first) << "data written into the partition";

    const std::string sum = pmtest::sha256(image);
    // Block 1 is where the map begins. Letting a partition start there would put its data over the
    // map's own entries.
    const ns::Dict overMap = proxy_->callDictionary(
        "partitionChange:", ns::Dict{{"dev", loop->name()}, {"partition", entry}, {"start", 1},
                                     {"size", length}, {"digest", first}});
    EXPECT_EQ(overMap.string("error"), "failed") << "a place over the map's own entry";
    EXPECT_EQ(pmtest::sha256(image), sum);

    // Type and name change while the place is sent as it was: a change request carries start and
    // size even when only something else is meant to differ.
    const ns::Dict retyped = proxy_->callDictionary(
        "partitionChange:", ns::Dict{{"dev", loop->name()}, {"partition", entry}, {"start", start}, {"size", length},
                                     {"type", "Apple_UFS"}, {"name", "Renamed"}, {"digest", first}});
    ASSERT_EQ(retyped.string("error"), "") << ns::Value(retyped).description();
    bool found = false;
    for (const auto& r : pmtest::mmls_read(loop->device(), "mac"))
        if (r.description == "Apple_UFS") {
            found = true;
            EXPECT_EQ(r.start, start);
            EXPECT_EQ(r.length, length);
        }
    EXPECT_TRUE(found);
    const ns::Dict listed = row(loop->name(), entry);
    EXPECT_EQ(listed.string("name"), "Renamed");
    // A Windows type by its listing name is written as the map's own.
    const ns::Dict windows = proxy_->callDictionary(
        "partitionChange:", ns::Dict{{"dev", loop->name()}, {"partition", entry}, {"start", start}, {"size", length},
                                     {"type", "MSDOS"}, {"digest", digest(loop->name())}});
    ASSERT_EQ(windows.string("error"), "") << ns::Value(windows).description();
    bool fat = false;
    // The type goes out under the listing's name, MSDOS, and is stored under the Apple map's name
    // for it. Both ends are checked, mmls for what is on the disk and the listing for the way back
    // to MSDOS.
    for (const auto& r : pmtest::mmls_read(loop->device(), "mac")) fat = fat || r.description == "DOS_FAT_32";
    EXPECT_TRUE(fat) << "mmls reads the map's own type";
    EXPECT_EQ(row(loop->name(), entry).string("type"), "MSDOS");
    // And back, so that the rest of the test sees the renamed UFS entry.
    ASSERT_EQ(proxy_->callDictionary("partitionChange:", ns::Dict{{"dev", loop->name()}, {"partition", entry},
                                                                   {"start", start}, {"size", length},
                                                                   {"type", "Apple_UFS"}, {"digest", digest(loop->name())}})
                  .string("error"),
              "");
    // Read after the changes above, so it names the map the client would now be working from. It
    // turns stale when parted renames an entry below.
    const std::string second = digest(loop->name());
    EXPECT_NE(second, first) << "the entry changed";

    // parted renames the entry behind the client's back: the stale digest is refused.
    pmtest::run_ok({"/usr/sbin/parted", "-s", loop->device(), "name", std::to_string(entry - 1), "Other"});
    const std::string third = digest(loop->name());
    EXPECT_NE(third, second);
    // A new sum is needed here, as the changes above and parted have rewritten the image since the
    // last one.
    const std::string before = pmtest::sha256(image);
    const ns::Dict stale = proxy_->callDictionary(
        "partitionDelete:", ns::Dict{{"dev", loop->name()}, {"partition", entry}, {"digest", second}});
    EXPECT_EQ(stale.string("error"), "failed");
    EXPECT_EQ(stale.int64("errCode"), 6);
    EXPECT_EQ(pmtest::sha256(image), before);

    // The entry grows into the free space after it, then moves right and
    // back left: mmls reads each place, the answer names the entry's number,
    // and the entries still cover the disk without a gap or an overlap.
    struct Move {
        // The places all count from the first start and length, not from the move before. With a
        // start of 2048 and a length of 8192 they are 2048 to 12287, then 6144 to 14335, then 1024
        // to 9727. The first uses the free space after the entry, the last the free space before
        // it.
        std::int64_t start, size;
    } moves[] = {{start, length + 2048}, {start + 4096, length}, {start - 1024, length + 512}};
    // Taken from the listing as it is now, so the name check in the loop holds whatever the steps
    // above left in the entry.
    const std::string kept = row(loop->name(), entry).string("name").value_or("");
    ASSERT_FALSE(kept.empty());
    for (const auto& m : moves) {
        SCOPED_TRACE(std::to_string(m.start) + " " + std::to_string(m.size));
        const ns::Dict answer = proxy_->callDictionary(
            "partitionChange:", ns::Dict{{"dev", loop->name()}, {"partition", entry}, {"start", m.start},
                                         {"size", m.size}, {"digest", digest(loop->name())}});
        ASSERT_EQ(answer.string("error"), "") << ns::Value(answer).description();
        // Free space has entries of its own in an Apple map, so a move can add or remove one and
        // shift the numbers. The next request must use the number answered here; the old one could
        // name another entry.
        entry = answer.int64("partition").value_or(0);
        std::vector<pmtest::mm_row> entries;
        // mmls also prints rows that are not map entries; their slot is no number, and counting
        // them would break the check for gaps and overlaps.
        for (const auto& r : pmtest::mmls_read(loop->device(), "mac"))
            if (r.slot.find_first_not_of("0123456789") == std::string::npos) entries.push_back(r);
        // The entries need not stand in the map in the order of their place on the disk, and the
        // check below compares each one with its neighbour on the disk.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
        int found = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // One equation covers both faults: a larger start would be a gap, a smaller one an
            // overlap. A free entry that was not resized along with the move shows up here.
            if (i > 0) { EXPECT_EQ(entries[i].start, entries[i - 1].end + 1) << entries[i].description; }
            if (entries[i].description != "Apple_UFS") continue;
            ++found;
            EXPECT_EQ(entries[i].start, m.start);
            EXPECT_EQ(entries[i].length, m.size);
            EXPECT_EQ(std::stoll(entries[i].slot) + 1, entry) << "the answered number";
        }
        // Exactly one: none would mean the entry was lost, two that the old one was left behind
        // when the new one was written.
        EXPECT_EQ(found, 1);
        EXPECT_EQ(row(loop->name(), entry).string("name"), kept) << "the entry keeps its name";
    }
}

// An MBR's digest covers sector 0 and the logical chain: sfdisk changing a
// logical partition (in an extended boot record) or the boot flag gives a
// new one, data in a partition does not.
TEST_F(PartitionMapGuard, AnMbrsDigestFollowsSectorZeroAndTheLogicalChain)
{
    const std::string image = pmtest::make_image(dir_.file("mbr.img"), 32 * kMiB);
    // The extended partition runs from 8192 to 49151 and holds partitions 5 at 10240 and 6 at
    // 16384. Partition 6 ends at 20479, with room after it to grow inside the extended one.
    pmtest::run_ok({"/usr/sbin/sfdisk", "-q", image},
                   "label: dos\n2048,4096,83\n8192,40960,5\n10240,4096,83\n16384,4096,83\n");
    auto loop = attach(image);
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(connect());
    const ns::Dict answer = list(loop->name());
    EXPECT_EQ(answer.int64("table_type"), 3);
    std::string before = answer.string("digest").value_or("");
    ASSERT_EQ(before.size(), 64u);
    const std::string dev = loop->device();
    // The growing step gives partition 6 a new size, which is kept in an extended boot record and
    // not in sector 0, so a digest over sector 0 alone would miss it. The boot flag is the
    // opposite case, a change in sector 0 itself.
    struct Step {
        const char* what;
        std::vector<std::string> command;
        std::string input;
        bool changes;
    } steps[] = {
        {"data in a logical partition", {"/usr/bin/dd", "if=/dev/urandom", "of=" + dev, "bs=512", "seek=10240",
                                         "count=64", "conv=notrunc,fsync", "status=none"}, "", false},
        {"the second logical partition grows", {"/usr/sbin/sfdisk", "-q", "--no-reread", "-N", "6", dev}, "16384,8192\n",
         true},
        {"the boot flag", {"/usr/sbin/sfdisk", "-q", "--activate", dev, "1"}, "", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        pmtest::run_ok(s.command, s.input);
        const std::string after = digest(loop->name());
        EXPECT_EQ(after != before, s.changes);
        before = after;
    }
    // sfdisk sees what the steps did: the oracle that they did change the map.
    const auto sf = pmtest::sfdisk_read(dev);
    // Four with the extended partition counted: 1, 2, 5 and 6. Position 3 in the list is therefore
    // partition 6 and position 0 is partition 1.
    ASSERT_EQ(sf.parts.size(), 4u);
    EXPECT_EQ(sf.parts[3].size, 8192);
    EXPECT_TRUE(sf.parts[0].bootable);
}

// A dos-labelled disk: two primary partitions, an extended one holding
// two logical partitions, made by sfdisk; every partition holds data.
std::string mbrImage(const std::string& path)
{
    // 131072 sectors. Partition 1 ends at 10239 and 2 at 24575; the extended one runs from 32768
    // to 122879, with 5 at 34816 to 43007 and 6 at 45056 to 53247. One primary slot stays unused,
    // and each logical partition has room before it for its boot record.
    pmtest::make_image(path, 64 * kMiB);
    pmtest::run_ok({"/usr/sbin/sfdisk", "-q", path},
                   "label: dos\n2048,8192,83\n16384,8192,7\n32768,90112,5\n34816,8192,83\n45056,8192,af\n");
    for (const auto& p : pmtest::sfdisk_read(path).parts)
        if (p.type != "5")
            pmtest::run_ok({"/usr/bin/dd", "if=/dev/urandom", "of=" + path, "bs=512", "seek=" + std::to_string(p.start),
                            "count=" + std::to_string(p.size), "conv=notrunc", "status=none"});
    return path;
}

// A partition's bytes as the device holds them, past the page cache.
std::string deviceBytes(const std::string& device, std::int64_t start, std::int64_t size)
{
    // Returns a sha256 of the range, not the bytes. Start and size come in 512-byte sectors and
    // are turned into bytes, which the skip_bytes and count_bytes flags make dd accept, so the 1
    // MiB block size sets only the read size: start 2048 skips 1048576 bytes.
    return velmora_test::trimmed(velmora_test::command_output(
        "dd if=" + device + " bs=1M skip=" + std::to_string(start * 512) + " count=" + std::to_string(size * 512) +
        " iflag=direct,skip_bytes,count_bytes status=none | sha256sum | cut -d' ' -f1"));
}

std::map<unsigned, pmtest::sf_part> sfByNumber(const std::string& device)
{
    std::map<unsigned, pmtest::sf_part> out;
    // The extended partition is dropped since it only holds others and has no data of its own to
    // compare. The sizes of this map therefore count primary and logical partitions alone: four
    // for the image above.
    for (const auto& p : pmtest::sfdisk_read(device).parts)
        if (p.type != "5") out[p.number] = p;
    return out;
}

// velmorad lists an MBR's partitions, logical ones included, as sfdisk
// reads them, with the kernel's names, and the free space around them.
TEST_F(PartitionMapGuard, MbrRowsAreThePartitionsSfdiskReadsWithTheKernelsNames)
{
    auto loop = attach(mbrImage(dir_.file("mbr.img")));
    if (!loop) GTEST_SKIP() << why_;
    // The kernel lists the partitions (partx when its own reader is not built in).
    if (!loop->show_partitions(why_)) GTEST_SKIP() << why_;
    ASSERT_TRUE(connect());
    const ns::Dict answer = list(loop->name());
    ASSERT_EQ(answer.string("error"), "") << ns::Value(answer).description();
    EXPECT_EQ(answer.int64("table_type"), 3);
    EXPECT_EQ(answer.string("digest").value_or("").size(), 64u);
    const auto sf = sfByNumber(loop->device());
    ASSERT_EQ(sf.size(), 4u);
    // The keys are the type bytes as sfdisk_read() gives them, with upper-case hex digits. A type
    // that is missing here makes at() throw, so a new partition type in the image needs a line
    // here too.
    const std::map<std::string, std::string> names = {{"83", "Linux"}, {"7", "NTFS"}, {"AF", "Apple_HFS"}};
    unsigned partitions = 0, free = 0;
    for (const auto& value : *answer.get("table").arrayPtr()) {
        const ns::Dict& r = *value.dictPtr();
        const auto index = static_cast<unsigned>(r.int64("index").value_or(0));
        // Free space has no number in the map and is listed as index 0. Such rows must be counted
        // and skipped before the lookup in sfdisk's partitions, which have no number 0.
        if (index == 0) {
            ++free;
            EXPECT_EQ(r.string("type"), "Apple_Free");
            continue;
        }
        SCOPED_TRACE(index);
        ++partitions;
        ASSERT_TRUE(sf.count(index));
        EXPECT_EQ(r.int64("start"), sf.at(index).start);
        EXPECT_EQ(r.int64("size"), sf.at(index).size);
        EXPECT_EQ(r.string("type"), names.at(sf.at(index).type));
        EXPECT_EQ(r.string("bsdname"), iokit::device_names::partition_name(loop->name(), index));
        // The "-" matters: with an empty fallback the path would be the directory
        // /sys/class/block/ itself, which exists, and a row without a name would pass.
        EXPECT_TRUE(std::filesystem::exists("/sys/class/block/" + r.string("bsdname").value_or("-")));
    }
    // Together with the lookup above this says that the extended partition gets no row of its own,
    // as it is not among sfdisk's numbers kept here.
    EXPECT_EQ(partitions, 4u);
    EXPECT_EQ(free, 4u);
}

// Each change through velmorad on a fresh disk: sfdisk reads the result,
// the kernel knows it, and every partition the change did not name keeps
// its place and its bytes.
TEST_F(PartitionMapGuard, MbrChangesWriteTheirEntryAndLeaveTheOtherPartitionsAsTheyWere)
{
    // The first new partition lies in the gap before partition 2 and takes slot 4, slot 3 being
    // the extended one. The second starts at 57344, inside the extended partition, so it becomes
    // logical number 7. The move to 49152 overlaps the partition's own old place, and partition 1
    // grows to 14335, short of partition 2 at 16384.
    struct Case {
        const char* what;
        const char* selector;
        ns::Dict request;
        unsigned number; // the entry the change leaves (0: none)
        std::int64_t start, size;
        std::string type;
        // Never includes the partition the case changes or deletes; the bytes of that one are not
        // compared.
        std::vector<unsigned> untouched;
    } cases[] = {
        {"a primary partition in the free slot", "partitionCreate:",
         ns::Dict{{"name", "NEW"}, {"type", "MSDOS"}, {"start", 12288}, {"nblocks", 2048}, {"flags", 0}}, 4, 12288,
         2048, "C", {1, 2, 5, 6}},
        {"a logical partition after the others", "partitionCreate:",
         ns::Dict{{"name", "NEW"}, {"type", "ExFAT"}, {"start", 57344}, {"nblocks", 16384}, {"flags", 0}}, 7, 57344,
         16384, "7", {1, 2, 5, 6}},
        {"delete a logical partition", "partitionDelete:", ns::Dict{{"partition", 6}}, 0, 0, 0, "", {1, 2, 5}},
        {"move a logical partition right", "partitionChange:",
         ns::Dict{{"partition", 6}, {"start", 49152}, {"size", 8192}}, 6, 49152, 8192, "AF", {1, 2, 5}},
        {"hide it", "partitionChange:",
         ns::Dict{{"partition", 6}, {"start", 45056}, {"size", 8192}, {"type", "Hidden_HFS"}}, 6, 45056, 8192, "17",
         {1, 2, 5}},
        {"grow a primary partition", "partitionChange:", ns::Dict{{"partition", 1}, {"start", 2048}, {"size", 12288}},
         1, 2048, 12288, "83", {2, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Builds the image anew under the same path. The loop device of the case before was
        // released when its iteration ended, so each case starts from the same four partitions.
        auto loop = attach(mbrImage(dir_.file("mbr.img")));
        if (!loop) GTEST_SKIP() << why_;
        // One daemon serves all the cases: it is started in the first iteration, and proxy_ stays
        // set for the others.
        if (!proxy_) { ASSERT_TRUE(connect()); }
        const auto before = sfByNumber(loop->device());
        std::map<unsigned, std::string> bytes;
        // The checksums have to be taken before the request, the last moment at which the contents
        // are known to be untouched.
        for (const auto& [number, p] : before) bytes[number] = deviceBytes(loop->device(), p.start, p.size);

        ns::Dict request = c.request;
        request.set("dev", loop->name());
        request.set("digest", digest(loop->name()));
        const ns::Dict answer = proxy_->callDictionary(c.selector, request);
        ASSERT_EQ(answer.string("error"), "") << ns::Value(answer).description();
        // A new partition's number is chosen by velmorad, so the answer is how a client learns it.
        // A deletion leaves no entry and is not asked for one.
        if (c.number != 0 && std::string(c.selector) != "partitionDelete:") {
            EXPECT_EQ(answer.int64("partition"), c.number);
        }

        const auto after = sfByNumber(loop->device());
        if (c.number != 0) {
            ASSERT_TRUE(after.count(c.number));
            EXPECT_EQ(after.at(c.number).start, c.start);
            EXPECT_EQ(after.at(c.number).size, c.size);
            EXPECT_EQ(after.at(c.number).type, c.type);
            // The kernel was told.
            const std::string name = iokit::device_names::partition_name(loop->name(), c.number);
            EXPECT_EQ(velmora_test::command_output("cat /sys/class/block/" + name + "/start"),
                      std::to_string(c.start) + "\n");
        } else {
            // One partition fewer and no more than that: with the untouched ones checked below, it
            // must be the one named that is gone.
            EXPECT_EQ(after.size(), before.size() - 1);
        }
        for (const unsigned number : c.untouched) {
            SCOPED_TRACE(number);
            ASSERT_TRUE(after.count(number));
            EXPECT_EQ(after.at(number).start, before.at(number).start);
            EXPECT_EQ(after.at(number).size, before.at(number).size);
            EXPECT_EQ(after.at(number).type, before.at(number).type);
            // The place was found unchanged just above, so equal checksums mean that the data
            // there was left alone. This would notice a boot record written into a neighbouring
            // partition.
            EXPECT_EQ(deviceBytes(loop->device(), after.at(number).start, after.at(number).size), bytes.at(number));
        }
    }
}

// What velmorad refuses on an MBR writes nothing (the image's sha256): no
// digest, a stale one (sfdisk changed a logical partition after the read:
// errCode 6), a primary partition with all four slots taken (the reason
// said), identity fields an MBR entry has no room for.
TEST_F(PartitionMapGuard, RefusedMbrChangesLeaveTheImageAsItWas)
{
    const std::string image = mbrImage(dir_.file("mbr.img"));
    auto loop = attach(image);
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(connect());
    const std::string name = loop->name();
    // Fills the last primary slot, the extended partition having one of the four. It must come
    // before the stale digest is read, so that only sfdisk's change separates the stale map from
    // the fresh one.
    ASSERT_EQ(proxy_->callDictionary("partitionCreate:", ns::Dict{{"dev", name}, {"name", "X"}, {"type", "MSDOS"},
                                                                  {"start", 12288}, {"nblocks", 2048}, {"flags", 0},
                                                                  {"digest", digest(name)}})
                  .string("error"),
              "");
    const std::string stale = digest(name);
    // Shrinks partition 6 to 45056 to 49151. The new size stands in an extended boot record, so
    // the refusals with code 6 below also show that velmorad looks beyond sector 0 before it
    // writes.
    pmtest::run_ok({"/usr/sbin/sfdisk", "-q", "--no-reread", "-N", "6", loop->device()}, "45056,4096\n");
    const std::string fresh = digest(name);
    ASSERT_NE(stale, fresh);
    // The fifth primary partition would lie at 26624 to 30719, which is free, so only the lack of
    // a slot can refuse it. The GUID case repeats partition 1's present place and leaves the GUID
    // as the one objection. Partition 6 moved to 40960 would end at 45055 and cover the end of
    // partition 5, which reaches 43007.
    const std::vector<Refusal> cases = {
        {"create without digest", "partitionCreate:",
         ns::Dict{{"dev", name}, {"name", "A"}, {"type", "MSDOS"}, {"start", 57344}, {"nblocks", 2048}, {"flags", 0}},
         0, "does not name the partition map"},
        {"create with a stale digest", "partitionCreate:",
         ns::Dict{{"dev", name}, {"name", "A"}, {"type", "MSDOS"}, {"start", 57344}, {"nblocks", 2048}, {"flags", 0},
                  {"digest", stale}},
         6, "has changed"},
        {"delete with a stale digest", "partitionDelete:", ns::Dict{{"dev", name}, {"partition", 5}, {"digest", stale}},
         6, "has changed"},
        {"change with a stale digest", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 5}, {"start", 36864}, {"size", 4096}, {"digest", stale}}, 6,
         "has changed"},
        {"a fifth primary partition", "partitionCreate:",
         ns::Dict{{"dev", name}, {"name", "A"}, {"type", "MSDOS"}, {"start", 26624}, {"nblocks", 4096}, {"flags", 0},
                  {"digest", fresh}},
         0, "All four entries"},
        {"a unique GUID for an MBR entry", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 1}, {"start", 2048}, {"size", 8192},
                  {"guid", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"}, {"digest", fresh}},
         0, "no unique GUID"},
        {"a logical partition moved over the one before", "partitionChange:",
         ns::Dict{{"dev", name}, {"partition", 6}, {"start", 40960}, {"size", 4096}, {"digest", fresh}}, 0,
         "logical partition"},
    };
    expectRefusedWritingNothing(cases, image);
    // The fresh digest is taken.
    const ns::Dict done = proxy_->callDictionary(
        "partitionChange:",
        ns::Dict{{"dev", name}, {"partition", 5}, {"start", 36864}, {"size", 4096}, {"digest", fresh}});
    EXPECT_EQ(done.string("error"), "") << ns::Value(done).description();
    EXPECT_EQ(sfByNumber(loop->device()).at(5).start, 36864);
}

// On 4096-byte sectors an MBR counts in them; requests count 512-byte
// units as always: a whole-sector place is written (sfdisk reads it in its
// sectors), one that is not is refused.
TEST_F(PartitionMapGuard, AnMbrOnFourKibSectorsTakesWholeSectorsOnly)
{
    const std::string image = pmtest::make_image(dir_.file("mbr4k.img"), 64 * kMiB);
    auto loop = velmora_test::loop_device::attach(image, why_, {.block_size = 4096, .partitions = true});
    if (!loop) GTEST_SKIP() << why_;
    // The script counts 4096-byte sectors, as sfdisk is run on the device: the extended partition
    // is 4096 to 12287 and partition 5 starts at 4352, which is 34816 in a request's units.
    pmtest::run_ok({"/usr/sbin/sfdisk", "-q", loop->device()}, "label: dos\n256,1024,83\n4096,8192,5\n4352,1024,af\n");
    ASSERT_TRUE(connect());
    // The same pattern as on GPT: a start off by half a sector, a size off by half a sector, then
    // a place that fits. 4608 * 8 = 36864 with 16384 units is 2048 sectors, ending at sector 6655
    // inside the extended partition.
    struct Case {
        std::int64_t start, size;
        bool written;
    } cases[] = {{4352 * 8 + 4, 8192, false}, {4352 * 8, 8192 + 4, false}, {4608 * 8, 16384, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.size));
        const std::string sum = pmtest::sha256(image);
        const ns::Dict answer = proxy_->callDictionary(
            "partitionChange:", ns::Dict{{"dev", loop->name()}, {"partition", 5}, {"start", c.start},
                                         {"size", c.size}, {"digest", digest(loop->name())}});
        EXPECT_EQ(answer.string("error"), c.written ? "" : "failed") << ns::Value(answer).description();
        if (!c.written) { EXPECT_EQ(pmtest::sha256(image), sum); }
    }
    const auto after = sfByNumber(loop->device());
    ASSERT_TRUE(after.count(5));
    EXPECT_EQ(after.at(5).start, 4608);
    EXPECT_EQ(after.at(5).size, 2048);
    // Partition 1 must stay where it was, though the change rewrote the map around it.
    EXPECT_EQ(after.at(1).start, 256);
}

// A block move and a rebuild take a digest when given: a stale one ends the
// command with errCode 6 and nothing written; none at all is still taken
// (a clone's steps send none).
TEST_F(PartitionMapGuard, ABlockMoveAndARebuildGivenAStaleDigestWriteNothing)
{
    const std::string image = gptImage(dir_.file("gpt.img"));
    auto loop = attach(image);
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(connect());
    const std::string stale = digest(loop->name());
    pmtest::run_ok({"/usr/sbin/sgdisk", "-c", "1:Other", loop->device()});
    const std::string fresh = digest(loop->name());
    // Runs a command to its end and returns the last event's dictionary, which carries the result.
    // A positive serial means only that the command was started; whether it worked is known when
    // the task has ended. If it never starts, nothing is waited for and the dictionary is empty.
    auto run = [&](const char* selector, ns::Dict request) {
        request.set("dev", loop->name());
        auto task = std::make_shared<Recorder>("t");
        const std::int32_t serial = proxy_->startCommand(selector, request, task);
        EXPECT_GT(serial, 0) << selector;
        if (serial > 0) { EXPECT_TRUE(runUntil([&] { return task->ended(); }, 30000ms)); }
        return task->events.empty() ? ns::Dict{} : task->events.back().dict;
    };
    // Partition 1 starts at 2048, and 40960 lies in the free space after partition 3, so when the
    // move does run it overwrites no partition and no part of the map.
    const ns::Dict move{{"from", 2048}, {"to", 40960}, {"size", 512}, {"nblocks", 64}};
    const std::string sum = pmtest::sha256(image);
    for (const char* selector : {"startBlockMove:", "startRebuildPartitionTable:"}) {
        SCOPED_TRACE(selector);
        ns::Dict request = std::string(selector) == "startBlockMove:" ? move : ns::Dict{};
        request.set("digest", stale);
        const ns::Dict end = run(selector, request);
        // A stale digest comes to light only once the command runs: it starts with a valid serial
        // and then ends as failed.
        EXPECT_EQ(end.string("error"), "failed") << ns::Value(end).description();
        EXPECT_EQ(end.int64("errCode"), 6) << ns::Value(end).description();
        EXPECT_EQ(pmtest::sha256(image), sum);
    }
    // A malformed digest is refused at once.
    ns::Dict bad = move;
    // This request goes to startCommand() directly and not through run(), which would have set the
    // device and expected a positive serial.
    bad.set("dev", loop->name());
    bad.set("digest", "short");
    EXPECT_EQ(proxy_->startCommand("startBlockMove:", bad, std::make_shared<Recorder>("x")), -1);
    // The fresh digest, and no digest, are taken.
    ns::Dict current = move;
    // Still current at this point: the refused commands wrote nothing, so the map is the one it
    // was read from.
    current.set("digest", fresh);
    EXPECT_EQ(run("startBlockMove:", current).string("error").value_or(""), "");
    EXPECT_EQ(run("startRebuildPartitionTable:", ns::Dict{}).string("error").value_or(""), "");
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(loop->device(), &report)) << report;
    // The rebuild writes the table again; it must come out with the same number of partitions and
    // pass sgdisk's check.
    EXPECT_EQ(pmtest::sgdisk_read(loop->device()).parts.size(), 3u);
}

} // namespace
