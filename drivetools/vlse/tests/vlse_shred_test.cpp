// Erasing files and folder trees in a private temporary folder, through the
// library (to read the medium between passes) and through the program.
#include "drivetools/vlse/vlse_shred.h"
#include "drivetools/vlse/vlse_tool.h"
#include "drivetools/vlse/tests/support/vlse_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

using namespace vlse_test;

std::string random_text(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
}

struct capture {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = ::open_memstream(&text, &size);
    ~capture() {
        if (f != nullptr) std::fclose(f);
        std::free(text);
    }
    std::string str() {
        std::fflush(f);
        return std::string(text, size);
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Each scheme's pattern is on the file after each of its passes, read back
// by od; the file is gone at the end. 5000 bytes in writes of 512 leave a
// last write of 904 bytes, which must continue the pattern without a seam.
TEST(VlseShred, EachSchemePutsItsPatternOnTheFile) {
    struct row {
        const char* name;
        vlse::fill_kind kind;
        int count;
        std::vector<std::uint8_t> user;
        std::vector<int> bytes;  // per pass: the byte, -1 any single byte, -3 a 3-byte pattern
    };
    const row rows[] = {
        {"zeros", vlse::fill_kind::zeros, 1, {}, {0x00}},
        {"one random", vlse::fill_kind::one_random, 1, {}, {-1}},
        {"n random", vlse::fill_kind::random_per_pass, 2, {}, {-1, -1}},
        {"seven", vlse::fill_kind::seven_pass, 1, {}, {0xF6, 0x00, 0xFF, -1, 0x00, 0xFF, -1}},
        {"user", vlse::fill_kind::user_pattern, 1, {0x1A, 0x2B, 0x3C}, {-4}},
        {"gutmann", vlse::fill_kind::gutmann, 1, {}, std::vector<int>(35, -3)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        temp_folder dir;
        const std::string file = dir / "secret.bin";
        write_file(file, random_text(5000));
        vlse::erase_settings s;
        capture out;
        s.out = out.f;
        s.fill = r.user.empty() ? vlse::filler(r.kind, r.count) : vlse::filler(r.kind, r.count, r.user);
        int passes_seen = 0;
        s.after_pass = [&](int pass, int) {
            ++passes_seen;
            auto bytes = od_bytes(file);
            ASSERT_EQ(bytes.size(), 5000u);
            int want = r.bytes.at(pass - 1);
            if (want == -4) {
                for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], r.user[i % 3]) << i;
            } else if (want == -3) {
                for (std::size_t i = 3; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], bytes[i % 3]) << pass;
            } else {
                std::uint8_t b = want >= 0 ? static_cast<std::uint8_t>(want) : bytes[0];
                ASSERT_EQ(std::count(bytes.begin(), bytes.end(), b), 5000) << "pass " << pass;
            }
        };
        EXPECT_EQ(vlse::vlse_shred(file, s, 512), 0);
        EXPECT_EQ(passes_seen, static_cast<int>(r.bytes.size()));
        EXPECT_FALSE(exists(file));
        // One "sync" record per pass, at 9 of 9 units.
        auto lines = lines_of(out.str());
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("sync,0,", 0) == 0 && l.find(",512,9,9") != std::string::npos; }),
                  static_cast<long>(r.bytes.size()));
    }
}

// Bytes of the file held in the page cache, or -1 where that cannot be
// asked or means nothing (a file system in memory holds every page).
long long cached_bytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    struct statfs fs {};
    long long cached = -1;
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::fstatfs(fd, &fs) == 0 && fs.f_type != TMPFS_MAGIC) {
        void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            std::vector<unsigned char> in_core((static_cast<std::size_t>(st.st_size) + page - 1) / page);
            if (::mincore(map, static_cast<std::size_t>(st.st_size), in_core.data()) == 0)
                cached = static_cast<long long>(page) * std::count_if(in_core.begin(), in_core.end(),
                                                                      [](unsigned char c) { return c & 1; });
            ::munmap(map, static_cast<std::size_t>(st.st_size));
        }
    }
    ::close(fd);
    return cached;
}

// Writes of many units at once: a file larger than one write call takes,
// in units of the given write size or of the file's preferred I/O size
// (no size given). The bytes on the file are the pattern without a seam,
// compared by cmp with a copy made here; each pass ends with its "sync"
// record at all units of the write size, and no record counts past them.
// The pass leaves none of the file in the page cache, so that cmp reads
// what is on the medium.
TEST(VlseShred, LargeFileKeepsPatternAndUnitsOfTheWriteSize) {
    struct row {
        const char* name;
        std::uint32_t write_size;  // 0: the file's preferred I/O size
        std::size_t size;
        bool zeros;                // else the user pattern 1A 2B 3C
    };
    const row rows[] = {
        {"512-byte units, odd tail", 512, (9u << 20) + 1000, false},
        {"preferred I/O size", 0, (9u << 20) + 4096 * 3 + 7, false},
        {"exactly whole units", 4096, 17u << 20, false},
        // One-byte patterns keep several writes in flight.
        {"zeros, writes in flight", 4096, 41u << 20, true},
        {"zeros in flight, odd tail", 0, (41u << 20) + 4096 * 5 + 3, true},
    };
    const std::vector<std::uint8_t> user{0x1A, 0x2B, 0x3C};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        temp_folder dir;
        const std::string file = dir / "secret.bin";
        write_file(file, random_text(r.size));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        const std::uint32_t unit = r.write_size ? r.write_size : static_cast<std::uint32_t>(st.st_blksize);
        std::string pattern(r.size, '\0');
        if (!r.zeros)
            for (std::size_t i = 0; i < r.size; ++i) pattern[i] = static_cast<char>(user[i % 3]);
        const std::string expected = dir / "expected.bin";
        write_file(expected, pattern);

        vlse::erase_settings s;
        capture out;
        s.out = out.f;
        s.fill = r.zeros ? vlse::filler(vlse::fill_kind::zeros) : vlse::filler(vlse::fill_kind::user_pattern, 1, user);
        bool checked = false;
        s.after_pass = [&](int, int) {
            checked = true;
            const long long cached = cached_bytes(file);
            if (cached >= 0) {
                EXPECT_EQ(cached, 0);
            }
            EXPECT_EQ(shell("cmp " + quote(file) + " " + quote(expected) + " && echo same"), "same\n");
        };
        EXPECT_EQ(vlse::vlse_shred(file, s, r.write_size), 0);
        EXPECT_TRUE(checked);
        EXPECT_FALSE(exists(file));
        const unsigned long long units = r.size / unit;
        const std::string tail = "," + std::to_string(unit) + "," + std::to_string(units) + "," + std::to_string(units);
        auto lines = lines_of(out.str());
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "sync,0,1,1" + tail);
        for (const auto& l : lines) {
            unsigned file_number, pass, passes, size;
            unsigned long long done, total;
            char kind[16];
            ASSERT_EQ(std::sscanf(l.c_str(), "%15[a-z],%u,%u,%u,%u,%llu,%llu", kind, &file_number, &pass, &passes,
                                  &size, &done, &total),
                      7)
                << l;
            EXPECT_EQ(size, unit) << l;
            EXPECT_EQ(total, units) << l;
            EXPECT_LE(done, units) << l;
            EXPECT_GT(done, 0u) << l;
        }
    }
}

// A folder tree: every file is overwritten and listed by a "spath" line,
// links and special files are unlinked, the folders are removed, and what
// a link points to outside the tree is untouched.
TEST(VlseShred, FolderTreeIsErasedWithoutFollowingLinks) {
    temp_folder dir;
    const std::string outside = dir / "outside.txt";
    write_file(outside, "keep me");
    const std::string tree = dir / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/a/b").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/empty").c_str(), 0755), 0);
    write_file(tree + "/top.txt", random_text(700));
    write_file(tree + "/a/mid.txt", random_text(3));
    write_file(tree + "/a/b/deep.txt", random_text(9000));
    write_file(tree + "/a/b/zero.txt", "");
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
    ASSERT_EQ(::symlink((dir.path()).c_str(), (tree + "/dirlink").c_str()), 0);
    ASSERT_EQ(::mkfifo((tree + "/a/fifo").c_str(), 0600), 0);
    // The list of files as find sees them, before the erase.
    std::set<std::string> files;
    for (auto& l : lines_of(shell("find " + quote(tree) + " -type f"))) files.insert("spath," + l);

    vlse::erase_settings s;
    capture out;
    s.out = out.f;
    s.fill = vlse::filler(vlse::fill_kind::zeros);
    std::set<std::string> zeroed;
    s.after_pass = [&](int, int fd) {
        char link[64], name[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = ::readlink(link, name, sizeof name - 1);
        ASSERT_GT(n, 0);
        name[n] = 0;
        auto bytes = od_bytes(name);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(bytes.size())) << name;
        zeroed.insert(name);
    };
    EXPECT_EQ(vlse::vlse_shred(tree, s, 0), 0);
    std::set<std::string> spaths;
    for (auto& l : lines_of(out.str()))
        if (l.rfind("spath,", 0) == 0) spaths.insert(l);
    EXPECT_EQ(spaths, files);
    EXPECT_EQ(zeroed.size(), files.size());
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(read_file(outside), "keep me");
    EXPECT_EQ(shell("find " + quote(dir.path()) + " -mindepth 1"), outside + "\n");
}

// The file that is overwritten and removed is the one that was queried:
// a name swapped for a link or for another file in between is refused.
TEST(VlseShred, SwappedNameIsRefused) {
    struct row {
        const char* name;
        bool as_link;
    };
    for (const row r : {row{"link", true}, row{"other file", false}}) {
        SCOPED_TRACE(r.name);
        temp_folder dir;
        const std::string victim = dir / "victim";
        write_file(victim, "precious data");
        const std::string target = dir / "target";
        write_file(target, "to be erased");
        vlse::erase_settings s;
        capture out;
        s.out = out.f;
        s.fill = vlse::filler(vlse::fill_kind::zeros);
        s.after_query = [&](const std::string& p) {
            ASSERT_EQ(::unlink(p.c_str()), 0);
            if (r.as_link) {
                ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0);
            } else {
                ASSERT_EQ(::link(victim.c_str(), p.c_str()), 0);
            }
        };
        EXPECT_NE(vlse::vlse_shred(target, s, 512), 0);
        EXPECT_EQ(read_file(victim), "precious data");
        EXPECT_TRUE(exists(target));
        EXPECT_TRUE(exists(victim));
    }
}

// The program's records, status and error lines.
TEST(VlseProgram, CommandLines) {
    struct row {
        const char* name;
        std::vector<std::string> args;  // "@f" is a 10-byte file, "@g" a 2000-byte file, "@m" a missing path
        int status;
        std::vector<std::string> out_has;
        std::vector<std::string> err_has;
        std::vector<std::string> err_lacks;
        bool files_gone;
    };
    const row rows[] = {
        {"zeros on 10 bytes", {"-z", "-b", "512", "@f"}, 0, {"shred,0,1,1,10,1,1\n", "sync,0,1,1,10,1,1\n"}, {}, {"ERROR"}, true},
        {"no targets", {"-z"}, 22, {}, {"ERROR,22,No input files specified.\n"}, {}, false},
        {"missing target", {"-z", "@m"}, ENOENT, {}, {"Failed to query", "ERROR,2,Shred failed.\n"}, {}, false},
        {"last target decides", {"-z", "-b", "1024", "@m", "@g"}, 0, {"spath,@g\n", "shred,0,1,1,1024,1,1\n"}, {"WARN,2,"}, {"Shred failed"}, true},
        {"first of two fails later", {"-z", "@g", "@m"}, ENOENT, {"spath,@g\n"}, {"ERROR,2,Shred failed.\n"}, {}, true},
        {"unknown options skipped, -c alone ignored", {"-x", "-c", "-q", "-z", "@f"}, 0, {}, {}, {"ERROR"}, true},
        {"-u without a pattern leaves the file", {"-u", "0", "@f"}, ENOENT, {}, {"WARN,2,shred\n", "ERROR,2,Shred failed.\n"}, {}, false},
        {"quiet", {"-q", "-s", "@f"}, 0, {}, {}, {"ERROR"}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        temp_folder dir;
        const std::string f = dir / "f", g = dir / "g", m = dir / "missing";
        write_file(f, "0123456789");
        write_file(g, random_text(2000));
        auto subst = [&](std::string s) {
            for (auto [key, val] : {std::pair{"@f", f}, std::pair{"@g", g}, std::pair{"@m", m}})
                for (auto at = s.find(key); at != std::string::npos; at = s.find(key)) s.replace(at, 2, val);
            return s;
        };
        std::vector<std::string> args;
        for (auto& a : r.args) args.push_back(subst(a));
        auto res = run_vlse(args, dir.path());
        EXPECT_EQ(res.status, r.status) << res.err;
        for (auto& s : r.out_has) EXPECT_NE(res.out.find(subst(s)), std::string::npos) << s << " in\n" << res.out;
        for (auto& s : r.err_has) EXPECT_NE(res.err.find(subst(s)), std::string::npos) << s << " in\n" << res.err;
        for (auto& s : r.err_lacks) EXPECT_EQ(res.err.find(s), std::string::npos) << s << " in\n" << res.err;
        if (r.name == std::string("quiet")) {
            EXPECT_EQ(res.out, "");
        }
        bool any_gone = false;
        for (auto& a : r.args)
            if ((a == "@f" && !exists(f)) || (a == "@g" && !exists(g))) any_gone = true;
        EXPECT_EQ(any_gone, r.files_gone);
    }
}

// A write call cut short and the next one refused, in the middle of a call
// of many units: the process's file-size limit makes the kernel shorten a
// write that crosses it and refuse the one that starts there. The bytes
// before the limit carry the pattern without a seam and those after it keep
// their data (cmp against a copy made here); the warning carries the
// refusal, no record counts a unit past the limit, the pass ends without a
// "sync" record, and the file stays.
TEST(VlseProgram, WriteCutShortThenRefusedStopsAtTheLimit) {
    struct row {
        const char* name;
        std::vector<std::string> scheme;      // options
        std::vector<std::uint8_t> pattern;    // the bytes it repeats
        std::uint32_t write_size;
        std::size_t size, limit;
    };
    const row rows[] = {
        {"first call, zeros", {"-z"}, {0x00}, 4096, (9u << 20) + 100, (5u << 20) + 1000},
        // The first 8 MiB call goes through whole; the second is cut inside
        // a unit of an odd number of bytes.
        {"second call, three-byte pattern", {"-u", "1A2B3C"}, {0x1A, 0x2B, 0x3C}, 1536, 12u << 20,
         (8u << 20) + 3 * 1536 + 100},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        temp_folder dir;
        const std::string file = dir / "secret.bin", expected = dir / "expected.bin";
        std::string data = random_text(r.size);
        write_file(file, data);
        for (std::size_t i = 0; i < r.limit; ++i) data[i] = static_cast<char>(r.pattern[i % r.pattern.size()]);
        write_file(expected, data);

        std::vector<std::string> args{"-b", std::to_string(r.write_size)};
        args.insert(args.end(), r.scheme.begin(), r.scheme.end());
        args.push_back(file);
        // The refused write also raises SIGXFSZ, which would end the
        // program: it is ignored, as the shell leaves it across exec.
        auto res = run_vlse(args, dir.path(), "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(r.limit));
        EXPECT_EQ(res.status, EFBIG) << res.err;
        EXPECT_NE(res.err.find("WARN,27,shred\n"), std::string::npos) << res.err;
        EXPECT_NE(res.err.find("ERROR,27,Shred failed."), std::string::npos) << res.err;
        EXPECT_EQ(res.out.find("sync,"), std::string::npos) << res.out;
        ASSERT_TRUE(exists(file));
        EXPECT_EQ(shell("cmp " + quote(file) + " " + quote(expected) + " && echo same"), "same\n");
        const unsigned long long units = r.size / r.write_size;
        const auto lines = lines_of(res.out);
        EXPECT_FALSE(lines.empty());
        for (const auto& l : lines) {
            unsigned long long done = 0, total = 0;
            ASSERT_EQ(std::sscanf(l.c_str(), "shred,0,1,1,%*u,%llu,%llu", &done, &total), 2) << l;
            EXPECT_EQ(total, units) << l;
            EXPECT_LE(done * r.write_size, r.limit) << l;
        }
    }
}

// Targets that are not files, devices or folders are refused and stay.
TEST(VlseProgram, RefusedTargetsStay) {
    temp_folder dir;
    const std::string keep = dir / "keep", link = dir / "link", fifo = dir / "fifo";
    write_file(keep, "keep");
    ASSERT_EQ(::symlink(keep.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& target : {link, fifo, std::string(".")}) {
        SCOPED_TRACE(target);
        auto res = run_vlse({"-z", target}, dir.path());
        EXPECT_EQ(res.status, EINVAL);
        EXPECT_NE(res.err.find("ERROR,22,Shred failed."), std::string::npos) << res.err;
    }
    EXPECT_TRUE(exists(link));
    EXPECT_TRUE(exists(fifo));
    EXPECT_EQ(read_file(keep), "keep");
}

TEST(VlseShred, TemporaryFilePlan) {
    constexpr std::uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
    struct row {
        std::uint64_t total;
        bool small, large;
        std::uint64_t memory;
        std::uint64_t count, size;
    };
    const row rows[] = {
        {5 * MiB, true, true, 8 * GiB, 2, 2 * MiB},          // 2 files, even
        {7 * MiB, true, true, 8 * GiB, 4, 2 * MiB},          // 3 made even
        {100 * GiB, true, true, 1 * GiB, 1025, 2 * MiB},     // memory counted as 2 GiB
        {100 * GiB, true, true, 64 * GiB, 2049, 2 * MiB},    // and at most 4 GiB
        {1 * MiB, true, true, 8 * GiB, 1, 2 * MiB},          // always one file
        {3 * GiB, false, true, 8 * GiB, 1, 3 * GiB},         // large files allowed
        {1 * GiB, false, false, 8 * GiB, 1, 1 * GiB},
        {5 * GiB, false, false, 8 * GiB, 2, 2 * GiB},
        {7 * GiB, false, false, 8 * GiB, 4, 2 * GiB},
    };
    for (const auto& r : rows) {
        auto plan = vlse::plan_temporary_files(r.total, r.small, r.large, r.memory);
        EXPECT_EQ(plan.count, r.count) << r.total;
        EXPECT_EQ(plan.file_size, r.size) << r.total;
    }
}

// Where a wipe puts its folder: in the volume's mount point, except that
// another user's wipe of the root volume, which may not write to its root,
// uses /tmp; the clean-up's second look is "tmp" of the volume.
TEST(VlseShred, TemporaryFolderPlaces) {
    struct Row {
        const char* mount_point;
        bool second_look;
        bool by_root;
        const char* parent;
    };
    const Row rows[] = {
        {"/", false, true, "/"},
        {"/", false, false, "/tmp"},
        {"/", true, true, "/tmp"},
        {"/", true, false, "/tmp"},
        {"/media/usb", false, true, "/media/usb"},
        {"/media/usb", false, false, "/media/usb"},
        {"/media/usb", true, true, "/media/usb/tmp"},
        {"/System/Volumes/Data", false, true, "/System/Volumes/Data/private/var/tmp"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(vlse::temporary_folder_parent(r.mount_point, r.second_look, r.by_root), r.parent)
            << r.mount_point << " second look " << r.second_look << " by root " << r.by_root;
}

}  // namespace
