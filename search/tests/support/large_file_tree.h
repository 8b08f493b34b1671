// A tree with every kind of item the large-file search must find or leave
// alone, and the comparison of the search's results with find's on it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "search/tests/support/search_fixtures.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace search_test {

// Carries the values that the search and find are both given, so that a difference between their
// results comes from the rules and not from the settings.
struct LargeFileTree {
    std::string root;
    std::string swap;     // listed in the fixture's swaps file
    std::string support;  // the suite's support folder as the rules are told
    std::time_t cutoff = 0;
    // A file must be larger than this: "exact" with 10000 bytes stays out, "one-more" with 10001
    // bytes is found.
    std::uint64_t minimum = 10000;
    VLSearchRuleSources sources;
};

// Files larger than 10000 bytes unless said otherwise, not used for 60
// days unless said otherwise; the cut-off is 30 days ago.
inline LargeFileTree makeLargeFileTree(const std::string& root, const std::string& scratch)
{
    LargeFileTree t;
    t.root = root;
    const std::time_t now = std::time(nullptr);
    // Old files lie 30 days before the cut-off and new ones 30 days after it, so the time the test
    // itself takes can't carry a file across.
    const std::time_t old = now - 60 * 86400;
    t.cutoff = now - 30 * 86400;
    const std::string big = bytesOf(20000, 1);
    ::mkdir(root.c_str(), 0755);
    fileOf(root + "/big-old", big, old);
    fileOf(root + "/big-new", big, now);
    fileOf(root + "/exact", std::string(10000, 'x'), old);
    fileOf(root + "/one-more", std::string(10001, 'x'), old);
    fileOf(root + "/small", std::string(500, 's'), old);
    fileOf(root + "/.hidden-big", big, old);
    fileOf(root + "/.Trash/trashed", big, old);
    fileOf(root + "/.Trash-1000/files/trashed", big, old);
    fileOf(root + "/.cache/big", big, old);
    // Two visible names of one inode. find prints both, while the search reports the file once,
    // under either name.
    fileOf(root + "/links/a", big, old);
    ::link((root + "/links/a").c_str(), (root + "/links/b").c_str());
    // A hidden name of a file that a visible name shows too.
    fileOf(root + "/links/c", big, old);
    ::link((root + "/links/c").c_str(), (root + "/links/.c-hidden").c_str());
    ::symlink((root + "/big-old").c_str(), (root + "/link-to-big").c_str());
    ::symlink(root.c_str(), (root + "/link-to-root").c_str());
    fileOf(root + "/App.app/Contents/big", big, old);
    // This folder has no telling suffix; its Contents/Info.plist is what makes it a bundle, so
    // Bundle/big must stay out.
    fileOf(root + "/Bundle/Contents/Info.plist", "<plist/>");
    fileOf(root + "/Bundle/big", big, old);
    fileOf(root + "/Lib.framework/big", big, old);
    fileOf(root + "/Words.dictionary/big", big, old);
    fileOf(root + "/fr.lproj/big", big, old);
    // Lies directly in .git, where the rules skip folders but not files. So this one is found as
    // long as hidden items are searched, while objects/pack below is not.
    fileOf(root + "/project/.git/packed", big, old);
    fileOf(root + "/project/.git/objects/pack", big, old);
    fileOf(root + "/project/.svn/pristine/p", big, old);
    fileOf(root + "/project/src/big", big, old);
    fileOf(root + "/lost+found/big", big, old);
    fileOf(root + "/etc/big", big, old);
    // Resembles a system folder by name alone. It must still be found when root counts as a volume
    // and root/etc is skipped.
    fileOf(root + "/private/etc-notes/big", big, old);
    fileOf(root + "/db-wal", big, old);
    fileOf(root + "/db-shm", big, old);
    fileOf(root + "/.DS_Store", big, old);
    fileOf(root + "/.indelible-info/big", big, old);
    fileOf(root + "/deep/a/b/c/d/big", big, old);
    ::mkfifo((root + "/fifo").c_str(), 0644);
    t.swap = root + "/swapfile";
    fileOf(t.swap, big, old);
    t.support = root + "/data/Velmora";
    fileOf(t.support + "/big", big, old);
    fileOf(root + "/data/Other/big", big, old);
    // A heading line and then one swap area, with the path in the first column.
    velmora_test::writeFile(scratch + "/swaps", "Filename\tType\tSize\tUsed\tPriority\n" + t.swap + " file 20 0 -2\n");
    t.sources.swaps = scratch + "/swaps";
    t.sources.supportFolders = std::vector<std::string>{t.support};
    t.sources.userTrash = scratch + "/no-trash";
    return t;
}

// find's files for the option bits, the rules written as prunes.
inline std::map<FileId, std::set<std::string>> findLargeFiles(const LargeFileTree& t, unsigned bits,
                                                             bool rootIsVolume)
{
    // In find "and" binds tighter than -o, so -type d limits just the bracketed tests. The
    // *.lproj, swap and support tests before it apply to files as well as folders.
    std::string prunes = "-name '*.lproj' -o -path " + quoted(t.swap) + " -o -path " + quoted(t.support) +
                         " -o -type d \\( -iname '*.app' -o -iname '*.bundle' -o -iname '*.framework'"
                         " -o -iname '*.plugin' -o -iname '*.kext' -o -name '*.dictionary' -o -iname .indelible-info"
                         " -o -path '*/.git/*' -o -path '*/.svn/*' -o -path '*/.hg/*'"
                         " -o -exec test -f '{}/Contents/Info.plist' ';' \\)";
    // Bit 2 leaves hidden items out, files and folders alike. Bit 4 then lets .Trash and names
    // such as .Trash-1000 through, so their contents are listed although the names start with a
    // dot. The tests apply to the root's own name too, so it must not start with a dot.
    if (bits & 2)
        prunes += (bits & 4) ? " -o \\( -name '.*' ! -name .Trash ! -name '.Trash-[0-9]*' \\)" : " -o -name '.*'";
    // These prunes are whole paths built from the root, so they match at its top and not deeper:
    // root/etc is cut, root/private/etc-notes is not. Bit 1 adds more top folders, and the system
    // paths apply without it.
    if (rootIsVolume) {
        prunes += " -o -path " + quoted(t.root + "/lost+found");
        if (bits & 1)
            for (const char* name : {"usr", "var", "etc", "bin", "boot", "srv"})
                prunes += " -o -path " + quoted(t.root + "/" + name);
        for (const char* system : {"/etc", "/run", "/var/lib/dpkg", "/var/lib/apt", "/var/spool", "/var/cache/apt"})
            prunes += " -o -path " + quoted(t.root + system);
    }
    // What matches the prunes ends left of the last -o and is never printed. To the right, "-size
    // +10000c" means strictly more bytes, "! -newerat" keeps files last read at or before the
    // cut-off, and -type f drops the links and the fifo. The -printf format is the one findOutput
    // parses.
    const std::string command = "find " + quoted(t.root) + " -xdev \\( " + prunes +
                                " \\) -prune -o -type f ! -name .DS_Store ! -name '*-shm' ! -name '*-wal' -size +" +
                                std::to_string(t.minimum) + "c ! -newerat @" + std::to_string(t.cutoff) +
                                " -printf '%D %i %p\\n'";
    return findOutput(command);
}

// rootIsVolume shapes find's prunes alone and isn't among the search's options, so the caller must
// pass what holds for the root as the search sees it.
inline void expectSameAsFind(const LargeFileTree& t, unsigned bits, bool rootIsVolume)
{
    VLSearchRun::Options options;
    options.duplicates = false;
    options.bytes = t.minimum;
    options.unusedSince = ns::Date::fromUnixTime(static_cast<double>(t.cutoff));
    options.bits = bits;
    options.ruleSources = t.sources;
    auto run = runSearch(t.root, options);
    // The streamed text is evaluated only when the check fails, so front() isn't called on an
    // empty list.
    EXPECT_TRUE(run->errors().empty()) << run->errors().front().description();
    const auto found = findLargeFiles(t, bits, rootIsVolume);
    // Without this, two empty results would agree and the comparison would prove nothing.
    ASSERT_FALSE(found.empty()) << "find found nothing";
    const auto ours = resultIds(*run);
    std::set<FileId> theirs, mine;
    for (const auto& [id, paths] : found) theirs.insert(id);
    for (const auto& [id, path] : ours) {
        mine.insert(id);
        // The search gives one path for a file and find gives all its names, so the path has to be
        // one of them: links/a and links/b are both right.
        auto names = found.find(id);
        EXPECT_TRUE(names != found.end() && names->second.count(path)) << "not listed by find: " << path;
    }
    // Collected for the failure message, since the ids compared below say nothing about which
    // paths differ.
    std::string missing, extra;
    for (const auto& [id, paths] : found)
        if (!mine.count(id)) missing += " " + *paths.begin();
    for (const auto& [id, path] : ours)
        if (!theirs.count(id)) extra += " " + path;
    EXPECT_EQ(mine, theirs) << "missing:" << missing << " extra:" << extra;
}

} // namespace search_test
