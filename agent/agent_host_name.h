// The computer's name as the agent's monitors show it for their item: the
// host name (gethostname), "localhost" when it has none.
#pragma once

#include <string>

namespace vigilor {

std::string VLAgentHostName();

} // namespace vigilor
