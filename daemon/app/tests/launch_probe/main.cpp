// The daemon's application object launched in a process of its own, as the
// daemon's entry launches it, for the launch tests:
//
//   velmorad_launch_probe <logs root> <mode> [daemon arguments...]
//
// The trace log and the text log go under <logs root> (a test override,
// honoured only while the real and effective ids are equal). Modes:
//   term, hup, quit  the server starts; once the launch's background block
//                    is done the probe writes text messages of every kind,
//                    prints "folder <daemon folder>", "text level <n>"
//                    and "serving", and sends
//                    itself SIGTERM, SIGHUP or SIGQUIT
//   taken            the server cannot have its name
#include "base/utilities.h"
#include "base/text_log.h"
#include "daemon/app/daemon_trace_log.h"
#include "daemon/app/helper_app.h"
#include "platform/foundation/main_queue.h"
#include "trace/log_folders.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    VLHelperApp::blockDaemonSignals();
    if (argc < 3)
        return 2;
    const std::string mode = argv[2];
    KT::trace::set_logs_root_override(kestrune::filesystem::v1::path(argv[1]));
    std::error_code ec;
    vl_open_daemon_trace_log(ec);

    std::vector<std::string> arguments{argv[0]};
    for (int i = 3; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    KTApplication::setArguments(arguments);
    auto app = KTApplication::create<VLHelperApp>();

    int signo = 0;
    if (mode == "term")
        signo = SIGTERM;
    else if (mode == "hup")
        signo = SIGHUP;
    else if (mode == "quit")
        signo = SIGQUIT;
    app->setServerStarter([signo](VLHelperApp& daemon) {
        if (signo == 0)
            return false;
        VLHelperApp* self = &daemon;
        ns::mainQueue().async([self, signo] {
            self->startupBlock().wait();
            KTLogError("error %d", 7);
            KTLogWarning("warning %s", "w");
            KTLogInfo("info %s", "i");
            KTLogDebug("debug %s", "d");
            self->logWithLevel(10, "verbose %s", "v");
            self->logWithLevel(2, "disk %s went away", "sdb");
            std::printf("folder %s\ntext level %d\nserving\n", self->executablePath().c_str(), KT::log::level());
            std::fflush(stdout);
            ::kill(::getpid(), signo);
        });
        return true;
    });
    app->setCleanupStarter([](VLHelperApp&) {
        std::printf("cleanup\n");
        std::fflush(stdout);
    });
    return app->main(argc, argv);
}
