// A loop device over a sparse file has a sparse backing store, and so do
// its partitions; one over a fully written file has none. Neither is a
// Drobo: that flag stays the vendor's alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "media/media.h"
#include "media/tests/fake_machine.h"
#include "testing/files.h"

namespace {

TEST(SparseBacking, ALoopDeviceOverASparseFileAndItsPartitionsAreSparseAndNoDrobo)
{
    media_test::FakeMachine machine("sparse-backing");
    const std::string sparse = machine.folder() + "/sparse.img";
    const std::string full = machine.folder() + "/full.img";
    {
        const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);
        ::close(fd);
    }
    velmora_test::writeFile(full, std::string(1 << 20, 'f'));
    struct stat st {};
    ASSERT_EQ(::stat(sparse.c_str(), &st), 0);
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 >= static_cast<std::uint64_t>(st.st_size))
        GTEST_SKIP() << "this file system makes no sparse files";
    ASSERT_EQ(::stat(full.c_str(), &st), 0);
    ASSERT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, static_cast<std::uint64_t>(st.st_size));

    machine.loopDisk("loop3", "7:3", {{"loop3p1", "259:3"}}, sparse);
    machine.loopDisk("loop4", "7:4", {{"loop4p1", "259:4"}}, full);
    machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}});
    ASSERT_TRUE(machine.start());

    struct Case {
        const char* name;
        bool sparse;
    } cases[] = {{"loop3", true}, {"loop3p1", true}, {"loop4", false}, {"loop4p1", false},
                 {"sda", false},  {"sda1", false}};
    // The backing discovery runs once the devices are in the table.
    ASSERT_TRUE(media_test::FakeMachine::waitFor([&] { return machine.media("loop3")->hasSparseBackingStore(); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto media = machine.media(c.name);
        ASSERT_TRUE(media);
        EXPECT_EQ(media->hasSparseBackingStore(), c.sparse);
        EXPECT_FALSE(media->isDrobo());
    }
}

} // namespace
