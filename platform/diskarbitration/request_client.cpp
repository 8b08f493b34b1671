/*
 * Turns disk requests into calls on the blocking disk functions and their errno results into
 * request statuses. The client's methods only pack their arguments into a work item; the worker
 * takes items in order, runs the matching perform function and passes its answer to the
 * completion. Granted claims stay in a map that the worker fills and unclaim empties, under the
 * mutex that also guards the queue. The perform functions keep no state of their own, so they can
 * also be called directly, without a client.
 */
#include "platform/diskarbitration/request_client.h"

#include "platform/iokit/device_names.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace diskarb {

namespace {

// The message passes through unchanged while the errno is wrapped: EBUSY (16) becomes 0xC010, and
// 0 stays 0.
dissent from_result(const request_result& r)
{
    return dissent{unix_status(r.status), r.message};
}

// Runs requests one after the other on a thread of its own, so that the
// caller is answered at once and a slow unmount holds up nobody.
class local_client final : public request_client {
public:
    local_client(request_places places, uid_t user) : places_(std::move(places)), user_(user)
    {
        // Started in the body, once every member is built, because run() uses the mutex and the
        // queue at once.
        worker_ = std::thread([this] { run(); });
    }
    // Requests already queued still run and get their completions before the join returns, so this
    // can block for as long as they take. It must not run on the worker itself, which cannot join
    // itself.
    ~local_client() override
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

    bool knows(const std::string& bsd_name) const override
    {
        return iokit::device_names(places_.sysfs_root).exists(bsd_name);
    }

    void mount(const std::string& bsd_name, const std::optional<std::string>& path,
               const std::vector<std::string>& args, request_done done) override
    {
        queue([this, bsd_name, path, args, done] { done(perform_mount(bsd_name, path, args, user_, places_)); });
    }

    void unmount(const std::string& bsd_name, std::uint32_t flags, request_done done) override
    {
        queue([this, bsd_name, flags, done] { done(perform_unmount(bsd_name, flags, places_)); });
    }

    void eject(const std::string& bsd_name, request_done done) override
    {
        queue([this, bsd_name, done] { done(perform_eject(bsd_name, places_)); });
    }

    void rename(const std::string& bsd_name, const std::string& name, request_done done) override
    {
        queue([this, bsd_name, name, done] { done(perform_rename(bsd_name, name, places_)); });
    }

    // The claim is taken without the mutex, which covers only the map. It is released again before
    // the completion runs, so a completion may call back into the client.
    void claim(const std::string& bsd_name, request_done done) override
    {
        queue([this, bsd_name, done] {
            std::unique_ptr<exclusive_claim> claim;
            const dissent d = perform_claim(bsd_name, places_, claim);
            if (claim) {
                std::lock_guard lock(mutex_);
                claims_[bsd_name] = std::move(claim);
            }
            done(d);
        });
    }

    // Acts at once on the caller's thread, ahead of anything queued, so it finds a claim only
    // after the worker has stored it. A name without a claim is ignored.
    void unclaim(const std::string& bsd_name) override
    {
        // Declared before the lock so that it is destroyed after it: the claim ends with the mutex
        // already free.
        std::unique_ptr<exclusive_claim> gone;
        std::lock_guard lock(mutex_);
        if (auto it = claims_.find(bsd_name); it != claims_.end()) {
            gone = std::move(it->second);
            claims_.erase(it);
        }
    }

    void unlock(const std::string& bsd_name, secret passphrase, unlock_done done) override
    {
        // std::function needs a copyable target, so the work shares one passphrase instead of
        // copying it, and can still hand it over as modifiable to be wiped.
        auto held = std::make_shared<secret>(std::move(passphrase));
        queue([this, bsd_name, held, done] {
            std::string unlocked;
            const dissent d = perform_unlock(bsd_name, *held, places_, unlocked);
            done(d, unlocked);
        });
    }

    void lock(const std::string& bsd_name, request_done done) override
    {
        queue([this, bsd_name, done] { done(perform_lock(bsd_name, places_)); });
    }

private:
    void queue(std::function<void()> work)
    {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        }
        wake_.notify_one();
    }

    void run()
    {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
                // Reached with an empty queue only when stopping, so leftover work is finished
                // first.
                if (work_.empty())
                    return;
                next = std::move(work_.front());
                work_.pop_front();
            }
            // Runs without the mutex, so other threads can queue requests meanwhile.
            next();
        }
    }

    const request_places places_;
    const uid_t user_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    // Claims still here are released when the client is destroyed, after the worker has ended.
    std::map<std::string, std::unique_ptr<exclusive_claim>> claims_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace

dissent perform_mount(const std::string& bsd_name, const std::optional<std::string>& path,
                      const std::vector<std::string>& args, uid_t for_user, const request_places& places)
{
    if (path)
        return dissent{unix_status(ENOTSUP), "mounting at a chosen folder is not supported"};
    mount_options o;
    // Arguments other than the two looked for here are ignored.
    o.read_only = std::find(args.begin(), args.end(), "rdonly") != args.end();
    o.private_mount = std::find(args.begin(), args.end(), "nobrowse") != args.end();
    o.for_user = for_user;
    return from_result(mount_volume(bsd_name, o, places));
}

dissent perform_unmount(const std::string& bsd_name, std::uint32_t flags, const request_places& places)
{
    const bool force = flags & kUnmountForce;
    if (!(flags & kUnmountWhole))
        return from_result(unmount_volume(bsd_name, force, places));
    const iokit::device_names names(places.sysfs_root);
    // Starts from the whole disk even when given a partition: sdb1 covers its sibling sdb2 too.
    for (const auto& name : descendants_deepest_first(names.whole_disk(bsd_name), places.sysfs_root)) {
        const auto r = unmount_volume(name, force, places);
        // EINVAL means nothing of that name is mounted, which is normal for some of the names.
        // Another error ends the loop, and volumes unmounted before it stay unmounted.
        if (r.status != 0 && r.status != EINVAL)
            return from_result(r);
    }
    return {};
}

dissent perform_eject(const std::string& bsd_name, const request_places& places)
{
    // Never forced, so a volume in use makes the eject fail.
    return from_result(eject_disk(bsd_name, false, places));
}

dissent perform_rename(const std::string& bsd_name, const std::string& name, const request_places& places)
{
    return from_result(rename_volume(bsd_name, name, places));
}

dissent perform_unlock(const std::string& bsd_name, secret& passphrase, const request_places& places,
                       std::string& unlocked)
{
    const auto r = unlock_volume(bsd_name, passphrase, places);
    // Wiped whether or not the unlock succeeded, so another try needs the passphrase anew.
    passphrase.wipe();
    unlocked = r.status == 0 ? r.unlocked : std::string();
    // A wrong passphrase is a refused authorisation, as the unlock's callers
    // report it.
    return dissent{r.status == EPERM ? unix_status(EACCES) : unix_status(r.status), r.message};
}

dissent perform_lock(const std::string& bsd_name, const request_places& places)
{
    return from_result(lock_volume(bsd_name, places));
}

dissent perform_claim(const std::string& bsd_name, const request_places& places,
                      std::unique_ptr<exclusive_claim>& claim)
{
    std::error_code ec;
    claim = exclusive_claim::take(bsd_name, places, ec);
    if (claim)
        return {};
    // Busy gets its own status, so callers can tell a held disk from other failures, which are
    // wrapped as usual: ENOENT (2) gives 0xC002.
    return dissent{ec == std::errc::device_or_resource_busy ? kExclusiveAccessStatus : unix_status(ec.value()),
                   ec.message()};
}

std::shared_ptr<request_client> make_local_request_client(request_places places, uid_t for_user)
{
    return std::make_shared<local_client>(std::move(places), for_user);
}

}  // namespace diskarb
