// Helpers of the vlse tests: a private temporary folder, running the vlse
// program, and reading a file back through od(1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlse_test {

// A folder of its own under $TMPDIR (or /tmp), removed with its content.
class temp_folder {
public:
    temp_folder();
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the vlse program with `args` (each passed as one argument). A
// `launcher` is shell text put before the program's name, such as
// "exec prlimit --fsize=4096" or "trap '' XFSZ;".
run_result run_vlse(const std::vector<std::string>& args, const std::string& scratch,
                    const std::string& launcher = "");

// Runs a shell command line; its standard output.
std::string shell(const std::string& command);
std::string quote(const std::string& text);

// The bytes of a file as od(1) prints them.
std::vector<std::uint8_t> od_bytes(const std::string& path);

void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
bool exists(const std::string& path);

}  // namespace vlse_test
