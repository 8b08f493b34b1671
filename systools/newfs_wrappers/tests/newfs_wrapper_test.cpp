// The formatters' command lines as the Linux tools get them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "systools/newfs_wrappers/newfs_wrapper.h"

namespace {

using Args = std::vector<std::string>;

// Takes the words by value because getopt works on a char** and the pointers need writable storage
// that lasts for the call.
Args translate(newfs_backend backend, Args words)
{
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    // Ends the array with a null as a real argv does; the count passed on leaves it out.
    argv.push_back(nullptr);
    return newfs_command(backend, static_cast<int>(words.size()), argv.data());
}

TEST(NewfsWrappers, TheDaemonsCommandLinesBecomeTheLinuxTools)
{
    struct Case {
        newfs_backend backend;
        Args words;
        Args want;
    };
    // An empty expected vector means the line is refused. An empty -v value must drop the -L
    // option altogether, and a name of "-x" must stay a name, because getopt takes the word after
    // -v as its value even when it starts with a dash.
    const std::vector<Case> cases = {
        {newfs_backend::msdos, {"newfs_msdos", "-F", "32", "-v", "MYDISK", "/dev/sdz1"},
         {"/usr/sbin/mkfs.fat", "-F", "32", "-n", "MYDISK", "--", "/dev/sdz1"}},
        {newfs_backend::exfat, {"newfs_exfat", "-v", "My Disk", "/dev/sdz1"},
         {"/usr/sbin/mkfs.exfat", "-L", "My Disk", "--", "/dev/sdz1"}},
        {newfs_backend::exfat, {"newfs_exfat", "-v", "", "/dev/sdz1"}, {"/usr/sbin/mkfs.exfat", "--", "/dev/sdz1"}},
        {newfs_backend::apfs, {"newfs_apfs", "-i", "-v", "Mac", "/dev/sdz2"},
         {"/usr/sbin/mkapfs", "-L", "Mac", "--", "/dev/sdz2"}},
        {newfs_backend::apfs, {"newfs_apfs", "-e", "-v", "-x", "/dev/sdz2"},
         {"/usr/sbin/mkapfs", "-L", "-x", "--", "/dev/sdz2"}},
        // Command lines the daemon never gives.
        {newfs_backend::msdos, {"newfs_msdos", "-F", "64", "/dev/sdz1"}, {}},
        {newfs_backend::exfat, {"newfs_exfat", "-F", "32", "/dev/sdz1"}, {}},
        {newfs_backend::exfat, {"newfs_exfat", "/dev/a", "/dev/b"}, {}},
        {newfs_backend::apfs, {"newfs_apfs", "-v", "x"}, {}},
    };
    // The last word, usually the device, is printed with a mismatch to help find the row.
    for (const auto& c : cases) EXPECT_EQ(translate(c.backend, c.words), c.want) << c.words.back();
}

} // namespace
