#include "appframework/notification_center.h"
#include "clone/backup/run/backup_run.h"
#include "clone/backup/trace_record.h"
#include "clone/output/progress.h"
#include "clone/tool/tool_process.h"
#include "clone/vlfsclone_main.h"
#include "platform/foundation/run_loop.h"

#include <any>

int main(int argc, char** argv)
{
    KT::NotificationCenter::instance().post("backup::WillInit", std::any());
    if (const int status = vlfsclone_lower_io_priority(); status != 0)
        return status;
    int status = vlfsclone::bad_arguments;
    KT::Backup* run = vlfsclone_main(argc, argv, &status);
    if (!run)
        return status;
    KT::backup::trace_record(KT::backup::general_channel, 7, "Run");
    // The stop signals only set the stop flag from here on; they are
    // caught before the run starts so that a stop at its very start is
    // answered by the run like any other.
    vlfsclone_install_signal_handlers();
    run->run(vlfsclone::tool_progress);
    // Every report arrives on the main queue; the last one ends the process.
    ns::RunLoop::main()->run();
    return vlfsclone::exit_failed;
}
