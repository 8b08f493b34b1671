/*
 * Compares pairs of items that differ in one known way and checks the differences FS::Compare
 * reports against outside tools: rsync for the kinds, cmp and sha1sum for the data. Most tests are
 * tables whose cases each get fresh files, so one change cannot leak into the next.
 * kinds_from_rsync turns rsync's change line into the same set of kinds that is gathered from the
 * result, and the two sets must be equal. Messages are checked as whole strings, and an unreadable
 * file must come back as a difference rather than as an exception.
 */
#include "backupconfig/copy/item_compare.h"

#include "testing/command.h"
#include "testing/file_tree.h"
#include "testing/files.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

namespace {

using velmora_test::command_output;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace FS = KT::FS;

// Quotes a path for the shell; it does no escaping, so the path itself must not contain a single
// quote.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The kinds of difference rsync's itemized change line stands for:
// a new item or a checksum or size change is data, then times, mode and
// owner, ACL, attributes (positions of "YXcstpoguax").
std::set<int> kinds_from_rsync(const std::string& line)
{
    std::set<int> kinds;
    // No line from rsync means it would change nothing, which stands for an empty set of
    // differences.
    if (line.empty()) return kinds;
    // For an item the peer lacks, rsync fills the attribute columns with plus signs. That counts
    // as data alone, so the scan of single columns below must not run.
    if (line.find("+++++++++") != std::string::npos) return {FS::difference_data};
    // The length check lets a short line count as having no flag in that column.
    const auto at = [&](std::size_t i, char c) { return line.size() > i && line[i] == c; };
    // A line starting ">f.st......" has s in column 3 and t in column 4 and gives data and date;
    // ".f...p....." gives perms alone.
    if (at(2, 'c') || at(3, 's')) kinds.insert(FS::difference_data);
    if (at(4, 't') || at(4, 'T')) kinds.insert(FS::difference_date);
    // Mode, owner and group are three columns for rsync but a single kind here, so a change of two
    // of them still adds one entry to the set.
    if (at(5, 'p') || at(6, 'o') || at(7, 'g')) kinds.insert(FS::difference_perms);
    if (at(9, 'a')) kinds.insert(FS::difference_acl);
    if (at(10, 'x')) kinds.insert(FS::difference_xattr);
    return kinds;
}

TEST(ItemCompare, FindsWhatCmpAndRsyncFind)
{
    ScratchDir dir("compare");
    struct Case {
        const char* name;
        std::function<void(const std::string& peer)> change;
        bool root_only;
    } cases[] = {
        {"identical", [](const std::string&) {}, false},
        {"a copy made seconds later (its own birth time)",
         [](const std::string& p) {
             ::sleep(2);
             // cp -a brings back the modification time, mode and attributes, while the birth time
             // is that of the new file. The case therefore expects no difference.
             command_output("rm -f " + quoted(p) + " && cp -a " + quoted(p + ".orig") + " " + quoted(p));
         },
         false},
        {"one byte, same size and time",
         [](const std::string& p) {
             // Overwrites the byte at offset 3, turning "some file" into "somX file"; conv=notrunc
             // keeps the rest. touch -r then restores the time, so that only reading the contents
             // can reveal the change.
             command_output("printf X | dd of=" + quoted(p) + " bs=1 seek=3 conv=notrunc 2>/dev/null; touch -r " +
                            quoted(p + ".orig") + " " + quoted(p));
         },
         false},
        {"longer", [](const std::string& p) { command_output("echo more >> " + quoted(p)); }, false},
        {"mode", [](const std::string& p) { ::chmod(p.c_str(), 0600); }, false},
        {"owner", [](const std::string& p) { (void)!::chown(p.c_str(), 12345, 12345); }, true},
        {"time", [](const std::string& p) { command_output("touch -d '2001-02-03 04:05:06' " + quoted(p)); }, false},
        {"attribute value", [](const std::string& p) { velmora_test::setAttribute(p, "user.note", "changed\n"); },
         false},
        {"attribute on the peer only",
         [](const std::string& p) { velmora_test::setAttribute(p, "user.extra", "only here"); }, false},
        {"acl", [](const std::string& p) { command_output("setfacl -m u:4294967294:r-- " + quoted(p)); }, false},
        {"missing peer", [](const std::string& p) { ::unlink(p.c_str()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changing the owner needs root. Skipping with continue instead of GTEST_SKIP lets the
        // remaining cases run.
        if (c.root_only && ::geteuid() != 0) continue;
        // c is a reference into the array, so its address minus the start is the index of the
        // case: case-0, case-1 and so on. Iterating by value would break this.
        const std::string base = dir / (std::string("case-") + std::to_string(&c - cases));
        writeFile(base + "/item/f", "some file contents\n", 0644);
        velmora_test::setAttribute(base + "/item/f", "user.note", "a note\n");
        // Set after the contents are written, since writing moves the modification time; the cp -a
        // calls below carry it to the peer and to f.orig.
        velmora_test::setTimes(base + "/item/f", 1600000000, 5);
        std::filesystem::create_directory(base + "/peer");
        ASSERT_EQ(command_output("cp -a " + quoted(base + "/item/f") + " " + quoted(base + "/peer/f") + " && cp -a " +
                                 quoted(base + "/item/f") + " " + quoted(base + "/peer/f.orig") + " && echo ok"),
                  "ok\n");
        // The change touches only the peer. f.orig beside it stays as copied, and some changes use
        // it to restore the peer's contents or time.
        c.change(base + "/peer/f");

        std::set<int> found;
        for (const auto& d : FS::Compare(FS::Item::make(base + "/item/f"), FS::Item::make(base + "/peer/f"), 63))
            found.insert(d.kind);
        // -n makes this a dry run, so the peer is still as the change left it for cmp. --checksum
        // is needed for the case with the same size and time, which rsync would otherwise take as
        // unchanged.
        const std::string line = command_output("rsync -n -a -A -X --checksum -i " + quoted(base + "/item/f") + " " +
                                                quoted(base + "/peer/f") + " 2>&1");
        EXPECT_EQ(found, kinds_from_rsync(line)) << "rsync: " << line;
        // cmp, for the data alone.
        const bool same_bytes =
            command_output("cmp -s " + quoted(base + "/item/f") + " " + quoted(base + "/peer/f") + "; echo $?") == "0\n";
        // A second judge that does not depend on parsing rsync's line. With the peer missing, cmp
        // exits with an error, which counts as not the same and fits the data difference expected
        // there.
        EXPECT_EQ(found.count(FS::difference_data) == 0, same_bytes);
    }
}

TEST(ItemCompare, MessagesNameTheValues)
{
    ScratchDir dir("compare-messages");
    writeFile(dir / "a", "abc", 0644);
    writeFile(dir / "b", "abd", 0644);
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::symlink("short", (dir / "l1").c_str()), 0);
    // At 1500 bytes the targets of l2 and l3 share far more than their first 1024 bytes and differ
    // only by the final x, so a comparison cut off at 1024 would call them equal.
    const std::string long_target(1500, 'q');
    ASSERT_EQ(::symlink(long_target.c_str(), (dir / "l2").c_str()), 0);
    ASSERT_EQ(::symlink((long_target + "x").c_str(), (dir / "l3").c_str()), 0);
    // The output still ends in a newline after the 40 digits, which is why the expected messages
    // take substr(0, 40).
    const auto sha1 = [&](const std::string& p) { return command_output("sha1sum " + quoted(p) + " | cut -c1-40"); };
    // Puts the number of differences before the first message, so "1 Type mismatch: file, dir"
    // also asserts that nothing else was reported, although every option bit in 63 was set.
    const auto first = [&](const std::string& a, const std::string& b, int options) {
        auto result = FS::Compare(FS::Item::make(dir / a), FS::Item::make(dir / b), options);
        return result.empty() ? std::string("<none>") : std::to_string(result.size()) + " " + result[0].message;
    };
    struct Case {
        const char* a;
        const char* b;
        int options;
        std::string expected;
    } cases[] = {
        {"missing", "also-missing", 63, "1 Does not exist"},
        {"a", "missing", 63, "1 Peer does not exist"},
        {"a", "folder", 63, "1 Type mismatch: file, dir"},
        {"a", "b", 0, "<none>"},
        {"a", "b", FS::compare_data,
         "1 Data does not match: " + sha1(dir / "a").substr(0, 40) + ", " + sha1(dir / "b").substr(0, 40)},
        {"l1", "l2", FS::compare_data, "1 Symlinks do not match: 'short', '" + long_target + "'"},
        // Targets longer than 1024 bytes are compared whole.
        {"l2", "l3", FS::compare_data, "1 Symlinks do not match: '" + long_target + "', '" + long_target + "x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(first(c.a, c.b, c.options), c.expected);
    }
}

TEST(ItemCompare, AnUnreadableFileIsADifferenceNotAnError)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a file its reader cannot open";
    // Mode 0755 lets the other user enter the folder, so that the refusal comes from the 0600 file
    // and not from the path to it.
    ScratchDir dir("compare-unreadable", {.mode = 0755});
    // Both texts are 10 bytes long, so the sizes cannot settle the comparison and the contents
    // have to be opened.
    writeFile(dir / "readable", "same size!", 0644);
    writeFile(dir / "closed", "same size?", 0600);
    // The child can only hand back a number: 0 for success, 1 to 4 for the check that failed, 5
    // for an exception.
    const int answer = velmora_test::inChildAsUser(65534, 65534, [&] {
        try {
            auto result = FS::Compare(FS::Item::make(dir / "readable"), FS::Item::make(dir / "closed"), 1);
            if (result.size() != 1) return 1;
            if (result[0].kind != FS::difference_data) return 2;
            if (result[0].message != "Data content check failed: " + std::to_string(EACCES)) return 3;
            // The difference must carry the item that could not be read, here the peer, and not
            // simply the first argument.
            return std::string(result[0].item.path().c_str()) == dir / "closed" ? 0 : 4;
        } catch (...) {
            return 5;
        }
    });
    EXPECT_EQ(answer, 0);
}

// ACLs entry by entry: the same number of entries that name other users,
// other rights, a default ACL, a changed mask; rsync -A is the judge.
TEST(ItemCompare, AclsDifferAsRsyncSays)
{
    ScratchDir dir("compare-acl");
    struct Case {
        const char* name;
        bool folder;
        std::string item_acl, peer_acl;  // setfacl arguments, "" for none
        int beyond_rsync = 0;  // a kind rsync folds into another
    } cases[] = {
        {"same named user", false, "-m u:1000:r--", "-m u:1000:r--"},
        {"another user, same rights", false, "-m u:1000:r--", "-m u:1001:r--"},
        {"another group, same rights", false, "-m g:4294967294:r--", "-m g:4294967293:r--"},
        {"other rights", false, "-m u:1000:r--", "-m u:1000:rw-"},
        // rsync sees the mask only as the group bits of the mode; it is an
        // entry of the ACL as well.
        {"the mask", false, "-m u:1000:rwx,m::rwx", "-m u:1000:rwx,m::r-x", FS::difference_acl},
        {"a default acl on one folder", true, "-d -m u:1000:r-x", ""},
        {"default acls naming others", true, "-d -m u:1000:r-x", "-d -m u:1002:r-x"},
        {"same default acls", true, "-d -m g:50:rwx", "-d -m g:50:rwx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = dir / (std::string("case-") + std::to_string(&c - cases));
        const std::string item = base + "/item", peer = base + "/peer";
        for (const std::string& p : {item, peer}) {
            if (c.folder)
                std::filesystem::create_directories(p);
            else
                writeFile(p, "same\n", 0640);
            velmora_test::setTimes(p, 1600000000, 0);
        }
        for (const auto& [p, acl] : {std::pair{item, c.item_acl}, std::pair{peer, c.peer_acl}})
            if (!acl.empty()) { ASSERT_EQ(command_output("setfacl " + acl + " " + quoted(p) + " && echo ok"), "ok\n"); }
        // Both sides get the same time once the ACLs are in place, so that rsync's line speaks of
        // rights alone.
        for (const std::string& p : {item, peer}) velmora_test::setTimes(p, 1600000000, 0);

        std::set<int> found;
        for (const auto& d : FS::Compare(FS::Item::make(item), FS::Item::make(peer), FS::compare_acl | FS::compare_perms))
            found.insert(d.kind);
        // The trailing slash makes rsync compare the folder itself with the peer; without it rsync
        // would look for an item of that name inside the peer.
        const std::string slash = c.folder ? "/" : "";
        const std::string line = command_output("rsync -n -a -A -i " + quoted(item + slash) + " " +
                                                quoted(peer + slash) + " 2>&1 | head -1");
        std::set<int> expected = kinds_from_rsync(line);
        // Compare is asked for ACL and permissions only, so a date from rsync has no counterpart
        // in found.
        expected.erase(FS::difference_date);
        // In the mask case the group bits of the mode become rwx on one side and r-x on the other.
        // rsync shows that as perms, and adding difference_acl makes the expected set perms and
        // ACL.
        if (c.beyond_rsync) expected.insert(c.beyond_rsync);
        EXPECT_EQ(found, expected) << "rsync: " << line;
    }
}

// Data digests at the sizes where the reading changes: a chunk exactly
// full, one short of the two-thread size, at it, and beyond; sha1sum is the
// judge of every digest in a message.
TEST(ItemCompare, DataDigestsAgreeWithSha1sumAtEverySize)
{
    ScratchDir dir("compare-digests");
    const std::size_t sizes[] = {1, 131072, 131072 * 3 + 5, 1048575, 1048576, 1048576 * 3 + 1};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // i * 131 alone repeats its low byte every 256 bytes; the XOR with i >> 9 changes it from
        // one 512-byte block to the next, so byte 0 is 0 and byte 512 is 1.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
        const std::string a = dir / ("a-" + std::to_string(size)), same = a + ".same", other = a + ".other";
        writeFile(a, bytes);
        writeFile(same, bytes);
        // Flipping one bit is sure to change the byte and keeps the size equal. For size 1 the
        // file goes from 0x00 to 0x40.
        bytes[size - 1] = static_cast<char>(bytes[size - 1] ^ 0x40);  // the last byte, past every full chunk
        writeFile(other, bytes);
        EXPECT_TRUE(FS::Compare(FS::Item::make(a), FS::Item::make(same), FS::compare_data).empty());
        const auto found = FS::Compare(FS::Item::make(a), FS::Item::make(other), FS::compare_data);
        ASSERT_EQ(found.size(), 1u);
        const auto sha1 = [](const std::string& p) { return command_output("sha1sum " + quoted(p)).substr(0, 40); };
        EXPECT_EQ(found[0].message, "Data does not match: " + sha1(a) + ", " + sha1(other));
        EXPECT_EQ(found[0].kind, FS::difference_data);
    }
}

}  // namespace
