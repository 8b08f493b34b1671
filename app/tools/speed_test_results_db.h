// VLSpeedTestResultsDB: the last read speed measured on each drive, kept so
// that a later run can be compared with it.
//
//   auto db = VLSpeedTestResultsDB::sharedDB();
//   db->addReadResult(task->readResults().median(), media);   // saved 10 s later
//   for (const auto& key : db->allKeys())                     // newest first
//       menu.add(db->nameForKey(key), db->readResultForKey(key));
//
// One record per drive, under the persistent identifier of the tested
// media's whole drive (its progenitor): {"rbps": bytes per second,
// "name": the drive's display name then, "when": the date it was added}. A
// new result replaces the drive's record.
//
// The records live in "SpeedTestResultsV<version>.plist" in the
// application's per-user support folder, a binary property list (any
// property-list format is read) whose top level is a dictionary of the
// records; a missing, empty or unreadable file, or one that holds no
// dictionary, gives an empty store. A change is saved 10 seconds after it
// on the store's run loop, together with the changes made meanwhile, and
// a pending change is saved at once when the application terminates. A
// write that fails is logged and leaves the change pending: the next
// change schedules the next attempt, and termination tries once more.
//
// Every change posts VLSpeedTestResultsDidUpdateNotification (object: the
// store, no user info). Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

class KTMedia;
class KTMediaProvider;
namespace ns {
class RunLoop;
class Timer;
}

inline constexpr char VLSpeedTestResultsDidUpdateNotification[] = "VLSpeedTestResultsDidUpdateNotification";

class VLSpeedTestResultsDB : public std::enable_shared_from_this<VLSpeedTestResultsDB> {
public:
    // How long after a change the store is written.
    static constexpr double kSaveDelaySeconds = 10.0;

    // The store of version 0, made on first use in the application's
    // support folder, saving on the main run loop and naming present
    // drives through the disk model's provider.
    static std::shared_ptr<VLSpeedTestResultsDB> sharedDB();
    // Puts store in the shared store's place (null: made again on next use).
    static void setSharedDB(std::shared_ptr<VLSpeedTestResultsDB> store);

    // The store of the version's file in the application's support folder.
    static std::shared_ptr<VLSpeedTestResultsDB> initWithVersion(std::int32_t version);
    // The store of the version's file in folder, whose saves run on loop
    // and which looks present drives up in provider (null: the disk
    // model's provider when asked).
    static std::shared_ptr<VLSpeedTestResultsDB> initWithVersion(std::int32_t version, const std::string& folder,
                                                                 std::shared_ptr<ns::RunLoop> loop,
                                                                 std::shared_ptr<KTMediaProvider> provider);
    ~VLSpeedTestResultsDB();
    VLSpeedTestResultsDB(const VLSpeedTestResultsDB&) = delete;
    VLSpeedTestResultsDB& operator=(const VLSpeedTestResultsDB&) = delete;

    // The drive key of a media: its progenitor's persistent identifier.
    static std::string keyForMedia(const std::shared_ptr<KTMedia>& media);

    // Stores or replaces the record of the media's drive, schedules a
    // save and posts the update notification. A null media changes nothing.
    void addReadResult(std::uint64_t bytesPerSecond, const std::shared_ptr<KTMedia>& media);
    // The record's "rbps"; 0 when there is none.
    std::uint64_t readResultForKey(const std::string& key) const;
    // The present drive's volume-proxy display name, else the stored name.
    std::string nameForKey(const std::string& key) const;
    // The present whole drive of the key, or null.
    std::shared_ptr<KTMedia> mediaForKey(const std::string& key) const;
    std::optional<ns::Date> dateForKey(const std::string& key) const;
    // Every key, newest "when" first.
    std::vector<std::string> allKeys() const;
    const ns::Dict& results() const { return results_; }

    // Schedules a save unless one is pending.
    void persist();
    // Writes now when a change is pending; false when the write failed.
    bool _persist();
    void willTerminate(const ns::Notification& notification);

    bool dirty() const { return dirty_; }
    bool savePending() const;
    const std::string& URL() const { return path_; }
    void setURL(const std::string& path) { path_ = path; }

private:
    VLSpeedTestResultsDB() = default;
    void read();
    std::shared_ptr<KTMediaProvider> provider() const;

    ns::Dict results_;
    bool dirty_ = false;
    std::string path_;
    std::shared_ptr<ns::RunLoop> loop_;
    std::shared_ptr<KTMediaProvider> provider_;
    std::shared_ptr<ns::Timer> pending_;
    ns::NotificationCenter::ObserverToken terminateObserver_;
};
