/*
 * Starts the application if it is not running yet and then sends it a tool selection. Starting
 * returns before the application can receive anything, so sendWhenRunning checks for its name on
 * the session bus at intervals, and posts once the name appears or gives up at a time limit.
 * Process, bus, timer and clock are all reached through the environment, so they can be replaced.
 */
#include "agent/velmora_launch.h"

#include <memory>

#include <QProcess>
#include <QTimer>

#include "app/app_defaults.h"
#include "app/tool_selection.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/distributed_notifications.h"
#include "trace/app_log.h"

namespace vigilor {

namespace {

// Polls until the application runs or the limit passes.
void sendWhenRunning(std::shared_ptr<VLVelmoraLaunchEnvironment> env, ns::Dict selection,
                     std::chrono::steady_clock::time_point until)
{
    // Checked before the limit, so an application that appears just as time runs out still gets
    // the selection. A failed post is not tried again.
    if (env->running()) {
        if (!env->post(selection)) VLLog(2, "The tool selection could not be sent");
        return;
    }
    if (env->now() >= until) {
        VLLog(2, "Velmora did not appear on the session bus: the tool selection is not sent");
        return;
    }
    // `until` is a fixed point in time, so repeated polls do not extend the wait. The block shares
    // ownership of the environment, which keeps it alive between polls.
    env->after(kVLSelectionPollInterval, [env, selection, until] { sendWhenRunning(env, selection, until); });
}

} // namespace

VLVelmoraLaunchEnvironment VLDefaultVelmoraLaunchEnvironment()
{
    VLVelmoraLaunchEnvironment env;
    // True means only that the process was started, not that it is ready to listen.
    env.start = [](const std::string& program) { return QProcess::startDetached(QString::fromStdString(program), {}); };
    env.running = [] {
        auto bus = dbus::Connection::shared(dbus::BusKind::session);
        return bus && dbus::nameHasOwner(*bus, velmora::kVLApplicationDomain);
    };
    env.post = [](const ns::Dict& selection) {
        auto center = ns::DistributedNotificationCenter::defaultCenter();
        return center && center->postNotification(velmora::kVLSelectToolNotification, "", selection);
    };
    env.after = [](std::chrono::milliseconds delay, std::function<void()> block) {
        // The timer fires only if the calling thread runs a Qt event loop.
        QTimer::singleShot(delay, std::move(block));
    };
    env.now = [] { return std::chrono::steady_clock::now(); };
    return env;
}

bool VLLaunchVelmoraWithToolSelection(const std::string& velmoraPath, const std::optional<ns::Dict>& selection,
                                      VLVelmoraLaunchEnvironment environment)
{
    // Shared because polling can go on after this function has returned.
    auto env = std::make_shared<VLVelmoraLaunchEnvironment>(std::move(environment));
    const bool running = env->running();
    if (!running && !env->start(velmoraPath + "/Contents/MacOS/Velmora")) {
        VLLog(1, "Velmora could not be started from %s", velmoraPath.c_str());
        return false;
    }
    if (!selection) return true;
    ns::Dict sent = *selection;
    // A run the agent asks for is confirmed in the application.
    sent.set(velmora::kVLSelectionAutoRunKey, ns::Value(false));
    sendWhenRunning(env, std::move(sent), env->now() + kVLSelectionWaitLimit);
    // True says that the application runs or was started; the selection may still be waiting, or
    // may never arrive.
    return true;
}

} // namespace vigilor
