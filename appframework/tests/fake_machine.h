// Test support: a fake machine for KTSystemInformation, files below a
// root folder as /proc and /sys hold them.
#pragma once

#include "appframework/tests/application_test_support.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace appbase_test {

class FakeMachine {
public:
    const std::string& root() const { return scratch_.path(); }

    void write(const std::string& relative, const std::string& text)
    {
        const std::filesystem::path file = scratch_.path() + "/" + relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    void remove(const std::string& relative) { std::filesystem::remove(scratch_.path() + "/" + relative); }

    // One logical processor with its topology.
    void cpu(int n, int package, int core)
    {
        const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/";
        write(dir + "physical_package_id", std::to_string(package) + "\n");
        write(dir + "core_id", std::to_string(core) + "\n");
    }

private:
    ScratchDir scratch_;
};

} // namespace appbase_test
