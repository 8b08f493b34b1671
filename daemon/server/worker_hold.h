// What an in-process worker of the command server holds of the daemon's
// main-thread objects (the connection's Controller and the worker's
// Command). The worker posts what it has to say to the main run loop; the
// references are let go there too, so that neither object ever ends on a
// worker's thread.
#pragma once

#include <memory>

#include "daemon/command/command.h"

class Controller;

struct VLWorkerHold {
    std::shared_ptr<Controller> controller;
    CommandRef command;
};
