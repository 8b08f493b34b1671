#include "systools/fsck_wrappers/fsck_wrapper.h"

int main(int argc, char** argv)
{
    return fsck_wrapper_main(FSCK_BACKEND, argc, argv);
}
