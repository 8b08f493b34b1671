// The helper as a program of its own, reached over its socket: installs and
// uninstalls of a signed bundle's plan into a scratch root, refusals, the
// Trash, removeSelf_ and the blessing mode. Needs root: the helper serves
// only a root-owned bundle and installs as root.
#include <gtest/gtest.h>

#include <grp.h>
#include <iostream>
#include <pwd.h>
#include <sys/stat.h>

#include <thread>

#include "helper/sm_job_server.h"
#include "helper/tests/helper_test_support.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/launchd/embedded_plist.h"
#include "platform/launchd/job_places.h"
#include "testing/run_as_user.h"

namespace {

using namespace vurid_test;

using velmora_test::kNobody;

class HelperServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the helper acts only for a root-owned bundle and installs as root";
        }
        bundle = makeSignedBundle(scratch / "opt");
        installRoot = scratch / "root";
        std::filesystem::create_directories(installRoot);
        jobRoot = scratch / "jobs";
        socketFolder = scratch / "sock";
        // The job keeps the helper from ending by itself while a test runs.
        writeUnit("ExecStart=" + std::string(VURID_TESTING_PROGRAM) + "\nX-Velmora-TimeOut=0\n");
    }

    void TearDown() override
    {
        helper.reset();
        if (HasFailure() && exists(log())) {
            std::cout << "--- the helper's output:\n" << readFile(log()) << "---\n";
        }
    }

    void writeUnit(const std::string& service)
    {
        writeFile(unitPath(), "[Service]\n" + service);
    }
    std::string unitPath() const { return jobRoot + "/etc/systemd/system/" + kService + ".service"; }

    std::vector<std::string> options(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> out = {"--allowed-peers", selfExecutable() + ":" + VURID_TEST_CLIENT,
                                        "--bundle-path",   bundle.path,
                                        "--socket-folder", socketFolder,
                                        "--job-root",      jobRoot};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    void start(const std::vector<std::string>& extra = {}, const std::string& program = VURID_TESTING_PROGRAM)
    {
        helper.emplace(program, socketFolder, options(extra), log());
    }
    std::string log() const { return scratch / "helper.log"; }

    std::shared_ptr<KTIPCMessage> install()
    {
        auto message = bundleMessage("KTinstall", bundle.path);
        message->setObject(ns::Value(KTFileURLString(installRoot, true)), "KTroot");
        return Client(socketFolder).request(message);
    }

    std::shared_ptr<KTIPCMessage> uninstall(std::optional<bool> host)
    {
        auto message = bundleMessage("KTuninstall", bundle.path);
        message->setObject(ns::Value(KTFileURLString(installRoot, true)), "KTroot");
        if (host) message->setObject(ns::Value(*host), "KTuninstallHost");
        return Client(socketFolder).request(message);
    }

    // The client program's answer to one message: "reply <code>" or "no reply".
    std::string clientAnswer(const std::string& type, std::optional<uid_t> uid = std::nullopt)
    {
        std::vector<std::string> argv = {VURID_TEST_CLIENT, "--socket-folder", socketFolder, "--service", kService,
                                         "--type", type, "--url", KTFileURLString(bundle.path, true)};
        if (uid) {
            argv.push_back("--uid");
            argv.push_back(std::to_string(*uid));
        }
        std::string out;
        EXPECT_EQ(runCommand(argv, &out), 0) << out;
        return out;
    }

    // The plan's three items, as find prints them.
    static std::vector<std::string> plannedItems(const std::vector<std::string>& listing)
    {
        std::vector<std::string> out;
        for (const auto& line : listing) {
            for (const char* item : {"usr/local/bin/vltool ", "opt/kestrune/Velmora/data ", "var/log/velmora "}) {
                if (line.rfind(item, 0) == 0) out.push_back(line);
            }
        }
        return out;
    }

    Scratch scratch;
    FixtureBundle bundle;
    std::string installRoot;
    std::string jobRoot;
    std::string socketFolder;
    std::optional<HelperProcess> helper;
};

TEST_F(HelperServiceTest, InstallsThePlanWithOwnersAndModes)
{
    start();
    const auto reply = install();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), "KTresponse");
    EXPECT_EQ(reply->objectForKey("_rtY"), ns::Value("KTinstall"));
    EXPECT_EQ(errorCode(reply), 0) << (reply->error() ? ns::Value(reply->error()->dictionaryRepresentation()).description() : "");

    const auto listing = listTree(installRoot);
    EXPECT_EQ(plannedItems(listing), (std::vector<std::string>{"opt/kestrune/Velmora/data 755 root root d",
                                                               "usr/local/bin/vltool 4755 root root f",
                                                               "var/log/velmora 755 root root d"}));
    // Everything installed belongs to root; the copied folder keeps the
    // modes of its items.
    for (const auto& line : listing) {
        EXPECT_NE(line.find(" root root "), std::string::npos) << line;
    }
    EXPECT_NE(std::find(listing.begin(), listing.end(), "opt/kestrune/Velmora/data/sub/b.bin 600 root root f"),
              listing.end());
    EXPECT_EQ(runCommand({"cmp", bundle.tool, installRoot + "/usr/local/bin/vltool"}), 0);
    std::string diff;
    EXPECT_EQ(runCommand({"diff", "-r", bundle.data, installRoot + "/opt/kestrune/Velmora/data"}, &diff), 0) << diff;
    EXPECT_TRUE(helper->running());
}

TEST_F(HelperServiceTest, UninstallRemovesThePlannedItemsAndLeavesTheBundle)
{
    start();
    ASSERT_EQ(errorCode(install()), 0);
    const auto reply = uninstall(std::nullopt);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorCode(reply), 0) << (reply->error() ? ns::Value(reply->error()->dictionaryRepresentation()).description() : "");
    EXPECT_TRUE(plannedItems(listTree(installRoot)).empty());
    EXPECT_FALSE(exists(installRoot + "/opt/kestrune/Velmora"));
    EXPECT_TRUE(exists(bundle.path + "/Contents/Info.plist"));
}

TEST_F(HelperServiceTest, UninstallWithHostMovesTheBundleToTheConsoleUsersTrash)
{
    const std::string home = scratch / "home";
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    start({"--console-uid", std::to_string(kNobody), "--console-home", home});
    ASSERT_EQ(errorCode(install()), 0);

    const auto reply = uninstall(true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorCode(reply), 0);
    EXPECT_FALSE(exists(bundle.path));
    const std::string trashed = home + "/.local/share/Trash/files/Velmora.app";
    EXPECT_TRUE(exists(trashed + "/Contents/Resources/BOM.plist"));
    EXPECT_NE(readFile(home + "/.local/share/Trash/info/Velmora.app.trashinfo").find("Path=" + bundle.path + "\n"),
              std::string::npos);
    std::string out;
    ASSERT_EQ(runCommand({"find", home, "-not", "-user", std::to_string(kNobody)}, &out), 0);
    EXPECT_EQ(out, "");
}

// Any local user may connect to the helper: a peer that announces a request
// longer than any the helper takes is closed at once (not when its frame
// times out), and the helper goes on serving.
TEST_F(HelperServiceTest, ARequestLongerThanAnyTheHelperTakesClosesThatPeerAtOnce)
{
    start();
    ipc::setSocketFolderOverride(socketFolder);
    const auto path = ipc::socketPathForService(kService, ipc::Domain::System);
    ASSERT_TRUE(path);
    const int fd = ipc::connectToSocket(*path);
    ASSERT_GE(fd, 0);
    const auto header = ipc::encodeFrameHeader(KTSMJobMaxRequestLength + 1);
    ASSERT_EQ(::write(fd, header.data(), header.size()), 4);
    ns::Error error;
    EXPECT_FALSE(ipc::readFrame(fd, std::chrono::seconds(10), &error));
    EXPECT_EQ(error.code(), ECONNRESET) << "the helper ends the stream";
    ::close(fd);
    EXPECT_EQ(errorCode(install()), 0);
}

// With nobody at the console the files are removed, but the bundle has no
// Trash to go to and stays where it is.
TEST_F(HelperServiceTest, UninstallWithHostAndNobodyAtTheConsoleLeavesTheBundle)
{
    start({"--console-uid", "none"});
    ASSERT_EQ(errorCode(install()), 0);

    const auto reply = uninstall(true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorCode(reply), 0);
    EXPECT_TRUE(plannedItems(listTree(installRoot)).empty());
    EXPECT_TRUE(exists(bundle.path + "/Contents/Info.plist"));
}

// A request may name the installed bundle through a link in a folder a user
// owns; the helper then acts on the installed bundle itself, never through
// the link, which that user could point at a bundle of their own once the
// check is done.
TEST_F(HelperServiceTest, ALinkToTheBundleIsResolvedBeforeTheHelperActs)
{
    const std::string home = scratch / "home";
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    const std::string link = home + "/Velmora.app";
    std::filesystem::create_symlink(bundle.path, link);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
    const std::string real = std::filesystem::canonical(bundle.path);
    start({"--console-uid", std::to_string(kNobody), "--console-home", home});
    ASSERT_EQ(errorCode(install()), 0);

    auto message = bundleMessage("KTuninstall", link);
    message->setObject(ns::Value(KTFileURLString(installRoot, true)), "KTroot");
    message->setObject(ns::Value(true), "KTuninstallHost");
    const auto reply = Client(socketFolder).request(message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorCode(reply), 0);
    EXPECT_TRUE(plannedItems(listTree(installRoot)).empty());
    // The bundle itself went to the Trash, recorded under its own place; the
    // link was only a name for it.
    EXPECT_FALSE(exists(real));
    EXPECT_TRUE(exists(home + "/.local/share/Trash/files/Velmora.app/Contents/Resources/BOM.plist"));
    EXPECT_NE(readFile(home + "/.local/share/Trash/info/Velmora.app.trashinfo").find("Path=" + real + "\n"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(HelperServiceTest, AFailedUninstallNeverMovesTheBundle)
{
    const std::string home = scratch / "home";
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    start({"--console-uid", std::to_string(kNobody), "--console-home", home});
    ASSERT_EQ(errorCode(install()), 0);
    // The bundle no longer verifies: the uninstall fails before it removes
    // anything.
    writeFile(bundle.data + "/a.txt", "changed after signing\n");
    const auto reply = uninstall(true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(errorCode(reply), 88);
    EXPECT_TRUE(exists(bundle.path + "/Contents/Info.plist"));
    EXPECT_FALSE(exists(home + "/.local"));
    EXPECT_EQ(plannedItems(listTree(installRoot)).size(), 3u);
}

TEST_F(HelperServiceTest, ABundleChangedAfterSigningInstallsNothing)
{
    start();
    writeFile(bundle.data + "/a.txt", "alphA\n");
    const auto reply = install();
    ASSERT_TRUE(reply);
    const auto error = reply->error();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "NSPOSIXErrorDomain");
    EXPECT_EQ(error->code(), 88); // EBADMACHO: the bundle's signature is not valid
    EXPECT_TRUE(listTree(installRoot).empty());
}

// Links planted in the destination tree: the install never writes through
// one; whatever the link points at is left as it was.
TEST_F(HelperServiceTest, LinksInTheDestinationTreeAreNotFollowed)
{
    start();
    const std::vector<std::string> plants = {"usr", "usr/local/bin", "usr/local/bin/vltool", "opt/kestrune/Velmora",
                                             "var/log/velmora"};
    for (const auto& plant : plants) {
        std::filesystem::remove_all(installRoot);
        std::filesystem::create_directories(installRoot);
        const std::string victim = scratch / "victim";
        std::filesystem::remove_all(victim);
        writeFile(victim + "/keep.txt", "keep\n");
        const std::string at = installRoot + "/" + plant;
        std::filesystem::create_directories(std::filesystem::path(at).parent_path());
        std::filesystem::create_symlink(victim, at);

        const auto reply = install();
        ASSERT_TRUE(reply) << plant;
        std::string out;
        EXPECT_EQ(runCommand({"find", victim, "-printf", "%P %m %u\n"}, &out), 0);
        auto listing = lines(out);
        std::sort(listing.begin(), listing.end());
        EXPECT_EQ(listing, (std::vector<std::string>{" 755 root", "keep.txt 644 root"})) << plant;
        EXPECT_EQ(readFile(victim + "/keep.txt"), "keep\n") << plant;
    }
    EXPECT_TRUE(helper->running());
}

TEST_F(HelperServiceTest, RefusedPeersGetAnErrorAndTheHelperGoesOn)
{
    start({}, VURID_TESTING_PROGRAM);
    // An allowed program run by a user who is not an administrator.
    EXPECT_EQ(clientAnswer("KTinstall", kNobody), "reply 1\n");
    EXPECT_TRUE(listTree(installRoot).empty());
    EXPECT_TRUE(helper->running());
    // A following good request still works.
    EXPECT_EQ(errorCode(install()), 0);
}

// Any local user may connect; one the helper does not serve is refused
// when it connects, before anything it sent is read. Its frames would reach
// the parser, which logs a frame that is no property list and closes the
// peer of an oversized one after its header: here neither happens, and the
// helper closes the connection with the bytes still unread in it (the
// kernel then reports a reset, not a plain end).
TEST_F(HelperServiceTest, ARefusedPeerIsClosedBeforeAnythingItSentIsRead)
{
    start();
    const std::string parseError = "xipc: invalid msg received";
    auto count = [&](const std::string& what) {
        const std::string text = readFile(log());
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    for (const char* kind : {"garbage", "huge"}) {
        std::string out;
        EXPECT_EQ(runCommand({VURID_TEST_CLIENT, "--socket-folder", socketFolder, "--service", kService, "--raw", kind,
                              "--uid", std::to_string(kNobody)},
                             &out),
                  0)
            << out;
        EXPECT_EQ(out, "frame refused\nend reset\n") << kind;
    }
    EXPECT_EQ(count("peer refused at connection: the peer is not an administrator (pid "), 2u) << readFile(log());
    EXPECT_EQ(count(parseError), 0u) << readFile(log());

    // The same garbage from a peer the helper serves does reach the parser.
    ipc::setSocketFolderOverride(socketFolder);
    const auto path = ipc::socketPathForService(kService, ipc::Domain::System);
    ASSERT_TRUE(path);
    const int fd = ipc::connectToSocket(*path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ipc::writeFrame(fd, "this is not a property list", std::chrono::seconds(10)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (count(parseError) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
    EXPECT_EQ(count(parseError), 1u) << readFile(log());
    EXPECT_TRUE(helper->running());
    EXPECT_EQ(errorCode(install()), 0);
}

TEST_F(HelperServiceTest, AProgramThatIsNotAllowedIsRefused)
{
    helper.emplace(VURID_TESTING_PROGRAM, socketFolder,
                   std::vector<std::string>{"--allowed-peers", selfExecutable(), "--bundle-path", bundle.path,
                                            "--socket-folder", socketFolder, "--job-root", jobRoot},
                   log());
    EXPECT_EQ(clientAnswer("KTinstall"), "reply 1\n");
    EXPECT_TRUE(listTree(installRoot).empty());
    EXPECT_TRUE(helper->running());
    EXPECT_EQ(errorCode(install()), 0);
}

TEST_F(HelperServiceTest, UnknownTypesAndMalformedMessagesKeepItAlive)
{
    start();
    Client client(socketFolder);
    auto unknown = client.sendForReply(KTIPCMessage::messageWithType("KTbogus"));
    auto untyped = KTIPCMessage::messageWithType("");
    untyped->setType(std::nullopt);
    EXPECT_EQ(errorCode(client.request(untyped)), EINVAL);
    EXPECT_EQ(errorCode(install()), 0);
    client.close();
    ASSERT_EQ(unknown.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    EXPECT_EQ(unknown.get(), nullptr);
    EXPECT_TRUE(helper->running());
}

TEST_F(HelperServiceTest, RefusalsCarryTheirReason)
{
    start();
    struct Case {
        const char* type;
        std::optional<std::string> url;
        std::int64_t code;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"KTinstall", std::nullopt, EINVAL, "nil @ 21!"},
        {"KTinstall", "/opt/not/a/url", EINVAL, "nil @ 21!"},
        {"KTuninstall", std::nullopt, EINVAL, "nil @ 69!"},
        {"KTinstall", KTFileURLString(scratch / "opt", true), EPERM, nullptr},
        {"KTuninstall", KTFileURLString("/", true), EPERM, nullptr},
    };
    Client client(socketFolder);
    for (const auto& c : cases) {
        auto message = KTIPCMessage::messageWithType(c.type);
        if (c.url) message->setObject(ns::Value(*c.url), "KTurl");
        const auto reply = client.request(message);
        ASSERT_TRUE(reply) << c.type;
        const auto error = reply->error();
        ASSERT_TRUE(error.has_value()) << c.type;
        EXPECT_EQ(error->code(), c.code) << c.type << " " << c.url.value_or("");
        if (c.reason) {
            EXPECT_EQ(error->localizedFailureReason(), c.reason);
        }
    }
    EXPECT_TRUE(helper->running());
}

// A bundle that is the installed one but lets someone other than root
// change it is refused before anything is read from it.
TEST_F(HelperServiceTest, ABundleOthersCanChangeIsRefused)
{
    start();
    struct Plant {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo;
    };
    const std::string resource = bundle.path + "/Contents/Resources/BOM.plist";
    const std::vector<Plant> plants = {
        {"an item owned by another user", [&] { ASSERT_EQ(::chown(resource.c_str(), kNobody, 0), 0); },
         [&] { ASSERT_EQ(::chown(resource.c_str(), 0, 0), 0); }},
        {"an item others may write", [&] { ::chmod(resource.c_str(), 0666); }, [&] { ::chmod(resource.c_str(), 0644); }},
        {"a folder on its path others may write", [&] { ::chmod((scratch / "opt").c_str(), 0777); },
         [&] { ::chmod((scratch / "opt").c_str(), 0755); }},
    };
    for (const auto& plant : plants) {
        plant.make();
        EXPECT_EQ(errorCode(install()), EPERM) << plant.what;
        EXPECT_TRUE(listTree(installRoot).empty()) << plant.what;
        plant.undo();
    }
    EXPECT_EQ(errorCode(install()), 0);
}

TEST_F(HelperServiceTest, InstalledBundleWithoutPlanOrNotAFolder)
{
    // No plan: no installer can be made.
    std::filesystem::remove(bundle.path + "/Contents/Resources/BOM.plist");
    start();
    EXPECT_EQ(errorCode(install()), EINVAL);
    auto uninstallReply = uninstall(std::nullopt);
    ASSERT_TRUE(uninstallReply);
    EXPECT_EQ(uninstallReply->error()->localizedFailureReason(), "nil @ 80!");
    auto installReply = install();
    ASSERT_TRUE(installReply);
    EXPECT_EQ(installReply->error()->localizedFailureReason(), "nil @ 31!");
    helper.reset();

    // The installed "bundle" is a file: no bundle there.
    const std::string file = scratch / "opt/plain.app";
    writeFile(file, "not a bundle");
    bundle.path = file;
    start();
    auto reply = install();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error()->localizedFailureReason(), "nil @ 24!");
    reply = uninstall(std::nullopt);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error()->localizedFailureReason(), "nil @ 72!");
}

TEST_F(HelperServiceTest, RemoveSelfDeletesTheJobsProgramAndEnds)
{
    const std::string copy = jobRoot + "/usr/local/libexec/velmora/" + kService;
    std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
    std::filesystem::copy_file(VURID_TESTING_PROGRAM, copy);
    ::chmod(copy.c_str(), 0755);
    writeUnit("ExecStart=" + copy + "\nX-Velmora-TimeOut=0\n");
    start({}, copy);
    // The client stays connected until the helper has ended: its message is
    // then surely out.
    Client client(socketFolder);
    client.post(KTIPCMessage::messageWithType("removeSelf_"));
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_FALSE(exists(copy));
    EXPECT_TRUE(exists(unitPath())) << "the job itself stays; the client removes it";
}

TEST_F(HelperServiceTest, RemoveSelfWithoutProgramArgumentsLogsAndStillEnds)
{
    writeUnit("X-Velmora-TimeOut=0\n");
    start();
    Client client(socketFolder);
    client.post(KTIPCMessage::messageWithType("removeSelf_"));
    EXPECT_EQ(helper->wait(), 0);
    EXPECT_NE(readFile(log()).find("could not find job path, removeSelf failed!"), std::string::npos) << readFile(log());
    EXPECT_TRUE(exists(VURID_TESTING_PROGRAM));
}

// The helper built for tests writes a line to its output for each
// KTInstallDidInstallNotification it sees.
TEST_F(HelperServiceTest, TheInstallNotificationFollowsEachSuccessfulInstall)
{
    start();
    const std::string line = "KTInstallDidInstallNotification " + KTFileURLString(bundle.path, true) + "\n";
    auto count = [&] {
        const std::string text = readFile(log());
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(errorCode(install()), 0);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(errorCode(install()), 0) << "a second install replaces, it does not fail";
    EXPECT_EQ(count(), 2u);
    writeFile(bundle.data + "/a.txt", "changed\n");
    EXPECT_EQ(errorCode(install()), 88);
    EXPECT_EQ(count(), 2u) << "a failed install posts nothing";
}

// The helper's own information property list, read by our ELF reader and by
// objcopy and plistutil, against the source file.
TEST(HelperProgram, CarriesItsInformationAndJobPropertyLists)
{
    Scratch scratch;
    for (const char* program : {VURID_PROGRAM, VURID_TESTING_PROGRAM}) {
        struct Section {
            const char* name;
            const char* source;
        };
        for (const auto& section : {Section{".kt_info_plist", VURID_INFO_PLIST},
                                    Section{".kt_launchd_plist", VURID_LAUNCHD_PLIST}}) {
            const std::string extracted = scratch / "section.bin";
            ASSERT_EQ(runCommand({"objcopy", "-O", "binary", std::string("--only-section=") + section.name, program,
                                  extracted}),
                      0);
            std::string fromProgram, fromSource;
            ASSERT_EQ(runCommand({"plistutil", "-i", extracted, "-f", "xml"}, &fromProgram), 0);
            ASSERT_EQ(runCommand({"plistutil", "-i", section.source, "-f", "xml"}, &fromSource), 0);
            EXPECT_EQ(fromProgram, fromSource) << program << " " << section.name;
        }
        const auto info = launchd::copyInfoDictionaryForExecutable(program);
        ASSERT_TRUE(info.has_value()) << program;
        EXPECT_EQ(info->string("CFBundleIdentifier"), "com.kestrunelabs.Velmora.vurid");
        EXPECT_EQ(info->string("CFBundleName"), "com.kestrunelabs.Velmora.vurid");
        EXPECT_EQ(info->string("CFBundleVersion"), "1.0.9");
        EXPECT_EQ(info->boolean("KTIPCPrefersXPC"), true);
        const auto job = launchd::copyEmbeddedPropertyList(program, launchd::kLaunchdPlistSection);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->string("Label"), "com.kestrunelabs.Velmora.vurid");
        EXPECT_EQ(job->valueAtPath({"MachServices", "com.kestrunelabs.Velmora.vurid"}).boolean(), true);
        EXPECT_FALSE(job->contains("TimeOut"));
    }
}

// --bless and --remove, as pkexec runs them (here directly, as root).
class BlessModeTest : public HelperServiceTest {
protected:
    void SetUp() override
    {
        HelperServiceTest::SetUp();
        if (IsSkipped()) return;
        const std::string inBundle = bundle.path + "/Contents/Library/LaunchServices/" + kService;
        std::filesystem::create_directories(std::filesystem::path(inBundle).parent_path());
        std::filesystem::copy_file(VURID_TESTING_PROGRAM, inBundle);
        ::chmod(inBundle.c_str(), 0755);
        std::string out;
        ASSERT_EQ(runCommand({VELMORA_CODESIGN_TOOL, "sign", "--key", VELMORA_SIGNING_KEY_PATH, bundle.path}, &out), 0)
            << out;
    }

    int runMode(const std::vector<std::string>& mode, const std::string& bundlePath)
    {
        std::vector<std::string> argv = {VURID_TESTING_PROGRAM};
        argv.insert(argv.end(), mode.begin(), mode.end());
        for (const auto& o : std::vector<std::string>{"--bundle-path", bundlePath, "--job-root", jobRoot}) {
            argv.push_back(o);
        }
        std::string out;
        const int status = runCommand(argv, &out);
        lastOutput = out;
        return status;
    }

    std::string installedProgram() const { return jobRoot + "/usr/local/libexec/velmora/" + kService; }
    std::string lastOutput;
};

TEST_F(BlessModeTest, BlessesTheInstalledSignedBundleAndRemovesItsOwnJob)
{
    std::filesystem::remove(unitPath());
    ASSERT_EQ(runMode({"--bless", bundle.path}, bundle.path), 0) << lastOutput;
    struct stat st {};
    ASSERT_EQ(::lstat(installedProgram().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(runCommand({"cmp", VURID_TESTING_PROGRAM, installedProgram()}), 0);
    EXPECT_TRUE(exists(unitPath()));
    EXPECT_TRUE(exists(jobRoot + "/etc/systemd/system/" + kService + ".socket"));

    EXPECT_EQ(runMode({"--remove", "com.kestrunelabs.other"}, bundle.path), 5) << lastOutput;
    EXPECT_TRUE(exists(installedProgram()));
    ASSERT_EQ(runMode({"--remove", kService}, bundle.path), 0) << lastOutput;
    EXPECT_FALSE(exists(installedProgram()));
    EXPECT_FALSE(exists(unitPath()));
}

TEST_F(BlessModeTest, RefusesAChangedBundleOrAnotherPlace)
{
    std::filesystem::remove(unitPath());
    writeFile(bundle.data + "/a.txt", "changed\n");
    EXPECT_EQ(runMode({"--bless", bundle.path}, bundle.path), 3) << lastOutput; // invalid signature
    EXPECT_FALSE(exists(installedProgram()));

    // A signed bundle, but not at the installed place.
    Scratch other;
    const auto elsewhere = makeSignedBundle(other.path());
    EXPECT_EQ(runMode({"--bless", elsewhere.path}, bundle.path), 5) << lastOutput;
    EXPECT_FALSE(exists(installedProgram()));
    EXPECT_FALSE(exists(unitPath()));
}

} // namespace
