/*
 * Keeps the messages of the current launch in memory, newest first, and writes them to
 * property-list files named after the launch. logMessage folds repeats into a count and hands the
 * rest to insert, which announces each entry; a timer and the termination notice call save, which
 * writes the entries not yet on disk as a new segment. Queries join the in-memory store with the
 * files of earlier launches, and files about a year old are purged in the background. The store,
 * its counters and pending writes are unlocked state meant for the main thread; background jobs
 * work on copies.
 */
#include "agent/event_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <exception>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "appframework/application.h"
#include "base/async_queue.h"
#include "base/foundation_extensions.h"
#include "base/utilities.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "trace/app_log.h"

namespace vigilor {

namespace event_log_file {

constexpr double kFloodWindowSeconds = 24 * 60 * 60;
constexpr char kExtension[] = ".plist";
constexpr std::size_t kLaunchNameLength = 17; // yyyy-MM-dd-HHmmss

// Guards the sharedLog pointer, not the contents of the log.
std::mutex sharedMutex;
std::shared_ptr<VLEventLog> sharedLog;

// Segment 0 has no suffix: a launch writes 2024-03-05-101530.plist, then
// 2024-03-05-101530-1.plist, and so on. parseFileName is the inverse.
std::string segmentFileName(const std::string& launch, int segment)
{
    if (segment == 0) return launch + kExtension;
    return launch + "-" + std::to_string(segment) + kExtension;
}

// The process's resident memory in bytes, or 0 when the system does not say.
unsigned long long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    // The second field of statm counts pages, so 2500 resident pages of 4096 bytes give 10240000.
    return resident * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
}

// A file name with its parsed launch and segment. The name is kept to rebuild the path.
struct ParsedFile {
    std::string name;
    ns::Date launch;
    int segment;
};

// The log's files in folder, grouped by launch (oldest launch first), each
// launch's segments in writing order.
std::vector<std::vector<ParsedFile>> launchesInFolder(const std::string& folder)
{
    std::vector<ParsedFile> files;
    for (const auto& name : VLEventLog::sortedContentsOfEventLogDirectory(folder))
        if (auto parsed = VLEventLog::parseFileName(name)) files.push_back({name, parsed->first, parsed->second});
    // Segments are compared as numbers. By name, "-10" would come before "-2", and "-1.plist"
    // before the unsuffixed first segment.
    std::sort(files.begin(), files.end(), [](const ParsedFile& a, const ParsedFile& b) {
        return a.launch != b.launch ? a.launch < b.launch : a.segment < b.segment;
    });
    std::vector<std::vector<ParsedFile>> launches;
    for (auto& file : files) {
        // Files of one launch are adjacent after the sort, so a change of launch date is enough to
        // open a new group.
        if (launches.empty() || launches.back().front().launch != file.launch) launches.emplace_back();
        launches.back().push_back(std::move(file));
    }
    return launches;
}

std::string lineOf(const std::optional<std::string>& text) { return text.value_or(std::string()); }

} // namespace event_log_file
using namespace event_log_file;

std::string VLFormattedCallStack()
{
    std::string stack;
    for (const auto& address : NSException::kt_formattedCallStackReturnAddresses(KT::call_stack_return_addresses()))
        stack += (stack.empty() ? "" : " ") + address;
    return stack;
}

std::shared_ptr<VLEventLog> VLEventLog::eventLog()
{
    std::lock_guard lock(sharedMutex);
    // Created with the lock held, so nothing that create or start runs on this thread may call
    // eventLog or setEventLog: the mutex is not recursive.
    if (!sharedLog) sharedLog = create({});
    return sharedLog;
}

void VLEventLog::setEventLog(std::shared_ptr<VLEventLog> log)
{
    std::lock_guard lock(sharedMutex);
    sharedLog = std::move(log);
}

std::shared_ptr<VLEventLog> VLEventLog::create(Options options)
{
    std::shared_ptr<VLEventLog> log(new VLEventLog(std::move(options)));
    // start needs weak_from_this, which works only once a shared_ptr owns the object, so it cannot
    // be part of the constructor.
    log->start();
    return log;
}

VLEventLog::VLEventLog(Options options) : options_(std::move(options))
{
    folder_ = options_.folder;
    if (folder_.empty()) {
        // With no application object the folder stays empty. The log then works in memory, and
        // save returns false when there is something to write.
        if (auto app = KTApplication::sharedApplication()) folder_ = app->applicationSupportPath() + "/EventLog";
    }
    launchDate_ = options_.launchDate.value_or(KTApplication::applicationLaunchDate());
}

VLEventLog::~VLEventLog()
{
    if (timer_) timer_->invalidate();
    if (terminateObserver_) ns::NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
}

void VLEventLog::start()
{
    // Without intermediate folders: the support folder is the application's.
    if (!folder_.empty() && ::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
        VLLog(2, "evlog: cannot create %s (%d)", folder_.c_str(), errno);
    // The callbacks below hold weak pointers, so neither the observer nor the timer keeps the log
    // alive.
    std::weak_ptr<VLEventLog> weak = weak_from_this();
    terminateObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        NSApplicationWillTerminateNotification, nullptr, nullptr, [weak](const ns::Notification&) {
            if (auto log = weak.lock()) log->applicationWillTerminate();
        });
    if (options_.startTimer) {
        if (auto loop = ns::RunLoop::main()) {
            timer_ = ns::Timer::scheduled(*loop, std::chrono::seconds(30), true, [weak](ns::Timer&) {
                if (auto log = weak.lock()) {
                    // Runs before save so that the repeat summaries it inserts can go out with the
                    // same write.
                    log->flushExpiredRepeats();
                    log->save(false);
                }
            });
            timer_->setTolerance(std::chrono::seconds(1));
        }
    }
    if (options_.purge && !folder_.empty()) {
        // The job gets copies of the folder and the date, so it does not need the log to outlive
        // it.
        const std::string folder = folder_;
        const ns::Date epoch = purgeEpoch(now());
        std::packaged_task<void()> job([folder, epoch] {
            VLLog(3, "evlog: purge epoch is %s", launchNameForDate(epoch).c_str());
            const auto [removed, total] = purge(folder, epoch);
            VLLog(3, "evlog: purged %zu/%zu", removed, total);
        });
        KT::async::background_queue().async(std::move(job));
    }
}

ns::Date VLEventLog::now() const { return options_.now ? options_.now() : ns::Date::now(); }

std::string VLEventLog::currentFileName() const { return launchNameForDate(launchDate_) + kExtension; }

std::string VLEventLog::launchNameForDate(ns::Date date)
{
    // Rounded down to whole seconds, also for dates before 1970, where a plain cast would round
    // up. The name is in UTC, so a change of time zone does not alter it.
    const auto seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::optional<std::pair<ns::Date, int>> VLEventLog::parseFileName(const std::string& name)
{
    // Without the terminating null: 6 characters, so the shortest accepted name has 23.
    const std::size_t extension = sizeof kExtension - 1;
    if (name.size() < kLaunchNameLength + extension || name.compare(name.size() - extension, extension, kExtension))
        return std::nullopt;
    const std::string stem = name.substr(0, name.size() - extension);
    const std::string launch = stem.substr(0, kLaunchNameLength);
    int segment = 0;
    if (stem.size() > kLaunchNameLength) {
        const std::string rest = stem.substr(kLaunchNameLength);
        // Accepts a hyphen and one to six digits, which keeps stoi within int. A leading zero is
        // refused because segment 0 has no suffix: "-2" gives 2, while "-0" and "-02" are
        // rejected.
        if (rest.size() < 2 || rest.size() > 7 || rest[0] != '-' || rest[1] == '0') return std::nullopt;
        for (std::size_t i = 1; i < rest.size(); ++i)
            if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
        segment = std::stoi(rest.substr(1));
    }
    // Proves that the date fields are digits, so the stoi calls below cannot throw.
    for (std::size_t i = 0; i < launch.size(); ++i) {
        const bool hyphen = i == 4 || i == 7 || i == 10;
        if (hyphen ? launch[i] != '-' : (launch[i] < '0' || launch[i] > '9')) return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = std::stoi(launch.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(launch.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(launch.substr(8, 2));
    tm.tm_hour = std::stoi(launch.substr(11, 2));
    tm.tm_min = std::stoi(launch.substr(13, 2));
    tm.tm_sec = std::stoi(launch.substr(15, 2));
    const std::time_t seconds = ::timegm(&tm);
    const ns::Date date = ns::Date::fromUnixTime(static_cast<double>(seconds));
    // A name the pattern would not write (13th month, 31 June …) is not ours.
    if (launchNameForDate(date) != launch) return std::nullopt;
    return std::make_pair(date, segment);
}

std::vector<std::string> VLEventLog::sortedContentsOfEventLogDirectory(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms do not throw: a missing or unreadable folder gives an empty list, and
    // an error midway ends the listing with the names found so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ns::Date VLEventLog::purgeEpoch(ns::Date now)
{
    const auto seconds = static_cast<std::time_t>(std::floor(now.timeIntervalSince1970()));
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    // Midnight of the same local day one year earlier. mktime normalises a day that does not
    // exist, so 29 February 2024 leads to 1 March 2023.
    tm.tm_year -= 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // Lets mktime work out whether summer time applied on that date, rather than reuse today's
    // setting.
    tm.tm_isdst = -1;
    return ns::Date::fromUnixTime(static_cast<double>(std::mktime(&tm)));
}

std::pair<std::size_t, std::size_t> VLEventLog::purge(const std::string& folder, ns::Date epoch)
{
    const auto launches = launchesInFolder(folder);
    std::size_t removed = 0, total = 0;
    for (const auto& launch : launches) total += launch.size();
    // The newest launch is never removed, and i + 1 keeps the bound correct for an empty list.
    // With launches in January, March and June and an epoch in April, January goes, but March
    // stays because its period runs until June.
    for (std::size_t i = 0; i + 1 < launches.size(); ++i) {
        // A launch's period lasts until the next launch.
        if (!(launches[i].front().launch < epoch) || !(launches[i + 1].front().launch < epoch)) break;
        for (const auto& file : launches[i]) {
            const std::string path = folder + "/" + file.name;
            // A file that cannot be deleted is left uncounted and the purge goes on.
            if (::unlink(path.c_str()) == 0) ++removed;
        }
    }
    return {removed, total};
}

ns::Array VLEventLog::messagesGreaterThanDate(ns::Date date, const ns::Array& store)
{
    // The binary search depends on the store being ordered newest first; an entry without a date
    // counts as too old. For entries at 9, 7 and 5 and date 7, the result is 9 and 7.
    const auto& values = store.values();
    // Newest first: the entries at or after date form the leading part.
    const auto end = std::partition_point(values.begin(), values.end(), [date](const ns::Value& entry) {
        const auto entryDate = entry.dict().value_or(ns::Dict{}).date(kVLEventLogDate);
        return entryDate && !(*entryDate < date);
    });
    return ns::Array(ns::Array::Storage(values.begin(), end));
}

ns::Array VLEventLog::archivedMessagesSinceDate(ns::Date date) const
{
    ns::Array result;
    auto launches = launchesInFolder(folder_);
    const std::string current = launchNameForDate(launchDate_);
    // The current launch's entries come from the in-memory store, so reading its files as well
    // would return them twice. Names are compared because file dates carry whole seconds while
    // launchDate_ may have a fraction.
    if (!launches.empty() && launchNameForDate(launches.back().front().launch) == current) launches.pop_back();
    for (auto launch = launches.rbegin(); launch != launches.rend(); ++launch) {
        // A launch's later segments hold its newer entries.
        for (auto file = launch->rbegin(); file != launch->rend(); ++file) {
            // Caught per file, so one damaged file costs its own entries and not the whole result.
            try {
                const std::string path = folder_ + "/" + file->name;
                struct stat st {};
                if (::stat(path.c_str(), &st) != 0) continue;
                const ns::Date modified = ns::Date::fromUnixTime(static_cast<double>(st.st_mtim.tv_sec) +
                                                                 static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
                // A file last written before date cannot hold entries made after it, so it is
                // skipped without being read.
                if (modified < date) continue;
                const auto size = static_cast<std::uint64_t>(st.st_size);
                if (size > kVLEventLogMaxFileBytes) {
                    VLLog(2, "evlog: ignored large file '%s' (%llu)", file->name.c_str(),
                          static_cast<unsigned long long>(size));
                    continue;
                }
                auto bytes = ns::readFileContents(path, nullptr, kVLEventLogMaxFileBytes);
                if (!bytes) continue;
                const auto entries = ns::propertyListFromData(*bytes).array();
                if (!entries || entries->empty()) continue;
                // Only a launch that began before date can hold entries that are too old; files of
                // later launches are taken whole.
                const ns::Array kept = file->launch < date ? messagesGreaterThanDate(date, *entries) : *entries;
                for (const auto& entry : kept)
                    if (entry.dict()) result.push_back(entry);
            } catch (const std::exception& e) {
                const std::string backtrace = VLFormattedCallStack();
                KTLogError("%s::%u Exception: %s Backtrace: %s", __func__, __LINE__, e.what(), backtrace.c_str());
            }
        }
    }
    VLLog(16, "evlog: %zu archived entries", result.size());
    return result;
}

ns::Array VLEventLog::messagesSinceDate(std::optional<ns::Date> date, int minLevel, const ns::Array& store) const
{
    ns::Array result;
    // No date means this launch only: the archive is not read.
    if (!date) {
        result = store;
    } else if (*date < launchDate_) {
        result = store;
        // Archived entries are older than the store's, so appending them keeps the newest-first
        // order.
        for (const auto& entry : archivedMessagesSinceDate(*date)) result.push_back(entry);
    } else {
        result = messagesGreaterThanDate(*date, store);
    }
    // Level 0 returns everything. With any other minimum, an entry without a level is treated as
    // level 0.
    if (minLevel == 0) return result;
    ns::Array kept;
    for (const auto& entry : result)
        if (entry.dict().value_or(ns::Dict{}).int64(kVLEventLogLevel).value_or(0) >= minLevel) kept.push_back(entry);
    return kept;
}

// When entries were dropped to respect maxEntries, a closing note gives their number. It carries
// the date of the newest dropped entry, so it sorts below what is left and the date search still
// works.
ns::Array VLEventLog::snapshot() const
{
    if (dropped_ == 0) return store_;
    ns::Array copy = store_;
    copy.push_back(ns::Dict{{kVLEventLogMessage, std::to_string(dropped_) + " earlier entries of this launch are not shown"},
                            {kVLEventLogLevel, std::int64_t{kVLEventLogLevelInformational}},
                            {kVLEventLogDate, droppedNewest_}});
    return copy;
}

ns::Array VLEventLog::messagesSinceDate(std::optional<ns::Date> date, int minLevel) const
{
    return messagesSinceDate(date, minLevel, snapshot());
}

void VLEventLog::messagesSinceDate(std::optional<ns::Date> date, int minLevel,
                                   std::function<void(ns::Array)> completion)
{
    // The copy and the value of added_ are taken together, so the difference seen later is exactly
    // the number of entries inserted since.
    const ns::Array copy = snapshot();
    const std::uint64_t addedAtCopy = added_;
    std::weak_ptr<VLEventLog> weak = weak_from_this();
    // Keeps the log alive while the job reads files. The block sent to the main queue holds only a
    // weak pointer and still calls completion if the log is gone.
    auto self = shared_from_this();
    std::packaged_task<void()> job([self, weak, copy, addedAtCopy, date, minLevel, completion] {
        if (auto before = residentBytes()) VLLog(16, "evlog: LS: res:%llu", before);
        ns::Array result = self->messagesSinceDate(date, minLevel, copy);
        if (auto after = residentBytes()) VLLog(16, "evlog: LE: res:%llu, N:%zu", after, result.size());
        ns::mainQueue().async([weak, result, addedAtCopy, minLevel, completion]() mutable {
            auto log = weak.lock();
            if (log && log->added_ > addedAtCopy) {
                // Puts entries that arrived during the read in front: with added_ at 40 for the
                // copy and 43 now, the first 3 of the store are new. The limit covers the case
                // where more arrived than the store holds.
                const std::size_t grown = std::min<std::uint64_t>(log->added_ - addedAtCopy, log->store_.size());
                ns::Array::Storage front;
                for (std::size_t i = 0; i < grown; ++i) {
                    const auto& entry = log->store_[i];
                    if (minLevel == 0 ||
                        entry.dict().value_or(ns::Dict{}).int64(kVLEventLogLevel).value_or(0) >= minLevel)
                        front.push_back(entry);
                }
                front.insert(front.end(), result.values().begin(), result.values().end());
                result = ns::Array(std::move(front));
            }
            if (completion) completion(std::move(result));
        });
    });
    KT::async::default_queue().async(std::move(job));
}

// Adds an entry at the front, bypassing the repeat check. unsaved_ counts entries not yet on disk,
// including those moved to overflow_.
void VLEventLog::insert(ns::Dict entry)
{
    auto& values = store_.mutableValues();
    values.insert(values.begin(), ns::Value(entry));
    ++added_;
    ++unsaved_;
    dirty_ = true;
    while (values.size() > options_.maxEntries) {
        // Entries leave from the old end, so the last date stored here is the newest one dropped.
        if (auto date = values.back().dict().value_or(ns::Dict{}).date(kVLEventLogDate)) droppedNewest_ = *date;
        // An entry not yet written waits for the next save.
        if (unsaved_ > overflow_.size() && unsaved_ - overflow_.size() > values.size() - 1)
            overflow_.mutableValues().insert(overflow_.mutableValues().begin(), values.back());
        values.pop_back();
        ++dropped_;
    }
    // Posted last, so an observer that queries the log already finds the entry.
    ns::NotificationCenter::defaultCenter().post(kVLEventLogDidReceiveNewMessage, shared_from_this(), entry);
}

namespace event_log_file {

ns::Dict makeEntry(const std::string& text, int level, ns::Date date, const std::optional<ns::Dict>& info)
{
    ns::Dict entry{{kVLEventLogMessage, text}, {kVLEventLogLevel, std::int64_t{level}}, {kVLEventLogDate, date}};
    if (info) entry.set(kVLEventLogInfo, *info);
    return entry;
}

std::tuple<std::string, std::string> floodKey(const std::optional<ns::Dict>& info)
{
    // Messages without info share the key of two empty strings, and so one slot in last_.
    if (!info) return {};
    return {lineOf(info->string(kVLEventLogInfoType)), lineOf(info->string(kVLEventLogInfoObjectID))};
}

} // namespace event_log_file

// Turns a pending count into one entry: a message logged once and then sent four more times gives
// "(repeated 4 times)". Does nothing when the count is zero.
void VLEventLog::logRepeats(const std::tuple<std::string, std::string>& key)
{
    auto it = last_.find(key);
    if (it == last_.end() || it->second.count == 0) return;
    Repeat& repeat = it->second;
    const std::string text = repeat.message + " (repeated " + std::to_string(repeat.count) + " times)";
    // Reset before insert posts its notification, so the same repeats are not reported twice.
    repeat.count = 0;
    insert(makeEntry(text, repeat.level, now(), repeat.info));
}

// Logs a message unless it equals the last one logged under its key, in text and level, within 24
// hours; then it is only counted. Just the latest message per key is remembered, so A, A, B, A
// gives A, "A (repeated 1 times)", B, A.
void VLEventLog::logMessage(const std::optional<std::string>& message, int level, const std::optional<ns::Dict>& info)
{
    if (!message || message->empty()) return;
    const ns::Date date = now();
    const auto key = floodKey(info);
    if (auto it = last_.find(key); it != last_.end()) {
        const bool sameMessage = it->second.message == *message && it->second.level == level;
        // Measured from the entry that was logged, not from the latest repeat, so a steady stream
        // still produces an entry once the window has passed.
        const bool windowOpen = date.timeIntervalSince(it->second.logged) < kFloodWindowSeconds;
        if (sameMessage && windowOpen) {
            ++it->second.count;
            return;
        }
        // The count of the previous message must be written before its slot is overwritten below.
        logRepeats(key);
    }
    insert(makeEntry(*message, level, date, info));
    last_[key] = Repeat{*message, level, info, date, 0};
}

// Reports counts whose window has passed even if the message never returns, and removes the slots
// so that last_ does not grow without end.
void VLEventLog::flushExpiredRepeats()
{
    const ns::Date date = now();
    for (auto it = last_.begin(); it != last_.end();) {
        if (date.timeIntervalSince(it->second.logged) >= kFloodWindowSeconds) {
            // Changes only the count, not the map, so the iterator is still valid for erase.
            logRepeats(it->first);
            it = last_.erase(it);
        } else {
            ++it;
        }
    }
}

// Writes the unsaved entries as the next segment. Without wait, true means the write was queued or
// there was nothing to do, and false that an earlier write is still running or this one could not
// begin. With wait, the result is that of the write itself.
bool VLEventLog::save(bool wait)
{
    // A write may have finished before its main-queue block ran. Settling it here brings the
    // counters up to date; the applied flag then makes that block do nothing.
    if (pending_ && pending_->done.load()) applyWrite(pending_);
    if (pending_) {
        if (!wait) return false;
        while (!pending_->done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The job sets done on its own queue, so waiting for it on the main thread does not block
        // it. If that write failed, its entries are still unsaved and go into the one below.
        applyWrite(pending_);
    }
    if (!dirty_ || unsaved_ == 0) return true;
    if (folder_.empty()) return false;
    // With 5 unsaved entries, 2 of them in overflow_, the first 3 of the store are taken and the 2
    // older ones follow, which keeps the segment newest first.
    const std::size_t count = std::min(unsaved_ - std::min(unsaved_, overflow_.size()), store_.size());
    ns::Array segment(ns::Array::Storage(store_.values().begin(), store_.values().begin() + count));
    for (const auto& entry : overflow_) segment.push_back(entry);
    ns::Error error;
    auto data = ns::dataFromPropertyList(segment, ns::PropertyListFormat::Binary, &error);
    if (!data) {
        VLLog(2, "evlog: cannot encode the log: %s", error.localizedDescription().c_str());
        return false;
    }
    auto write = std::make_shared<PendingWrite>();
    // Records what this segment covers, since more entries may be inserted before the write ends.
    write->count = unsaved_;
    write->overflow = overflow_.size();
    const std::string path = folder_ + "/" + segmentFileName(launchNameForDate(launchDate_), nextSegment_);
    if (wait) {
        write->ok = ns::writeFileAtomically(path, data->view(), &error);
        write->done = true;
        applyWrite(write);
        if (!write->ok) VLLog(2, "evlog: cannot save %s: %s", path.c_str(), error.localizedDescription().c_str());
        return write->ok;
    }
    pending_ = write;
    std::weak_ptr<VLEventLog> weak = weak_from_this();
    std::packaged_task<void()> job([write, path, bytes = *data, weak] {
        ns::Error failure;
        write->ok = ns::writeFileAtomically(path, bytes.view(), &failure);
        if (!write->ok) VLLog(2, "evlog: cannot save %s: %s", path.c_str(), failure.localizedDescription().c_str());
        // Set after ok, because save and applyWrite read ok once they see done.
        write->done = true;
        ns::mainQueue().async([weak, write] {
            if (auto log = weak.lock()) log->applyWrite(write);
        });
    });
    KT::async::default_queue().async(std::move(job));
    return true;
}

void VLEventLog::applyWrite(std::shared_ptr<PendingWrite> write)
{
    // Both save and the main-queue block may deliver the same write, and it must be counted once.
    if (write->applied || !write->done.load()) return;
    write->applied = true;
    if (pending_ == write) pending_.reset();
    // The segment number does not advance either, so the retry uses the same file name.
    if (!write->ok) return; // kept for the next save
    // Entries that arrived during the write stay counted: 8 unsaved with 5 written leaves 3, and
    // the log stays dirty.
    unsaved_ -= std::min(unsaved_, write->count);
    auto& overflow = overflow_.mutableValues();
    overflow.erase(overflow.end() - static_cast<std::ptrdiff_t>(std::min(write->overflow, overflow.size())),
                   overflow.end());
    ++nextSegment_;
    dirty_ = unsaved_ > 0;
}

void VLEventLog::applicationWillTerminate()
{
    // Counts still open are turned into entries first, so that the final save includes them.
    for (auto& [key, repeat] : last_) logRepeats(key);
    // Waits for the write, because the process may end before a queued job has run.
    save(true);
}

} // namespace vigilor
