/*
 * Turns logged events into a health score per drive and one overall score, and stores them in a
 * property list. Discovery, media changes and task messages do not analyze at once: each asks for
 * a delayed start on the run loop, replacing the one pending. The start queries the log for three
 * months of events, and the answer is scored, written and announced, on a background queue if the
 * options say so. A counter shared by all starts keeps two analyses from overlapping. The calendar
 * helpers work in local time, so ages are counted in calendar days and not in blocks of 86400 s.
 */
#include "agent/system_health_analyzation_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <map>

#include "agent/event_log.h"
#include "appframework/application.h"
#include "appframework/power.h"
#include "base/async_queue.h"
#include "base/utilities.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "tasks/system_health_analyzer.h"
#include "tasks/task.h"
#include "trace/app_log.h"

namespace vigilor {

namespace {

constexpr double kDisappearedOrMessageMains = 60;
constexpr double kDisappearedOrMessageBattery = 180;
constexpr double kAppearedDelay = 600;
constexpr double kFirstDelay = 360;
constexpr int kQueryMinLevel = 2;

std::tm localTime(ns::Date date)
{
    // floor, not truncation, suits dates before 1970: -0.5 becomes second -1 with the fraction
    // 0.5, which fromLocal adds back.
    const std::time_t t = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm tm {};
    ::localtime_r(&t, &tm);
    return tm;
}

// The fraction of a second that time_t drops.
double subsecond(ns::Date date)
{
    const double s = date.timeIntervalSince1970();
    return s - std::floor(s);
}

ns::Date fromLocal(std::tm tm, double fraction)
{
    // mktime must work out summer time for the new date itself; the old flag could shift the
    // result by an hour when a clock change lies between.
    tm.tm_isdst = -1;
    const std::time_t t = ::mktime(&tm);
    return ns::Date::fromUnixTime(static_cast<double>(t) + fraction);
}

// The day number of a local civil date (days since 1970-01-01).
long civilDay(const std::tm& tm)
{
    // Howard Hinnant's days_from_civil.
    int y = tm.tm_year + 1900;
    const unsigned m = static_cast<unsigned>(tm.tm_mon + 1);
    const unsigned d = static_cast<unsigned>(tm.tm_mday);
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 4
    // * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

std::optional<double> numberIn(const ns::Dict* dict, const char* key)
{
    if (!dict) return std::nullopt;
    const ns::Value& v = dict->get(key);
    if (!v.isNumber()) return std::nullopt;
    return v.doubleValue();
}

std::optional<VLSystemHealthAnalyzationEngine::Drive> driveOfMediaModel(const std::string& objectID)
{
    auto provider = KTMediaController::mediaProvider();
    if (!provider) return std::nullopt;
    auto media = KTMedia::mediaWithPersistentID(*provider, objectID);
    if (!media) return std::nullopt;
    // An event is charged to the media's progenitor, so events of several media with one
    // progenitor add up in one score.
    auto drive = media->progenitor();
    if (!drive || ignoreHealthAnalyzation(drive)) return std::nullopt;
    return VLSystemHealthAnalyzationEngine::Drive{drive->persistentID(), drive->containsBoot()};
}

bool fail(ns::Error* error, int code, const std::string& path)
{
    if (error)
        *error = ns::Error("NSPOSIXErrorDomain", code, ns::Dict{{"NSFilePath", path}});
    return false;
}

} // namespace

bool ignoreHealthAnalyzation(const std::shared_ptr<KTMedia>& media)
{
    return !media || media->isDiskImage() || !media->isWritable();
}

int wholeCalendarDays(ns::Date from, ns::Date to)
{
    const std::tm a = localTime(from);
    // Monday 18:00 to Wednesday 09:00 differs by 2 civil days, but 2 days on is Wednesday 18:00,
    // past the end, so the result is 1. The reverse direction gives -2 and is corrected to -1 in
    // the same way.
    int days = static_cast<int>(civilDay(localTime(to)) - civilDay(a));
    // A day is whole only once the same wall-clock time is reached again.
    const ns::Date reached = addingCalendarDays(from, days);
    if (days > 0 && reached > to) --days;
    if (days < 0 && reached < to) ++days;
    return days;
}

ns::Date addingCalendarDays(ns::Date date, int days)
{
    std::tm tm = localTime(date);
    // The day may leave the month: two days before 1 March is day -1, which mktime turns into 27
    // February, or 28 February in a leap year.
    tm.tm_mday += days;
    return fromLocal(tm, subsecond(date));
}

ns::Date addingCalendarMonths(ns::Date date, int months)
{
    std::tm tm = localTime(date);
    const int day = tm.tm_mday;
    // Day 1 exists in each month, so mktime can settle year and month without spilling over:
    // January less 3 months is tm_mon -3, which becomes October of the year before.
    tm.tm_mday = 1;
    tm.tm_mon += months;
    // The day is kept within the target month (31 March less a month is
    // the last day of February).
    std::tm first = tm;
    first.tm_isdst = -1;
    ::mktime(&first);
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = first.tm_year + 1900;
    int length = lengths[first.tm_mon];
    if (first.tm_mon == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) length = 29;
    first.tm_mday = std::min(day, length);
    // The time of day is taken from the original again, since mktime may have moved it if that
    // time is skipped on the first of the month.
    first.tm_hour = tm.tm_hour;
    first.tm_min = tm.tm_min;
    first.tm_sec = tm.tm_sec;
    return fromLocal(first, subsecond(date));
}

bool replaceHealthFile(const std::string& folder, const ns::Data& data, ns::Error* error)
{
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    const std::string current = base + VLSystemHealthFileName;
    const std::string previous = base + kVLSystemHealthPreviousFileName;
    // The new data, complete and synced, under a name of its own first.
    const std::string fresh = base + ".SystemHealth.plist.new";
    if (!ns::writeFileAtomically(fresh, data.view(), error)) return false;
    // The current file becomes the previous one by a second name, so that
    // the current name never goes missing; the old previous file is
    // replaced in one rename.
    struct stat st {};
    // A missing file or a symbolic link is not kept as the previous version; the final rename
    // alone puts the new file in place.
    if (::lstat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // A link left by an interrupted call would make linkat fail with EEXIST, so it is removed
        // first.
        const std::string link = base + ".SystemHealth-Previous.plist.new";
        ::unlink(link.c_str());
        if (::linkat(AT_FDCWD, current.c_str(), AT_FDCWD, link.c_str(), 0) != 0 ||
            ::rename(link.c_str(), previous.c_str()) != 0) {
            // Saved before the unlink calls can overwrite errno.
            const int code = errno;
            ::unlink(link.c_str());
            ::unlink(fresh.c_str());
            return fail(error, code, previous);
        }
    }
    // If this fails, the current file is still in place, and a regular one now also bears the
    // previous name.
    if (::rename(fresh.c_str(), current.c_str()) != 0) {
        const int code = errno;
        ::unlink(fresh.c_str());
        return fail(error, code, current);
    }
    // Syncing the folder is meant to make the renames themselves last through a power loss. A
    // failure here is not reported, since the new file is already in place.
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

std::shared_ptr<VLSystemHealthAnalyzationEngine> VLSystemHealthAnalyzationEngine::healthEngine()
{
    static std::shared_ptr<VLSystemHealthAnalyzationEngine> engine = create({});
    return engine;
}

std::shared_ptr<VLSystemHealthAnalyzationEngine> VLSystemHealthAnalyzationEngine::create(Options options)
{
    std::shared_ptr<VLSystemHealthAnalyzationEngine> engine(new VLSystemHealthAnalyzationEngine(std::move(options)));
    // start() needs weak_from_this, which is empty until the shared_ptr above owns the engine, so
    // the constructor cannot do this.
    engine->start();
    return engine;
}

VLSystemHealthAnalyzationEngine::VLSystemHealthAnalyzationEngine(Options options) : options_(std::move(options)) {}

VLSystemHealthAnalyzationEngine::~VLSystemHealthAnalyzationEngine()
{
    for (const auto& token : tokens_)
        ns::NotificationCenter::defaultCenter().removeObserver(token);
    if (auto l = options_.runLoop ? options_.runLoop : ns::RunLoop::main()) ns::cancelPerforms(*l, this);
}

void VLSystemHealthAnalyzationEngine::start()
{
    // Without observation an analysis starts by a direct call alone. Media that appear or
    // disappear are watched from initialMediaDiscoveryCompleted on, so media found before that do
    // not ask for a start.
    if (!options_.observe) return;
    std::weak_ptr<VLSystemHealthAnalyzationEngine> weak = weak_from_this();
    auto& center = ns::NotificationCenter::defaultCenter();
    tokens_.push_back(center.addObserver(kKTMediaNotificationInitialDiscoveryCompleted, nullptr, nullptr,
                                         [weak](const ns::Notification& n) {
                                             if (auto self = weak.lock()) self->initialMediaDiscoveryCompleted(n);
                                         }));
    tokens_.push_back(center.addObserver(VLTaskMessageNotification, nullptr, nullptr, [weak](const ns::Notification& n) {
        if (auto self = weak.lock()) self->handleTaskMessage(n);
    }));
}

ns::Date VLSystemHealthAnalyzationEngine::now() const { return options_.now ? options_.now() : ns::Date::now(); }

ns::RunLoop& VLSystemHealthAnalyzationEngine::loop() const
{
    return options_.runLoop ? *options_.runLoop : *ns::RunLoop::main();
}

std::string VLSystemHealthAnalyzationEngine::folderPath() const
{
    if (!options_.folder.empty()) return options_.folder;
    if (auto app = KTApplication::sharedApplication()) return app->applicationSupportPath();
    return {};
}

double VLSystemHealthAnalyzationEngine::shortDelay() const
{
    const bool battery = options_.onBattery ? options_.onBattery() : KTPower::onBattery();
    return battery ? kDisappearedOrMessageBattery : kDisappearedOrMessageMains;
}

void VLSystemHealthAnalyzationEngine::startAnalyzationAfterDelay(double seconds)
{
    VLLog(16, "HAE: after %.1f", seconds);
    // At most one start is pending and the newest request wins, even if it is later: a start due
    // in 60 s is pushed back to 600 s when a drive then appears.
    ns::cancelPerforms(loop(), this);
    std::weak_ptr<VLSystemHealthAnalyzationEngine> weak = weak_from_this();
    ns::performAfterDelay(
        loop(), std::chrono::duration_cast<ns::Clock::duration>(std::chrono::duration<double>(seconds)),
        [weak] {
            if (auto self = weak.lock()) self->startAnalyzation();
        },
        this);
}

void VLSystemHealthAnalyzationEngine::startAnalyzation()
{
    // The count is held from here until the analysis has finished, across the query. fetch_add
    // returns the count before: 0 lets this start go on; anything higher means another holds it,
    // so this one asks for a retry and takes back its own increment.
    if (inProgress_.fetch_add(1) > 0) {
        VLLog(16, "HAE: abort start");
        startAnalyzationAfterDelay(shortDelay());
        inProgress_.fetch_sub(1);
        return;
    }
    const ns::Date end = now();
    // The query has no upper bound, so events from the last two calendar days arrive too;
    // scoreEvents leaves them out by this date.
    const ns::Date cutoff = addingCalendarDays(end, -2);
    const ns::Date since = addingCalendarMonths(end, -3);
    VLLog(16, "HAE: ev query: %.0f", since.timeIntervalSince1970());
    std::weak_ptr<VLSystemHealthAnalyzationEngine> weak = weak_from_this();
    auto finish = [weak, end, cutoff](ns::Array entries) {
        auto self = weak.lock();
        if (!self) return;
        // The strong pointer keeps the engine alive until the count has been lowered.
        auto work = [self, entries = std::move(entries), end, cutoff] {
            VLLog(16, "HAE: start");
            self->analyzeEvents(entries, end, cutoff);
            self->inProgress_.fetch_sub(1);
            VLLog(16, "HAE: stop");
        };
        if (self->options_.background) {
            KT::async::low_queue().async(std::packaged_task<void()>(std::move(work)));
        } else {
            work();
        }
    };
    if (options_.query) {
        options_.query(since, kQueryMinLevel, std::move(finish));
    } else {
        VLEventLog::eventLog()->messagesSinceDate(since, kQueryMinLevel, std::move(finish));
    }
}

// Entries must come newest first, because the last one supplies the start of the sample. Each
// entry adds a penalty and a count to its drive; a drive's score is 1 minus its average penalty,
// not below 0. There is no result for an empty list, an undated last entry or fewer than two boot
// samples.
std::optional<ns::Dict> VLSystemHealthAnalyzationEngine::scoreEvents(const ns::Array& entries, ns::Date end,
                                                                    std::optional<ns::Date> cutoff) const
{
    if (entries.empty()) return std::nullopt;
    const ns::Dict* oldest = entries[entries.size() - 1].dictPtr();
    const auto oldestDate = oldest ? oldest->get(kVLEventLogDate).date() : std::nullopt;
    if (!oldestDate) return std::nullopt;
    const ns::Date sampleStart = *oldestDate;
    const int span = wholeCalendarDays(sampleStart, end);

    struct Accumulator {
        double sum = 0;
        std::uint64_t count = 0;
        bool boot = false;
    };
    std::map<std::string, Accumulator> drives;
    std::uint64_t bootSamples = 0;
    auto resolve = options_.driveOf ? options_.driveOf : driveOfMediaModel;

    for (const auto& item : entries) {
        const ns::Dict* entry = item.dictPtr();
        if (!entry) continue;
        const ns::Dict* info = entry->get(kVLEventLogInfo).dictPtr();
        const auto objectID = info ? info->string(kVLEventLogInfoObjectID) : std::nullopt;
        if (!objectID) continue;
        const auto drive = resolve(*objectID);
        if (!drive) continue;
        const auto date = entry->get(kVLEventLogDate).date();
        if (!date) continue;
        int level = static_cast<int>(numberIn(entry, kVLEventLogLevel).value_or(0));
        const auto weight = numberIn(info, kVLEventLogInfoHealthWeight);
        const bool boot = drive->boot;

        bool bootSample = false;
        // Entries at this level or below count for the boot drive unless their weight is zero or
        // negative; those that pass the date tests make up the minimum of two boot samples.
        if (boot && level <= kVLEventLogLevelInformational) {
            if (weight && *weight <= 0) continue;
            bootSample = true;
        }
        // Errors on the boot drive thus count 2, doubled below to 4, against 1 on another drive,
        // and like critical entries they keep their full value until day 45.
        if (boot && level == kVLEventLogLevelError) level = kVLEventLogLevelCritical;

        double value = 0;
        switch (level) {
        case kVLEventLogLevelCritical: value = 2; break;
        case kVLEventLogLevelError: value = 1; break;
        case kVLEventLogLevelWarning: value = 0.5; break;
        default: break;
        }
        if (boot) value *= 2;
        if (value > 0 && weight) value *= *weight;

        const int d = wholeCalendarDays(*date, end);
        if (d < 0 || (cutoff && !(*date < *cutoff))) continue;
        // The penalty fades linearly with age: with a span of 90 days, a warning of 0.5 from 30
        // days ago becomes 0.5 * (1 - 30 / 90) = 0.33. Critical entries start to fade at 45 days.
        // The span test also rules out a division by zero.
        if (span >= 2 && d >= 2 && (level < kVLEventLogLevelCritical || d >= 45))
            value *= 1.0 - static_cast<double>(d) / span;

        if (bootSample) ++bootSamples;
        auto [it, fresh] = drives.try_emplace(drive->persistentID);
        if (fresh) it->second.boot = boot;
        it->second.sum += value;
        // Entries of value 0 are counted too and lower the average: 39 informational entries and
        // one boot error of 4 give 4 / 40 = 0.1, a score of 0.9.
        it->second.count += 1;
    }
    if (bootSamples < 2) return std::nullopt;

    ns::Dict root;
    double bootScore = 1;
    double total = 0;
    auto scoreOf = [](double average) { return average < 1 ? 1 - average : 0.0; };
    for (const auto& [id, a] : drives) {
        const double average = a.sum / static_cast<double>(a.count);
        const double score = scoreOf(average);
        if (a.boot) bootScore = score;
        total += average;
        root.set(id, ns::Dict{{"score", score},
                              {"sampleValue", a.sum},
                              {"sampleCount", static_cast<std::int64_t>(a.count)},
                              {"root", a.boot}});
    }
    double overall = bootScore;
    // A boot score of 0.85 or less stands as the overall score, whatever the other drives show.
    // Above that, the averages of all drives are combined: a boot average of 0.1 and a second
    // drive at 0.5 give a mean of 0.3 and an overall score of 0.7.
    if (bootScore > 0.85) {
        const double mean = drives.empty() ? total : total / static_cast<double>(drives.size());
        overall = scoreOf(mean);
    }
    root.set(VLSystemHealthStoreKey,
             ns::Dict{{"score", overall}, {"sampleStart", sampleStart}, {"sampleEnd", end}, {"version", 1.0}});
    return root;
}

bool VLSystemHealthAnalyzationEngine::analyzeEvents(const ns::Array& entries, ns::Date end,
                                                    std::optional<ns::Date> cutoff)
{
    const auto root = scoreEvents(entries, end, cutoff);
    // Without a score the stored file stays as it was and no notification goes out.
    if (!root) return false;
    ns::Error error;
    const auto data = ns::dataFromPropertyList(*root, ns::PropertyListFormat::Binary, &error);
    if (!data) {
        KTLogError("Failed to create persistent system health store. %s", error.description().c_str());
        return false;
    }
    if (!replaceHealthFile(folderPath(), *data, &error)) {
        KTLogError("Failed to write persistent system health store. %s", error.description().c_str());
        return false;
    }
    std::weak_ptr<VLSystemHealthAnalyzationEngine> weak = weak_from_this();
    // The analysis may run on a background queue, so the notification goes through the main queue,
    // after the file is in place. The caller gets true without waiting for it.
    ns::mainQueue().async([weak] {
        if (auto self = weak.lock())
            ns::NotificationCenter::defaultCenter().post(ns::Notification(
                kVLSystemHealthAnalyzationEngineDidCompleteAnalyzation,
                std::static_pointer_cast<VLSystemHealthAnalyzationEngine>(self)));
    });
    return true;
}

void VLSystemHealthAnalyzationEngine::handleTaskMessage(const ns::Notification& notification)
{
    const auto level = notification.userInfo().get(VLTaskMessageLevelKey);
    // The level and the task's media only decide whether to start; the analysis reads its events
    // from the log, not from this message.
    if (!level.isNumber() || level.doubleValue() <= 1) return;
    auto task = notification.objectAs<VLTask>();
    if (!task || !task->media()) return;
    startAnalyzationAfterDelay(shortDelay());
}

void VLSystemHealthAnalyzationEngine::attachedMediaChanged(const ns::Notification& notification)
{
    auto media = notification.objectAs<KTMedia>();
    if (!media || ignoreHealthAnalyzation(media)) return;
    startAnalyzationAfterDelay(notification.name() == kKTMediaNotificationAppeared ? kAppearedDelay : shortDelay());
}

void VLSystemHealthAnalyzationEngine::initialMediaDiscoveryCompleted(const ns::Notification&)
{
    // start() leaves two tokens and this block adds two more, so a repeated discovery notification
    // does not register the observers again.
    if (tokens_.size() < 4 && options_.observe) {
        std::weak_ptr<VLSystemHealthAnalyzationEngine> weak = weak_from_this();
        auto& center = ns::NotificationCenter::defaultCenter();
        for (const char* name : {kKTMediaNotificationAppeared, kKTMediaNotificationDisappeared})
            tokens_.push_back(center.addObserver(name, nullptr, nullptr, [weak](const ns::Notification& n) {
                if (auto self = weak.lock()) self->attachedMediaChanged(n);
            }));
    }
    startAnalyzationAfterDelay(kFirstDelay);
}

} // namespace vigilor
