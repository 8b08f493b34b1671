// Mount points: each test mounts a tmpfs or a bind mount inside a scratch
// tree, in a private mount namespace that vanishes with the child process
// that runs it.
#include "base/directory_iterator.h"
#include "base/directory_size.h"
#include "base/filesystem.h"

#include "base/tests/command_output.h"
#include "base/tests/fs_test_support.h"
#include "base/tests/trace_capture.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace fs = kestrune::filesystem::v1;
using fs::directory_options;
using kt_test::command_output;
using kt_test::shell_quote;

namespace {

std::string trim(std::string s) {
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

void must(bool ok, const std::string& what) {
    if (!ok)
        throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string walk_text(const std::string& root, directory_options options) {
    std::string out;
    std::error_code ec;
    auto it = fs::directory_iterator::open(root, options, ec);
    for (it.increment(ec); it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            out += "error " + std::to_string(ec.value()) + "\n";
        const std::string& p = it->path().native().bytes();
        out += (it.postorder_visit() ? "post " : "") + p.substr(root.size() + 1) + "\n";
    }
    return out;
}

// The answer's sections, split at lines "--".
std::vector<std::string> sections(const std::string& answer) {
    std::vector<std::string> out(1);
    std::istringstream in(answer);
    for (std::string line; std::getline(in, line);) {
        if (line == "--")
            out.emplace_back();
        else
            out.back() += line + "\n";
    }
    return out;
}

TEST(MountPoints, WalksStopAtOtherVolumesLikeFindXdev) {
    kt_test::scratch_tree tree;
    tree.dir("m");
    tree.file("m/under_the_mount");  // hidden by the tmpfs
    tree.dir("plain");
    tree.file("plain/z");
    tree.file("top");
    const std::string r = tree.root();
    const std::string answer = kt_test::run_in_mount_namespace([&] {
        must(::mount("none", tree.at("m").c_str(), "tmpfs", 0, "size=1m") == 0, "mount tmpfs");
        must(::mkdir(tree.at("m/sub").c_str(), 0755) == 0, "mkdir");
        command_output("touch " + shell_quote(tree.at("m/x")) + " " + shell_quote(tree.at("m/sub/y")));
        std::string out;
        out += walk_text(r, directory_options::none) + "--\n";
        out += command_output("find " + shell_quote(r) + " -xdev -mindepth 1 -printf '%P\\n'") + "--\n";
        out += walk_text(r, directory_options::cross_mount_points) + "--\n";
        out += command_output("find " + shell_quote(r) + " -mindepth 1 -printf '%P\\n'") + "--\n";
        out += walk_text(r, directory_options::include_postorder) + "--\n";
        return out;
    });
    if (kt_test::is_skip(answer))
        GTEST_SKIP() << answer;
    const auto parts = sections(answer);
    ASSERT_EQ(parts.size(), 6u) << answer;
    EXPECT_EQ(parts[0], parts[1]);
    EXPECT_NE(parts[1].find("m\n"), std::string::npos);
    EXPECT_EQ(parts[2], parts[3]);
    EXPECT_NE(parts[3].find("m/sub/y\n"), std::string::npos);
    // With second visits, the mount point comes twice in a row.
    EXPECT_NE(parts[4].find("\nm\npost m\n"), std::string::npos) << parts[4];
    EXPECT_EQ(parts[4].find("m/"), std::string::npos) << parts[4];
}

TEST(MountPoints, BindMountsOnTheSameDeviceAreSeen) {
    kt_test::scratch_tree tree;
    tree.dir("src");
    tree.file("src/file");
    tree.dir("bind");
    tree.dir("other");
    const std::string answer = kt_test::run_in_mount_namespace([&] {
        must(::mount(tree.at("src").c_str(), tree.at("bind").c_str(), nullptr, MS_BIND, nullptr) == 0, "bind");
        std::ostringstream out;
        for (const char* item : {"bind", "src", "other"}) {
            std::error_code ec;
            int status = 0;
            command_output("mountpoint -q " + shell_quote(tree.at(item)), &status);
            out << item << " " << fs::is_mount_point(tree.at(item), ec) << " " << ec.value() << " "
                << (status == 0) << "\n";
        }
        out << "--\n";
        std::error_code ec;
        out << fs::mount_point(tree.at("bind/file"), ec).native().bytes() << "\n";
        out << trim(command_output("findmnt -n -o TARGET --target " + shell_quote(tree.at("bind/file")))) << "\n";
        out << "--\n";
        out << walk_text(tree.root(), directory_options::none);
        return out.str();
    });
    if (kt_test::is_skip(answer))
        GTEST_SKIP() << answer;
    const auto parts = sections(answer);
    ASSERT_EQ(parts.size(), 3u) << answer;
    // Ours, its code, then mountpoint(1).
    EXPECT_EQ(parts[0], "bind 1 0 1\nsrc 0 0 0\nother 0 0 0\n");
    std::istringstream targets(parts[1]);
    std::string ours, oracle;
    std::getline(targets, ours);
    std::getline(targets, oracle);
    EXPECT_EQ(ours, tree.at("bind"));
    EXPECT_EQ(ours, oracle);
    // The bind mount is listed, not entered; its source is.
    EXPECT_NE(parts[2].find("bind\n"), std::string::npos);
    EXPECT_EQ(parts[2].find("bind/file"), std::string::npos);
    EXPECT_NE(parts[2].find("src/file\n"), std::string::npos);
}

TEST(MountPoints, DirectorySizeLeavesOtherVolumesOutLikeDuX) {
    kt_test::scratch_tree tree;
    tree.dir("m");
    tree.dir("plain");
    tree.file("plain/z", std::string(3000, 'z'));
    tree.file("top", std::string(100, 't'));
    const std::string r = tree.root();
    const std::string answer = kt_test::run_in_mount_namespace([&] {
        must(::mount("none", tree.at("m").c_str(), "tmpfs", 0, "size=4m") == 0, "mount tmpfs");
        command_output("head -c 70000 /dev/zero > " + shell_quote(tree.at("m/inside")));
        kt_test::trace_capture capture;
        std::ostringstream out;
        for (int mode : {0, 1}) {
            const std::string unit = mode == 0 ? "-b" : "-B1";
            const std::string fmt = mode == 0 ? "'%s\\n'" : "'%b\\n'";
            // du -x counts the folders of the walked volume only; find -xdev
            // also names the mount point, which lies on the other one.
            const std::string device = trim(command_output("stat -c %d " + shell_quote(r)));
            std::istringstream folders(
                command_output("find " + shell_quote(r) + " -xdev -type d -printf '%D '" + fmt));
            std::uint64_t folder_total = 0;
            std::string dev;
            for (std::uint64_t v; folders >> dev >> v;)
                if (dev == device)
                    folder_total += mode == 0 ? v : v * 512;
            const std::uint64_t du = std::stoull(command_output("du -sx " + unit + " " + shell_quote(r) + " | cut -f1"));
            out << KTDirectorySize(r.c_str(), mode) << " " << du - folder_total << "\n";
        }
        out << "--\n";
        for (const auto& rec : capture.records(111))
            out << static_cast<int>(rec.level) << " " << rec.format << " " << (rec.texts.empty() ? "" : rec.texts[0])
                << "\n";
        out << "--\n";
        // Started inside the other volume, the walk counts it.
        out << KTDirectorySize(tree.at("m").c_str(), 0) << "\n";
        return out.str();
    });
    if (kt_test::is_skip(answer))
        GTEST_SKIP() << answer;
    const auto parts = sections(answer);
    ASSERT_EQ(parts.size(), 3u) << answer;
    std::istringstream sizes(parts[0]);
    for (int mode : {0, 1}) {
        std::uint64_t ours = 0, du = 1;
        sizes >> ours >> du;
        EXPECT_EQ(ours, du) << "mode " << mode;
    }
    EXPECT_EQ(parts[1], "7 SZ: skipping mount point: '%s' " + tree.at("m") + "\n7 SZ: skipping mount point: '%s' " +
                            tree.at("m") + "\n");  // once per walk
    EXPECT_EQ(parts[2], "70000\n");
}

}  // namespace
