/*
 * Passes ownership from thread to thread under lock_, which guards the owner id, the nesting count
 * and the queue. close takes, nests or queues; the last open and yield both go through hand_on.
 * owned_ stays true during a hand-over, so a newcomer cannot overtake the queue.
 */
#include "vldefrag/NFKit/nf_thread_gate.h"

namespace vldefrag {

void NFThreadGate::hand_on()
{
    if (waiters_.empty()) {
        owned_ = false;
        return;
    }
    owner_ = waiters_.front();
    waiters_.pop_front();
    refcnt_ = 1;
    owned_ = true;
    signal_.notify_all();
}

void NFThreadGate::close()
{
    std::unique_lock<std::mutex> hold(lock_);
    const auto me = std::this_thread::get_id();
    if (!owned_ || owner_ == me) {
        owned_ = true;
        owner_ = me;
        ++refcnt_;
        return;
    }
    waiters_.push_back(me);
    signal_.wait(hold, [&] { return owned_ && owner_ == me; });
}

void NFThreadGate::open()
{
    std::unique_lock<std::mutex> hold(lock_);
    if (!owned_ || owner_ != std::this_thread::get_id()) return;
    if (--refcnt_ == 0) hand_on();
}

void NFThreadGate::yield()
{
    std::unique_lock<std::mutex> hold(lock_);
    const auto me = std::this_thread::get_id();
    if (!owned_ || owner_ != me || waiters_.empty()) return;
    const unsigned saved = refcnt_;
    // Queued before hand_on, behind the threads already waiting, so each of them has its turn
    // before this one returns.
    waiters_.push_back(me);
    refcnt_ = 0;
    hand_on();
    signal_.wait(hold, [&] { return owned_ && owner_ == me; });
    refcnt_ = saved;
}

} // namespace vldefrag
