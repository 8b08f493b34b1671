/*
 * Checks the item handle against a scratch tree. One test resolves paths, compares items and
 * climbs to parents; the other asks whether an item lies strictly inside a folder on the same
 * volume. Both resolve links in the scratch path first, so a linked temporary folder cannot make
 * an expected path differ from the canonical one.
 */
#include "backupconfig/fsitem/item.h"

#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using velmora_test::ScratchDir;
namespace FS = KT::FS;

TEST(ItemHandle, MadeCanonicalComparedAndClimbed)
{
    ScratchDir dir("item-handle", {.resolveLinks = true});
    velmora_test::writeFile(dir / "sub/file", "f");
    EXPECT_THROW(FS::Item::make("", 1), std::invalid_argument);
    EXPECT_THROW(FS::Item::make("", 0), std::invalid_argument);

    const auto cwd = std::filesystem::current_path();
    // The working directory is changed only around make, and path() is checked after it is back,
    // so the relative path must be made absolute at creation.
    std::filesystem::current_path(dir.path());
    const FS::Item relative = FS::Item::make("sub/../sub/./file", 1);
    std::filesystem::current_path(cwd);
    EXPECT_STREQ(relative.path().c_str(), (dir / "sub/file").c_str());
    // An item made with 1 is its own canonical form and returns the same object; plain, made
    // without it, gets a different one.
    EXPECT_EQ(relative.canonical().object(), relative.object());

    const FS::Item plain = FS::Item::make(dir / "sub/file");
    EXPECT_NE(plain.canonical().object(), plain.object());
    EXPECT_EQ(plain.compare(relative), 0);
    // Here -1 means unequal: an empty item and the parent folder both give it.
    EXPECT_EQ(plain.compare(FS::Item()), -1);
    EXPECT_EQ(plain.compare(FS::Item::make(dir / "sub")), -1);
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "sub/file").c_str(), &st), 0);
    EXPECT_EQ(plain.fileNumber(), st.st_ino);

    EXPECT_STREQ(plain.parentItem().path().c_str(), (dir / "sub").c_str());
    // The root is its own parent, so climbing stops at / instead of an empty path.
    EXPECT_STREQ(FS::Item::make("/").parentItem().path().c_str(), "/");
}

TEST(ItemHandle, SameVolumeMeansStrictlyInsideOnOneVolume)
{
    ScratchDir dir("item-volume", {.resolveLinks = true});
    std::filesystem::create_directories(dir / "Data/Backup");
    std::filesystem::create_directories(dir / "Data/Back");
    struct Case {
        std::string item, folder;
        bool inside;
    } cases[] = {
        {dir / "Data/Backup", dir / "Data", true},
        {dir / "Data/Backup", dir / "Data/Back", false},  // no partial names
        {dir / "Data", dir / "Data", false},              // strictly inside
        {dir / "Data/not-yet", dir / "Data", true},       // its parent's volume decides
        {dir / "Data/Backup", dir / "Data/Backup/../", true},
        {dir / "Data", dir / "Data/Backup", false},
        {"/proc/self", "/", false},                        // another volume
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item + " in " + c.folder);
        EXPECT_EQ(FS::Item::make(c.item).isSameVolume(FS::Item::make(c.folder)), c.inside);
    }
    EXPECT_FALSE(FS::Item::make(dir / "Data").isSameVolume(FS::Item()));
}

}  // namespace
