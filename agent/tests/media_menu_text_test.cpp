// The status menu's drive and task lines as text: S.M.A.R.T. fixtures read
// through the test build of dmservice with a fake smartctl (the path the
// desktop takes), names, sizes and the task lines.
#include "agent/media_menu_text.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "smartservice/smart_service.h"
#include "smartservice/tests/service_process.h"
#include "tasks/task.h"
#include "testing/fake_sysfs.h"
#include "testing/fake_tool.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using vigilor::VLTextColour;

// The German locale expects whole degrees Celsius and the US one Fahrenheit with one decimal, so
// 35 °C reads 35°C in the first and 35 × 9 / 5 + 32 = 95.0°F in the second.
const QLocale kMetric(QLocale::German, QLocale::Germany);
const QLocale kImperial(QLocale::English, QLocale::UnitedStates);

// smartctl documents (json_format_version 1.0) with the fields the reader
// looks at.
std::string attribute(int id, int value, int thresh, bool prefailure, long long raw, const char* failed = "")
{
    // The worst value repeats the current one and the flags number stays 51 whatever prefailure
    // says, so rows differ only in the arguments. An empty failed text is how smartctl reports an
    // attribute that has not failed; "now" marks one at or below its threshold.
    return R"({"id":)" + std::to_string(id) + R"(,"name":"Attr","value":)" + std::to_string(value) +
           R"(,"worst":)" + std::to_string(value) + R"(,"thresh":)" + std::to_string(thresh) +
           R"(,"when_failed":")" + failed + R"(","flags":{"value":51,"prefailure":)" +
           (prefailure ? "true" : "false") + R"(},"raw":{"value":)" + std::to_string(raw) + "}}";
}

std::string ata(bool passed, const std::string& rows)
{
    // The rows go into the table as they are: objects joined by commas, with no comma at the end,
    // or the document stops being JSON. The exit status stays 0 and the self-test stays passed
    // even when passed is false, so a failing verdict has to come from smart_status or the rows.
    return R"({"json_format_version":[1,0],"smartctl":{"version":[7,3],"exit_status":0},
      "device":{"name":"/dev/sda","type":"sat","protocol":"ATA"},
      "smart_support":{"available":true,"enabled":true},
      "smart_status":{"passed":)" + std::string(passed ? "true" : "false") + R"(},
      "ata_smart_data":{"self_test":{"status":{"value":0,"passed":true}}},
      "ata_smart_attributes":{"revision":16,"table":[)" + rows + "]}}";
}

std::string nvme(int criticalWarning, int temperature)
{
    // One warning number drives three places: any non-zero value turns passed to false and is
    // repeated in the nvme status and the health log. The temperature is written twice as well,
    // beside the limits 70 and 85 that the expected colours depend on.
    return R"({"json_format_version":[1,0],"smartctl":{"version":[7,3],"exit_status":0},
      "device":{"name":"/dev/nvme0","type":"nvme","protocol":"NVMe"},
      "smart_support":{"available":true,"enabled":true},
      "smart_status":{"passed":)" + std::string(criticalWarning ? "false" : "true") + R"(,"nvme":{"value":)" +
           std::to_string(criticalWarning) + R"(}},
      "nvme_smart_health_information_log":{"critical_warning":)" + std::to_string(criticalWarning) +
           R"(,"temperature":)" + std::to_string(temperature) + R"(,"available_spare":100,"available_spare_threshold":10},
      "temperature":{"current":)" + std::to_string(temperature) + R"(,"op_limit_max":70,"critical_limit_max":85}})";
}

// 35 °C in the raw low byte, then minimum 18 and maximum 45; the
// normalised value 65 must never show.
constexpr long long kTemperatureRaw = 0x2D1223LL;

// One disk with the document its fake smartctl prints and the text expected from it. An empty
// document means no file is written for the disk. Where the temperature texts are empty,
// temperatureColour is not checked.
struct Fixture {
    const char* disk;
    std::string document;
    const char* word;
    VLTextColour wordColour;
    const char* metric;   // "" without a temperature line
    const char* imperial;
    VLTextColour temperatureColour;
};

class MediaMenuText : public ::testing::Test {
protected:
    // Both SetUp and the test build this list, so the files the service reads and the expected
    // texts come from the same rows.
    static std::vector<Fixture> fixtures()
    {
        const std::string healthy = attribute(5, 100, 10, true, 0) + "," + attribute(194, 65, 0, false, kTemperatureRaw);
        // The NVMe rows step through the limits 70 and 85: 38 is green, 72 is yellow, and 85 is
        // already red, which pins the upper limit as inclusive. The ATA documents carry no limits,
        // so their temperature keeps the plain label colour, even on the failing sdc. That disk
        // has value 10 against threshold 10.
        return {
            {"sda", ata(true, healthy), "verified", VLTextColour::label, "Temperature: 35°C", "Temperature: 95.0°F",
             VLTextColour::label},
            {"sdb", ata(true, attribute(5, 100, 10, true, 0) + "," + attribute(9, 99, 0, false, 1200)), "verified",
             VLTextColour::label, "", "", VLTextColour::label},
            {"sdc",
             ata(false, attribute(5, 10, 10, true, 2100, "now") + "," + attribute(194, 65, 0, false, kTemperatureRaw)),
             "FAILED!", VLTextColour::red, "Temperature: 35°C", "Temperature: 95.0°F", VLTextColour::label},
            {"nvme0n1", nvme(4, 38), "FAILED!", VLTextColour::red, "Temperature: 38°C", "Temperature: 100.4°F",
             VLTextColour::green},
            {"nvme1n1", nvme(0, 72), "verified", VLTextColour::label, "Temperature: 72°C", "Temperature: 161.6°F",
             VLTextColour::yellow},
            {"nvme2n1", nvme(0, 85), "verified", VLTextColour::label, "Temperature: 85°C", "Temperature: 185.0°F",
             VLTextColour::red},
            {"sdd", "", "data could not be obtained", VLTextColour::label, "", "", VLTextColour::label},
        };
    }

    void SetUp() override
    {
        std::string cases;
        // Each disk gets its own major number, from 8:0 for sda up to 14:0 for sdd, so no two
        // share a device number.
        int major = 8;
        for (const auto& f : fixtures()) {
            sys.disk(f.disk, std::to_string(major++) + ":0", 4096);
            if (!f.document.empty()) velmora_test::writeFile(dir.file(std::string(f.disk) + ".json"), f.document);
        }
        // The script takes its third argument as the device, so /dev/sda prints sda.json from the
        // scratch directory. If the service passed its arguments in another order, no file would
        // match and each disk would answer "not json", as sdd does on purpose. The directory
        // stands in single quotes in the shell text, so its path must not contain one.
        smartctl = velmora_test::fake_tool(dir, "smartctl",
                                           "f='" + dir.path() + "/'\"$(basename \"$3\")\".json\n"
                                           "if [ -f \"$f\" ]; then cat \"$f\"; else echo 'not json'; fi");
        socket = dir / "dm.sock";
        // The service starts last, once the disks, the documents and the fake tool it is given are
        // in place.
        dmservice_test::start_service(pid, socket, smartctl, sys.root());
    }
    // GoogleTest runs this after a failed assertion too, and before the members are destroyed, so
    // the service is stopped while its scratch directory still exists.
    void TearDown() override { dmservice_test::stop_service(pid); }

    // The sources the menu reads, through the service on the test's socket.
    vigilor::VLMediaTextSources sources(const QLocale& locale) const
    {
        vigilor::VLMediaTextSources s;
        // A local copy lets the lambdas capture the path by value; naming the member inside them
        // would need this and tie the sources to the fixture's lifetime.
        const std::string path = socket;
        s.smartStatus = [path](const std::shared_ptr<KTMedia>& media) {
            return dmservice::query_smart_status(media->bsdName(), 10s, path).status;
        };
        s.smartAttributes = [path](const std::string& name) {
            KT::smart_attributes record;
            // The outcome of the read is not looked at: the caller gets the record as the call
            // left it, and one without a temperature yields no temperature line.
            KT::read_smart_attributes(name, record, 10s, path);
            return record;
        };
        s.locale = locale;
        return s;
    }

    static std::shared_ptr<KTMedia> disk(const std::string& name)
    {
        return media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
            f.set(KTMediaFlag::wholeDisk, true);
            f.e_ioregName = "Model " + name;
            f.e_media.set("Size", std::int64_t{500107862016});
        });
    }

    // The order of these members matters: sys builds its tree inside dir, so dir must be
    // constructed first and, being declared first, is destroyed last.
    velmora_test::ScratchDir dir{"media_menu_text", {.mode = 0755}};
    velmora_test::fake_sysfs sys{dir / "sys"};
    std::string smartctl;
    std::string socket;
    pid_t pid = -1;
};

// Each fixture's word and temperature: the raw °C (never the normalised
// 65), °F outside metric locales, the colour from the drive's own limits.
TEST_F(MediaMenuText, SMARTWordAndTemperatureOfEachFixture)
{
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.disk);
        const auto media = disk(f.disk);
        for (const auto& [locale, expected] : {std::pair{kMetric, f.metric}, std::pair{kImperial, f.imperial}}) {
            const vigilor::VLStyledText text = vigilor::VLMediaLineText(media, sources(locale));
            const QStringList lines = text.lines();
            const QString smart = QStringLiteral("S.M.A.R.T. ") + QString::fromUtf8(f.word);
            // This looks for a whole line equal to the text, so extra words after the verdict
            // would give -1 and stop the test here.
            const int wordLine = static_cast<int>(lines.indexOf(smart));
            ASSERT_GE(wordLine, 0) << text.string().toStdString();
            // "S.M.A.R.T. " is 11 characters long, so at is the first letter of the verdict and at
            // - 2 the last full stop of the label.
            const int at = static_cast<int>(text.string().indexOf(smart)) + 11;
            EXPECT_EQ(text.styleAt(at).colour, f.wordColour);
            EXPECT_EQ(text.styleAt(at - 2).colour, VLTextColour::label) << "\"S.M.A.R.T.\" itself is plain";
            EXPECT_FALSE(text.string().contains(QStringLiteral("65°"))) << "the normalised value";
            if (*expected == '\0') {
                EXPECT_EQ(lines.size(), wordLine + 1) << text.string().toStdString();
                continue;
            }
            ASSERT_EQ(lines.size(), wordLine + 2) << text.string().toStdString();
            EXPECT_EQ(lines.back().toStdString(), expected);
            // The value starts two characters after the last colon, and value - 3 is the final "e"
            // of "Temperature". Checking the first and last characters of the value shows that the
            // unit is coloured with the number, while the label stays plain.
            const int value = static_cast<int>(text.string().lastIndexOf(QStringLiteral(": ")) + 2);
            EXPECT_EQ(text.styleAt(value).colour, f.temperatureColour);
            EXPECT_EQ(text.styleAt(static_cast<int>(text.string().size()) - 1).colour, f.temperatureColour);
            EXPECT_EQ(text.styleAt(value - 3).colour, VLTextColour::label);
        }
    }
}

// A partition, and a logical device, have no temperature of their own.
TEST_F(MediaMenuText, OnlyAWholePhysicalDiskShowsATemperature)
{
    KT::smart_attributes record;
    KT::read_smart_attributes("sda", record, 10s, socket);
    // Without a temperature in the record the refusals below would prove nothing; the same record
    // must give a text for the whole disk and none for the partition.
    ASSERT_TRUE(record.temperature());
    const auto whole = disk("sda");
    EXPECT_TRUE(vigilor::VLTemperatureDescription(*whole, record, kMetric));
    const auto part = media_test::makeMedia("sda1", nullptr, [](KTMediaFields& f) { f.e_volName = "Data"; });
    EXPECT_FALSE(vigilor::VLTemperatureDescription(*part, record, kMetric));
    EXPECT_FALSE(vigilor::VLTemperatureDescription(*whole, KT::smart_attributes{}, kMetric));
}

} // namespace

// The words of the status codes, and the temperature's marks.
TEST(MediaMenuTextWords, StatusCodesAndMarks)
{
    // 20 and 25 both read as a failure while 19, just below, does not, which fixes the lower edge
    // of that group.
    const std::vector<std::pair<int, const char*>> words = {
        {0, "verified"}, {2, "test aborted by disk"}, {-2, "not supported"}, {20, "FAILED!"}, {25, "FAILED!"},
        {1, "data could not be obtained"}, {-1, "data could not be obtained"}, {19, "data could not be obtained"}};
    for (const auto& [code, word] : words) EXPECT_EQ(vigilor::VLSMARTWord(code).toStdString(), word) << code;

    // A translation without the marks (or with them the wrong way round)
    // keeps its text and shows no colour.
    struct Case {
        const char* format;
        const char* text;
        bool coloured;
    };
    // The marks vanish from the text only when they enclose the value in the right order;
    // reversed, they stay visible as ordinary characters.
    for (const Case& c : {Case{"Temperature: <%@>", "Temperature: 35°C", true},
                          Case{"<%@> Temperatur", "35°C Temperatur", true},
                          Case{"Temperature: %@", "Temperature: 35°C", false},
                          Case{"Temperature: >%@<", "Temperature: >35°C<", false}}) {
        const auto t = vigilor::VLTemperatureText(35, VLTextColour::red, kMetric, QString::fromUtf8(c.format));
        EXPECT_EQ(t.string().toStdString(), c.text) << c.format;
        bool any = false;
        for (const auto& run : t.runs()) any = any || run.style.colour == VLTextColour::red;
        EXPECT_EQ(any, c.coloured) << c.format;
    }
}

// A disk lists its volumes by name as people sort numbers, in bold; a disk
// without volumes shows its own name; a volume with its use gets the
// usage part, one without gets the five-line text.
TEST(MediaMenuTextNames, VolumesSortedAndUseShownWhenKnown)
{
    media_test::NoHomeOrApplicationVolume away;
    velmora_test::ScratchDir dir("media_menu_names");
    vigilor::VLMediaTextSources sources;
    // Status 1 gives "data could not be obtained" and the empty record gives no temperature, so
    // this test needs no running service.
    sources.smartStatus = [](const std::shared_ptr<KTMedia>&) { return 1; };
    sources.smartAttributes = [](const std::string&) { return KT::smart_attributes{}; };
    sources.locale = kMetric;

    auto lonely = media_test::makeMedia("sdx", nullptr, [](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.e_ioregName = "Lonely Drive";
        f.e_media.set("Size", std::int64_t{250059350016});
    });
    const auto plain = vigilor::VLMediaLineText(lonely, sources);
    EXPECT_EQ(plain.lines().front().toStdString(), "Lonely Drive");
    EXPECT_EQ(plain.lines().size(), 5) << plain.string().toStdString();
    EXPECT_EQ(plain.lines().back().toStdString(), "S.M.A.R.T. data could not be obtained");

    auto drive = media_test::makeMedia("sdy", nullptr, [](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.e_ioregName = "Two Volume Drive";
        f.e_media.set("Size", std::int64_t{2000398934016});
    });
    auto ten = media_test::mountedVolume("sdy1", kKTMediaFSTypeExt2, "ext4", dir.path(),
                                         [](KTMediaFields& f) {
                                             f.e_volName = "Data 10";
                                             f.e_media.set("Size", std::int64_t{1000204886016});
                                         });
    auto nine = media_test::mountedVolume("sdy2", kKTMediaFSTypeExt2, "ext4", dir.path(),
                                          [](KTMediaFields& f) { f.e_volName = "data 9"; });
    // "Data 10" is linked first and must still come second. Comparing plain characters would keep
    // it first, since "D" sorts before "d" and "1" before "9"; the expected order needs both case
    // ignored and digits compared as numbers.
    media_test::link(drive, ten);
    media_test::link(drive, nine);
    const auto listed = vigilor::VLMediaLineText(drive, sources);
    EXPECT_EQ(listed.lines().front().toStdString(), "data 9, Data 10");
    EXPECT_TRUE(listed.styleAt(0).bold);
    // "data 9, Data 10" is 15 characters long, so index 14 is its last character and index 15 the
    // first position past the names, where bold must have ended.
    EXPECT_TRUE(listed.styleAt(14).bold);
    EXPECT_FALSE(listed.styleAt(15).bold) << listed.string().toStdString();
    EXPECT_EQ(listed.lines()[1].toStdString(), "sdy (" + drive->transportName() + ")");
    // With volumes listed on the first line, the drive's own name moves down to the fourth.
    EXPECT_EQ(listed.lines()[3].toStdString(), "Two Volume Drive");

    // The mounted volume's use is what its file system reports.
    const auto used = vigilor::VLMediaLineText(ten, sources);
    ASSERT_GT(ten->usedSize(), 0u);
    // The count must hold before the third line is read by index. That line is matched by shape
    // only, because its figures come from the file system holding the scratch directory and differ
    // between machines.
    ASSERT_EQ(used.lines().size(), 5) << used.string().toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^.+, .+ \\(.*[0-9].*\\) used$")).match(used.lines()[2]).hasMatch())
        << used.lines()[2].toStdString();
}
