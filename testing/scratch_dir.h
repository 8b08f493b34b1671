// A scratch folder for one test: made fresh below the temporary folder and
// removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>

#include "testing/files.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace velmora_test {

struct ScratchOptions {
    // mkdtemp makes the folder 0700; anything else is set after it.
    mode_t mode = 0700;
    // Whether path() has the links of the temporary folder's path
    // resolved (for tests that compare it with resolved paths).
    bool resolveLinks = false;
};

class ScratchDir {
public:
    // Makes "<temporary folder>/<prefix>-XXXXXX". A folder that cannot be
    // made fails the test and ends it, so that nothing is written
    // relative to an empty path.
    explicit ScratchDir(const std::string& prefix, ScratchOptions options = {})
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            ADD_FAILURE() << "mkdtemp failed";
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = options.resolveLinks ? std::filesystem::canonical(pattern).string() : pattern;
        if (options.mode != 0700) ::chmod(path_.c_str(), options.mode);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

    // Writes a file of the folder whole (see writeFile); its path.
    std::string write(const std::string& name, const std::string& bytes) const
    {
        writeFile(file(name), bytes);
        return file(name);
    }

    // The names in the folder itself, sorted.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

} // namespace velmora_test
