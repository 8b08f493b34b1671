// Test support: a change history kept in a file, so that it outlives the
// process that reads it. Each change a test makes is appended with the next
// event number; a walk started after position N replays the events after N
// and then the end of the history. A position is the text
// {"evid":N,"uuid":"J"}.
#pragma once

#include "base/change_monitor.h"
#include "clone/backup/iteration/iterator.h"

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace engine_test {

namespace fsv = kestrune::filesystem::v1;

class journal_source final : public KT::backup::change_source {
public:
    explicit journal_source(std::string file) : file_(std::move(file)) {}

    // Appends one change (`to`: the new name of a rename).
    void record(const std::string& path, std::uint32_t flags, const std::string& to = "")
    {
        std::ofstream out(file_, std::ios::app);
        out << (last() + 1) << '\t' << flags << '\t' << path << '\t' << to << '\n';
    }

    std::uint64_t last() const
    {
        std::uint64_t id = 0;
        each([&](std::uint64_t n, std::uint32_t, const std::string&, const std::string&) { id = n; });
        return id;
    }

    static std::string position(std::uint64_t id) { return "{\"evid\":" + std::to_string(id) + ",\"uuid\":\"J\"}"; }

    std::string current_state(const KT::FS::path&, std::error_code&) override { return position(last()); }

    std::shared_ptr<KT::backup::change_feed> start(const KT::FS::path&, const std::string& state,
                                                   fsv::change_callback handler, std::error_code& ec) override
    {
        const auto at = state.find("\"evid\":");
        if (at == std::string::npos) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return nullptr;
        }
        const std::uint64_t after = std::stoull(state.substr(at + 7));
        fsv::change_batch batch;
        each([&](std::uint64_t n, std::uint32_t flags, const std::string& p, const std::string& to) {
            if (n <= after) return;
            fsv::change_notification e;
            e.item_path = fsv::path(p);
            e.new_path = fsv::path(to);
            e.event_id = n;
            e.change_flags = flags;
            batch.push_back(e);
        });
        fsv::change_notification end;
        end.change_flags = fsv::change_stopped | fsv::change_history_done;
        batch.push_back(end);
        handler(std::move(batch));
        return std::make_shared<feed>();
    }

private:
    struct feed final : KT::backup::change_feed {
        bool alive() const override { return true; }
        std::string serialize(std::uint64_t id) const override { return position(id); }
    };

    template <class F>
    void each(F f) const
    {
        std::ifstream in(file_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, flags, p, to;
            std::getline(fields, id, '\t');
            std::getline(fields, flags, '\t');
            std::getline(fields, p, '\t');
            std::getline(fields, to, '\t');
            if (!id.empty()) f(std::stoull(id), static_cast<std::uint32_t>(std::stoul(flags)), p, to);
        }
    }

    std::string file_;
};

}  // namespace engine_test
