// Starts a change iterator on a folder as the user who runs it and prints
// the outcome, for the tests of folders a user cannot read:
//   change_iterator_probe <folder> skip|noskip
// prints "<error value> <error category> <finished 0|1> <at end 0|1>".
#include "base/change_iterator.h"

#include <cstdio>
#include <cstring>

namespace fs = kestrune::filesystem::v1;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: change_iterator_probe <folder> skip|noskip\n");
        return 64;
    }
    fs::directory_options options = fs::change_iterator_created;
    if (std::strcmp(argv[2], "skip") == 0) options |= fs::directory_options::skip_permission_denied;
    std::error_code ec;
    fs::change_iterator it(fs::path(argv[1]), options, fs::change_iterator_config{}, ec);
    std::printf("%d %s %d %d\n", ec.value(), ec.category().name(), it.finished() ? 1 : 0, it.at_end() ? 1 : 0);
    return 0;
}
