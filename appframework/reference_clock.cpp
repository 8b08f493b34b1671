/*
 * Answers the current time from the system clock, plus an offset measured against a time service,
 * and keeps that measurement fresh. now() copies the stored measurement under the spin lock and
 * calls obtain_reference() when it is missing or old. There begin() decides whether a request may
 * start, and process() later turns the answer into a new measurement or a counted failure. The two
 * halves share one state object and are tied by a generation number, so process() accepts only the
 * answer to the latest begin().
 */
#include "appframework/reference_clock.h"

#include "base/http.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace KT::chrono {

namespace {

constexpr std::uint16_t kClock = KT::trace::subsystems::clock;
constexpr char kTimePath[] = "/api/time/api.php";
// Answers at or before this time (April 2018) cannot be the service's.
constexpr std::int64_t kEarliestReference = 1523646530000LL;

template <class... Args>
void trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(kClock, 0, level, format, args...);
}

std::int64_t real_system_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t real_steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Time is read through these two pointers, so a test can replace both clocks. Relaxed order is
// enough because nothing but the pointer itself is handed over.
std::atomic<reference_clock::clock_source> system_source{real_system_us};
std::atomic<reference_clock::clock_source> steady_source{real_steady_ns};

std::int64_t system_us() { return system_source.load(std::memory_order_relaxed)(); }
std::int64_t steady_ns() { return steady_source.load(std::memory_order_relaxed)(); }

// One instant, the start of a request, on three clocks. reference minus request_system is the
// machine clock's lag, and request_monotonic gives the measurement's age even if the system clock
// is set meanwhile.
struct triple {
    std::int64_t request_monotonic = 0; // ns
    std::int64_t request_system = 0;    // us
    std::int64_t reference = 0;         // us; 0 or less: none
};

// Not recursive: now() must release it before obtain_reference(), whose begin() takes it again.
class spin_lock {
public:
    void lock() noexcept
    {
        // Acquire pairs with the release in unlock(), so a new holder sees the writes of the one
        // before.
        while (flag_.exchange(1, std::memory_order_acquire) != 0) {
#if defined(__x86_64__) || defined(__i386__)
            _mm_pause();
#endif
        }
    }
    void unlock() noexcept { flag_.store(0, std::memory_order_release); }

private:
    std::atomic<std::uint8_t> flag_{0};
};

struct state {
    spin_lock lock;
    // While a request is in flight, reference is 0 here and the other two fields hold that
    // request's start, which process() needs for the round trip.
    triple current;
    // The last good measurement, on which now() falls back during a refresh and after a failed
    // one.
    triple saved;
    bool in_flight = false;
    std::int64_t in_flight_since = 0;  // steady ns
    std::uint64_t generation = 0;      // of the request in flight
    std::uint32_t failures = 0;        // consecutive failed refreshes
    std::int64_t retry_not_before = 0; // steady ns

    ~state()
    {
        // Let a request in flight finish, but not for ever: its own time-out
        // is one second of silence, and a trickling answer could last longer.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        lock.lock();
        while (in_flight && std::chrono::steady_clock::now() < give_up) {
            // The lock is dropped for the sleep because process() needs it to clear in_flight.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
        }
        in_flight = true; // no request may begin during the rest of the exit
        // A start this far in the future makes now - in_flight_since negative, which is below
        // request_limit_ns, so begin() keeps returning 0.
        in_flight_since = INT64_MAX / 2;
        lock.unlock();
    }
};

state& shared_state()
{
    static state s;
    return s;
}

// Guards the string behind base_url(); callers of that function hold it.
std::mutex url_mutex;
std::string& base_url()
{
    static std::string url;
    return url;
}

// Doubles from 5 s: one failure gives 5 s, two give 10 s, eight give 640 s, and nine would give
// 1280 s but are cut to 900 s. The loop stops once the limit is reached, so a large count cannot
// overflow the product.
std::int64_t retry_delay(std::uint32_t failures)
{
    std::int64_t delay = reference_clock::first_retry_delay_ns;
    for (std::uint32_t i = 1; i < failures && delay < reference_clock::longest_retry_delay_ns; ++i)
        delay *= 2;
    return std::min(delay, reference_clock::longest_retry_delay_ns);
}

// The request's generation, or 0 when none may begin.
std::uint64_t begin(state& s)
{
    std::lock_guard guard(s.lock);
    const std::int64_t now = steady_ns();
    // A request past the limit falls through and is replaced at once; being given up does not
    // count as a failure.
    if (s.in_flight && now - s.in_flight_since < reference_clock::request_limit_ns)
        return 0;
    // Timed from the start of the request that gave the reference, not from its answer.
    if (s.current.reference > 0 && now < s.current.request_monotonic + 5'000'000'000LL)
        return 0;
    if (s.current.reference <= 0 && s.failures > 0 && now < s.retry_not_before)
        return 0;
    trace(6, "request begin");
    // With no current reference the older saved one stays, so a run of failures does not lose it.
    if (s.current.reference > 0)
        s.saved = s.current;
    s.in_flight = true;
    s.in_flight_since = now;
    s.current.reference = 0;
    s.current.request_monotonic = now;
    s.current.request_system = system_us();
    // Counting before returning makes the first number 1, which keeps 0 free to mean refusal.
    return ++s.generation;
}

// The answer of the request of that generation; answers of a request that
// was given up are dropped.
void process(std::uint64_t generation, const KT::net::http::http_completion_response& response)
{
    state& s = shared_state();
    // Taken before the parsing, so that the round trip does not include it.
    const std::int64_t arrival = steady_ns();
    std::optional<std::int64_t> value;
    if (response.ok() && response.body() && !response.body()->empty()) {
        try {
            // The flags ask for exceptions, so malformed JSON and a missing time_ms both end in
            // the catch below and leave value empty.
            const auto parsed = nlohmann::json::parse(response.body_text(), nullptr, true, false);
            const auto& member = parsed.at("time_ms");
            std::int64_t v = 0;
            if (member.is_number_integer())
                v = member.get<std::int64_t>();
            else if (member.is_number_float())
                v = static_cast<std::int64_t>(member.get<double>());
            else
                throw std::invalid_argument("time_ms is not a number");
            if (v <= kEarliestReference)
                trace(2, "invalid ref time: %d", v);
            else
                value = v;
        } catch (const std::exception& e) {
            trace(2, "json error: %s", e.what());
        }
    } else {
        // An empty answer is "no data" (ENODATA), an error status itself.
        trace(2, "invalid response: %d", static_cast<int>(response.ok() ? ENODATA : response.status()));
    }

    std::int64_t half_ms = 0, delta = 0, round_trip_ms = 0;
    bool discarded = false;
    {
        std::lock_guard guard(s.lock);
        // Must come before any write: with another generation, current holds the times of a
        // different request.
        if (generation != s.generation)
            return;
        s.in_flight = false;
        if (!value) {
            s.current = triple{};
        } else {
            const std::int64_t round_trip = arrival - s.current.request_monotonic;
            round_trip_ms = round_trip / 1'000'000;
            // Whole milliseconds are compared, so 1000.9 ms still passes and 1001 ms does not. A
            // slower answer counts as a failure.
            if (round_trip_ms > 1000) {
                s.current = triple{};
                discarded = true;
            } else {
                half_ms = round_trip / 2'000'000;
                // The service's time less half the round trip is its time when the request began,
                // cut to whole seconds and turned into microseconds. With an answer of
                // 1600000007300 ms and a round trip of 400 ms, 1600000007100 is left, which gives
                // 1600000007000000 us.
                s.current.reference = (*value - half_ms) / 1000 * 1'000'000;
                delta = (s.current.reference - s.current.request_system) / 1'000'000;
            }
        }
        if (value && !discarded) {
            s.failures = 0;
        } else {
            ++s.failures;
            s.retry_not_before = arrival + retry_delay(s.failures);
        }
    }
    if (discarded) {
        trace(2, "discarding ref clock %d due to excessive latency: %d", *value, round_trip_ms);
    } else if (value) {
        trace(5, "adjusted ref clock %d by %dms for latency", *value, half_ms);
        if (delta != 0)
            trace(3, "ref delta is %d", delta);
    }
    trace(6, "request end");
}

} // namespace

reference_clock::time_point reference_clock::now()
{
    const std::int64_t t = system_us();
    triple taken;
    {
        state& s = shared_state();
        std::lock_guard guard(s.lock);
        // Copied under the lock, so the three fields belong to the same measurement.
        taken = s.current.reference > 0 ? s.current : s.saved;
    }
    // A system clock set back by 2 s or more since the request makes the offset useless: the plain
    // time is returned and a new measurement asked for. With a request at 10 s and t now 7 s, the
    // difference of 3 s fails the test.
    if (taken.reference > 0 && taken.request_system - t < 2'000'000) {
        const std::int64_t offset = taken.reference - taken.request_system;
        const std::int64_t elapsed = steady_ns() - taken.request_monotonic;
        if (offset >= 5'000'000) {
            // The refresh only starts here; this call still answers with the old offset.
            if (elapsed >= 3'600'000'000'000LL)
                obtain_reference();
            return time_point(duration(t + offset));
        }
        if (elapsed >= 21'600'000'000'000LL)
            obtain_reference();
        return time_point(duration(t));
    }
    obtain_reference();
    return time_point(duration(t));
}

void reference_clock::obtain_reference()
{
    const std::string base = service_url();
    if (base.empty())
        return; // no service configured: the machine's own clock is all there is
    const std::uint64_t generation = begin(shared_state());
    if (generation == 0) {
        trace(6, "request was made recently; aborting");
        return;
    }
    // Made once per URL and kept: timeout 1 s, reload ignoring cached data.
    const KT::net::request request{base + kTimePath, 1, 0};
    // The callback holds only the number and finds the state itself. process() runs on an error
    // too, since otherwise in_flight would stay set until the limit.
    KT::net::get_async(request, [generation](const KT::net::http::http_completion_response& response,
                                             const std::error_code& error) {
        process(generation, response);
        if (error.value() != 0)
            trace(1, "request failed: %d", error.value());
    });
}

std::int64_t reference_clock::offset()
{
    state& s = shared_state();
    std::lock_guard guard(s.lock);
    // Reads current only, not the saved measurement that now() may be using during a refresh.
    return s.current.reference - s.current.request_system;
}

bool reference_clock::has_reference()
{
    state& s = shared_state();
    std::lock_guard guard(s.lock);
    // False during a refresh and after a failed one, even while now() still corrects by the saved
    // measurement.
    return s.current.reference > 0;
}

bool reference_clock::begin_request()
{
    return begin(shared_state()) != 0;
}

void reference_clock::process_response(const KT::net::http::http_completion_response& response)
{
    std::uint64_t generation;
    {
        state& s = shared_state();
        std::lock_guard guard(s.lock);
        generation = s.generation;
    }
    process(generation, response);
}

void reference_clock::set_service_url(std::string url)
{
    // kTimePath begins with a slash, so those at the end of the base are dropped.
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    std::lock_guard guard(url_mutex);
    base_url() = std::move(url);
}

std::string reference_clock::service_url()
{
    std::lock_guard guard(url_mutex);
    return base_url();
}

void reference_clock::set_clocks_for_testing(clock_source system, clock_source steady)
{
    system_source.store(system ? system : real_system_us);
    steady_source.store(steady ? steady : real_steady_ns);
}

void reference_clock::reset_for_testing()
{
    state& s = shared_state();
    std::lock_guard guard(s.lock);
    s.current = triple{};
    s.saved = triple{};
    s.in_flight = false;
    s.in_flight_since = 0;
    // Counted up, not cleared, so that an answer still on its way from before the reset no longer
    // matches.
    ++s.generation;
    s.failures = 0;
    s.retry_not_before = 0;
}

bool reference_clock::request_in_flight()
{
    state& s = shared_state();
    std::lock_guard guard(s.lock);
    return s.in_flight;
}

} // namespace KT::chrono
