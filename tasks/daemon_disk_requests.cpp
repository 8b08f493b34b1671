/*
 * Turns each disk request into a dictionary, sends it to the daemon through VLHelperProxy and
 * hands the outcome to the caller's callback as a dissent, where status 0 means success. Requests
 * go through ask(), which queues the call with run() and reads the reply with dissentOf().
 * unlock() queues its own job because it has a passphrase to wipe and a second result to return.
 * knows() needs no daemon and looks in sysfs on the caller's thread.
 */
#include "tasks/daemon_disk_requests.h"

#include <future>

#include "base/async_queue.h"
#include "daemon/protocol/daemon_protocol.h"
#include "platform/iokit/device_names.h"
#include "tasks/helper_proxy.h"

namespace {

// The answer of the daemon as a request's outcome. Its own answers carry
// "status"; the proxy's safe answer for a failed call carries "info".
diskarb::dissent dissentOf(const std::string& selector, const ns::Dict& reply)
{
    // The presence of "status" decides, not its value, so a 0 is returned here as success.
    if (const auto status = reply.int64("status"))
        return diskarb::dissent{static_cast<std::uint32_t>(*status), reply.get("text").stringValue()};
    const std::string info = reply.get("info").stringValue();
    // This refusal is recognised by its exact text, so the prefix and wording must stay equal to
    // what arrives in "info"; otherwise it would be reported as a plain error.
    if (info == "velmorad: " + vld::notAuthorisedText(selector))
        return diskarb::dissent{diskarb::kNotPrivilegedStatus, info};
    return diskarb::dissent{diskarb::kErrorStatus, info.empty() ? std::string("velmorad: no answer") : info};
}

class DaemonDiskRequests final : public diskarb::request_client {
public:
    explicit DaemonDiskRequests(std::string sysfsRoot)
        : sysfsRoot_(std::move(sysfsRoot)), queue_("com.kestrunelabs.velmora.diskrequests", true,
                                                   KT::async::priority_high)
    {
    }

    bool knows(const std::string& bsd_name) const override
    {
        return iokit::device_names(sysfsRoot_).exists(bsd_name);
    }

    void mount(const std::string& bsd_name, const std::optional<std::string>& path,
               const std::vector<std::string>& args, diskarb::request_done done) override
    {
        ns::Array list;
        for (const auto& a : args) list.push_back(ns::Value(a));
        ns::Dict request{{"dev", bsd_name}, {"args", list}};
        // The key is left out when no path was given, which keeps that case distinct from an empty
        // path.
        if (path) request.set("path", ns::Value(*path));
        ask("mountDisk:", std::move(request), std::move(done));
    }

    void unmount(const std::string& bsd_name, std::uint32_t flags, diskarb::request_done done) override
    {
        // Widening to 64 bits keeps the flags non-negative: 0xFFFFFFFF travels as 4294967295, not
        // -1.
        ask("unmountDisk:", ns::Dict{{"dev", bsd_name}, {"flags", static_cast<std::int64_t>(flags)}}, std::move(done));
    }

    void eject(const std::string& bsd_name, diskarb::request_done done) override
    {
        ask("ejectDisk:", ns::Dict{{"dev", bsd_name}}, std::move(done));
    }

    void rename(const std::string& bsd_name, const std::string& name, diskarb::request_done done) override
    {
        ask("renameDisk:", ns::Dict{{"dev", bsd_name}, {"name", name}}, std::move(done));
    }

    void claim(const std::string& bsd_name, diskarb::request_done done) override
    {
        ask("claimDisk:", ns::Dict{{"dev", bsd_name}}, std::move(done));
    }

    void unclaim(const std::string& bsd_name) override
    {
        // There is no callback to tell, so the outcome is dropped; ask() tests for an empty one.
        ask("releaseDiskClaim:", ns::Dict{{"dev", bsd_name}}, nullptr);
    }

    void unlock(const std::string& bsd_name, diskarb::secret passphrase, unlock_done done) override
    {
        // The passphrase goes to the daemon once, as data; the request's
        // bytes are wiped after the call (the secret wipes its own).
        auto held = std::make_shared<diskarb::secret>(std::move(passphrase));
        // std::function may copy its callable, and the shared pointer makes all copies refer to
        // one secret, so a single wipe is enough for them.
        run([bsd_name, held, done = std::move(done)] {
            ns::Data bytes(held->data(), held->size());
            // Must follow the construction of bytes, which reads from this buffer.
            held->wipe();
            const ns::Dict request{{"dev", bsd_name}, {"passphrase", bytes}};
            auto proxy = VLHelperProxy::shared();
            const ns::Dict reply = proxy ? proxy->callDictionary("unlockDisk:", request)
                                         : ns::Dict{{"error", "failed"}, {"info", "velmorad: not connected"}};
            // Wiped before the callback runs, so a slow one does not prolong the life of these
            // bytes.
            bytes.wipe();
            const diskarb::dissent d = dissentOf("unlockDisk:", reply);
            // The "unlocked" text is passed on only with status 0; a failure gives an empty
            // string.
            if (done) done(d, d.status == 0 ? reply.get("unlocked").stringValue() : std::string());
        });
    }

    void lock(const std::string& bsd_name, diskarb::request_done done) override
    {
        ask("lockDisk:", ns::Dict{{"dev", bsd_name}}, std::move(done));
    }

private:
    // The selector is kept as a bare pointer until the job runs, so callers must pass a string
    // literal or something that lives as long.
    void ask(const char* selector, ns::Dict request, diskarb::request_done done)
    {
        run([selector, request = std::move(request), done = std::move(done)] {
            // Looked up when the job runs, not when it is queued, so a waiting request uses the
            // proxy of that moment. Without one, the stand-by reply has no "status", and
            // dissentOf() makes it kErrorStatus with "velmorad: not connected".
            auto proxy = VLHelperProxy::shared();
            const ns::Dict reply = proxy ? proxy->callDictionary(selector, request)
                                         : ns::Dict{{"error", "failed"}, {"info", "velmorad: not connected"}};
            // Runs inside the queued job, so a slow callback holds up the requests behind it.
            if (done) done(dissentOf(selector, reply));
        });
    }

    void run(std::function<void()> work)
    {
        // An exception from the work is held in the task's shared state and does not leave through
        // the queue's thread.
        queue_.async(std::packaged_task<void()>(std::move(work)));
    }

    const std::string sysfsRoot_;
    KT::async::queue queue_;
};

} // namespace

std::shared_ptr<diskarb::request_client> VLMakeDaemonDiskRequests(std::string sysfsRoot)
{
    // No connection is made here; the proxy is first asked for when a request runs.
    return std::make_shared<DaemonDiskRequests>(std::move(sysfsRoot));
}
