// The test build's own asynchronous request, "startTestTool:": it runs the
// tools folder's "testtool" with the request's "args" (strings, as an
// argument vector) and turns its lines into reports, so that the command
// server's delivery of progress, ends, aborts and prompts can be driven
// from a client process:
//   PROGRESS,<n>      a progress report {"current": n}
//   PROMPT,<text>     a progress report {"name": "BADBLK", "info": text};
//                     the client's respondToPrompt: answer {"skip": bool}
//                     writes "y\n" or "n\n" to the tool
//   ERROR,<n>,<text>  the end carries {"error": "failed", "info": text}
//   anything else     kept as the end's "info"
// A command asked to abort without "dieNow" stops the tool at its next line.
//
// "testPhysicalDrives:" answers {"names": [...]}: the kernel names the test
// build was started with (--physical-drive NAME, repeatable), which the
// application may present as physical drives though they are loop devices
// (virtual disks), so that a test can choose a tool that needs a physical
// drive (Speed Test) for one. A normal build has no such request: its
// clients get "unknown request" and keep their rule.
#pragma once

#include <string>
#include <vector>

class VLCommandServer;

void vl_add_test_tool_request(VLCommandServer& server);
void vl_add_test_physical_drives_request(VLCommandServer& server, std::vector<std::string> names);
