// The daemon's trace log opened in-process under a scratch logs root: the
// identity and start-up records, and a link planted in place of the log
// folder.
#include "daemon/app/daemon_trace_log.h"

#include "base/machine_id.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "tlg_file.h"
#include "trace/global.h"
#include "trace/log_folders.h"
#include "trace/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

namespace {

using velmora_test::ScratchDir;

// Each test gets its own scratch root. The global logger is dropped in TearDown, before root_ is
// destroyed, so no installed log outlives its folder.
class DaemonTraceLog : public ::testing::Test {
protected:
    void SetUp() override { KT::trace::set_logs_root_override(kestrune::filesystem::v1::path(root_.path())); }
    void TearDown() override {
        KT::trace::set_global_logger(nullptr);
        KT::trace::set_logs_root_override({});
    }
    ScratchDir root_{"velmorad-trace"};
};

TEST_F(DaemonTraceLog, StartUpAndIdentityRecordsGoIntoTheNewLog) {
    std::error_code ec;
    const auto file = vl_open_daemon_trace_log(ec);
    ASSERT_FALSE(file.empty()) << ec.message();
    EXPECT_EQ(std::filesystem::path(file.native().bytes()).parent_path(),
              std::filesystem::path(root_.path()) / "com_kestrunelabs_logs" / "Velmora" / "vls");
    vl_trace_startup_step(1);
    vl_trace_startup_step(4);
    vl_trace_machine_identity();
    // Records may still sit in the logger's buffers while it is installed, so it is dropped before
    // the files are parsed. The trace helpers hold it only for the length of a call.
    KT::trace::set_global_logger(nullptr);

    const std::string path = file.native().bytes();
    const auto records = tlg_test::parse_file(path).records;
    std::vector<std::uint16_t> steps;
    // The log also holds records such as the name declarations; only start-up steps match all
    // three conditions. Expecting exactly 1 and 4 also shows that opening the log writes no step
    // of its own.
    for (const auto& r : records)
        if (r.subsystem == 1004 && r.level == 5 && r.format.empty())
            steps.push_back(r.event);
    EXPECT_EQ(steps, (std::vector<std::uint16_t>{1, 4}));

    // Level 6 is above the threshold: the identity is in the rejects log.
    const auto rejected = tlg_test::parse_file(KT::trace::rejects_path(file).native().bytes()).records;
    // Points into rejected, which must stay alive and unchanged while identity is used.
    const tlg_test::record* identity = nullptr;
    for (const auto& r : rejected)
        if (r.subsystem == 1009)
            identity = &r;
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->level, 6);
    EXPECT_EQ(identity->format, "%s-%s");
    ASSERT_EQ(identity->values.size(), 2u);
    // The groups make 32 upper-case hex digits and 4 hyphens, the 36 characters kept of an
    // identifier; the captured digit after the last hyphen is the kind.
    const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}-([12])");
    std::smatch kind;
    ASSERT_TRUE(std::regex_match(identity->values[0].text, kind, shape)) << identity->values[0].text;
    EXPECT_EQ(kind[1], "2");
    ASSERT_TRUE(std::regex_match(identity->values[1].text, kind, shape)) << identity->values[1].text;
    EXPECT_EQ(kind[1], "1");
    KTAnonymousMachineIDBytes record{};
    ASSERT_EQ(KTGetAnonymousMachineIDBytes(&record, 2), 2);
    std::unique_ptr<char, void (*)(void*)> text(KTAnonymousMachineIDString(&record), std::free);
    // The logged value has 38 characters with its "-2", so only the first 36 are compared. The
    // full identifier text may go on after them, hence a prefix check.
    EXPECT_TRUE(std::string(text.get()).starts_with(identity->values[0].text.substr(0, 36)));
}

TEST_F(DaemonTraceLog, ALinkInPlaceOfTheLogFolderIsNotFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a privileged process walks its log folders without following links";
    const ScratchDir elsewhere("velmorad-elsewhere");
    // Set explicitly, whatever the umask, and different from the 0750 given to the log folder: a
    // chmod that went through the link would show up in the mode check below.
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
    // The parents are real folders, so the last component is the only link on the way and the
    // refusal can be put down to it.
    std::filesystem::create_directories(root_.file("com_kestrunelabs_logs/Velmora"));
    std::filesystem::create_directory_symlink(elsewhere.path(), root_.file("com_kestrunelabs_logs/Velmora/vls"));

    std::error_code ec;
    const auto file = vl_open_daemon_trace_log(ec);
    EXPECT_TRUE(file.empty()) << file.native().bytes();
    EXPECT_TRUE(ec) << "the refusal is reported";
    ASSERT_NE(KT::trace::global_logger(), nullptr) << "a logger is installed all the same";
    EXPECT_FALSE(KT::trace::global_logger()->is_open());
    // A trace call on the closed logger has to be harmless. It comes before the checks on the
    // link's target, so anything it wrote there would be noticed.
    vl_trace_startup_step(1);

    struct stat target {};
    ASSERT_EQ(::stat(elsewhere.path().c_str(), &target), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(target.st_mode & 07777, 0755u) << "the link's target keeps its mode";
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "nothing is written through the link";
}

}  // namespace
