// Writes the help book's page (VLHelpBookIndexHTML) to the file named by
// its one argument; the build puts it into the bundle's Resources/help.
#include <cstdio>
#include <fstream>

#include "app/presentation/help_book.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.html\n", argv[0]);
        return 64;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << VLHelpBookIndexHTML();
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 73;
    }
    return 0;
}
