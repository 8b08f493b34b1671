/*
 * NEWFS_BACKEND alone picks the formatter; argv[0] has no say in it.
 */
#include "systools/newfs_wrappers/newfs_wrapper.h"

int main(int argc, char** argv)
{
    return newfs_wrapper_main(NEWFS_BACKEND, argc, argv);
}
