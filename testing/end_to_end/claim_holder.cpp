// velmora_claim_holder: another program of the suite that holds a claim on a
// disk, for the tests of what a claim keeps from the tasks of other
// processes.
//
//   velmora_claim_holder DISK
//
// Takes the process's claims on the session bus (DBUS_SESSION_BUS_ADDRESS)
// as every program that runs tasks does, claims the disk of that kernel
// name, prints "held DISK" (or "refused: <text>") on one line, and keeps the
// claim until a signal ends the process (the bus takes its claim back with
// its connection). Exit status 1 after a refusal, 2 without a bus or with
// bad arguments.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "media/media.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/run_loop.h"
#include "tasks/media_claims.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmora_claim_holder DISK\n");
        return 2;
    }
    const std::string disk = argv[1];
    auto center = ns::DistributedNotificationCenter::create(dbus::Connection::open(dbus::BusKind::session));
    if (!center) {
        std::fprintf(stderr, "velmora_claim_holder: no session bus\n");
        return 2;
    }
    auto claims = VLInstallTaskMediaClaims(nullptr, center);
    std::optional<std::pair<bool, std::string>> answer;
    claims->claimMedia(KTMedia::initWithDeviceName(disk, {}),
                       [&](bool granted, const std::string& refusal) { answer.emplace(granted, refusal); });
    auto loop = ns::RunLoop::main();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answer && std::chrono::steady_clock::now() < limit) loop->runOnce(std::chrono::milliseconds(50));
    if (!answer) {
        std::fprintf(stderr, "velmora_claim_holder: the bus did not answer\n");
        return 2;
    }
    if (!answer->first) {
        std::printf("refused: %s\n", answer->second.c_str());
        std::fflush(stdout);
        return 1;
    }
    std::printf("held %s\n", disk.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}
