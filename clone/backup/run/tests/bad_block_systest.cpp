// A backup run whose source has unreadable blocks (the faulty FUSE device
// serves the file "disk"): whatever the answer to the item's error report,
// the item is never passed over in silence. Its target is either the
// previous copy or a whole copy (cmp), an item left behind always has its
// read error reported, and a later run copies it.
#include "clone/backup/run/backup_run.h"

#include "clone/backup/engine/tests/main_loop.h"
#include "clone/backup/engine/tests/scripted_store.h"
#include "clone/backup/stores/tests/sync_walk.h"
#include "testing/command.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

using backup_test::QuietLines;
using engine_test::report_log;
using engine_test::run_main_until;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;

using KT::backup::done_code;
using KT::backup::stopped_code;

// Runs one backup of `source` into `target` and waits for its end report.
// The callback answers `stop_on_error` to reports that carry an error of
// an item, and "go on" to everything else.
std::vector<engine_test::report> backup_once(const std::string& source, const std::string& target, bool stop_on_error)
{
    report_log log;
    auto record = log.callback(false);
    KT::progress_callback answer = [record, stop_on_error](KT::FS::Item item, std::shared_ptr<KT::Error> error,
                                                           double percent) {
        const bool item_error = item && error && error->code > 0;
        record(item, error, percent);
        return stop_on_error && item_error;
    };
    std::vector<kestrune::u8string> none;
    KT::Backup backup({source.c_str(), target.c_str(), false, {}, {}}, none);
    backup.run(answer);
    EXPECT_TRUE(run_main_until([&] { return log.count(done_code) + log.count(stopped_code) > 0; }));
    return log.reports();
}

TEST(BackupBadBlocks, AnUnreadableItemIsReportedAndKeepsItsPreviousCopy)
{
    ScratchDir dir("backup-badblock");
    std::string image(256 * 1024, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>('a' + i % 23);
    const std::string imagePath = dir.write("image", image);
    std::string why;
    auto device = FaultyDevice::start(imagePath, why);
    if (!device) GTEST_SKIP() << why;
    const std::string disk = device->disk_path();

    struct Case {
        const char* name;
        const char* faults;  // empty: every read succeeds
        bool hardErrorStop;
        bool stopOnError;
        std::int64_t end;
        bool copied;
    } cases[] = {
        {"readable", "", false, false, done_code, true},
        {"bad block, report dismissed", "fail 131072 512 -1", false, false, done_code, false},
        {"one failed read, report dismissed", "fail 131072 512 1", false, false, done_code, false},
        {"first block, report dismissed", "fail 0 512 -1", false, false, done_code, false},
        {"bad block, stop on hardware error", "fail 131072 512 -1", true, false, stopped_code, false},
        {"bad block, answered stop", "fail 200000 4096 -1", false, true, stopped_code, false},
    };
    QuietLines lines;
    const bool hardErrorStop = KT::BackupOptions::global().hardErrorStop;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dst = dir / (std::string("dst-") + std::to_string(&c - cases));
        fs::create_directories(dst);
        writeFile(dst + "/disk", "previous");
        ASSERT_TRUE(device->command("clear"));
        if (*c.faults) {
            ASSERT_TRUE(device->command(c.faults));
        }
        KT::BackupOptions::global().hardErrorStop = c.hardErrorStop;
        const auto reports = backup_once(device->mount_point(), dst, c.stopOnError);
        KT::BackupOptions::global().hardErrorStop = hardErrorStop;

        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().code, c.end);
        std::size_t read_errors = 0, ends = 0;
        for (const auto& r : reports) {
            read_errors += r.path == disk && r.code == EIO;
            ends += r.code == done_code || r.code == stopped_code;
        }
        EXPECT_EQ(ends, 1u);
        const bool whole = velmora_test::run_command(dir, "cmp '" + imagePath + "' '" + dst + "/disk'").status == 0;
        EXPECT_EQ(whole, c.copied);
        // Not copied: the previous copy is there, and the read error was said.
        if (!whole) {
            EXPECT_EQ(readFile(dst + "/disk"), "previous");
            EXPECT_EQ(read_errors, 1u);
            EXPECT_EQ(velmora_test::command_output("find '" + dst + "' -name '.com.kestrunelabs.tmp.*'"), "");
        } else {
            EXPECT_EQ(read_errors, 0u);
        }
        // Once the blocks read again, the next run copies the item whole.
        ASSERT_TRUE(device->command("clear"));
        const auto again = backup_once(device->mount_point(), dst, false);
        ASSERT_FALSE(again.empty());
        EXPECT_EQ(again.back().code, done_code);
        EXPECT_EQ(velmora_test::run_command(dir, "cmp '" + imagePath + "' '" + dst + "/disk'").status, 0);
    }
}

}  // namespace
