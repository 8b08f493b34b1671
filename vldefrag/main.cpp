#include "vldefrag/vldefrag_app.h"

int main(int argc, char** argv)
{
    return vldefrag::run_application(argc, argv);
}
