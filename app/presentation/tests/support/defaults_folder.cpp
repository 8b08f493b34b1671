// The test program's user defaults live in a scratch folder of its own,
// chosen before anything reads them: the tests never see or change the
// user's settings.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct DefaultsFolder {
    std::string path;
    DefaultsFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-defaults-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            path = pattern;
            ::setenv("VELMORA_DEFAULTS_DIR", path.c_str(), 1);
        }
    }
    ~DefaultsFolder()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

const DefaultsFolder folder;

} // namespace
