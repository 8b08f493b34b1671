// fsck_exfat, fsck_msdos and fsck_apfs: the checkers the daemon runs, with
// the command line and the property-list message output it reads, over the
// Linux tools fsck.exfat, fsck.fat and apfsck.
//
//   fsck_exfat -n -d -x /dev/sdb1     verify
//   fsck_exfat -y -d -x /dev/sdb1     repair, then verify
//   fsck_apfs  -l -n -d -x /dev/sdb2  verify (a live check is a plain one)
//
// With -x every message is one XML property list on standard output:
// {"fsck_msg_type": "VERIFY" | "INFORMATION" | "SUCCESS" | "FAIL",
//  "fsck_msg_string": text with %1$@ placeholders, "parameters": [...],
//  "fsck_verbosity": n}; without it, the text alone, one line each.
//
// The verdict is always the Linux tool's verify run: a repair is followed by
// a verify, and only a clean verify answers 0 with a SUCCESS message. Any
// other outcome (errors found, a repair the tool refused or cannot do, a
// tool that could not run, a volume mounted read-write for a repair) ends
// with one FAIL message and the status 8.
#pragma once

#include <string>
#include <vector>

// The checkers' messages on standard output: with plist one XML property
// list each, else the text with its placeholders filled, one line each.
class fsck_messages {
public:
    explicit fsck_messages(bool plist) : plist_(plist) {}
    // type: "VERIFY", "REPAIR", "INFORMATION", "ERROR", "SUCCESS" or "FAIL".
    void send(const char* type, const std::string& text, const std::vector<std::string>& parameters = {},
              int verbosity = 0);

private:
    bool plist_;
};

enum class fsck_backend { exfat, msdos, apfs };

// The whole program; answers the exit status.
int fsck_wrapper_main(fsck_backend backend, int argc, char** argv);

// The Linux tool's argument vectors (program first) for a verify and for a
// repair of device; the repair's is empty when the tool cannot repair.
std::vector<std::string> fsck_verify_command(fsck_backend backend, const std::string& device);
std::vector<std::string> fsck_repair_command(fsck_backend backend, const std::string& device);
