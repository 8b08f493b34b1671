/*
 * Reads the host name into a zeroed buffer whose last byte stays the terminator.
 */
#include "agent/agent_host_name.h"

#include <unistd.h>

namespace vigilor {

std::string VLAgentHostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

} // namespace vigilor
