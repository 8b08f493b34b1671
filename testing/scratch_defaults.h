// A test's own settings: VELMORA_DEFAULTS_DIR names a fresh scratch folder
// for the test's life. The program's standard defaults are made once, on
// first use, in the folder named then, and write what is pending at exit:
// at the end of the test they write it here first, while the folder still
// stands, so that nothing makes the folder again once it is removed.
#pragma once

#include <string>

#include "platform/foundation/user_defaults.h"
#include "testing/environment.h"
#include "testing/scratch_dir.h"

namespace velmora_test {

// Writes what the program's standard defaults hold unsaved when they live
// in folder (a test's, about to be removed).
inline void savePendingStandardDefaultsIn(const std::string& folder)
{
    auto defaults = ns::UserDefaults::standardUserDefaults();
    if (defaults->folder() == folder && defaults->hasUnsavedChanges()) (void)defaults->synchronize();
}

class ScratchDefaults {
public:
    explicit ScratchDefaults(const std::string& prefix)
        : dir_(prefix), env_(ns::kUserDefaultsFolderVariable, dir_.path())
    {
    }
    ~ScratchDefaults() { savePendingStandardDefaultsIn(dir_.path()); }
    ScratchDefaults(const ScratchDefaults&) = delete;
    ScratchDefaults& operator=(const ScratchDefaults&) = delete;

    const std::string& path() const { return dir_.path(); }

private:
    ScratchDir dir_;
    ScopedEnv env_;
};

} // namespace velmora_test
