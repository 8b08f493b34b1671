// What a client may have velmorad erase when it names files, seen from a
// user's client that sends startShred: itself, and the narrow keep-awake
// read (keepDiskAwake:), checked against the kernel's own disk statistics.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol/daemon_protocol.h"
#include "daemon/server/command_server.h"
#include "daemon/server/tests/support/disk_init_tools.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "platform/foundation/plist.h"
#include "platform/iokit/device_names.h"
#include "testing/file_extents.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/run_as_user.h"

namespace {

using namespace velmorad_test;
using velmora_test::kNobody;

bool onRootFileSystem(const std::string& path)
{
    struct stat item {}, root {};
    return ::stat(path.c_str(), &item) == 0 && ::stat("/", &root) == 0 && item.st_dev == root.st_dev;
}

void rootFile(const std::string& path, const std::string& bytes, mode_t mode)
{
    velmora_test::writeFile(path, bytes, mode);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void nobodysFile(const std::string& path, const std::string& bytes)
{
    velmora_test::writeFile(path, bytes, 0644);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
}

// "reads completed" of /sys/block/<name>/stat: the kernel's count of reads
// that reached the device.
std::uint64_t readsCompleted(const std::string& name)
{
    std::ifstream in("/sys/block/" + name + "/stat");
    std::uint64_t reads = 0;
    in >> reads;
    return reads;
}

class EraseAndWakeRequests : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        installTools(dir_.file("tools/"), {{"vlse", VLSE_PROGRAM}});
    }
    void TearDown() override
    {
        VLSetHomeLookupForTests(nullptr);
        VelmoradTest::TearDown();
    }

    // The probe client as uid 65534 asks startShred: for the paths; its answer line.
    std::string shredAsNobody(const std::string& client, const std::vector<std::string>& paths)
    {
        ns::Array::Storage list;
        for (const auto& p : paths) list.push_back(ns::Value(p));
        const std::string file = dir_.file("shred-args.plist");
        EXPECT_TRUE(ns::writePropertyListToFile(
            ns::Value(ns::Array{ns::Value(ns::Dict{{"fspaths", ns::Array(list)}, {"numpasses", 0}})}), file,
            ns::PropertyListFormat::XML));
        ::chmod(file.c_str(), 0644);
        auto r = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds,
                                         {client, socket_, "calls", "startShred:", file});
        return r.out;
    }
};

// A file root owns on the root file system outside the user's home may be
// the system's: refused for the user even where its modes let the user
// write it and its folder is the user's, and inside a folder of the user's;
// the same file inside the user's home, or on another volume, is the
// user's to erase, and root may erase it.
TEST_F(EraseAndWakeRequests, APossibleSystemFileIsRefusedForAUserWhateverItsModes)
{
    const std::string open = makeFolders("open", kNobody);
    if (!onRootFileSystem(open)) GTEST_SKIP() << "the scratch folder is not on the root file system";
    rootFile(open + "/roots", "x", 0666);
    nobodysFile(open + "/own", "x");
    const std::string holder = makeFolders("open/holder", kNobody);
    rootFile(holder + "/roots", "x", 0666);
    const std::string clean = makeFolders("open/clean", kNobody);
    nobodysFile(clean + "/own", "x");
    std::string why;
    auto loop = mountExt4Volume("vol", 8, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string volume = dir_.file("vol");
    ASSERT_EQ(::chown(volume.c_str(), kNobody, kNobody), 0);
    rootFile(volume + "/roots", "x", 0666);

    struct Case {
        std::string path;
        bool outsideHome; // the answer while the user's home is elsewhere
        bool insideHome;  // the answer while "open" is the user's home
    };
    const std::vector<Case> cases = {
        {open + "/roots", false, true},      {open + "/own", true, true},
        {holder, false, true},               {clean, true, true},
        {open + "/./roots", false, true},    {volume + "/roots", true, true},
    };
    VLSetHomeLookupForTests([&](uid_t) { return std::optional<std::string>(dir_.file("elsewhere")); });
    for (const auto& c : cases) EXPECT_EQ(VLClientMayErase(c.path, kNobody, kNobody), c.outsideHome) << c.path;
    VLSetHomeLookupForTests([&](uid_t) { return std::optional<std::string>(open); });
    for (const auto& c : cases) EXPECT_EQ(VLClientMayErase(c.path, kNobody, kNobody), c.insideHome) << c.path;
    // A home that is a prefix of the folder's name is not its home.
    const std::string prefix = makeFolders("op", kNobody);
    VLSetHomeLookupForTests([&](uid_t) { return std::optional<std::string>(prefix); });
    EXPECT_FALSE(VLClientMayErase(open + "/roots", kNobody, kNobody));
    EXPECT_TRUE(VLClientMayErase(open + "/roots", 0, 0));
}

// A user's client that sends startShred: itself, bypassing the agent: a
// file of root's, a link to another user's file and a possible system file
// are refused and left as they were; the user's own file is erased, and
// the blocks it held (filefrag before) hold the erase pattern afterwards.
TEST_F(EraseAndWakeRequests, AUsersOwnRequestErasesOnlyWhatIsTheirs)
{
    const std::string client = userClient();
    if (client.empty()) GTEST_SKIP() << forUser_.why();
    std::string why;
    auto loop = mountExt4Volume("vol", 16, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string volume = dir_.file("vol");
    const std::string mine = makeFolders("vol/mine", kNobody);
    const std::string secret = randomBytes(150000, 21);
    nobodysFile(mine + "/secret", secret);
    rootFile(mine + "/roots", "root's", 0644);
    velmora_test::writeFile(volume + "/others", "another user's", 0644);
    ASSERT_EQ(::chown((volume + "/others").c_str(), 4242, 4242), 0);
    ASSERT_EQ(::symlink((volume + "/others").c_str(), (mine + "/link").c_str()), 0);
    ASSERT_EQ(::lchown((mine + "/link").c_str(), kNobody, kNobody), 0);
    const std::string open = makeFolders("open", kNobody);
    rootFile(open + "/system", "the system's", 0666);
    const bool systemCase = onRootFileSystem(open);
    const auto extents = velmora_test::file_extents(mine + "/secret");
    ASSERT_FALSE(extents.empty()) << "filefrag reports no extents";
    ::sync();
    extraDaemonArgs_ = {"--administrator", std::to_string(kNobody)};
    startDaemon();

    std::vector<std::string> refused = {mine + "/roots", mine + "/link"};
    if (systemCase) refused.push_back(open + "/system");
    for (const auto& path : refused)
        EXPECT_NE(shredAsNobody(client, {path}).find("startShred: ok -1"), std::string::npos) << path;
    // One refused path refuses the whole request.
    EXPECT_NE(shredAsNobody(client, {mine + "/secret", mine + "/roots"}).find("startShred: ok -1"), std::string::npos);
    EXPECT_EQ(velmora_test::readFile(mine + "/roots"), "root's");
    EXPECT_EQ(velmora_test::readFile(volume + "/others"), "another user's");
    EXPECT_EQ(velmora_test::readFile(open + "/system"), "the system's");
    EXPECT_EQ(velmora_test::readFile(mine + "/secret"), secret);

    const std::string request = dir_.file("erase.plist");
    ASSERT_TRUE(ns::writePropertyListToFile(
        ns::Value(ns::Dict{{"fspaths", ns::Array{ns::Value(mine + "/secret")}}, {"numpasses", 0}, {"lowpri", true}}),
        request, ns::PropertyListFormat::XML));
    ::chmod(request.c_str(), 0644);
    auto r = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds,
                                     {client, socket_, "request", "startShred:", request});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto end = r.out.find(vld::kEndAsyncCommand);
    ASSERT_NE(end, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("failed", end), std::string::npos) << r.out.substr(end);
    struct stat st {};
    EXPECT_NE(::lstat((mine + "/secret").c_str(), &st), 0) << "the erased file is still there";
    ::sync();
    std::ifstream image(dir_.file("vol.img"), std::ios::binary);
    for (const auto& e : extents) {
        std::string bytes(e.length, '\x01');
        image.seekg(static_cast<std::streamoff>(e.offset));
        image.read(bytes.data(), static_cast<std::streamsize>(e.length));
        ASSERT_EQ(static_cast<std::uint64_t>(image.gcount()), e.length);
        EXPECT_EQ(bytes, std::string(e.length, '\0')) << "the block at " << e.offset << " keeps data";
    }
    EXPECT_EQ(velmora_test::readFile(mine + "/roots"), "root's");
}

// What the agent relies on for its secure erase: asked without
// interaction, a user who is no administrator is refused the
// administrator's action with the refusal's code, and an erase the user
// sends anyway is refused and erases nothing.
TEST_F(EraseAndWakeRequests, AUserWhoIsNoAdministratorIsRefusedTheEraseWithTheRefusalsCode)
{
    const std::string client = userClient();
    if (client.empty()) GTEST_SKIP() << forUser_.why();
    const std::string mine = makeFolders("mine", kNobody);
    nobodysFile(mine + "/secret", "secret");
    startDaemon();
    const std::string none = dir_.file("none.plist");
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Array{}), none, ns::PropertyListFormat::XML));
    ::chmod(none.c_str(), 0644);
    auto r = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds,
                                     {client, socket_, "calls", std::string("ni:") + vld::kAuthorizeRequest, none});
    EXPECT_NE(r.out.find("(code " + std::to_string(vld::kAuthorizationDenied) + ")"), std::string::npos) << r.out;
    const std::string answer = shredAsNobody(client, {mine + "/secret"});
    EXPECT_EQ(answer.find("startShred: ok"), std::string::npos) << answer;
    EXPECT_EQ(velmora_test::readFile(mine + "/secret"), "secret");
}

// keepDiskAwake: reads the first block of a whole disk from the device
// itself (the kernel counts a completed read each time, so no cache
// answered), and refuses a partition, an unknown name and anything that
// is no name.
TEST_F(EraseAndWakeRequests, KeepAwakeReadsAWholeDiskOnlyAndReturnsNothingRead)
{
    const std::string image = dir_.file("disk.img");
    if (!velmora_test::make_gpt_image(image, 8, "-n1:2048:0 -t1:8300")) GTEST_SKIP() << "no sgdisk";
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop) GTEST_SKIP() << why;
    if (!loop->show_partitions(why)) GTEST_SKIP() << why;
    const auto partitions = loop->partition_names();
    ASSERT_EQ(partitions.size(), 1u);
    const std::string partition = partitions.front();
    ASSERT_TRUE(iokit::device_names().is_partition(partition)) << partition;
    startDaemon();
    auto connection = connectClient();
    ASSERT_TRUE(connection);
    auto ask = [&](const ns::Value& dev) {
        return connection->call("keepDiskAwake:", {ns::Value(ns::Dict{{"dev", dev}})});
    };
    for (int round = 0; round < 2; ++round) {
        const std::uint64_t before = readsCompleted(loop->name());
        const auto reply = ask(ns::Value(loop->name()));
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.result, ns::Value(true));
        EXPECT_GT(readsCompleted(loop->name()), before) << "round " << round << ": the read never reached the disk";
    }
    const std::uint64_t before = readsCompleted(loop->name());
    for (const ns::Value& dev : {ns::Value(partition), ns::Value("no-such-disk"), ns::Value("../" + loop->name()),
                                 ns::Value(loop->device()), ns::Value(""), ns::Value(7)}) {
        const auto reply = ask(dev);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.result, ns::Value(false)) << dev.description();
    }
    EXPECT_EQ(readsCompleted(loop->name()), before) << "a refused request read the disk";
}

} // namespace
