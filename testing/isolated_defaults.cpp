// Linked into every test program: unless the caller named a settings folder
// already (VELMORA_DEFAULTS_DIR), the program's settings, and those of the
// programs it starts, live in a scratch folder of its own, made before
// anything reads them and removed after the last write at exit. No test
// sees or changes the settings of the user who runs it.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct VelmoraTestSettingsFolder {
    std::string made;
    // A child that a test forks and that ends through exit() leaves the
    // folder to the program that made it.
    pid_t maker = ::getpid();
    VelmoraTestSettingsFolder()
    {
        if (const char* named = ::getenv("VELMORA_DEFAULTS_DIR"); named && *named) return;
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "velmora-test-defaults-XXXXXX").string();
        if (ec || !::mkdtemp(pattern.data())) return;
        made = pattern;
        ::setenv("VELMORA_DEFAULTS_DIR", made.c_str(), 1);
    }
    // Runs after the exit handler that writes pending settings: that
    // handler is registered later, on the settings' first use.
    ~VelmoraTestSettingsFolder()
    {
        std::error_code ec;
        if (!made.empty() && ::getpid() == maker) std::filesystem::remove_all(made, ec);
    }
};

const VelmoraTestSettingsFolder velmoraTestSettingsFolder;

} // namespace
