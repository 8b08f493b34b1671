// A text logger (KT::log) for tests that keeps every message with its
// level. Install it with KT::log::set_logger and read the lines back.
#pragma once

#include "base/ostream_format.h"
#include "base/text_log.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmora_test {

class TextLogCapture : public KT::log::logger {
public:
    void write(int level, const char* format, const KT::format_arg* args, std::size_t count) override
    {
        std::ostringstream os;
        KT::ostream_format(os, format, args, count);
        std::lock_guard lock(mutex_);
        entries_.emplace_back(level, os.str());
    }
    void set_level(int) override {}

    // Every message's text, in order.
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& entry : entries_) out.push_back(entry.second);
        return out;
    }
    // Every message with its level, in order.
    std::vector<std::pair<int, std::string>> entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // How many messages read exactly line.
    std::size_t count(const std::string& line) const
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second == line; }));
    }
    // The messages of that level that begin with prefix.
    std::vector<std::string> linesStartingWith(int level, const std::string& prefix) const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [l, text] : entries_) {
            if (l == level && text.rfind(prefix, 0) == 0) out.push_back(text);
        }
        return out;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> entries_;
};

} // namespace velmora_test
