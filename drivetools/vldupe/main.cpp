#include "drivetools/vldupe/vldupe_core.h"

int main(int argc, char** argv)
{
    return vldupe_main(argc, argv);
}
