// Test support of the volume tests: temporary folders, small files, and the
// output of the Debian tools that serve as oracles.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include "platform/volumes/filesystem_uuid.h"
#include "testing/shell_quote.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>

namespace kt_volumes_test {

using velmora_test::shell_quote;

// The standard output of a fixed command line of a test (arguments quoted
// with shell_quote), and its exit status in *status when given.

inline std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = ::pclose(p);
    if (status)
        *status = rc;
    return out;
}

// The text without trailing white space.
inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

inline std::string write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A folder under /tmp (its real path), removed with its contents; the
// removal never crosses into a file system still mounted below it.
class temp_folder {
public:
    temp_folder() {
        std::string pattern = "/tmp/velmora-vol-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            char* real = ::realpath(pattern.c_str(), nullptr);
            path_ = real ? real : pattern;
            std::free(real);
        }
    }
    ~temp_folder() {
        if (!path_.empty())
            run_command("rm -rf --one-file-system " + shell_quote(path_));
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// UUIDs of a test's fake mounts, by the mount's source ("/dev/a"); a
// source not in the table has none.
class table_uuids final : public volumes::uuid_source {
public:
    explicit table_uuids(std::map<std::string, std::string> by_source) : by_source_(std::move(by_source)) {}
    std::string filesystem_uuid(const volumes::mount_record& m, std::error_code& ec) override {
        ec.clear();
        auto it = by_source_.find(m.source);
        return it == by_source_.end() ? std::string() : it->second;
    }

private:
    std::map<std::string, std::string> by_source_;
};

}  // namespace kt_volumes_test
