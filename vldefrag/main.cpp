/*
 * Hands the command line to the application and returns its status.
 */
#include "vldefrag/defrag_tool_application.h"

int main(int argc, char** argv)
{
    vldefrag::VLDefragToolApplication application;
    return application.run(argc, argv);
}
