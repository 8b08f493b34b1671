// The maker's run with a fake tool folder: a copy of the program beside a
// diskutil stand-in that logs its calls and prints prepared disk lists,
// and a vlfsclone stand-in. Every failure step ends with its diagnostic
// and status 255 before anything is erased; a good run partitions, mounts,
// copies, reports progress and unmounts.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "makeignivane/makeignivane.h"
#include "systools/diskutil/diskutil.h"
#include "testing/command.h"
#include "testing/fake_tool.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::ScratchDir;

// The tests start the program as a child process in a scratch folder and judge it by its exit
// status, its two output streams and the fake diskutil's call log. The fixture writes three disk
// lists, and marker files left by the fake partitionDisk and mount decide which one the next list
// call prints. That state outlives a run, so a test that repeats runs past partitioning has to
// remove the markers and the log in between. The last test starts no program and calls the
// progress parser directly.
constexpr char kUsage[] = "Usage: makeignivane [source=MOUNTPOINT] target=PHYSICALDISK\n";

class MakerFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(dir_.file("tools"));
        std::filesystem::copy_file(MAKEIGNIVANE_PROGRAM, dir_.file("tools/makeignivane"));
        std::filesystem::create_directory(dir_.file("src"));
        std::filesystem::create_directory(dir_.file("mnt"));
        // The list changes with what was done: partitioned, then mounted.
        velmora_test::fake_tool(dir_, "tools/diskutil",
                                "d='" + dir_.path() + "'\n"
                                "echo \"$*\" >> \"$d/diskutil.log\"\n"
                                "case \"$1\" in\n"
                                "list) if [ -e \"$d/mounted\" ]; then cat \"$d/mounted.plist\";\n"
                                "      elif [ -e \"$d/partitioned\" ]; then cat \"$d/partitioned.plist\";\n"
                                "      else cat \"$d/before.plist\"; fi ;;\n"
                                "partitionDisk) touch \"$d/partitioned\" ;;\n"
                                "mount) touch \"$d/mounted\" ;;\n"
                                "unmount) rm \"$d/mounted\" ;;\n"
                                "esac");
        // The default copy repeats 10 and adds an INFO line, so a good run shows that an unchanged
        // percentage is printed once and that other lines print nothing.
        cloneBody("echo 'PROGRESS,0'; echo 'PROGRESS,10,\"a b\"'; echo 'PROGRESS,10,\"c\"';"
                  " echo 'INFO,copying'; echo 'PROGRESS,100,FIN'");
        // The machine: the running system on sda, a free disk sdb, and a
        // container on sdc1 mounted elsewhere.
        diskutil::listed_disk sda{"sda", 1000, {{"sda1", "EFI", "/boot/efi", 100}, {"sda2", "root", dir_.file("src"), 900}}, {}, {}};
        // The only disk that can be a target here: its one partition has no mount point and no
        // other disk rests on it.
        diskutil::listed_disk sdb{"sdb", 2000, {{"sdb1", "old", "", 2000}}, {}, {}};
        diskutil::listed_disk sdc{"sdc", 3000, {{"sdc1", "", "", 3000}}, {}, {}};
        // dm-0 names sdc1 as its member and carries the volume at /srv. The entry of sdc shows no
        // mount itself, so its use can be found only by way of dm-0.
        diskutil::listed_disk dm{"dm-0", 3000, {}, {"sdc1"}, {{"dm-0", "data", "/srv", 3000}}};
        diskutil::listed_disk sdd{"sdd", 4000, {{"sdd1", "stick", "/media/stick", 4000}}, {}, {}};
        // The order matters: writeLists() changes entry 1 and expects it to be sdb.
        before_ = {sda, sdb, sdc, dm, sdd};
        writeLists();
    }

    void cloneBody(const std::string& body)
    {
        velmora_test::fake_tool(dir_, "tools/vlfsclone", "echo \"$*\" > '" + dir_.file("clone.args") + "'\n" + body);
    }

    // Each list builds on the one before: the second gives sdb three new partitions, the third
    // adds only a mount point to sdb3. The program can therefore learn the name sdb3 and its
    // folder only by listing again after each step.
    void writeLists()
    {
        auto partitioned = before_;
        partitioned[1].partitions = {{"sdb1", "", "", 1}, {"sdb2", "EFI", "", 100}, {"sdb3", "Ignivane", "", 1800}};
        auto mounted = partitioned;
        mounted[1].partitions[2].mount_point = dir_.file("mnt");
        velmora_test::writeFile(dir_.file("before.plist"), diskutil::plist_listing(before_));
        velmora_test::writeFile(dir_.file("partitioned.plist"), diskutil::plist_listing(partitioned));
        velmora_test::writeFile(dir_.file("mounted.plist"), diskutil::plist_listing(mounted));
    }

    // Only the program's path is quoted; blanks in `arguments` separate one argument from the
    // next.
    velmora_test::command_result run(const std::string& arguments)
    {
        return velmora_test::run_command(dir_, "'" + dir_.file("tools/makeignivane") + "' " + arguments);
    }

    // Tests compare this with an empty string when the tool was never called, so a log that does
    // not exist has to read as empty.
    std::string diskutilCalls() const
    {
        return velmora_test::readFile(dir_.file("diskutil.log"));
    }

    ScratchDir dir_{"mkiv-flow"};
    std::vector<diskutil::listed_disk> before_;
};

TEST_F(MakerFlow, AWrongCommandLineGivesOnlyTheUsageText)
{
    // Naming a tool on the command line is refused even beside a valid target, and keys are
    // case-sensitive: Target=sdb is as wrong as a bare sdb.
    for (const std::string args : {"", "source=/", "diskutil=/bin/true target=sdb", "target=sdb asr=/bin/true",
                                   "target=sdb cp=/bin/cp", "sdb", "Target=sdb"}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 255) << args;
        EXPECT_EQ(r.err, kUsage) << args;
        EXPECT_EQ(r.out, "") << args;
    }
    // One check after the loop is enough, as the log is never removed here and would hold a call
    // from any of the runs.
    EXPECT_EQ(diskutilCalls(), "");
}

// The /srv cases follow the source from dm-0 through sdc1 to the disk sdc. In the last case sdb
// alone would be acceptable, so the refusal shows that the later target= counts.
TEST_F(MakerFlow, EveryRefusedTargetOrSourceEndsBeforeAnythingIsErased)
{
    struct Case {
        std::string args;
        std::string diagnostic;
    } cases[] = {
        {"source=" + dir_.file("absent") + " target=sdb", "rootDisk not found"},
        {"target=sdb", "rootDisk not found"},
        {"source=" + dir_.file("src") + " target=sdx", "targetPhysicalDisk not found"},
        {"source=" + dir_.file("src") + " target=", "targetPhysicalDisk not found"},
        {"source=" + dir_.file("src") + " target=sdb1", "target is not a physical disk"},
        {"source=" + dir_.file("src") + " target=dm-0", "target is not a physical disk"},
        {"source=" + dir_.file("src") + " target=sda", "target is rootPhysicalDisk"},
        {"source=" + dir_.file("src") + " target=sdd", "target has a mounted volume: /media/stick"},
        {"source=" + dir_.file("src") + " target=sdc", "target has a mounted volume: /srv"},
        {"source=/srv target=sdc", "target is rootPhysicalDisk"},
        {"target=sdb source=/srv target=sdc", "target is rootPhysicalDisk"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir_.file("diskutil.log"));
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 255) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        // The match starts at the end of the "makeignivane(number)" prefix and runs to the line
        // feed, which fixes the whole message but leaves the number free.
        EXPECT_NE(r.err.find("): " + c.diagnostic + "\n"), std::string::npos) << c.args << "\n" << r.err;
        // A single list call and nothing after it proves that the refusal came before
        // partitionDisk.
        EXPECT_EQ(diskutilCalls(), "list -plist\n") << c.args;
    }
}

TEST_F(MakerFlow, AGoodRunPartitionsMountsCopiesAndUnmounts)
{
    const auto r = run("source=" + dir_.file("src") + " target=sdb");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "PROGRESS 0\nPROGRESS 10\nPROGRESS 100\n");
    // The three list calls see three states: the free disk, then sdb3 without a mount point, then
    // sdb3 mounted on the folder the clone tool receives.
    EXPECT_EQ(diskutilCalls(),
              "list -plist\n"
              "partitionDisk sdb 3 GPTFormat %21686148-6449-6E6F-744E-656564454649% %noformat% 1048576B EFI EFI "
              "104857600B ext4 Ignivane R\n"
              "list -plist\n"
              "mount sdb3\n"
              "list -plist\n"
              "unmount sdb3\n");
    EXPECT_EQ(velmora_test::readFile(dir_.file("clone.args")), "--verbose " + dir_.file("src") + " " + dir_.file("mnt") + "\n");
    // Every diagnostic line names the module and a line number.
    std::size_t at = 0;
    while (at < r.err.size()) {
        const auto end = r.err.find('\n', at);
        const std::string line = r.err.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '<' || line[0] == '\t') continue; // the list inside "stdOut: "
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        EXPECT_EQ(line.rfind("makeignivane(", 0), 0u) << line;
    }
    // Without this check, empty diagnostics would pass the loop above unnoticed.
    EXPECT_NE(r.err.find("makeignivane("), std::string::npos);
    EXPECT_NE(r.err.find("): targetMountPoint: " + dir_.file("mnt") + "\n"), std::string::npos) << r.err;
}

// An ERROR line on the error stream fails the run even when the tool exits with 0 and reports 100.
// The last case stops in the progress parser instead, and the volume must be unmounted there too.
TEST_F(MakerFlow, AFailedCopyIsAFailedRunAndTheVolumeIsUnmounted)
{
    struct Case {
        const char* body;
        const char* out;
        const char* diagnostic;
    } cases[] = {
        {"echo 'PROGRESS,40'; exit 5", "PROGRESS 40\n", "Exception: run_vlfsclone failed"},
        {"echo 'PROGRESS,40'; echo 'ERROR,5,Input/output error' >&2; echo 'PROGRESS,100,FIN'",
         "PROGRESS 40\nPROGRESS 100\n", "Exception: run_vlfsclone failed"},
        {"kill -9 $$", "", "Exception: run_vlfsclone failed"},
        {"echo 'PROGRESS,many'", "", "Exception: no progress number in \"many\""},
    };
    for (const auto& c : cases) {
        // A leftover "mounted" marker would make the first list show sdb in use and the target
        // would be refused before any copy. Removing a file that is absent is no error.
        for (const char* f : {"diskutil.log", "partitioned", "mounted"}) std::filesystem::remove(dir_.file(f));
        cloneBody(c.body);
        const auto r = run("source=" + dir_.file("src") + " target=sdb");
        EXPECT_EQ(r.status, 255) << c.body;
        EXPECT_EQ(r.out, c.out) << c.body;
        EXPECT_NE(r.err.find("): " + std::string(c.diagnostic) + "\n"), std::string::npos) << c.body << "\n" << r.err;
        EXPECT_NE(diskutilCalls().find("unmount sdb3\n"), std::string::npos) << c.body;
    }
    // With the tool gone the failure comes from starting it, after the mount, so the unmount is
    // still due.
    std::filesystem::remove(dir_.file("tools/vlfsclone"));
    for (const char* f : {"diskutil.log", "partitioned", "mounted"}) std::filesystem::remove(dir_.file(f));
    const auto r = run("source=" + dir_.file("src") + " target=sdb");
    EXPECT_EQ(r.status, 255);
    // No line feed ends this pattern, so text may follow the path.
    EXPECT_NE(r.err.find("): Exception: run_process: cannot start " + dir_.file("tools/vlfsclone")), std::string::npos)
        << r.err;
    EXPECT_NE(diskutilCalls().find("unmount sdb3\n"), std::string::npos);
}

TEST_F(MakerFlow, AFailingDiskToolEndsTheRun)
{
    struct Case {
        const char* body;
        const char* diagnostic;
    } cases[] = {
        {"exit 1", "Exception: get_disks failed"},
        {"echo '<plist><dict><key>AllDisksAndPartitions</key><dict/></dict></plist>'", "Exception: DisksParser(194)"},
    };
    for (const auto& c : cases) {
        velmora_test::fake_tool(dir_, "tools/diskutil", c.body);
        const auto r = run("source=" + dir_.file("src") + " target=sdb");
        EXPECT_EQ(r.status, 255) << c.body;
        EXPECT_NE(r.err.find("): " + std::string(c.diagnostic) + "\n"), std::string::npos) << c.body << "\n" << r.err;
    }
}

TEST(MakerCloneProgress, ReadsThePercentageOfProgressLinesOnly)
{
    struct Case {
        const char* line;
        int value;
    } cases[] = {
        {"PROGRESS,0\n", 0},
        {"PROGRESS,57,\"/etc/a,b\"\n", 57},
        {"PROGRESS,100,FIN\n", 100},
        {"PROGRESS, 7\n", 7},
        {"INFO,PROGRESS,5\n", -1},
        {"WARN,5,x,\"PROGRESS,5\"\n", -1},
        {"progress,5\n", -1},
        {"PROGRESS 5\n", -1},
    };
    // -1 marks a line that reports no progress; the word must open the line, in capitals, with a
    // comma after it. In the 57 case the number ends at the next comma, so the comma inside the
    // path does no harm.
    for (const auto& c : cases) EXPECT_EQ(mkiv::vlfsclone_progress_of(c.line), c.value) << c.line;
    // A progress line without a number throws instead of giving -1, which is how garbled output
    // ends a run.
    EXPECT_THROW(mkiv::vlfsclone_progress_of("PROGRESS,x\n"), std::runtime_error);
    EXPECT_THROW(mkiv::vlfsclone_progress_of("PROGRESS,\n"), std::runtime_error);
}

} // namespace
