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

class ScratchDefaults {
public:
    explicit ScratchDefaults(const std::string& prefix)
        : dir_(prefix), env_(ns::kUserDefaultsFolderVariable, dir_.path())
    {
    }
    ~ScratchDefaults()
    {
        auto defaults = ns::UserDefaults::standardUserDefaults();
        if (defaults->folder() == dir_.path() && defaults->hasUnsavedChanges())
            (void)defaults->synchronize();
    }
    ScratchDefaults(const ScratchDefaults&) = delete;
    ScratchDefaults& operator=(const ScratchDefaults&) = delete;

    const std::string& path() const { return dir_.path(); }

private:
    ScratchDir dir_;
    ScopedEnv env_;
};

} // namespace velmora_test
