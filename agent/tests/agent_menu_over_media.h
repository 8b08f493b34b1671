// Test support: the agent's status menu fed by its controller's media
// lists, as the agent's launch wires them (offscreen, no tray, timers
// that never fire), with the agent's and the main application's settings
// in a scratch folder.
#pragma once

#include <QAction>
#include <QMenu>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent_ui_controller.h"
#include "agent/velmora_controller.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "testing/scratch_dir.h"

namespace agent_test {

struct MenuOverMedia {
    explicit MenuOverMedia(const std::string& name) : dir(name)
    {
        vigilor::VLAgentUIController::Environment env;
        env.agent = agent;
        env.application = main;
        env.trayAvailable = [] { return false; };
        env.after = [](std::chrono::milliseconds, std::function<void()>) {};
        ui = std::make_unique<vigilor::VLAgentUIController>(std::move(env));
        ui->showWindow();
        controller->initializeMedia(
            ns::NotificationCenter::defaultCenter(), ns::RunLoop::main(),
            [this](const KTMediaList& list) { ui->setDevices(list); },
            [this](const KTMediaList& list) { ui->setVolumes(list); });
    }
    // The menu's items before the fixed tail by kernel name, "-" for a separator.
    std::vector<std::string> driveItems() const
    {
        std::vector<std::string> out;
        const QList<QAction*> actions = ui->menu()->actions();
        for (qsizetype i = 0; i < actions.size() - ui->staticItems(); ++i)
            out.push_back(actions[i]->isSeparator() ? "-" : actions[i]->objectName().toStdString());
        return out;
    }

    velmora_test::ScratchDir dir;
    std::shared_ptr<ns::UserDefaults> agent = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    std::shared_ptr<ns::UserDefaults> main = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    std::unique_ptr<vigilor::VLAgentUIController> ui;
    std::shared_ptr<vigilor::VelmoraController> controller =
        vigilor::VelmoraController::create(agent, [] { return false; });
};

} // namespace agent_test
