// Test support for the application base: an application whose end of
// process is recorded instead of taken, a text logger that keeps what it is
// given, and a scratch folder.
#pragma once

#include "appframework/application.h"
#include "base/ostream_format.h"
#include "base/text_log.h"
#include "testing/environment.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace appbase_test {

class RecordingApp : public KTApplication {
public:
    RecordingApp() = default;
    std::vector<int> exits;

protected:
    void exitProcess(int status) override { exits.push_back(status); }
};

struct LoggedMessage {
    int level;
    std::string text;
};

// Installed for its lifetime in place of the process's text logger.
class CapturedLog {
public:
    CapturedLog() : sink_(std::make_shared<Sink>()) { KT::log::set_logger(sink_); }
    ~CapturedLog() { KT::log::remove_logger(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<LoggedMessage> messages() const
    {
        std::lock_guard lock(sink_->mutex);
        return sink_->messages;
    }
    // The texts that mention `fragment`.
    std::vector<std::string> containing(const std::string& fragment) const
    {
        std::vector<std::string> found;
        for (const auto& m : messages())
            if (m.text.find(fragment) != std::string::npos)
                found.push_back(m.text);
        return found;
    }
    void clear()
    {
        std::lock_guard lock(sink_->mutex);
        sink_->messages.clear();
    }

private:
    struct Sink : KT::log::logger {
        void write(int level, const char* format, const KT::format_arg* args, std::size_t count) override
        {
            std::lock_guard lock(mutex);
            messages.push_back({level, KT::format_args(format, args, count)});
        }
        void set_level(int) override {}
        mutable std::mutex mutex;
        std::vector<LoggedMessage> messages;
    };
    std::shared_ptr<Sink> sink_;
};

// A fresh folder below the temporary folder, removed with its contents.
class ScratchDir : public velmora_test::ScratchDir {
public:
    ScratchDir() : velmora_test::ScratchDir("appbase", {.resolveLinks = true}) {}
};

using velmora_test::ScopedEnv;

} // namespace appbase_test
