// Showing items and folders: through a mock org.freedesktop.FileManager1 on
// a private session bus, and without one through a stand-in for xdg-open
// that records its arguments.
#include "platform/workspace/file_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/environment.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

// Checks how paths become URIs and which way a request to show something goes. Both tests that
// show items steer the code through the environment: DBUS_SESSION_BUS_ADDRESS names the bus to
// ask, and PATH leads to a script called xdg-open, so both are set before the first call. With a
// file manager on the bus, the evidence is the mock's call log, fetched by a Python script and
// split into lines; without one, it is the file the script writes.
constexpr char kPath[] = "/org/freedesktop/FileManager1";

// A final line end adds no empty entry, so "a\nb\n" gives a and b, and empty text gives nothing.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// The calls the mock recorded, one "Method arg arg…" line each.
std::string recordedCalls(velmora_test::PrivateBus& bus, const std::string& out)
{
    // Both methods take a list of URIs and a string: the list is joined with spaces and the string
    // put in brackets, which stay empty as [] when it is.
    const bool ok = bus.python("o = dbus.Interface(bus.get_object('" + std::string(workspace::kFileManagerName) +
                               "', '" + kPath + "'), 'org.freedesktop.DBus.Mock')\n"
                               "with open('" + out + "', 'w') as f:\n"
                               "    for (t, name, args) in o.GetCalls():\n"
                               "        f.write(name + ' ' + ' '.join(str(a) for a in args[0]) + ' [' + str(args[1]) + ']\\n')\n");
    // When the script fails, the reason is returned in place of the calls.
    return ok ? velmora_test::readFile(out) : bus.why();
}

TEST(FileManager, URIsEscapeEveryByteButTheUnreservedOnes)
{
    // The slash stays as it is, and a percent sign in a name becomes %25. Escaping goes by bytes:
    // the é is C3 A9 in UTF-8 and gives %C3%A9.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/jane/a.txt", "file:///home/jane/a.txt"},
        {"/tmp/two words", "file:///tmp/two%20words"},
        {"/tmp/100%#?", "file:///tmp/100%25%23%3F"},
        {"/tmp/caf\xc3\xa9", "file:///tmp/caf%C3%A9"},
        {"/tmp/a'b\"c", "file:///tmp/a%27b%22c"},
    };
    for (const auto& [path, uri] : cases) EXPECT_EQ(workspace::file_uri(path), uri) << path;
}

TEST(FileManager, TheFileManagerIsAskedToShowTheItemsAndTheFolders)
{
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    if (!bus.startMock(workspace::kFileManagerName, kPath, workspace::kFileManagerName)) GTEST_SKIP() << bus.why();
    ASSERT_TRUE(bus.mock(workspace::kFileManagerName, kPath,
                         "AddMethods('" + std::string(workspace::kFileManagerName) +
                             "', [('ShowItems', 'ass', '', ''), ('ShowFolders', 'ass', '', '')])"))
        << bus.why();
    // show_items and show_folders are given no connection, so the private bus has to reach them
    // through this variable.
    velmora_test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    velmora_test::ScratchDir dir("show-items");
    // No xdg-open may be started while the file manager answers.
    velmora_test::ScopedEnv path("PATH", dir.path());
    const std::string opened = dir.file("opened");
    // PATH holds this folder alone, so no installed xdg-open can be found; the script needs only
    // what the shell has built in.
    velmora_test::writeFile(dir.file("xdg-open"), "#!/bin/sh\necho \"$@\" > '" + opened + "'\n", 0755);

    EXPECT_TRUE(workspace::file_manager_running());
    std::string why;
    // The relative path is dropped without failing the call, and the two absolute ones go out
    // together in one ShowItems.
    ASSERT_TRUE(workspace::show_items({"/home/jane/two words.iso", "relative/skipped", "/srv/caf\xc3\xa9"}, why))
        << why;
    ASSERT_TRUE(workspace::show_folders({"/media/backup"}, why)) << why;
    const auto calls = lines(recordedCalls(bus, dir.file("calls")));
    ASSERT_EQ(calls.size(), 2u) << velmora_test::readFile(dir.file("calls"));
    EXPECT_EQ(calls[0], "ShowItems file:///home/jane/two%20words.iso file:///srv/caf%C3%A9 []");
    EXPECT_EQ(calls[1], "ShowFolders file:///media/backup []");
    EXPECT_FALSE(::access(opened.c_str(), F_OK) == 0);
}

TEST(FileManager, WithoutAFileManagerXdgOpenGetsTheFolderAsItsOneArgument)
{
    // A bus nobody serves FileManager1 on.
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    // If no bus could be started, the address names a socket that does not exist, and the test
    // still runs without a file manager.
    velmora_test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS",
                                    bus.ready() ? bus.address() : std::string("unix:path=/nonexistent"));
    velmora_test::ScratchDir dir("show-items-open");
    // The scratch folder comes first so that its xdg-open is the one found; the system folders are
    // there for mv.
    velmora_test::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
    // The script writes to a .tmp file and then renames it, so the record appears only when
    // complete and the polling below cannot read half of it.
    const std::string record = dir.file("args");
    // Each argument on a line of its own, written whole.
    velmora_test::writeFile(dir.file("xdg-open"), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                                                      record + ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n",
                            0755);
    EXPECT_FALSE(workspace::file_manager_running());

    auto waitForRecord = [&] {
        // Waits at most 500 times 10 ms, about 5 seconds, for the script to finish.
        for (int i = 0; i < 500 && ::access(record.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The record is removed once read, so that the next wait sees the next call's arguments
        // and not these.
        const std::string text = velmora_test::readFile(record);
        ::unlink(record.c_str());
        return text;
    };
    std::string why;
    // xdg-open gets the folder that holds the item, not the item, so the odd file name does not
    // show up in the record.
    ASSERT_TRUE(workspace::show_items({"/home/jane/it's; $(rm -rf x).iso"}, why)) << why;
    EXPECT_EQ(waitForRecord(), "/home/jane\n");
    // A folder is passed as it is. The semicolon and spaces arrive on one line, which shows that
    // no shell split or ran them.
    ASSERT_TRUE(workspace::show_folders({"/srv/a folder; echo hi"}, why)) << why;
    EXPECT_EQ(waitForRecord(), "/srv/a folder; echo hi\n");
    // With no absolute path left there is nothing to show, so the call fails and gives a reason.
    EXPECT_FALSE(workspace::show_items({"not/absolute"}, why));
    EXPECT_FALSE(why.empty());
}

} // namespace
