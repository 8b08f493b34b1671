#include "clone/vlfsclone_main.h"

int main(int argc, char** argv)
{
    return vlfsclone::tool_main(argc, argv);
}
