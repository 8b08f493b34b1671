// The machine identifier from injected host-id and model files; expected
// digests are recomputed with Python's hashlib.
#include "base/machine_id.h"

#include "base/tests/trace_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

namespace mid = KT::machine_id;

std::string run(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string hex_of_text(const std::string& text)
{
    std::array<std::uint8_t, 1> one{};
    std::string s;
    for (unsigned char c : text) {
        one[0] = c;
        s += hex(one);
    }
    return s;
}

// Python's hashlib as the independent digest.
std::string oracle_kind1(const std::string& idHex)
{
    return run("python3 -c \"import hashlib,sys; print(hashlib.sha1(bytes.fromhex(sys.argv[1]) + "
               "bytes.fromhex(sys.argv[2])).hexdigest().upper())\" " +
               idHex + " " + hex(mid::kind1_salt()));
}

std::string oracle_kind2(const std::string& text)
{
    return run("python3 -c \"import hashlib,sys; a=bytes.fromhex(sys.argv[1]); "
               "f=hashlib.sha512(a + bytes.fromhex(sys.argv[2])).digest(); "
               "print(hashlib.sha256(f + bytes.fromhex(sys.argv[3])).hexdigest().upper())\" '" +
               hex_of_text(text) + "' " + hex(mid::kind2_first_salt()) + " " + hex(mid::kind2_second_salt()));
}

// Hexadecimal digits cut into dash-separated groups of the given sizes.
std::string grouped(const std::string& digits, std::initializer_list<std::size_t> sizes)
{
    std::string out;
    std::size_t at = 0;
    for (std::size_t size : sizes) {
        if (!out.empty())
            out += '-';
        out += digits.substr(at, size);
        at += size;
    }
    return out;
}

std::string text_of(const KTAnonymousMachineIDBytes& record)
{
    char* text = KTAnonymousMachineIDString(&record);
    std::string s = text ? text : "<null>";
    std::free(text);
    return s;
}

class MachineIDTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vl-mid-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        mid::set_sources({});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string file(const std::string& name, const std::string& contents)
    {
        std::string p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary) << contents;
        return p;
    }
    // Sources from the two files; a missing name stands for a file that is not there.
    void use(const std::string& idText, const std::string& model)
    {
        mid::set_sources(mid::file_sources({file("machine-id", idText)}, {file("product_name", model)}, false));
    }
    std::string missing() const { return (dir_ / "missing").string(); }

    std::filesystem::path dir_;
};

const std::string kID = "3d1219c7c4c5404aaa1f6d2a48adfda4";

TEST(MachineIDFile, OnlyThirtyTwoHexDigitsMakeAHostID)
{
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {kID + "\n", true},
        {kID, true},
        {"3D1219C7C4C5404AAA1F6D2A48ADFDA4\n", true},
        {"", false},
        {"uninitialized\n", false},
        {kID.substr(1) + "\n", false},
        {kID + "0\n", false},
        {kID + "\n\n", false},
        {"3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\n", false},
        {"zz1219c7c4c5404aaa1f6d2a48adfda4\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = mid::parse_machine_id(c.text);
        ASSERT_EQ(id.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(mid::host_uuid_text(*id), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
        }
    }
}

TEST_F(MachineIDTest, ModelComesFromTheFirstFileThatNamesOne)
{
    struct Case {
        std::vector<std::string> files; // contents; "" + name "missing" for none
        bool architecture;
        std::string expected;
    };
    std::string product = file("product", "Standard PC (Q35 + ICH9, 2009)  \n");
    std::string blank = file("blank", "\n");
    std::string tree = file("tree", std::string("Raspberry Pi 4 Model B\0junk", 28));
    std::string arch = run("uname -m");
    const Case cases[] = {
        {{product, tree}, true, "Standard PC (Q35 + ICH9, 2009)"},
        {{missing(), tree}, true, "Raspberry Pi 4 Model B"},
        {{blank, tree}, true, "Raspberry Pi 4 Model B"},
        {{missing(), blank}, true, arch},
        {{missing(), blank}, false, ""},
    };
    for (const auto& c : cases) {
        auto sources = mid::file_sources({missing()}, c.files, c.architecture);
        EXPECT_EQ(sources.hardware_model(), c.expected);
        EXPECT_FALSE(sources.host_uuid());
    }
    EXPECT_FALSE(arch.empty());
}

TEST_F(MachineIDTest, HostIDFallsBackToTheSecondFile)
{
    auto sources = mid::file_sources({missing(), file("bad", "nope\n"), file("dbus", kID + "\n")}, {}, false);
    auto id = sources.host_uuid();
    ASSERT_TRUE(id);
    EXPECT_EQ(mid::host_uuid_text(*id), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
}

TEST_F(MachineIDTest, BothKindsMatchTheDigestsRecomputedByPython)
{
    use(kID + "\n", "Standard PC (Q35 + ICH9, 2009)\n");
    KTAnonymousMachineIDBytes record;
    std::memset(&record, 0xEE, sizeof record);
    ASSERT_EQ(KTGetAnonymousMachineIDBytes(&record, 1), 1);
    EXPECT_EQ(record.kind, 1);
    for (int i = 20; i < 32; ++i)
        EXPECT_EQ(record.digest[i], 0) << i;
    std::string kind1 = text_of(record);
    EXPECT_EQ(kind1, grouped(oracle_kind1(kID), {8, 4, 4, 4, 12, 8}));
    EXPECT_EQ(kind1.size(), 45u);

    ASSERT_EQ(KTGetAnonymousMachineIDBytes(&record, 2), 2);
    std::string kind2 = text_of(record);
    EXPECT_EQ(kind2, grouped(oracle_kind2("3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4Standard PC (Q35 + ICH9, 2009)"),
                             {8, 4, 4, 4, 12, 8, 8, 8, 8}));
    EXPECT_EQ(kind2.size(), 72u);
    EXPECT_TRUE(std::regex_match(kind2, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"
                                                   "(-[0-9A-F]{8}){4}")));

    char* copied = KTCopyAnonymousMachineIDCString();
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(std::string(copied), kind1);
    std::free(copied);
    EXPECT_EQ(KTCopyAnonymousMachineID().value().str(), kind1);
}

TEST_F(MachineIDTest, WithoutAHostIDNeitherKindDerives)
{
    mid::set_sources(mid::file_sources({missing()}, {file("product_name", "Model\n")}, false));
    kt_test::trace_capture trace;
    KTAnonymousMachineIDBytes record;
    std::memset(&record, 0xEE, sizeof record);
    EXPECT_EQ(KTGetAnonymousMachineIDBytes(&record, 1), 0);
    EXPECT_EQ(record.kind, 0);
    for (auto b : record.digest)
        EXPECT_EQ(b, 0);
    EXPECT_EQ(KTCopyAnonymousMachineIDCString(), nullptr);
    EXPECT_FALSE(KTCopyAnonymousMachineID());
    EXPECT_EQ(text_of(record), "00000000-0000-0000-C000-000000000046");

    EXPECT_EQ(KTGetAnonymousMachineIDBytes(&record, 2), 0);
    auto records = trace.records(117);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, 1);
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].format, "");
}

TEST_F(MachineIDTest, AnEmptyModelStopsKindTwoOnly)
{
    use(kID, "  \n");
    kt_test::trace_capture trace;
    KTAnonymousMachineIDBytes record{};
    EXPECT_EQ(KTGetAnonymousMachineIDBytes(&record, 2), 0);
    EXPECT_EQ(KTGetAnonymousMachineIDBytes(&record, 1), 1);
    auto records = trace.records(117);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, 2);
    EXPECT_EQ(records[0].level, 1);
}

TEST_F(MachineIDTest, AnUnavailableSourceIsSkippedAndTraced)
{
    kt_test::trace_capture trace;
    KT::PlatformData data = {
        {[] { return std::string("first"); }, [](const std::string&) { return KT::data_validity::usable; }, 1},
        {[] { return std::string("ignored"); }, [](const std::string&) { return KT::data_validity::unavailable; }, 2},
        {[] { return std::string("third"); }, [](const std::string&) { return KT::data_validity::usable; }, 3},
    };
    std::array<std::uint8_t, 32> digest{};
    ASSERT_TRUE(mid::derive_kind2(data, digest.data()));
    std::string expected = oracle_kind2("firstthird");
    std::string got = hex(digest);
    for (char& c : got)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(got, expected);
    auto records = trace.records(117);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, 2);
    EXPECT_EQ(records[0].level, 6);
    EXPECT_EQ(records[0].format, "UA");
}

TEST(MachineIDText, OtherKindsGiveTheFallback)
{
    KTAnonymousMachineIDBytes record{};
    EXPECT_EQ(text_of(record), "00000000-0000-0000-C000-000000000046");
    record.kind = 3;
    EXPECT_EQ(text_of(record), "00000000-0000-0000-C000-000000000046");
    EXPECT_EQ(std::string(KTFallbackMachineIDCString()), "00000000-0000-0000-C000-000000000046");
    EXPECT_EQ(KTFallbackMachineID().str(), "00000000-0000-0000-C000-000000000046");
    EXPECT_EQ(&KTFallbackMachineID(), &KTFallbackMachineID());

    record.kind = 1;
    for (int i = 0; i < 32; ++i)
        record.digest[i] = static_cast<std::uint8_t>((i % 16) * 17);
    EXPECT_EQ(text_of(record), "00112233-4455-6677-8899-AABBCCDDEEFF-00112233");
    record.kind = 2;
    EXPECT_EQ(text_of(record),
              "00112233-4455-6677-8899-AABBCCDDEEFF-00112233-44556677-8899AABB-CCDDEEFF");
}

TEST_F(MachineIDTest, OnlyKindsOneAndTwoAreDerived)
{
    use(kID, "Model");
    for (int kind : {0, 3, -1, 255}) {
        KTAnonymousMachineIDBytes record;
        std::memset(&record, 0xEE, sizeof record);
        EXPECT_EQ(KTGetAnonymousMachineIDBytes(&record, kind), 0);
        EXPECT_EQ(record.kind, 0);
        std::uint8_t flag = 7;
        std::memset(&record, 0xEE, sizeof record);
        EXPECT_EQ(KTCachedAnonymousMachineIDBytes(&record, kind, &flag), 0);
        EXPECT_EQ(record.kind, 0);
        EXPECT_EQ(record.digest[0], 0);
    }
}

TEST_F(MachineIDTest, CacheDerivesOnceAndRetriesAfterAFailure)
{
    std::atomic<int> asked{0};
    std::atomic<bool> present{false};
    mid::sources s;
    s.host_uuid = [&]() -> std::optional<mid::host_id> {
        ++asked;
        if (!present)
            return std::nullopt;
        return mid::parse_machine_id(kID);
    };
    s.hardware_model = [] { return std::string("Model"); };
    mid::set_sources(s);

    KTAnonymousMachineIDBytes first{}, second{};
    std::uint8_t flag = 9;
    EXPECT_EQ(KTCachedAnonymousMachineIDBytes(&first, 1, &flag), 0);
    EXPECT_EQ(flag, 0);
    present = true;
    EXPECT_EQ(KTCachedAnonymousMachineIDBytes(&first, 1, &flag), 1);
    EXPECT_EQ(flag, 0);
    int afterDerive = asked.load();
    EXPECT_EQ(KTCachedAnonymousMachineIDBytes(&second, 1, &flag), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(asked.load(), afterDerive);
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0);
    EXPECT_EQ(KTCachedAnonymousMachineIDBytes(&second, 1, nullptr), 1);

    // Kind 2 has a slot of its own.
    EXPECT_EQ(KTCachedAnonymousMachineIDBytes(&second, 2, &flag), 2);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(KTCachedAnonymousMachineIDBytes(&second, 2, &flag), 2);
    EXPECT_EQ(flag, 1);
}

TEST_F(MachineIDTest, KeptTextIsDerivedOnceWhileTheCStringIsFresh)
{
    std::atomic<int> asked{0};
    std::atomic<bool> present{false};
    mid::sources s;
    s.host_uuid = [&]() -> std::optional<mid::host_id> {
        ++asked;
        return present ? mid::parse_machine_id(kID) : std::nullopt;
    };
    mid::set_sources(s);
    EXPECT_FALSE(KTCopyAnonymousMachineID());
    present = true;
    auto kept = KTCopyAnonymousMachineID();
    ASSERT_TRUE(kept);
    int before = asked.load();
    EXPECT_EQ(KTCopyAnonymousMachineID(), kept);
    EXPECT_EQ(asked.load(), before);
    char* fresh = KTCopyAnonymousMachineIDCString();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(asked.load(), before + 1);
    EXPECT_EQ(kept->str(), fresh);
    std::free(fresh);
}

TEST_F(MachineIDTest, ThreadsRacingForTheCacheAllSeeOneRecord)
{
    use(kID, "Model");
    constexpr int kThreads = 8;
    std::vector<KTAnonymousMachineIDBytes> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { KTCachedAnonymousMachineIDBytes(&seen[i], 2, nullptr); });
    for (auto& t : threads)
        t.join();
    for (int i = 1; i < kThreads; ++i)
        EXPECT_EQ(std::memcmp(&seen[0], &seen[i], sizeof seen[0]), 0);
    EXPECT_EQ(seen[0].kind, 2);
}

TEST(MachineIDDefault, ThisMachinesIdentifierComesFromEtcMachineID)
{
    std::ifstream in("/etc/machine-id");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto id = mid::parse_machine_id(text);
    if (!id)
        GTEST_SKIP() << "/etc/machine-id is missing or not a machine id";
    mid::set_sources({});
    char* kind1 = KTCopyAnonymousMachineIDCString();
    ASSERT_NE(kind1, nullptr);
    EXPECT_EQ(std::string(kind1), grouped(oracle_kind1(text.substr(0, 32)), {8, 4, 4, 4, 12, 8}));
    std::free(kind1);
    KTAnonymousMachineIDBytes record{};
    EXPECT_EQ(KTGetAnonymousMachineIDBytes(&record, 2), 2);
}

} // namespace
