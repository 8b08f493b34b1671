// Included by a test binary whose code may reach the user's own data
// folder (the copy-set manager of the process, made once and kept): before
// the first test, XDG_DATA_HOME points into a scratch folder of the run,
// so that no test reads or makes anything in the real home folder. A test
// that sets the variable for itself (ScopedEnv) still may.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testing/environment.h"
#include "testing/scratch_dir.h"

namespace velmora_test {

class IsolatedUserData : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir_ = std::make_unique<ScratchDir>("user-data");
        env_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", dir_->file("share"));
    }
    void TearDown() override
    {
        env_.reset();
        dir_.reset();
    }

private:
    std::unique_ptr<ScratchDir> dir_;
    std::unique_ptr<ScopedEnv> env_;
};

// One registration per program, however many files include this.
inline ::testing::Environment* const isolatedUserData =
    ::testing::AddGlobalTestEnvironment(new IsolatedUserData);

} // namespace velmora_test
