/*
 * Turns the progress reports of several units into one percentage and supplies the engine's shared
 * markers, errors and left-out count. reset sets the number of units before fold is called. Both
 * take the same spin lock, so done and last change together even when reports come from several
 * threads.
 */
#include "clone/backup/sync_records.h"

#include "backupconfig/copy/item_copy.h"

#include <emmintrin.h>

namespace KT {

namespace {

class spin_guard {
public:
    explicit spin_guard(std::atomic_flag& flag) : flag_(flag)
    {
        while (flag_.test_and_set(std::memory_order_acquire))
            _mm_pause();
    }
    ~spin_guard() { flag_.clear(std::memory_order_release); }
    spin_guard(const spin_guard&) = delete;
    spin_guard& operator=(const spin_guard&) = delete;

private:
    std::atomic_flag& flag_;
};

}  // namespace

void ProgressCounter::reset(std::uint32_t units)
{
    spin_guard guard(lock_);
    total = units;
    scale = 100.0;
    done = 0;
    last = -1.0;
}

ProgressCounter::folded ProgressCounter::fold(double x, std::shared_ptr<Error> error)
{
    if (x <= -100.0)
        return {x, std::move(error)};
    spin_guard guard(lock_);
    if (x >= 100.0) {
        double v = last;
        // done stops at total - 1, so a further end still gives 100: with two units, three ends
        // give 50, 100, 100.
        if (done < total) {
            v = (done + 1) * scale / total;
            last = v;
            if (done + 1 < total)
                ++done;
        }
        if (v < 100.0)
            error.reset();
        return {v, std::move(error)};
    }
    if (x >= 0.0) {
        if (total == 0)
            return {x, std::move(error)};
        const double v = (x / 100.0 + done) * scale / total;
        last = v;
        return {v, std::move(error)};
    }
    // Other negative values leave the state alone and repeat the last positive percentage, so a
    // run at 40 does not drop to -1.
    return {last > 0.0 ? last : x, std::move(error)};
}

namespace backup {

const std::shared_ptr<Error>& syncDoneMarker() { return set_run_end_marker(); }
const std::shared_ptr<Error>& syncStoppedMarker() { return store_run_end_marker(); }

std::atomic<std::uint64_t>& left_out_count()
{
    static std::atomic<std::uint64_t> count{0};
    return count;
}

std::shared_ptr<Error> make_error(const char* domain, std::int64_t code, const char* english)
{
    return std::make_shared<Error>(domain, code, FS::lookup_message(english));
}

}  // namespace backup
}  // namespace KT
