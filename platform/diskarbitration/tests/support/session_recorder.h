// The session tests' listener: a run loop on a thread of its own as the
// callbacks' queue, and the events heard, in order, as lines
// ("appeared sda1", "disappeared sda1", "changed sda1 DAVolumePath,DAVolumeName").
//
//     diskarb_test::loop_thread callbacks;   // first: it outlives the session
//     diskarb_test::recorder heard;
//     diskarb::session s(options);
//     heard.listen(s);
//     s.start(callbacks.queue());
#pragma once

#include "platform/diskarbitration/session.h"
#include "platform/foundation/run_loop.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace diskarb_test {

class loop_thread {
public:
    loop_thread() : loop_(ns::RunLoop::create()), thread_([l = loop_] { l->run(); }) {}
    ~loop_thread() {
        loop_->stop();
        thread_.join();
    }
    ns::Queue& queue() { return *loop_; }

private:
    std::shared_ptr<ns::RunLoop> loop_;
    std::thread thread_;
};

class recorder {
public:
    // Hears the session's disks (those whose name passes the filter, when
    // one is set). Declare the recorder before the session, so that the
    // session stops before the recorder goes.
    void listen(diskarb::session& s) {
        s.register_disk_appeared([this](const ns::Dict& d) { add("appeared", d, {}); });
        s.register_disk_disappeared([this](const ns::Dict& d) { add("disappeared", d, {}); });
        s.register_description_changed([this](const ns::Dict& d, const ns::Array& keys) { add("changed", d, keys); });
    }

    void set_filter(std::function<bool(const std::string&)> wanted) {
        std::lock_guard lock(mutex_);
        wanted_ = std::move(wanted);
    }

    // Waits (up to `limit`) until `count` lines have been heard; the lines.
    std::vector<std::string> wait_for(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
        return lines_;
    }
    // Waits until a line equal to `line` has been heard, at or after the
    // `from`th line (what another process did with the same device name
    // earlier is not what a test waits for); whether it was.
    bool wait_for_line(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(10),
                       std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i)
                if (lines_[i] == line)
                    return true;
            return false;
        });
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    // Waits until the last description heard of a disk satisfies `good`;
    // whether it did.
    bool wait_for_description(const std::string& name, const std::function<bool(const ns::Dict&)>& good,
                              std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            auto it = last_.find(name);
            return it != last_.end() && good(it->second);
        });
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The last description heard of a disk.
    ns::Dict last(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = last_.find(name);
        return it == last_.end() ? ns::Dict{} : it->second;
    }

private:
    void add(const char* what, const ns::Dict& d, const ns::Array& keys) {
        const std::string name = d.string(diskarb::kDADiskDescriptionMediaBSDNameKey).value_or("?");
        std::lock_guard lock(mutex_);
        if (wanted_ && !wanted_(name))
            return;
        std::string line = std::string(what) + " " + name;
        for (std::size_t i = 0; i < keys.size(); ++i)
            line += (i == 0 ? " " : ",") + keys[i].string().value_or("");
        lines_.push_back(line);
        last_[name] = d;
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::function<bool(const std::string&)> wanted_;
    std::vector<std::string> lines_;
    std::map<std::string, ns::Dict> last_;
};

}  // namespace diskarb_test
