// logsift: reads the suite's binary trace logs (.tlg, also zipped) as text.
//
// Environment:
//   VELMORA_LOGS_ROOT  replaces the logs folder under which --expire may
//                      work (tests point it at a temporary folder); read
//                      only when the real and effective user ids are equal.
#include "logsift/lib/command_line.h"
#include "trace/log_folders.h"

#include <cstdlib>
#include <exception>
#include <iostream>

#include <unistd.h>

int main(int argc, char** argv) {
    // Output goes through the C++ streams only; unsynchronised they buffer
    // a whole block per write.
    std::ios::sync_with_stdio(false);
    try {
        if (const char* root = std::getenv("VELMORA_LOGS_ROOT"); root && *root && ::getuid() == ::geteuid())
            KT::trace::set_logs_root_override(kestrune::filesystem::v1::path(root));
        const int status = KT::trace::run_logsift(argc - 1, const_cast<const char**>(argv + 1));
        std::cout.flush();
        return status;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "logsift: " << e.what() << std::endl;
        return EXIT_FAILURE;
    }
}
