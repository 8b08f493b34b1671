// Attaching disk images: which files qualify (made here, the UDIF trailer
// written by hand), and the LoopSetup request against a udisks2 stand-in on
// a private system bus that records what the descriptor it got refers to
// (its /proc/self/fd link, read by the stand-in itself) and its options.
#include "platform/workspace/disk_image.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/dbus/bus.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

// One test checks attachable_disk_image alone, on files written to a scratch folder; the others
// drive attach_disk_image over a private bus. The fixture's SetUp starts the bus, registers
// LoopSetup and opens the connection before a test attaches anything. What LoopSetup received
// comes back through the file at record_, which the registered code writes when it runs, and the
// outcome comes back through a promise that the handler fills.
std::string withTrailer(std::string body)
{
    std::string trailer(512, '\0');
    trailer.replace(0, 4, "koly");
    return body + trailer;
}

TEST(DiskImage, OnlyImageFilesAndUncompressedDmgsQualify)
{
    velmora_test::ScratchDir dir("disk-image-kinds");
    // The same zero bytes go under most of the names below, so there the extension alone decides:
    // disc.ISO shows that its case is ignored, and a file called just dmg has none.
    const std::string raw(4096, '\0');
    // small.dmg holds 4 bytes, fewer than the 512 of a trailer, and must still qualify. udif.dmg
    // differs from plain.dmg only by the trailer added at its end.
    struct Case {
        const char* name;
        std::string bytes;
        bool attachable;
    } cases[] = {
        {"plain.img", raw, true},
        {"disc.ISO", raw, true},
        {"dump.raw", raw, true},
        {"plain.dmg", raw, true},
        {"small.dmg", "tiny", true},
        {"udif.dmg", withTrailer(raw), false},
        {"notes.txt", raw, false},
        {"noextension", raw, false},
        {"dmg", raw, false},
    };
    for (const auto& c : cases) {
        velmora_test::writeFile(dir.file(c.name), c.bytes);
        std::string why;
        EXPECT_EQ(workspace::attachable_disk_image(dir.file(c.name), why), c.attachable) << c.name;
        // A reason is given exactly when the file is refused; why is new for each case, so no text
        // carries over from the one before.
        EXPECT_EQ(why.empty(), c.attachable) << c.name << ": " << why;
    }
    std::string why;
    ::mkdir(dir.file("folder.img").c_str(), 0755);
    // A folder is refused in spite of its extension. The two calls share why, and the name looked
    // for afterwards can only come from the second.
    EXPECT_FALSE(workspace::attachable_disk_image(dir.file("folder.img"), why));
    EXPECT_FALSE(workspace::attachable_disk_image(dir.file("missing.img"), why));
    EXPECT_NE(why.find("missing.img"), std::string::npos) << why;
}

class LoopSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus_.ready()) GTEST_SKIP() << bus_.why();
        // A skip in SetUp also keeps the test body from running. A missing bus or mock skips,
        // while a failure to register the method or to connect fails the test.
        if (!bus_.startMock(workspace::kUDisksName, workspace::kUDisksManagerPath, workspace::kUDisksManagerInterface))
            GTEST_SKIP() << bus_.why();
        // Set before the Python code is put together, because the path is pasted into its text.
        record_ = bus_.dir().file("loop-setup");
        // The stand-in reads where the descriptor leads and how it was opened.
        const std::string code =
            "import os\\n"
            "fd = args[0].take()\\n"
            "flags = int([l for l in open('/proc/self/fdinfo/%d' % fd) if l.startswith('flags:')][0].split()[1], 8)\\n"
            "open('" + record_ + "', 'w').write(os.readlink('/proc/self/fd/%d' % fd) + '|' + "
            "str(bool(args[1].get('read-only', False))) + '|' + str(flags & 3))\\n"
            "ret = dbus.ObjectPath('/org/freedesktop/UDisks2/block_devices/loop7')";
        // The method takes a descriptor (h) and an options dictionary (a{sv}) and returns an
        // object path (o). Triple quotes let the code keep its own single quotes, and its escaped
        // line ends become real ones when Python reads the string.
        ASSERT_TRUE(bus_.mock(workspace::kUDisksName, workspace::kUDisksManagerPath,
                              "AddMethod('" + std::string(workspace::kUDisksManagerInterface) +
                                  "', 'LoopSetup', 'ha{sv}', 'o', \"\"\"" + code + "\"\"\")"))
            << bus_.why();
        std::string error;
        connection_ = dbus::Connection::openAddress(bus_.address(), &error);
        ASSERT_TRUE(connection_) << error;
    }

    workspace::attach_result attach(const std::string& path)
    {
        std::promise<workspace::attach_result> answer;
        auto future = answer.get_future();
        workspace::attach_disk_image(
            path, [&answer](const workspace::attach_result& r) { answer.set_value(r); }, nullptr, connection_);
        // The wait is bounded, so a reply that never comes gives a default result instead of
        // hanging the run.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {};
        return future.get();
    }

    // Members are destroyed in reverse order, so the fixture lets go of connection_ before bus_ is
    // torn down.
    velmora_test::PrivateBus bus_{velmora_test::PrivateBus::Type::system};
    std::shared_ptr<dbus::Connection> connection_;
    std::string record_;
};

// The record has three fields: where the descriptor leads, the read-only option, and the low two
// bits of the open flags. An image opened O_RDWR would end in 2.
TEST_F(LoopSetup, TheFilesDescriptorGoesReadOnlyAndTheLoopDeviceComesBack)
{
    velmora_test::ScratchDir dir("disk-image-attach");
    const std::string image = dir.file("two words.img");
    velmora_test::writeFile(image, std::string(8192, '\0'));
    const auto result = attach(image);
    ASSERT_TRUE(result.attached) << result.why;
    EXPECT_EQ(result.device_object, "/org/freedesktop/UDisks2/block_devices/loop7");
    // O_RDONLY is 0 in the access-mode bits.
    EXPECT_EQ(velmora_test::readFile(record_), image + "|True|0");
}

TEST_F(LoopSetup, AFileThatDoesNotQualifyNeverReachesUdisks)
{
    velmora_test::ScratchDir dir("disk-image-refused");
    velmora_test::writeFile(dir.file("udif.dmg"), withTrailer(std::string(4096, 'x')));
    const auto result = attach(dir.file("udif.dmg"));
    EXPECT_FALSE(result.attached);
    // The refusal comes from the file, so it must not be reported as a missing service.
    EXPECT_FALSE(result.no_service);
    EXPECT_FALSE(result.why.empty());
    // LoopSetup would have created this file, so its absence shows that the method never ran.
    EXPECT_NE(::access(record_.c_str(), F_OK), 0);
}

TEST_F(LoopSetup, AnErrorOfUdisksIsPassedOn)
{
    // Adding LoopSetup again replaces the one SetUp registered, so this call gets a D-Bus error as
    // its answer.
    ASSERT_TRUE(bus_.mock(workspace::kUDisksName, workspace::kUDisksManagerPath,
                          "AddMethod('" + std::string(workspace::kUDisksManagerInterface) +
                              "', 'LoopSetup', 'ha{sv}', 'o', "
                              "'raise dbus.exceptions.DBusException(\"Not authorized to set up loop devices\", "
                              "name=\"org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain\")')"))
        << bus_.why();
    velmora_test::ScratchDir dir("disk-image-error");
    velmora_test::writeFile(dir.file("a.iso"), std::string(4096, '\0'));
    const auto result = attach(dir.file("a.iso"));
    EXPECT_FALSE(result.attached);
    // A service that answers with an error is still there; no_service is kept for a bus without
    // one.
    EXPECT_FALSE(result.no_service);
    EXPECT_NE(result.why.find("Not authorized"), std::string::npos) << result.why;
}

TEST(DiskImageWithoutUdisks, AnEmptyBusSaysThereIsNoService)
{
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::system);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    std::string error;
    auto connection = dbus::Connection::openAddress(bus.address(), &error);
    ASSERT_TRUE(connection) << error;
    velmora_test::ScratchDir dir("disk-image-noservice");
    velmora_test::writeFile(dir.file("a.img"), std::string(4096, '\0'));
    std::promise<workspace::attach_result> answer;
    workspace::attach_disk_image(
        dir.file("a.img"), [&](const workspace::attach_result& r) { answer.set_value(r); }, nullptr, connection);
    // Taking the future after the call loses nothing: the promise keeps a value that was set
    // earlier.
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto result = future.get();
    EXPECT_FALSE(result.attached);
    EXPECT_TRUE(result.no_service) << result.why;
}

} // namespace
