/*
 * Checks how smartctl's JSON becomes a status code and a succeeded flag, how that pair travels as
 * a five-byte reply, and which disk names lead to a smartctl run at all. The string builders make
 * documents that vary in the fields under test, and the case table feeds them straight to the
 * parser. The last test goes the whole way instead, with a fake disk table and a script that logs
 * its arguments and prints such a document.
 */
#include "smartservice/smart_reading.h"

#include "testing/fake_sysfs.h"
#include "testing/fake_tool.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// smartctl documents written from its documented fields: the parts that
// the reading looks at, around what a real drive reports.
std::string ata_document(bool passed, int self_test_value, const std::string& attribute_rows,
                         const std::string& log_rows = "")
{
    // self_test_value is the raw status byte: the high four bits are the result and the low four
    // the part still to run, in tenths, so 0xf3 is a running test with 30% left. The "passed":true
    // beside it stays fixed even for failing bytes, so the 0x70 case shows that the value is what
    // counts.
    return R"({"json_format_version":[1,0],"smartctl":{"version":[7,3],"exit_status":0},
      "device":{"name":"/dev/sda","type":"sat","protocol":"ATA"},
      "smart_support":{"available":true,"enabled":true},
      "smart_status":{"passed":)" +
           std::string(passed ? "true" : "false") + R"(},
      "ata_smart_data":{"offline_data_collection":{"status":{"value":0}},
        "self_test":{"status":{"value":)" +
           std::to_string(self_test_value) + R"(,"passed":true}}},
      "ata_smart_attributes":{"revision":16,"table":[)" +
           attribute_rows + R"(]},
      "ata_smart_self_test_log":{"standard":{"revision":1,"table":[)" +
           log_rows + R"(],"count":1}}})";
}

// One row of the attribute table. value also fills worst, and the raw value is fixed, so rows
// differ only in id, name, value, thresh, prefailure and when_failed.
std::string attribute(int id, const char* name, int value, int thresh, bool prefailure, const char* when_failed)
{
    return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","value":)" + std::to_string(value) +
           R"(,"worst":)" + std::to_string(value) + R"(,"thresh":)" + std::to_string(thresh) +
           R"(,"when_failed":")" + when_failed + R"(","flags":{"value":51,"prefailure":)" +
           (prefailure ? "true" : "false") + R"(},"raw":{"value":0,"string":"0"}})";
}

std::string log_entry(int status_value)
{
    return R"({"type":{"value":1,"string":"Short offline"},"status":{"value":)" + std::to_string(status_value) +
           R"(,"string":"x"},"lifetime_hours":100})";
}

// critical_warning is written under smart_status and in the health log alike, so the two places
// agree in each case. last_result is the result code of the one logged self-test.
std::string nvme_document(bool passed, int critical_warning, int last_result)
{
    return R"({"json_format_version":[1,0],"smartctl":{"version":[7,3],"exit_status":0},
      "device":{"name":"/dev/nvme0","type":"nvme","protocol":"NVMe"},
      "smart_support":{"available":true,"enabled":true},
      "smart_status":{"passed":)" +
           std::string(passed ? "true" : "false") + R"(,"nvme":{"value":)" + std::to_string(critical_warning) + R"(}},
      "nvme_smart_health_information_log":{"critical_warning":)" +
           std::to_string(critical_warning) + R"(,"temperature":35,"available_spare":100,
        "available_spare_threshold":10,"percentage_used":3,"media_errors":0},
      "nvme_self_test_log":{"current_self_test_operation":{"value":0},"table":[
        {"self_test_code":{"value":1},"self_test_result":{"value":)" +
           std::to_string(last_result) + R"(},"power_on_hours":10}]}})";
}

TEST(SmartReading, SmartctlDocumentsMapToStatusCodes)
{
    // 100 over a threshold of 10 is fine, while 10 at 10 has failed. The temperature row has
    // threshold 0 and is not pre-failure, so it must not change the verdict.
    const std::string healthy = attribute(5, "Reallocated_Sector_Ct", 100, 10, true, "") + "," +
                                attribute(194, "Temperature_Celsius", 64, 0, false, "");
    const std::string at_threshold = attribute(5, "Reallocated_Sector_Ct", 10, 10, true, "now") + "," +
                                     attribute(194, "Temperature_Celsius", 64, 0, false, "");
    const std::string failed_in_past = attribute(5, "Reallocated_Sector_Ct", 90, 10, true, "past");
    // A drive found failing is still a successful reading; succeeded is false only with -2, no
    // support, and -1, no usable answer. The self-test byte is weighed together with the health
    // check: a running test gives 0 on a healthy drive (0xf3) but 1 when the check failed (0xf2).
    // A failed check with a clean self-test gives 21.
    struct Case {
        const char* what;
        std::string document;
        std::int32_t status;
        bool succeeded;
    } cases[] = {
        {"healthy ATA drive", ata_document(true, 0, healthy, log_entry(0)), 0, true},
        {"self-test running on a healthy drive", ata_document(true, 0xf3, healthy), 0, true},
        {"attribute failed in the past only", ata_document(true, 0, failed_in_past), 0, true},
        // A pre-fail attribute at its threshold is never "verified", whatever the self-test said.
        {"pre-fail attribute at its threshold", ata_document(true, 0, at_threshold), 21, true},
        {"health check failed, last test fine", ata_document(false, 0, healthy), 21, true},
        {"health check failed, read failure", ata_document(false, 0x70, healthy), 24, true},
        {"health check failed, electrical failure", ata_document(false, 0x50, healthy), 22, true},
        {"health check failed, test running", ata_document(false, 0xf2, healthy), 1, true},
        {"health check failed, reserved status", ata_document(false, 0x90, healthy), 25, true},
        // A failed self-test on an otherwise healthy drive is not "verified" either.
        {"last logged self-test failed reading", ata_document(true, 0, healthy, log_entry(0x75)), 24, true},
        {"current self-test ended in a servo failure", ata_document(true, 0x60, healthy), 23, true},
        {"healthy NVMe drive", nvme_document(true, 0, 0), 0, true},
        {"NVMe spare below threshold", nvme_document(true, 0x01, 0), 21, true},
        {"NVMe reliability degraded", nvme_document(false, 0x04, 0), 21, true},
        {"NVMe self-test failed, segment known", nvme_document(true, 0, 7), 24, true},
        {"NVMe self-test fatal error", nvme_document(true, 0, 5), 20, true},
        {"loop device: no S.M.A.R.T. at all",
         R"({"smartctl":{"messages":[{"string":"/dev/loop0: Unable to detect device type","severity":"error"}],
             "exit_status":1}})",
         -2, false},
        {"support not available", R"({"smart_support":{"available":false}})", -2, false},
        {"health check did not answer", R"({"smart_support":{"available":true,"enabled":true}})", -1, false},
        {"not a document", "smartctl: command failed", -1, false},
    };
    for (const auto& c : cases) {
        const auto r = dmservice::reading_from_smartctl_json(c.document);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.succeeded, c.succeeded) << c.what;
    }
}

TEST(SmartReading, SelfTestStatusTable)
{
    // The index is the high half of the status byte: 0x70 >> 4 is 7, which gives 24. Values 8 to
    // 14 share 25, and 15, a test still running, gives 1.
    const std::int32_t expected[16] = {0, 2, 3, 20, 21, 22, 23, 24, 25, 25, 25, 25, 25, 25, 25, 1};
    for (unsigned s = 0; s < 16; ++s)
        EXPECT_EQ(dmservice::self_test_status_code(s), expected[s]) << s;
}

TEST(SmartReading, ReplyIsFiveLittleEndianBytes)
{
    const auto data = dmservice::encode_reply({-2, false});
    ASSERT_EQ(data.length(), 5u);
    // -2 is 0xfffffffe, so the low byte fe comes first; the fifth byte is succeeded. The length is
    // given because the literal holds a zero byte that would otherwise end the string early.
    EXPECT_EQ(std::string(data.view()), std::string("\xfe\xff\xff\xff\x00", 5));
    for (const dmservice::smart_reading r : {dmservice::smart_reading{24, true}, dmservice::smart_reading{-1, false}}) {
        const auto back = dmservice::decode_reply(dmservice::encode_reply(r));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->status, r.status);
        EXPECT_EQ(back->succeeded, r.succeeded);
    }
    EXPECT_FALSE(dmservice::decode_reply(ns::Data(std::string_view("\0\0\0\0", 4))));
    EXPECT_FALSE(dmservice::decode_reply(ns::Data(std::string_view("\0\0\0\0\0\0", 6))));
}

// The drive is read with "smartctl --json -a /dev/<name>" for a whole disk
// the disk table knows, and for nothing else.
TEST(SmartReading, OnlyWholeDisksOfTheDiskTableAreRead)
{
    velmora_test::ScratchDir dir("smart_reading");
    velmora_test::fake_sysfs sys(dir / "sys");
    sys.disk("sda", "8:0", 4096);
    sys.partition("sda", "sda1", "8:1", 1, 2048, 1024);
    const std::string args = dir / "args";
    dmservice::reader_options o;
    o.sysfs_root = sys.root();
    // The script exits with 24 after printing, so the reading must use the output in spite of a
    // nonzero status. Self-test byte 0x40 has result 4, which gives 21. Arguments are appended, so
    // a second run would leave a second line.
    o.smartctl = velmora_test::fake_tool(dir, "smartctl",
                                         "echo \"$@\" >>'" + args + "'\ncat <<'EOF'\n" +
                                             ata_document(false, 0x40, attribute(5, "R", 10, 10, true, "now")) +
                                             "\nEOF\nexit 24");
    const auto r = dmservice::read_smart_status("sda", o);
    EXPECT_EQ(r.status, 21);
    EXPECT_TRUE(r.succeeded);
    EXPECT_EQ(velmora_test::readFile(args), "--json -a /dev/sda\n");
    for (const char* name : {"sda1", "sdz", "../sda", ""}) {
        const auto n = dmservice::read_smart_status(name, o);
        EXPECT_EQ(n.status, -1) << name;
        EXPECT_FALSE(n.succeeded) << name;
    }
    // Still one line: the four refused names never started smartctl.
    EXPECT_EQ(velmora_test::readFile(args), "--json -a /dev/sda\n");

    // A smartctl that hangs is stopped and the reading fails.
    o.smartctl = velmora_test::fake_tool(dir, "slow", "sleep 30");
    // In seconds, and far below the script's 30.
    o.time_limit = 0.3;
    EXPECT_EQ(dmservice::read_smart_status("sda", o).status, -1);
}

}  // namespace
