// What an in-process worker of the command server holds of the daemon's
// main-thread objects (the connection's Controller and the worker's
// Command). The worker posts what it has to say to the main run loop; the
// references are let go there too, so that neither object ever ends on a
// worker's thread.
#pragma once

#include <memory>

#include "daemon/command/command.h"
#include "platform/foundation/run_loop.h"

class Controller;

struct VLWorkerHold {
    std::shared_ptr<Controller> controller;
    CommandRef command;
};

// Ends a worker's command from its thread: the results belong to the main
// thread, so they are merged there, the command ended and the hold let go.
inline void VLEndWorkerCommand(const std::shared_ptr<ns::RunLoop>& loop, const std::shared_ptr<VLWorkerHold>& hold,
                               const ns::Dict& results)
{
    loop->post([hold, results] {
        if (hold->command) {
            hold->command->results().merge(results);
            hold->command->endVLCommand();
        }
        *hold = VLWorkerHold{};
    });
}
