// Extensions of the GUI application object (Qt's application): waiting in
// the event loop for a while without ending it.
#pragma once

#include <functional>

namespace ns {

// Dispatches Qt events of every kind, waiting for them, until seconds have
// passed (monotonic time), then returns; a wait of zero or less seconds (or
// NaN) returns at once. When until is given it is asked after each batch of
// events, and a true answer ends the wait early. Must be called on the
// thread of the QCoreApplication; without a QCoreApplication it runs the
// current ns::RunLoop until the moment instead.
void waitInEventLoopFor(double seconds, const std::function<bool()>& until = {});

} // namespace ns
