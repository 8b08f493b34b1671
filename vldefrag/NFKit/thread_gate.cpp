/*
 * A recursive gate with a first-come queue. A thread that finds it owned by another adds its id to
 * waiters_ and sleeps until hand_on has made it the owner. hand_on wakes everyone, because all
 * waiters share signal_ and only the one whose id matches may proceed.
 */
#include "vldefrag/NFKit/thread_gate.h"

namespace vldefrag {

void thread_gate::hand_on()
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

void thread_gate::close()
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

void thread_gate::open()
{
    std::unique_lock<std::mutex> hold(lock_);
    if (!owned_ || owner_ != std::this_thread::get_id()) return;
    if (--refcnt_ == 0) hand_on();
}

void thread_gate::yield()
{
    std::unique_lock<std::mutex> hold(lock_);
    const auto me = std::this_thread::get_id();
    if (!owned_ || owner_ != me || waiters_.empty()) return;
    const unsigned saved = refcnt_;
    waiters_.push_back(me);
    refcnt_ = 0;
    hand_on();
    signal_.wait(hold, [&] { return owned_ && owner_ == me; });
    // hand_on gave this thread a count of 1; a thread that had closed three times needs its 3 back
    // to match its opens.
    refcnt_ = saved;
}

} // namespace vldefrag
