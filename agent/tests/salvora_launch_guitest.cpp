// Finding the recovery product by its desktop entries in scratch data
// folders: the first identifier, then the second, none without an entry,
// and the found entry started as its Exec line says.
#include "agent/salvora_launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/folder_opens.h"
#include "testing/scratch_dir.h"

namespace {

std::string entry(const std::string& name, const std::string& exec)
{
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n";
}

TEST(OpenSalvora, TheDesktopEntryOfEitherIdentifierIsFoundAndStarted)
{
    velmora_test::testApplication();
    velmora_test::ScratchDir dir("salvora");
    const std::string user = dir.file("user"), system = dir.file("system");
    std::filesystem::create_directories(user + "/applications");
    std::filesystem::create_directories(system + "/applications");
    // The folders the user's session names in XDG_DATA_HOME and
    // XDG_DATA_DIRS (a privileged test process would not read those).
    const std::vector<std::string> folders = {user + "/applications", system + "/applications"};

    EXPECT_FALSE(vigilor::VLFindSalvora(folders));

    const std::string marker = dir.file("started");
    const std::string five = system + "/applications/com.kestrunelabs.Salvora5.desktop";
    velmora_test::writeFile(five, entry("Salvora 5", "/usr/bin/touch " + marker));
    // The oracle says the fixture is a valid entry.
    const auto valid = velmora_test::run_command(dir, "desktop-file-validate '" + five + "'");
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    auto found = vigilor::VLFindSalvora(folders);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, five);
    EXPECT_EQ(found->name, "Salvora 5");

    const std::string first = user + "/applications/com.kestrunelabs.Salvora.desktop";
    velmora_test::writeFile(first, entry("Salvora", "/usr/bin/touch " + marker));
    found = vigilor::VLFindSalvora(folders);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, first);

    ASSERT_TRUE(KTRecoveryDiskApplicationsMenu::launch(*found));
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(marker));

    // A hidden entry counts as not installed.
    velmora_test::writeFile(first, entry("Salvora", "/usr/bin/touch " + marker) + "Hidden=true\n");
    std::filesystem::remove(five);
    EXPECT_FALSE(vigilor::VLFindSalvora(folders));
}

TEST(OpenSalvora, OnlyItsOwnEntriesAreRead)
{
    velmora_test::testApplication();
    velmora_test::ScratchDir dir("salvora-alone");
    const std::string folder = dir.file("applications");
    std::filesystem::create_directories(folder + "/kde");
    for (const std::string name : {"org.example.Viewer.desktop", "org.example.Editor.desktop", "kde/org.kde.Tool.desktop"})
        velmora_test::writeFile(folder + "/" + name, entry("Other", "/bin/true"));
    const std::string five = folder + "/com.kestrunelabs.Salvora5.desktop";
    velmora_test::writeFile(five, entry("Salvora 5", "/bin/true"));
    velmora_test::FolderOpens opens(folder); // the kernel's count, not ours
    ASSERT_TRUE(opens.ok());
    const auto found = vigilor::VLFindSalvora({folder});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, five);
    const std::map<std::string, std::size_t> wanted{{"com.kestrunelabs.Salvora5.desktop", 1}};
    EXPECT_EQ(opens.all(), wanted) << "the folder is neither listed nor its other entries read";
}

} // namespace
