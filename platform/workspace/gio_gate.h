// The gate every GIO call of this module passes. GIO loads its modules (the
// gvfs one, for the metadata that holds custom icons) on first use, from
// whichever thread asks first, such as the disk model's. A library loaded
// while the program exits, after the dynamic linker has finalized GObject,
// runs GObject's initialization a second time, which aborts the exit
// ("cannot register existing fundamental type"). So at exit, before the
// libraries are finalized, the gate closes: it waits for the calls under way
// and lets none through afterwards; the callers then answer as when GIO
// cannot read the item.
//
//   workspace::gio_pass pass;
//   if (!pass) return std::nullopt;   // the program is ending
//   ... GIO calls, while pass lives ...
#pragma once

namespace workspace {

class gio_pass {
public:
    gio_pass();
    ~gio_pass();
    gio_pass(const gio_pass&) = delete;
    gio_pass& operator=(const gio_pass&) = delete;
    // Whether the call may go on.
    explicit operator bool() const { return held_; }

private:
    bool held_ = false;
};

// Closes the gate for good, once the calls under way have ended: what the
// program's exit does (registered while the program starts).
void close_gio_gate();

}  // namespace workspace
