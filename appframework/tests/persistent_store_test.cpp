// The persistent store and cache on scratch folders, with the five-second
// decisions on a manual clock. Bucket numbers are checked against a Python
// FNV-1a one-liner; bucket, metadata and config files are read (and some
// written) by Python's plistlib.
#include "appframework/persistent_store.h"

#include "base/filesystem.h"
#include "base/text_log.h"
#include "platform/crypto/digest.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/refused_syscall.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using velmora_test::ScratchDir;

// The fixed path wins when it is executable; otherwise the shell looks the name up in PATH.
std::string python()
{
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// lstat doesn't follow links, so a dangling link counts as existing. Any error, not just a missing
// file, counts as absent.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Hex lets keys holding NUL or non-ASCII bytes travel one per line through a text file.
std::string hexOf(const std::string& bytes)
{
    return crypto::to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Each test gets its own folder, log capture and run loop. The loop's timers follow the manual
// clock, so a store's five-second decisions come due when a test advances the clock and runs the
// loop, not as real time passes.
class PersistentStoreTest : public ::testing::Test {
protected:
    ScratchDir dir{"persistent-store"};
    // Members are built in the order they are declared, so the clock has to come before the loop
    // that takes it, just as dir comes before folder.
    std::shared_ptr<ns::ManualClock> clock = ns::ManualClock::create();
    std::shared_ptr<ns::RunLoop> loop = ns::RunLoop::create(clock);
    std::shared_ptr<velmora_test::TextLogCapture> log = std::make_shared<velmora_test::TextLogCapture>();
    std::string folder = dir.file("Test.store");

    void SetUp() override { KT::log::set_logger(log); }
    void TearDown() override
    {
        // Lets every pending decision run so that no store stays held by
        // the loop's timers.
        for (int i = 0; i < 3; ++i) {
            // One round may not be enough, because a bucket changed after its first timer was set
            // stays in memory until a later one.
            clock->advance(std::chrono::seconds(KTPersistentStore::kResidenceSeconds));
            loop->runOnce(std::chrono::nanoseconds(0));
        }
        // The order matters: pending saves finish first, then the references go, and the logger is
        // removed last so that messages from those saves still reach the capture.
        for (auto& store : opened) store->waitForPendingWork();
        opened.clear();
        KT::log::remove_logger();
    }

    // Stores opened through open() stay referenced here until TearDown, even when a test's own
    // pointer goes out of scope.
    std::vector<std::shared_ptr<KTPersistentStore>> opened;

    // A store that couldn't be made is handed back as null and not recorded, since TearDown calls
    // into each recorded one.
    std::shared_ptr<KTPersistentStore> open(const std::string& where)
    {
        auto store = KTPersistentStore::persistentStoreWithURL(where, loop);
        if (store) opened.push_back(store);
        return store;
    }

    // Five seconds pass: the due decisions are taken and their saves done.
    void fiveSecondsLater(const std::shared_ptr<KTPersistentStore>& store)
    {
        // Changes already handed to the store have to be taken in before the clock moves, or their
        // window could begin after the jump. The second wait, below, covers the saves that the
        // timers start.
        store->waitForPendingWork();
        clock->advance(std::chrono::seconds(KTPersistentStore::kResidenceSeconds));
        loop->runOnce(std::chrono::nanoseconds(0));
        store->waitForPendingWork();
    }

    // Runs a Python program (its text in a file) with the store folder as
    // its argument; its exit status and output.
    velmora_test::command_result runPython(const std::string& program)
    {
        // The script is rewritten on each call, and the program finds the store folder in
        // sys.argv[1].
        const std::string script = dir.file("check.py");
        velmora_test::writeFile(script, program);
        return velmora_test::run_command(dir, python() + " " + velmora_test::shell_quote(script) + " " +
                                                  velmora_test::shell_quote(folder));
    }
};

// FNV-1a of the key's bytes, modulo 8, computed by Python.
constexpr char kPythonFNV[] = R"(import sys
for line in open(sys.argv[1]):
    h = 0x811c9dc5
    for b in bytes.fromhex(line.strip()): h = ((h ^ b) * 0x01000193) & 0xffffffff
    print(h % 8)
)";

TEST_F(PersistentStoreTest, BucketOfAKeyIsFnv1aOfItsBytesModuloEight)
{
    // The explicit length keeps the bytes after the embedded NUL, which would otherwise end the
    // literal. The two spellings of é look alike but are different bytes, so each is hashed as it
    // stands.
    const std::vector<std::string> keys = {
        "", "a", "b", "/etc/cron.d", "/etc/systemd/system/multi-user.target.wants",
        "caf\xC3\xA9",            // composed é
        "cafe\xCC\x81",           // decomposed: other bytes, hashed unchanged
        std::string("\xFF\x00\x01", 3), "LoginItemsStore", std::string(300, 'x'),
    };
    std::string lines;
    for (const auto& key : keys) lines += hexOf(key) + "\n";
    velmora_test::writeFile(dir.file("keys"), lines);
    velmora_test::writeFile(dir.file("fnv.py"), kPythonFNV);
    const auto r = velmora_test::run_command(dir, python() + " " + velmora_test::shell_quote(dir.file("fnv.py")) +
                                                      " " + velmora_test::shell_quote(dir.file("keys")));
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream expected(r.out);
    for (const auto& key : keys) {
        // 99 lies outside the range 0 to 7, so it can't pass for a bucket that Python printed.
        unsigned bucket = 99;
        ASSERT_TRUE(expected >> bucket);
        EXPECT_EQ(KTPersistentStore::bucketForKey(key), bucket) << hexOf(key);
    }
    // With no bytes to mix in, the hash is its starting value 0x811c9dc5, whose low three bits are
    // 101, that is 5. Modulo 8 only those bits matter at each step: for "a" (0x61) 5 ^ 1 = 4,
    // times 3 is 12, which gives bucket 4.
    EXPECT_EQ(KTPersistentStore::bucketForKey(""), 5u);
    EXPECT_EQ(KTPersistentStore::bucketFileName(5), "5.plist");
}

TEST_F(PersistentStoreTest, ValuesComeFromMemoryAndAreSavedAsBinaryPropertyListsFiveSecondsLater)
{
    auto store = open(folder);
    ASSERT_TRUE(store);
    const ns::Dict nested{{"inner", ns::Array{1, "two", 3.5}}};
    // One value for each kind a property list can hold. The big integer is 2^64 - 1, which doesn't
    // fit a signed 64-bit number, and the bytes carry an explicit length because they start with
    // NUL. The date counts seconds from the start of 2001, so 700000000 is 2023-03-08 20:26:40
    // UTC.
    const std::vector<std::pair<std::string, ns::Value>> values = {
        {"text", "hello"},
        {"int", -42},
        {"big", std::uint64_t{18446744073709551615ull}},
        {"real", 2.25},
        {"yes", true},
        {"bytes", ns::Data(std::string_view("\x00\x01\xFE", 3))},
        {"when", ns::Date(700000000.0)},
        {"nested", nested},
        {"", "empty key"},
    };
    for (const auto& [key, value] : values) store->setObject(value, key);
    store->waitForPendingWork();
    for (const auto& [key, value] : values) EXPECT_EQ(store->objectForKey(key), value) << key;
    store->waitForPendingWork();
    // Nothing written yet; the buckets are in memory.
    EXPECT_TRUE(store->allKeys().empty());
    // All the values were readable just now, so they came from memory: no bucket file may exist
    // before the window ends.
    for (std::size_t b = 0; b < KTPersistentStore::kBucketCount; ++b)
        EXPECT_FALSE(exists(folder + "/" + KTPersistentStore::bucketFileName(b))) << b;
    EXPECT_TRUE(store->isBucketLoaded(KTPersistentStore::bucketForKey("text")));

    fiveSecondsLater(store);
    // Nothing changed after the timers were set, so the bucket is both saved and dropped in the
    // same round.
    EXPECT_FALSE(store->isBucketLoaded(KTPersistentStore::bucketForKey("text")));
    // allKeys was empty while the values were only in memory and is complete now, so it reports
    // the saved keys, not the loaded ones.
    EXPECT_EQ(store->allKeys().size(), values.size());

    // Python recomputes the hash for itself, so a key saved in the wrong bucket file fails even if
    // the store would find it again. FMT_BINARY and the header check rule out an XML property
    // list.
    const auto r = runPython(R"(import sys, glob, os, plistlib, datetime
def fnv(k):
    h = 0x811c9dc5
    for b in k.encode(): h = ((h ^ b) * 0x01000193) & 0xffffffff
    return h % 8
seen = {}
for f in sorted(glob.glob(os.path.join(sys.argv[1], '[0-7].plist'))):
    raw = open(f, 'rb').read()
    assert raw.startswith(b'bplist00'), f
    d = plistlib.loads(raw, fmt=plistlib.FMT_BINARY)
    n = int(os.path.basename(f)[0])
    for k, v in d.items():
        assert fnv(k) == n, (k, n)
        seen[k] = v
want = {'text': 'hello', 'int': -42, 'big': 18446744073709551615, 'real': 2.25, 'yes': True,
        'bytes': b'\x00\x01\xfe',
        'when': datetime.datetime(2001, 1, 1) + datetime.timedelta(seconds=700000000),
        'nested': {'inner': [1, 'two', 3.5]}, '': 'empty key'}
assert seen == want, seen
assert fnv('') == 5 and os.path.exists(os.path.join(sys.argv[1], '5.plist'))
)");
    EXPECT_EQ(r.status, 0) << r.err;

    // Read back from disk once the buckets have left memory.
    for (const auto& [key, value] : values) EXPECT_EQ(store->objectForKey(key), value) << key;
    // Reading a key brings its whole bucket back into memory.
    EXPECT_TRUE(store->isBucketLoaded(KTPersistentStore::bucketForKey("text")));
}

TEST_F(PersistentStoreTest, ChangesWithinTheWindowGiveOneWriteAndTheBucketStaysWhileUsed)
{
    auto store = open(folder);
    ASSERT_TRUE(store);
    const std::string bucketFile = folder + "/" + KTPersistentStore::bucketFileName(KTPersistentStore::bucketForKey("a"));
    store->setObject(1, "a");
    store->waitForPendingWork();
    clock->advance(std::chrono::seconds(3));
    loop->runOnce(std::chrono::nanoseconds(0));
    // A second change to the same bucket, three seconds after the first.
    std::string sameBucket = "a";
    // The search starts at "a" itself, which trivially shares the bucket, so the first condition
    // forces at least one step. "a" is in bucket 4; k0 to k5 fall in 6, 1, 0, 3, 2 and 5, and k6
    // is the first to land in 4.
    for (int i = 0; sameBucket == "a" || KTPersistentStore::bucketForKey(sameBucket) != KTPersistentStore::bucketForKey("a"); ++i)
        sameBucket = "k" + std::to_string(i);
    store->setObject(2, sameBucket);
    store->waitForPendingWork();
    // Three seconds have passed since the first change and none since the second, so neither
    // window has ended.
    EXPECT_FALSE(exists(bucketFile));

    // Five seconds after the first change: one write holding both changes;
    // the bucket stays in memory (it was changed since).
    clock->advance(std::chrono::seconds(2));
    // The clock now stands at five seconds: the first change is due, while the second is only two
    // seconds old.
    loop->runOnce(std::chrono::nanoseconds(0));
    store->waitForPendingWork();
    ASSERT_TRUE(exists(bucketFile));
    struct stat first {};
    ASSERT_EQ(::stat(bucketFile.c_str(), &first), 0);
    const ns::Dict onDisk = ns::propertyListFromFile(bucketFile).dict().value_or(ns::Dict{});
    // The file is parsed directly, without the store, so the answer can't come from the bucket
    // still in memory.
    EXPECT_EQ(onDisk, (ns::Dict{{"a", 1}, {sameBucket, 2}}));
    EXPECT_TRUE(store->isBucketLoaded(KTPersistentStore::bucketForKey("a")));

    // Five seconds after the second change: dropped, nothing new to write
    // (the file is the same one: atomic writes would have replaced it).
    clock->advance(std::chrono::seconds(3));
    // Eight seconds in total, which is five after the second change.
    loop->runOnce(std::chrono::nanoseconds(0));
    store->waitForPendingWork();
    EXPECT_FALSE(store->isBucketLoaded(KTPersistentStore::bucketForKey("a")));
    struct stat second {};
    ASSERT_EQ(::stat(bucketFile.c_str(), &second), 0);
    // An atomic write makes the new file while the old one still exists, so the two can't share an
    // inode number. An equal number therefore means no second write.
    EXPECT_EQ(first.st_ino, second.st_ino);
}

TEST_F(PersistentStoreTest, RemovingTheLastKeyLeavesAnEmptyBucketFile)
{
    auto store = open(folder);
    ASSERT_TRUE(store);
    store->setObject("v", "only");
    fiveSecondsLater(store);
    EXPECT_EQ(store->allKeys(), std::set<std::string>{"only"});
    // A removal counts as a change like any other: the key reads as null at once, and the file
    // follows when the window ends.
    store->removeObjectForKey("only");
    store->waitForPendingWork();
    EXPECT_TRUE(store->objectForKey("only").isNull());
    fiveSecondsLater(store);
    EXPECT_TRUE(store->allKeys().empty());
    const std::string name = KTPersistentStore::bucketFileName(KTPersistentStore::bucketForKey("only"));
    // The file name can be pasted into the Python source without escaping because it is just a
    // digit and ".plist". The file must hold an empty dictionary, so the store rewrites a bucket
    // that has run empty instead of deleting its file.
    const auto check = runPython("import sys, os, plistlib\nd = plistlib.load(open(os.path.join(sys.argv[1], '" + name +
                                 "'), 'rb'), fmt=plistlib.FMT_BINARY)\nassert d == {}, d\n");
    EXPECT_EQ(check.status, 0) << check.err;
}

TEST_F(PersistentStoreTest, OpeningWritesConfigOnceAndAnotherStoreReadsTheValues)
{
    auto store = open(folder);
    ASSERT_TRUE(store);
    store->setObject("kept", "key");
    fiveSecondsLater(store);
    // The config write runs on the shared default queue.
    for (int i = 0; i < 500 && !exists(folder + "/config.plist"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // waitForPendingWork doesn't cover that queue, and the manual clock doesn't drive it either,
    // hence the polling in real time: 500 tries of 10 ms, about five seconds at most.
    ASSERT_TRUE(exists(folder + "/config.plist"));
    // plistlib returns dates as UTC without a time zone, so they compare with utcnow(). The hour
    // of slack allows for slow machines.
    const auto r = runPython(R"(import sys, os, plistlib, datetime
raw = open(os.path.join(sys.argv[1], 'config.plist'), 'rb').read()
assert raw.startswith(b'bplist00')
d = plistlib.loads(raw)
assert d['bucketCount'] == 8 and d['version'] == 1, d
assert isinstance(d['creationDate'], datetime.datetime), d
assert abs((datetime.datetime.utcnow() - d['creationDate']).total_seconds()) < 3600, d
)");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string before = velmora_test::readFile(folder + "/config.plist");
    struct stat first {};
    ASSERT_EQ(::stat((folder + "/config.plist").c_str(), &first), 0);

    // A second store on the same folder, while the first is still open, has nothing in memory and
    // must find the value in the saved file.
    auto again = open(folder);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->objectForKey("key"), ns::Value("kept"));
    // Gives a second config write, if one had been queued, time to show. The inode and the
    // contents are compared because a rewrite would change at least the inode.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    struct stat second {};
    ASSERT_EQ(::stat((folder + "/config.plist").c_str(), &second), 0);
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(velmora_test::readFile(folder + "/config.plist"), before);
}

TEST_F(PersistentStoreTest, StoresThatCannotBeMadeAreNull)
{
    // A store needs an absolute path, so an empty or relative one gives null before any folder is
    // made.
    EXPECT_FALSE(KTPersistentStore::persistentStoreWithURL("", loop));
    EXPECT_FALSE(KTPersistentStore::persistentStoreWithURL("relative/store", loop));
    // A plain file stands where a parent folder is needed, so making the folder fails in the file
    // system and the reason is logged once.
    velmora_test::writeFile(dir.file("file"), "in the way");
    EXPECT_FALSE(KTPersistentStore::persistentStoreWithURL(dir.file("file") + "/Store", loop));
    EXPECT_EQ(log->linesStartingWith(KT::log::level_error, "failed to create persistent store at " + dir.file("file") + "/Store: ").size(),
              1u);
    // A file URL names the same folder as its path.
    auto byURL = open("file://" + dir.file("With%20Space"));
    ASSERT_TRUE(byURL);
    // The escape is decoded before the folder is made, so the name on disk holds a real space.
    EXPECT_EQ(byURL->path(), dir.file("With Space"));
    EXPECT_TRUE(exists(dir.file("With Space")));
}

TEST_F(PersistentStoreTest, MetadataIsWrittenAsABinaryPropertyListAndReadBack)
{
    auto store = open(folder);
    ASSERT_TRUE(store);
    // With no metadata file yet, the answer is an empty dictionary and not an error.
    EXPECT_TRUE(store->metadata().empty());
    const ns::Dict metadata{{"CurrentSystemVersion", 0x0C0000}, {"MachineID", "0123abcd"}};
    store->setMetadata(metadata);
    store->waitForPendingWork();
    EXPECT_EQ(store->metadata(), metadata);
    // The clock hasn't moved, so metadata is written without the five-second window that buckets
    // have.
    const auto r = runPython(R"(import sys, os, plistlib
d = plistlib.load(open(os.path.join(sys.argv[1], 'dbmd.plist'), 'rb'), fmt=plistlib.FMT_BINARY)
assert d == {'CurrentSystemVersion': 0x0C0000, 'MachineID': '0123abcd'}, d
)");
    EXPECT_EQ(r.status, 0) << r.err;

    // Not a property list: raised in the caller's thread, nothing written.
    EXPECT_THROW(store->setMetadata(ns::Dict{{"bad", std::string("\xFF\xFE")}}), std::invalid_argument);
    // FF FE isn't valid UTF-8 and so can't be a property list string. After the wait the earlier
    // metadata must still be there, which shows that the refused dictionary left nothing behind.
    store->waitForPendingWork();
    EXPECT_EQ(store->metadata(), metadata);

    // An empty file and one with other text both read as no metadata. The store isn't told of the
    // change, so the result also shows that metadata() goes back to the file each time.
    for (const std::string& contents : {std::string(), std::string("not a plist")}) {
        velmora_test::writeFile(folder + "/dbmd.plist", contents);
        EXPECT_TRUE(store->metadata().empty());
    }
}

TEST_F(PersistentStoreTest, ABucketFileThatIsNotAPropertyListIsSetAsideAndTheOthersLoad)
{
    // The folder is made by hand because the files have to be in place before the store opens;
    // opening accepts a folder that already exists.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Two keys in different buckets, one of them in a damaged file; the
    // good file is written by plistlib.
    std::string good = "good", bad = "damaged";
    // "good" hashes to bucket 0 and "damaged" to bucket 4. If they shared a bucket, the good value
    // would be written over the damaged file and nothing would be shown.
    ASSERT_NE(KTPersistentStore::bucketForKey(good), KTPersistentStore::bucketForKey(bad));
    const std::string badFile = folder + "/" + KTPersistentStore::bucketFileName(KTPersistentStore::bucketForKey(bad));
    const std::string goodName = KTPersistentStore::bucketFileName(KTPersistentStore::bucketForKey(good));
    // The text starts with the right header, so only a real attempt to parse it can find the
    // damage.
    velmora_test::writeFile(badFile, "bplist00 damaged beyond reading");
    const auto w = runPython("import sys, os, plistlib\nplistlib.dump({'good': [1, 'x']}, open(os.path.join(sys.argv[1], '" +
                             goodName + "'), 'wb'), fmt=plistlib.FMT_BINARY)\n");
    ASSERT_EQ(w.status, 0) << w.err;

    auto store = open(folder);
    ASSERT_TRUE(store);
    // Asking for the key is what loads the bucket. The damaged file is then moved aside with its
    // bytes intact, and the caller just sees a missing value.
    EXPECT_TRUE(store->objectForKey(bad).isNull());
    EXPECT_EQ(store->objectForKey(good), ns::Value(ns::Array{1, "x"}));
    EXPECT_FALSE(exists(badFile));
    EXPECT_EQ(velmora_test::readFile(badFile + ".unreadable"), "bplist00 damaged beyond reading");
    // Exactly one line: once the file has been moved, the bucket starts out empty and there is
    // nothing left to report.
    EXPECT_EQ(log->linesStartingWith(KT::log::level_error, "Test.store store: bucket " +
                                     std::to_string(KTPersistentStore::bucketForKey(bad)) +
                                     " is not a property list, set aside as " + badFile + ".unreadable")
                  .size(),
              1u);

    // The damaged bucket takes new values and saves them.
    store->setObject("new", bad);
    fiveSecondsLater(store);
    // The new file holds the new key alone; nothing is carried over from the damaged one.
    EXPECT_EQ(ns::propertyListFromFile(badFile).dict().value_or(ns::Dict{}), (ns::Dict{{bad, "new"}}));
}

TEST_F(PersistentStoreTest, AFailedWriteKeepsThePreviousFileWhole)
{
    auto store = open(folder);
    ASSERT_TRUE(store);
    store->setObject("first", "key");
    fiveSecondsLater(store);
    const std::string file = folder + "/" + KTPersistentStore::bucketFileName(KTPersistentStore::bucketForKey("key"));
    // The exact bytes are kept so that the comparison after the failed write also catches a
    // rewrite with equal contents in another form.
    const std::string before = velmora_test::readFile(file);
    ASSERT_FALSE(before.empty());

    // A second process, whose fsync fails (a failing disk), writes
    // another value.
    const std::string output = dir.file("probe.out");
    // Only the child has its fsync refused, because a seccomp filter can't be taken off again and
    // would stay with the whole test process. The filter survives exec, so the probe program
    // started here runs under it too.
    const int answer = velmora_test::inChildRefusing(SYS_fsync, EIO, [&] {
        // Standard output is pointed at the file before exec, so the probe's messages land there.
        // Returning 3 means this setup failed and 4 that exec did, since execl returns only on
        // failure; 0 can only come from the probe.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, 1) < 0) return 3;
        ::execl(VELMORA_STORE_PROBE, VELMORA_STORE_PROBE, folder.c_str(), "key", "second", static_cast<char*>(nullptr));
        return 4;
    });
    if (answer == velmora_test::refusal_unavailable) GTEST_SKIP() << "seccomp filters are refused here";
    ASSERT_EQ(answer, 0);
    // The refusal injected above is EIO, which is error 5 on Linux, and it has to reach the log
    // unchanged.
    EXPECT_EQ(velmora_test::readFile(output),
              "Test.store store: failed to write bucket " + std::to_string(KTPersistentStore::bucketForKey("key")) +
                  ": Error Domain=NSPOSIXErrorDomain Code=5 \"Input/output error\"\n");
    EXPECT_EQ(velmora_test::readFile(file), before);
    EXPECT_EQ(ns::propertyListFromFile(file).dict().value_or(ns::Dict{}), (ns::Dict{{"key", "first"}}));
    // No half-written temporary file is left beside it.
    std::size_t entries = 0;
    // directory_iterator leaves out "." and "..", so a leftover temporary file would raise the
    // count, whatever its name.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 2u); // config.plist and the bucket
}

TEST_F(PersistentStoreTest, ReadersNeverMissAStoredKeyWhileWritersLoadTheBuckets)
{
    // Stored keys, all buckets on disk only.
    constexpr int kOld = 400;
    {
        auto first = open(folder);
        ASSERT_TRUE(first);
        for (int i = 0; i < kOld; ++i) first->setObject(i, "old" + std::to_string(i));
        // Two rounds, because a bucket changed again after its timer was set can stay loaded past
        // the first one.
        fiveSecondsLater(first);
        fiveSecondsLater(first);
    }
    for (int round = 0; round < 5; ++round) {
        // A new store each round starts with every bucket on disk only, which is the state in
        // which the first write or read has to load it.
        auto store = open(folder);
        ASSERT_TRUE(store);
        for (std::size_t b = 0; b < KTPersistentStore::kBucketCount; ++b) ASSERT_FALSE(store->isBucketLoaded(b));
        std::atomic<int> missing{0};
        // The threads spin on this flag so that all eight start together and meet while the
        // buckets are still being loaded.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                // The new keys fall in the same buckets as the stored ones. A write to a bucket
                // that isn't loaded must not let readers see it holding just the new key, or the
                // old ones would seem to be gone.
                for (int i = 0; i < 50; ++i)
                    store->setObject(round * 1000 + i, "new" + std::to_string(t) + "-" + std::to_string(i));
            });
            threads.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                // Each reader takes every fourth key from its own number on, so reader 1 checks 1,
                // 5, 9 and so on, and the four together cover all 400 once.
                for (int i = t; i < kOld; i += 4)
                    if (store->objectForKey("old" + std::to_string(i)) != ns::Value(i)) ++missing;
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(missing.load(), 0) << "round " << round;
        // Saves this round's keys and empties the memory before the next store opens the same
        // folder.
        fiveSecondsLater(store);
        fiveSecondsLater(store);
    }
}

TEST_F(PersistentStoreTest, ManyThreadsWritingAndReadingWhileBucketsComeAndGo)
{
    auto store = open(folder);
    ASSERT_TRUE(store);
    constexpr int kThreads = 8, kKeys = 150;
    // Keeps the ticker going until the writers have been joined, so that saves and drops happen
    // throughout their work.
    std::atomic<bool> writing{true};
    // Time moves on meanwhile, so buckets are saved and dropped under the
    // writers' feet.
    std::thread ticker([&] {
        while (writing) {
            // Seven steps make 4.9 seconds and eight make 5.6, so a bucket's window ends after
            // about eight turns, many times within the run.
            clock->advance(std::chrono::milliseconds(700));
            loop->runOnce(std::chrono::nanoseconds(0));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (int i = 0; i < kKeys; ++i) {
                    const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
                    // The value carries its own key, so a reader can tell that it belongs there
                    // without knowing which round wrote it.
                    store->setObject(ns::Dict{{"round", round}, {"key", key}}, key);
                    // Some other thread's key: absent or a value of its own.
                    const std::string other = "t" + std::to_string((t + 1) % kThreads) + "/" + std::to_string(i);
                    // The neighbour may not have written yet, so null is fine; a value stored
                    // under the wrong key is not. The modulo makes the last thread look at the
                    // keys of thread 0.
                    ns::Value seen = store->objectForKey(other);
                    if (!seen.isNull() && seen["key"] != ns::Value(other)) ++wrong;
                }
        });
    }
    for (auto& thread : threads) thread.join();
    // The writers are joined first, then the ticker stops. It has to be gone before
    // fiveSecondsLater below, because both move the clock and run the loop.
    writing = false;
    ticker.join();
    EXPECT_EQ(wrong.load(), 0);
    store->waitForPendingWork();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
            // Each key is written by one thread, in order, so the value of the last round, 2, must
            // have won.
            EXPECT_EQ(store->objectForKey(key), ns::Value(ns::Dict{{"round", 2}, {"key", key}})) << key;
        }
    fiveSecondsLater(store);
    fiveSecondsLater(store);
    // The 8 and 150 in the script repeat kThreads and kKeys and must change with them: 1200 keys
    // in all. On a mismatch just the number of keys found is printed.
    const auto r = runPython(R"(import sys, glob, os, plistlib
seen = {}
for f in glob.glob(os.path.join(sys.argv[1], '[0-7].plist')):
    seen.update(plistlib.load(open(f, 'rb')))
want = {'t%d/%d' % (t, i): {'round': 2, 'key': 't%d/%d' % (t, i)} for t in range(8) for i in range(150)}
assert seen == want, len(seen)
)");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PersistentStoreTest, AStoreReleasedWithinTheWindowStillSaves)
{
    {
        // Opened without the fixture's open(), which would keep a reference and so defeat the
        // purpose: the test's only pointer goes at the end of this block, with the save still due.
        auto store = KTPersistentStore::persistentStoreWithURL(folder, loop);
        ASSERT_TRUE(store);
        store->setObject("late", "k");
        store->waitForPendingWork();
    }
    clock->advance(std::chrono::seconds(KTPersistentStore::kResidenceSeconds));
    loop->runOnce(std::chrono::nanoseconds(0));
    const std::string file = folder + "/" + KTPersistentStore::bucketFileName(KTPersistentStore::bucketForKey("k"));
    // With the store released there is nothing to call waitForPendingWork on, so the file is
    // polled for in real time.
    for (int i = 0; i < 500 && !exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ns::propertyListFromFile(file).dict().value_or(ns::Dict{}), (ns::Dict{{"k", "late"}}));
}

TEST_F(PersistentStoreTest, URLsAreKeptAsPathsAndFileURLKeysAreTheirPaths)
{
    auto store = open(folder);
    ASSERT_TRUE(store);
    store->setURL("file:///var/lib/some%20thing", "u1");
    store->setURL("/etc/cron.d", "u2");
    store->setURL("https://example.invalid/x", "u3");
    store->waitForPendingWork();
    // A file URL is decoded to its path when it is stored, and a plain path is kept as it is.
    EXPECT_EQ(store->URLForKey("u1"), std::optional<std::string>("/var/lib/some thing"));
    EXPECT_EQ(store->URLForKey("u2"), std::optional<std::string>("/etc/cron.d"));
    EXPECT_EQ(store->URLForKey("u3"), std::nullopt);
    // A web address has no local path, so it is refused with a log line and its key stays empty.
    EXPECT_EQ(log->count("failed to encode https://example.invalid/x for persistent store: not a file path"), 1u);
    store->setObject(7, "number");
    store->waitForPendingWork();
    EXPECT_EQ(store->URLForKey("number"), std::nullopt);
    // A value of another kind under the key is reported on reading and gives nullopt, although
    // objectForKey would still return the number.
    EXPECT_EQ(log->linesStartingWith(KT::log::level_error, "failed to decode URL from persistent store with key number: ").size(), 1u);

    // %2B decodes to "+", so the entry is found under the path as well as through either form of
    // the URL.
    store->setObjectForURL("by url", "file:///etc/x%2By");
    store->waitForPendingWork();
    EXPECT_EQ(store->objectForKey("/etc/x+y"), ns::Value("by url"));
    EXPECT_EQ(store->objectForURL("/etc/x+y"), ns::Value("by url"));
    store->setObjectForURL("web", "https://example.invalid/page");
    store->waitForPendingWork();
    // As a key, a web address is used whole, whereas setURL above refuses one as a value.
    EXPECT_EQ(store->objectForKey("https://example.invalid/page"), ns::Value("web"));
    store->removeObjectForURL("file:///etc/x%2By");
    store->waitForPendingWork();
    EXPECT_TRUE(store->objectForKey("/etc/x+y").isNull());
}

TEST_F(PersistentStoreTest, NamedStoresLiveInTheUsersFolderOfThatKind)
{
    // The value is copied because the pointer from getenv may not outlive the setenv below. The
    // separate flag tells a variable that was unset from one set to nothing, so each is put back
    // as it was.
    const std::string saved = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    const bool had = std::getenv("XDG_CACHE_HOME") != nullptr;
    ::setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), 1);
    // The folder is chosen during this call. The variable is restored straight after it and before
    // the assertions, so a failing ASSERT can't leave the changed setting to later tests.
    auto store = KTPersistentStore::persistentCacheWithName("Named.store");
    if (had)
        ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
    ASSERT_TRUE(store);
    // rfind with position 0 looks only at the start, so a result of 0 means the path begins with
    // the cache folder. The next check does the same for its end.
    EXPECT_EQ(store->path().rfind(dir.file("cache") + "/", 0), 0u) << store->path();
    EXPECT_EQ(store->path().substr(store->path().size() - std::string("/Named.store").size()), "/Named.store");
    EXPECT_TRUE(exists(store->path()));
}

// --- KTPersistentCache --------------------------------------------------------

TEST_F(PersistentStoreTest, CacheHoldsWrittenValuesAtOnceAndEvictsByCountLimit)
{
    auto store = open(folder);
    auto cache = KTPersistentCache::cacheWithPersistentStore(store);
    ASSERT_TRUE(cache);
    cache->setName("fingerprints");
    cache->setCountLimit(2);
    EXPECT_EQ(cache->name(), "fingerprints");
    EXPECT_EQ(cache->countLimit(), 2u);
    cache->setObject("A", "a");
    cache->setObject("B", "b");
    // There is no wait here: the cache holds a written value as soon as the call returns, whatever
    // the store has done by then.
    EXPECT_TRUE(cache->isCached("a"));
    cache->objectForKey("a"); // a is now the most recently used
    // The limit is 2 and "a" was just read, so "b" is the least recently used and has to make room
    // for "c".
    cache->setObject("C", "c");
    EXPECT_TRUE(cache->isCached("a"));
    EXPECT_FALSE(cache->isCached("b"));
    EXPECT_TRUE(cache->isCached("c"));
    // Evicted from memory, still in the store.
    store->waitForPendingWork();
    // The miss in memory falls through to the store, so eviction costs a lookup and never the
    // value.
    EXPECT_EQ(cache->objectForKey("b"), ns::Value("B"));
    EXPECT_EQ(store->objectForKey("b"), ns::Value("B"));
    // A miss is not cached.
    EXPECT_TRUE(cache->objectForKey("none").isNull());
    EXPECT_FALSE(cache->isCached("none"));
    // Removal has to reach both places; if the store kept the value, the next lookup would bring
    // it back.
    cache->removeObjectForKey("a");
    store->waitForPendingWork();
    EXPECT_FALSE(cache->isCached("a"));
    EXPECT_TRUE(cache->objectForKey("a").isNull());
    EXPECT_TRUE(store->objectForKey("a").isNull());
}

TEST_F(PersistentStoreTest, ArchivingCacheReturnsAnEqualValueAfterEviction)
{
    auto store = open(folder);
    // The second argument turns archiving on: values go to the store as packed bytes and are
    // unpacked when read back through the cache.
    auto cache = KTPersistentCache::cacheWithPersistentStore(store, true);
    ASSERT_TRUE(cache);
    cache->setCountLimit(1);
    // The empty data value is deliberate: it must come back as data of length zero and not vanish
    // or turn into null.
    const ns::Value fingerprint =
        ns::Dict{{"/etc/cron.d/job", ns::Data(std::string_view("\x01\x02", 2))}, {"/etc/cron.d/dir", ns::Data()}};
    cache->setObject(fingerprint, "/etc/cron.d");
    cache->setObject(1, "other"); // evicts the fingerprint
    EXPECT_FALSE(cache->isCached("/etc/cron.d"));
    // The store keeps the archive: the value's binary property list.
    store->waitForPendingWork();
    // Read directly, the store gives the packed bytes; the same key read through the cache gives
    // the original dictionary.
    const ns::Value stored = store->objectForKey("/etc/cron.d");
    ASSERT_TRUE(stored.isData());
    EXPECT_EQ(cache->objectForKey("/etc/cron.d"), fingerprint);

    fiveSecondsLater(store);
    const std::string name = KTPersistentStore::bucketFileName(KTPersistentStore::bucketForKey("/etc/cron.d"));
    // Two layers are opened: the bucket file, then the bytes under the key, which are a complete
    // property list of their own. The backslashes are doubled so that Python, not C++, reads the
    // escapes.
    const auto r = runPython("import sys, os, plistlib\nd = plistlib.load(open(os.path.join(sys.argv[1], '" + name +
                             "'), 'rb'))\ninner = plistlib.loads(d['/etc/cron.d'])\n"
                             "assert inner == {'/etc/cron.d/job': b'\\x01\\x02', '/etc/cron.d/dir': b''}, inner\n");
    EXPECT_EQ(r.status, 0) << r.err;

    // URL forms: keyed by the URL in memory, by its path in the store.
    cache->setObjectForURL(ns::Array{"x"}, "file:///etc/a%20b");
    EXPECT_EQ(cache->objectForURL("file:///etc/a%20b"), ns::Value(ns::Array{"x"}));
    store->waitForPendingWork();
    // The store's key is the decoded path, so the entry is found there under a name with a real
    // space.
    EXPECT_TRUE(store->objectForKey("/etc/a b").isData());
    cache->setURL("file:///srv/x", "where");
    // The URL goes in as a file URL and comes out as a path, the same as with the store's own
    // setURL.
    EXPECT_EQ(cache->URLForKey("where"), std::optional<std::string>("/srv/x"));
}

} // namespace
