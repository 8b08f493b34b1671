// KT::chrono::reference_clock: the time of the maker's time service where the
// machine's own clock lags it noticeably.
//
//   auto t = KT::chrono::reference_clock::now();   // never waits for the network
//   if (KT::chrono::reference_clock::has_reference() &&
//       KT::chrono::reference_clock::offset() >= 2'000'000) report_drift();
//
// One process-wide state behind a one-byte spin lock; no instances. The
// reference comes from one asynchronous GET of <service URL>/api/time/api.php
// (a JSON object with "time_ms"), corrected by half the round trip; it is
// refreshed every hour while it corrects the clock (offset of 5 s or more)
// and every six hours otherwise. A machine clock that is ahead of the
// reference, or behind by less than 5 s, is never corrected.
//
// Requests are bounded: one at a time, none within 5 s of the last one
// while a reference is held, and after failed refreshes none before a
// back-off delay (5 s, doubled after each further failure, at most 15
// minutes), so that an offline machine does not send one request after
// another as now() is called. A request that has not completed after 10 s
// no longer blocks the next one, and its late answer is dropped. At exit,
// the state waits for a request in flight at most 2 s.
//
// Trace records go to the process's trace logger, subsystem 104 ("clock"),
// event 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace KT::net::http {
class http_completion_response;
}

namespace KT::chrono {

class reference_clock {
public:
    using duration = std::chrono::microseconds;
    using time_point = std::chrono::time_point<std::chrono::system_clock, duration>;

    // Back-off after failed refreshes.
    static constexpr std::int64_t first_retry_delay_ns = 5'000'000'000LL;
    static constexpr std::int64_t longest_retry_delay_ns = 900'000'000'000LL;
    // A request older than this no longer counts as in flight.
    static constexpr std::int64_t request_limit_ns = 10'000'000'000LL;

    reference_clock() = delete;

    static time_point now();
    // Starts an asynchronous refresh when begin_request allows one; returns
    // at once.
    static void obtain_reference();
    // Reference minus request system time of the current reference, in
    // microseconds; meaningful only while has_reference() is true.
    static std::int64_t offset();
    static bool has_reference();

    // The two halves of a refresh (not called from outside the clock
    // except by tests).
    static bool begin_request();
    static void process_response(const KT::net::http::http_completion_response& response);

    // The service's base URL ("https://time.example.org"), a setting of the
    // application. Empty (the default): the clock never asks and answers
    // the machine's own time.
    static void set_service_url(std::string base_url);
    static std::string service_url();

    // For tests: clocks that replace the system clock (microseconds since
    // 1970) and the steady clock (nanoseconds); null restores the real
    // ones. reset_for_testing clears the whole state, back-off included.
    using clock_source = std::int64_t (*)();
    static void set_clocks_for_testing(clock_source system_us, clock_source steady_ns);
    static void reset_for_testing();
    // Whether a request has been started and its answer not yet processed.
    static bool request_in_flight();
};

} // namespace KT::chrono
