// Test support: a small folder tree that holds every kind of item a copy
// must carry over, with the metadata that is easy to lose:
//
//     velmora_test::FileTree tree = velmora_test::makeEveryKindTree(dir / "src");
//     tree.socket      // relative path of the socket (nothing can copy it)
//     tree.sparse      // relative path of a file with holes
//
// Files with text, an empty file, a 4 MiB file with two small data regions
// (holes between them), two names of one file (hard links), a symbolic
// link with a 3000-byte target, one to a folder, a FIFO, a socket, a
// character device when run as root, set-id and unusual modes, extended
// attributes (with a 3000-byte resource-fork attribute, what ext4 holds in its block), access and default
// ACLs with unusual ids (setfacl), and times set to the nanosecond.
#pragma once

#include "testing/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace velmora_test {

struct FileTree {
    std::string root;
    std::string socket;        // relative path; empty when none could be made
    std::string sparse;        // relative path
    std::string device;        // relative path; empty when not root
    std::string long_link;     // relative path
};

inline void setTimes(const std::string& path, long long seconds, long nanoseconds)
{
    const struct timespec times[2] = {{seconds - 1000, nanoseconds / 2}, {seconds, nanoseconds}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat " + path + ": " + std::strerror(errno));
}

inline void setAttribute(const std::string& path, const std::string& name, const std::string& value)
{
    if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
        throw std::runtime_error("setxattr " + path + ": " + std::strerror(errno));
}

inline FileTree makeEveryKindTree(const std::string& root)
{
    namespace fs = std::filesystem;
    FileTree tree;
    tree.root = root;
    fs::create_directories(root + "/docs/deep/deeper");
    fs::create_directories(root + "/empty-folder");
    writeFile(root + "/docs/readme.txt", "read me\n", 0640);
    writeFile(root + "/docs/deep/script.sh", "#!/bin/sh\necho hi\n", 04751);
    writeFile(root + "/docs/deep/deeper/data.bin", std::string(70000, '\x5a') + "end", 0600);
    writeFile(root + "/empty", "", 0444);
    writeFile(root + "/linked-a", "two names, one file\n", 0644);
    if (::link((root + "/linked-a").c_str(), (root + "/docs/linked-b").c_str()) != 0)
        throw std::runtime_error("link failed");

    tree.sparse = "sparse.img";
    {
        const std::string p = root + "/" + tree.sparse;
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, 4 << 20) != 0 || ::pwrite(fd, "middle", 6, 1 << 20) != 6 ||
            ::pwrite(fd, "tail", 4, (3 << 20) + 17) != 4)
            throw std::runtime_error("sparse file");
        ::close(fd);
    }

    tree.long_link = "long-link";
    std::string target;
    while (target.size() < 3000) target += "a-rather-long-folder-name/";
    if (::symlink(target.c_str(), (root + "/" + tree.long_link).c_str()) != 0 ||
        ::symlink("docs", (root + "/docs-link").c_str()) != 0)
        throw std::runtime_error("symlink");
    if (::mkfifo((root + "/fifo").c_str(), 0620) != 0) throw std::runtime_error("mkfifo");

    if (::geteuid() == 0) {
        tree.device = "null-device";
        if (::mknod((root + "/" + tree.device).c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            throw std::runtime_error("mknod");
    }

    {
        const std::string p = root + "/sock";
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (s >= 0 && p.size() < sizeof address.sun_path) {
            std::strcpy(address.sun_path, p.c_str());
            if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) tree.socket = "sock";
        }
        if (s >= 0) ::close(s);
    }

    setAttribute(root + "/docs/readme.txt", "user.comment", "hello");
    setAttribute(root + "/docs/readme.txt", "user.kestrune.finderinfo", std::string(32, '\0') + "");
    std::string fork(3000, '\0');
    for (std::size_t i = 0; i < fork.size(); ++i) fork[i] = static_cast<char>(i * 7);
    setAttribute(root + "/docs/deep/deeper/data.bin", "user.kestrune.resourcefork", fork);
    setAttribute(root + "/docs", "user.folder", "on a folder");

    const std::string acl = "setfacl -m u:12345:rwx,g:4294967294:r-x " + root + "/docs/readme.txt && " +
                            "setfacl -d -m u:23456:r-x " + root + "/docs/deep && " +
                            "setfacl -m u:34567:r-- " + root + "/docs/deep";
    if (std::system(acl.c_str()) != 0) throw std::runtime_error("setfacl");

    // Times last, deepest first, so that making items changes none of them.
    const char* timed[] = {"docs/deep/deeper/data.bin", "docs/deep/script.sh", "docs/readme.txt",
                           "docs/linked-b", "empty", "sparse.img", "long-link", "docs-link", "fifo",
                           "docs/deep/deeper", "docs/deep", "docs", "empty-folder"};
    long long seconds = 1500000000;
    for (const char* name : timed) setTimes(root + "/" + name, seconds += 3600, 123456789);
    if (!tree.device.empty()) setTimes(root + "/" + tree.device, seconds += 3600, 1);
    return tree;
}

}  // namespace velmora_test
