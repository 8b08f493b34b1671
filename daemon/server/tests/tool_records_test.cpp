// The disk tools' command lines and the reading of their records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/server/tool_records.h"

namespace {

using Args = std::vector<std::string>;

// Bundle and device are the same in each case of the table, so the expected lists differ only
// through the request. Whole vectors are compared, which fixes the order as well: -L comes before
// -b, -z before -t, and -s, -e and -m after it. The pairs -b and -t are there even for an empty
// request, with 0 as their value.
TEST(ScanArguments, FollowTheRequestsSwitchesInTheToolsOrder)
{
    struct Case {
        ns::Dict request;
        Args want;
    };
    const std::vector<Case> cases = {
        {ns::Dict{{"spareBlks", true}}, {"-B", "/b", "-b", "0", "-t", "0", "-s", "/dev/sdz"}},
        // A boot scan starts at 0 whatever block was asked, and stops at the first bad block.
        {ns::Dict{{"bootScan", true}, {"block", 100}}, {"-B", "/b", "-b", "0", "-z", "-t", "1", "/dev/sdz"}},
        {ns::Dict{{"block", 100}, {"lowpri", true}, {"extScan", true}, {"minimalCheck", true}},
         {"-B", "/b", "-L", "-b", "100", "-t", "0", "-e", "-m", "/dev/sdz"}},
        // Switches that are false, and a block that is no whole number, count as absent.
        {ns::Dict{{"block", -5}, {"spareBlks", false}, {"lowpri", false}}, {"-B", "/b", "-b", "0", "-t", "0", "/dev/sdz"}},
        {ns::Dict{{"block", "-s"}}, {"-B", "/b", "-b", "0", "-t", "0", "/dev/sdz"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vl_scan_arguments(c.request, "/b", std::string("/dev/sdz")), c.want) << ns::Value(c.request).description();
    // Without a device the list ends before it; without a bundle there is no -B.
    EXPECT_EQ(vl_scan_arguments(ns::Dict{}, "", std::nullopt), (Args{"-b", "0", "-t", "0"}));
}

// One output line, the second at which it is read, and what the parser must make of it. The fields
// current, info and addr are compared only when reports is true, so steps that are held back leave
// them at their defaults.
struct ScanStep {
    std::string line;
    std::int64_t now;
    bool reports;
    std::uint64_t current = 0;
    std::string info = {}; // block event, "" for none
    std::uint64_t addr = 0;
    bool fin = false;
};

// The steps form one scan and depend on their order. The INFO line gives the total of 1000 blocks.
// Block 100 is reported at second 50, so chunks 200 and 300 in that second are held back, and 400
// passes at second 51. Chunk 1000 is in second 51 too, but it equals the total and is sent anyway;
// without that exception a client might never see the scan reach its end.
TEST(ScanRecords, ThrottleChunksToOneReportASecondButSendBlockEventsAndTheLastChunkAtOnce)
{
    const std::vector<ScanStep> steps = {
        {"PROGRESS,INFO,512,1000", 50, false},
        {"PROGRESS,100,100,0", 50, true, 100},
        {"PROGRESS,200,100,51200", 50, false},               // same second: held back
        {"PROGRESS,BAD,17,8704", 50, true, 17, "BAD", 8704}, // at once
        {"PROGRESS,SPARED,18,9216", 50, true, 18, "SPARED", 9216},
        {"PROGRESS,WARN,19,9728,5", 50, true, 19, "WARN", 9728},
        {"PROGRESS,300,100,102400", 50, false},
        {"PROGRESS,400,100,153600", 51, true, 400},   // next second
        {"PROGRESS,1000,600,204800", 51, true, 1000}, // the last block, same second
        {"PROGRESS,FIN,1000,1,1", 51, false, 0, "", 0, true},
    };
    // Kept outside the loop because it carries the total and the second of the last report from
    // line to line. A fresh state for each step would lose both the max value and the throttling.
    VLScanState state;
    ns::Dict results;
    for (const auto& step : steps) {
        const VLScanRecord r = vl_scan_record(step.line, state, step.now, results);
        EXPECT_EQ(r.report.has_value(), step.reports) << step.line;
        EXPECT_EQ(r.fin, step.fin) << step.line;
        EXPECT_TRUE(r.trace.empty()) << step.line;
        // Steps without a report end here, since the checks below dereference it.
        if (!r.report) continue;
        EXPECT_EQ(r.report->uint64("current"), step.current) << step.line;
        // The total comes from the INFO line through the state; neither chunk nor block event
        // lines carry it.
        EXPECT_EQ(r.report->uint64("max"), 1000u) << step.line;
        // A plain chunk must lack both keys altogether, so that a reader can tell a block event by
        // the presence of "info".
        if (step.info.empty()) {
            EXPECT_FALSE(r.report->contains("info")) << step.line;
            EXPECT_FALSE(r.report->contains("addr")) << step.line;
        } else {
            EXPECT_EQ(r.report->string("info"), step.info) << step.line;
            EXPECT_EQ(r.report->uint64("addr"), step.addr) << step.line;
        }
    }
    // Bad blocks and the FIN line leave the results empty: finding damage is not a failure of the
    // scan itself, and only a failure puts "error" there.
    EXPECT_EQ(state.totalBlocks, 1000u);
    EXPECT_TRUE(results.empty()) << ns::Value(results).description();
}

// Whether the scan started is judged from the state: with no INFO line read before the error,
// "not_started" is set and a trace is given. The number moves behind the text, so "ERROR,16,The
// drive is mounted." becomes "The drive is mounted. (16)".
TEST(ScanRecords, AnErrorBeforeTheDeviceOpenedSaysTheScanNeverStarted)
{
    VLScanState state;
    ns::Dict results;
    auto r = vl_scan_record("ERROR,16,The drive is mounted.", state, 1, results);
    EXPECT_EQ(results.string("error"), "failed");
    EXPECT_EQ(results.string("info"), "The drive is mounted. (16)");
    EXPECT_EQ(results.get("not_started"), ns::Value(true));
    EXPECT_EQ(r.trace, "Scan: failed to open device");

    // After the INFO record an error is a failure of a scan that started;
    // a text with a comma is cut there.
    VLScanState opened;
    // A second dictionary is needed, because the "not_started" left in the first one would hide
    // whether the later error sets it.
    ns::Dict later;
    vl_scan_record("PROGRESS,INFO,512,8", opened, 1, later);
    r = vl_scan_record("ERROR,5,Attempt failed, badly", opened, 1, later);
    EXPECT_EQ(later.string("info"), "Attempt failed (5)");
    EXPECT_FALSE(later.contains("not_started"));
    EXPECT_TRUE(r.trace.empty());
}

// A malformed line must come back as a trace quoting it whole, with no report, no result and no
// change of state. The samples cover an empty line, unknown words, missing fields, text in place
// of a number and a negative block.
TEST(ScanRecords, LinesOutsideTheGrammarAreTracedAndChangeNothing)
{
    for (const std::string line : {"", "hello", "PROGRESS,BAD,x,1", "PROGRESS,BAD,1", "PROGRESS,abc", "PROGRESS,INFO,512",
                                   "PROGRESS,-3,1,1"}) {
        VLScanState state;
        // Set to a known value different from the time passed in, 9, so that a rejected line which
        // still moved the throttle clock would show.
        state.lastUpdate = 0;
        ns::Dict results;
        const auto r = vl_scan_record(line, state, 9, results);
        EXPECT_FALSE(r.report) << line;
        EXPECT_FALSE(r.fin) << line;
        EXPECT_EQ(r.trace, "Bad scan output: " + line);
        EXPECT_TRUE(results.empty()) << line;
        EXPECT_EQ(state.lastUpdate, 0) << line;
        // "PROGRESS,INFO,512" has a block size but no count, and must not leave a half-read total
        // behind.
        EXPECT_FALSE(state.totalBlocks) << line;
    }
    // DEBUG lines are a known kind: they are dropped silently, not traced as bad output.
    VLScanState state;
    ns::Dict results;
    EXPECT_TRUE(vl_scan_record("DEBUG,anything", state, 9, results).trace.empty());
}

// Counts 0, 7 and 35 have switches of their own, 3 and 34 are passed on as they are, and 36 and -4
// fall back to a single pass. Count 99 asks for a pattern taken from "data", written as upper-case
// hex without a prefix. If the pattern is absent or is a string there is no scheme at all, rather
// than a default one.
TEST(ShredArguments, TheSchemeWordFollowsThePassCount)
{
    struct Case {
        ns::Dict request;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {ns::Dict{{"numpasses", 0}}, "-z"},
        {ns::Dict{{"numpasses", 7}}, "-m"},
        {ns::Dict{{"numpasses", 35}}, "-h"},
        {ns::Dict{{"numpasses", 3}}, "-n 3"},
        {ns::Dict{{"numpasses", 34}}, "-n 34"},
        {ns::Dict{{"numpasses", 36}}, "-n 1"},
        {ns::Dict{{"numpasses", -4}}, "-n 1"},
        {ns::Dict{{"numpasses", 99}, {"data", 0xBEEF}}, "-u BEEF"},
        {ns::Dict{{"numpasses", 99}}, std::nullopt},
        {ns::Dict{{"numpasses", 99}, {"data", "BEEF"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vl_shred_scheme(c.request), c.want) << ns::Value(c.request).description();
}

// A scheme with a number, such as "-n 3", stays one element of the list. Files or a device go
// after "--" as they are; a free-space run has an empty file list, takes the path from the last
// parameter instead and adds -f.
TEST(ShredArguments, DeviceFilesAndFreeSpaceRuns)
{
    EXPECT_EQ(vl_shred_arguments(ns::Dict{{"numpasses", 35}}, "/b", {"/dev/sdz"}, std::nullopt),
              (Args{"-p", "-b", "131072", "-h", "-B", "/b", "--", "/dev/sdz"}));
    EXPECT_EQ(vl_shred_arguments(ns::Dict{{"numpasses", 3}, {"lowpri", true}}, "/b", {"/x/a", "/x/-b"}, std::nullopt),
              (Args{"-L", "-p", "-b", "131072", "-n 3", "-B", "/b", "--", "/x/a", "/x/-b"}));
    EXPECT_EQ(vl_shred_arguments(ns::Dict{{"numpasses", 0}}, "/b", {}, std::string("/mnt/x")),
              (Args{"-p", "-f", "-b", "131072", "-z", "-B", "/b", "--", "/mnt/x"}));
    // Without a scheme there is no command line, so a request for pattern 99 that lacks its data
    // cannot start the tool on the device.
    EXPECT_FALSE(vl_shred_arguments(ns::Dict{{"numpasses", 99}}, "/b", {"/dev/sdz"}, std::nullopt));
}

// The fields after the leading 0 are pass 2 of 7, block size 131072 and block 100 of 1000. One
// earlier pass is added to the position, 1 * 1000 + 100 = 1100, and the maximum covers the seven
// passes, 7 * 1000 = 7000.
TEST(ShredRecords, ADrivesPositionRunsAcrossPasses)
{
    ns::Dict results;
    const auto r = vl_shred_record("shred,0,2,7,131072,100,1000", results);
    ASSERT_TRUE(r.report);
    EXPECT_EQ(r.report->uint64("current"), 1100u);
    EXPECT_EQ(r.report->uint64("max"), 7000u);
    EXPECT_EQ(r.report->int64("pass"), 2);
    EXPECT_EQ(r.report->int64("totalpasses"), 7);
    EXPECT_EQ(r.report->int64("size"), 131072);
    EXPECT_FALSE(r.report->contains("info"));
    EXPECT_FALSE(r.stop);
}

// Positions grow over passes and temporary files. The sync line shows that file 1 holds 500
// blocks, so block 200 of pass 3 is 200 + 2 * 500 = 1200. File 2 starts after block 500: its block
// 501 counts as 1, and the seven finished passes over file 1 add 3500, giving 3501.
TEST(ShredRecords, AFreeSpacePositionRunsAcrossTemporaryFilesAndPasses)
{
    struct Step {
        std::string line;
        std::optional<std::uint64_t> current; // none: a report without "current"
        std::string info = {};
    };
    const std::vector<Step> steps = {
        {"shreda,1,1,7,131072,0,0", 0, "alloctmp"},
        {"shred,1,1,7,131072,1,1000", 1},
        {"sync,1,1,7,131072,500,1000", std::nullopt, "flushing"},
        {"shred,1,3,7,131072,200,1000", 200 + 2 * 500},
        {"shred,2,1,7,131072,501,1000", 1 + 7 * 500},
    };
    // The parser keeps its scratch values, under keys with dollar signs, in the same dictionary as
    // the results. The steps must share it, or the 500 blocks learned from the sync line would be
    // lost to the lines after it.
    ns::Dict results;
    for (const auto& step : steps) {
        const auto r = vl_shred_record(step.line, results);
        ASSERT_TRUE(r.report) << step.line;
        // Both sides are optionals, so an expected empty value also checks that the key is absent,
        // as in the flushing report, and not merely zero.
        EXPECT_EQ(r.report->uint64("current"), step.current) << step.line;
        EXPECT_EQ(r.report->string("info").value_or(""), step.info) << step.line;
    }
    EXPECT_EQ(results.uint64("$chunkBlkCount$"), 500u);
    EXPECT_EQ(results.uint64("$prevChunkOff$"), 500u);
    // A new path clears the scratch keys.
    const auto path = vl_shred_record("spath,/x/a,b", results);
    // Only the first comma separates the record word from the path; later ones belong to the file
    // name.
    ASSERT_TRUE(path.report);
    EXPECT_EQ(path.report->string("fspath"), "/x/a,b");
    // If these stayed, the next path would start from the block count and offset of the one
    // before.
    EXPECT_FALSE(results.contains("$prevChunk$"));
    EXPECT_FALSE(results.contains("$chunkBlkCount$"));
}

// Failing, stopping and tracing are separate outcomes. An ERROR line or an unknown word does the
// first two. A pass number refused as out of range stops the run and is traced but writes no
// "error", so a caller has to look at stop as well as failed.
TEST(ShredRecords, ErrorsEndTheRunAndWarningsOnlyTrace)
{
    struct Case {
        std::string line;
        bool failed;
        bool stop;
        bool traced;
    };
    const std::vector<Case> cases = {
        {"ERROR,5,Write failed", true, true, false},
        {"bogus,1", true, true, false},
        {"WARN,something", false, false, true},
        {"vlse(12) malloc: warning", false, false, false},
        {"DEBUG,x", false, false, false},
        {"shred,0,0,7,131072,1,10", false, true, true}, // pass below 1
        {"shred,0,8,7,131072,1,10", false, false, false}, // handled as a drive record
        {"sync,0,9,7,131072,1,10", false, true, true}, // pass above the total
    };
    for (const auto& c : cases) {
        // Fresh for each case: an "error" left by a failed line would spoil the check that the
        // harmless lines set none.
        ns::Dict results;
        const auto r = vl_shred_record(c.line, results);
        EXPECT_EQ(r.failed, c.failed) << c.line;
        EXPECT_EQ(r.stop, c.stop) << c.line;
        EXPECT_EQ(!r.trace.empty(), c.traced) << c.line;
        EXPECT_EQ(results.string("error").value_or(""), c.failed ? "failed" : "") << c.line;
        // The raw line is kept, including its "ERROR,5," prefix, unlike scan errors, where the
        // number is moved behind the text.
        if (c.failed) {
            EXPECT_EQ(results.string("info"), c.line);
        }
    }
}

// The caller owns the second of the last report and passes it to each call. The first line at
// second 10 is reported, the next in the same second is held back, and the one at second 11
// passes. VPROGRESS counts as progress in either case of letters and shares the same clock.
TEST(DuplicateRecords, ProgressIsThrottledAndPromptsAreNot)
{
    std::int64_t last = 0;
    ns::Dict results;
    auto r = vl_duplicate_record("PROGRESS,x,4096,65536", last, 10, results);
    ASSERT_TRUE(r.report);
    EXPECT_EQ(r.report->uint64("current"), 4096u);
    EXPECT_EQ(r.report->uint64("max"), 65536u);
    EXPECT_FALSE(vl_duplicate_record("VPROGRESS,x,8192,65536", last, 10, results).report);
    EXPECT_TRUE(vl_duplicate_record("vprogress,x,8192,65536", last, 11, results).report);

    // Sent although second 11 has already had its report, because the tool is waiting for a reply.
    // The empty answer means that the client has to decide.
    r = vl_duplicate_record("PROMPT,BADBLK,0x2000", last, 11, results);
    ASSERT_TRUE(r.report);
    EXPECT_EQ(r.report->string("name"), "BADBLK");
    EXPECT_EQ(r.report->uint64("addr"), 0x2000u);
    EXPECT_FALSE(r.answer);
    // Once the client asked to skip all, the tool is answered here.
    results.set("ASKIPBLK", true);
    // Offsets are read with the base their prefix tells: 0x2000 above is hex, and 010 is octal,
    // hence the 8 in the trace.
    r = vl_duplicate_record("PROMPT,BADBLK,010", last, 11, results);
    EXPECT_FALSE(r.report);
    EXPECT_EQ(r.answer, std::optional<std::string>("y\n"));
    EXPECT_NE(r.trace.find("offset 8 "), std::string::npos) << r.trace;
    // Skipping all applies to bad blocks only. A prompt of another name gets "n", even with the
    // key set, and is not shown to the client.
    r = vl_duplicate_record("PROMPT,OTHER,1", last, 11, results);
    EXPECT_EQ(r.answer, std::optional<std::string>("n\n"));
    EXPECT_FALSE(r.report);
}

// The failing side is a high bit of the error number: 33554448 is 33554432 + 16 and names the
// source, 67108880 is 67108864 + 16 and names the target. The bit is removed before the number is
// put behind the text, so both read (16). A number without either bit gives no "type". Commas in
// the text survive here, and a program name before ERROR is skipped.
TEST(DuplicateRecords, AnErrorTellsWhichSideFailedAndClearsThoseBits)
{
    struct Case {
        std::string line;
        std::string type; // "" for none
        std::string info;
    };
    const std::vector<Case> cases = {
        {"ERROR,33554448,The source drive is mounted.", "s", "The source drive is mounted. (16)"},
        {"ERROR,67108880,Target, gone", "t", "Target, gone (16)"},
        {"vldupe: ERROR,5,plain", "", "plain (5)"},
    };
    for (const auto& c : cases) {
        std::int64_t last = 0;
        ns::Dict results;
        const auto r = vl_duplicate_record(c.line, last, 1, results);
        EXPECT_EQ(r.kind, VLDuplicateRecord::Kind::error) << c.line;
        EXPECT_EQ(results.string("error"), "failed");
        EXPECT_EQ(results.string("info"), c.info);
        EXPECT_EQ(results.string("type").value_or(""), c.type) << c.line;
    }
    // The remaining kinds share one dictionary, so a single check at the end shows that none of
    // them wrote a result.
    std::int64_t last = 0;
    ns::Dict results;
    EXPECT_EQ(vl_duplicate_record("WARN,slow", last, 1, results).kind, VLDuplicateRecord::Kind::warning);
    EXPECT_EQ(vl_duplicate_record("DEBUG,x", last, 1, results).kind, VLDuplicateRecord::Kind::debug);
    EXPECT_EQ(vl_duplicate_record("Checking catalog", last, 1, results).kind, VLDuplicateRecord::Kind::unknown);
    EXPECT_TRUE(results.empty());
}

} // namespace

namespace {

// The caller tells whether the volume is mounted writable; it is an input here, like the request
// and the variant. An empty want means that the request must get no command.
struct FsckCase {
    const char* name;
    ns::Dict request;
    VLFsckVariant variant;
    bool mountedWritable;
    std::optional<std::vector<std::string>> want; // tool first, then its arguments
};

// The variant picks the main switch: -n to check, -y to repair, -r to rebuild. Only fsck_hfs gets
// -f, and -l when the volume is mounted writable or a live check is asked. ExFAT and APFS volumes
// mounted writable get no command instead of a live one. Type 14 can be repaired but not checked,
// and only an HFS type gets a rebuild.
TEST(FsckCommand, EachTypeGetsItsCheckerAndTheVariantsOptions)
{
    using V = VLFsckVariant;
    const std::string d = "/dev/sdz1";
    const std::vector<FsckCase> cases = {
        {"hfs unmounted", ns::Dict{{"type", 4}}, V::check, false,
         Args{"fsck_hfs", "-n", "-d", "-f", "-x", d}},
        {"hfs mounted rw: live", ns::Dict{{"type", 4}}, V::check, true,
         Args{"fsck_hfs", "-l", "-n", "-d", "-f", "-x", d}},
        {"hfs live asked", ns::Dict{{"type", 2}, {"liveCheck", true}}, V::check, false,
         Args{"fsck_hfs", "-l", "-n", "-d", "-f", "-x", d}},
        {"hfs quick", ns::Dict{{"type", 5}, {"minimalCheck", true}}, V::check, false, Args{"vlfs", "-c", d}},
        {"exfat quick is a plain check", ns::Dict{{"type", 13}, {"minimalCheck", true}}, V::check, false,
         Args{"fsck_exfat", "-n", "-d", "-x", d}},
        {"exfat mounted rw", ns::Dict{{"type", 13}}, V::check, true, std::nullopt},
        {"fat", ns::Dict{{"type", 10}}, V::check, false, Args{"fsck_msdos", "-n", "-d", "-x", d}},
        {"apfs volume", ns::Dict{{"type", 15}}, V::check, false, Args{"fsck_apfs", "-n", "-d", "-x", d}},
        {"apfs volume mounted rw: no live check here", ns::Dict{{"type", 15}}, V::check, true, std::nullopt},
        {"apfs container check", ns::Dict{{"type", 14}}, V::check, false, std::nullopt},
        {"apfs container repair", ns::Dict{{"type", 14}}, V::repair, false, Args{"fsck_apfs", "-y", "-d", "-x", d}},
        {"exfat repair", ns::Dict{{"type", 13}}, V::repair, false, Args{"fsck_exfat", "-y", "-d", "-x", d}},
        {"hfs rebuild", ns::Dict{{"type", 3}}, V::rebuild, false, Args{"fsck_hfs", "-r", "-d", "-f", "-x", d}},
        {"exfat rebuild", ns::Dict{{"type", 13}}, V::rebuild, false, std::nullopt},
        {"apfs rebuild", ns::Dict{{"type", 15}}, V::rebuild, false, std::nullopt},
        {"ext4", ns::Dict{{"type", 16}}, V::check, false, std::nullopt},
        {"no type", ns::Dict{}, V::repair, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = vl_fsck_command(c.request, c.variant, d, c.mountedWritable);
        // Stays empty when there is no command, so one comparison covers both the refused requests
        // and the command lines.
        std::optional<Args> line;
        if (got) {
            line = Args{got->tool};
            line->insert(line->end(), got->args.begin(), got->args.end());
            // The flag must be set for vlfs and for no other tool. A quick check asked for exFAT
            // runs the ordinary checker, so the request alone does not tell which tool was chosen.
            EXPECT_EQ(got->quick, got->tool == "vlfs") << c.name;
        }
        EXPECT_EQ(line, c.want) << c.name;
    }
}

// Placeholders count from 1 and may stand for numbers: with these parameters "Checking %1$@
// (%2$@%)" becomes "Checking disk2s1 (7%)", the last percent sign being plain text. "%3$@" has no
// third parameter, so a fixed message replaces the text and even an INFORMATION message turns into
// an error. A missing verbosity gives log level 0.
TEST(FsckMessages, BecomeProgressMessagesAndErrors)
{
    struct Case {
        const char* name;
        ns::Dict message;
        ns::Dict want;
    };
    const ns::Array params{ns::Value("disk2s1"), ns::Value(7)};
    const std::vector<Case> cases = {
        {"progress", ns::Dict{{"fsck_msg_type", "PROGRESS"}, {"parameters", ns::Array{ns::Value(42)}}},
         ns::Dict{{"current", 42}, {"max", 100}}},
        {"progress without a number", ns::Dict{{"fsck_msg_type", "PROGRESS"}, {"parameters", ns::Array{ns::Value("x")}}},
         ns::Dict{}},
        {"verify with placeholders",
         ns::Dict{{"fsck_msg_type", "VERIFY"}, {"fsck_msg_string", "Checking %1$@ (%2$@%)"}, {"parameters", params},
                  {"fsck_verbosity", 1}},
         ns::Dict{{"type", "fsck"}, {"info", "Checking disk2s1 (7%)"}, {"log_level", 1}}},
        {"information as a one-value dictionary",
         ns::Dict{{"fsck_msg_type", "INFORMATION"}, {"fsck_msg_string", ns::Dict{{"en", "Hello"}}}},
         ns::Dict{{"type", "fsck"}, {"info", "Hello"}, {"log_level", 0}}},
        {"error", ns::Dict{{"fsck_msg_type", "ERROR"}, {"fsck_msg_string", "Bad %1$@"}, {"parameters", params}},
         ns::Dict{{"type", "fsck"}, {"info", "Bad disk2s1"}, {"log_level", 0}, {"error", "fsck_err"}}},
        {"fail", ns::Dict{{"fsck_msg_type", "FAIL"}, {"fsck_msg_string", "Corrupt"}},
         ns::Dict{{"type", "fsck"}, {"info", "Corrupt"}, {"log_level", 0}, {"error", "fsck_fail"}}},
        {"fail without text", ns::Dict{{"fsck_msg_type", "FAIL"}}, ns::Dict{{"error", "fsck_fail"}}},
        {"placeholder past the parameters",
         ns::Dict{{"fsck_msg_type", "INFORMATION"}, {"fsck_msg_string", "x %3$@"}, {"parameters", params}},
         ns::Dict{{"type", "fsck"}, {"info", "fsck parse positional param not in range"}, {"log_level", 0},
                  {"error", "fsck_err"}}},
        {"unknown kind", ns::Dict{{"fsck_msg_type", "OTHER"}, {"fsck_msg_string", "x"}}, ns::Dict{}},
    };
    // Whole dictionaries are compared, so a surplus key fails as well; an empty one means there is
    // nothing to report.
    for (const auto& c : cases)
        EXPECT_EQ(ns::Value(vl_fsck_message_report(c.message)), ns::Value(c.want)) << c.name;
}

// Here the error number stays apart as "errCode" and the text is kept whole, commas included. An
// error of this tool is reported as a check that never started.
TEST(FsckQuickRecords, StepsErrorsAndOtherLines)
{
    auto r = vl_fsck_quick_record("CK,PROGRESS,Checking catalog");
    EXPECT_TRUE(r.step);
    EXPECT_EQ(ns::Value(r.report), ns::Value(ns::Dict{{"info", "Checking catalog"}}));
    r = vl_fsck_quick_record("ERROR,2,Could not open /dev/sdz1, sorry");
    EXPECT_TRUE(r.error);
    EXPECT_EQ(ns::Value(r.report), ns::Value(ns::Dict{{"error", "failed"},
                                                       {"info", "Could not open /dev/sdz1, sorry"},
                                                       {"errCode", 2},
                                                       {"not_started", true}}));
    r = vl_fsck_quick_record("ERROR,no comma");
    // An ERROR line without a number and text still sets the flag but has an empty report, so a
    // caller must test the flag and not the report.
    EXPECT_TRUE(r.error);
    EXPECT_TRUE(r.report.empty());
    r = vl_fsck_quick_record("something else");
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.step);
    EXPECT_TRUE(r.report.empty());
}

} // namespace

namespace {

// Characters are removed first and the rest is cut to 11: "my:disk.name*" keeps its final E, which
// cutting first would lose. FAT names are also put in upper case, accented letters included, and a
// name with nothing left becomes UNTITLED.
TEST(FormatNames, FatAndExfatNamesAreCleanedAndCut)
{
    const std::vector<std::pair<std::string, std::string>> fat = {
        {"my:disk.name*", "MYDISKNAME"},
        {"abcdefghijklmnop", "ABCDEFGHIJK"},
        {"caf\u00e9 \u00fcber", "CAF\u00c9 \u00dcBER"},
        {"\u65e5\u672c", "UNTITLED"},  // no Windows-1252 code
        {"...", "UNTITLED"},
        {"", "UNTITLED"},
        {"\xff\xfe", "UNTITLED"},      // not UTF-8
    };
    for (const auto& [in, want] : fat) EXPECT_EQ(vl_fat_volume_name(in), want) << in;
    // ExFAT names keep their case and their Japanese characters. The second name has 17 characters
    // but only 9 after cleaning, so nothing is cut; cutting first would leave "abcdef". There is
    // no fallback: a name made only of forbidden characters comes back empty.
    const std::vector<std::pair<std::string, std::string>> exfat = {
        {"abcdefghijklmnopqrst", "abcdefghijk"},
        {"a:b\\c/d*e?f<g>h|i", "abcdefghi"},
        {"\u65e5\u672c", "\u65e5\u672c"},
        {"::", ""},
    };
    for (const auto& [in, want] : exfat) EXPECT_EQ(vl_exfat_volume_name(in), want) << in;
}

// A missing or empty name becomes "Untitled" for HFS, and type 5 adds -s. FAT and exFAT names go
// through their cleaning first, so "Twenty characters!!!" is cut to the 11 characters "Twenty
// char". Types 14 and 16 and a request without a type get no command.
TEST(FormatCommand, EachTypeGetsItsFormatter)
{
    const std::string d = "/dev/sdz1";
    const std::vector<std::pair<ns::Dict, std::optional<Args>>> cases = {
        {ns::Dict{{"type", 4}}, Args{"newfs_hfs", "-J", "-v", "Untitled", d}},
        {ns::Dict{{"type", 2}, {"name", "Old"}}, Args{"newfs_hfs", "-J", "-v", "Old", d}},
        {ns::Dict{{"type", 5}, {"name", ""}}, Args{"newfs_hfs", "-s", "-J", "-v", "Untitled", d}},
        {ns::Dict{{"type", 10}, {"name", "my:disk"}}, Args{"newfs_msdos", "-F", "32", "-v", "MYDISK", d}},
        {ns::Dict{{"type", 13}, {"name", "Twenty characters!!!"}}, Args{"newfs_exfat", "-v", "Twenty char", d}},
        {ns::Dict{{"type", 15}, {"name", "Mac"}}, Args{"newfs_apfs", "-i", "-v", "Mac", d}},
        {ns::Dict{{"type", 14}}, std::nullopt},
        {ns::Dict{{"type", 16}}, std::nullopt},
        {ns::Dict{}, std::nullopt},
    };
    for (const auto& [request, want] : cases) {
        const auto got = vl_format_command(request, d);
        std::optional<Args> line;
        if (got) {
            line = Args{got->tool};
            line->insert(line->end(), got->args.begin(), got->args.end());
            // Tied to the tool actually chosen, so a caller can rely on the flag without comparing
            // tool names.
            EXPECT_EQ(got->apfs, got->tool == "newfs_apfs");
        }
        EXPECT_EQ(line, want) << ns::Value(request).description();
    }
}

} // namespace
