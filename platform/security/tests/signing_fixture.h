// Test support for code signatures: temporary folders, a small bundle to
// sign, and a runner for the command-line oracles (sha256sum, openssl,
// find, plistutil). Header only: the application framework's tests use it
// too.
#pragma once

#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace signing_test {

class TempDir : public velmora_test::ScratchDir {
public:
    TempDir() : velmora_test::ScratchDir("velmora-sign") {}
};

// Unlike velmora_test::writeFile, an existing file keeps its mode.
inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

using velmora_test::readFile;

struct CommandResult {
    int status = -1; // exit status; -1 when it did not run or ended by a signal
    std::string output;
};

// Runs argv (argv[0] looked up in PATH) and collects its standard output;
// standard error goes to errorOutput when given, otherwise to the test's.
inline CommandResult run(const std::vector<std::string>& argv, std::string* errorOutput = nullptr)
{
    CommandResult result;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return result;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        if (errorOutput)
            ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Read both pipes to the end; the outputs here are small, so reading
    // stdout first cannot dead-lock on a full stderr pipe of 64 KiB.
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<std::size_t>(n));
    std::string errors;
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0)
        errors.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    if (errorOutput)
        *errorOutput = errors;
    return result;
}

inline bool haveProgram(const std::string& name)
{
    return run({"sh", "-c", "command -v \"$0\" >/dev/null", name}).status == 0;
}

// sha256sum's digest of a file, as lower-case hexadecimal.
inline std::string sha256sum(const std::string& path)
{
    auto r = run({"sha256sum", "-b", "--", path});
    return r.output.substr(0, r.output.find(' '));
}

// Makes a small application bundle at path:
//   Contents/Info.plist, Contents/MacOS/Sample (executable),
//   Contents/Resources/{BOM.plist, en.lproj/Localizable.strings, empty.txt,
//   Current -> en.lproj (a link to a folder), Info -> ../Info.plist},
//   Contents/Library/LaunchServices/com.example.tool (executable),
//   Contents/Resources/Empty/ (an empty folder).
inline void makeBundle(const std::string& path)
{
    writeFile(path + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.sample</string></dict></plist>\n");
    writeFile(path + "/Contents/MacOS/Sample", std::string("\x7f" "ELF fake program body\n", 23));
    ::chmod((path + "/Contents/MacOS/Sample").c_str(), 0755);
    writeFile(path + "/Contents/Resources/BOM.plist", "<plist><dict/></plist>\n");
    writeFile(path + "/Contents/Resources/en.lproj/Localizable.strings", "\"Hello\" = \"Hello\";\n");
    writeFile(path + "/Contents/Resources/empty.txt", "");
    std::string binary;
    for (int i = 0; i < 70000; ++i) // larger than one read of the digest loop
        binary.push_back(static_cast<char>(i * 7 + 3));
    writeFile(path + "/Contents/Library/LaunchServices/com.example.tool", binary);
    ::chmod((path + "/Contents/Library/LaunchServices/com.example.tool").c_str(), 0755);
    std::filesystem::create_directories(path + "/Contents/Resources/Empty");
    std::filesystem::create_symlink("en.lproj", path + "/Contents/Resources/Current");
    std::filesystem::create_symlink("../Info.plist", path + "/Contents/Resources/Info");
}

} // namespace signing_test
