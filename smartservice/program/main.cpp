// dmservice: the S.M.A.R.T. service's entry. Started as root by its socket
// unit (or directly), it serves until it is ended (SIGTERM, SIGINT).
//
// The service built for tests (DMSERVICE_TESTING) also takes the socket
// path, the smartctl program and the sysfs folder on its command line:
//   dmservice_testing SOCKET SMARTCTL SYSFS
// The installed program has none of these.
#include "platform/ipc/listener.h"
#include "platform/ipc/socket_paths.h"
#include "smartservice/smart_service.h"

#include <signal.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    dmservice::reader_options options;
    std::string path;
#ifdef DMSERVICE_TESTING
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOCKET SMARTCTL SYSFS\n", argv[0]);
        return 64;
    }
    path = argv[1];
    options.smartctl = argv[2];
    options.sysfs_root = argv[3];
#else
    (void)argv;
    if (argc != 1) {
        std::fprintf(stderr, "dmservice takes no arguments\n");
        return 64;
    }
    auto p = ipc::socketPathForService(dmservice::kServiceName, ipc::Domain::System);
    if (!p)
        return 1;
    path = *p;
#endif
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts
    ns::Error error;
    auto listener = ipc::Listener::open(dmservice::kServiceName, path, &error);
    if (!listener) {
        std::fprintf(stderr, "dmservice: cannot listen at %s\n", path.c_str());
        return 1;
    }
    auto service = dmservice::smart_service::start(listener, options);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
