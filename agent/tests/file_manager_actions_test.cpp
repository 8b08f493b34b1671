// The file managers' secure-erase command line: its paths, their way to the
// session's agent over a private bus (the agent's own object answering),
// and the Nautilus script, run by sh with a stand-in program that prints
// the arguments it got.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_instance.h"
#include "agent/file_manager_actions.h"
#include "platform/dbus/bus.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"

namespace {

using vigilor::VLSecureEraseArguments;

TEST(FileManagerActions, TheCommandLinesPathsAreTheArgumentsAfterTheDoubleDash)
{
    using Paths = std::vector<std::string>;
    struct Case {
        Paths arguments;
        std::optional<Paths> paths;
    };
    const std::vector<Case> cases = {
        {{"--secure-erase", "--", "/a b/c", "/d'e"}, Paths{"/a b/c", "/d'e"}},
        // Whatever follows "--" is a path, options included.
        {{"--secure-erase", "--", "--help", "-rf"}, Paths{"/work/--help", "/work/-rf"}},
        // Relative paths are the working folder's; empty ones are nothing.
        {{"--secure-erase", "--", "x", "", "../y"}, Paths{"/work/x", "/work/../y"}},
        {{"--secure-erase"}, Paths{}},
        // No option before "--": no secure erase, whatever comes after.
        {{"--", "--secure-erase", "/a"}, std::nullopt},
        {{}, std::nullopt},
        {{"-NSDocumentRevisionsDebugMode", "YES"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(VLSecureEraseArguments(c.arguments, "/work"), c.paths);
    }
    // Without a working folder a relative path is dropped, never guessed.
    EXPECT_EQ(VLSecureEraseArguments({"--secure-erase", "--", "x", "/y"}, ""), Paths{"/y"});
}

// The agent's object on a private session bus gets the paths of a forwarded
// erase, exactly, in order; anything but absolute paths is refused and
// nothing reaches the agent; with no agent on the bus the forward says so.
TEST(FileManagerActions, AForwardedEraseReachesTheAgentsObjectWithItsPaths)
{
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    auto agentBus = dbus::Connection::openAddress(bus.address());
    auto clientBus = dbus::Connection::openAddress(bus.address());
    ASSERT_TRUE(agentBus && clientBus);
    const std::vector<std::string> paths = {"/media/a b", "/home/u/it's \"here\"", "/home/u/--help"};
    EXPECT_FALSE(vigilor::VLForwardSecureErase(*clientBus, paths)) << "no agent runs yet";

    std::mutex mutex;
    std::vector<std::vector<std::string>> received;
    vigilor::VLAgentInstance::Outcome outcome;
    auto instance = vigilor::VLAgentInstance::claim(
        agentBus, [] {}, nullptr, outcome, [&](std::vector<std::string> got) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(got));
        });
    ASSERT_EQ(outcome, vigilor::VLAgentInstance::Outcome::first);
    EXPECT_TRUE(vigilor::VLForwardSecureErase(*clientBus, paths));
    EXPECT_FALSE(vigilor::VLForwardSecureErase(*clientBus, {}));
    // A caller that names a relative path is refused as a whole.
    const dbus::Reply refused = clientBus->call(dbus::MethodCall{
        vigilor::kVLAgentBusName, vigilor::kVLAgentObjectPath, "org.freedesktop.Application", "ActivateAction",
        {std::string(vigilor::kVLSecureEraseAction), dbus::VariantArray{{std::string("/ok"), std::string("rel")}},
         dbus::VariantDictionary{}}});
    EXPECT_FALSE(refused.ok());
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.front(), paths);
}

TEST(FileManagerActions, TheNautilusScriptPassesItsArgumentsAsTheyAreAndIsInstalledOnce)
{
    velmora_test::ScratchDir dir("nautilus-script");
    // The stand-in for the agent prints each argument on a line of its own.
    const std::string program = dir.file("it's Vigilor");
    velmora_test::writeFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n", 0755);
    const std::string data = dir.file("data");
    ASSERT_TRUE(vigilor::VLInstallNautilusScript(data, program));
    const std::string script = data + "/nautilus/scripts/" + vigilor::kVLNautilusScriptName;
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const std::string marker = dir.file("ran");
    const std::vector<std::string> arguments = {"a b", "$(touch " + marker + ")", "--help", "it's", "`id`"};
    std::string command = velmora_test::shell_quote(script);
    for (const auto& a : arguments) command += " " + velmora_test::shell_quote(a);
    std::string expected = "--secure-erase\n--\n";
    for (const auto& a : arguments) expected += a + "\n";
    EXPECT_EQ(velmora_test::command_output(command), expected);
    EXPECT_NE(::lstat(marker.c_str(), &st), 0) << "an argument was evaluated";

    // A second install leaves the script as the user has it now.
    velmora_test::writeFile(script, "#!/bin/sh\necho mine\n", 0755);
    EXPECT_FALSE(vigilor::VLInstallNautilusScript(data, program));
    EXPECT_EQ(velmora_test::readFile(script), "#!/bin/sh\necho mine\n");
    // A link in the script's place is never written through.
    const std::string other = dir.file("other");
    velmora_test::writeFile(other, "keep", 0644);
    ASSERT_EQ(::unlink(script.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), script.c_str()), 0);
    EXPECT_FALSE(vigilor::VLInstallNautilusScript(data, program));
    EXPECT_EQ(velmora_test::readFile(other), "keep");
    EXPECT_FALSE(vigilor::VLInstallNautilusScript("relative", program));
}

} // namespace
