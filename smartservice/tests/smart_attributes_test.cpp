/*
 * Checks how smartctl documents become attribute records, how records survive the trip through
 * bytes, and how a service process answers for them. The helpers row, ata and nvme build the JSON
 * text, and the ATA cases start from one healthy set of rows. The fixture puts a logging fake tool
 * and a fake disk table in a scratch folder and starts the service on a socket there, so a test
 * sees both the answer and whether the tool ran. The client test runs without a service.
 */
#include "smartservice/smart_attributes.h"

#include "platform/foundation/plist.h"
#include "smartservice/smart_service.h"
#include "testing/fake_sysfs.h"
#include "testing/fake_tool.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "smartservice/tests/service_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using namespace std::chrono_literals;

// smartctl documents written from its documented fields (json_format_version
// 1.0): what the reader looks at, around what real drives report.
struct Row {
    int id;
    int value;
    int worst;
    // Unset leaves the key out of the row, which is a different document from one with a threshold
    // of 0.
    std::optional<int> thresh;
    bool prefailure;
    long long raw;
    const char* when_failed = "";
};

std::string row(const Row& r)
{
    std::string s = R"({"id":)" + std::to_string(r.id) + R"(,"name":"Attr","value":)" + std::to_string(r.value) +
                    R"(,"worst":)" + std::to_string(r.worst);
    if (r.thresh)
        s += R"(,"thresh":)" + std::to_string(*r.thresh);
    // The number and the boolean agree on bit 0: 51 (0x33) has it set and 50 (0x32) has it clear.
    s += R"(,"when_failed":")" + std::string(r.when_failed) + R"(","flags":{"value":)" +
         std::to_string(r.prefailure ? 51 : 50) + R"(,"string":"PO-R--","prefailure":)" +
         (r.prefailure ? "true" : "false") + R"(,"updated_online":true},"raw":{"value":)" + std::to_string(r.raw) +
         R"(,"string":"x"}})";
    return s;
}

// extra is pasted in after the attribute object, so it must begin with a comma. The other
// arguments change only their own fields, which lets a case differ from a healthy document in a
// single point.
std::string ata(bool passed, const std::vector<Row>& rows, const std::string& extra = "", bool enabled = true)
{
    std::string table;
    for (const auto& r : rows)
        table += (table.empty() ? "" : ",") + row(r);
    return R"({"json_format_version":[1,0],"smartctl":{"version":[7,3],"exit_status":0},
      "device":{"name":"/dev/sda","type":"sat","protocol":"ATA"},
      "smart_support":{"available":true,"enabled":)" +
           std::string(enabled ? "true" : "false") + R"(},
      "smart_status":{"passed":)" +
           (passed ? "true" : "false") + R"(},
      "ata_smart_attributes":{"revision":16,"table":[)" +
           table + "]}" + extra + "}";
}

// passed stays true whatever the warning, so a status of 0 from such a document can come only from
// critical_warning. The limits are fixed at 70 and 85, which later tests expect.
std::string nvme(int critical_warning, int temperature)
{
    return R"({"json_format_version":[1,0],"smartctl":{"version":[7,3],"exit_status":0},
      "device":{"name":"/dev/nvme0","type":"nvme","protocol":"NVMe"},
      "smart_support":{"available":true,"enabled":true},
      "smart_status":{"passed":true,"nvme":{"value":)" +
           std::to_string(critical_warning) + R"(}},
      "nvme_smart_health_information_log":{"critical_warning":)" +
           std::to_string(critical_warning) + R"(,"temperature":)" + std::to_string(temperature) + R"(,
        "available_spare":100,"available_spare_threshold":10,"percentage_used":3,"media_errors":0},
      "temperature":{"current":)" +
           std::to_string(temperature) + R"(,"op_limit_max":70,"critical_limit_max":85}})";
}

// Attribute 194's raw bytes 5 to 10: current 35 °C in the low byte, then
// the minimum 18 and maximum 45 in the next bytes, as some drives pack them.
constexpr long long kTemperatureRaw = 0x2D1223LL;

// Eight rows, seven of them watched. Attribute 5 must stay at index 1, because the edge cases
// change it by position. 173, 177 and 182 are left out, so their bits must not appear in present.
const std::vector<Row> kHealthy = {
    {1, 200, 200, 51, true, 0},        // not watched
    {5, 100, 100, 10, true, 3},        // reallocated sectors
    {9, 95, 95, 0, false, 12345},      // power-on hours
    {187, 100, 100, 0, false, 0},
    {188, 100, 100, 0, false, 0x000100020003LL},
    {194, 35, 45, 0, false, kTemperatureRaw},
    {197, 200, 200, 0, false, 0},
    {198, 100, 253, 0, false, 0},
};

TEST(SmartAttributes, SmartctlDocumentsFillTheWatchedSlots)
{
    const auto r = KT::attributes_from_smartctl_json(ata(true, kHealthy));
    // The seven watched rows give 0xBF and the status slot adds the top bit, 0x800000BF in all.
    // Equality also shows that attribute 1 set nothing.
    EXPECT_EQ(r.present, 0x1u | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x80 | KT::kSMARTStatusBit);
    ASSERT_TRUE(r.slot(5));
    // The values follow the struct's order, in which raw comes before number: raw 3, then number
    // 5.
    EXPECT_EQ(*r.slot(5), (KT::smart_attribute{0x1, 1, 3, 5, 100, 100, 10}));
    EXPECT_EQ(*r.slot(9), (KT::smart_attribute{0x80, 0, 12345, 9, 95, 95, 0}));
    // This raw value needs more than 32 bits, so cutting it to a smaller type on the way would
    // show.
    EXPECT_EQ(r.slot(188)->raw, 0x000100020003ULL);
    EXPECT_EQ(r.slot(198)->worst, 253);
    // The temperature is the raw byte, never the normalised value.
    EXPECT_EQ(r.slot(194)->raw, 35u);
    EXPECT_EQ(r.temperature(), 35);
    EXPECT_EQ(*r.slot(255), (KT::smart_attribute{KT::kSMARTStatusBit, 1, 1, 255, 1, 1, 0}));
    EXPECT_EQ(r.slot(1), nullptr);
    // Unwatched slots stay clear.
    EXPECT_EQ(*r.slot(173), KT::smart_attribute{});
    EXPECT_FALSE(r.disabled);
}

TEST(SmartAttributes, EdgeCasesOfTheDocument)
{
    auto without = [](int id) {
        std::vector<Row> rows;
        for (const auto& r : kHealthy)
            if (r.id != id)
                rows.push_back(r);
        return rows;
    };
    // Both copies change attribute 5: one loses its threshold, the other sits exactly on it, 10
    // against 10.
    std::vector<Row> noThreshold = kHealthy;
    noThreshold[1].thresh.reset();
    std::vector<Row> atThreshold = kHealthy;
    atThreshold[1] = {5, 10, 10, 10, true, 2000, "now"};

    struct Case {
        const char* what;
        std::string json;
        std::uint32_t present;
        std::optional<int> temperature;
        int status;  // the status slot's raw value; -1 without one
        bool disabled;
    };
    const std::uint32_t all = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x80 | KT::kSMARTStatusBit;
    // A failing drive keeps its bits, since present tells which slots were filled and not how they
    // fare; the status value is what turns 0. Switched off and unsupported both leave present at
    // 0, and only disabled tells them apart.
    const std::vector<Case> cases = {
        {"194 absent", ata(true, without(194)), all & ~KT::kSMARTTemperatureBit, std::nullopt, 1, false},
        {"194 absent, temperature.current", ata(true, without(194), R"(,"temperature":{"current":41})"), all, 41, 1,
         false},
        {"pre-failure attribute at its threshold", ata(false, atThreshold), all, 35, 0, false},
        {"no threshold for 5", ata(true, noThreshold), all, 35, 1, false},
        {"NVMe with a critical warning", nvme(4, 38), KT::kSMARTTemperatureBit | KT::kSMARTStatusBit, 38, 0, false},
        {"healthy NVMe", nvme(0, 30), KT::kSMARTTemperatureBit | KT::kSMARTStatusBit, 30, 1, false},
        {"S.M.A.R.T. off", ata(true, kHealthy, "", false), 0, std::nullopt, -1, true},
        {"not supported", R"({"smart_support":{"available":false}})", 0, std::nullopt, -1, false},
        {"not JSON", "smartctl: unknown option\n", 0, std::nullopt, -1, false},
        {"JSON but no object", "[1,2,3]", 0, std::nullopt, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = KT::attributes_from_smartctl_json(c.json);
        EXPECT_EQ(r.present, c.present);
        EXPECT_EQ(r.temperature(), c.temperature);
        // Records without a status are checked by the bit, because a cleared raw value is 0 as
        // well and would look like a failing drive.
        if (c.status >= 0)
            EXPECT_EQ(r.slot(255)->raw, static_cast<std::uint64_t>(c.status));
        else
            EXPECT_EQ(r.present & KT::kSMARTStatusBit, 0u);
        EXPECT_EQ(r.disabled, c.disabled);
    }
    const auto missing = KT::attributes_from_smartctl_json(ata(true, noThreshold));
    // A missing threshold reads as 0 and does not cost the rest of the row: current is still 100.
    EXPECT_EQ(missing.slot(5)->threshold, 0);
    EXPECT_EQ(missing.slot(5)->current, 100);
    const auto failing = KT::attributes_from_smartctl_json(ata(false, atThreshold));
    EXPECT_EQ(failing.slot(5)->current, failing.slot(5)->threshold);
    const auto drive = KT::attributes_from_smartctl_json(nvme(4, 38));
    EXPECT_EQ(drive.warning_temperature, 70);
    EXPECT_EQ(drive.critical_temperature, 85);
    EXPECT_EQ(KT::attributes_from_smartctl_json(ata(true, kHealthy)).warning_temperature, std::nullopt);
}

TEST(SmartAttributes, OnlyTheFirst256RowsAreRead)
{
    // Attribute 5 is the 257th row here and is not reached. Placed in front, it is the first of
    // 258 and is read. The filler rows are not watched, so the limit counts rows and not filled
    // slots.
    std::vector<Row> rows(256, Row{1, 100, 100, 0, false, 0});
    rows.push_back({5, 100, 100, 10, true, 7});
    EXPECT_EQ(KT::attributes_from_smartctl_json(ata(true, rows)).present & 0x1, 0u);
    rows.insert(rows.begin(), Row{5, 100, 100, 10, true, 7});
    EXPECT_EQ(KT::attributes_from_smartctl_json(ata(true, rows)).present & 0x1, 0x1u);
}

TEST(SmartAttributes, TheAnswerIsABoundedBinaryListThatRoundTrips)
{
    // This record carries both temperature limits and the ATA one below neither, so the two round
    // trips cover the optional fields set and unset.
    const auto record = KT::attributes_from_smartctl_json(nvme(4, 38));
    const ns::Data bytes = KT::encode_attributes(record);
    ASSERT_GT(bytes.length(), 8u);
    EXPECT_EQ(std::string(bytes.view().substr(0, 8)), "bplist00");
    EXPECT_EQ(KT::decode_attributes(bytes), record);
    const auto full = KT::attributes_from_smartctl_json(ata(true, kHealthy));
    EXPECT_EQ(KT::decode_attributes(KT::encode_attributes(full)), full);

    // Not a record: XML, a wrong slot count, a value out of range, too long.
    auto xml = ns::dataFromPropertyList(
        ns::propertyListFromData(bytes.view()), ns::PropertyListFormat::XML);
    ASSERT_TRUE(xml);
    // The content is the same that was just accepted as binary, so the format alone must cause the
    // refusal.
    EXPECT_FALSE(KT::decode_attributes(*xml));
    ns::Dict shortRecord{{"present", 1}, {"slots", ns::Array{}}};
    EXPECT_FALSE(KT::decode_attributes(*ns::dataFromPropertyList(shortRecord, ns::PropertyListFormat::Binary)));
    // The record is copied out, changed in one slot and put back level by level, so nothing else
    // in it differs. 256 is one more than the eight bits of current can hold.
    ns::Dict tampered = *ns::propertyListFromData(bytes.view()).dictPtr();
    ns::Array slots = *tampered.get("slots").arrayPtr();
    ns::Dict first = *slots[0].dictPtr();
    first.set("current", 256);
    slots.set(0, first);
    tampered.set("slots", slots);
    EXPECT_FALSE(KT::decode_attributes(*ns::dataFromPropertyList(tampered, ns::PropertyListFormat::Binary)));
    EXPECT_FALSE(KT::decode_attributes(ns::Data(std::string(70000, 'x'))));
    EXPECT_FALSE(KT::decode_attributes(ns::Data()));
}

// The service program on a socket of the scratch folder with a fake
// smartctl printing the fixtures by device, and a fake disk table.
class SmartAttributesService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // sda1 is in the table as a partition, so refusing it tests the whole-disk rule and not
        // just a failed lookup. sdc is a whole disk without a fixture, for which the tool prints
        // text that is not JSON.
        sys.disk("sda", "8:0", 4096);
        sys.partition("sda", "sda1", "8:1", 1, 2048, 1024);
        sys.disk("nvme0n1", "259:0", 4096);
        sys.disk("sdc", "8:32", 4096);
        velmora_test::writeFile(dir.file("sda.json"), ata(true, kHealthy));
        velmora_test::writeFile(dir.file("nvme0n1.json"), nvme(4, 38));
        // The third argument is the device path, after --json and -a. Each run appends it to the
        // file ran, which is how a test knows whether the tool was started.
        smartctl = velmora_test::fake_tool(dir, "smartctl",
                                           "echo \"$3\" >> '" + dir.file("ran") +
                                               "'\n"
                                               "case \"$3\" in\n"
                                               "/dev/sda) cat '" + dir.file("sda.json") + "' ;;\n"
                                               "/dev/nvme0n1) cat '" + dir.file("nvme0n1.json") + "' ;;\n"
                                               "*) echo 'not json' ;;\n"
                                               "esac");
        socket = dir / "dm.sock";
        // pid is passed by reference and set before the wait for the socket can fail, so TearDown
        // still ends the process in that case.
        dmservice_test::start_service(pid, socket, smartctl, sys.root());
    }
    void TearDown() override { dmservice_test::stop_service(pid); }

    // sys is built from dir, so dir has to be declared first.
    velmora_test::ScratchDir dir{"smart_attributes", {.mode = 0755}};
    velmora_test::fake_sysfs sys{dir / "sys"};
    std::string smartctl;
    std::string socket;
    pid_t pid = -1;
};

TEST_F(SmartAttributesService, AnswersTheRecordOfWholeDisksBesideTheStatus)
{
    KT::smart_attributes record;
    KT::read_smart_attributes("sda", record, 10s, socket);
    EXPECT_EQ(record, KT::attributes_from_smartctl_json(ata(true, kHealthy)));
    EXPECT_EQ(record.temperature(), 35);

    KT::read_smart_attributes("nvme0n1", record, 10s, socket);
    EXPECT_EQ(record.temperature(), 38);
    EXPECT_EQ(record.slot(255)->raw, 0u);
    EXPECT_EQ(record.critical_temperature, 85);

    // Output that is not JSON: an empty record.
    KT::read_smart_attributes("sdc", record, 10s, socket);
    EXPECT_EQ(record, KT::smart_attributes{});

    // The status question still gets its 5 bytes.
    EXPECT_EQ(dmservice::query_smart_status("sda", 10s, socket).status, 0);
    const std::string ran = velmora_test::readFile(dir.file("ran"));

    // Names that are not whole disks of the table run nothing, and a
    // record left from before is cleared.
    for (const char* name : {"sda1", "nosuch", "../sda", ""}) {
        SCOPED_TRACE(name);
        // Filled again in each round, since an empty record afterwards proves clearing only if it
        // held something before.
        KT::read_smart_attributes("sda", record, 10s, socket);
        ASSERT_NE(record.present, 0u);
        // Taken after the sda reading, so any growth could come only from the refused name.
        const std::string before = velmora_test::readFile(dir.file("ran"));
        KT::read_smart_attributes(name, record, 10s, socket);
        EXPECT_EQ(record, KT::smart_attributes{});
        EXPECT_EQ(velmora_test::readFile(dir.file("ran")), before);
    }
    // Shows that the log does record runs, without which the unchanged comparisons above would
    // prove nothing. The newline keeps /dev/sda1 from matching.
    EXPECT_NE(ran.find("/dev/sda\n"), std::string::npos);
}

TEST(SmartAttributesClient, WithoutAServiceTheRecordIsEmpty)
{
    velmora_test::ScratchDir dir{"smart_attributes_client"};
    KT::smart_attributes record;
    // Set beforehand, so that the empty result shows the record is cleared even when no service
    // can be reached.
    record.present = 0x1;
    KT::read_smart_attributes("sda", record, 2s, dir.file("none.sock"));
    EXPECT_EQ(record, KT::smart_attributes{});
}

}  // namespace
