/*
 * Runs whole backups between scratch folders and checks both the reports and the files left
 * behind. Most tests build a KT::Backup from arguments or from set files written on the spot.
 * Those that run it turn the main loop until an end report arrives, because the reports come
 * through that loop. Results are compared with outside tools (sha256sum, rsync, cmp) and not with
 * the backup's own code.
 */
#include "clone/backup/run/backup_run.h"

#include "base/volume_uuid_path.h"
#include "clone/backup/engine/tests/main_loop.h"
#include "clone/backup/engine/tests/scripted_store.h"
#include "clone/backup/stores/diff_store.h"
#include "clone/backup/stores/tests/sync_walk.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using backup_test::QuietLines;
using backup_test::rsync_differences;
using engine_test::report_log;
using engine_test::run_main_until;
using velmora_test::command_output;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;

using KT::backup::done_code;
using KT::backup::stopped_code;

// Hashes with the sha256sum tool, so that the expected set ID does not depend on the code under
// test. The text goes through a file, which spares it shell quoting; cut and tr leave the bare hex
// digits without a newline.
std::string sha256_of(const std::string& text)
{
    ScratchDir dir("sha-oracle");
    writeFile(dir / "t", text);
    return command_output("sha256sum < '" + (dir / "t") + "' | cut -d' ' -f1 | tr -d '\\n'");
}

// Gives a whole YAML set file with one set. The list items are indented by two spaces, so a
// further set can be appended as text in the same layout. Paths stand in single quotes and must
// not contain one themselves.
std::string set_file(const std::string& id, const std::string& source, const std::string& target)
{
    return "sets:\n  - uuid: " + id + "\n    source:\n      - path: '" + source + "'\n    store:\n      - where: '" +
           target + "'\n";
}

TEST(Backup, PathModeCopiesTheSourceAndEndsOnceAsComplete)
{
    ScratchDir dir("backup-path");
    const std::string src = dir / "src", dst = dir / "dst";
    writeFile(src + "/a", "a");
    writeFile(src + "/d/b", std::string(7000, 'b'));
    fs::create_directories(dst);
    QuietLines quiet;
    KT::BackupArgs args;
    args.source = src.c_str();
    args.target = dst.c_str();
    // The pattern is matched against the path below the source root, hence the leading "/d" and
    // not the scratch folder's path.
    std::vector<kestrune::u8string> excludes{kestrune::u8string("/d/skipped$")};
    writeFile(src + "/d/skipped", "left out");
    auto backup = std::make_unique<KT::Backup>(args, excludes);
    ASSERT_EQ(backup->sets().size(), 1u);
    const auto& set = backup->sets().front();
    EXPECT_STREQ(set->targets.at(0)->store->type(), "file");
    const std::string a = sha256_of(kestrune::filesystem::v1::to_uuid_path(KT::FS::path(src)).c_str());
    const std::string b = sha256_of(kestrune::filesystem::v1::to_uuid_path(KT::FS::path(dst)).c_str());
    // The expected ID is the hash of the two hex hashes joined, source first; swapping source and
    // target would give another ID.
    EXPECT_EQ(set->id.str(), sha256_of(a + b));
    report_log log;
    backup->run(log.callback(false));
    // Waiting for either end code lets a run that wrongly stops fail at the count below and not by
    // running out of time.
    ASSERT_TRUE(run_main_until([&] { return log.count(done_code) + log.count(stopped_code) > 0; }));
    EXPECT_EQ(log.count(done_code), 1u);
    EXPECT_EQ(log.reports().back().percent, 100.0);
    // The excluded file exists only in the source, so the comparison has to leave it out; its
    // absence from the target is checked separately on the next line.
    EXPECT_EQ(rsync_differences(src, dst, "--exclude=/d/skipped"), "");
    EXPECT_FALSE(fs::exists(dst + "/d/skipped"));

    // The same arguments with only the diff flag set must choose the other store type. This backup
    // is built but never run.
    KT::BackupArgs diff = args;
    diff.diff = true;
    KT::Backup comparing(diff, excludes);
    EXPECT_STREQ(comparing.sets().front()->targets.at(0)->store->type(), KT::FSDiffStore::type_text);
}

TEST(Backup, RefusesArgumentsThatGiveNothingToRun)
{
    ScratchDir dir("backup-refuse");
    writeFile(dir / "notes.txt", "sets: []\n");
    const std::string notes = dir / "notes.txt", src = dir.path();
    // Each case gives the source, the target, the diff flag, the set files and the chosen IDs, in
    // that order. The last case names a file without a YAML ending.
    const struct {
        const char* name;
        KT::BackupArgs args;
        const char* what;
    } cases[] = {
        {"no target", {src.c_str(), nullptr, false, {}, {}}, "invalid backup arguments"},
        {"no source", {nullptr, src.c_str(), false, {}, {}}, "invalid backup arguments"},
        {"a set file of another kind only", {nullptr, nullptr, false, {notes.c_str()}, {}}, "no valid sets"},
    };
    for (const auto& c : cases) {
        std::vector<kestrune::u8string> none;
        try {
            KT::Backup backup(c.args, none);
            // Reached only when the constructor did not throw. It records the failure without
            // ending the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.what) << c.name;
        }
    }
}

// Set files are read by their name, the chosen set IDs are kept, and a
// root run refuses a file another user owns or others may write to.
TEST(Backup, SetFilesAreReadByNameOwnerAndChosenIDs)
{
    ScratchDir dir("backup-config");
    const std::string src = dir / "src", dst = dir / "dst";
    writeFile(src + "/a", "a");
    fs::create_directories(dst);
    const std::string ids[] = {"11111111-1111-1111-1111-111111111111", "22222222-2222-2222-2222-222222222222",
                               "33333333-3333-3333-3333-333333333333", "44444444-4444-4444-4444-444444444444",
                               "55555555-5555-5555-5555-555555555555", "66666666-6666-6666-6666-666666666666"};
    // One file for each rule: a.yml and b.yaml count, the capital ending of c.YML and the .txt
    // ending do not, and e.yml and f.yml depend on who runs the test.
    const char* names[] = {"a.yml", "b.yaml", "c.YML", "d.txt", "e.yml", "f.yml"};
    std::vector<std::string> files;
    for (int i = 0; i < 6; ++i) {
        files.push_back(dir / names[i]);
        // Mode 0644 keeps others from writing, so that under root only the two files changed below
        // break the ownership and permission rules.
        writeFile(files.back(), set_file(ids[i], src, dst), 0644);
    }
    const bool root = ::geteuid() == 0;
    // Under root, e.yml gets a foreign owner and f.yml becomes writable by everyone. Other users
    // skip this, as chown needs the privilege, and both files then stay valid.
    if (root) {
        ASSERT_EQ(::chown(files[4].c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(files[5].c_str(), 0666), 0);
    }
    QuietLines quiet;
    std::vector<kestrune::u8string> none;
    KT::BackupArgs args;
    for (const auto& f : files) args.configs.push_back(f.c_str());
    // A set, so the order in which the files are read is not tested.
    std::set<std::string> got;
    {
        KT::Backup backup(args, none);
        for (const auto& set : backup.sets()) got.insert(set->id.str());
    }
    std::set<std::string> expected{ids[0], ids[1]};
    // Without root the last two files are expected as well, which makes four sets in place of two.
    if (!root) expected.insert({ids[4], ids[5]});
    EXPECT_EQ(got, expected);

    // All six files are still passed, so the single result comes from the chosen ID alone.
    args.setIDs = {ids[1].c_str()};
    KT::Backup chosen(args, none);
    ASSERT_EQ(chosen.sets().size(), 1u);
    EXPECT_EQ(chosen.sets().front()->id.str(), ids[1]);
}

// A receiver that answers true cancels the run, wherever it comes: one
// stopped end report, nothing reported as complete, and the targets hold
// only whole copies; a run started again afterwards completes them.
TEST(Backup, AReceiverThatAsksToStopCancelsTheRun)
{
    ScratchDir dir("backup-cancel");
    const std::string src = dir / "src";
    // Spreads 300 files of 16 KiB over five folders, 60 in each; file 57, for example, lands in
    // d2.
    for (int i = 0; i < 300; ++i)
        writeFile(src + "/d" + std::to_string(i % 5) + "/f" + std::to_string(i), std::string(16384, 'c'));
    const std::string one = dir / "one", two = dir / "two";
    fs::create_directories(one);
    fs::create_directories(two);
    // Two sets in one file read the same source into different targets, so cancelling has to end
    // both with a single report.
    writeFile(dir / "sets.yml", set_file("77777777-7777-7777-7777-777777777777", src, one) +
                                    "  - uuid: 88888888-8888-8888-8888-888888888888\n    source:\n      - path: '" + src +
                                    "'\n    store:\n      - where: '" + two + "'\n");
    ::chmod((dir / "sets.yml").c_str(), 0644);
    QuietLines quiet;
    std::vector<kestrune::u8string> none;
    KT::BackupArgs args;
    const std::string config = dir / "sets.yml";
    args.configs = {config.c_str()};
    // The item report after which the receiver asks to stop.
    for (const std::size_t stopAt : {std::size_t{1}, std::size_t{57}, std::size_t{230}}) {
        SCOPED_TRACE(stopAt);
        // Each round starts from empty targets, so copies left by an earlier round cannot hide a
        // bad one.
        fs::remove_all(one);
        fs::remove_all(two);
        fs::create_directories(one);
        fs::create_directories(two);
        KT::Backup backup(args, none);
        ASSERT_EQ(backup.sets().size(), 2u);
        report_log log;
        auto record = log.callback(false);
        std::size_t items = 0;
        backup.run([&](KT::FS::Item item, std::shared_ptr<KT::Error> error, double percent) {
            record(item, error, percent);
            // Counts only reports that carry an item, no error and a percent of at least 0. The
            // comparison with == makes the receiver answer true exactly once, at the chosen item.
            return item && !error && percent >= 0 && ++items == stopAt;
        });
        ASSERT_TRUE(run_main_until([&] { return log.count(stopped_code) > 0; })) << "the cancellation never ended";
        // Let the stores' last reports arrive: none may reach the receiver.
        run_main_until([] { return false; }, std::chrono::seconds(1));
        EXPECT_EQ(log.count(stopped_code), 1u);
        EXPECT_EQ(log.count(done_code), 0u);
        EXPECT_EQ(log.reports().back().code, stopped_code);
        // Compares each file in the target with its source and prints the name of one that
        // differs. Files not yet copied are no failure, and the store's own files, told by their
        // name prefix, are skipped.
        for (const std::string& target : {one, two})
            EXPECT_EQ(command_output("cd '" + target + "' && find . -type f ! -name '.com.kestrunelabs.*' "
                                     "-exec sh -c 'cmp -s \"$1\" \"" + src + "/$1\" || echo \"$1\"' _ {} \\;"), "");
    }
    // Starts from what the last round left, the one stopped at item 230. The new run has to fill
    // in both targets and still give one end report for the two sets.
    KT::Backup again(args, none);
    report_log log;
    again.run(log.callback(false));
    ASSERT_TRUE(run_main_until([&] { return log.count(done_code) + log.count(stopped_code) > 0; }));
    EXPECT_EQ(log.count(done_code), 1u);
    EXPECT_EQ(rsync_differences(src, one), "");
    EXPECT_EQ(rsync_differences(src, two), "");
}

}  // namespace
