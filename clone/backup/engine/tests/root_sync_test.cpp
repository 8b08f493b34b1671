/*
 * Drives syncRoot over small trees in scratch folders and compares the target, the progress
 * reports and the saved position with what find, rsync and sha256sum say independently. Most walks
 * go through run_root, which builds a new state for each run, so that a later run knows of an
 * earlier one only through the target, the cache folder and the objects the test passes in again.
 * A journal_source stands in for the volume's history of changes: tests alter the source, record
 * the matching events in order, and then check which event number the state file holds. The last
 * tests call the helpers for state file names, the cache folder and listing warnings directly.
 */
#include "clone/backup/engine/root_sync.h"

#include "base/volume_uuid_path.h"
#include "clone/backup/engine/tests/journal_source.h"
#include "clone/backup/engine/tests/scripted_store.h"
#include "clone/backup/stores/file_store.h"
#include "clone/backup/stores/tests/sync_walk.h"
#include "clone/backup/sync_records.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <string>

namespace {

using backup_test::QuietLines;
using backup_test::rsync_differences;
using backup_test::tree_fingerprint;
using engine_test::journal_source;
using engine_test::report_log;
using velmora_test::command_output;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;
namespace fsv = kestrune::filesystem::v1;

// Used as the last part of the cache folder's path, so runs given the same parent folder find each
// other's state file.
constexpr char set_id[] = "5A0C3E0E-8C1B-4C57-9B8E-2A1D6C0F4E11";

// Builds a new object on each call, so a test can change one run's options, as the dry run does,
// without touching another's.
std::shared_ptr<KT::BackupOptions> mirror_options(const std::string& cacheRoot)
{
    auto o = std::make_shared<KT::BackupOptions>();
    o->twoWaySync = true;
    o->cacheRoot = kestrune::u8string(cacheRoot);
    return o;
}

// One root through syncRoot, then the store's finish, as the engine does.
void run_root(KT::backup::Store& store, const std::string& src, std::shared_ptr<KT::BackupOptions> options,
              report_log& log, KT::backup::item_filter filter = nullptr,
              KT::backup::change_source& changes = KT::backup::platform_change_source())
{
    // A new state for each run: a stop, a percentage or a count left by an earlier run cannot leak
    // into this one.
    KT::backup::State state;
    state.root = KT::FS::Item::make(KT::FS::path(src));
    state.options = std::move(options);
    state.progress = log.callback();
    KT::backup::syncRoot(store, {state.root, KT::FS::path()}, state, std::move(filter), changes,
                         std::chrono::milliseconds(100));
    // Must be set before the next call, since finishSource receives the state as const and can
    // only read the percentage it finds.
    state.percent = 100.0;
    store.finishSource(state.root, state);
}

// The file store, failing the items named in `failing` with EACCES (reported
// through the state, as the store reports its failures).
class failing_store final : public engine_test::file_store_behind {
public:
    using file_store_behind::file_store_behind;
    // Fails by the whole relative path, so "b" does not match a "b" inside a folder. The inner
    // store is not called for a failed item, which leaves any earlier copy in the target as it
    // was; the retry test relies on this when it still reads "one b".
    std::int64_t syncItem(const KT::FS::Item& item, const KT::FS::path& relative, KT::backup::State& state) override
    {
        if (failing.count(relative.c_str())) {
            state.report(item, KT::posix_error(EACCES), 0.0, 0);
            return EACCES;
        }
        return inner_.syncItem(item, relative, state);
    }

    // Relative paths from the root, without a leading slash. The lookups take no lock, so the
    // tests change the set only between runs.
    std::set<std::string> failing;
};

// Computes the expected digest with the sha256sum tool, not with the code under test. The text
// goes through a file so that the shell never sees its characters, and cut and tr strip the "-"
// and the newline the tool adds to the digest.
std::string sha256_of(const std::string& text)
{
    ScratchDir dir("sha-oracle");
    writeFile(dir / "t", text);
    return command_output("sha256sum < '" + (dir / "t") + "' | cut -d' ' -f1 | tr -d '\\n'");
}

// The saved position in the only state file below the cache folder.
std::string saved_position(const std::string& cache)
{
    // The newline after the path is removed, or the file could not be opened by that name. Names
    // ending in .partial are passed over.
    const std::string file = command_output("find '" + cache + "' -type f ! -name '*.partial' | head -1 | tr -d '\\n'");
    // An empty result means that no state file was found; tests compare with "" to show that a run
    // kept no position.
    return file.empty() ? std::string() : readFile(file);
}

// Covers a first run with nothing saved. The journal has no events yet, so the position taken is
// 0.
TEST(RootSync, AFullWalkMirrorsTheTreeReportsItsSummaryAndSavesItsPosition)
{
    ScratchDir dir("root-full");
    const std::string src = dir / "src", dst = dir / "dst", cache = dir / ("cache/" + std::string(set_id));
    writeFile(src + "/a.txt", std::string(1200, 'a'));
    writeFile(src + "/docs/b.txt", std::string(300, 'b'));
    writeFile(src + "/docs/deep/c.txt", "c");
    fs::create_directories(src + "/empty");
    fs::create_symlink("a.txt", src + "/link");
    // A second name for a.txt in another folder, which counts as an item of its own with its full
    // size.
    fs::create_hard_link(src + "/a.txt", src + "/docs/hard");
    fs::create_directories(dst);
    QuietLines quiet;
    KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dst))};
    report_log log;
    journal_source journal(dir / "journal");
    run_root(store, src, mirror_options(dir / "cache/" + set_id), log, nullptr, journal);

    EXPECT_EQ(rsync_differences(src, dst), "");
    const auto reports = log.reports();
    ASSERT_FALSE(reports.empty());
    // The root opens and closes the list of reports: first with the percentage -1, while nothing
    // is counted, and last with 100 and no error.
    EXPECT_EQ(reports.front().path, src);
    EXPECT_EQ(reports.front().percent, -1.0);
    EXPECT_EQ(reports.back().path, src);
    EXPECT_EQ(reports.back().code, 0);
    EXPECT_EQ(reports.back().percent, 100.0);
    // Items and bytes as find counts them: every item that is no folder.
    const std::string items = command_output("find '" + src + "' -mindepth 1 ! -type d | wc -l | tr -d '\\n'");
    // Here that is 5 items and 2706 bytes: 1200 for a.txt, 300 for b.txt, 1 for c.txt, 1200 again
    // for docs/hard, and 5 for the link, whose size is the length of its target "a.txt".
    const std::string bytes = command_output("find '" + src + "' -mindepth 1 ! -type d -printf '%s\\n' | "
                                             "awk '{s+=$1} END {printf \"%d\", s}'");
    std::size_t summaries = 0;
    for (const auto& r : reports)
        if (r.code == KT::backup::info_code) {
            ++summaries;
            EXPECT_EQ(r.message, "ITEMS=" + items + ";BYTES=" + bytes);
            // The summary carries -100, a value outside the range of real progress, so it cannot
            // be taken for a percentage.
            EXPECT_EQ(r.percent, -100.0);
        }
    EXPECT_EQ(summaries, 1u);
    // The cache folder is private, and the state file holds the position
    // taken before the walk.
    struct stat s {};
    // lstat does not follow links, so a link put in place of the folder would not pass with the
    // mode of what it points to.
    ASSERT_EQ(::lstat(cache.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0700u);
    // The backslashes are part of the searched text, as the quotes are stored escaped in the file.
    // The comma ends the number, so that a longer one cannot match by its first digits.
    EXPECT_NE(saved_position(cache).find("\\\"evid\\\":0,"), std::string::npos) << saved_position(cache);
}

// With a file as the root there is nothing to walk: one report at 100 is all that is expected,
// with no begin report and no summary.
TEST(RootSync, ASingleFileIsCopiedByTheRootStepAlone)
{
    ScratchDir dir("root-file");
    writeFile(dir / "solo.bin", "solo");
    fs::create_directories(dir / "dst");
    QuietLines quiet;
    KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dir / "dst"))};
    report_log log;
    run_root(store, dir / "solo.bin", mirror_options(dir / "cache/" + set_id), log);
    ASSERT_EQ(log.reports().size(), 1u);
    EXPECT_EQ(log.reports()[0].path, dir / "solo.bin");
    EXPECT_EQ(log.reports()[0].code, 0);
    EXPECT_EQ(log.reports()[0].percent, 100.0);
    EXPECT_EQ(readFile(dir / "dst/solo.bin"), "solo");
    EXPECT_FALSE(fs::exists(dir / "cache")) << "a single file needs no cache folder";
}

// What the filter decides: a refused folder is neither copied nor walked;
// a walk that takes nothing says so; empty folders are taken but count
// for no item.
TEST(RootSync, TheFilterDecidesWhatIsWalkedAndCounted)
{
    struct filter_case {
        const char* name;
        std::function<void(const std::string& src)> make;
        // Refusing a folder here must be enough to keep out all that lies below it.
        std::function<bool(const std::string& path)> accept;  // the path from the root, with "/"
        const char* summary;  // empty for none
        bool emptyWalk;       // error 10001 at the end
        const char* absent;   // a path the target must not hold
        std::size_t askedInside;  // filter calls for items below /skip
    };
    // The first filter refuses "/skip" alone and would accept "/skip/b", so a walk that entered
    // the folder would copy b and raise askedInside. In the last case nothing is counted, yet the
    // walk is not reported as empty, because its folders were taken.
    const filter_case cases[] = {
        {"a refused folder", [](const std::string& s) {
             writeFile(s + "/keep/a", "a");
             writeFile(s + "/skip/b", "b");
             writeFile(s + "/skip/deeper/c", "c");
         }, [](const std::string& p) { return p != "/skip"; }, "ITEMS=1;BYTES=1", false, "skip", 0},
        {"everything refused", [](const std::string& s) {
             writeFile(s + "/a", "a");
             writeFile(s + "/b", "b");
         }, [](const std::string&) { return false; }, "", true, "a", 0},
        {"empty folders only", [](const std::string& s) {
             fs::create_directories(s + "/one/two");
             fs::create_directories(s + "/three");
         }, [](const std::string&) { return true; }, "ITEMS=0;BYTES=0", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("root-filter");
        const std::string src = dir / "src", dst = dir / "dst";
        fs::create_directories(src);
        fs::create_directories(dst);
        c.make(src);
        QuietLines quiet;
        KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dst))};
        report_log log;
        std::size_t askedInside = 0;
        run_root(store, src, mirror_options(dir / "cache/" + set_id), log, [&](const KT::FS::Item& item) {
            const std::string p = item.path().c_str();
            // Matches at the start of the path only. "/skip" itself lacks the second slash and
            // does not count, since the filter has to be asked about the folder once.
            askedInside += p.rfind("/skip/", 0) == 0;
            return c.accept(p);
        });
        std::string summary;
        bool emptyWalk = false;
        for (const auto& r : log.reports()) {
            if (r.code == KT::backup::info_code) summary = r.message;
            // The code alone is not enough: the report must also name the root and carry 100
            // percent.
            if (r.code == KT::backup::empty_walk_code) emptyWalk = r.path == src && r.percent == 100.0;
        }
        EXPECT_EQ(summary, c.summary);
        EXPECT_EQ(emptyWalk, c.emptyWalk);
        // An empty name means nothing to check; without this test the path would be the target
        // folder itself, which does exist.
        if (*c.absent) { EXPECT_FALSE(fs::exists(dst + "/" + c.absent)); }
        EXPECT_EQ(askedInside, c.askedInside);
        // The other cases leave items out on purpose, so only this one can be compared with the
        // source as a whole.
        if (std::string(c.name) == "empty folders only") { EXPECT_EQ(rsync_differences(src, dst), ""); }
    }
}

TEST(RootSync, ADryRunWritesNothingAndKeepsNoState)
{
    ScratchDir dir("root-dry");
    const std::string src = dir / "src", dst = dir / "dst";
    writeFile(src + "/a", "a");
    writeFile(src + "/f/b", "b");
    // Exists in the target only, so the fingerprint would also show a removal made by the
    // mirroring, not just a new copy.
    writeFile(dst + "/old", "old");
    const std::string before = tree_fingerprint(dst);
    QuietLines quiet;
    KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dst))};
    report_log log;
    auto options = mirror_options(dir / "cache/" + set_id);
    options->dryRun = true;
    journal_source journal(dir / "journal");
    run_root(store, src, options, log, nullptr, journal);
    EXPECT_EQ(tree_fingerprint(dst), before);
    EXPECT_EQ(saved_position(dir / "cache"), "");
    // Every item taken is still reported, as the run would copy it (with
    // the percentage -1 while the walk has not finished counting).
    std::set<std::string> reported;
    // Only reports without an error count as items taken. The set drops repeats, and the root's
    // own path may be in it, so the check below asks for the two files by name.
    for (const auto& r : log.reports())
        if (r.code == 0) reported.insert(r.path);
    EXPECT_TRUE(reported.count(src + "/a") && reported.count(src + "/f/b"));
}

// A failed item is never passed by the saved position: the next run walks
// it again, both after a full walk and after a walk of changes.
TEST(RootSync, AFailedItemIsTriedAgainByTheNextRun)
{
    ScratchDir dir("root-retry");
    const std::string src = dir / "src", dst = dir / "dst", cache = dir / "cache";
    for (const char* name : {"a", "b", "c"}) writeFile(src + "/" + name, std::string("one ") + name);
    fs::create_directories(dst);
    QuietLines quiet;
    journal_source journal(dir / "journal");
    // The same store serves all four runs; what changes between them is its failing set, the
    // source and the journal.
    failing_store store(dst);
    report_log log;

    // A full walk with a failed item keeps no position.
    store.failing = {"b"};
    // Saving a position here would make the next run read changes only, and b, which has no event
    // in the journal, would never be copied.
    run_root(store, src, mirror_options(cache + "/" + set_id), log, nullptr, journal);
    EXPECT_FALSE(fs::exists(dst + "/b"));
    EXPECT_EQ(saved_position(cache), "");
    store.failing.clear();
    run_root(store, src, mirror_options(cache + "/" + set_id), log, nullptr, journal);
    EXPECT_EQ(rsync_differences(src, dst), "");
    // Still 0 after the complete walk, as the files were written without recording any event.
    EXPECT_NE(saved_position(cache).find("\\\"evid\\\":0"), std::string::npos) << saved_position(cache);

    // A walk of changes saves up to the item before the failed one.
    for (const char* name : {"a", "b", "c"}) {
        writeFile(src + "/" + name, std::string("two ") + name);
        // Gives a, b and c the events 1, 2 and 3, in that order; the positions checked below rest
        // on it.
        journal.record(src + "/" + name, fsv::change_modified);
    }
    store.failing = {"b"};
    run_root(store, src, mirror_options(cache + "/" + set_id), log, nullptr, journal);
    EXPECT_EQ(readFile(dst + "/a"), "two a");
    EXPECT_EQ(readFile(dst + "/b"), "one b");
    // The failure of event 2 holds the position at 1, although event 3 comes after it in the same
    // run. Saving 3 would lose the change to b.
    EXPECT_NE(saved_position(cache).find("\\\"evid\\\":1"), std::string::npos) << saved_position(cache);
    store.failing.clear();
    // Starts again after event 1, so b is tried once more, and with no failure left the position
    // can move on to 3.
    run_root(store, src, mirror_options(cache + "/" + set_id), log, nullptr, journal);
    EXPECT_EQ(readFile(dst + "/b"), "two b");
    EXPECT_EQ(rsync_differences(src, dst), "");
    EXPECT_NE(saved_position(cache).find("\\\"evid\\\":3"), std::string::npos) << saved_position(cache);
}

// Runs of changes killed at random moments and started again resume from
// their saved position and end with a target equal to the source. The
// history tells, as a volume's does, the folder whose content changed.
TEST(RootSync, RunsKilledAtRandomResumeFromTheirSavedPosition)
{
    ScratchDir dir("root-killed");
    const std::string src = dir / "src", dst = dir / "dst", cache = dir / "cache/" + std::string(set_id);
    // A fixed seed repeats the same changes and delays in each execution. How far a run gets
    // before it is killed still depends on the machine.
    std::mt19937 random(20261217);
    for (int folder = 0; folder < 4; ++folder)
        for (int file = 0; file < 15; ++file)
            writeFile(src + "/f" + std::to_string(folder) + "/file" + std::to_string(file),
                      std::string(4096 * (1 + random() % 16), static_cast<char>('a' + file)));
    fs::create_directories(dst);
    journal_source journal(dir / "journal");
    // Builds the store, log and options anew, so a run can learn of the one before it only from
    // the target, the cache folder and the journal.
    const auto run = [&] {
        QuietLines quiet;
        KT::FSBackupStore store{KT::BackupLocation(kestrune::u8string(dst))};
        report_log log;
        run_root(store, src, mirror_options(cache), log, nullptr, journal);
    };
    // The first run copies the whole tree and saves a position; without one the later runs would
    // not be runs of changes. The check after it ends the test on a difference, as each round
    // builds on an equal target.
    run();
    ASSERT_EQ(rsync_differences(src, dst), "");
    int killedMidway = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        // Picks one of the fifteen names a folder started with. An earlier change may have removed
        // or renamed that file, so callers look whether it exists.
        const auto some = [&](int folder) { return src + "/f" + std::to_string(folder) + "/file" + std::to_string(random() % 15); };
        // Removals and renames first: their changes are carried out after
        // the walk, so a run killed meanwhile must not have saved a
        // position past them.
        const std::string gone = some(random() % 4);
        if (fs::exists(gone)) {
            fs::remove(gone);
            // A removal is two events: the file itself, then its folder, whose list of names has
            // changed.
            journal.record(gone, fsv::change_removed);
            journal.record(fs::path(gone).parent_path().string(), fsv::change_modified);
        }
        // The round number makes the new name unique, so a rename never lands on an existing file.
        // The file picked may be the one just removed, in which case nothing is renamed.
        const std::string from = some(random() % 4), to = src + "/f" + std::to_string(random() % 4) + "/moved" + std::to_string(round);
        if (fs::exists(from)) {
            fs::rename(from, to);
            // One event carries both the old and the new path. Both parent folders follow as
            // modified, even when they are the same folder.
            journal.record(from, fsv::change_renamed, to);
            journal.record(fs::path(from).parent_path().string(), fsv::change_modified);
            journal.record(fs::path(to).parent_path().string(), fsv::change_modified);
        }
        for (int k = 0; k < 12; ++k) {
            const std::string p = some(random() % 4);
            const bool existed = fs::exists(p);
            // Capitals differ from the lower case letters of the first fill, and the letter
            // changes with each round.
            writeFile(p, std::string(4096 * (1 + random() % 16), static_cast<char>('A' + round % 26)));
            // A name that was removed or renamed away comes back as a created file, and then its
            // folder has changed too; rewriting a file in place leaves the folder's list of names
            // alone.
            journal.record(p, existed ? fsv::change_modified : fsv::change_created);
            if (!existed) journal.record(fs::path(p).parent_path().string(), fsv::change_modified);
        }
        // The root's own change is not walked (the root item is synchronised
        // by every run): it comes before the last change here.
        journal.record(src, fsv::change_modified);
        const std::string folder = src + "/new" + std::to_string(round);
        // Only the new top folder gets an event, so inner/x reaches the target only if the run
        // walks into a created folder. Being the last event of the round, it is also the position
        // the finished run must save.
        writeFile(folder + "/inner/x", "x" + std::to_string(round));
        journal.record(folder, fsv::change_created);

        // The child works on its own copy of the journal object, taken after all the changes of
        // this round were recorded.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child must leave through _exit: returning from here would carry it on through
            // the test, and a normal exit would run cleanup that belongs to the parent.
            run();
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(random() % 30000));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is gone, so that the next run never shares the target and the
        // cache folder with it.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Adds 1 for a child ended by the signal and 0 for one that finished before it was sent.
        killedMidway += WIFSIGNALED(status);
        // Runs to its end in the parent, starting from whatever target and position the killed run
        // left behind.
        run();
        EXPECT_EQ(rsync_differences(src, dst), "");
        // The position of a finished run is the last event of the history.
        EXPECT_NE(saved_position(cache).find("\\\"evid\\\":" + std::to_string(journal.last()) + ","), std::string::npos) << saved_position(cache);
    }
    RecordProperty("killed_midway", killedMidway);
    // If every child had finished in time, the rounds would have shown nothing about resuming.
    EXPECT_GT(killedMidway, 0) << "no run was killed before it ended";
}

// Rebuilds the expected names from outside: the digest of the source's uuid path and the digest of
// the location are joined as text, 64 hex digits each, and hashed again.
TEST(RootSync, StateFileNamesFollowTheSourceAndTheLocation)
{
    ScratchDir dir("root-names");
    const std::string src = dir / "src";
    fs::create_directories(src);
    const std::string k = sha256_of(fsv::to_uuid_path(fsv::path(src)).c_str());
    const std::string plain = dir / "dst";
    // A plain folder enters with its path as it stands, while the URL below is passed through
    // to_uuid_path first.
    EXPECT_EQ(KT::backup::stateFileName(src, KT::BackupLocation(kestrune::u8string(plain))), sha256_of(k + sha256_of(plain)));
    const std::string url = "smb://host/share";
    const std::string b = sha256_of(fsv::to_uuid_path(fsv::path(url)).c_str());
    EXPECT_EQ(KT::backup::stateFileName(src, KT::BackupLocation(kestrune::u8string(url))), sha256_of(k + b));
    // Without a source there is no name at all, rather than a digest of nothing.
    EXPECT_EQ(KT::backup::stateFileName("", KT::BackupLocation(kestrune::u8string(url))), "");
    EXPECT_NE(KT::backup::stateFileName(src, KT::BackupLocation(kestrune::u8string(plain))),
              KT::backup::stateFileName(src, KT::BackupLocation(kestrune::u8string(plain + "2"))));
}

// The cache folder is made 0700 and used only while it is a real folder
// of the running user that no one else may write to.
TEST(RootSync, TheCacheFolderIsPrivate)
{
    ScratchDir dir("root-cache");
    struct cache_case {
        const char* name;
        std::function<void(const std::string& folder)> prepare;
        bool usable;
    };
    const cache_case cases[] = {
        {"made with its parents", [](const std::string&) {}, true},
        {"an existing private folder", [](const std::string& f) { fs::create_directories(f); ::chmod(f.c_str(), 0700); }, true},
        {"a folder others may write to", [](const std::string& f) { fs::create_directories(f); ::chmod(f.c_str(), 0777); }, false},
        {"a link to a folder", [](const std::string& f) {
             // The folder behind the link is private, so the link itself is the only reason left
             // to refuse it.
             fs::create_directories(f + ".real");
             ::chmod((f + ".real").c_str(), 0700);
             fs::create_directories(fs::path(f).parent_path());
             fs::create_symlink(f + ".real", f);
         }, false},
        {"a folder of another user", [](const std::string& f) {
             fs::create_directories(f);
             ::chmod(f.c_str(), 0700);
             // Giving a folder away normally takes root. Where chown fails, the folder still
             // belongs to the running user and is private, so the expected answer below depends on
             // the effective user.
             if (::chown(f.c_str(), 65534, 65534) != 0) ::chmod(f.c_str(), 0700);
         }, ::geteuid() != 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a tree of its own, c0, c1 and so on, so no folder left by one case is
        // found by the next.
        const std::string folder = dir / ("c" + std::to_string(n++)) + "/cache/set";
        c.prepare(folder);
        EXPECT_EQ(KT::backup::make_private_folder(KT::FS::path(folder)), c.usable);
        if (std::string(c.name) == "made with its parents") {
            // The parent must have been made private as well, not just the last folder; stat
            // prints one mode per line, in the order of its arguments.
            EXPECT_EQ(command_output("stat -c %a '" + folder + "' '" + fs::path(folder).parent_path().string() + "'"), "700\n700\n");
        }
    }
}

// A warning is one line of comma-separated fields, so a name must not be able to end the line or
// its quotes: a newline becomes a backslash and n, a quote gets a backslash before it, and a comma
// stays, as it stands inside the quotes.
TEST(RootSync, ListingWarningsKeepNamesOnOneLine)
{
    const struct {
        const char* path;
        const char* line;
    } cases[] = {
        {"/src/plain", "WARN,13,ls: Permission denied \"/src/plain\"\n"},
        {"/src/two\nlines", "WARN,13,ls: Permission denied \"/src/two\\nlines\"\n"},
        {"/src/a,\"b\"", "WARN,13,ls: Permission denied \"/src/a,\\\"b\\\"\"\n"},
    };
    for (const auto& c : cases) {
        // EACCES is 13 on Linux, the number in the expected lines.
        const KT::Error error("KT::SYSTEM", EACCES, kestrune::u8string("Permission denied"));
        EXPECT_EQ(KT::backup::listing_warning(KT::FS::path(c.path), error), c.line);
    }
}

}  // namespace
