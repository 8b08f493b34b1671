// What the pages' tests share: running the main queue until a condition
// holds.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace pages_test {

// Runs the main queue until done answers true; false after 10 s.
inline bool runUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace pages_test
