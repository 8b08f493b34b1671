/*
 * Tests passphrase checks, mapping names and the wiping of secrets on ordinary image files, so no
 * device is mapped. cryptsetup makes the LUKS image and reports the UUID to compare with; without
 * it the first test skips.
 */
#include "platform/diskarbitration/volume_unlock.h"

#include "testing/command.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// A LUKS2 image made by cryptsetup (cheap key derivation, so the test is quick).
bool make_luks_image(const std::string& image, const std::string& passphrase)
{
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // 20 MiB leaves some room after the 16 MiB that LUKS2 sets aside for its header by default.
    const bool sized = ::ftruncate(fd, 20 << 20) == 0;
    ::close(fd);
    // The passphrase and path stand in single quotes in the shell command, so neither may contain
    // one.
    return sized && std::system(("printf %s '" + passphrase +
                                 "' | cryptsetup luksFormat --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 "
                                 "-q --key-file=- '" + image + "' >/dev/null 2>&1")
                                    .c_str()) == 0;
}

TEST(VolumeUnlock, PassphrasesAreCheckedAgainstTheKeySlots)
{
    velmora_test::ScratchDir dir("luks_check");
    const std::string image = dir / "luks.img";
    if (!make_luks_image(image, "open sesame"))
        GTEST_SKIP() << "cryptsetup cannot format an image here";
    const std::string plain = dir / "plain.img";
    // One MiB of zeros has no LUKS header, so the failure comes from loading, before a passphrase
    // is tried.
    velmora_test::writeFile(plain, std::string(1 << 20, '\0'));
    struct Case {
        const char* path;
        const char* passphrase;
        int expected;
    } cases[] = {
        {"luks.img", "open sesame", 0},
        {"luks.img", "open sesame ", EPERM},
        {"luks.img", "", EINVAL},
        {"plain.img", "open sesame", EINVAL},
    };
    // A trailing space makes a different passphrase (EPERM), while an empty one counts as an
    // invalid argument (EINVAL).
    for (const auto& c : cases)
        EXPECT_EQ(diskarb::check_passphrase(dir / c.path, diskarb::secret(c.passphrase)), c.expected)
            << c.path << " '" << c.passphrase << "'";
    // The mapping is named after the UUID that cryptsetup reports.
    EXPECT_EQ(diskarb::luks_mapping_name(image),
              "luks-" + velmora_test::trimmed(velmora_test::command_output("cryptsetup luksUUID '" + image + "'")));
    EXPECT_EQ(diskarb::luks_mapping_name(plain), "");
}

TEST(VolumeUnlock, SecretsAreWipedAndNotLeftInWhatTheyMovedFrom)
{
    diskarb::secret a("hunter2");
    EXPECT_EQ(std::string(a.data(), a.size()), "hunter2");
    diskarb::secret b(std::move(a));
    // Reading the moved-from object is intended: the move constructor wipes its source.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(std::string(b.data(), b.size()), "hunter2");
    b.wipe();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.size(), 0u);
}

}  // namespace
