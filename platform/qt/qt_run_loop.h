// The Qt backend of ns::RunLoop: posted blocks, timers and file-descriptor
// sources served by Qt's event loop, so that a GUI program has one loop.
//
//   QApplication app(argc, argv);
//   ns::installQtMainRunLoop();         // before anything asks for RunLoop::main()
//   ns::mainQueue().async([] { ... });  // runs inside app.exec()
//   return app.exec();
//
// How the loop rides on Qt's: a post (or any change that must be looked at:
// a timer added or moved, a stop, a manual clock advanced) queues one
// invocation on the loop's thread, coalesced while one is pending; that
// invocation runs the blocks posted before it, fires the timers that are
// due and re-arms one precise QTimer for the next fire date (never on a
// manual clock: those timers fire when the clock is advanced). A source is a
// pair of QSocketNotifiers (read, write); when one fires, the descriptor is
// polled once so that the callback hears Readable, Writable, Hangup and
// Error as the epoll loop reports them.
//
// The loop's thread is the thread that made it, and it needs a Qt event
// dispatcher there: make it after the QCoreApplication (main thread) or
// inside a QThread. runOnce/runUntil/run work as on the epoll loop, by
// processing Qt events, so a wait on the main run loop keeps the windows
// alive. Sources can be added, changed and invalidated from any thread; a
// change made elsewhere reaches the notifiers at the loop's next pass.
//
// Descriptors are refused as on the epoll loop: a closed one with EBADF, a
// regular file or folder with EPERM, and a second enabled source on the
// same descriptor with EEXIST (std::system_error).
#pragma once

#include <memory>

#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"

namespace ns {

// A run loop served by the calling thread's Qt event loop. Without a clock
// it takes Clock::processDefault(). Raises std::logic_error when there is no
// QCoreApplication yet.
std::shared_ptr<RunLoop> createQtRunLoop(std::shared_ptr<Clock> clock = {});

// Makes a Qt run loop on the calling (main) thread and installs it as the
// main run loop. True when the main run loop is a Qt loop afterwards (also
// when one was installed before); false when another main loop was made
// first, which then stays.
bool installQtMainRunLoop();

// True when loop is served by Qt's event loop.
bool isQtRunLoop(const RunLoop& loop);

// Held while the calling thread processes Qt events for a purpose of its
// own (a timed wait in the event loop) that may run inside the wait of a
// run loop's pass: the Qt run loops then serve their posted blocks and
// timers inside it instead of leaving them to that pass. A modal dialog
// needs none: its deeper Qt loop is told apart by itself.
class QtEventWaitScope {
public:
    QtEventWaitScope();
    ~QtEventWaitScope();
    QtEventWaitScope(const QtEventWaitScope&) = delete;
    QtEventWaitScope& operator=(const QtEventWaitScope&) = delete;

private:
    struct Saved;
    Saved* saved_;
};

} // namespace ns
