/*
 * Passes the arguments and the executable's folder to the maker.
 */
#include "base/process.h"
#include "makeignivane/makeignivane.h"

int main(int argc, char** argv)
{
    return mkiv::makeignivane_main(std::vector<std::string>(argv + 1, argv + argc), KT::executable_folder());
}
