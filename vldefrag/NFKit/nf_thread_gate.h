// A recursive lock that hands ownership to waiting threads in the order
// they arrived. The task threads take turns on the volume through it.
//
//   gate.close();   // wait for the gate (or take it again)
//   gate.yield();   // let every thread waiting now have it once
//   gate.open();    // give it up (the last open hands it on)
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vldefrag {

class NFThreadGate {
public:
    void close();
    void open();
    void yield();

private:
    void hand_on();  // with lock_ held and refcnt_ 0
    std::mutex lock_;
    std::condition_variable signal_;
    std::thread::id owner_;
    bool owned_ = false;
    unsigned refcnt_ = 0;
    std::deque<std::thread::id> waiters_;
};

} // namespace vldefrag
