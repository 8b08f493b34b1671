// What the application controller's in-process tests share: the controller
// with the end of the process recorded instead of done, and an alert
// presenter that records each alert and answers as the test says.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/velmora_controller.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "testing/environment.h"
#include "testing/scratch_defaults.h"
#include "trace/log_folders.h"
#include "testing/scratch_dir.h"

namespace controller_test {

class TestController : public velmora::VelmoraController {
public:
    int exits = 0;

protected:
    TestController() = default;
    friend class KTApplication;
    void exitProcess(int) override { ++exits; }
};

class Presenter : public ns::AlertPresenter {
public:
    struct Shown {
        std::string message, informative;
        std::vector<std::string> buttons;
    };
    std::vector<Shown> shown;
    long answer = ns::kAlertFirstButtonReturn;
    long runModal(const ns::Alert& alert) override
    {
        shown.push_back({alert.messageText(), alert.informativeText(), alert.buttonTitles()});
        return answer;
    }
    void beginSheet(const ns::Alert& alert, QWidget*, std::function<void(long)> completion) override
    {
        shown.push_back({alert.messageText(), alert.informativeText(), alert.buttonTitles()});
        if (completion) completion(answer);
    }
};

// The defaults folder ("defaults") and the user's folders ("user-HOME",
// "user-XDG_DATA_HOME", ...) inside dir, for the object's scope.
class UserFolders {
public:
    explicit UserFolders(const velmora_test::ScratchDir& dir) : defaultsFolder_(dir.file("defaults"))
    {
        defaults_.emplace(ns::kUserDefaultsFolderVariable, defaultsFolder_);
        ::mkdir(dir.file("defaults").c_str(), 0700);
        for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
            const std::string folder = dir.file(std::string("user-") + variable);
            ::mkdir(folder.c_str(), 0700);
            folders_.push_back(std::make_unique<velmora_test::ScopedEnv>(variable, folder));
        }
        // The trace logs, which the launch rotates, are the test's too (a
        // process as root would take the machine's log folder).
        logs_ = dir.file("user-XDG_STATE_HOME") + "/Velmora/Logs";
        KT::trace::set_logs_root_override(logs_);
    }
    ~UserFolders()
    {
        KT::trace::set_logs_root_override({});
        velmora_test::savePendingStandardDefaultsIn(defaultsFolder_);
    }
    UserFolders(const UserFolders&) = delete;
    UserFolders& operator=(const UserFolders&) = delete;
    // The suite's log folder ("Velmora") below the test's logs root.
    std::string suiteLogs() const { return logs_ + "/com_kestrunelabs_logs/Velmora"; }

private:
    std::string defaultsFolder_;
    std::optional<velmora_test::ScopedEnv> defaults_;
    std::vector<std::unique_ptr<velmora_test::ScopedEnv>> folders_;
    std::string logs_;
};

} // namespace controller_test
