// The support-log archive, read back by an independent xar reader and by
// bsdtar.
#include "uikit/support/support_log_store.h"

#include "testing/environment.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "uikit/support/tests/xar_oracle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

using velmora_test::ScopedEnv;
using velmora_test::ScratchDir;

// Gives the entry names in the order of the listing. The tests sort them before comparing, so the
// order inside the archive is left open.
std::vector<std::string> names(const support_test::XarListing& listing)
{
    std::vector<std::string> out;
    for (const auto& e : listing.entries)
        out.push_back(e.first);
    return out;
}

struct NameCase {
    double seconds;
    bool crash;
    const char* name;
};

// The seconds are rounded to the nearest whole number, not cut off: 1714564805.4 gives 1714564805,
// but 1714564805.6 gives 1714564806.
const NameCase kNameCases[] = {
    {1714564805.4, false, "Velmora-SupportInfo-1714564805.xar"},
    {1714564805.6, false, "Velmora-SupportInfo-1714564806.xar"},
    {1714564805.0, true, "Velmora-CrashReport-1714564805.xar"},
};

class SupportLogStoreName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SupportLogStoreName, IsTheNameTheKindAndTheWholeSeconds)
{
    EXPECT_EQ(KTSupportLogStore::archiveName("Velmora", ns::Date::fromUnixTime(GetParam().seconds), GetParam().crash),
              GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Table, SupportLogStoreName, ::testing::ValuesIn(kNameCases));

TEST(SupportLogStoreQueue, TheQualityOfServicePicksTheClass)
{
    using C = KTSupportLogStore::QueueClass;
    EXPECT_EQ(KTSupportLogStore::queueClassForQualityOfService(33), C::userInteractive);
    EXPECT_EQ(KTSupportLogStore::queueClassForQualityOfService(25), C::userInitiated);
    EXPECT_EQ(KTSupportLogStore::queueClassForQualityOfService(17), C::utility);
    EXPECT_EQ(KTSupportLogStore::queueClassForQualityOfService(9), C::background);
    EXPECT_EQ(KTSupportLogStore::queueClassForQualityOfService(-1), C::defaultClass);
    // A value between two known ones falls to the default class, not to a neighbour: 21 lies
    // between 17 and 25.
    EXPECT_EQ(KTSupportLogStore::queueClassForQualityOfService(21), C::defaultClass);
}

class SupportLogStoreTest : public ::testing::Test {
protected:
    // Must be declared before env_, which takes its path on construction and is destroyed before
    // the folder object is.
    ScratchDir runtime_{"runtime"};
    ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path()};
};

TEST_F(SupportLogStoreTest, LiesInAPrivateFolderOfItsOwn)
{
    KTSupportLogStore store("Velmora", ns::Date::fromUnixTime(1000), false, 25);
    const std::filesystem::path path = store.path();
    EXPECT_EQ(path.filename(), "Velmora-SupportInfo-1000.xar");
    EXPECT_EQ(path.parent_path().parent_path(), runtime_.path());
    EXPECT_TRUE(path.parent_path().filename().string().starts_with("velmora-support-"));
    struct stat st {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    // The mask also keeps the set-id and sticky bits, so these must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Two stores of the same second never share a file.
    KTSupportLogStore other("Velmora", ns::Date::fromUnixTime(1000), false, 25);
    // Both stores have the same file name here, so only the private folder can keep them apart.
    EXPECT_NE(other.path(), store.path());

    store.close();
    KTRemoveSupportArchive(store.path());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path.parent_path())) << "the empty private folder goes too";
}

// Of the seven adds four become entries: an absent text is stored as the text (null), while an
// empty text, empty data and an add after close leave nothing. A taken name gets its number before
// the extension.
TEST_F(SupportLogStoreTest, TextsAndDataBecomeEntriesAndEmptyOnesDoNot)
{
    KTSupportLogStore store("Velmora", ns::Date::now(), false, 25);
    store.addText(std::string("<info/>"), "Info.xml");
    store.addText(std::nullopt, "System Profile.txt");
    store.addText(std::string(), "Empty.txt");
    store.addData(ns::Data(), "Nothing.bin");
    store.addData(ns::Data(std::vector<std::uint8_t>{0, 1, 2, 255}), "Screenshots/a.png");
    store.addText(std::string("second"), "Screenshots/a.png");
    store.close();
    store.addText(std::string("after close"), "Late.txt");

    auto listing = support_test::xarList(store.path());
    ASSERT_EQ(listing.status, 0) << listing.messages;
    std::vector<std::string> got = names(listing);
    std::vector<std::string> want = {"Info.xml", "System Profile.txt", "Screenshots/a.png", "Screenshots/a 2.png"};
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(support_test::xarCat(store.path(), "Info.xml").text, "<info/>");
    EXPECT_EQ(support_test::xarCat(store.path(), "System Profile.txt").text, "(null)");
    EXPECT_EQ(support_test::xarCat(store.path(), "Screenshots/a 2.png").text, "second") << "a taken name is numbered";

    // The store still answers its entries after close, with the first one added in front; its size
    // of 7 is the length of the text given above.
    auto listed = store.entries();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].name, "Info.xml");
    EXPECT_EQ(listed[0].size, 7u);

    auto files = support_test::bsdtarFiles(store.path());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, want) << "bsdtar lists the same entries";
}

// Hidden means the file's own name: .dotfile is left out, but inside.log is kept although its
// folder begins with a dot. Links are left out whether they point to a file or a folder.
TEST_F(SupportLogStoreTest, AFolderIsWalkedWithoutLinksHiddenFilesOrSpecialFiles)
{
    ScratchDir tree("tree");
    const std::string top = tree / "Logs";
    std::filesystem::create_directories(top + "/.hidden");
    std::filesystem::create_directories(top + "/sub");
    velmora_test::writeFile(top + "/visible.log", "visible");
    velmora_test::writeFile(top + "/.dotfile", "hidden");
    velmora_test::writeFile(top + "/.hidden/inside.log", "inside a hidden folder");
    velmora_test::writeFile(top + "/sub/deep.txt", "deep");
    velmora_test::writeFile(tree / "outside.txt", "outside");
    std::filesystem::create_symlink(tree / "outside.txt", top + "/link-to-file");
    std::filesystem::create_directory_symlink(top, top + "/sub/loop"); // a loop
    // Opening a FIFO for reading waits for a writer, and none comes here, so a walk that opened it
    // would hang the test.
    ASSERT_EQ(::mkfifo((top + "/fifo").c_str(), 0600), 0);

    KTSupportLogStore store("Velmora", ns::Date::now(), false, 25);
    store.addPath(top);
    store.addPath(tree / "missing");
    store.addPath(top + "/link-to-file"); // a link given at the top: left out too
    store.close();

    auto listing = support_test::xarList(store.path());
    ASSERT_EQ(listing.status, 0) << listing.messages;
    // Entries carry the full path without its leading slash: /tmp/x/Logs becomes tmp/x/Logs.
    const std::string base = top.substr(1);
    std::vector<std::string> got = names(listing);
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {base + "/.hidden/inside.log", base + "/sub/deep.txt", base + "/visible.log"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(support_test::xarCat(store.path(), base + "/sub/deep.txt").text, "deep");
}

TEST_F(SupportLogStoreTest, AddedFilesStopAtTheSizeLimit)
{
    ScratchDir tree("tree");
    for (char c : std::string("abcd"))
        velmora_test::writeFile(tree / (std::string(1, c) + ".log"), std::string(1000, c));
    KTSupportLogStore store("Velmora", ns::Date::now(), false, 25);
    // Four files of 1000 bytes meet a limit of 2500: a and b take 2000, c would make 3000 and is
    // refused, and d is not added either. That exactly a and b arrive also ties the walk to name
    // order.
    store.setPathBudget(2500);
    store.addPath(tree.path());
    store.addPath(tree / "a.log"); // the budget is spent for every later add
    store.addText(std::string("texts are not counted"), "Info.xml");
    store.close();
    auto listing = support_test::xarList(store.path());
    ASSERT_EQ(listing.status, 0) << listing.messages;
    std::vector<std::string> got = names(listing);
    std::sort(got.begin(), got.end());
    const std::string base = tree.path().substr(1);
    EXPECT_EQ(got, (std::vector<std::string>{"Info.xml", base + "/a.log", base + "/b.log"}));
    ASSERT_FALSE(store.errors().empty());
    // Leaving files out is reported: the first error carries EFBIG.
    EXPECT_EQ(store.errors().front().int64(XarErrorErrnoKey), EFBIG);
}

TEST_F(SupportLogStoreTest, WithoutAPrivateFolderNothingIsWritten)
{
    // The parent folder does not exist, so no private folder can be made in it. The constructor,
    // the add and the close must still go through without throwing.
    ScopedEnv nowhere("XDG_RUNTIME_DIR", runtime_.path() + "/missing/folder");
    KTSupportLogStore store("Velmora", ns::Date::now(), true, 25);
    store.addText(std::string("x"), "Info.xml");
    store.close();
    EXPECT_FALSE(std::filesystem::exists(store.path()));
    EXPECT_TRUE(store.entries().empty());
}

TEST_F(SupportLogStoreTest, AnExistingFileIsNeverTakenOver)
{
    const std::string path = runtime_ / "taken.xar";
    velmora_test::writeFile(path, "someone else's");
    EXPECT_EQ(XarArchive::archiveForWritingAtPath(path), nullptr);
    EXPECT_EQ(velmora_test::readFile(path), "someone else's");
    // The link points to a file that does not exist. Following it would create that file, so the
    // writer must treat the link itself as a taken path.
    std::filesystem::create_symlink(runtime_ / "elsewhere", runtime_ / "link.xar");
    EXPECT_EQ(XarArchive::archiveForWritingAtPath(runtime_ / "link.xar"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(runtime_ / "elsewhere"));
}

TEST_F(SupportLogStoreTest, ClosingTwiceClosesOnceAndTheOracleCatchesADamagedArchive)
{
    auto xar = XarArchive::archiveForWritingAtPath(runtime_ / "a.xar");
    ASSERT_NE(xar, nullptr);
    xar->addData(ns::Data(std::vector<std::uint8_t>(5000, 'x')), "big.txt");
    xar->closeArchive();
    xar->closeArchive();
    EXPECT_TRUE(xar->errors().empty());
    ASSERT_EQ(support_test::xarList(runtime_ / "a.xar").status, 0);

    // One byte of the stored data changed (the heap follows the 28-byte
    // header and the table of contents, and begins with the table's
    // 20-byte checksum): the checksums no longer match.
    std::string bytes = velmora_test::readFile(runtime_ / "a.xar");
    std::uint64_t table = 0;
    // The length of the table of contents is a 64-bit big-endian number in bytes 8 to 15 of the
    // header. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
    for (int i = 8; i < 16; ++i)
        table = table << 8 | static_cast<unsigned char>(bytes[i]);
    // Picks the fourth byte of the stored data: with a table of 400 bytes, 28 + 400 + 20 + 3 =
    // 451.
    const std::size_t at = 28 + table + 20 + 3;
    ASSERT_LT(at, bytes.size());
    bytes[at] ^= 0x55;
    velmora_test::writeFile(runtime_ / "b.xar", bytes);
    auto damaged = support_test::xarList(runtime_ / "b.xar");
    EXPECT_EQ(damaged.status, 1) << damaged.messages;
}

TEST_F(SupportLogStoreTest, ConcurrentAddsAllArrive)
{
    KTSupportLogStore store("Velmora", ns::Date::now(), false, 25);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads run; the store is
    // shared by reference, so its adds must cope with concurrent calls.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                store.addText(std::string(100 + i, char('a' + t)), "t" + std::to_string(t) + "/" + std::to_string(i));
        });
    // The threads are joined before the close, because an add after close is dropped and the count
    // would fall short of 40.
    for (auto& thread : threads)
        thread.join();
    store.close();
    auto listing = support_test::xarList(store.path());
    ASSERT_EQ(listing.status, 0) << listing.messages;
    EXPECT_EQ(listing.entries.size(), 40u);
    // Entry 5 of thread 2 holds 100 + 5 = 105 characters, each 'a' + 2 = 'c'. Checking the content
    // shows that adds from other threads did not mix into it.
    EXPECT_EQ(support_test::xarCat(store.path(), "t2/5").text, std::string(105, 'c'));
}

} // namespace
