// File names are bytes on Linux: a name stored decomposed (NFD) and its
// composed (NFC) form are two different files. Paths and the stat wrapper
// must name the file whose bytes they were given.
#include "base/path.h"
#include "base/u8string.h"
#include "base/utilities.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

namespace fs = kestrune::filesystem::v1;

const std::string kDecomposed = "caf" "e\xcc\x81";  // e + COMBINING ACUTE ACCENT
const std::string kComposed = "caf" "\xc3\xa9";     // LATIN SMALL LETTER E WITH ACUTE

class NativeNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/native-names-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        for (const auto& n : {kDecomposed, kComposed})
            ::unlink((dir_ + "/" + n).c_str());
        ::rmdir(dir_.c_str());
    }
    // Writes a file whose content tells which name it was created under.
    void create(const std::string& name)
    {
        const std::string full = dir_ + "/" + name;
        const int fd = ::open(full.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
        ::close(fd);
    }
    std::string dir_;
};

TEST_F(NativeNames, PathKeepsTheBytesItIsGiven)
{
    const fs::path p(dir_ + "/" + kDecomposed);
    EXPECT_EQ(p.native().str(), dir_ + "/" + kDecomposed);
    const fs::path q((dir_ + "/" + kDecomposed).c_str());
    EXPECT_EQ(q.native().str(), dir_ + "/" + kDecomposed);
    // Text made as a u8string is still composed, as the text type promises.
    EXPECT_EQ(kestrune::u8string(kDecomposed).str(), kComposed);
    // Invalid UTF-8 is still refused.
    EXPECT_ANY_THROW(fs::path(std::string("bad\xff")));
}

TEST_F(NativeNames, DecomposedAndComposedFilesStayApart)
{
    create(kDecomposed);
    struct stat st{};
    // Only the decomposed file exists: its own bytes find it, the composed
    // form does not.
    EXPECT_EQ(kt_stat(fs::path(dir_ + "/" + kDecomposed).c_str(), &st), 0);
    EXPECT_EQ(kt_stat((dir_ + "/" + kComposed).c_str(), &st), -1);

    create(kComposed);
    struct stat a{}, b{};
    ASSERT_EQ(kt_stat((dir_ + "/" + kDecomposed).c_str(), &a), 0);
    ASSERT_EQ(kt_stat((dir_ + "/" + kComposed).c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino) << "each name reaches its own file";
    EXPECT_EQ(a.st_size, static_cast<off_t>(kDecomposed.size()));
    EXPECT_EQ(b.st_size, static_cast<off_t>(kComposed.size()));
}

TEST_F(NativeNames, StatWrapperRefusesInvalidText)
{
    struct stat st{};
    errno = 0;
    EXPECT_EQ(kt_stat("/tmp/\xff", &st), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
