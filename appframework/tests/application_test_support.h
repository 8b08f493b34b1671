// Test support for the application base: an application whose end of
// process is recorded instead of taken, a text logger that keeps what it is
// given, and a scratch folder.
#pragma once

#include "appframework/application.h"
#include "base/ostream_format.h"
#include "base/text_log.h"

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
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "appbase-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp failed";
        path_ = std::filesystem::canonical(pattern).string();
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets an environment variable for its lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name))
    {
        if (const char* old = std::getenv(name_.c_str()))
            old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace appbase_test
