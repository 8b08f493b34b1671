/*
 * Answers questions about disks over a socket, and holds the client side that asks them. A frame
 * from a peer goes to a detached thread, where answer decodes it, reads the disk and sends one
 * frame back. The threads and the destructor meet in one shared state, whose counter tells when
 * the last thread is done. On the client side, ask_service makes one exchange on a connection of
 * its own and query_smart_status decodes the result.
 */
#include "smartservice/smart_service.h"

#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/socket_paths.h"
#include "smartservice/smart_attributes.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace dmservice {

// The service's threads: one per question being read; the destructor waits
// for them.
struct smart_service::state {
    std::shared_ptr<ipc::Listener> listener;
    std::shared_ptr<ipc::Dispatcher> dispatcher;
    reader_options options;
    // Guards running and stopping. The listener, dispatcher and options are set before listening
    // starts and are not reassigned afterwards, so the threads read the options without it.
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
    bool stopping = false;
};

namespace {

// A question is one small dictionary.
constexpr std::uint32_t kMaxQuestionLength = 4096;
constexpr std::chrono::milliseconds kAnswerSendLimit{5000};

// A question that does not decode or names no device is still answered, so the client need not
// wait out its limit: a status question gets -1 with the flag 0, an attribute question an empty
// record.
void answer(const std::shared_ptr<smart_service::state>& s, const std::shared_ptr<ipc::Channel>& peer,
            const ns::Data& payload)
{
    const auto message = ipc::decodePayload(payload);
    const auto device = message ? message->string(kDeviceKey) : std::nullopt;
    if (message && message->get(kAttributesKey).boolValue(false)) {
        // The attributes: a bounded binary property list, empty for a name
        // that is not a whole disk of the disk table.
        const KT::smart_attributes record =
            device ? KT::read_smart_attributes_of_disk(*device, s->options) : KT::smart_attributes{};
        peer->sendFrame(KT::encode_attributes(record), kAnswerSendLimit);
        return;
    }
    const smart_reading reading = device ? read_smart_status(*device, s->options) : smart_reading{};
    peer->sendFrame(encode_reply(reading), kAnswerSendLimit);
}

}  // namespace

std::unique_ptr<smart_service> smart_service::start(std::shared_ptr<ipc::Listener> listener, reader_options options)
{
    auto s = std::make_shared<state>();
    s->listener = std::move(listener);
    s->options = std::move(options);
    s->dispatcher = ipc::Dispatcher::create();
    s->dispatcher->setMaxFrameLength(kMaxQuestionLength);
    // Every local user may ask: the service only reads, and names only what
    // the disk table knows.
    s->listener->setPeerPolicy([](const std::optional<ipc::PeerCredentials>&) { return ipc::PeerVerdict{true, {}}; });
    // The state owns the listener that is given this callback, so a strong reference here could
    // keep both alive for good. The peer is held weakly in its own handler for the same reason.
    std::weak_ptr<state> weak = s;
    s->listener->start(
        [weak](std::shared_ptr<ipc::Channel> peer) {
            std::weak_ptr<ipc::Channel> weakPeer = peer;
            peer->start({.frame =
                             [weak, weakPeer](ns::Data payload) {
                                 auto s = weak.lock();
                                 auto p = weakPeer.lock();
                                 if (!s || !p)
                                     return;
                                 {
                                     std::lock_guard lock(s->mutex);
                                     if (s->stopping)
                                         return;
                                     // Counted before the thread exists and under the same lock as
                                     // the stopping test, so the destructor either waits for this
                                     // thread or the question is dropped.
                                     ++s->running;
                                 }
                                 // The thread holds the state and the channel itself, so both last
                                 // until its answer is sent, even if the client has gone.
                                 std::thread([s, p, payload = std::move(payload)] {
                                     answer(s, p, payload);
                                     std::lock_guard lock(s->mutex);
                                     --s->running;
                                     s->idle.notify_all();
                                 }).detach();
                             },
                         .closed = [](int) {}});
        },
        s->dispatcher);
    return std::unique_ptr<smart_service>(new smart_service(std::move(s)));
}

smart_service::~smart_service()
{
    // Listening ends first; stopping then drops questions from connections still open, and the
    // wait gives up the mutex so that threads can count themselves down. Destruction can take as
    // long as the slowest read under way.
    state_->listener->close();
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->idle.wait(lock, [this] { return state_->running == 0; });
}

std::optional<ns::Data> ask_service(const ns::Dict& question, std::chrono::milliseconds time_limit,
                                    const std::string& socket_path, std::uint32_t max_answer)
{
    std::string path = socket_path;
    if (path.empty()) {
        auto p = ipc::socketPathForService(kServiceName, ipc::Domain::System);
        if (!p)
            return std::nullopt;
        path = *p;
    }
    // A dispatcher of the query's own: the query then also works in a
    // process that forked after the shared one started.
    auto dispatcher = ipc::Dispatcher::create();
    dispatcher->setMaxFrameLength(max_answer);
    auto channel = ipc::Channel::connect(path, nullptr, dispatcher);
    if (!channel)
        return std::nullopt;
    struct reply {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<ns::Data> answer;
        bool over = false;
    };
    // Shared with both handlers, since one of them may still run after this function has returned.
    auto r = std::make_shared<reply>();
    channel->start({.frame =
                        [r](ns::Data payload) {
                            std::lock_guard lock(r->mutex);
                            // Only the first frame counts. A close that follows leaves the answer
                            // in place.
                            if (!r->over) {
                                r->answer = std::move(payload);
                                r->over = true;
                                r->arrived.notify_all();
                            }
                        },
                    .closed =
                        [r](int) {
                            std::lock_guard lock(r->mutex);
                            r->over = true;
                            r->arrived.notify_all();
                        }});
    const auto bytes = ipc::encodePayload(question);
    std::optional<ns::Data> result;
    if (bytes && channel->sendFrame(*bytes, time_limit)) {
        std::unique_lock lock(r->mutex);
        // The predicate is tested before sleeping, so an answer that came between the send and
        // this line is not missed.
        r->arrived.wait_for(lock, time_limit, [&] { return r->over; });
        r->over = true;  // a late answer finds nobody waiting
        result = r->answer;
    }
    // The lock is released by now, so a closed handler that runs during this call can take the
    // mutex.
    channel->close();
    return result;
}

smart_reading query_smart_status(const std::string& bsd_name, std::chrono::milliseconds time_limit,
                                 const std::string& socket_path)
{
    const auto answer = ask_service(ns::Dict{{kDeviceKey, bsd_name}}, time_limit, socket_path, 64);
    if (!answer)
        return {};
    return decode_reply(*answer).value_or(smart_reading{});
}

}  // namespace dmservice
