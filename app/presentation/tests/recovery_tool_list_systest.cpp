// A drive's tool list when the startup volume is the suite's recovery
// volume: only Information is offered. The test needs a "/" that holds the
// recovery marker without writing into the machine's root, so it runs the
// list in a child of its own program under `unshare -m`, whose root is an
// overlay of the real one with the marker added (OverlayRoot); the same
// child without the marker is the control and offers every tool the
// registry allows. The child writes what it built on its standard output:
//
//     marker 1                  the shell's `test -e` of the marker at "/"
//     entry 1 1 Information     enabled in the list, allowed by the
//     entry 0 1 Speed           registry, the tool's name
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "app/presentation/data_item_status_controller.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_presentation.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "tasks/tool_registry.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/mount_namespace.h"
#include "testing/overlay_root.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"

namespace {

// "marker:<folder>" or "plain:<folder>": the process is the child, and
// builds its root in the folder.
constexpr char kChildRequest[] = "VELMORA_RECOVERY_ROOT_CHILD";
constexpr char kRecoveryMarker[] = ".com.kestrunelabs.recoverydisk";
constexpr int kRefused = 3;

// The startup drive: one ext4 volume mounted at "/".
std::shared_ptr<KTMedia> startupDrive()
{
    auto disk = KTMedia::initWithDeviceName("velmoratest9", {});
    disk->modify([](KTMediaFields& f) {
        f.e_size = 8ull << 30;
        f.e_media.set("Content", "GUID_partition_scheme");
        f.set(KTMediaFlag::wholeDisk, true);
        f.set(KTMediaFlag::notMountable, true);
        f.set(KTMediaFlag::mediaWritable, true);
    });
    auto volume = media_test::mountedVolume("velmoratest9p1", kKTMediaFSTypeExt4, "ext4", "/",
                                            [](KTMediaFields& f) { f.e_size = 1u << 30; });
    media_test::link(disk, volume);
    return disk;
}

int buildListInOwnRoot(const std::string& request)
{
    velmora_test::testApplication();
    const std::size_t colon = request.find(':');
    if (colon == std::string::npos) return 2;
    const bool marker = request.substr(0, colon) == "marker";
    velmora_test::drop_copied_scratch_mounts();
    velmora_test::OverlayRoot root(request.substr(colon + 1));
    if (!root.why().empty()) {
        std::printf("refused %s\n", root.why().c_str());
        return kRefused;
    }
    if (marker) velmora_test::writeFile(root.path() + "/" + kRecoveryMarker, "");
    media_test::NoHomeOrApplicationVolume noHome;
    const auto disk = startupDrive();
    const auto volume = disk->children().at(0);
    if (!root.enter()) {
        std::printf("refused %s\n", root.why().c_str());
        return kRefused;
    }
    const std::string test = std::string("test -e /") + kRecoveryMarker + " && test -e /etc/os-release";
    std::printf("marker %d\n", std::system(test.c_str()) == 0 ? 1 : 0);

    auto list = VLDiskStatusController::create();
    list->setRepresentedObject(VLRepresentedObject(disk));
    for (const auto& e : list->statusView()->content()) {
        const QVariantMap entry = e.toMap();
        const std::string tool = entry.value(QString::fromLatin1(VLToolItemIDKey)).toString().toStdString();
        const std::string ref = entry.value(QString::fromLatin1(VLToolItemRefKey)).toString().toStdString();
        const bool enabled = !entry.value(QStringLiteral("disabled")).toBool();
        const bool allowed = VLToolRegistry::canToolOperateOnMedia(tool, ref == disk->bsdName() ? disk : volume);
        std::printf("entry %d %d %s\n", enabled ? 1 : 0, allowed ? 1 : 0, VLToolRegistry::nameOfTool(tool).c_str());
    }
    root.leave();
    return 0;
}

// In the child, builds the list before the first test and ends the program.
class OwnRootChild : public testing::Environment {
public:
    void SetUp() override
    {
        const char* request = std::getenv(kChildRequest);
        if (!request) return;
        const int status = buildListInOwnRoot(request);
        std::fflush(stdout);
        std::_Exit(status);
    }
};
[[maybe_unused]] testing::Environment* const ownRootChild = testing::AddGlobalTestEnvironment(new OwnRootChild);

struct ChildList {
    velmora_test::command_result run;
    std::string refused;
    int markerSeen = -1;
    std::set<std::string> listed, enabled, allowed;
};

ChildList listInOwnRoot(const velmora_test::ScratchDir& dir, bool marker)
{
    const std::string folder = dir.file(marker ? "with-marker" : "without-marker");
    std::filesystem::create_directories(folder);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string request = std::string(marker ? "marker:" : "plain:") + folder;
    ChildList out;
    out.run = velmora_test::run_command(dir, std::string(kChildRequest) + "=" + velmora_test::shell_quote(request) +
                                                 " unshare -m --propagation private " + velmora_test::shell_quote(self) +
                                                 " --gtest_filter='RecoveryStartupVolume.*'");
    std::istringstream lines(out.run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("refused ", 0) == 0) out.refused = line.substr(8);
        if (line.rfind("marker ", 0) == 0) out.markerSeen = std::stoi(line.substr(7));
        if (line.rfind("entry ", 0) == 0 && line.size() > 10) {
            const std::string name = line.substr(10);
            out.listed.insert(name);
            if (line[6] == '1') out.enabled.insert(name);
            if (line[8] == '1') out.allowed.insert(name);
        }
    }
    // unshare's own refusal (no mount namespace here).
    if (out.refused.empty() && out.run.status != 0 && out.run.err.rfind("unshare:", 0) == 0) out.refused = out.run.err;
    return out;
}

TEST(RecoveryStartupVolume, TheStartupDriveOffersOnlyInformation)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a root of the test's own needs root (mounts, chroot)";
    if (std::filesystem::exists(std::string("/") + kRecoveryMarker))
        GTEST_SKIP() << "this machine's root is itself marked as the recovery volume: no control";
    velmora_test::ScratchDir dir("recoveryroot");

    std::set<std::string> every;
    for (const auto& group : VLToolGroup::allGroups())
        for (const auto& tool : group->members()) every.insert(VLToolRegistry::nameOfTool(tool));

    const ChildList recovery = listInOwnRoot(dir, true);
    if (!recovery.refused.empty()) GTEST_SKIP() << recovery.refused;
    ASSERT_EQ(recovery.run.status, 0) << recovery.run.out << recovery.run.err;
    ASSERT_EQ(recovery.markerSeen, 1) << "the child's \"/\" holds the marker and a system";
    EXPECT_EQ(recovery.listed, every) << "every tool is listed";
    EXPECT_EQ(recovery.enabled, (std::set<std::string>{"Information"}));
    EXPECT_GT(recovery.allowed.size(), 1u) << "the registry alone would offer more: the list itself restricts";

    const ChildList control = listInOwnRoot(dir, false);
    if (!control.refused.empty()) GTEST_SKIP() << control.refused;
    ASSERT_EQ(control.run.status, 0) << control.run.out << control.run.err;
    ASSERT_EQ(control.markerSeen, 0) << "the control's \"/\" has no marker";
    EXPECT_EQ(control.listed, every);
    EXPECT_EQ(control.enabled, control.allowed) << "without the marker every tool the registry allows is offered";
    EXPECT_TRUE(control.enabled.count("Information"));
    EXPECT_GT(control.enabled.size(), 1u);
}

} // namespace
