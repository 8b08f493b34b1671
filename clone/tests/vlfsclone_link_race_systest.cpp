// Root runs `vlfsclone --delete` between folders that another user owns,
// while that user swaps one of their folders for a symbolic link to a
// root-owned victim folder again and again. Whatever the run copies or
// fails to copy, the victim must come out untouched: every item's owner,
// mode, size and sha256 as before, nothing added, nothing removed; and
// with the source folder swapped, nothing of the victim's data reaches the
// target. The victim lies on the same volume as the target, and on another
// one (an ext4 loop volume). find and sha256sum are the oracles.
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velmora_test::command_output;
using velmora_test::ScratchDir;
using velmora_test::shell_quote;
using velmora_test::writeFile;

constexpr uid_t racer_uid = 65534;  // nobody: the owner of both trees and the swapper
constexpr int copied_files = 600;
constexpr char owner_mode_fields[] = "%y %U:%G %m %s %l";

// The entries that differ between two listings, one a line (the first
// dozen, then how many more).
std::string listing_changes(const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after)
{
    std::vector<std::string> lines;
    for (const auto& [path, what] : before) {
        const auto now = after.find(path);
        if (now == after.end())
            lines.push_back("removed " + path);
        else if (now->second != what)
            lines.push_back("changed " + path + ": " + what + " -> " + now->second);
    }
    for (const auto& [path, what] : after)
        if (!before.count(path)) lines.push_back("added " + path + ": " + what);
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < 12; ++i) out += lines[i] + "\n";
    if (lines.size() > 12) out += "... and " + std::to_string(lines.size() - 12) + " more\n";
    return out;
}

// The sha256 of every file below root.
std::string sums_below(const std::string& root)
{
    return command_output("find " + shell_quote(root) + " -type f -exec sha256sum {} + | cut -c1-64 | sort -u");
}

// A child, running as racer_uid, that keeps swapping `parent`/`name` for a
// link to `victim` and back, until it is killed.
class Swapper {
public:
    Swapper(const std::string& parent, const std::string& name, const std::string& victim)
        : parent_(parent), name_(name)
    {
        const int folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ != 0) {
            ::close(folder);
            return;
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (folder < 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(racer_uid, racer_uid, racer_uid) != 0 ||
            ::setresuid(racer_uid, racer_uid, racer_uid) != 0)
            ::_exit(1);
        // The link waits beside the folder; each exchange swaps the two
        // names in one step, so that the folder's name is always there,
        // half of the time as the link.
        const std::string link = name + ".link." + std::to_string(::getpid());
        if (::symlinkat(victim.c_str(), folder, link.c_str()) != 0) ::_exit(1);
        for (;;) {
            // A run that removed the link leaves the folder in place: a new
            // link is made.
            if (::renameat2(folder, name.c_str(), folder, link.c_str(), RENAME_EXCHANGE) != 0 && errno == ENOENT)
                (void)::symlinkat(victim.c_str(), folder, link.c_str());
            for (volatile int spin = 0; spin < 3000;) {
                spin = spin + 1;
            }
        }
    }
    ~Swapper()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The folder back in its place, wherever the swap stopped (a run
        // may have made a folder of the link's name meanwhile: then both
        // stay).
        const std::string link = parent_ + "/" + name_ + ".link." + std::to_string(pid_), folder = parent_ + "/" + name_;
        std::error_code ignored;
        if (fs::is_directory(fs::symlink_status(link)) && fs::is_symlink(fs::symlink_status(folder))) {
            fs::remove(folder, ignored);
            fs::rename(link, folder, ignored);
        }
        if (fs::is_symlink(fs::symlink_status(link))) fs::remove(link, ignored);
    }

    bool started() const { return pid_ > 0; }

private:
    std::string parent_, name_;
    pid_t pid_ = -1;
};

struct race_case {
    const char* name;
    bool sourceSide;   // the source's folder is swapped, else the target's
    bool otherVolume;  // the victim lies on a loop volume of its own
};

class LinkRace : public ::testing::TestWithParam<race_case> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the race needs root to run the clone and another user to swap";
        std::string why;
        if (GetParam().otherVolume && !velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        ::chmod(dir_.path().c_str(), 0755);
    }
    void TearDown() override
    {
        if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    }

    // The victim folder, root's own, on the target's volume or on a loop
    // volume; empty with the reason when the machine refuses.
    std::string makeVictim(std::string& why)
    {
        std::string victim = dir_.file("victim-home/victim");
        if (GetParam().otherVolume) {
            const std::string image = dir_.file("victim.img");
            std::ofstream(image).close();
            fs::resize_file(image, 16u << 20);
            if (std::system(("mkfs.ext4 -q -F " + shell_quote(image) + " >/dev/null 2>&1").c_str()) != 0) {
                why = "mkfs.ext4 failed";
                return {};
            }
            loop_ = velmora_test::loop_device::attach(image, why);
            if (!loop_) return {};
            const std::string mount = dir_.file("victim-volume");
            fs::create_directories(mount);
            if (!loop_->mount_at(mount, "ext4", why)) return {};
            mounted_ = mount;
            victim = mount + "/victim";
        }
        writeFile(victim + "/passwd", "root:x:0:0:root:/root:/bin/bash\n", 0644);
        writeFile(victim + "/shadow", "root:$6$victim-secret:19000:0:99999:7:::\n", 0600);
        // Under the names of the files that the raced runs copy again.
        for (int i = 2; i < copied_files; i += 4) {
            char name[16];
            std::snprintf(name, sizeof name, "f%04d", i);
            writeFile(victim + "/" + name, "victim's own " + std::string(name) + "\n", 0600);
        }
        writeFile(victim + "/sub/deep", "victim-deep-secret\n", 0640);
        // Names that are not UTF-8, which the clone copies and removes by
        // their bytes: one the user's tree has too, one it lacks.
        writeFile(victim + "/bytes-\xfe", "victim's bytes-named file\n", 0600);
        writeFile(victim + "/keep-\xff", "victim's bytes-named keeper\n", 0644);
        for (int i = 0; i < 20; ++i) writeFile(victim + "/keep" + std::to_string(i), "kept " + std::to_string(i), 0644);
        ::chmod(victim.c_str(), 0755);
        return victim;
    }

    // A tree of the racer's: d/ with many files (passwd among them, mode
    // 777), and e/ beside it.
    void makeUserTree(const std::string& root)
    {
        for (int i = 0; i < copied_files; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%04d", i);
            writeFile(root + "/d/" + name, "user data " + std::to_string(i) + "\n", 0644);
        }
        writeFile(root + "/d/passwd", "u::0:0::/:/bin/sh\n", 0777);
        writeFile(root + "/d/inner/x", "inner\n", 0644);
        writeFile(root + "/d/bytes-\xfe", "user's bytes-named file\n", 0777);
        writeFile(root + "/e/y", "y\n", 0644);
        chownTree(root);
    }
    static void chownTree(const std::string& root)
    {
        ::lchown(root.c_str(), racer_uid, racer_uid);
        for (const auto& entry : fs::recursive_directory_iterator(root))
            ::lchown(entry.path().c_str(), racer_uid, racer_uid);
    }

    velmora_test::command_result clone(const std::string& source, const std::string& target)
    {
        fs::create_directories(dir_.file("cache"));
        return velmora_test::run_command(dir_, "env XDG_CACHE_HOME=" + shell_quote(dir_.file("cache")) + " " VLFSCLONE_PROGRAM
                                               " --delete " + shell_quote(source) + " " + shell_quote(target));
    }

    ScratchDir dir_{"vlfsclone-race"};
    std::unique_ptr<velmora_test::loop_device> loop_;
    std::string mounted_;
};

TEST_P(LinkRace, VictimUntouchedWhileAFolderIsSwappedForALink)
{
    std::string why;
    const std::string victim = makeVictim(why);
    if (victim.empty()) GTEST_SKIP() << why;
    const std::string source = dir_.file("source"), target = dir_.file("target");
    makeUserTree(source);
    fs::create_directories(target);
    chownTree(target);
    // A first run without the race, so that the raced one updates, removes
    // and rewrites items that are there.
    const auto first = clone(source, target);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    for (int i = 0; i < copied_files; i += 2) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        if (i % 4 == 0)
            fs::remove(source + "/d/" + name);
        else
            writeFile(source + "/d/" + name, "changed " + std::to_string(i) + "\n", 0666);
    }
    writeFile(target + "/d/keep3", "a name the source lacks\n", 0644);
    chownTree(source);
    chownTree(target);

    // The victim's folder holds the victim alone: listed whole, it shows the
    // victim's own owner and mode too.
    const std::string victimHome = fs::path(victim).parent_path().string();
    const auto before = velmora_test::tree_listing(victimHome, owner_mode_fields);
    const std::string victimSums = sums_below(victim);
    for (int run = 0; run < 3; ++run) {
        {
            const Swapper swapper(GetParam().sourceSide ? source : target, "d", victim);
            ASSERT_TRUE(swapper.started());
            const auto raced = clone(source, target);
            EXPECT_NE(raced.status, -1) << raced.out << raced.err;
            // Not even a name of the victim's is shown.
            for (const char* name : {"/shadow", "/keep1", "/deep", "/keep-"})
                EXPECT_EQ((raced.out + raced.err).find(name), std::string::npos) << name;
        }
        // The next run has every file to write again.
        for (int i = 1; i < copied_files; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%04d", i);
            const std::string file = source + "/d/" + name;
            if (!fs::exists(file)) continue;
            writeFile(file, "run " + std::to_string(run) + " wrote " + name + "\n", 0777);
            ::lchown(file.c_str(), racer_uid, racer_uid);
        }
        const std::string bytesNamed = source + "/d/bytes-\xfe";
        writeFile(bytesNamed, "run " + std::to_string(run) + " wrote the bytes-named file\n", 0777);
        ::lchown(bytesNamed.c_str(), racer_uid, racer_uid);
    }

    EXPECT_EQ(listing_changes(before, velmora_test::tree_listing(victimHome, owner_mode_fields)), "") << "the victim folder changed";
    if (GetParam().sourceSide) {
        // No file of the victim's reached the target, under any name.
        const std::string copied = sums_below(target);
        int leaked = 0;
        std::size_t at = 0;
        while (at < victimSums.size()) {
            const auto end = victimSums.find('\n', at);
            const std::string sum = victimSums.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? victimSums.size() : end + 1;
            if (!sum.empty() && copied.find(sum) != std::string::npos) ++leaked;
        }
        EXPECT_EQ(leaked, 0) << "files of the victim's were copied into the target";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sides, LinkRace,
    ::testing::Values(race_case{"TargetSameVolume", false, false}, race_case{"TargetOtherVolume", false, true},
                      race_case{"SourceSameVolume", true, false}, race_case{"SourceOtherVolume", true, true}),
    [](const ::testing::TestParamInfo<race_case>& info) { return std::string(info.param.name); });

}  // namespace
