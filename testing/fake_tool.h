// Test support: a fake tool, a small shell script with the given body,
// written executable into a scratch folder.
//
//     ScratchDir dir("runner");
//     std::string tool = velmora_test::fake_tool(dir, "prompter",
//         "echo 'PROMPT,BADBLK,42'; read answer; echo \"INFO,$answer\"");
#pragma once

#include "testing/scratch_dir.h"

#include <string>

namespace velmora_test {

// The script's path: "#!/bin/sh", the body, a line feed; mode 0755.
inline std::string fake_tool(const ScratchDir& dir, const std::string& name, const std::string& body)
{
    const std::string path = dir.file(name);
    writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
}

} // namespace velmora_test
