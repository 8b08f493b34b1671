/*
 * Lets the processes on one message bus agree on who uses a disk, with one bus name per disk as
 * the lock. claimMedia reduces a medium to its topmost disk, nests if this process holds that disk
 * already, and otherwise queues the answer behind a single request that nameAnswered settles;
 * releaseClaimOnMedia counts down and gives the name back at zero. Beside the lock, notices tell
 * the processes about claims and their ends: holders_ records the others' claims from them, and
 * the media controller hears of each end. The locked sections of mutex_ cover only this
 * bookkeeping, while bus calls, notices and answers happen outside them. Without a notification
 * center, claims are counted in this process alone.
 */
#include "tasks/media_claims.h"

#include <cstdio>

#include "base/utilities.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/main_queue.h"
#include "platform/ipc/peer_credentials.h"
#include "tasks/task_text.h"

namespace {

constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
// RequestName: fail at once rather than wait in the name's queue.
constexpr std::uint32_t kDoNotQueue = 4;
// RequestName's answers that make this connection the owner.
constexpr std::uint64_t kPrimaryOwner = 1;
// Also a success: the name is held by this very connection.
constexpr std::uint64_t kAlreadyOwner = 4;
// How often a claim asks again when its holder let go while it asked who
// that was.
constexpr int kAttempts = 3;

// The bus driver's name is also the name of its interface, which is why kBus appears twice.
dbus::MethodCall busCall(const char* member, std::vector<dbus::Argument> arguments)
{
    return {kBus, kBusPath, kBus, member, std::move(arguments)};
}

// The disk a claim of the media stands for: its topmost ancestor.
std::string diskOf(const std::shared_ptr<KTMedia>& media)
{
    auto top = media->progenitor();
    return top ? top->bsdName() : media->bsdName();
}

// The process as people know it: its program, with its id.
std::string describeProcess(std::uint64_t pid)
{
    std::string program = ipc::processProgramName(static_cast<pid_t>(pid));
    // The id still tells the holder apart when its program can't be named: "a program (process
    // 812)".
    if (program.empty()) program = VLLocalized("a program");
    return VLFormat(VLLocalized("%@ (process %@)"), {program, std::to_string(pid)});
}

std::string refusalFor(const std::string& disk, const std::string& holder)
{
    return VLFormat(VLLocalized("The disk %@ is in use by %@."), {disk, holder});
}

} // namespace

// Examples: "sda" stays "sda", "dm_0" becomes "dm_5f0", "0disk" becomes "_0disk" and an empty name
// becomes "_". Every process must build the same name for a disk, or their claims would not meet.
std::string VLMediaClaimBusName(const std::string& diskName)
{
    // A bus name's element holds letters, digits, '_' and '-' and does not
    // begin with a digit: anything else is written as _XX (hexadecimal).
    std::string element;
    // Unsigned, so that a byte such as 0xe9 prints as two digits; a negative char would be widened
    // to eight and cut off by the four-byte buffer.
    for (const unsigned char c : diskName) {
        // '_' is legal in a bus name but missing here on purpose: as it starts an escape, it has
        // to be escaped itself.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            element += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "_%02x", c);
            element += hex;
        }
    }
    if (element.empty() || (element[0] >= '0' && element[0] <= '9')) element.insert(0, "_");
    return "com.kestrunelabs.Velmora.Claim." + element;
}

// Listening is a separate step because weak_from_this gives an empty pointer until a shared_ptr
// owns the object, which is not yet so in the constructor.
std::shared_ptr<VLMediaClaimsAdapter> VLMediaClaimsAdapter::create(
    std::shared_ptr<KTMediaController> controller, std::shared_ptr<ns::DistributedNotificationCenter> center)
{
    auto adapter = std::shared_ptr<VLMediaClaimsAdapter>(new VLMediaClaimsAdapter(controller, center));
    adapter->listen();
    return adapter;
}

VLMediaClaimsAdapter::VLMediaClaimsAdapter(std::shared_ptr<KTMediaController> controller,
                                           std::shared_ptr<ns::DistributedNotificationCenter> center)
    : controller_(controller), center_(std::move(center))
{
    if (center_)
        self_ = center_->uniqueName();
}

VLMediaClaimsAdapter::~VLMediaClaimsAdapter()
{
    tokens_.clear();
    // Claims still held end with the adapter: the names go back to the bus.
    if (!center_)
        return;
    // A disk claimed several times is given back once, since the bus knows one owner and not the
    // count. Entries at 0 were given back earlier.
    for (const auto& [disk, state] : disks_)
        if (state.held > 0) {
            center_->connection()->callAsync(busCall("ReleaseName", {VLMediaClaimBusName(disk)}),
                                             [](const dbus::Reply&) {});
            center_->postNotification(kKTMediaNotificationDidReleaseClaim, disk);
        }
}

void VLMediaClaimsAdapter::listen()
{
    if (!center_)
        return;
    std::weak_ptr<VLMediaClaimsAdapter> weak = weak_from_this();
    // Own claims are skipped, so holders_ lists other connections only and claimedElsewhere can
    // answer from it directly.
    tokens_.push_back(center_->addObserver(VLMediaNotificationDidClaim, [weak](const auto& notice) {
        auto self = weak.lock();
        if (!self || notice.sender == self->self_)
            return;
        std::lock_guard lock(self->mutex_);
        self->holders_[notice.object].insert(notice.sender);
    }));
    tokens_.push_back(center_->addObserver(kKTMediaNotificationDidReleaseClaim, [weak](const auto& notice) {
        auto self = weak.lock();
        if (!self)
            return;
        {
            // The lock ends before claimEnded, because the controller may come back to this
            // adapter, for instance through claimedElsewhere.
            std::lock_guard lock(self->mutex_);
            auto it = self->holders_.find(notice.object);
            if (it != self->holders_.end()) {
                it->second.erase(notice.sender);
                if (it->second.empty())
                    self->holders_.erase(it);
            }
        }
        // Every process probes the disk again, the releasing one included.
        self->claimEnded(notice.object);
    }));
    // Covers a process that leaves the bus without announcing a release; otherwise its disks would
    // count as claimed for good.
    tokens_.push_back(center_->addDepartureObserver([weak](const std::string& sender) {
        auto self = weak.lock();
        if (!self)
            return;
        std::vector<std::string> ended;
        {
            std::lock_guard lock(self->mutex_);
            for (auto it = self->holders_.begin(); it != self->holders_.end();) {
                // A disk's claim ends only with its last holder. If :1.5 leaves while sda lists
                // :1.5 and sdb lists :1.5 and :1.7, then sda ends and sdb stays with :1.7.
                if (it->second.erase(sender) && it->second.empty()) {
                    ended.push_back(it->first);
                    it = self->holders_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& name : ended)
            self->claimEnded(name);
    }));
}

void VLMediaClaimsAdapter::claimEnded(const std::string& bsdName)
{
    if (auto controller = controller_.lock())
        controller->claimWasReleased(bsdName);
}

// The answer comes later through the main queue and never from within this call, even when it is
// known at once. A null medium is refused with an empty text.
void VLMediaClaimsAdapter::claimMedia(const std::shared_ptr<KTMedia>& media, Answer done)
{
    if (!media) {
        ns::mainQueue().async([done] {
            if (done) done(false, {});
        });
        return;
    }
    // Partitions share the claim of their disk: claiming sda1 and then sda2 counts twice on sda.
    const std::string disk = diskOf(media);
    {
        std::lock_guard lock(mutex_);
        Disk& state = disks_[disk];
        if (state.held > 0) {
            // This process holds the disk already: its claims nest.
            ++state.held;
            ns::mainQueue().async([done] {
                if (done) done(true, {});
            });
            return;
        }
        // Claims made while the bus is being asked join this list and share the one request. Three
        // of them granted together set held to 3 and need three releases.
        state.waiting.push_back(std::move(done));
        if (state.asking)
            return;
        state.asking = true;
    }
    if (!center_) {
        ns::mainQueue().async([self = shared_from_this(), disk] { self->nameAnswered(disk, true, {}); });
        return;
    }
    // Asks the bus for the disk's name; when another connection owns it,
    // asks who that is. The answers come on the connection's thread.
    auto bus = center_->connection();
    std::weak_ptr<VLMediaClaimsAdapter> weak = weak_from_this();
    // The function calls itself to retry, so it refers to itself weakly; a strong capture would
    // keep it alive forever. The strong reference is the one in asks_, which nameAnswered removes.
    auto ask = std::make_shared<std::function<void(int)>>();
    std::weak_ptr<std::function<void(int)>> weakAsk = ask;
    *ask = [weak, weakAsk, bus, disk](int attempt) {
        const std::string name = VLMediaClaimBusName(disk);
        bus->callAsync(busCall("RequestName", {name, kDoNotQueue}), [weak, weakAsk, bus, disk, name,
                                                                     attempt](const dbus::Reply& r) {
            auto self = weak.lock();
            if (!self)
                return;
            if (!r.ok() || r.arguments.empty()) {
                // No bus to agree on: the claim holds in this process only
                // (the writer's exclusive open still guards the raw disk).
                KTLogWarning("claim of %s not shared with the session: %s", disk.c_str(),
                             r.error ? r.error->message.c_str() : "no answer");
                self->nameAnswered(disk, true, {});
                return;
            }
            // An answer that is no number counts as 0 and so as not owned, which leads on to the
            // question who the owner is.
            const auto answer = r.arguments[0].asUInt64().value_or(0);
            if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
                self->nameAnswered(disk, true, {});
                return;
            }
            // The answer is the holder's unique connection name, which the next call turns into a
            // process id for the refusal text.
            bus->callAsync(busCall("GetNameOwner", {name}), [weak, weakAsk, bus, disk,
                                                             attempt](const dbus::Reply& owner) {
                auto self = weak.lock();
                if (!self)
                    return;
                const auto unique = owner.ok() && !owner.arguments.empty() ? owner.arguments[0].asString()
                                                                           : std::nullopt;
                if (!unique) {
                    // The holder let go meanwhile: ask again.
                    auto again = weakAsk.lock();
                    // Attempts count from 0, so with kAttempts at 3 the name is requested at most
                    // three times: after attempt 2 the sum is 3 and the claim is refused.
                    if (again && attempt + 1 < kAttempts)
                        (*again)(attempt + 1);
                    else
                        self->nameAnswered(disk, false,
                                           refusalFor(disk, VLLocalized("another program of the suite")));
                    return;
                }
                bus->callAsync(busCall("GetConnectionUnixProcessID", {*unique}),
                               [weak, disk](const dbus::Reply& process) {
                                   auto self = weak.lock();
                                   if (!self)
                                       return;
                                   const auto pid = process.ok() && !process.arguments.empty()
                                                        ? process.arguments[0].asUInt64()
                                                        : std::nullopt;
                                   // The claim is refused either way; the process id only decides
                                   // how precisely the holder is named.
                                   self->nameAnswered(
                                       disk, false,
                                       refusalFor(disk, pid ? describeProcess(*pid)
                                                            : VLLocalized("another program of the suite")));
                               });
            });
        });
    };
    // The asking function lives until the answer is in.
    auto keep = ask;
    {
        // Stored before the first request goes out. The answer comes on another thread, and if it
        // ran first, its erase would find nothing and the entry would stay behind.
        std::lock_guard lock(mutex_);
        asks_[disk] = std::move(keep);
    }
    (*ask)(0);
}

void VLMediaClaimsAdapter::nameAnswered(const std::string& disk, bool granted, const std::string& refusal)
{
    std::vector<Answer> answers;
    {
        std::lock_guard lock(mutex_);
        Disk& state = disks_[disk];
        // Emptying the list, clearing asking and raising held happen under one lock. A claim
        // arriving alongside sees either the running request or the finished result, and its
        // answer can't be left waiting.
        answers.swap(state.waiting);
        state.asking = false;
        if (granted)
            state.held += static_cast<int>(answers.size());
        asks_.erase(disk);
    }
    // Sent once when the disk is acquired. Nested claims and refusals are not announced.
    if (granted && center_ && !answers.empty())
        center_->postNotification(VLMediaNotificationDidClaim, disk);
    ns::mainQueue().async([answers = std::move(answers), granted, refusal] {
        for (const auto& done : answers)
            if (done) done(granted, refusal);
    });
}

void VLMediaClaimsAdapter::releaseClaimOnMedia(const std::shared_ptr<KTMedia>& media)
{
    if (!media)
        return;
    const std::string disk = diskOf(media);
    {
        std::lock_guard lock(mutex_);
        auto it = disks_.find(disk);
        // A release without a granted claim is ignored, including one made while the bus is still
        // being asked, when held is 0.
        if (it == disks_.end() || it->second.held == 0)
            return;
        // With held at 3 the first two releases stop here and the third gives the name back.
        if (--it->second.held > 0)
            return;
    }
    if (!center_)
        return;
    // The name is given back before the notice goes out, so that a process which claims the disk
    // on hearing it finds the name free.
    center_->connection()->callAsync(busCall("ReleaseName", {VLMediaClaimBusName(disk)}), [](const dbus::Reply&) {});
    center_->postNotification(kKTMediaNotificationDidReleaseClaim, disk);
}

// Knows only what was announced while this adapter was listening, under the names of whole disks.
// Ownership itself is decided by the bus in claimMedia.
bool VLMediaClaimsAdapter::claimedElsewhere(const std::string& bsdName) const
{
    std::lock_guard lock(mutex_);
    return holders_.count(bsdName) != 0;
}

std::map<std::string, int> VLMediaClaimsAdapter::heldClaims() const
{
    std::lock_guard lock(mutex_);
    std::map<std::string, int> held;
    // disks_ keeps an entry after its last release or a refusal, so those at 0 are left out.
    for (const auto& [disk, state] : disks_)
        if (state.held > 0) held[disk] = state.held;
    return held;
}

std::shared_ptr<VLMediaClaimsAdapter> VLInstallTaskMediaClaims(std::shared_ptr<KTMediaController> controller,
                                                              std::shared_ptr<ns::DistributedNotificationCenter> center)
{
    // A null center is accepted here: the adapter then grants claims within this process only.
    auto claims = VLMediaClaimsAdapter::create(std::move(controller), std::move(center));
    VLSetTaskMediaClaims(claims);
    return claims;
}
