// System-test fixture of the copy and clone tasks: velmorad_testing with the
// real vldupe and vlfsclone in its tool folder, and stop and kill waits long
// enough for a copy on a loaded machine.
#pragma once

#include <chrono>

#include "daemon/server/tests/support/velmorad_fixture.h"
#include "tasks/task.h"
#include "testing/files.h"

namespace clone_test {

class CopyToolsTest : public velmorad_test::VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/vldupe"), velmora_test::readFile(VLDUPE_PROGRAM), 0755);
        velmora_test::writeFile(dir_.file("tools/vlfsclone"), velmora_test::readFile(VLFSCLONE_PROGRAM), 0755);
        VLTask::setStopTimeout(std::chrono::seconds(15));
        VLTask::setKillTimeout(std::chrono::seconds(15));
    }
};

} // namespace clone_test
