// The I/O statistics of a media, cached in its value store for a second.
#include <fstream>
#include <sstream>
#include <string>

#include "media/media.h"
#include "media/media_trace.h"
#include "platform/foundation/clock.h"

namespace {

// The conversion through duration<double> keeps fractions of a second, which a one-second expiry
// needs.
ns::Date wallNow()
{
    const auto since = ns::Clock::processDefault()->wallNow().time_since_epoch();
    return ns::Date::fromUnixTime(std::chrono::duration<double>(since).count());
}

// Takes the first line like "btime 1700000000" with a positive number. A file that cannot be
// opened yields no lines and so no boot time.
std::optional<ns::Date> readBootTime()
{
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        long long seconds = 0;
        if (fields >> key && key == "btime" && fields >> seconds && seconds > 0)
            return ns::Date::fromUnixTime(static_cast<double>(seconds));
    }
    return std::nullopt;
}

}  // namespace

std::optional<ns::Date> KTMedia::systemBootTime()
{
    // The first answer is kept for the life of the process, a failed read included.
    static const std::optional<ns::Date> bootTime = readBootTime();
    return bootTime;
}

std::optional<ns::Dict> KTMedia::ioStatistics()
{
    const ns::Date now = wallNow();
    if (auto cached = valueForKey(kKTMediaStatisticsKey).dict()) {
        // An entry without an expiry date is a miss, and so is one whose expiry equals now.
        if (auto expires = cached->date(kKTMediaStatisticsExpiryKey); expires && *expires > now) {
            KTMediaTrace(6, "%@ iostats cache hit", *this);
            return cached;
        }
    }
    KTMediaTrace(6, "%@ iostats cache miss", *this);
    auto provider = provider_.lock();
    if (!provider)
        return std::nullopt;
    auto properties = provider->statisticsProviderProperties(bsdName_);
    if (!properties)
        return std::nullopt;
    ns::Dict statistics = properties->dict(kKTMediaStatisticsKey).value_or(ns::Dict{});
    // For media that cannot be ejected, the boot time replaces an attach time from the provider.
    if (!isEjectable()) {
        if (auto boot = systemBootTime())
            statistics.set(kKTMediaTimeAttachedKey, *boot);
    }
    // The second runs from the start of the call, so time spent in the provider counts against it.
    // The early returns above store nothing, so a failure is tried again on the next call.
    statistics.set(kKTMediaStatisticsExpiryKey, now.addingTimeInterval(1.0));
    setValueForKey(statistics, kKTMediaStatisticsKey);
    return statistics;
}
