// Scratch folders and child processes for the trace tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tlg_test {

// The system clock's time now, in microseconds since the epoch (the unit
// of a record's time).
inline std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct run_result {
    int wait_status = -1;  // as waitpid reports it
    std::string out;       // standard output
    bool exited(int code) const;
    bool signalled(int sig) const;
};

// Runs a program with an argument vector (no shell) and the current
// environment, collects its standard output and waits for it.
run_result run(const std::vector<std::string>& argv);

// Runs a program that must succeed; its standard output.
std::string run_ok(const std::vector<std::string>& argv);

}  // namespace tlg_test
