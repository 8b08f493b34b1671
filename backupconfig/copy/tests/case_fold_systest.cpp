// The item copy between a folder that ignores case (ext4's casefold flag,
// set with chattr +F on a volume made with mkfs.ext4 -O casefold) and an
// ordinary one: names that differ only in case are refused as conflicting,
// and the existing item is left as it was.
#include "backupconfig/copy/item_copy.h"

#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <any>
#include <cerrno>
#include <filesystem>
#include <string>

namespace {

using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace FS = KT::FS;

bool case_sensitive(const std::string& p)
{
    std::shared_ptr<KT::Error> error;
    const std::any value = FS::Item::make(p).object()->getProperty(FS::property_id::volume_is_casesensitive, &error);
    EXPECT_TRUE(value.has_value()) << p;
    return value.has_value() && std::any_cast<bool>(value);
}

TEST(CaseFoldSystem, NamesDifferingOnlyInCaseAcrossCaseRulesAreAConflict)
{
    ScratchDir dir("casefold");
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    const std::string image = dir / "ext4.img";
    const auto made = velmora_test::run_command(dir, "truncate -s 32M '" + image + "' && mkfs.ext4 -q -O casefold '" + image + "'");
    if (made.status != 0) GTEST_SKIP() << "mkfs.ext4 cannot make a casefold volume: " << made.err;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string volume = dir / "vol";
    std::filesystem::create_directories(volume);
    if (!loop->mount_at(volume, "ext4", why)) GTEST_SKIP() << "the kernel refuses a casefold ext4 volume: " << why;
    const std::string folding = volume + "/folding", plain = volume + "/plain";
    std::filesystem::create_directories(folding);
    std::filesystem::create_directories(plain);
    const auto flagged = velmora_test::run_command(dir, "chattr +F '" + folding + "'");
    if (flagged.status != 0) GTEST_SKIP() << "chattr +F refused: " << flagged.err;
    // lsattr is the oracle of the flag; the kernel folds names in it.
    ASSERT_NE(velmora_test::command_output("lsattr -d '" + folding + "'").find('F'), std::string::npos);
    writeFile(folding + "/report.txt", "kept");
    ASSERT_EQ(readFile(folding + "/REPORT.TXT"), "kept");
    writeFile(plain + "/Report.txt", "plain upper");
    writeFile(plain + "/report.txt", "plain lower");

    EXPECT_FALSE(case_sensitive(folding));
    EXPECT_FALSE(case_sensitive(folding + "/report.txt"));
    EXPECT_TRUE(case_sensitive(plain));
    EXPECT_TRUE(case_sensitive(plain + "/Report.txt"));

    struct Case {
        std::string source, target;
        bool conflict;
        std::string after;  // the target's content after the copy
    } cases[] = {
        {plain + "/Report.txt", folding + "/Report.txt", true, "kept"},
        {plain + "/Report.txt", folding + "/REPORT.txt", true, "kept"},
        {folding + "/REPORT.TXT", plain + "/Report.txt", true, "plain upper"},
        {plain + "/report.txt", folding + "/REPORT.TXT", false, "plain lower"},  // stored as report.txt
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.target);
        std::shared_ptr<KT::Error> error;
        const bool copied = FS::Copy(FS::Item::make(c.source), FS::Item::make(c.target), 0x21, &error);
        EXPECT_EQ(copied, !c.conflict);
        if (c.conflict) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, EEXIST);
            EXPECT_STREQ(error->message.c_str(),
                         "An item could not be copied because its destination already exists with a conflicting name.");
        }
        EXPECT_EQ(readFile(c.target), c.after);
    }
    // The folding folder still holds its one item under its first name.
    EXPECT_EQ(velmora_test::command_output("ls '" + folding + "'"), "report.txt\n");
}

}  // namespace
