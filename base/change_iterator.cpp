#include "base/change_iterator.h"

#include "base/exception.h"
#include "base/text_utils.h"
#include "platform/foundation/errno_code.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace kestrune::filesystem::v1 {
namespace {

constexpr std::uint32_t ending_bits = change_stopped | change_rescan;  // 0xA0000000
constexpr int site_iterator_callback = 190;
constexpr int site_end_registration = 357;

void end_registration(const change_registration& registration) {
    if (registration.empty())
        return;
    try {
        std::error_code ec;
        remove_change_registration(registration, ec);
    } catch (const std::exception& e) {
        KT::print_exception(e, site_end_registration);
    } catch (...) {
        KT::print_unknown_exception(site_end_registration);
    }
}

}  // namespace

namespace detail {

class change_iterator_state final : public ifilesystem::iterator_state {
public:
    explicit change_iterator_state(directory_options options) : iterator_state(options) {
        pending.max_load_factor(1.0f);
        const auto bits = static_cast<std::uint32_t>(options);
        mask = ending_bits | ((bits & 0x10000) ? (change_created | change_renamed) : 0) |
               ((bits & 0x20000) ? change_modified : 0);
    }
    ~change_iterator_state() override { end_registration(take_registration()); }

    path increment(file_type& type, std::error_code& ec) noexcept override {
        ec.clear();
        type = file_type::unknown;
        std::lock_guard lock(mutex);
        if (pending.empty())
            return {};
        auto first = pending.begin();
        path out = std::move(pending.extract(first).value());
        return out;
    }
    bool at_end() const noexcept override {
        if (!done.load())
            return false;
        std::lock_guard lock(mutex);
        return pending.empty() && current.path().empty();
    }

    std::vector<path> drain() {
        std::lock_guard lock(mutex);
        std::vector<path> out;
        out.reserve(pending.size());
        while (!pending.empty())
            out.push_back(std::move(pending.extract(pending.begin()).value()));
        return out;
    }

    change_registration take_registration() {
        std::lock_guard lock(mutex);
        change_registration out = std::move(registration);
        registration = {};
        return out;
    }
    change_registration current_registration() const {
        std::lock_guard lock(mutex);
        return registration;
    }
    void set_registration(change_registration r) {
        std::lock_guard lock(mutex);
        registration = std::move(r);
    }

    // On the delivery queue.
    void take(change_batch&& batch) {
        for (const change_notification& n : batch) {
            if ((n.change_flags & mask) == 0)
                continue;
            const bool ending = (n.change_flags & ending_bits) != 0;
            if (!ending) {
                bool wanted = true;
                for (change_filter filter : filters)
                    if (filter && !filter(n)) {
                        wanted = false;
                        break;
                    }
                if (!wanted)
                    continue;
            }
            if (ending) {
                done.store(true);
                end_registration(take_registration());
            } else {
                std::lock_guard lock(mutex);
                pending.insert(n.new_path.empty() ? n.item_path : n.new_path);
            }
            if (callback) {
                try {
                    callback(current_registration());
                } catch (const std::exception& e) {
                    KT::print_exception(e, site_iterator_callback);
                } catch (...) {
                    KT::print_unknown_exception(site_iterator_callback);
                }
            }
        }
    }

    mutable std::mutex mutex;  // over pending and registration
    std::unordered_set<path> pending;
    std::atomic<bool> done{false};
    change_registration registration;
    std::function<void(const change_registration&)> callback;
    std::vector<change_filter> filters;
    std::uint32_t mask = ending_bits;
};

}  // namespace detail

bool change_is_file(const change_notification& n) { return n.item_kind == item_file; }

bool change_item_exists(const change_notification& n) {
    std::error_code ec;
    const bool there = exists(n.new_path.empty() ? n.item_path : n.new_path, ec);
    return there && !ec;
}

change_iterator::change_iterator(const path& root, directory_options options, change_iterator_config&& config,
                                 std::error_code& ec) {
    ec.clear();
    if ((static_cast<std::uint32_t>(options) & 0x30000) == 0) {
        ec = ns::errno_code(EINVAL);
        return;
    }
    auto state = std::make_shared<detail::change_iterator_state>(options);
    state->callback = std::move(config.callback);
    state->filters = std::move(config.filters);
    std::unique_ptr<change_state> saved;
    try {
        saved = load_platform_state(config.saved_state, 0);
    } catch (const nlohmann::json::exception&) {
        // Saved text that cannot be read is a position that cannot be
        // restored: the owner scans in full, as for any other.
        ec = make_error_code(platform_errc::restore_monitor);
        return;
    }
    std::weak_ptr<detail::change_iterator_state> weak = state;
    change_registration registration = start_platform_monitor(
        root, {saved.get(), config.latency_ms, 62, 0},
        [weak](change_batch&& batch) {
            if (auto s = weak.lock())
                s->take(std::move(batch));
        },
        ec);
    if (ec) {
        if (ec == detail::permission_denied_code() && any(options & directory_options::skip_permission_denied)) {
            // A root the caller cannot read is passed over: nothing to watch.
            ec.clear();
            state->done.store(true);
            state_ = std::move(state);
        }
        return;
    }
    state->set_registration(std::move(registration));
    state_ = std::move(state);
    ifilesystem::iterator_state::advance(*state_, ec);
}

change_iterator& change_iterator::increment(std::error_code& ec) noexcept {
    ec.clear();
    if (state_)
        ifilesystem::iterator_state::advance(*state_, ec);
    return *this;
}

change_iterator& change_iterator::operator++() {
    std::error_code ec;
    return increment(ec);
}

const directory_entry& change_iterator::operator*() const noexcept {
    static const directory_entry none;
    return state_ ? state_->current : none;
}

bool change_iterator::at_end() const noexcept { return !state_ || state_->at_end(); }

std::vector<path> change_iterator::pending_paths() { return state_ ? state_->drain() : std::vector<path>{}; }

bool change_iterator::finished() const noexcept { return !state_ || state_->done.load(); }

change_registration change_iterator::registration() const {
    return state_ ? state_->current_registration() : change_registration{};
}

}  // namespace kestrune::filesystem::v1
